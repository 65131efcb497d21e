// The COPYFILE job. Progress is reported per block of 8194 bytes, which is what callers see;
// the data move in larger transfers, which print the same lines. Transfers are
// done inside the kernel where the file systems allow it (as cp does), else by reads and
// writes.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "app/tarnel.h"
#include "platform/platform.h"
#include "support/exceptions.h"
#include "support/owned_temp_file.h"
#include "support/utils.h"

namespace vexa {

namespace {

constexpr int64_t kReportBlock = 8194;

// The bytes of one transfer: about a hundredth of the file (so each new percentage is printed
// soon after its bytes have arrived), at least 4 MiB, in whole 2 MiB steps. The kernel keeps
// large files' cached data in 2 MiB units: a transfer ending inside one makes the next start
// on a partly written unit, which measured a sixth slower for the whole copy.
int64_t TransferSize(int64_t size) {
    constexpr int64_t kStep = int64_t{2} << 20;
    constexpr int64_t kFewestSteps = 2;
    const int64_t steps = (size / 100 + kStep - 1) / kStep;
    return std::max(steps, kFewestSteps) * kStep;
}
// Reads and writes, where the kernel cannot copy, go through a buffer of at most this size.
constexpr int64_t kBufferLimit = int64_t{8} << 20;

// An open file descriptor, closed on every exit; Close() reports a failed close.
class TOwnedHandle {
  public:
    explicit TOwnedHandle(THandle h) : FHandle(h) {}
    ~TOwnedHandle() { FileClose(FHandle); }
    TOwnedHandle(const TOwnedHandle&) = delete;
    TOwnedHandle& operator=(const TOwnedHandle&) = delete;
    THandle Get() const { return FHandle; }
    bool Valid() const { return FHandle != InvalidHandle; }
    void Close() {
        const THandle h = std::exchange(FHandle, InvalidHandle);
        if (!FileClose(h)) RaiseInOutError(GetLastOSError());
    }

  private:
    THandle FHandle;
};

THandle CheckedHandle(THandle h) {
    if (h == InvalidHandle) RaiseInOutError(GetLastOSError());
    return h;
}

void WriteAll(THandle h, const uint8_t* data, int64_t count) {
    while (count > 0) {
        const int64_t n = FileWrite(h, data, count);
        if (n < 0) RaiseInOutError(GetLastOSError());
        if (n == 0) RaiseInOutError(EIO);
        data += n;
        count -= n;
    }
}

// Moves bytes from one open file to another: in the kernel while the file systems allow it,
// through a buffer once they do not.
class TBlockCopier {
  public:
    TBlockCopier(THandle from, THandle to) : FFrom(from), FTo(to) {}

    // Copies up to count bytes, at least one unless the source has ended. Raises on failure.
    int64_t Transfer(int64_t count) {
        if (FInKernel) {
            const int64_t n = FileCopyRange(FFrom, FTo, count);
            if (n >= 0) return n;
            if (const int error = GetLastOSError(); error != ENOTSUP) RaiseInOutError(error);
            FInKernel = false;
        }
        count = std::min(count, kBufferLimit);
        if (FBuffer.size() < static_cast<size_t>(count)) FBuffer.resize(static_cast<size_t>(count));
        const int64_t n = FileRead(FFrom, FBuffer.data(), count);
        if (n < 0) RaiseInOutError(GetLastOSError());
        WriteAll(FTo, FBuffer.data(), n);
        return n;
    }

  private:
    THandle FFrom;
    THandle FTo;
    bool FInKernel = true;
    std::vector<uint8_t> FBuffer;
};

}  // namespace

namespace {

// Creating the file in place would refuse a folder and a read-only file: so does the copy,
// before any byte moves.
void RefuseUnwritableTarget(const std::string& target) {
    if (DirectoryExists(target)) RaiseInOutError(EISDIR);
    const int attr = FileGetAttr(target);
    if (attr != -1 && (attr & faReadOnly) != 0) RaiseInOutError(EACCES);
}

// A hidden temporary beside the target, with the target's permissions when it exists.
std::unique_ptr<TOwnedTempFile> TempBeside(const std::string& target) {
    RemoveOrphanedTempFilesFor("", target);
    const uint32_t existing = FileGetMode(target) & 0777;
    try {
        auto temp = std::make_unique<TOwnedTempFile>("", target, existing ? existing : 0666);
        if (existing) FileSetMode(temp->Name(), existing);  // the umask applies to new ones only
        return temp;
    } catch (const EFCreateError& e) {
        RaiseInOutError(e.ErrorCode);
    }
}

// Copies the whole source, printing one line per report block whatever the transfers' sizes:
// the last, shorter block is reported once the copy has ended.
void CopyBlocks(TMyTarnel& job, TOwnedHandle& source, TOwnedHandle& dest) {
    const int64_t size = FileSizeOf(source.Get());
    if (size < 0) RaiseInOutError(GetLastOSError());

    TBlockCopier copier(source.Get(), dest.Get());
    const int64_t transfer = TransferSize(size);
    int64_t done = 0;
    int64_t reported = 0;
    while (done < size) {
        const int64_t got = copier.Transfer(std::min(transfer, size - done));
        if (got == 0) break;  // the source shrank while it was read
        done += got;
        for (; done - reported >= kReportBlock; reported += kReportBlock)
            job.onProgress(&job, PercentOf(reported + kReportBlock, size));
    }
    if (reported < done) job.onProgress(&job, PercentOf(done, size));
    source.Close();
    dest.Close();
}

}  // namespace

void TMyTarnel::MyCopyFile(const std::string& Source, const std::string& Destination) {
    // Only a regular file: a FIFO would be waited for, a device read without end. Opened for
    // reading only, so that the copy can never change it (nor tell watchers it was written),
    // but a source that could not be opened for writing (read-only) is still refused.
    bool notRegular = false;
    const THandle sourceHandle = FileOpenRegular(Source, fmOpenRead | fmShareDenyNone, notRegular);
    if (notRegular) throw EInOutError(Source + " is not a regular file", GetLastOSError());
    TOwnedHandle source(CheckedHandle(sourceHandle));
    if (const int refusal = WriteRefusalOf(source.Get()); refusal != 0) RaiseInOutError(refusal);
    // A copy onto itself has nothing to do and would only look like one.
    if (SameFile(Source, Destination))
        throw EInOutError("Source and destination are the same file", EINVAL);
    RefuseUnwritableTarget(Destination);
    // A terminal, a pipe or a device such as /dev/null takes the bytes as they come, as cp
    // gives them; there is no file to replace.
    if (const TFileFacts facts = FileFactsOf(Destination);
        facts.Kind == TNameKind::Other && IsCharDeviceOrFifo(facts.Mode)) {
        bool notStream = false;
        TOwnedHandle dest(CheckedHandle(FileOpenStreamForWriting(Destination, notStream)));
        CopyBlocks(*this, source, dest);
        return;
    }
    // The copy takes the destination's name only once every byte arrived: a failed copy
    // leaves no partial file and the old one whole. A link keeps leading to the copy.
    const std::string target = ResultTargetOf(Destination);
    const std::unique_ptr<TOwnedTempFile> temp = TempBeside(target);
    TOwnedHandle dest(temp->WriteHandle());
    CopyBlocks(*this, source, dest);
    if (!RenameOverRegularFile(temp->Name(), target)) RaiseInOutError(GetLastOSError());
    temp->Committed();
}

}  // namespace vexa
