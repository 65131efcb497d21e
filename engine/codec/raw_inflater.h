// A raw inflate stream (no zlib header or checksum, window bits -15) released on every exit;
// only the normal path checks the result of the release.
#pragma once

#include <zlib.h>

#include "engine/base/engine_exceptions.h"

namespace vexa {

class TRawInflater {
  public:
    // Raises EZCompressionError "error" when zlib cannot set the stream up.
    TRawInflater() {
        if (inflateInit2(&FStream, -MAX_WBITS) != Z_OK) throw EZCompressionError("error");
    }
    ~TRawInflater() {
        if (FOpen) inflateEnd(&FStream);
    }
    TRawInflater(const TRawInflater&) = delete;
    TRawInflater& operator=(const TRawInflater&) = delete;

    void End() {
        FOpen = false;
        if (inflateEnd(&FStream) < 0) throw EZCompressionError("error");
    }
    z_stream& Stream() { return FStream; }

  private:
    z_stream FStream{};
    bool FOpen = true;
};

}  // namespace vexa
