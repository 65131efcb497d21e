// The codec layer of an entry's byte path: stored as read, or deflated.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/codec/raw_deflater.h"
#include "engine/writer/byte_layers.h"
#include "platform/platform.h"

namespace vexa {

// Copies the source to the sink in blocks.
void StoreEntryData(TByteSource& in, TByteSink& out);

// What deflating keeps from entry to entry of a run: the zlib state and the whole-source
// buffers (grown, never zero-filled again).
struct TDeflateScratch {
    std::unique_ptr<TRawDeflater> Deflater;
    TScratchMemory Source;
    TScratchMemory Packed;
};

// Deflates the source into the sink at level (1..9). Sources of up to 64 MiB (by `expected`
// and by what is read) go through one libdeflate call; larger ones stream through zlib.
void DeflateEntryData(TByteSource& in, TByteSink& out, int level, int64_t expected,
                      TDeflateScratch& scratch);

}  // namespace vexa
