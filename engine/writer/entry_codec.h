// The codec layer of an entry's byte path: stored as read, or deflated.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/codec/raw_deflater.h"
#include "engine/writer/byte_layers.h"
#include "platform/platform.h"
#include "support/worker_pool.h"

namespace vexa {

// Copies the source to the sink in blocks.
void StoreEntryData(TByteSource& in, TByteSink& out);

// Sources expected to be at least this long are deflated in chunks on the run's workers, when
// it has any; smaller ones are left whole to one thread.
constexpr int64_t kParallelDeflateFrom = 4ll << 20;

// What deflating keeps from entry to entry of a run: the zlib state and the whole-source
// buffers (grown, never zero-filled again), and the run's workers (null: one thread).
struct TDeflateScratch {
    std::unique_ptr<TRawDeflater> Deflater;
    TScratchMemory Source;
    TScratchMemory Packed;
    TWorkerPool* Workers = nullptr;
};

// Deflates the source into the sink at level (1..9), reading and writing on the calling thread.
// With workers and an `expected` size of at least kParallelDeflateFrom, chunks are deflated in
// parallel (engine/codec/parallel_deflate.h). Otherwise sources of up to 64 MiB (by `expected`
// and by what is read) go through one libdeflate call; larger ones stream through zlib.
void DeflateEntryData(TByteSource& in, TByteSink& out, int level, int64_t expected,
                      TDeflateScratch& scratch);

}  // namespace vexa
