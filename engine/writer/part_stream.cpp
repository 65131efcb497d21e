#include "engine/writer/part_stream.h"

#include <algorithm>

#include "engine/messages.h"
#include "engine/vexa_exceptions.h"
#include "support/lfn_file_stream.h"
#include "support/utils.h"

namespace vexa {

namespace {

// A part whose name is a link goes where the link leads, which may be another file system
// than its temporary's (the temporary of the last part was made beside the part before).
void RenameInto(const std::string& temp, const std::string& final) {
    if (const TOSStatus renamed = RenameOverFile(temp, ResultTargetOf(final)); !renamed)
        throw EFCreateError(Format("Cannot create file \"%s\". %s", final.c_str(),
                                   SysErrorMessage(renamed.Error).c_str()),
                            renamed.Error);
}

}  // namespace

TPartStream::TPartStream(uint32_t bufferSize, bool flushOnClose, bool handOverFullParts,
                         std::function<void()> nextPart)
    : FBufferSize(bufferSize),
      FFlushOnClose(flushOnClose),
      FHandOver(handOverFullParts),
      FNextPart(std::move(nextPart)) {}

TPartStream::~TPartStream() {
    Abandon();
}

void TPartStream::OpenPart(const std::string& finalName, int64_t room) {
    if (FCurrent) FinishPart();
    // Written beside the file the name leads to; a name that no part may replace is refused
    // before a byte of the part is written.
    const std::string target = ResultTargetOf(finalName);
    // What killed runs left for this name goes first.
    RemoveOrphanedTempFilesFor("", target);
    TPart part{finalName, std::string(), std::make_unique<TOwnedTempFile>("", target, 0666)};
    part.TempName = part.Temp->Name();
    FCurrent = std::make_unique<TLFNFileStream>(part.Temp->WriteHandle(), part.TempName,
                                                FFlushOnClose, FBufferSize);
    FParts.push_back(std::move(part));
    FRoom = room;
}

void TPartStream::FinishPart() {
    if (!FCurrent) return;
    // Closing comes before the rename, so a failed write-out raises while the part still has its
    // temporary name and Abandon can delete it.
    FCurrent->Close();
    FCurrent.reset();
    TPart& part = FParts.back();
    if (FHandOver) {
        RenameInto(part.TempName, part.FinalName);
        part.HandedOver = true;
    }
    // A finished split part keeps its temporary name without its lock: a set of thousands
    // of parts must not hold a handle per part. A later run takes it for a leftover only once
    // this one is gone.
    part.Temp->Committed();
    part.Temp.reset();
}

int64_t TPartStream::RoomLeft() {
    // Counted from the position, not the size: with FRoom 1000, position 900 leaves 100, but
    // seeking back to 30 gives 970.
    return FCurrent ? FRoom - FCurrent->Position() : 0;
}

void TPartStream::MoveOn() {
    FNextPart();
    // Without this check, a callback that opens no usable part would keep Write looping forever.
    if (RoomLeft() <= 0) throw ENotEnoughRoom(LoadStr(NOT_ENOUGH_ROOM));
}

bool TPartStream::MakeRoom(int64_t needed) {
    // With 30 bytes left, a 46-byte record moves on whole; if the fresh part holds only 40, it
    // raises.
    if (needed <= RoomLeft()) return false;
    MoveOn();
    if (needed > RoomLeft())
        throw ENotEnoughRoom(Format("%s: a record of %lld bytes is larger than a part",
                                    LoadStr(NOT_ENOUGH_ROOM).c_str(),
                                    static_cast<long long>(needed)));
    return true;
}

void TPartStream::Commit(const std::string& lastName) {
    FinishPart();
    for (size_t i = 0; i < FParts.size(); ++i) {
        TPart& part = FParts[i];
        const bool last = i + 1 == FParts.size();
        if (last) part.FinalName = lastName;
        if (!part.HandedOver) RenameInto(part.TempName, part.FinalName);
        // Marked right after its own rename, so if a later one throws, Abandon leaves this part
        // alone.
        part.HandedOver = true;
    }
}

void TPartStream::Abandon() noexcept {
    FCurrent.reset();
    for (TPart& part : FParts) {
        if (part.HandedOver) continue;
        // Temp is still held by a part that was never finished; a finished split part has only its
        // name left to delete by.
        if (part.Temp)
            part.Temp.reset();  // deletes it
        else
            DeleteFile(part.TempName);
        part.HandedOver = true;
    }
}

bool TPartStream::WouldReplace(const std::string& path, const std::string& lastName) const {
    if (SameFile(path, lastName)) return true;
    // The last part is skipped because it will be called lastName, checked above, not its present
    // FinalName.
    for (size_t i = 0; i + 1 < FParts.size(); ++i)
        if (SameFile(path, FParts[i].FinalName)) return true;
    return false;
}

int64_t TPartStream::Read(void* /*buffer*/, int64_t /*count*/) {
    return 0;
}

int64_t TPartStream::Write(const void* buffer, int64_t count) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        if (RoomLeft() <= 0) MoveOn();
        // Writing 250 bytes with 100 left puts 100 here and 150 in the next part, if it has room.
        const int64_t step = std::min(count - done, RoomLeft());
        const int64_t written = FCurrent->Write(bytes + done, step);
        if (written > 0) done += written;
        if (written < step) break;  // the part's file is full: the caller raises
    }
    return done;
}

int64_t TPartStream::Seek(int64_t offset, TSeekOrigin origin) {
    if (!FCurrent) throw EStreamError(kSeekErrorText);
    return FCurrent->Seek(offset, origin);
}

int64_t TPartStream::GetSize() {
    return FCurrent ? FCurrent->Size() : 0;
}

void TPartStream::SetSize(int64_t /*newSize*/) {
    throw EStreamError("The parts of a set are written in order only");
}

}  // namespace vexa
