/*
 * Builds and opens the framing around AES data. A writer stores a fresh salt with the verifier of
 * the cipher derived from it; a reader gets that cipher back through OpenAesHeader, and
 * OpenAesEntry adds decryption and the closing code check. A wrong password and damaged data both
 * come back as an empty optional.
 */
#include "engine/codec/aes_framing.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "platform/platform.h"

namespace vexa {

std::vector<uint8_t> AesHeader(std::span<const uint8_t> salt,
                               const TAesCrypto::TVerifier& verifier) {
    std::vector<uint8_t> header(salt.begin(), salt.end());
    header.insert(header.end(), verifier.begin(), verifier.end());
    return header;
}

std::vector<uint8_t> NewAesSalt(int strength) {
    std::vector<uint8_t> salt(TAesFraming::Of(strength).SaltSize);
    RandomBytes(salt);
    return salt;
}

std::optional<TAesCrypto> OpenAesHeader(int strength, std::string_view password,
                                        std::span<const uint8_t> header) {
    const TAesFraming framing = TAesFraming::Of(strength);
    if (framing.SaltSize == 0 || header.size() != framing.HeaderSize()) return std::nullopt;
    std::optional<TAesCrypto> cipher =
        TAesCrypto::Create(strength, password, header.first(framing.SaltSize));
    // Two bytes let about one wrong password in 65536 through; the code check catches those.
    if (!cipher || !std::ranges::equal(header.subspan(framing.SaltSize), cipher->Verifier()))
        return std::nullopt;
    return cipher;
}

std::optional<std::span<uint8_t>> OpenAesEntry(int strength, std::string_view password,
                                               std::span<uint8_t> stored) {
    const TAesFraming framing = TAesFraming::Of(strength);
    if (!framing.Fits(stored.size())) return std::nullopt;
    std::optional<TAesCrypto> cipher =
        OpenAesHeader(strength, password, stored.first(framing.HeaderSize()));
    if (!cipher) return std::nullopt;
    // With strength 3 the header is 18 bytes and the overhead 28, so 100 stored bytes hold 72 of
    // data from offset 18.
    const std::span<uint8_t> data =
        stored.subspan(framing.HeaderSize(), stored.size() - framing.Overhead());
    cipher->Decrypt(data);
    // The data are already overwritten here, so after a mismatch the caller must discard the
    // buffer.
    if (!SameAesCode(stored.last(TAesFraming::CodeSize), cipher->Finish())) return std::nullopt;
    return data;
}

bool SameAesCode(std::span<const uint8_t> stored, const TAesCrypto::TCode& computed) {
    return stored.size() == computed.size() &&
           CRYPTO_memcmp(stored.data(), computed.data(), computed.size()) == 0;
}

}  // namespace vexa
