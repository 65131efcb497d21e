#include "engine/codec/parallel_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/vexa_exceptions.h"

namespace vexa {

namespace {

struct TCompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Where the last block of a raw Deflate stream starts and where the stream ends, in bits.
struct TBlockBounds {
    uint64_t LastHeaderBit = 0;
    uint64_t EndBit = 0;
};

// libdeflate tells nothing of the blocks it wrote, so zlib inflates the chunk once more and
// stops at every block boundary. Kept per thread: a fresh inflate state per chunk costs more.
class TBlockScanner {
  public:
    TBlockScanner() {
        if (inflateInit2(&FStream, -15) != Z_OK) throw EZCompressionError("error");
    }
    ~TBlockScanner() { inflateEnd(&FStream); }
    TBlockScanner(const TBlockScanner&) = delete;
    TBlockScanner& operator=(const TBlockScanner&) = delete;

    TBlockBounds Scan(std::span<const uint8_t> stream) {
        if (inflateReset(&FStream) != Z_OK) throw EZCompressionError("error");
        FStream.next_in = const_cast<Bytef*>(stream.data());
        FStream.avail_in = static_cast<uInt>(stream.size());
        TBlockBounds bounds;  // a raw stream's first block starts at bit 0
        for (;;) {
            FStream.next_out = FSink.data();
            FStream.avail_out = static_cast<uInt>(FSink.size());
            const int result = inflate(&FStream, Z_BLOCK);
            // data_type: unused bits of the last byte taken, +128 at the end of a block, +64
            // when that block was the final one.
            const uint64_t bit = (stream.size() - FStream.avail_in) * 8 -
                                 static_cast<unsigned>(FStream.data_type & 7);
            if (result == Z_STREAM_END) return bounds;
            if (result != Z_OK) throw EZCompressionError("error");
            // Past the final block zlib drops the padding bits: its end is taken before.
            const int boundary = FStream.data_type & (128 | 64);
            if (boundary == 128) bounds.LastHeaderBit = bit;
            if (boundary == (128 | 64)) bounds.EndBit = bit;
        }
    }

  private:
    z_stream FStream{};
    std::array<uint8_t, 65536> FSink{};
};

// The joinable form of a stream whose bytes fill data[0, bounds' end): the last block loses
// its final bit and an empty stored block follows (three zero header bits, padding to the
// byte, then LEN 0 and NLEN 0xFFFF). Returns the new length; data has room for five more bytes.
size_t MakeJoinable(std::span<uint8_t> data, TBlockBounds bounds) {
    data[bounds.LastHeaderBit / 8] &= static_cast<uint8_t>(~(1u << (bounds.LastHeaderBit % 8)));
    const size_t endByte = bounds.EndBit / 8;
    const unsigned endShift = bounds.EndBit % 8;
    // Bits past the end in the last byte are padding; the stored block's header takes them.
    if (endShift != 0) data[endByte] &= static_cast<uint8_t>((1u << endShift) - 1);
    size_t size = (bounds.EndBit + 3 + 7) / 8;
    if (size > endByte + (endShift != 0 ? 1 : 0)) data[size - 1] = 0;
    for (const uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) data[size++] = b;
    return size;
}

TBlockScanner& ThreadScanner() {
    thread_local TBlockScanner scanner;
    return scanner;
}

// One chunk on its way: filled by the caller, deflated by a worker or by the caller.
struct TChunkJob {
    TScratchMemory Source;
    std::span<const uint8_t> Filled;
    TScratchMemory Packed;
    std::span<uint8_t> Result;
    // Whoever sets it runs the job; a job taken by the caller is skipped by its worker.
    std::atomic<bool> Taken{false};
    std::mutex Lock;
    std::condition_variable Finished;
    bool Done = false;
    std::exception_ptr Error;
};

void RunChunk(TChunkJob& job, int level) {
    try {
        job.Result = DeflateJoinableChunk(job.Filled, level, job.Packed);
    } catch (...) {
        job.Error = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> hold(job.Lock);
        job.Done = true;
    }
    job.Finished.notify_all();
}

void WaitFor(TChunkJob& job) {
    std::unique_lock<std::mutex> hold(job.Lock);
    job.Finished.wait(hold, [&] { return job.Done; });
}

// The chunks posted and not yet written, oldest first, and the buffers of written ones for
// reuse. However the run ends, no worker touches a chunk once this is gone: jobs no worker
// has taken are taken here and never run, running ones are waited for.
class TChunkWindow {
  public:
    TChunkWindow(TWorkerPool& workers, int level) : FWorkers(workers), FLevel(level) {}
    ~TChunkWindow() {
        for (const auto& job : FPosted)
            if (job->Taken.exchange(true)) WaitFor(*job);
    }
    TChunkWindow(const TChunkWindow&) = delete;
    TChunkWindow& operator=(const TChunkWindow&) = delete;

