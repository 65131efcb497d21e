// Every AES entry pays 1000 rounds of this; OpenSSL's PKCS5_PBKDF2_HMAC goes through its
// provider layer twice per round, three times the cost of the hashing itself. Here the
// HMAC's two keyed states are computed once and copied per round, over libcrypto's SHA-1
// (which uses the CPU's SHA instructions where there are any). Where that lower-level API is
// gone, the library's own PBKDF2 serves.
// Before any OpenSSL header: the SHA1_* calls below are marked deprecated since 3.0.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "engine/codec/pbkdf2_sha1.h"

#include <openssl/opensslv.h>

#if OPENSSL_VERSION_MAJOR < 4 && !defined(OPENSSL_NO_DEPRECATED_3_0)
#define VEXA_OWN_PBKDF2 1
#include <openssl/sha.h>
#else
#include <openssl/evp.h>
#endif
#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "support/exceptions.h"

namespace vexa {

#ifdef VEXA_OWN_PBKDF2

namespace {

constexpr size_t HashSize = SHA_DIGEST_LENGTH;
constexpr size_t HashBlock = SHA_CBLOCK;
using THash = std::array<uint8_t, HashSize>;

// HMAC-SHA-1 under one key, its inner and outer states ready.
class THmacSha1 {
  public:
    explicit THmacSha1(std::string_view key) {
        std::array<uint8_t, HashBlock> block{};
        if (key.size() > HashBlock) {
            SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block.data());
        } else {
            std::copy(key.begin(), key.end(), block.begin());
        }
        KeyedState(block, 0x36, FInner);
        KeyedState(block, 0x5c, FOuter);
        OPENSSL_cleanse(block.data(), block.size());
    }
    ~THmacSha1() {
        OPENSSL_cleanse(&FInner, sizeof FInner);
        OPENSSL_cleanse(&FOuter, sizeof FOuter);
    }
    THmacSha1(const THmacSha1&) = delete;
    THmacSha1& operator=(const THmacSha1&) = delete;

    void Mac(std::span<const uint8_t> a, std::span<const uint8_t> b, THash& out) const {
        THash inner;
        SHA_CTX c = FInner;
        SHA1_Update(&c, a.data(), a.size());
        SHA1_Update(&c, b.data(), b.size());
        SHA1_Final(inner.data(), &c);
        c = FOuter;
        SHA1_Update(&c, inner.data(), inner.size());
        SHA1_Final(out.data(), &c);
    }

  private:
    static void KeyedState(const std::array<uint8_t, HashBlock>& key, uint8_t pad, SHA_CTX& c) {
        std::array<uint8_t, HashBlock> padded;
        for (size_t i = 0; i < HashBlock; ++i) padded[i] = key[i] ^ pad;
        SHA1_Init(&c);
        SHA1_Update(&c, padded.data(), padded.size());
        OPENSSL_cleanse(padded.data(), padded.size());
    }
    SHA_CTX FInner;
    SHA_CTX FOuter;
};

}  // namespace

void Pbkdf2Sha1(std::string_view password, std::span<const uint8_t> salt, int rounds,
                std::span<uint8_t> out) {
    const THmacSha1 hmac(password);
    THash u;
    THash t;
    for (uint32_t index = 1; !out.empty(); ++index) {
        const std::array<uint8_t, 4> blockIndex{
            static_cast<uint8_t>(index >> 24), static_cast<uint8_t>(index >> 16),
            static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
        hmac.Mac(salt, blockIndex, u);
        t = u;
        for (int round = 1; round < rounds; ++round) {
            hmac.Mac(u, {}, u);
            for (size_t i = 0; i < HashSize; ++i) t[i] ^= u[i];
        }
        const size_t n = std::min(out.size(), HashSize);
        std::copy_n(t.begin(), n, out.begin());
        out = out.subspan(n);
    }
    OPENSSL_cleanse(u.data(), u.size());
    OPENSSL_cleanse(t.data(), t.size());
}

#else

void Pbkdf2Sha1(std::string_view password, std::span<const uint8_t> salt, int rounds,
                std::span<uint8_t> out) {
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), rounds, EVP_sha1(),
                          static_cast<int>(out.size()), out.data()) != 1)
        throw Exception("AES encryption failed: key derivation");
}

#endif

}  // namespace vexa
