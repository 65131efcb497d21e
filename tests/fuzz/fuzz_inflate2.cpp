// libFuzzer target: the two-thread inflate against one thread, on the real output file. One
// Deflate entry (the input's own stream, or text made from the input and deflated by zlib, then
// perhaps damaged; its declared size right or a little off) is extracted into a folder, straight
// into its file, once on one thread and once with the second thread taking part from the first
// compressed byte. Both runs must give the same verdict and the same file, or none.
#include <zlib.h>

#include <algorithm>

#include "engine/format/le_bytes.h"
#include "engine/format/signatures.h"
#include "tests/fuzz/fuzz_archive.h"

namespace {

using namespace vexa;

constexpr size_t kMaxPlain = 4 << 20;

// A reader that inflates every Deflate entry into its file as it comes (not whole in memory
// first), on two threads from the first compressed byte when it has workers.
class TRoomUnpack : public TVexaUnpack {
  public:
    TRoomUnpack() {
        FWholeEntryLimit = 1;
        FTwoThreadInflateFrom = 1;
    }
};

// Text of about `size` bytes from the input's words: the window stays in use throughout.
std::string MakeText(FuzzedDataProvider& in, size_t size) {
    std::string unit = in.ConsumeBytesAsString(in.ConsumeIntegralInRange(1, 2000));
    if (unit.empty()) unit = "word";
    std::string text;
    for (size_t k = 0; text.size() < size; ++k)
        text += unit.substr(k * 7 % unit.size()) + std::to_string(k * k % 1009) + ' ';
    return text;
}

std::string Deflate(const std::string& plain, int level) {
    z_stream s{};
    if (deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&s, plain.size()), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    s.avail_in = static_cast<uInt>(plain.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// What zlib inflates the stream to, up to its end, an error or kMaxPlain bytes.
std::string Inflate(const std::string& packed) {
    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK) std::abort();
    std::string out(kMaxPlain, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    s.avail_in = static_cast<uInt>(packed.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    inflate(&s, Z_FINISH);
    out.resize(s.total_out);
    inflateEnd(&s);
    return out;
}

// An archive of one deflated entry "e.txt" with the given sizes and CRC.
std::string OneEntryArchive(const std::string& packed, uint32_t size, uint32_t crc) {
    const std::string name = "e.txt";
    const auto compressed = static_cast<uint32_t>(packed.size());
    le::Writer w;
    w.U32(LOCAL_FILE_HEADER_SIGNATURE);
    for (const uint16_t v : {20, 0, 8, 0, 0x5A21}) w.U16(v);  // version, flags, method, time, date
    for (const uint32_t v : {crc, compressed, size}) w.U32(v);
    w.U16(static_cast<uint16_t>(name.size()));
    w.U16(0);
    w.Bytes(name);
    w.Bytes(packed);
    const auto central = static_cast<uint32_t>(w.size());
    for (const uint32_t v : {CENTRAL_FILE_HEADER_SIGNATURE, 0x00140014u, 0x00080000u, 0x5A210000u,
                             crc, compressed, size, 0x00000005u, 0u, 0u, 0u})
        w.U32(v);
    w.U16(0);  // the last half of the local header's offset, 0
    w.Bytes(name);
    const auto centralSize = static_cast<uint32_t>(w.size() - central);
    for (const uint32_t v : {END_OF_CENTRAL_DIR_SIGNATURE, 0u, 0x00010001u, centralSize, central})
        w.U32(v);
    w.U16(0);
    return {w.data().begin(), w.data().end()};
}

struct TRun {
    int Failed = 0;
    std::string Reason;
    bool HasFile = false;
    std::string Bytes;
    bool operator==(const TRun&) const = default;
};

TRun Extract(TVexaUnpack& z, int threads, const std::string& archive, const std::string& folder) {
    TRun run;
    z.SetDoProcessMessages(false);
    z.SetThreads(threads);
    z.SetDoAll(true);
    z.SetOverwriteMode(Always);
    try {
        z.SetZipName(archive);
        z.SetDestDir(folder);
        z.UnZip();
    } catch (const Exception& e) {
        run.Reason = e.Message();
    }
    run.Failed = z.FailedEntryCount();
    if (run.Failed > 0) run.Reason = z.FirstFailedEntry().Reason;
    run.HasFile = fuzz::fs::exists(folder + "/e.txt");
    if (run.HasFile) run.Bytes = fuzz::ReadBytes(folder + "/e.txt");
    return run;
}

std::string TakeStream(FuzzedDataProvider& in, std::string& plain) {
    const int kind = in.ConsumeIntegralInRange(0, 2);
    if (kind == 0) {
        const std::string packed = in.ConsumeRemainingBytesAsString();
        plain = Inflate(packed);
        return packed;
    }
    const auto size = in.ConsumeIntegralInRange<size_t>(1 << 16, 3 << 20);
    const int level = in.ConsumeIntegralInRange(1, 9);
    plain = MakeText(in, size);
    std::string packed = Deflate(plain, level);
    if (kind == 2) {  // damaged: bits flipped, or the end cut off
        for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i)
            packed[in.ConsumeIntegralInRange<size_t>(0, packed.size() - 1)] ^=
                static_cast<char>(1 << in.ConsumeIntegralInRange(0, 7));
        if (in.ConsumeBool()) packed.resize(in.ConsumeIntegralInRange<size_t>(0, packed.size()));
    }
    return packed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int sizeOff = in.ConsumeIntegralInRange(-2, 2) * (in.ConsumeBool() ? 1 : 40000);
    std::string plain;
    const std::string packed = TakeStream(in, plain);
    const auto declared = static_cast<uint32_t>(std::max<int64_t>(0, ssize(plain) + sizeOff));
    const auto crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size())));
    const std::string archive = fuzz::Scratch() + "/one.zip";
    const std::string image = OneEntryArchive(packed, declared, crc);
    fuzz::WriteBytes(archive, image.data(), image.size());
    TRoomUnpack single;
    const TRun one = Extract(single, 1, archive, fuzz::FreshFolder("one"));
    TRoomUnpack paired;
    const TRun two = Extract(paired, 2, archive, fuzz::FreshFolder("two"));
    if (!(one == two))
        fuzz::Fail("two threads: " + std::to_string(two.Failed) + " failed (" + two.Reason +
                   "), one thread: " + std::to_string(one.Failed) + " (" + one.Reason + ")");
    if (one.Failed == 0 && (!one.HasFile || one.Bytes != plain)) fuzz::Fail("wrong bytes");
    return 0;
}
