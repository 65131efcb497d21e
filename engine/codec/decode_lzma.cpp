// Methods 14 (LZMA) and 95 (xz) through liblzma.
//
// An LZMA entry starts with its own 4-byte header (the LZMA SDK's version, then the size of
// the properties, 5) and the 5 property bytes; the raw LZMA1 stream follows, with or without
// an end marker (general purpose bit 1). Its size is known, so the decoder is told it and
// accepts the marker only there. The dictionary is allocated in full up front: it is held to
// the entry's size (no match reaches further back than the data) and a stream that still
// asks for more than kMaxDecoderWindow fails the entry.

#include <lzma.h>

#include <algorithm>
#include <array>

#include "engine/base/engine_exceptions.h"
#include "engine/codec/decoders.h"
#include "engine/codec/library_decoder.h"
#include "engine/format/le_bytes.h"

namespace vexa {

namespace {

constexpr uint16_t kLzmaPropsSize = 5;  // lc/lp/pb in one byte, then the dictionary size
constexpr size_t kLzmaHeaderSize = 4 + kLzmaPropsSize;
constexpr uint32_t kMinDictionary = 4096;

// One liblzma stream, whatever decoder was set up on it.
class TLzmaStream {
  public:
    TLzmaStream() = default;
    ~TLzmaStream() { lzma_end(&FStream); }
    TLzmaStream(const TLzmaStream&) = delete;
    TLzmaStream& operator=(const TLzmaStream&) = delete;

    lzma_stream* Get() { return &FStream; }

    TDecodeStep Code(TLibraryEnds& ends, std::span<const uint8_t>& in, std::span<uint8_t>& out) {
        FStream.next_in = in.data();
        FStream.avail_in = in.size();
        FStream.next_out = out.data();
        FStream.avail_out = out.size();
        const lzma_ret result = lzma_code(&FStream, LZMA_RUN);
        in = in.last(FStream.avail_in);
        out = out.last(FStream.avail_out);
        switch (result) {
            case LZMA_OK:
            case LZMA_BUF_ERROR:  // no progress possible now; the caller sees nothing moved
                return TDecodeStep::More;
            case LZMA_STREAM_END:
                return TDecodeStep::End;
            case LZMA_MEMLIMIT_ERROR:
                ends.Fail(TDataError::WindowTooLarge);
                return TDecodeStep::Bad;
            default:
                ends.Fail(TDataError::BadCompressedData);
                return TDecodeStep::Bad;
        }
    }

  private:
    lzma_stream FStream = LZMA_STREAM_INIT;
};

class TLzmaStep {
  public:
    explicit TLzmaStep(TLibraryEnds& ends) : FEnds(ends) {}

    TDecodeStep operator()(std::span<const uint8_t>& in, std::span<uint8_t>& out, bool inputEnded) {
        if (FHeaderHave < kLzmaHeaderSize) {
            const size_t take = std::min(in.size(), kLzmaHeaderSize - FHeaderHave);
            std::copy_n(in.begin(), take, FHeader.begin() + FHeaderHave);
            FHeaderHave += take;
            in = in.subspan(take);
            if (FHeaderHave < kLzmaHeaderSize) {
                if (!inputEnded) return TDecodeStep::More;
                FEnds.Fail(TDataError::BadCompressedData);
                return TDecodeStep::Bad;
            }
            if (!StartDecoder()) return TDecodeStep::Bad;
        }
        return FStream.Code(FEnds, in, out);
    }

  private:
    bool StartDecoder() {
        const uint16_t propsSize = le::GetU16(FHeader.data() + 2);
        const uint8_t* props = FHeader.data() + 4;
        lzma_options_lzma options{};
        if (propsSize != kLzmaPropsSize || lzma_lzma_preset(&options, 0) || props[0] >= 9 * 5 * 5) {
            FEnds.Fail(TDataError::BadCompressedData);
            return false;
        }
        options.lc = props[0] % 9;
        options.lp = props[0] / 9 % 5;
        options.pb = props[0] / 45;
        const uint64_t needed = std::max<uint64_t>(
            kMinDictionary, static_cast<uint64_t>(std::max<int64_t>(FEnds.DeclaredSize(), 0)));
        const uint64_t dictionary = std::min<uint64_t>(le::GetU32(props + 1), needed);
        if (dictionary > kMaxDecoderWindow) {
            FEnds.Fail(TDataError::WindowTooLarge);
            return false;
        }
        options.dict_size = static_cast<uint32_t>(std::max<uint64_t>(dictionary, kMinDictionary));
        options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        const auto size = FEnds.DeclaredSize() == UnknownDecodedSize
                              ? UINT64_MAX  // the stream's end marker ends it
                              : static_cast<uint64_t>(std::max<int64_t>(FEnds.DeclaredSize(), 0));
        options.ext_size_low = static_cast<uint32_t>(size);
        options.ext_size_high = static_cast<uint32_t>(size >> 32);
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options},
                                       {LZMA_VLI_UNKNOWN, nullptr}};
        const lzma_ret result = lzma_raw_decoder(FStream.Get(), filters);
        if (result == LZMA_MEM_ERROR) throw EZDecompressionError("error");
        if (result != LZMA_OK) {
            FEnds.Fail(TDataError::BadCompressedData);
            return false;
        }
        return true;
    }

    TLibraryEnds& FEnds;
    std::array<uint8_t, kLzmaHeaderSize> FHeader{};
    size_t FHeaderHave = 0;
    TLzmaStream FStream;
};

class TXzStep {
  public:
    explicit TXzStep(TLibraryEnds& ends) : FEnds(ends) {
        // The memory limit covers the dictionary and the decoder's own tables.
        const lzma_ret result =
            lzma_stream_decoder(FStream.Get(), kMaxDecoderWindow + (uint64_t{16} << 20), 0);
        if (result != LZMA_OK) throw EZDecompressionError("error");
    }

    TDecodeStep operator()(std::span<const uint8_t>& in, std::span<uint8_t>& out, bool) {
        return FStream.Code(FEnds, in, out);
    }

  private:
    TLibraryEnds& FEnds;
    TLzmaStream FStream;
};

}  // namespace

void DecodeLzma(TLibraryEnds& ends) {
    TLzmaStep step(ends);
    RunLibraryDecoder(ends, step);
}

void DecodeXz(TLibraryEnds& ends) {
    TXzStep step(ends);
    RunLibraryDecoder(ends, step);
}

}  // namespace vexa
