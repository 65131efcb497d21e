// One raw Deflate stream from a large source, its chunks compressed on worker threads.
//
// Each chunk is deflated alone by libdeflate (no shared dictionary: about 0.5 % larger than one
// call over the whole source at 2 MiB chunks, about as large as zlib at the same level), then
// made joinable: its final block is marked non-final and an empty stored block brings it to a
// byte boundary, as a sync flush would. The chunks are written in order and the stream ends
// with an empty final block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/layers/byte_layers.h"
#include "platform/platform.h"
#include "support/worker_pool.h"

struct libdeflate_compressor;

namespace vexa {

// libdeflate's compressor for level (1..9) on the calling thread, made once per thread and
// level. Raises EZCompressionError "error" when it cannot be made.
libdeflate_compressor* ThreadCompressor(int level);

inline constexpr size_t kDeflateChunkBytes = 2 << 20;

// Deflates chunk at level (1..9) into out's memory so that further chunks may follow: no block
// is final and the data end on a byte boundary. Returns the bytes made.
std::span<uint8_t> DeflateJoinableChunk(std::span<const uint8_t> chunk, int level,
                                        TScratchMemory& out);

// Ends a stream of joinable chunks: an empty final block (fixed codes, end of block).
inline constexpr uint8_t kDeflateStreamEnd[2] = {0x03, 0x00};

// Reads in to its end on the calling thread, in blocks of readBlock bytes (so the layers below
// see the same reads as on the one-thread path), and writes one raw Deflate stream to out, in
// pieces of at most writeBlock bytes, on the calling thread. Chunks of about chunkBytes are
// deflated by the workers, a bounded number at a time; the caller runs a chunk itself when no
// worker has taken it yet, so a busy pool never stalls it. Not for a worker of that pool.
// Whatever a chunk or a layer raises is raised here, once no job touches the chunks any more.
void ParallelDeflate(TByteSource& in, TByteSink& out, int level, TWorkerPool& workers,
                     size_t chunkBytes = kDeflateChunkBytes, size_t readBlock = 65535,
                     size_t writeBlock = 65535);

}  // namespace vexa
