#include "engine/writer/pack_ahead.h"

#include <utility>

#include "engine/writer/entry_codec.h"
#include "engine/writer/pack_source.h"

namespace vexa {

namespace {

// How far the workers may run ahead of the writing: enough to keep every core busy behind a
// large file, little enough to keep the memory of a run small.
constexpr int64_t kBytesAhead = 48ll << 20;
constexpr size_t kJobsAhead = 256;
constexpr int64_t kReadBlock = 65536;

}  // namespace

std::span<uint8_t> TJobMemory::Take(size_t Size) {
    if (Size > FCapacity) {
        FData = std::make_unique_for_overwrite<uint8_t[]>(Size);
        FCapacity = Size;
    }
    return {FData.get(), Size};
}

TPackAhead::TPackAhead(TWorkerPool& Workers, std::vector<TJob> Jobs, TSettings Settings)
    : FWorkers(Workers),
      FJobs(std::move(Jobs)),
      FSettings(Settings),
      FStates(FJobs.size(), TState::Waiting),
      FResults(FJobs.size()) {
    std::lock_guard<std::mutex> hold(FLock);
    PostMore();
}

TPackAhead::~TPackAhead() {
    std::unique_lock<std::mutex> hold(FLock);
    FStopping = true;
    FChanged.wait(hold, [this] { return FUnfinished == 0; });
}

void TPackAhead::PostMore() {
    while (FNextToPost < FJobs.size() && !FStopping) {
        const int64_t size = FJobs[FNextToPost].Seen->Size;
        if (FJobsAhead > 0 && (FJobsAhead >= kJobsAhead || FBytesAhead + size > kBytesAhead))
            return;
        const size_t job = FNextToPost++;
        FStates[job] = TState::Posted;
        FBytesAhead += size;
        ++FJobsAhead;
        ++FUnfinished;
        FWorkers.Post([this, job] { RunJob(job); });
    }
}

void TPackAhead::RunJob(size_t Job) {
    std::unique_ptr<TReadAhead> slot;
    {
        std::lock_guard<std::mutex> hold(FLock);
        if (FStopping || FStates[Job] != TState::Posted) {
            --FUnfinished;
            FChanged.notify_all();
            return;
        }
        FStates[Job] = TState::Running;
        if (!FSpare.empty()) {
            slot = std::move(FSpare.back());
            FSpare.pop_back();
        }
    }
    std::unique_ptr<TReadAhead> made = ReadWhole(FJobs[Job], std::move(slot));
    std::lock_guard<std::mutex> hold(FLock);
    FResults[Job] = std::move(made);
    FStates[Job] = TState::Done;
    --FUnfinished;
    FChanged.notify_all();
}

// Null when the file cannot be read whole within the limit: the caller's thread then meets
// whatever went wrong itself, in its place among the events.
std::unique_ptr<TReadAhead> TPackAhead::ReadWhole(const TJob& Job,
                                                  std::unique_ptr<TReadAhead> Slot) const {
    try {
        if (!Slot) Slot = std::make_unique<TReadAhead>();
        TFileSource source(Job.Name, *Job.Seen, FSettings.OpenMode, FSettings.BufferSize);
        Slot->OpenedSize = source.Size();
        // Taken before reading, so that a write while the file is read shows at its turn.
        Slot->Facts = source.Facts();
        if (Slot->OpenedSize > kLargestFile) return nullptr;
        std::span<uint8_t> data =
            Slot->DataMemory.Take(static_cast<size_t>(Slot->OpenedSize + kReadBlock));
        size_t read = 0;
        for (;;) {
            if (data.size() - read < static_cast<size_t>(kReadBlock)) return nullptr;  // it grew
            const int64_t n = source.Read(data.data() + read, kReadBlock);
            if (n <= 0) break;
            read += static_cast<size_t>(n);
        }
        Slot->Data = data.first(read);
        Slot->Packed = {};
        Slot->Level = 0;
        if (Job.Deflate && read > 0) {
            const std::span<uint8_t> packed =
                Slot->PackedMemory.Take(DeflateWholeBound(read, FSettings.Level));
            Slot->Packed = packed.first(DeflateWholeInto(Slot->Data, packed, FSettings.Level));
            Slot->Level = FSettings.Level;
        }
        return Slot;
    } catch (...) {
        return nullptr;
    }
}

std::unique_ptr<TReadAhead> TPackAhead::Take(int Index) {
    std::unique_lock<std::mutex> hold(FLock);
    // Jobs before Index were never asked for (their names were dealt with otherwise).
    while (FNextToTake < FJobs.size() && FJobs[FNextToTake].Index < Index) {
        const size_t job = FNextToTake++;
        if (FStates[job] == TState::Waiting) continue;
        FChanged.wait(hold, [&] { return FStates[job] != TState::Running; });
        if (FResults[job]) FSpare.push_back(std::move(FResults[job]));
        FStates[job] = TState::Taken;
        FBytesAhead -= FJobs[job].Seen->Size;
        --FJobsAhead;
    }
    PostMore();
    if (FNextToTake >= FJobs.size() || FJobs[FNextToTake].Index != Index) return nullptr;
    const size_t job = FNextToTake++;
    if (FStates[job] == TState::Waiting) {
        // Not posted yet: the window was full behind a large file. Leave it to the caller.
        FStates[job] = TState::Taken;
        return nullptr;
    }
    FChanged.wait(hold, [&] { return FStates[job] == TState::Done; });
    std::unique_ptr<TReadAhead> result = std::move(FResults[job]);
    FStates[job] = TState::Taken;
    FBytesAhead -= FJobs[job].Seen->Size;
    --FJobsAhead;
    PostMore();
    return result;
}

void TPackAhead::GiveBack(std::unique_ptr<TReadAhead> Done) {
    if (!Done) return;
    std::lock_guard<std::mutex> hold(FLock);
    FSpare.push_back(std::move(Done));
}

}  // namespace vexa
