// PBKDF2 with HMAC-SHA-1, the key derivation of WinZip AES entries.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vexa {

// Fills `out` with the key material of RFC 8018 for this password, salt and round count
// (a count below 1 counts as 1), on the fastest SHA-1 this CPU offers.
void Pbkdf2Sha1(std::string_view password, std::span<const uint8_t> salt, int rounds,
                std::span<uint8_t> out);

// Where the SHA-1 compressions run: the x86 SHA extensions, or libcrypto's SHA-1 (its best
// code for the CPU, any architecture). The choice is open for tests and benchmarks, so that
// both ways are exercised on a machine that has the extensions.
enum class TSha1Unit { Portable, ShaExtensions };

// Whether this build and CPU can run TSha1Unit::ShaExtensions.
bool HasSha1Extensions();

// The derivation on the given unit; ShaExtensions only where HasSha1Extensions().
void Pbkdf2Sha1(std::string_view password, std::span<const uint8_t> salt, int rounds,
                std::span<uint8_t> out, TSha1Unit unit);

}  // namespace vexa