    size_t Count() const { return FPosted.size(); }

    std::shared_ptr<TChunkJob> Fresh() {
        auto job = std::make_shared<TChunkJob>();
        if (!FSpare.empty()) {
            job->Source = std::move(FSpare.back().first);
            job->Packed = std::move(FSpare.back().second);
            FSpare.pop_back();
        }
        return job;
    }

    void Post(std::shared_ptr<TChunkJob> job) {
        FPosted.push_back(job);
        FWorkers.Post([job = std::move(job), level = FLevel] {
            if (!job->Taken.exchange(true)) RunChunk(*job, level);
        });
    }

    // The oldest chunk's deflated bytes, free to be changed in place; the caller deflates it
    // when no worker has yet.
    std::span<uint8_t> Oldest() {
        TChunkJob& job = *FPosted.front();
        if (!job.Taken.exchange(true))
            RunChunk(job, FLevel);
        else
            WaitFor(job);
        if (job.Error) std::rethrow_exception(job.Error);
        return job.Result;
    }

    void RetireOldest() {
        TChunkJob& job = *FPosted.front();
        FSpare.emplace_back(std::move(job.Source), std::move(job.Packed));
        FPosted.pop_front();
    }

  private:
    TWorkerPool& FWorkers;
    int FLevel;
    std::deque<std::shared_ptr<TChunkJob>> FPosted;
    std::vector<std::pair<TScratchMemory, TScratchMemory>> FSpare;
};

// Reads about chunkBytes into the job; false once the source has ended.
bool FillChunk(TByteSource& in, TChunkJob& job, size_t chunkBytes, size_t readBlock) {
    const std::span<uint8_t> room = job.Source.Take(chunkBytes + readBlock);
    size_t filled = 0;
    bool more = true;
    while (more && filled < chunkBytes) {
        const int64_t n = in.Read(room.data() + filled, static_cast<int64_t>(readBlock));
        if (n > 0)
            filled += static_cast<size_t>(n);
        else
            more = false;
    }
    job.Filled = room.first(filled);
    return more;
}

void WriteInPieces(TByteSink& out, std::span<uint8_t> bytes, size_t piece) {
    for (size_t done = 0; done < bytes.size();) {
        const size_t n = std::min(piece, bytes.size() - done);
        out.Write(bytes.data() + done, static_cast<int64_t>(n));
        done += n;
    }
}

}  // namespace

libdeflate_compressor* ThreadCompressor(int level) {
    thread_local std::array<std::unique_ptr<libdeflate_compressor, TCompressorFree>, 13> cache;
    if (level < 0 || static_cast<size_t>(level) >= cache.size()) throw EZCompressionError("error");
    auto& c = cache[static_cast<size_t>(level)];
    if (!c) c.reset(libdeflate_alloc_compressor(level));
    if (!c) throw EZCompressionError("error");
    return c.get();
}

std::span<uint8_t> DeflateJoinableChunk(std::span<const uint8_t> chunk, int level,
                                        TScratchMemory& out) {
    libdeflate_compressor* c = ThreadCompressor(level);
    constexpr size_t kJoinBytes = 6;  // the stored block's header byte or two, LEN and NLEN
    const std::span<uint8_t> packed =
        out.Take(libdeflate_deflate_compress_bound(c, chunk.size()) + kJoinBytes);
    const size_t produced = libdeflate_deflate_compress(c, chunk.data(), chunk.size(),
                                                        packed.data(), packed.size() - kJoinBytes);
    if (produced == 0) throw EZCompressionError("error");
    const TBlockBounds bounds = ThreadScanner().Scan(packed.first(produced));
    return packed.first(MakeJoinable(packed, bounds));
}

void ParallelDeflate(TByteSource& in, TByteSink& out, int level, TWorkerPool& workers,
                     size_t chunkBytes, size_t readBlock, size_t writeBlock) {
    // Enough chunks to keep every worker busy while the caller reads and writes.
    const size_t inFlight = static_cast<size_t>(workers.Size()) + 2;
    TChunkWindow window(workers, level);
    bool more = true;
    for (;;) {
        while (more && window.Count() < inFlight) {
            std::shared_ptr<TChunkJob> job = window.Fresh();
            more = FillChunk(in, *job, chunkBytes, readBlock);
            if (!job->Filled.empty()) window.Post(std::move(job));
        }
        if (window.Count() == 0) break;
        WriteInPieces(out, window.Oldest(), writeBlock);
        window.RetireOldest();
    }
    uint8_t end[2] = {kDeflateStreamEnd[0], kDeflateStreamEnd[1]};
    out.Write(end, 2);
}

}  // namespace vexa
