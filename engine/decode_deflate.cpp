// Method 8 (deflated): raw Deflate inflated by zlib straight from the run's input blocks
// into its output buffer.

#include <zlib.h>

#include "engine/decoders.h"
#include "engine/vexa_exceptions.h"

namespace vexa {

namespace {

[[noreturn]] void RaiseZLibError() {
    throw EZCompressionError("error");
}

// Releases the inflater on every exit; only the normal path checks the release's result.
class TInflater {
public:
    TInflater() {
        if (inflateInit2(&FStream, -MAX_WBITS) != Z_OK) RaiseZLibError();
    }
    ~TInflater() {
        if (FOpen) inflateEnd(&FStream);
    }
    TInflater(const TInflater&) = delete;
    TInflater& operator=(const TInflater&) = delete;

    void End() {
        FOpen = false;
        if (inflateEnd(&FStream) < 0) RaiseZLibError();
    }
    z_stream& Stream() { return FStream; }

private:
    z_stream FStream{};
    bool FOpen = true;
};

}  // namespace

void DecodeDeflated(TUnZipRun& run) {
    TInflater inflater;
    z_stream& zs = inflater.Stream();
    uint8_t* const out = run.OutBuffer->data();
    zs.next_out = out;
    zs.avail_out = UnZipBlockSize;

    for (;;) {
        if (zs.avail_in == 0) {
            const std::span<const uint8_t> block = run.TakeInputBlock();
            // The data ended before the Deflate stream did: what came out so far stands and
            // the CRC verdict judges the entry. zlib is never fed bytes that are not there.
            if (block.empty()) break;
            zs.next_in = const_cast<Bytef*>(block.data());
            zs.avail_in = static_cast<uInt>(block.size());
        }
        const int result = inflate(&zs, Z_NO_FLUSH);
        if (result < 0 || result == Z_NEED_DICT) RaiseZLibError();
        if (zs.avail_out == 0 || result == Z_STREAM_END) {
            run.OutCount = UnZipBlockSize - zs.avail_out;
            run.FlushOutput();
            zs.next_out = out;
            zs.avail_out = UnZipBlockSize;
        }
        if (result == Z_STREAM_END) break;
    }
    run.OutCount = UnZipBlockSize - zs.avail_out;
    run.OutPos = run.OutCount;
    run.FlushOutput();
    inflater.End();
}

}  // namespace vexa
