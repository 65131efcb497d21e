// One entry of an extraction run, from its local header to its verdict: the header it is
// extracted by, the local header found at its offset, what is still to be read, the CRC of
// what was decoded and the target that receives it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/codec/aes_worker.h"
#include "engine/codec/entry_cipher.h"
#include "engine/format/zip_header_info.h"
#include "engine/format/zip_records.h"
#include "engine/layers/byte_layers.h"
#include "engine/reader/entry_target.h"

namespace vexa {

struct TUnZipEntry {
    TUnZipEntry(TZipHeaderInfo& Header, int Index) : Header(Header), Index(Index) {}

    // The name stored in the archive, which failures are reported by.
    std::string StoredName() const { return Header.directory() + Header.filename(); }

    TZipHeaderInfo& Header;  // a working copy of the listed entry
    int Index;               // in the reader's sorted view
    local_file_header Local{};
    // Where the data (with their encryption header) start: a part and an offset in it.
    uint32_t DataPart = 0;
    int64_t DataOffset = 0;
    int64_t CompressedLeft = 0;  // compressed bytes not yet read from the archive
    TCrcTally Decoded;           // the bytes decoded, once they are
    std::unique_ptr<TEntryTarget> Target;
    TEntryCipher Cipher;  // set up by the password check
    // Hashes a large AES entry's stored bytes and makes its key stream on a worker while they
    // are decoded (declared after the cipher it works with, so that it stops first).
    std::unique_ptr<TAesWorker> AesWorker;
    // An AES entry a worker opened with the same password, decrypted, authenticated and
    // decoded: taken by the password check, which then sets up no cipher.
    std::optional<std::span<const uint8_t>> DecodedAhead;
};

// Reads exactly N bytes of an entry's stored data at the archive's position (on across
// parts); fewer is the premature-end error (EFatalUnzipError).
void ReadEntryBytes(TStream& Archive, uint8_t* Dest, int64_t N);

}  // namespace vexa
