/*
 * Pushes an entry's bytes into the archive stream, where a short write throws before anything is
 * counted; a large AES entry's bytes are first encrypted into a worker's room. The first Write
 * makes that worker, and Finish must end it before the cipher's code is taken.
 */
#include "engine/writer/archive_sinks.h"

#include "engine/messages.h"
#include "engine/vexa_exceptions.h"

namespace vexa {

void TArchiveSink::Write(uint8_t* buffer, int64_t count) {
    if (FArchive.Write(buffer, count) < count) throw ENotEnoughRoom(LoadStr(NOT_ENOUGH_ROOM));
    FPartBytes += count;
    if (FAfterWrite) FAfterWrite();
}

void TAesWorkerSink::Write(uint8_t* buffer, int64_t count) {
    if (!FWorker) {
        TAesCrypto* cipher = FCipher();
        if (cipher == nullptr) throw EVexaPackException("No AES cipher for the entry's data");
        if (FWorkers == nullptr) throw EVexaPackException("No worker for the entry's AES data");
        FWorker = std::make_unique<TAesWorker>(*cipher, *FWorkers);
    }
    const auto total = static_cast<size_t>(count);
    // The room may be shorter than what is left, so one block can take several rounds.
    for (size_t done = 0; done < total;) {
        const std::span<uint8_t> room = FWorker->Room(total - done);
        FWorker->ApplyKeyStream(std::span<const uint8_t>(buffer + done, room.size()), room);
        FWorker->Place(room.size());
        // The worker may be hashing the room already; both only read it.
        FBelow.Write(room.data(), static_cast<int64_t>(room.size()));
        done += room.size();
    }
}

void TAesWorkerSink::Finish() {
    // Without a Write there is no worker to end.
    if (!FWorker) return;
    FWorker->Finish();
    FWorker.reset();
}

}  // namespace vexa
