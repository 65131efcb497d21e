// How a WinZip AES entry frames its data: the salt (as long as the strength sets), the two
// bytes that verify the password, the encrypted data, and the authentication code after them.
// Every reader and writer of the framing takes its lengths and checks from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/codec/aes_crypto.h"

namespace vexa {

struct TAesFraming {
    static constexpr size_t VerifierSize = TAesCrypto::VerifierSize;
    static constexpr size_t CodeSize = TAesCrypto::CodeSize;
    static constexpr size_t MostSaltSize = 16;
    // The longest header (salt and verifier) and the most the framing adds to the data.
    static constexpr size_t MostHeaderSize = MostSaltSize + VerifierSize;
    static constexpr size_t MostOverhead = MostHeaderSize + CodeSize;

    size_t SaltSize = 0;  // 0: a strength outside 1..3, no framing at all

    static TAesFraming Of(int strength) { return {TAesCrypto::SaltSize(strength)}; }
    size_t HeaderSize() const { return SaltSize + VerifierSize; }  // before the data
    size_t Overhead() const { return HeaderSize() + CodeSize; }
    // True when the strength is one and `stored` bytes can hold the framing.
    bool Fits(uint64_t stored) const { return SaltSize != 0 && stored >= Overhead(); }
};

// The header written before the data: the salt, then the verifier of the keys it gave.
std::vector<uint8_t> AesHeader(std::span<const uint8_t> salt,
                               const TAesCrypto::TVerifier& verifier);

// A new random salt for a strength (empty for a strength outside 1..3).
std::vector<uint8_t> NewAesSalt(int strength);

// The keys a password gives with a stored header (salt and verifier); none when the key setup
// refuses them or the verifier tells the password is wrong.
std::optional<TAesCrypto> OpenAesHeader(int strength, std::string_view password,
                                        std::span<const uint8_t> header);

// An AES entry's stored bytes held whole (salt, verifier, data, code): its data, decrypted in
// place, when `password` opens them and the code matches every data byte; none otherwise.
// The keys are cleansed before this returns.
std::optional<std::span<uint8_t>> OpenAesEntry(int strength, std::string_view password,
                                               std::span<uint8_t> stored);

// Compares a stored code with the computed one in constant time, so that how much of a code
// matched does not show.
bool SameAesCode(std::span<const uint8_t> stored, const TAesCrypto::TCode& computed);

}  // namespace vexa
