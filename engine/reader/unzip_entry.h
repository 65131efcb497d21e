// One entry of an extraction run, from its local header to its verdict: the header it is
// extracted by, the local header found at its offset, what is still to be read, the CRC of
// what was decoded and the target that receives it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/codec/entry_cipher.h"
#include "engine/format/zip_header_info.h"
#include "engine/format/zip_records.h"
#include "engine/reader/entry_target.h"
#include "support/crc32.h"

namespace vexa {

struct TUnZipEntry {
    TUnZipEntry(TZipHeaderInfo& Header, int Index) : Header(Header), Index(Index) {}

    // The name stored in the archive, which failures are reported by.
    std::string StoredName() const { return Header.directory() + Header.filename(); }

    TZipHeaderInfo& Header;  // a working copy of the listed entry
    int Index;               // in the reader's sorted view
    local_file_header Local{};
    int64_t CompressedLeft = 0;  // compressed bytes not yet read from the archive
    uint32_t Crc = CrcSeed;      // the register while decoding; the CRC once judged
    std::unique_ptr<TEntryTarget> Target;
    std::vector<uint8_t> DecryptScratch;  // data decrypted after decompression
    TEntryCipher Cipher;                  // set up by the password check
};

}  // namespace vexa
