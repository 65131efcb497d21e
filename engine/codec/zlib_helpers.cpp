#include "engine/codec/zlib_helpers.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "engine/base/engine_exceptions.h"
#include "support/stream.h"
#include "support/utils.h"

namespace vexa {

int CompressionResultCheck(int code) {
    if (code < 0) throw EZCompressionError("error");
    return code;
}

int DecompressionResultCheck(int code) {
    if (code < 0) throw EZDecompressionError("error");
    return code;
}

namespace {

constexpr int kBlockSize = 32768;
constexpr int kRawMemoryLevel = 9;
constexpr int64_t kCompressGrowth = 256;

int64_t RoundUp256(int64_t n) {
    return (n + 255) / 256 * 256;
}

// zlib counts in 32 bits; longer input is handed over in pieces as it is taken.
void TopUpInput(z_stream& s, const uint8_t*& next, int64_t& left) {
    if (s.avail_in != 0 || left == 0) return;
    const auto n = static_cast<uInt>(std::min<int64_t>(left, UINT_MAX));
    s.next_in = const_cast<Bytef*>(next);
    s.avail_in = n;
    next += n;
    left -= n;
}

// The whole result of a one-shot call, grown as zlib fills it.
class TWholeOutput {
  public:
    explicit TWholeOutput(size_t size) : FBytes(size) {}
    // Gives zlib the room still free (as much as it counts in 32 bits).
    void Offer(z_stream& s) {
        FOffered = std::min<size_t>(FBytes.size() - FProduced, UINT_MAX);
        s.next_out = FBytes.data() + FProduced;
        s.avail_out = static_cast<uInt>(FOffered);
    }
    // Counts what zlib wrote into the room offered last.
    void Take(const z_stream& s) { FProduced += FOffered - s.avail_out; }
    bool Full() const { return FProduced == FBytes.size(); }
    size_t Size() const { return FBytes.size(); }
    void Grow(size_t by) { FBytes.resize(FBytes.size() + by); }
    std::vector<uint8_t> Finish() {
        FBytes.resize(FProduced);
        FBytes.shrink_to_fit();
        return std::move(FBytes);
    }

  private:
    std::vector<uint8_t> FBytes;
    size_t FProduced = 0;
    size_t FOffered = 0;
};

// A z_stream that started is ended exactly once: by End(), which reports a failure through
// Check, or else by the destructor, which cannot.
template <int (*EndStream)(z_streamp), int (*Check)(int)>
class TZStream {
  public:
    TZStream() = default;
    ~TZStream() {
        if (FStarted) EndStream(&FStream);
    }
    TZStream(const TZStream&) = delete;
    TZStream& operator=(const TZStream&) = delete;
    z_stream& Stream() { return FStream; }
    void End() {
        FStarted = false;
        Check(EndStream(&FStream));
    }

  protected:
    // Takes the result of the init call.
    void Start(int initResult) {
        Check(initResult);
        FStarted = true;
    }
    z_stream FStream{};

