#include "engine/writer/pack_ahead.h"

#include <algorithm>
#include <utility>

#include "engine/codec/aes_framing.h"
#include "engine/codec/encoders.h"
#include "engine/writer/entry_chain.h"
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
    WaitUntil(hold, [this] { return FUnfinished == 0; });
}

void TPackAhead::PostMore() {
    // Neighbouring small files go to a worker together: one hand-over for many files. A batch
    // is a share of the window small enough that every worker gets one, and its cost counts
    // each file's key derivation, which outweighs deflating a small file: otherwise a few
    // workers derive long batches in turn while the caller's thread, reaching files no worker
    // has started, derives them itself.
    constexpr int64_t kBatchCost = 1ll << 20;
    constexpr int64_t kKeyDerivationCost = 64ll << 10;
    const size_t batchJobs =
        std::clamp<size_t>(kJobsAhead / (2 * static_cast<size_t>(FWorkers.Size())), 1, 32);
    const int64_t perFileCost = FSettings.AesStrength != 0 ? kKeyDerivationCost : 0;
    while (FNextToPost < FJobs.size() && !FStopping) {
        const size_t first = FNextToPost;
        // Files the caller's thread is about to reach go in short batches: the start of a run
        // would otherwise wait for one worker going through a whole batch.
        const size_t most = std::min(batchJobs, 1 + (first - FNextToTake) / 16);
        int64_t batchCost = 0;
        while (FNextToPost < FJobs.size() && FNextToPost - first < most && batchCost < kBatchCost) {
            const int64_t size = FJobs[FNextToPost].Seen->Size;
            if (FJobsAhead > 0 && (FJobsAhead >= kJobsAhead || FBytesAhead + size > kBytesAhead))
                break;
            FStates[FNextToPost++] = TState::Posted;
            batchCost += size + perFileCost;
            FBytesAhead += size;
            ++FJobsAhead;
        }
        if (FNextToPost == first) return;
        ++FUnfinished;
        FWorkers.Post([this, first, last = FNextToPost] { RunBatch(first, last); });
    }
}

void TPackAhead::RunBatch(size_t First, size_t Last) {
    for (size_t job = First; job < Last; ++job) {
        std::unique_ptr<TReadAhead> slot;
        {
            std::lock_guard<std::mutex> hold(FLock);
            if (FStopping) break;
            if (FStates[job] != TState::Posted) continue;
            FStates[job] = TState::Running;
            slot = SpareSlot();
        }
        std::unique_ptr<TReadAhead> made = ReadWhole(FJobs[job], std::move(slot));
        std::lock_guard<std::mutex> hold(FLock);
        FResults[job] = std::move(made);
        FStates[job] = TState::Done;
        if (FWaiters > 0) FChanged.notify_all();
    }
    std::lock_guard<std::mutex> hold(FLock);
    --FUnfinished;
    if (FWaiters > 0) FChanged.notify_all();
}

std::unique_ptr<TReadAhead> TPackAhead::SpareSlot() {
    if (FSpare.empty()) return nullptr;
    std::unique_ptr<TReadAhead> slot = std::move(FSpare.back());
    FSpare.pop_back();
    return slot;
}

void TPackAhead::WaitUntil(std::unique_lock<std::mutex>& Hold, const std::function<bool()>& Ready) {
    if (Ready()) return;
    ++FWaiters;
    FChanged.wait(Hold, Ready);
    --FWaiters;
}

