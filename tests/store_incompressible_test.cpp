// StoreIncompressible: data deflate would not make smaller are stored, on every way the writer
// packs them (whole on one thread, read ahead by workers, deflated in chunks and written
// again, encrypted, into split sets, from streams), and data that shrink are deflated.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/codec/encoders.h"
#include "engine/vexa_pack.h"
#include "support/exceptions.h"
#include "support/stream.h"
#include "testlib/pack_fixtures.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::RandomBytesString;
using test::ShellQuote;
using test::TempDir;

struct Source {
    std::string name;
    std::string bytes;
    bool shrinks;
};

std::string Text(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 977) + " of the text\n";
    s.resize(n);
    return s;
}

// Random bytes read whole ahead by workers, and some deflated in chunks; text; nothing at all
// (deflate makes two bytes of it); a link's worth of bytes.
std::vector<Source> Sources() {
    return {{"small.bin", RandomBytesString(3 << 20, 1), false},
            {"large.bin", RandomBytesString(static_cast<size_t>(kParallelDeflateFrom) + 4096, 2),
             false},
            {"text.txt", Text(300000), true},
            {"empty.txt", "", false},
            {"link.bin", "../a/b/", false}};
}

// The bytes an entry's cipher adds around its data.
int64_t CipherBytes(const char* password, TEncryptStrength strength) {
    if (password[0] == '\0') return 0;
    if (strength == esPKStandard) return 12;
    return 4 * (strength + 1) + 2 + 10;  // salt, verifier, authentication code
}

// Every entry as the reader lists it: stored at exactly its size plus the cipher's bytes, or
// deflated smaller; and every byte back.
void ExpectStoredOrSmaller(const std::string& archive, const std::vector<Source>& sources,
                           const char* password, TEncryptStrength strength) {
    TVexaUnpack u;
    u.SetZipName(archive);
    u.SetPassword(password);
    u.ReadZip();
    ASSERT_EQ(u.Count(), static_cast<int>(sources.size()));
    for (int i = 0; i < u.Count(); ++i) {
        const std::string name = u.FullName(i);
        SCOPED_TRACE(name);
        const auto s = std::find_if(sources.begin(), sources.end(),
                                    [&](const Source& x) { return name.ends_with(x.name); });
        ASSERT_NE(s, sources.end());
        const auto size = static_cast<int64_t>(s->bytes.size());
        if (s->shrinks) {
            EXPECT_EQ(u.CompressMethod(i), METHOD_DEFLATED);
            EXPECT_LT(u.CompressedSize(i), size);
        } else {
            EXPECT_EQ(u.CompressMethod(i), METHOD_STORED);
            EXPECT_EQ(u.CompressedSize(i), size + CipherBytes(password, strength));
        }
        TMemoryStream out;
        ASSERT_EQ(u.UnZipToStreamByIndex(&out, i), 1);
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(out.Memory()),
                                static_cast<size_t>(out.Size())) == s->bytes);
    }
}

void ExpectPeersTest(const std::string& archive, const char* password, bool split) {
    if (password[0] == '\0' && !split) return test::ExpectPeersAccept(archive);
    if (!test::HaveTool("7zz")) return;
    const std::string p = password[0] == '\0' ? "" : " -p" + std::string(password);
    EXPECT_EQ(test::RunCommand("7zz t -bd" + p + " " + ShellQuote(archive)).exitCode, 0);
}

struct Way {
    const char* label;
    int threads;  // 1: everything on the caller's thread
    const char* password;
    TEncryptStrength strength;
    int64_t partSize;  // 0: one archive
};

TEST(StoreIncompressible, EveryWayStoresWhatDeflateWouldGrow) {
    const Way ways[] = {
        {"one thread", 1, "", esPKStandard, 0},
        {"workers", 2, "", esPKStandard, 0},
        {"AES sealed ahead", 2, "secret", esAES256, 0},
        {"AES on one thread", 1, "secret", esAES128, 0},
        {"traditional with workers", 2, "secret", esPKStandard, 0},
        {"split set", 2, "", esPKStandard, 1 << 20},
        {"split set, one thread, AES", 1, "secret", esAES256, 1 << 20},
    };
    const std::vector<Source> sources = Sources();
    for (const Way& w : ways) {
        SCOPED_TRACE(w.label);
        TempDir dir;
        TVexaPack z;
        for (const Source& s : sources) {
            test::WriteFile(dir / ("in/" + s.name), s.bytes);
            z.FilesList().push_back(dir / ("in/" + s.name));
        }
        const std::string archive = dir / "out/a.zip";
        ForceDirectories(dir / "out");
        z.SetZipName(archive);
        z.SetThreads(w.threads);
        z.SetPassword(w.password);
        z.SetEncryptStrength(w.strength);
        z.SetStoreIncompressible(true);
        if (w.partSize > 0) {
            z.SetMultiMode(mmBlocks);
            z.MultiZipInfo().SetBlockSize(w.partSize);
        }
        ASSERT_EQ(z.Zip(), static_cast<int>(sources.size()));
        ExpectStoredOrSmaller(archive, sources, w.password, w.strength);
        ExpectPeersTest(archive, w.password, w.partSize > 0);
    }
}