  private:
    bool FStarted = false;
};

class TDeflate : public TZStream<deflateEnd, CompressionResultCheck> {
  public:
    TDeflate(int level, bool raw) {
        Start(raw ? deflateInit2(&FStream, level, Z_DEFLATED, -MAX_WBITS, kRawMemoryLevel,
                                 Z_DEFAULT_STRATEGY)
                  : deflateInit(&FStream, level));
    }
};

class TInflate : public TZStream<inflateEnd, DecompressionResultCheck> {
  public:
    explicit TInflate(bool raw) {
        Start(raw ? inflateInit2(&FStream, -MAX_WBITS) : inflateInit(&FStream));
    }
    // Data that ask for a preset dictionary cannot be read here: that is an error too.
    int Inflate(int flush) {
        const int r = DecompressionResultCheck(inflate(&FStream, flush));
        if (r == Z_NEED_DICT) throw EZDecompressionError("error");
        return r;
    }
};

// Codes all of `in` into `out` in one z_stream: code(last) makes one call (last: no input is
// left to offer) and returns its result; growth() says how much more room a full output gets.
template <typename Code, typename Growth>
void CodeWhole(z_stream& s, std::span<const uint8_t> in, TWholeOutput& out, Code code,
               Growth growth) {
    const uint8_t* next = in.data();
    auto left = static_cast<int64_t>(in.size());
    for (;;) {
        TopUpInput(s, next, left);
        out.Offer(s);
        const int r = code(left == 0);
        out.Take(s);
        if (r == Z_STREAM_END) return;
        if (out.Full()) out.Grow(growth());
    }
}

void Report(const TZLibProgress& progress, int64_t done, int64_t whole) {
    if (progress.CheckPoint) progress.CheckPoint();
    if (progress.Percent) progress.Percent(PercentOf(done, whole));
}

// Hands the output block's new bytes to `out` and gives zlib the whole block again.
void DrainOutput(z_stream& s, std::vector<uint8_t>& block, TStream& out) {
    const int64_t produced = kBlockSize - static_cast<int64_t>(s.avail_out);
    if (produced > 0) out.WriteBuffer(block.data(), produced);
    s.next_out = block.data();
    s.avail_out = kBlockSize;
}

// Codes the stream `in` into `out` block by block: step(flush) makes one call and says whether
// the stream ended; what zlib still holds is finished with Z_FINISH once the input is taken.
template <typename Step>
void CodeStream(z_stream& s, TStream& in, TStream& out, const TZLibProgress& progress, Step step) {
    std::vector<uint8_t> input(kBlockSize), output(kBlockSize);
    const int64_t whole = in.Size();
    int64_t total = 0;
    bool ended = false;
    s.next_out = output.data();
    s.avail_out = kBlockSize;
    for (int64_t n; !ended && (n = in.Read(input.data(), kBlockSize)) > 0;) {
        total += n;
        s.next_in = input.data();
        s.avail_in = static_cast<uInt>(n);
        while (s.avail_in > 0 && !ended) {
            ended = step(Z_NO_FLUSH);
            DrainOutput(s, output, out);
        }
        Report(progress, total, whole);
    }
    while (!ended) {
        ended = step(Z_FINISH);
        DrainOutput(s, output, out);
    }
}

std::vector<uint8_t> TextBytes(const std::u16string& s) {
    std::vector<uint8_t> bytes;
    bytes.reserve(s.size() * 2);
    for (const char16_t c : s) {
        bytes.push_back(static_cast<uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
}

std::u16string BytesText(std::span<const uint8_t> bytes) {
    std::u16string s((bytes.size() + 1) / 2, u'\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        s[i / 2] = static_cast<char16_t>(s[i / 2] | (bytes[i] << (i % 2 * 8)));
    return s;
}

}  // namespace

void ZLibCompressStreamData(TStream& in, TStream& out, int level, bool raw,
                            const TZLibProgress& progress) {
    TDeflate deflater(level, raw);
    z_stream& s = deflater.Stream();
    CodeStream(s, in, out, progress, [&s](int flush) {
        // A block that filled the output exactly leaves zlib nothing to do on the next call;
        // it says so with Z_BUF_ERROR, which is no failure here.
        const int r = deflate(&s, flush);
        if (r != Z_BUF_ERROR || flush == Z_FINISH) CompressionResultCheck(r);
        return r == Z_STREAM_END;
    });
    deflater.End();
}

void ZLibDecompressStreamData(TStream& in, TStream& out, bool raw, const TZLibProgress& progress) {
    TInflate inflater(raw);
    // What zlib still holds comes out at the end; data that stop early raise there.
    CodeStream(inflater.Stream(), in, out, progress,
               [&inflater](int flush) { return inflater.Inflate(flush) == Z_STREAM_END; });
    inflater.End();
}

std::vector<uint8_t> ZLibCompressBytes(std::span<const uint8_t> in, int level, bool raw) {
    const auto inSize = static_cast<int64_t>(in.size());
    TWholeOutput out(static_cast<size_t>(RoundUp256(inSize + inSize / 10 + 12)));
    TDeflate deflater(level, raw);
    z_stream& s = deflater.Stream();
    CodeWhole(
        s, in, out,
        [&s](bool last) {
            return CompressionResultCheck(deflate(&s, last ? Z_FINISH : Z_NO_FLUSH));
        },
        [] { return static_cast<size_t>(kCompressGrowth); });
    deflater.End();
    return out.Finish();
}

std::vector<uint8_t> ZLibDecompressBytes(std::span<const uint8_t> in, int64_t outEstimate,
                                         bool raw) {
    const auto inSize = static_cast<int64_t>(in.size());
    const auto step = static_cast<size_t>(std::max<int64_t>(RoundUp256(inSize), 256));
    TWholeOutput out(outEstimate > 0 ? static_cast<size_t>(outEstimate) : step);
    TInflate inflater(raw);
    // Growing by the input's size alone would copy a highly compressed result over and over;
    // the step is the least it grows by. Room left means the input ran out, and the next call
    // says so (Z_BUF_ERROR).
    CodeWhole(
        inflater.Stream(), in, out, [&inflater](bool) { return inflater.Inflate(Z_NO_FLUSH); },
        [&out, step] { return std::max(step, out.Size()); });
    inflater.End();
    return out.Finish();
}

std::u16string ZLibCompressText(const std::u16string& s, int level, bool raw) {
    return BytesText(ZLibCompressBytes(TextBytes(s), level, raw));
}

std::u16string ZLibDecompressText(const std::u16string& s, bool raw) {
    return BytesText(ZLibDecompressBytes(TextBytes(s), 0, raw));
}

}  // namespace vexa
