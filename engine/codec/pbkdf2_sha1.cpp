// Every AES entry pays 1000 rounds of this, and each round hashes the same shape of message:
// one 20-byte digest after the 64-byte keyed block, so exactly one padded block for the inner
// hash and one for the outer. The HMAC's keyed states are computed once; each round is then two
// bare SHA-1 compressions of blocks whose padding and length never change, with no hashing API
// in between. The compressions run on the x86 SHA extensions where the CPU has them (chosen at
// run time; the rest of the library is built for any x86-64), with the independent output
// blocks of one derivation interleaved to hide the SHA unit's latency; elsewhere on libcrypto's
// block function, which has the best code for each CPU. Where that lower-level API is gone,
// libcrypto's own PBKDF2 serves as the portable way.
// Before any OpenSSL header: SHA1_Transform is marked deprecated since 3.0.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "engine/codec/pbkdf2_sha1.h"

#include <openssl/opensslv.h>

#if OPENSSL_VERSION_MAJOR < 4 && !defined(OPENSSL_NO_DEPRECATED_3_0)
#define VEXA_SHA1_TRANSFORM 1
#include <openssl/sha.h>
#else
#include <openssl/evp.h>
#endif
#include <openssl/crypto.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VEXA_SHA_EXTENSIONS 1
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include "support/exceptions.h"

