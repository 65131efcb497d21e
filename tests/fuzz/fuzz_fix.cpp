// libFuzzer target: repair. An archive of the input's files is damaged as the input says (bytes
// overwritten, bits flipped, the file cut short) and repaired as the FIX job does it. A fresh
// reader of the repaired archive must find every entry whose local header and data were left
// untouched, and nothing but correct data: each entry's bytes are those of one of the files.
#include <algorithm>

#include "engine/vexa_pack.h"
#include "tests/fuzz/fuzz_archive.h"

namespace {

using namespace vexa;

// Where each entry's local header starts and its data end, in the undamaged archive.
struct TSpan {
    size_t Begin = 0;
    size_t End = 0;
    std::string Name;
};

std::vector<TSpan> EntrySpans(const std::string& archive) {
    const std::span<const uint8_t> image(reinterpret_cast<const uint8_t*>(archive.data()),
                                         archive.size());
    std::vector<TSpan> spans;
    for (const test::TLocalEntry& e : test::ParseLocalEntries(image)) {
        const auto end = static_cast<size_t>(e.Data.data() + e.Data.size() - image.data());
        spans.push_back({spans.empty() ? 0 : spans.back().End, end, e.Name});
    }
    return spans;
}

std::string Damage(FuzzedDataProvider& in, std::string archive) {
    const int steps = in.ConsumeIntegralInRange(1, 4);
    for (int i = 0; i < steps && !archive.empty(); ++i) {
        const auto at = in.ConsumeIntegralInRange<size_t>(0, archive.size() - 1);
        switch (in.ConsumeIntegralInRange(0, 2)) {
            case 0:
                archive[at] ^= static_cast<char>(1 << in.ConsumeIntegralInRange(0, 7));
                break;
            case 1: {
                const std::string bytes = in.ConsumeBytesAsString(16);
                archive.replace(at, std::min(bytes.size(), archive.size() - at), bytes);
                break;
            }
            default:
                archive.resize(at);
        }
    }
    return archive;
}

// Repairs as the FIX job does: read with the directory rebuilt when it is damaged, every entry
// tested, then the rewrite.
void Repair(const std::string& damaged, const std::string& repaired) {
    TVexaPack pack;
    pack.SetDoProcessMessages(false);
    try {
        pack.SetIncompleteZipMode(izAssumeBad);
        pack.SetZipName(damaged);
        pack.ReadZip();
        (void)pack.MarkEntriesForRepair();
        pack.FixZip(damaged, repaired);
    } catch (const Exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int level = in.ConsumeIntegralInRange(0, 9);
    const std::vector<fuzz::TSourceFile> files = fuzz::TakeFiles(in, 8, true);
    const std::string source = fuzz::FreshFolder("src");
    const std::string out = fuzz::FreshFolder("out");
    {
        TVexaPack z;
        z.SetDoProcessMessages(false);
        z.SetZipName(out + "/whole.zip");
        z.SetRootDir(source + "/");
        z.SetRelativePaths(true);
        z.SetPackLevel(level);
        z.SetThreads(1);
        z.FilesList() = fuzz::WriteFiles(source, files);
        if (z.Zip() != static_cast<int>(files.size())) fuzz::Fail("not every file was packed");
    }
    const std::string whole = fuzz::ReadBytes(out + "/whole.zip");
    const std::vector<TSpan> spans = EntrySpans(whole);
    if (spans.size() != files.size()) fuzz::Fail("the packed archive's local headers");
    // Damage to the local headers and data, or a cut anywhere: the directory is rebuilt then.
    std::string damaged = Damage(in, whole.substr(0, spans.back().End));
    if (damaged.size() == spans.back().End) damaged += whole.substr(damaged.size());
    fuzz::WriteBytes(out + "/damaged.zip", damaged.data(), damaged.size());
    Repair(out + "/damaged.zip", out + "/repaired.zip");

    const std::vector<fuzz::TEntryRead> entries = fuzz::ReadEntries(out + "/repaired.zip");
    for (size_t i = 0; i < files.size(); ++i) {
        const TSpan& s = spans[i];
        const bool intact =
            damaged.size() >= s.End &&
            damaged.compare(s.Begin, s.End - s.Begin, whole, s.Begin, s.End - s.Begin) == 0;
        const bool found = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
            return e.Name == files[i].Name && e.Ok && e.Bytes == files[i].Bytes;
        });
        if (intact && !found) fuzz::Fail("intact entry lost: " + files[i].Name);
    }
    // A damaged name may come back under that name, but only with a file's bytes.
    for (const fuzz::TEntryRead& e : entries) {
        const bool known = std::any_of(files.begin(), files.end(),
                                       [&](const auto& f) { return e.Ok && e.Bytes == f.Bytes; });
        if (!known) fuzz::Fail("repaired archive holds a bad entry: " + e.Name);
    }
    return 0;
}
