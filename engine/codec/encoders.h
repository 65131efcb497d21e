// The writer's encoders, the codec layer of a new entry's byte chain: stored as read, or
// deflated (by zlib, one libdeflate call or in chunks on workers). The method table
// (methods.h) names them; the writer's chain (engine/writer/entry_chain.h) runs them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "engine/codec/raw_deflater.h"
#include "engine/layers/byte_layers.h"
#include "platform/platform.h"
#include "support/worker_pool.h"

namespace vexa {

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

// What an encoder needs beside its source and sink.
struct TEncodeJob {
    int Level = 6;               // deflate's, 1..9
    int64_t Expected = 0;        // the size the source announced
    bool StoreIfLarger = false;  // data deflate does not make smaller go out stored
    int64_t ReadBlock = 0;       // the stored codec's reads: 0 its own blocks (StoreEntryData)
    TDeflateScratch* Scratch = nullptr;  // deflate's; null for the stored codec
};

// The rows' encoders, true when the data went out stored. The stored one copies the source
// to the sink in blocks: job.ReadBlock 0 reads in its own, another size as the deflating one
// reads (data deflate would have grown).
bool StoreEncoded(TByteSource& in, TByteSink& out, const TEncodeJob& job);
// Deflates the source into the sink at job.Level, reading and writing on the calling thread.
// With workers and an expected size of at least kParallelDeflateFrom, chunks are deflated in
// parallel (engine/codec/parallel_deflate.h). Otherwise sources of up to 64 MiB (by the
// expected size and by what is read) go through one libdeflate call; larger ones stream
// through zlib. With StoreIfLarger, a source of up to 64 MiB whose deflated form would not be
// smaller is written as it is instead: true then (larger ones stream out as they are
// deflated).
bool DeflateEncoded(TByteSource& in, TByteSink& out, const TEncodeJob& job);

// An entry's data read whole, encoded: the bytes to write, and whether they are the source's
// own (stored).
struct TWholeEncoded {
    std::span<uint8_t> Bytes;
    bool Stored = false;
};
// Deflates `source` at level into `room` (DeflateWholeBound bytes); with storeIfLarger the
// source itself when deflate does not make it smaller (an empty one is stored then). The
// bytes DeflateEncoded writes for the same source.
TWholeEncoded EncodeWhole(std::span<uint8_t> source, std::span<uint8_t> room, int level,
                          bool storeIfLarger);

// Writes bytes to the sink in the pieces the codec writes.
void WriteInCodecPieces(TByteSink& out, std::span<uint8_t> bytes);

// The most bytes one deflate call can make of `size` bytes at level: EncodeWhole's room.
size_t DeflateWholeBound(size_t size, int level);

// The blocks the codec reads its source in, stored or deflated: a source replayed from
// memory is read in the same blocks, so that its progress events are those of the codec.
int64_t CodecReadBlock(bool stored);

// Reads the source to its end in the codec's blocks (for its progress, CRC and size) and
// writes `packed`, the source already deflated elsewhere, to the sink in the codec's pieces.
void WritePackedEntryData(TByteSource& in, TByteSink& out, std::span<uint8_t> packed);
// Reads the source to its end in the codec's blocks for stored or deflated data, for what the
// layers above it count; the bytes are not kept. The bytes read.
int64_t DrainSource(TByteSource& in, bool stored);

}  // namespace vexa
