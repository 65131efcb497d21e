// Method 12 (bzip2) through libbz2. Streams written one after another (as parallel
// compressors do) are read as one.

#include <bzlib.h>

#include "engine/base/engine_exceptions.h"
#include "engine/codec/decoders.h"
#include "engine/codec/library_decoder.h"

namespace vexa {

namespace {

// The step RunLibraryDecoder is given, holding libbz2's state between calls. Each decoding call
// moves `in` and `out` past what was consumed and produced.
class TBzip2Step {
  public:
    explicit TBzip2Step(TLibraryEnds& ends) : FEnds(ends) { Start(); }
    ~TBzip2Step() { BZ2_bzDecompressEnd(&FStream); }
    TBzip2Step(const TBzip2Step&) = delete;
    TBzip2Step& operator=(const TBzip2Step&) = delete;

    TDecodeStep operator()(std::span<const uint8_t>& in, std::span<uint8_t>& out, bool inputEnded) {
        if (FBetweenStreams) {
            // A finished stream ends the entry only when no input can follow; the next decoder is
            // set up once more bytes arrive.
            if (in.empty()) return inputEnded ? TDecodeStep::End : TDecodeStep::More;
            // Freed first, since Start overwrites the pointer to the old state.
            BZ2_bzDecompressEnd(&FStream);
            Start();
        }
        FStream.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
        FStream.avail_in = static_cast<unsigned>(in.size());
        FStream.next_out = reinterpret_cast<char*>(out.data());
        FStream.avail_out = static_cast<unsigned>(out.size());
        const int result = BZ2_bzDecompress(&FStream);
        in = in.last(FStream.avail_in);
        // With 1000 bytes of room and avail_out back at 300, `out` becomes its last 300 bytes.
        out = out.last(FStream.avail_out);
        if (result == BZ_STREAM_END) {
            FBetweenStreams = true;
            return in.empty() && inputEnded ? TDecodeStep::End : TDecodeStep::More;
        }
        if (result == BZ_OK) return TDecodeStep::More;
        // Bytes after a stream that do not begin another one land here too.
        FEnds.Fail(TDataError::BadCompressedData);
        return TDecodeStep::Bad;
    }

  private:
    void Start() {
        // Null allocators select malloc and free, and a null state makes the destructor's call do
        // nothing if initialisation fails.
        FStream = bz_stream{};
        // The fast variant needs about 3.6 MB at most (a 900 KB block), whatever the data say.
        if (BZ2_bzDecompressInit(&FStream, 0, 0) != BZ_OK) throw EZDecompressionError("error");
        FBetweenStreams = false;
    }

    TLibraryEnds& FEnds;
    bz_stream FStream{};
    bool FBetweenStreams = false;
};

}  // namespace

void DecodeBzip2(TLibraryEnds& ends) {
    TBzip2Step step(ends);
    RunLibraryDecoder(ends, step);
}

}  // namespace vexa
