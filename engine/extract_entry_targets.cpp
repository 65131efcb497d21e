// TVexaUnpack: the targets of one entry's extraction. A new file on disk (after the
// overwrite decision, in at most two attempts), a stream given by the caller, or memory.
#include <cstdlib>

#include "engine/external_attributes.h"
#include "engine/message_box.h"
#include "engine/messages.h"
#include "engine/unzip_run.h"
#include "engine/vexa_unpack.h"
#include "support/lfn_file_stream.h"
#include "support/utils.h"

namespace vexa {

namespace {

constexpr size_t PromptTextLimit = 300;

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
            const int64_t existing = DosDateTimeToUnix(static_cast<int32_t>(FixDosDateTime(static_cast<uint32_t>(fileAge))));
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

std::unique_ptr<TLFNFileStream> TVexaUnpack::CreateOutputFile(TUnZipRun& Run,
                                                              const std::string& FName) {
    for (int attempt = 1;; ++attempt) {
        try {
            auto file = std::make_unique<TLFNFileStream>(FName, fmCreate, FFlushFilesOnClose,
                                                         FBufferedStreamSize);
            file->SetSize(Run.EntrySize);
            file->SetPosition(0);
            return file;
        } catch (const EFCreateError&) {
            if (!FReplaceReadOnly || attempt > 1) return nullptr;
            const int attr = FileGetAttr(FName);
            if (attr != -1 && (attr & faReadOnly) != 0) FileSetAttr(FName, attr & ~faReadOnly);
        } catch (const Exception&) {
            return nullptr;
        }
    }
}

void TVexaUnpack::FinishOutputFile(TLFNFileStream& File) {
    // A write that fails while the last buffer goes out is the entry's failure, not a loss
    // nobody hears of at close.
    try {
        File.Close();
    } catch (const EWriteError&) {
        throw ECantWriteUCF(LoadStr(CANT_WRITE_UCF));
    }
}

void TVexaUnpack::SetOutputFileTimeAndAttributes(const std::string& FName) {
    FileSetDate(FName, static_cast<int32_t>(FixDosDateTime(file_info->last_mod_file_date_time())));
    if (!FRetainAttributes) return;
    const uint32_t ext = file_info->external_file_attributes();
    if (HoldsUnixFileMode(ext)) {
        FileSetMode(FName, UnixPermissionBits(ext));
    } else {
        FileSetAttr(FName, static_cast<int>(ext & 0xFF));
    }
}

// ---- a caller's stream

void TVexaUnpack::OpenStreamTarget(TUnZipRun& Run) {
    if (ZipStream->Size() == 0) ZipStream->SetSize(Run.EntrySize);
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
        void* block = Run.EntrySize >= 0 ? std::calloc(static_cast<size_t>(Run.EntrySize) + 1, 1)
                                         : nullptr;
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

void TVexaUnpack::AbandonMemoryTarget(bool allocatedHere) {
    if (allocatedHere) FAllocatedMem.reset();
    MemBuffer = nullptr;
    CurrMem = nullptr;
}

}  // namespace vexa
