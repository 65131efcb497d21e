// The sinks at the bottom of a new entry's byte chain (entry_chain.h): the archive itself,
// and the AES worker's room above it. The layers both sides share are in
// engine/layers/byte_layers.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/codec/aes_worker.h"
#include "engine/layers/byte_layers.h"
#include "support/stream.h"

namespace vexa {

// Writes an entry's data into the archive being built, or, in a multi-part run, into the
// spill file they wait in until they are copied into the parts (part_stream.h), and counts
// what it received.
class TArchiveSink : public TByteSink {
  public:
    TArchiveSink(TStream& archive, int64_t& partBytes, std::function<void()> afterWrite)
        : FArchive(archive), FPartBytes(partBytes), FAfterWrite(std::move(afterWrite)) {}
    void Write(uint8_t* buffer, int64_t count) override;
    TStream& Archive() { return FArchive; }

  private:
    TStream& FArchive;
    int64_t& FPartBytes;
    std::function<void()> FAfterWrite;
};

// A large AES entry's data encrypted on the caller's thread with key stream a worker made
// ahead, into the worker's room, and written from there while the worker hashes them.
class TAesWorkerSink : public TByteSink {
  public:
    // The cipher is asked for at the first byte: it exists once the encryption header is out.
    // The worker is one of the run's `workers` (given when the sink is written to).
    TAesWorkerSink(TByteSink& below, std::function<TAesCrypto*()> cipher, TWorkerPool* workers)
        : FBelow(below), FCipher(std::move(cipher)), FWorkers(workers) {}
    void Write(uint8_t* buffer, int64_t count) override;
    // Every byte hashed and the worker gone: the cipher is the caller's again, for its code.
    void Finish();

  private:
    TByteSink& FBelow;
    std::function<TAesCrypto*()> FCipher;
    TWorkerPool* FWorkers;
    std::unique_ptr<TAesWorker> FWorker;
};

}  // namespace vexa