namespace vexa {

namespace {

constexpr size_t HashSize = 20;
constexpr size_t HashBlock = 64;
// The message of every round after the first: the keyed block, then one digest.
constexpr uint32_t RoundMessageBits = (HashBlock + HashSize) * 8;
// Output blocks derived side by side (AES-256 needs four); measured fastest of 1, 2 and 4.
constexpr size_t InterleaveWidth = 4;

// A SHA-1 state or digest as its five words.
using TWords = std::array<uint32_t, 5>;
using TBlock = std::array<uint8_t, HashBlock>;
using TCompress = void (*)(TWords& state, const uint8_t* block);

constexpr TWords Sha1Start{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

template <class T>
void Cleanse(T& secret) {
    OPENSSL_cleanse(&secret, sizeof secret);
}

void StoreBigEndian(const TWords& words, uint8_t* out) {
    for (const uint32_t w : words) {
        *out++ = static_cast<uint8_t>(w >> 24);
        *out++ = static_cast<uint8_t>(w >> 16);
        *out++ = static_cast<uint8_t>(w >> 8);
        *out++ = static_cast<uint8_t>(w);
    }
}

// The digest of a message whose first `done` bytes (whole blocks) `state` has already taken,
// the rest being `parts` one after the other.
TWords FinishHash(TWords state, uint64_t done,
                  std::initializer_list<std::span<const uint8_t>> parts, TCompress compress) {
    TBlock block;
    size_t fill = 0;
    uint64_t total = done;
    for (std::span<const uint8_t> part : parts) {
        total += part.size();
        while (!part.empty()) {
            const size_t n = std::min(part.size(), HashBlock - fill);
            std::copy_n(part.begin(), n, block.begin() + fill);
            fill += n;
            part = part.subspan(n);
            if (fill == HashBlock) {
                compress(state, block.data());
                fill = 0;
            }
        }
    }
    block[fill++] = 0x80;
    if (fill > HashBlock - 8) {
        std::fill(block.begin() + fill, block.end(), 0);
        compress(state, block.data());
        fill = 0;
    }
    std::fill(block.begin() + fill, block.end() - 8, 0);
    const uint64_t bits = total * 8;
    for (size_t i = 0; i < 8; ++i) block[HashBlock - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    compress(state, block.data());
    Cleanse(block);
    return state;
}

// HMAC-SHA-1 under one key: the states after its inner and its outer keyed block.
struct TKeyedStates {
    TWords Inner;
    TWords Outer;

    TKeyedStates(std::string_view password, TCompress compress) {
        const std::span key(reinterpret_cast<const uint8_t*>(password.data()), password.size());
        TBlock block{};
        if (key.size() > HashBlock) {
            TWords digest = FinishHash(Sha1Start, 0, {key}, compress);
            StoreBigEndian(digest, block.data());
            Cleanse(digest);
        } else {
            std::copy(key.begin(), key.end(), block.begin());
        }
        Inner = Keyed(block, 0x36, compress);
        Outer = Keyed(block, 0x5c, compress);
        Cleanse(block);
    }
    ~TKeyedStates() {
        Cleanse(Inner);
        Cleanse(Outer);
    }
    TKeyedStates(const TKeyedStates&) = delete;
    TKeyedStates& operator=(const TKeyedStates&) = delete;

    // U1 of output block `index`: the HMAC of the salt and the block's number.
    TWords FirstRound(std::span<const uint8_t> salt, uint32_t index, TCompress compress) const {
        const std::array<uint8_t, 4> number{
            static_cast<uint8_t>(index >> 24), static_cast<uint8_t>(index >> 16),
            static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
        TWords inner = FinishHash(Inner, HashBlock, {salt, number}, compress);
        std::array<uint8_t, HashSize> digest;
        StoreBigEndian(inner, digest.data());
        const TWords u = FinishHash(Outer, HashBlock, {digest}, compress);
        Cleanse(inner);
        Cleanse(digest);
        return u;
    }

  private:
    static TWords Keyed(const TBlock& key, uint8_t pad, TCompress compress) {
        TBlock padded;
        for (size_t i = 0; i < HashBlock; ++i) padded[i] = key[i] ^ pad;
        TWords state = Sha1Start;
        compress(state, padded.data());
        Cleanse(padded);
        return state;
    }
};

// Runs `more` further rounds on each chain: u = HMAC(u), sum ^= u.
using TIterate = void (*)(const TKeyedStates& keyed, std::span<TWords> u, std::span<TWords> sum,
                          int more);

struct TSha1Engine {
    TCompress Compress;
    TIterate Iterate;
};

[[maybe_unused]] void Derive(const TSha1Engine& engine, std::string_view password,
                             std::span<const uint8_t> salt, int rounds, std::span<uint8_t> out) {
    const TKeyedStates keyed(password, engine.Compress);
    std::array<TWords, InterleaveWidth> u;
    std::array<TWords, InterleaveWidth> sum;
    std::array<uint8_t, HashSize> bytes;
    for (uint32_t index = 1; !out.empty();) {
        const size_t chains = std::min(InterleaveWidth, (out.size() + HashSize - 1) / HashSize);
        for (size_t c = 0; c < chains; ++c) {
            u[c] = keyed.FirstRound(salt, index++, engine.Compress);
            sum[c] = u[c];
        }
        engine.Iterate(keyed, std::span(u).first(chains), std::span(sum).first(chains), rounds - 1);
        for (size_t c = 0; c < chains; ++c) {
            StoreBigEndian(sum[c], bytes.data());
            const size_t n = std::min(out.size(), HashSize);
            std::copy_n(bytes.begin(), n, out.begin());
            out = out.subspan(n);
        }
    }
    Cleanse(u);
    Cleanse(sum);
    Cleanse(bytes);
}

#ifdef VEXA_SHA1_TRANSFORM

// libcrypto's block function under the state of our own.
void CompressTransform(TWords& state, const uint8_t* block, SHA_CTX& c) {
    c.h0 = state[0], c.h1 = state[1], c.h2 = state[2], c.h3 = state[3], c.h4 = state[4];
    SHA1_Transform(&c, block);
    state = {c.h0, c.h1, c.h2, c.h3, c.h4};
}

void CompressTransform(TWords& state, const uint8_t* block) {
    SHA_CTX c{};
    CompressTransform(state, block, c);
    Cleanse(c);
}

void IterateTransform(const TKeyedStates& keyed, std::span<TWords> u, std::span<TWords> sum,
                      int more) {
    SHA_CTX c{};
    TBlock block{};
    block[HashSize] = 0x80;
    StoreBigEndian({0, 0, 0, 0, RoundMessageBits}, block.data() + HashBlock - HashSize);
    for (size_t chain = 0; chain < u.size(); ++chain) {
        TWords& uc = u[chain];
        for (int round = 0; round < more; ++round) {
            StoreBigEndian(uc, block.data());
            TWords inner = keyed.Inner;
            CompressTransform(inner, block.data(), c);
            StoreBigEndian(inner, block.data());
            uc = keyed.Outer;
            CompressTransform(uc, block.data(), c);
            for (size_t i = 0; i < uc.size(); ++i) sum[chain][i] ^= uc[i];
        }
    }
    Cleanse(c);
    Cleanse(block);
}

constexpr TSha1Engine TransformEngine{CompressTransform, IterateTransform};

#endif

#ifdef VEXA_SHA_EXTENSIONS

#define VEXA_SHA_CODE __attribute__((target("sha,sse4.1")))
#define VEXA_SHA_INLINE __attribute__((target("sha,sse4.1"), always_inline)) inline

// A state in the instructions' layout: A..D in lanes 3..0 of one register, E in lane 3 of
// another with the other lanes zero. A digest taken as the next message is in the same layout.
struct TShaState {
    __m128i Abcd;
    __m128i E;
};

VEXA_SHA_INLINE TShaState LoadState(const TWords& w) {
    const __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w.data()));
    return {_mm_shuffle_epi32(abcd, 0x1B), _mm_set_epi32(static_cast<int>(w[4]), 0, 0, 0)};
}

VEXA_SHA_INLINE TWords StoreState(const TShaState& s) {
    TWords w;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w.data()), _mm_shuffle_epi32(s.Abcd, 0x1B));
    w[4] = static_cast<uint32_t>(_mm_extract_epi32(s.E, 3));
    return w;
}

template <size_t N>
using TMessages = __m128i[N][4];

// Rounds 4G..4G+3 of N independent compressions, the message schedule worked out in place.
template <int G, size_t N>
VEXA_SHA_INLINE void FourRounds(__m128i (&abcd)[N], __m128i (&previous)[N], TMessages<N>& msg) {
#pragma GCC unroll 4
    for (size_t c = 0; c < N; ++c) {
        __m128i& w = msg[c][G % 4];
        if constexpr (G >= 4) {
            w = _mm_sha1msg2_epu32(
                _mm_xor_si128(_mm_sha1msg1_epu32(w, msg[c][(G + 1) % 4]), msg[c][(G + 2) % 4]),
                msg[c][(G + 3) % 4]);
        }
        const __m128i e = _mm_sha1nexte_epu32(previous[c], w);
        previous[c] = abcd[c];
        abcd[c] = _mm_sha1rnds4_epu32(abcd[c], e, G / 5);
    }
}

template <size_t N, int... G>
VEXA_SHA_INLINE void RoundsAfterFirst(__m128i (&abcd)[N], __m128i (&previous)[N], TMessages<N>& msg,
                                      std::integer_sequence<int, G...>) {
    (FourRounds<G + 1, N>(abcd, previous, msg), ...);
}

// Compresses message block c (consumed) from `start` into out[c], for N blocks side by side.
template <size_t N>
VEXA_SHA_INLINE void CompressFrom(const TShaState& start, TMessages<N>& msg,
                                  std::array<TShaState, N>& out) {
    __m128i abcd[N];
    __m128i previous[N];
#pragma GCC unroll 4
    for (size_t c = 0; c < N; ++c) {
        previous[c] = start.Abcd;
        abcd[c] = _mm_sha1rnds4_epu32(start.Abcd, _mm_add_epi32(start.E, msg[c][0]), 0);
    }
    RoundsAfterFirst<N>(abcd, previous, msg, std::make_integer_sequence<int, 19>{});
#pragma GCC unroll 4
    for (size_t c = 0; c < N; ++c) {
        out[c].E = _mm_sha1nexte_epu32(previous[c], start.E);
        out[c].Abcd = _mm_add_epi32(abcd[c], start.Abcd);
    }
}

VEXA_SHA_CODE void CompressShaExtensions(TWords& state, const uint8_t* block) {
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    TMessages<1> msg;
    for (size_t i = 0; i < 4; ++i) {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
        msg[0][i] = _mm_shuffle_epi8(raw, byteSwap);
    }
    std::array<TShaState, 1> out;
    CompressFrom<1>(LoadState(state), msg, out);
    state = StoreState(out[0]);
    Cleanse(msg);
    Cleanse(out);
}

// Digests as the next round's message blocks: the padding's one bit after each, the length of
// a keyed block and a digest last.
template <size_t N>
VEXA_SHA_INLINE void AsMessages(const std::array<TShaState, N>& digests, TMessages<N>& msg) {
    const __m128i padding = _mm_set_epi32(0, static_cast<int>(0x80000000u), 0, 0);
    const __m128i length = _mm_set_epi32(0, 0, 0, static_cast<int>(RoundMessageBits));
#pragma GCC unroll 4
    for (size_t c = 0; c < N; ++c) {
        msg[c][0] = digests[c].Abcd;
        msg[c][1] = _mm_or_si128(digests[c].E, padding);
        msg[c][2] = _mm_setzero_si128();
        msg[c][3] = length;
    }
}

template <size_t N>
VEXA_SHA_CODE void IterateShaExtensions(const TKeyedStates& keyed, std::span<TWords> u,
                                        std::span<TWords> sum, int more) {
    const TShaState inner = LoadState(keyed.Inner);
    const TShaState outer = LoadState(keyed.Outer);
    std::array<TShaState, N> chain;
    std::array<TShaState, N> total;
    std::array<TShaState, N> middle;
    TMessages<N> msg;
    for (size_t c = 0; c < N; ++c) {
        chain[c] = LoadState(u[c]);
        total[c] = LoadState(sum[c]);
    }
    for (int round = 0; round < more; ++round) {
        AsMessages<N>(chain, msg);
        CompressFrom<N>(inner, msg, middle);
        AsMessages<N>(middle, msg);
        CompressFrom<N>(outer, msg, chain);
#pragma GCC unroll 4
        for (size_t c = 0; c < N; ++c) {
            total[c].Abcd = _mm_xor_si128(total[c].Abcd, chain[c].Abcd);
            total[c].E = _mm_xor_si128(total[c].E, chain[c].E);
        }
    }
    for (size_t c = 0; c < N; ++c) {
        u[c] = StoreState(chain[c]);
        sum[c] = StoreState(total[c]);
    }
    Cleanse(chain);
    Cleanse(total);
    Cleanse(middle);
    Cleanse(msg);
}

void IterateShaExtensions(const TKeyedStates& keyed, std::span<TWords> u, std::span<TWords> sum,
                          int more) {
    static_assert(InterleaveWidth >= 1 && InterleaveWidth <= 4);
    switch (u.size()) {
        case 1:
            return IterateShaExtensions<1>(keyed, u, sum, more);
        case 2:
            return IterateShaExtensions<2>(keyed, u, sum, more);
        case 3:
            return IterateShaExtensions<3>(keyed, u, sum, more);
        default:
            return IterateShaExtensions<4>(keyed, u, sum, more);
    }
}

constexpr TSha1Engine ShaExtensionsEngine{CompressShaExtensions, IterateShaExtensions};

bool CpuHasShaExtensions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    const bool sha = (b & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

#endif

}  // namespace

bool HasSha1Extensions() {
#ifdef VEXA_SHA_EXTENSIONS
    static const bool has = CpuHasShaExtensions();
    return has;
#else
    return false;
#endif
}

void Pbkdf2Sha1(std::string_view password, std::span<const uint8_t> salt, int rounds,
                std::span<uint8_t> out, TSha1Unit unit) {
    rounds = std::max(rounds, 1);
    if (unit == TSha1Unit::ShaExtensions) {
        if (!HasSha1Extensions()) throw Exception("SHA-1 extensions are not available");
#ifdef VEXA_SHA_EXTENSIONS
        return Derive(ShaExtensionsEngine, password, salt, rounds, out);
#endif
    }
#ifdef VEXA_SHA1_TRANSFORM
    Derive(TransformEngine, password, salt, rounds, out);
#else
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), rounds, EVP_sha1(),
                          static_cast<int>(out.size()), out.data()) != 1)
        throw Exception("AES encryption failed: key derivation");
#endif
}

void Pbkdf2Sha1(std::string_view password, std::span<const uint8_t> salt, int rounds,
                std::span<uint8_t> out) {
    Pbkdf2Sha1(password, salt, rounds, out,
               HasSha1Extensions() ? TSha1Unit::ShaExtensions : TSha1Unit::Portable);
}

}  // namespace vexa
