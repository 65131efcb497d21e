// One Deflate stream decoded on two threads. The caller's thread decodes the stream from its
// start; a worker finds a block boundary about where the two parts take equal time, decodes
// from there to the end without the 32 KiB of output before it, and marks the bytes that came
// from those (three runs against made-up histories: a byte that differs between them came
// from the history, and says from where). When the caller's thread reaches that boundary it
// knows the history; the marked bytes are filled in and both parts together are exactly what
// one thread decodes. Anything that does not add up leaves the caller's thread to go on alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/platform.h"
#include "support/worker_pool.h"

namespace vexa {

// The first bit position p in [from, to) of `data` (Deflate's bit order: least significant
// bit of each byte first) where a dynamic-Huffman block that is not the last could begin: its
// whole header decodes validly (complete code-length code, lengths that fit, a length for the
// end-of-block code, complete literal/length code, complete or single-code distance code).
// Stored and fixed blocks are never found.
std::optional<uint64_t> FindDynamicBlock(std::span<const uint8_t> data, uint64_t from, uint64_t to);

// The compressed bytes at an offset from the stream's first, read from any thread; 0 at the
// end or on failure.
using TReadCompressedAt = std::function<size_t(int64_t offset, std::span<uint8_t> into)>;

// The worker's part: [a boundary at or after SearchFrom, the end of the stream).
class TTailInflater {
  public:
    // Starts the worker on a thread of its own from the run's `workers`: the caller's thread
    // waits for it. `compressed`: the stream's bytes; `size`: its declared decoded size.
    TTailInflater(TReadCompressedAt read, int64_t compressed, int64_t size, uint64_t searchFrom,
                  TWorkerPool& workers);
    // Stops the worker (promptly: it looks between pieces of at most 1 MiB) and waits for it.
    ~TTailInflater();
    TTailInflater(const TTailInflater&) = delete;
    TTailInflater& operator=(const TTailInflater&) = delete;

    uint64_t SearchFrom() const { return FSearchFrom; }
    // Waits until the worker knows where its part begins (a bit offset, at or after
    // SearchFrom); nullopt when it found no block it could decode there.
    std::optional<uint64_t> Start();
    // The decoded length of the worker's part once it decoded cleanly to the end of the
    // stream, which ended in the last compressed byte; nullopt while it decodes or when it
    // failed. Wait: whether to wait for the outcome.
    std::optional<size_t> DecodedLength(bool wait);
    // Lets the worker copy its part into `into` (DecodedLength() bytes, nothing else touches
    // them until Finish), giving its own buffer back as it goes.
    void CopyInto(std::span<uint8_t> into);
    // Waits for the copy; true when it is whole, with the bytes that came from the history
    // taken from `history` (the 32 KiB decoded before the worker's part).
    bool Finish(std::span<const uint8_t> history);

  private:
    enum class TPhase { Searching, Decoding, Decoded, Copying, Copied, Failed };
    enum class TOutcome { Decoded, WrongStart, Failed };

    void Run();
    bool DecodeTail();
    TOutcome DecodeFrom(uint64_t bit);
    // The start has proved itself: the caller may stop there.
    void TellStart(uint64_t bit);
    bool Copy();
    size_t ReadFully(int64_t offset, std::span<uint8_t> into) const;
    void SetPhase(TPhase phase);
    bool Stopping() const { return FStop.load(std::memory_order_relaxed); }

    TReadCompressedAt FRead;
    int64_t FCompressed;
    int64_t FSize;
    uint64_t FSearchFrom;

    // Worker's own: written by the worker only, read by the caller after Copied.
    TScratchMemory FIn;
    TScratchMemory FOut;
    size_t FLength = 0;
    std::vector<uint32_t> FFromHistoryAt;  // positions in the part of bytes from the history
    std::vector<uint16_t> FHistoryIndex;   // and where in the 32 KiB history each came from

    std::mutex FLock;
    std::condition_variable FWake;
    TPhase FPhase = TPhase::Searching;
    std::optional<uint64_t> FStart;
    std::span<uint8_t> FInto;
    std::atomic<bool> FStop = false;
    std::optional<TPoolJobs> FWorker;  // ended first, in the destructor
};

}  // namespace vexa
