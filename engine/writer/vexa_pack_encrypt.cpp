// TVexaPack: encryption of new entries. The traditional header's ten filler bytes and every
// AES salt come from the system's CSPRNG, so two archives never share them.
#include <algorithm>
#include <optional>
#include <vector>

#include "engine/codec/aes_framing.h"
#include "engine/vexa_pack.h"
#include "engine/writer/entry_chain.h"
#include "engine/writer/pack_ahead.h"
#include "platform/platform.h"

namespace vexa {

// Refused before anything is written: an entry must never claim an encryption it lacks.
void TVexaPack::RefuseUnusableEncryption() const {
    if (FPassword.empty()) return;
    if (FEncryptStrength > esAES256)
        throw EVexaPackException(
            Format("Encryption strength %d does not exist (0 traditional, "
                   "1 to 3 AES with 128, 192 or 256-bit keys)",
                   static_cast<int>(FEncryptStrength)));
    if (FEncryptStrength != esPKStandard && FPassword.size() > TAesCrypto::MaxPasswordSize)
        throw EVexaPackException(
            Format("An AES password may have at most %zu bytes; this one "
                   "has %zu",
                   TAesCrypto::MaxPasswordSize, FPassword.size()));
}

// AES that no handler takes part in (no OnEncrypt, no encryption before compression): its
// bytes may be encrypted and authenticated away from the entry's own byte path.
bool TVexaPack::AesDoneWhole() const {
    return !FPassword.empty() && FEncryptStrength != esPKStandard && !FEncryptBeforeCompress &&
           !OnEncrypt;
}

void TVexaPack::encrypt_buff(uint8_t* buff, int32_t length) {
    FEntryCipher.EncryptData(std::span<uint8_t>(buff, static_cast<size_t>(std::max(length, 0))));
}

void TVexaPack::WriteEncryptionHeader(const TZipHeaderInfo& H, TByteSink& Archive,
                                      TReadAhead* Ready) {
    if (FEncryptStrength == esPKStandard) {
        TZipCrypto cipher(FPassword);
        // The check bytes are the CRC's upper two; a reader compares the last. Written before
        // the CRC is known (data descriptor), they are the DOS time's two, as Info-ZIP has it.
        const bool timeChecks = (H.general_purpose_bit_flag() & FLAG_DATA_DESCRIPTOR) != 0;
        const uint32_t check = timeChecks ? H.last_mod_file_date_time() << 16 : H.crc32();
        DecryptHeaderType header =
            cipher.MakeHeader(static_cast<uint8_t>(check >> 16), static_cast<uint8_t>(check >> 24));
        Archive.Write(header.data(), static_cast<int64_t>(header.size()));
        FEntryCipher = TEntryCipher(std::move(cipher));
        return;
    }
    std::vector<uint8_t> salt;
    std::optional<TAesCrypto> cipher;
    if (Ready != nullptr && Ready->Aes && Ready->AesStrength == FEncryptStrength) {
        // Keys a worker derived ahead, from a salt of its own drawing.
        salt = Ready->AesSalt;
        cipher = std::move(Ready->Aes);
        Ready->Aes.reset();
    } else {
        salt = NewAesSalt(FEncryptStrength);
        cipher = TAesCrypto::Create(FEncryptStrength, FPassword, salt);
    }
    if (!cipher) {
        RefuseUnusableEncryption();
        throw EVexaPackException("The AES key setup failed");
    }
    WriteAesHeader(Archive, salt, cipher->Verifier());
    FEntryCipher = TEntryCipher(std::move(*cipher));
}

void TVexaPack::WriteAesTrailer(TByteSink& Archive) {
    TAesCrypto* aes = FEntryCipher.Aes();
    if (aes == nullptr) throw EVexaPackException("No AES cipher for the authentication code");
    WriteAesCode(Archive, aes->Finish());
    FEntryCipher = TEntryCipher();
}

}  // namespace vexa
