// Throughput of the AES cipher's parts over 32 KiB blocks, as a large entry passes them: the
// counter-mode key stream applied in place (one thread) and out of place, and split as a
// large entry's worker splits it (the key stream made alone; the XOR left to the caller's
// thread), and the HMAC-SHA-1 authentication alone.
//
// usage: aes_stream_bench [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "engine/codec/aes_crypto.h"

namespace {

using namespace vexa;

constexpr size_t kBlock = 32768;
constexpr std::array<uint8_t, 16> Salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TAesCrypto Cipher() {
    return *TAesCrypto::Create(3, "bench-password", Salt);
}

void KeyStreamInPlace(benchmark::State& state) {
    TAesCrypto aes = Cipher();
    std::vector<uint8_t> block(kBlock, 0x5a);
    for (auto _ : state) {
        aes.ApplyKeyStream(block);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void KeyStreamOutOfPlace(benchmark::State& state) {
    TAesCrypto aes = Cipher();
    std::vector<uint8_t> stored(kBlock, 0x5a);
    std::vector<uint8_t> out(kBlock);
    for (auto _ : state) {
        aes.ApplyKeyStream(stored, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void KeyStreamMade(benchmark::State& state) {
    TAesCrypto aes = Cipher();
    std::vector<uint8_t> stream(kBlock);
    for (auto _ : state) {
        aes.KeyStream(stream);
        benchmark::DoNotOptimize(stream.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void KeyStreamXor(benchmark::State& state) {
    std::vector<uint8_t> stored(kBlock, 0x5a);
    std::vector<uint8_t> stream(kBlock, 0xa5);
    std::vector<uint8_t> out(kBlock);
    for (auto _ : state) {
        TAesCrypto::Xor(stored, stream, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void Authentication(benchmark::State& state) {
    TAesCrypto aes = Cipher();
    std::vector<uint8_t> stored(kBlock, 0x5a);
    for (auto _ : state) aes.Authenticate(stored);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

BENCHMARK(KeyStreamInPlace);
BENCHMARK(KeyStreamOutOfPlace);
BENCHMARK(KeyStreamMade);
BENCHMARK(KeyStreamXor);
BENCHMARK(Authentication);

}  // namespace

BENCHMARK_MAIN();
