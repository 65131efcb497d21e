// PBKDF2 with HMAC-SHA-1, the key derivation of WinZip AES entries.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vexa {

// Fills `out` with the key material of RFC 8018 for this password, salt and round count.
void Pbkdf2Sha1(std::string_view password, std::span<const uint8_t> salt, int rounds,
                std::span<uint8_t> out);

}  // namespace vexa
