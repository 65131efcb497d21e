// The AES file cipher over OpenSSL's libcrypto: the framing is ours, the primitives are not.
#include "engine/codec/aes_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/codec/pbkdf2_sha1.h"
#include "engine/format/le_bytes.h"
#include "support/exceptions.h"

namespace vexa {

namespace {

// PBKDF2 iterations. A different count gives different keys and a different verifier from the same
// password and salt.
constexpr int KeyDerivationRounds = 1000;
constexpr size_t BlockSize = 16;
// Counter blocks encrypted per OpenSSL call: one call covers a 32 KiB block of entry data.
constexpr size_t StreamBlocks = 2048;

[[noreturn]] void CryptoFailure(const char* what) {
    throw Exception(std::string("AES encryption failed: ") + what);
}

// ECB serves here because the counter mode is built by hand: Refill lays out the counter blocks
// and each one is encrypted on its own. Create passes 16, 24 or 32, so the default branch stands
// for 32.
const EVP_CIPHER* EcbCipher(size_t keySize) {
    switch (keySize) {
        case 16:
            return EVP_aes_128_ecb();
        case 24:
            return EVP_aes_192_ecb();
        default:
            return EVP_aes_256_ecb();
    }
}

// out = in ^ key, n bytes (out may be in). On a large entry it runs over every byte once
// more after the AES calls: built for AVX2 too, picked once at run time (by hand: an ifunc
// resolver runs before a sanitizer's runtime is up).
__attribute__((always_inline)) inline void XorLoop(const uint8_t* in, const uint8_t* key,
                                                   uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] ^ key[i]);
}

void XorPortable(const uint8_t* in, const uint8_t* key, uint8_t* out, size_t n) {
    XorLoop(in, key, out, n);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void XorAvx2(const uint8_t* in, const uint8_t* key, uint8_t* out,
                                             size_t n) {
    XorLoop(in, key, out, n);
}
#endif

void XorBytes(const uint8_t* in, const uint8_t* key, uint8_t* out, size_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        XorAvx2(in, key, out, n);
        return;
    }
#endif
    XorPortable(in, key, out, n);
}

}  // namespace

struct TAesCrypto::TState {
    EVP_CIPHER_CTX* Cipher = nullptr;
    EVP_MAC* Mac = nullptr;
    EVP_MAC_CTX* Hmac = nullptr;
    TVerifier Verifier{};
    uint64_t Counter = 0;
    // Sized to what the data ask, up to one call's worth: a small entry neither fills nor
    // wipes buffers for 32 KiB it never uses.
    std::unique_ptr<uint8_t[]> Counters;
    std::unique_ptr<uint8_t[]> Stream;
    size_t Room = 0;       // bytes of each buffer
    size_t Written = 0;    // key-stream bytes ever put in Stream: what is wiped
    size_t StreamPos = 0;  // next unused key-stream byte
    size_t StreamLen = 0;  // key-stream bytes made

    ~TState() {
        EVP_CIPHER_CTX_free(Cipher);
        EVP_MAC_CTX_free(Hmac);
        EVP_MAC_free(Mac);
        if (Stream) OPENSSL_cleanse(Stream.get(), Written);
    }

    // Only called when the stream is used up, so nothing unused is lost.
    void Grow(size_t bytes) {
        const size_t room = std::min(StreamBlocks * BlockSize, std::max(bytes, Room * 2));
        if (Stream) OPENSSL_cleanse(Stream.get(), Written);
        Stream = std::make_unique_for_overwrite<uint8_t[]>(room);
        // The counter's upper 8 bytes stay zero; Refill writes only the lower.
        Counters = std::make_unique<uint8_t[]>(room);
        Room = room;
        Written = 0;
    }

    // Key stream for at least `needed` bytes (up to one buffer), from the next counter values.
    void Refill(size_t needed) {
        const size_t blocks = std::min(StreamBlocks, (needed + BlockSize - 1) / BlockSize);
        const int bytes = static_cast<int>(blocks * BlockSize);
        if (static_cast<size_t>(bytes) > Room) Grow(static_cast<size_t>(bytes));
        // In locals: a byte store could alias the members, which would be loaded again for
        // every block.
        uint8_t* const counters = Counters.get();
        uint64_t counter = Counter;
        for (size_t i = 0; i < blocks; ++i) le::PutU64(counters + i * BlockSize, ++counter);
        Counter = counter;
        int len = 0;
        if (EVP_EncryptUpdate(Cipher, Stream.get(), &len, counters, bytes) != 1 || len != bytes)
            CryptoFailure("counter block");
        StreamPos = 0;
        StreamLen = static_cast<size_t>(len);
        Written = std::max(Written, StreamLen);
    }

    // The next `size` key-stream bytes, handed to use(offset, key, n) piece by piece.
    template <class TUse>
    void Consume(size_t size, TUse use) {
        size_t done = 0;
        while (done < size) {
            if (StreamPos == StreamLen) Refill(size - done);
            const size_t n = std::min(size - done, StreamLen - StreamPos);
            use(done, Stream.get() + StreamPos, n);
            StreamPos += n;
            done += n;
        }
    }
};

