// The cipher of one entry's data, traditional or AES, as the reader and the writer run it.
// The data transform and the authentication are separate steps so that an application's
// OnEncrypt/OnDecrypt handler can take the place of the first while the second still
// covers every stored byte.
#pragma once

#include <span>
#include <utility>
#include <variant>

#include "engine/codec/aes_crypto.h"
#include "engine/codec/zip_crypto.h"

namespace vexa {

class TEntryCipher {
  public:
    TEntryCipher() = default;
    explicit TEntryCipher(TZipCrypto cipher) : F(std::move(cipher)) {}
    explicit TEntryCipher(TAesCrypto cipher) : F(std::move(cipher)) {}

    TAesCrypto* Aes() { return std::get_if<TAesCrypto>(&F); }
    const TAesCrypto* Aes() const { return std::get_if<TAesCrypto>(&F); }

    void EncryptData(std::span<uint8_t> data) {
        if (auto* zc = std::get_if<TZipCrypto>(&F)) zc->Encrypt(data);
        if (auto* aes = Aes()) aes->ApplyKeyStream(data);
    }
    void DecryptData(std::span<uint8_t> data) {
        if (auto* zc = std::get_if<TZipCrypto>(&F)) zc->Decrypt(data);
        if (auto* aes = Aes()) aes->ApplyKeyStream(data);
    }
    // The encrypted bytes as stored; only AES authenticates them.
    void Authenticate(std::span<const uint8_t> encrypted) {
        if (auto* aes = Aes()) aes->Authenticate(encrypted);
    }

  private:
    std::variant<std::monostate, TZipCrypto, TAesCrypto> F;
};

}  // namespace vexa
