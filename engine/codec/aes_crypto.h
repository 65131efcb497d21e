// WinZip AES file encryption (AE-1 and AE-2): keys derived from the password and a salt by
// PBKDF2-HMAC-SHA-1, AES in counter mode with a little-endian counter, and HMAC-SHA-1 over
// the encrypted bytes whose first 10 bytes close the entry. Data may be fed in pieces of any
// size; the key stream and the authentication carry on across calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace vexa {

class TAesCrypto {
  public:
    static constexpr size_t VerifierSize = 2;
    static constexpr size_t CodeSize = 10;
    static constexpr size_t MaxPasswordSize = 128;
    using TVerifier = std::array<uint8_t, VerifierSize>;
    using TCode = std::array<uint8_t, CodeSize>;

    // Loads libcrypto's algorithms once. The first use costs milliseconds, and many threads
    // meeting it at once wait on each other for several times that: a run about to derive
    // keys on its workers prepares first, or beside work of its own.
    static void Prepare();
    // Salt bytes of a strength (1, 2, 3 for 128, 192, 256-bit keys); 0 for any other value.
    static size_t SaltSize(int strength);
    // The key setup fails on a strength outside 1..3, a salt of the wrong size or a password
    // longer than MaxPasswordSize bytes: no usable key.
    static std::optional<TAesCrypto> Create(int strength, std::string_view password,
                                            std::span<const uint8_t> salt);

    TAesCrypto(TAesCrypto&&) noexcept;
    TAesCrypto& operator=(TAesCrypto&&) noexcept;
    ~TAesCrypto();

    // The two bytes stored after the salt that tell a right password from a wrong one.
    const TVerifier& Verifier() const;

    void Encrypt(std::span<uint8_t> data);  // then authenticated
    void Decrypt(std::span<uint8_t> data);  // authenticated first
    // The two halves, for callers whose bytes another cipher handles. They keep apart
    // state: one thread may authenticate while another applies the key stream.
    void Authenticate(std::span<const uint8_t> encrypted);
    void ApplyKeyStream(std::span<uint8_t> data);
    // The same out of place: `to` (at least from.size() bytes) gets `from` with the key stream.
    void ApplyKeyStream(std::span<const uint8_t> from, std::span<uint8_t> to);
    // The next out.size() bytes of the key stream themselves, for a caller who applies them
    // elsewhere with Xor (the stream moves on as by ApplyKeyStream).
    void KeyStream(std::span<uint8_t> out);
    // to = from ^ key, from.size() bytes (`to` may be `from`).
    static void Xor(std::span<const uint8_t> from, std::span<const uint8_t> key,
                    std::span<uint8_t> to);
    // The code of everything authenticated; ends the authentication.
    TCode Finish();

  private:
    struct TState;
    explicit TAesCrypto(std::unique_ptr<TState> state);
    std::unique_ptr<TState> F;
};

}  // namespace vexa