void TAesCrypto::Prepare() {
    static std::once_flag once;
    std::call_once(once, [] {
        EVP_MAC_free(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr));
    });
}

size_t TAesCrypto::SaltSize(int strength) {
    return strength >= 1 && strength <= 3 ? static_cast<size_t>(strength) * 4 + 4 : 0;
}

std::optional<TAesCrypto> TAesCrypto::Create(int strength, std::string_view password,
                                             std::span<const uint8_t> salt) {
    const size_t saltSize = SaltSize(strength);
    if (saltSize == 0 || salt.size() != saltSize || password.size() > MaxPasswordSize)
        return std::nullopt;
    const size_t keySize = saltSize * 2;
    // Laid out as the AES key, the HMAC key of equal length and the verifier: 32 + 32 + 2 = 66
    // bytes at strength 3.
    std::vector<uint8_t> derived(keySize * 2 + VerifierSize);
    Pbkdf2Sha1(password, salt, KeyDerivationRounds, derived);
    const auto wipe = [&derived] { OPENSSL_cleanse(derived.data(), derived.size()); };

    auto state = std::make_unique<TState>();
    state->Cipher = EVP_CIPHER_CTX_new();
    state->Mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    state->Hmac = state->Mac ? EVP_MAC_CTX_new(state->Mac) : nullptr;
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_END};
    // The chain stops at the first failure, so no null context reaches a later call. The outcome
    // is kept rather than thrown at once, so that the derived keys are wiped first.
    const bool ready = state->Cipher != nullptr && state->Hmac != nullptr &&
                       EVP_EncryptInit_ex(state->Cipher, EcbCipher(keySize), nullptr,
                                          derived.data(), nullptr) == 1 &&
                       EVP_CIPHER_CTX_set_padding(state->Cipher, 0) == 1 &&
                       EVP_MAC_init(state->Hmac, derived.data() + keySize, keySize, params) == 1;
    std::copy_n(derived.data() + 2 * keySize, VerifierSize, state->Verifier.begin());
    wipe();
    if (!ready) CryptoFailure("key setup");
    return TAesCrypto(std::move(state));
}

TAesCrypto::TAesCrypto(std::unique_ptr<TState> state) : F(std::move(state)) {}
// A moved-from object has a null F, so its non-static methods must not be called.
TAesCrypto::TAesCrypto(TAesCrypto&&) noexcept = default;
TAesCrypto& TAesCrypto::operator=(TAesCrypto&&) noexcept = default;
// Defaulted in this file because destroying the unique_ptr needs the complete TState, which the
// header only declares.
TAesCrypto::~TAesCrypto() = default;

const TAesCrypto::TVerifier& TAesCrypto::Verifier() const {
    return F->Verifier;
}

void TAesCrypto::ApplyKeyStream(std::span<uint8_t> data) {
    ApplyKeyStream(data, data);
}

void TAesCrypto::ApplyKeyStream(std::span<const uint8_t> from, std::span<uint8_t> to) {
    F->Consume(from.size(), [&](size_t at, const uint8_t* key, size_t n) {
        XorBytes(from.data() + at, key, to.data() + at, n);
    });
}

void TAesCrypto::KeyStream(std::span<uint8_t> out) {
    F->Consume(out.size(), [&](size_t at, const uint8_t* key, size_t n) {
        std::memcpy(out.data() + at, key, n);
    });
}

void TAesCrypto::Xor(std::span<const uint8_t> from, std::span<const uint8_t> key,
                     std::span<uint8_t> to) {
    XorBytes(from.data(), key.data(), to.data(), from.size());
}

void TAesCrypto::Authenticate(std::span<const uint8_t> encrypted) {
    if (!encrypted.empty() && EVP_MAC_update(F->Hmac, encrypted.data(), encrypted.size()) != 1)
        CryptoFailure("authentication");
}

void TAesCrypto::Encrypt(std::span<uint8_t> data) {
    // The HMAC covers the encrypted bytes, so the key stream must go on before they are hashed.
    ApplyKeyStream(data);
    Authenticate(data);
}

void TAesCrypto::Decrypt(std::span<uint8_t> data) {
    // The key stream overwrites the encrypted bytes in place, so they are hashed while they are
    // still there.
    Authenticate(data);
    ApplyKeyStream(data);
}

TAesCrypto::TCode TAesCrypto::Finish() {
    std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
    size_t len = 0;
    // HMAC-SHA-1 yields 20 bytes, of which the first 10 are kept; the length check guards the copy
    // below.
    if (EVP_MAC_final(F->Hmac, mac.data(), &len, mac.size()) != 1 || len < CodeSize)
        CryptoFailure("authentication code");
    TCode code;
    std::copy_n(mac.begin(), CodeSize, code.begin());
    return code;
}

}  // namespace vexa
