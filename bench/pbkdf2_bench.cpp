// Key derivations per second, 1000 rounds as every AES entry pays, for the key material of
// AES-128, -192 and -256 (34, 50 and 66 bytes): the SHA-extension unit, the portable unit,
// the previous way (keyed states copied per round through SHA1_Update/SHA1_Final, kept here as
// the baseline) and OpenSSL's PKCS5_PBKDF2_HMAC.
//
// usage: pbkdf2_bench [Google Benchmark options]
// Before any OpenSSL header: the SHA1_* calls of the baseline are deprecated since 3.0.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "engine/codec/pbkdf2_sha1.h"

namespace {

using namespace vexa;

constexpr int Rounds = 1000;
constexpr std::string_view Password = "bench-password";
constexpr std::array<uint8_t, 16> Salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The key material is an encryption key and an authentication key of equal length plus 2 check
// bytes, and the salt is half as long as one key. So 34 gives (34 - 2) / 4 = 8 bytes, 50 gives 12
// and 66 gives 16, which is all that Salt holds.
std::span<const uint8_t> SaltFor(size_t keyMaterial) {
    return std::span(Salt).first((keyMaterial - 2) / 4);
}

// The previous derivation, for passwords of up to one block.
void Baseline(std::string_view password, std::span<const uint8_t> salt, int rounds,
              std::span<uint8_t> out) {
    // HMAC pads a short key with zeros to the 64-byte block. A longer password would overrun this
    // array, as the step that hashes long keys first is left out.
    std::array<uint8_t, SHA_CBLOCK> key{};
    std::copy(password.begin(), password.end(), key.begin());
    SHA_CTX inner, outer;
    std::array<uint8_t, SHA_CBLOCK> padded;
    // The padded key fills exactly one block, so inner and outer each hold a state that has
    // already absorbed it. Every later HMAC starts from a copy and saves those two compressions.
    for (size_t i = 0; i < key.size(); ++i) padded[i] = key[i] ^ 0x36;
    SHA1_Init(&inner);
    SHA1_Update(&inner, padded.data(), padded.size());
    for (size_t i = 0; i < key.size(); ++i) padded[i] = key[i] ^ 0x5c;
    SHA1_Init(&outer);
    SHA1_Update(&outer, padded.data(), padded.size());
    const auto mac = [&](std::span<const uint8_t> a, std::span<const uint8_t> b,
                         std::array<uint8_t, 20>& result) {
        // The inner digest has its own buffer and result is written last, so result may be the
        // same array as a, as in the round loop below.
        std::array<uint8_t, 20> in;
        SHA_CTX c = inner;
        SHA1_Update(&c, a.data(), a.size());
        SHA1_Update(&c, b.data(), b.size());
        SHA1_Final(in.data(), &c);
        c = outer;
        SHA1_Update(&c, in.data(), in.size());
        SHA1_Final(result.data(), &c);
    };
    std::array<uint8_t, 20> u, t;
    // Each pass yields 20 bytes from a block number that starts at 1 and is hashed big-endian. For
    // 34 bytes it takes two passes, 20 and then 14; for 66 it takes four, the last giving 6.
    for (uint32_t index = 1; !out.empty(); ++index) {
        const std::array<uint8_t, 4> number{
            static_cast<uint8_t>(index >> 24), static_cast<uint8_t>(index >> 16),
            static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
        mac(salt, number, u);
        t = u;
        // Starts at 1 because the HMAC over salt and number was already the first round: 1000
        // rounds are that one and 999 here.
        for (int round = 1; round < rounds; ++round) {
            mac(u, {}, u);
            for (size_t i = 0; i < t.size(); ++i) t[i] ^= u[i];
        }
        const size_t n = std::min(out.size(), t.size());
        std::copy_n(t.begin(), n, out.begin());
        out = out.subspan(n);
    }
}

// The loop shared by all four variants. The output buffer is allocated outside the timed loop, and
// one item is one whole derivation, so the reported rate is derivations per second whatever the
// key size.
template <class Derive>
void Run(benchmark::State& state, Derive derive) {
    const size_t keyMaterial = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> out(keyMaterial);
    for (auto _ : state) {
        derive(SaltFor(keyMaterial), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void ShaExtensions(benchmark::State& state) {
    // The unit is named explicitly in the call below, so support is checked first; without it this
    // benchmark reports an error and the others still run.
    if (!HasSha1Extensions()) return state.SkipWithError("no SHA extensions on this CPU");
    Run(state, [](std::span<const uint8_t> salt, std::span<uint8_t> out) {
        Pbkdf2Sha1(Password, salt, Rounds, out, TSha1Unit::ShaExtensions);
    });
}

void Portable(benchmark::State& state) {
    Run(state, [](std::span<const uint8_t> salt, std::span<uint8_t> out) {
        Pbkdf2Sha1(Password, salt, Rounds, out, TSha1Unit::Portable);
    });
}

void PreviousWay(benchmark::State& state) {
    Run(state, [](std::span<const uint8_t> salt, std::span<uint8_t> out) {
        Baseline(Password, salt, Rounds, out);
    });
}

void OpenSslPbkdf2(benchmark::State& state) {
    Run(state, [](std::span<const uint8_t> salt, std::span<uint8_t> out) {
        PKCS5_PBKDF2_HMAC(Password.data(), static_cast<int>(Password.size()), salt.data(),
                          static_cast<int>(salt.size()), Rounds, EVP_sha1(),
                          static_cast<int>(out.size()), out.data());
    });
}

// Each size becomes a benchmark of its own and reaches Run as state.range(0). A new size must also
// suit the arithmetic in SaltFor.
void KeySizes(benchmark::internal::Benchmark* b) {
    b->ArgName("key_material")->Arg(34)->Arg(50)->Arg(66);
}

BENCHMARK(ShaExtensions)->Apply(KeySizes);
BENCHMARK(Portable)->Apply(KeySizes);
BENCHMARK(PreviousWay)->Apply(KeySizes);
BENCHMARK(OpenSslPbkdf2)->Apply(KeySizes);

}  // namespace

BENCHMARK_MAIN();
