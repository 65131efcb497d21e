// TVexaUnpack: the traditional encryption header of an entry as stored, and the cipher steps
// an application may call itself (from an OnDecrypt handler, or to try a password).
#include <algorithm>

#include "engine/codec/entry_cipher.h"
#include "engine/format/zip_records.h"
#include "engine/messages.h"
#include "engine/vexa_unpack.h"

namespace vexa {

// Serves the traditional encryption header of a stored entry and the cipher steps built on it.
// GetDecryptHeader reads the bytes that follow the local header, or gives zeros for an unencrypted
// entry. DecryptHeaderByte runs them through a freshly keyed Key, which decrypt_buff then uses to
// decrypt data, so outside an extraction run that order matters.
DecryptHeaderType TVexaUnpack::GetDecryptHeader(int Index) {
    DecryptHeaderType header{};
    const TZipHeaderInfo& H = Entry(Index);
    if (!H.Encrypted()) return header;
    OpenArchive();
    const auto closer = ArchiveCloserScope();
    TStream& S = *theZipFile;
    S.Seek(static_cast<int64_t>(H.relative_offset()), soBeginning);
    std::array<uint8_t, local_file_header::SIZE> raw{};
    S.ReadBuffer(raw.data(), static_cast<int64_t>(raw.size()));
    local_file_header local;
    if (!local.Decode(raw) || local.Signature.Sig != LOCAL_FILE_HEADER_SIGNATURE)
        throw EBadZipFile(LoadStr(INVALID_ZIP));
    // The local lengths count here, since the directory's may differ: a name of 8 and an extra
    // field of 4 skip 12 bytes.
    S.Seek(local.filename_length + local.extra_field_length, soCurrent);
    S.ReadBuffer(header.data(), static_cast<int64_t>(header.size()));
    return header;
}

void TVexaUnpack::GetDecryptHeaderPtr(int Index, uint8_t* dhPtr) {
    const DecryptHeaderType header = GetDecryptHeader(Index);
    std::copy(header.begin(), header.end(), dhPtr);
}

uint8_t TVexaUnpack::DecryptHeaderByte(const RawByteString& Passwrd, const DecryptHeaderType& dh) {
    // Replacing Key drops the state left by any earlier password.
    Key = TZipCrypto(Passwrd);
    return Key.DecryptHeader(dh);
}

uint8_t TVexaUnpack::DecryptHeaderByteByPtr(const RawByteString& Passwrd, const uint8_t* dh) {
    DecryptHeaderType header;
    std::copy_n(dh, header.size(), header.begin());
    return DecryptHeaderByte(Passwrd, header);
}

void TVexaUnpack::decrypt_buff(uint8_t* bufptr, int num_to_decrypt) {
    // A negative count becomes an empty span; cast directly, -1 would turn into a huge length.
    const std::span<uint8_t> data(bufptr, static_cast<size_t>(std::max(num_to_decrypt, 0)));
    if (FDecryptingCipher != nullptr)
        FDecryptingCipher->DecryptData(data);
    else
        Key.Decrypt(data);
}

}  // namespace vexa
