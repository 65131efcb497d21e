#include "engine/codec/decoders.h"

#include <algorithm>

namespace vexa {

void CopyStored(TUnZipRun& run) {
    while (run.CompressedLeft > 0) {
        const size_t want =
            static_cast<size_t>(std::min<int64_t>(UnZipBlockSize, run.CompressedLeft));
        const size_t got =
            std::min(want, run.IO->ReadCompressed(std::span(run.OutBuffer->data(), want)));
        if (got == 0) {
            run.CompressedLeft = -1;
            break;
        }
        run.CompressedLeft -= static_cast<int64_t>(got);
        run.OutCount = run.OutPos = static_cast<uint32_t>(got);
        run.FlushOutput();
    }
    run.FlushOutput();
}

bool CanDecodeMethod(uint16_t method) {
    return method == METHOD_STORED || method == METHOD_SHRUNK ||
           (method >= METHOD_REDUCED1 && method <= METHOD_REDUCED1 + 3) ||
           method == METHOD_IMPLODED || method == METHOD_DEFLATED || method == METHOD_BZIP2 ||
           method == METHOD_LZMA || method == METHOD_ZSTD || method == METHOD_XZ;
}

bool DecodeByMethod(TUnZipRun& run, uint16_t method, uint16_t generalPurposeFlags) {
    switch (method) {
        case METHOD_STORED:
            CopyStored(run);
            return true;
        case METHOD_SHRUNK:
            DecodeShrunk(run);
            return true;
        case METHOD_REDUCED1:
        case METHOD_REDUCED1 + 1:
        case METHOD_REDUCED1 + 2:
        case METHOD_REDUCED1 + 3:
            DecodeReduced(run, method - 1);
            return true;
        case METHOD_IMPLODED:
            DecodeImploded(run, generalPurposeFlags);
            return true;
        case METHOD_DEFLATED:
            DecodeDeflated(run);
            return true;
        case METHOD_BZIP2:
            DecodeBzip2(run);
            return true;
        case METHOD_LZMA:
            DecodeLzma(run);
            return true;
        case METHOD_ZSTD:
            DecodeZstd(run);
            return true;
        case METHOD_XZ:
            DecodeXz(run);
            return true;
        default:
            return false;
    }
}

}  // namespace vexa
