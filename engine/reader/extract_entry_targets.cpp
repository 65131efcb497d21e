// TVexaUnpack: the targets of one entry's extraction. A new file on disk (after the
// overwrite decision, in at most two attempts), a stream given by the caller, or memory.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/format/external_attributes.h"
#include "engine/message_box.h"
#include "engine/messages.h"
#include "engine/reader/entry_output_file.h"
#include "engine/reader/unzip_run.h"
#include "engine/vexa_unpack.h"
#include "support/lfn_file_stream.h"
#include "support/utils.h"

namespace vexa {

namespace {

constexpr size_t PromptTextLimit = 300;
constexpr int64_t InitialMemoryBlock = 1 << 20;

}  // namespace

// ---- files

bool TVexaUnpack::OverwriteAllowed(int FileIndex, std::string& FName) {
    if (FOverwriteMode == Always || !FileExists(FName)) return true;
    switch (FOverwriteMode) {
        case Prompt:
            return AskToOverwrite(FileIndex, FName);
        case ifNewer:
        case ifOlder: {
            // Both sides at the two-second grain of the DOS format, as points in time.
            const int32_t fileAge = FileAge(FName);
            if (fileAge == -1) return false;  // unknown age: keep what is there
            const int64_t existing = DosDateTimeToUnix(
                static_cast<int32_t>(FixDosDateTime(static_cast<uint32_t>(fileAge))));
            const int64_t entry = DosDateTimeToUnix(
                static_cast<int32_t>(FixDosDateTime(file_info->last_mod_file_date_time())));
            return FOverwriteMode == ifNewer ? entry > existing : entry < existing;
        }
        default:
            return false;  // Never
    }
}

bool TVexaUnpack::AskToOverwrite(int FileIndex, std::string& FName) {
    if (OnPromptForOverwrite) {
        bool OverWriteIt = false;
        OnPromptForOverwrite(this, OverWriteIt, FileIndex, FName);
        return OverWriteIt;
    }
    tmpMStr = LoadStr(REPLACE_EXISTING) + file_info->filename() + "?";
    if (tmpMStr.size() > PromptTextLimit) tmpMStr = LeftString(tmpMStr, PromptTextLimit);
    return HandleMessage(FILE_EXISTS_ALERT, tmpMStr, LoadStr(FILE_EXISTS_ALERT),
                         MB_YESNO | MB_ICONQUESTION) == IDYES;
}

std::unique_ptr<TEntryOutputFile> TVexaUnpack::CreateOutputFile(const std::string& FName,
                                                                const std::string& Dir,
                                                                std::string& Why) {
    TOutputFileOptions options;
    options.ReplaceReadOnly = FReplaceReadOnly;
    options.FlushOnClose = FFlushFilesOnClose;
    options.BufferSize = static_cast<uint32_t>(FBufferedStreamSize);
    options.Archive = FArchiveId;
    // The stored folder is made below the destination without following links; a name an
    // OnStartUnZip handler chose is the caller's own, so only its last part is guarded.
    const std::string fileName = ExtractFileName(FName);
    if (FName == Dir + file_info->filename()) {
        return TEntryOutputFile::Open(FDestDir, EntryRelativeFolder(), fileName, options, Why);
    }
    return TEntryOutputFile::Open(ExtractFilePath(FName), "", fileName, options, Why);
}

void TVexaUnpack::FinishOutputFile(TEntryOutputFile& File) {
    // A write that fails while the last buffer goes out is the entry's failure, not a loss
    // nobody hears of at close.
    try {
        File.Close();
    } catch (const EWriteError&) {
        throw ECantWriteUCF(LoadStr(CANT_WRITE_UCF));
    }
}

bool TVexaUnpack::CommitOutputFile(TEntryOutputFile& File) {
    const int32_t date = static_cast<int32_t>(FixDosDateTime(file_info->last_mod_file_date_time()));
    std::optional<uint32_t> unixMode;
    std::optional<int> dosAttributes;
    if (FRetainAttributes) {
        const uint32_t ext = file_info->external_file_attributes();
        if (HoldsUnixFileMode(ext)) {
            unixMode = UnixPermissionBits(ext);
        } else {
            dosAttributes = static_cast<int>(ext & 0xFF);
        }
    }
    return File.Commit(date, unixMode, dosAttributes);
}

// ---- a caller's stream

void TVexaUnpack::OpenStreamTarget(TUnZipRun& /*Run*/) {
    // The first entry of a run starts at 0; further matching entries follow it.
    ZipStream->SetPosition(FStreamNextEntryAt);
    FOutStream = ZipStream;
}

// ---- memory

bool TVexaUnpack::OpenMemoryTarget(TUnZipRun& Run) {
    bool allocatedHere = false;
    // A block allocated for an earlier entry of the same run is replaced, never overrun.
    if (!FTestMode && (MemBuffer == nullptr || MemBuffer == FAllocatedMem.get())) {
        FAllocatedMem.reset();
        MemBuffer = nullptr;
        // The declared size is a claim, not a fact: start small and grow as bytes arrive.
        FAllocatedCapacity = std::clamp<int64_t>(Run.EntrySize, 0, InitialMemoryBlock);
        void* block = std::calloc(static_cast<size_t>(FAllocatedCapacity) + 1, 1);
        if (block == nullptr) throw EOutOfMemory("Out of memory");
        FAllocatedMem.reset(static_cast<uint8_t*>(block));
        MemBuffer = FAllocatedMem.get();
        allocatedHere = true;
    }
    CurrMem = MemBuffer;
    MemLeft = Run.EntrySize;
    MemLen = Run.EntrySize;
    return allocatedHere;
}

void TVexaUnpack::GrowAllocatedBlock(int64_t Needed) {
    if (MemBuffer != FAllocatedMem.get() || Needed <= FAllocatedCapacity) return;
    const int64_t used = CurrMem - MemBuffer;
    const int64_t capacity = std::min(std::max(Needed, FAllocatedCapacity * 2), MemLen);
    void* block = std::realloc(FAllocatedMem.get(), static_cast<size_t>(capacity) + 1);
    if (block == nullptr) throw EOutOfMemory("Out of memory");
    (void)FAllocatedMem.release();
    FAllocatedMem.reset(static_cast<uint8_t*>(block));
    // The block ends in a zero byte, as the whole-size block always did.
    std::memset(FAllocatedMem.get() + FAllocatedCapacity, 0,
                static_cast<size_t>(capacity - FAllocatedCapacity) + 1);
    FAllocatedCapacity = capacity;
    MemBuffer = FAllocatedMem.get();
    CurrMem = MemBuffer + used;
}

void TVexaUnpack::AbandonMemoryTarget(bool allocatedHere) {
    if (allocatedHere) FAllocatedMem.reset();
    MemBuffer = nullptr;
    CurrMem = nullptr;
}

}  // namespace vexa