// Null when the file cannot be read whole within the limit: the caller's thread then meets
// whatever went wrong itself, in its place among the events.
std::unique_ptr<TReadAhead> TPackAhead::ReadWhole(const TJob& Job,
                                                  std::unique_ptr<TReadAhead> Slot) const {
    try {
        if (!Slot) Slot = std::make_unique<TReadAhead>();
        TFileSource source(Job.Name, *Job.Seen, FSettings.OpenMode, FSettings.BufferSize);
        Slot->OpenedSize = source.Size();
        // Taken when opened, so that a write while the file is read shows at its turn.
        Slot->Facts = source.Opened();
        if (Slot->OpenedSize > kLargestFile) return nullptr;
        const std::span<uint8_t> data =
            Slot->DataMemory.Take(static_cast<size_t>(Slot->OpenedSize + kReadBlock));
        const size_t read = source.ReadWhole(data);
        if (read == data.size()) return nullptr;  // it grew: the caller's thread reads it all
        Slot->Data = data.first(read);
        Slot->Packed = {};
        Slot->Sealed = {};
        Slot->Level = 0;
        Slot->Incompressible = false;
        Slot->Aes.reset();
        if (FSettings.AesStrength != 0) {
            Slot->AesSalt = NewAesSalt(FSettings.AesStrength);
            Slot->Aes =
                TAesCrypto::Create(FSettings.AesStrength, FSettings.Password, Slot->AesSalt);
            Slot->AesStrength = FSettings.AesStrength;
        }
        if (Job.Deflate && read > 0) {
            const TWholeEncoded encoded = EncodeWhole(
                data.first(read), Slot->PackedMemory.Take(DeflateWholeBound(read, FSettings.Level)),
                FSettings.Level, FSettings.StoreIncompressible);
            Slot->Level = FSettings.Level;
            Slot->Incompressible = encoded.Stored;
            if (!encoded.Stored) Slot->Packed = encoded.Bytes;
        }
        if (Slot->Aes && FSettings.SealAes && read > 0) Seal(*Slot);
        return Slot;
    } catch (...) {
        return nullptr;
    }
}

// The entry's data encrypted and authenticated with the keys derived for it, so that its turn
// only writes. The deflate stream is encrypted where it lies and no longer offered as such;
// stored bytes are encrypted into a copy, as the caller's thread still counts the originals.
// Which of the two they are goes with them: the entry's turn writes them only in that form.
void TPackAhead::Seal(TReadAhead& Slot) {
    TAesCrypto& aes = *Slot.Aes;
    const bool deflated = !Slot.Packed.empty();
    std::span<uint8_t> sealed = deflated ? Slot.Packed : Slot.PackedMemory.Take(Slot.Data.size());
    const std::span<const uint8_t> plain = deflated ? Slot.Packed : Slot.Data;
    const TAesSealed framing = SealAesWhole(aes, Slot.AesSalt, plain, sealed);
    Slot.AesCode = framing.Code;
    Slot.AesVerifier = framing.Verifier;
    Slot.Aes.reset();
    Slot.Sealed = sealed;
    Slot.SealedDeflated = deflated;
    Slot.Packed = {};
}

bool TPackAhead::KeysAreFor(std::string_view Password, int AesStrength) const {
    return FSettings.AesStrength == AesStrength && FSettings.Password == Password;
}

std::unique_ptr<TReadAhead> TPackAhead::Take(int Index) {
    std::unique_lock<std::mutex> hold(FLock);
    // Jobs before Index were never asked for (their names were dealt with otherwise).
    while (FNextToTake < FJobs.size() && FJobs[FNextToTake].Index < Index) {
        const size_t job = FNextToTake++;
        if (FStates[job] == TState::Waiting) continue;
        WaitUntil(hold, [&] { return FStates[job] != TState::Running; });
        if (FResults[job]) FSpare.push_back(std::move(FResults[job]));
        LetGo(job);
    }
    PostMore();
    if (FNextToTake >= FJobs.size() || FJobs[FNextToTake].Index != Index) return nullptr;
    const size_t job = FNextToTake++;
    if (FStates[job] == TState::Waiting) {
        // Not posted yet: the window was full behind a large file. Leave it to the caller.
        FStates[job] = TState::Taken;
        return nullptr;
    }
    std::unique_ptr<TReadAhead> result;
    if (FStates[job] == TState::Posted) {
        // No worker has reached it yet: the caller's thread reads it rather than wait.
        FStates[job] = TState::Running;
        std::unique_ptr<TReadAhead> slot = SpareSlot();
        hold.unlock();
        result = ReadWhole(FJobs[job], std::move(slot));
        hold.lock();
    } else {
        WaitUntil(hold, [&] { return FStates[job] == TState::Done; });
        result = std::move(FResults[job]);
    }
    LetGo(job);
    PostMore();
    return result;
}

void TPackAhead::LetGo(size_t Job) {
    FStates[Job] = TState::Taken;
    FBytesAhead -= FJobs[Job].Seen->Size;
    --FJobsAhead;
}

void TPackAhead::GiveBack(std::unique_ptr<TReadAhead> Done) {
    if (!Done) return;
    std::lock_guard<std::mutex> hold(FLock);
    FSpare.push_back(std::move(Done));
}

}  // namespace vexa