// Workers that found data deflate does not shrink, and data written again stored, leave the
// events of a run on one thread: the same reads, each reported once.
TEST(StoreIncompressible, EventsAreThoseOfOneThread) {
    const std::vector<Source> sources = Sources();
    for (const char* password : {"", "secret"}) {
        SCOPED_TRACE(password);
        std::vector<std::string> runs[2];
        for (const int threads : {1, 2}) {
            TempDir dir;
            std::vector<std::string>& events = runs[threads - 1];
            TVexaPack z;
            for (const Source& s : sources) {
                test::WriteFile(dir / ("in/" + s.name), s.bytes);
                z.FilesList().push_back(dir / ("in/" + s.name));
            }
            z.SetZipName(dir / "a.zip");
            z.SetThreads(threads);
            z.SetPassword(password);
            z.SetStoreIncompressible(true);
            z.OnFilePercentDone = [&](TVexaUnpack*, int p) {
                events.push_back("file " + std::to_string(p));
            };
            z.OnTotalPercentDone = [&](TVexaUnpack*, int p) {
                events.push_back("total " + std::to_string(p));
            };
            z.OnEndZip = [&](TVexaPack*, const std::string& name, int64_t size, int64_t packed,
                             int64_t) {
                events.push_back("end " + ExtractFileName(name) + " " + std::to_string(size) + " " +
                                 std::to_string(packed));
            };
            ASSERT_EQ(z.Zip(), static_cast<int>(sources.size()));
        }
        ASSERT_EQ(runs[0].size(), runs[1].size());
        for (size_t i = 0; i < runs[0].size(); ++i)
            ASSERT_EQ(runs[0][i], runs[1][i]) << "event " << i;
    }
}

// Off (the component's default) every entry is deflated, as before.
TEST(StoreIncompressible, OffEveryEntryIsDeflated) {
    TempDir dir;
    TVexaPack z;
    for (const Source& s : Sources()) {
        test::WriteFile(dir / ("in/" + s.name), s.bytes);
        z.FilesList().push_back(dir / ("in/" + s.name));
    }
    z.SetZipName(dir / "a.zip");
    ASSERT_EQ(z.Zip(), 5);
    TVexaUnpack u;
    u.SetZipName(dir / "a.zip");
    u.ReadZip();
    for (int i = 0; i < u.Count(); ++i) EXPECT_EQ(u.CompressMethod(i), METHOD_DEFLATED);
}

// A stream that only goes forward: it cannot be read a second time.
class TForwardOnlyStream final : public TStream {
  public:
    explicit TForwardOnlyStream(const std::string& bytes) {
        FBytes.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        FBytes.SetPosition(0);
    }
    int64_t Read(void* buffer, int64_t count) override { return FBytes.Read(buffer, count); }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        const int64_t here = FBytes.Position();
        const int64_t to = origin == soBeginning ? offset
                           : origin == soCurrent ? here + offset
                                                 : -1;
        if (to != here) throw EStreamError(kSeekErrorText);
        return here;
    }
    int64_t GetSize() override { return FBytes.Size(); }
    void SetSize(int64_t) override { throw EStreamError(kSeekErrorText); }

  private:
    TMemoryStream FBytes;
};

// Data of up to 64 MiB are held in memory until deflate has shown whether it shrinks them;
// larger ones stream out and are written again, stored, when their source can be read again.
// A source that cannot go back keeps its deflated form, still a sound entry.
TEST(StoreIncompressible, StreamsAreStoredWhenHeldOrReadAgain) {
    const std::string large = RandomBytesString(static_cast<size_t>(kParallelDeflateFrom), 5);
    const std::string small = RandomBytesString(100000, 6);
    const std::string huge = RandomBytesString(65 << 20, 7);  // more than is held
    struct Case {
        const char* label;
        const std::string& bytes;
        int threads;
        bool forwardOnly;
        uint16_t method;
        const char* password = "";
        TEncryptStrength strength = esPKStandard;
    } cases[] = {
        {"in chunks, held", large, 2, true, METHOD_STORED},
        {"read whole", small, 1, true, METHOD_STORED},
        {"in chunks, read again", huge, 2, false, METHOD_STORED},
        {"in chunks, read again, AES with fresh keys", huge, 2, false, METHOD_STORED, "pw",
         esAES256},
        {"through zlib, read again, traditional", huge, 1, false, METHOD_STORED, "pw",
         esPKStandard},
        {"through zlib, cannot go back", huge, 1, true, METHOD_DEFLATED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::vector<Source> sources = {{"data.bin", c.bytes, false}};
        TVexaPack z;
        z.SetZipName(dir / "s.zip");
        z.SetThreads(c.threads);
        z.SetPackLevel(1);
        z.SetPassword(c.password);
        z.SetEncryptStrength(c.strength);
        z.SetStoreIncompressible(true);
        std::unique_ptr<TStream> stream;
        if (c.forwardOnly) {
            stream = std::make_unique<TForwardOnlyStream>(c.bytes);
        } else {
            auto memory = std::make_unique<TMemoryStream>();
            memory->WriteBuffer(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
            stream = std::move(memory);
        }
        ASSERT_EQ(z.ZipFromStream(std::move(stream), "data.bin"), 1);
        if (c.method == METHOD_STORED) {
            ExpectStoredOrSmaller(dir / "s.zip", sources, c.password, c.strength);
        } else {
            EXPECT_EQ(test::PythonRead(dir / "s.zip", "data.bin"), c.bytes);
        }
        ExpectPeersTest(dir / "s.zip", c.password, false);
    }
}

}  // namespace
}  // namespace vexa
