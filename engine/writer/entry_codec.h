// The codec layer of an entry's byte path: stored as read, or deflated.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/codec/raw_deflater.h"
#include "engine/writer/byte_layers.h"

namespace vexa {

// Copies the source to the sink in blocks.
void StoreEntryData(TByteSource& in, TByteSink& out);

// Deflates the source into the sink at level (1..9). Sources of up to 64 MiB (by `expected`
// and by what is read) go through one libdeflate call; larger ones stream through zlib, with
// `deflater` kept across the entries of a run.
void DeflateEntryData(TByteSource& in, TByteSink& out, int level, int64_t expected,
                      std::unique_ptr<TRawDeflater>& deflater);

}  // namespace vexa
