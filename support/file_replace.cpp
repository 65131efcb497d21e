// Replacing a file by another without ever losing the target: the new content is complete,
// checked and committed before it takes the target's name, and that last step is always a
// single rename(2), which either happens entirely or not at all.
#include <cerrno>
#include <vector>

#include "support/exceptions.h"
#include "support/owned_temp_file.h"
#include "support/stream.h"
#include "support/utils.h"

namespace vexa {

namespace {

// Copies everything after the stream's start to dest; returns the bytes copied or -1 when a
// write fails.
int64_t CopyAll(TStream& source, TStream& dest) {
    constexpr int64_t kChunk = 1 << 20;
    std::vector<uint8_t> buffer(kChunk);
    source.SetPosition(0);
    int64_t total = 0;
    for (;;) {
        const int64_t n = source.Read(buffer.data(), kChunk);
        if (n <= 0) return total;
        if (dest.Write(buffer.data(), n) != n) return -1;
        total += n;
    }
}

// The code an exception carries; a failure without one (a short copy, an exception of
// another kind) is still a failure.
TOSStatus FailedBy(const Exception& e) {
    const auto* stream = dynamic_cast<const EStreamError*>(&e);
    return TOSStatus::Failed(stream ? stream->ErrorCode : 0);
}

// Copies everything, commits it and checks that every byte arrived.
TOSStatus CopyInto(TFileStream& source, TFileStream& out) {
    const int64_t copied = CopyAll(source, out);
    if (copied < 0) return TOSStatus::Failed(out.LastError());
    // A read error looks like an early end.
    if (copied != source.Size()) return TOSStatus::Failed(source.LastError());
    if (!FileCommit(out.Handle())) return TOSStatus::Failed(GetLastOSError());
    if (FileSizeOf(out.Handle()) != copied) return TOSStatus::Failed(0);
    return {};
}

// Copies source to a temporary file beside dest, checks that every byte arrived, commits it
// and renames it over dest. On failure the temporary file is removed and dest is untouched.
TOSStatus CopyOver(TFileStream& source, const std::string& dest) {
    try {
        // Private while it is written; it gets the source's permissions before the rename.
        TOwnedTempFile temp("", dest, 0600);
        {
            TFileStream out(temp.Name(), fmOpenWrite);
            if (const TOSStatus copied = CopyInto(source, out); !copied) return copied;
        }
        const uint32_t mode = FileGetMode(source.FileName());
        if (mode != 0) FileSetMode(temp.Name(), mode & 0777);
        if (!RenameOverRegularFile(temp.Name(), dest)) return TOSStatus::Failed(GetLastOSError());
        temp.Committed();
        return {};
    } catch (const Exception& e) {
        return FailedBy(e);
    }
}

[[noreturn]] void RefuseResultName(const std::string& name, const std::string& why) {
    throw EFCreateError(Format("Cannot create file \"%s\". %s", name.c_str(), why.c_str()));
}

}  // namespace

std::string ResultTargetOf(const std::string& name) {
    uint32_t mode = 0;
    const TNameKind own = NameKindOf(name, &mode);
    // A name that cannot even be looked at (a folder on its path is closed) fails later,
    // when its temporary cannot be made, with the system's reason.
    if (own == TNameKind::Missing || own == TNameKind::File || mode == 0) return name;
    if (own != TNameKind::Link)
        RefuseResultName(name, "It is " + FileKindText(mode) + ", not a regular file");
    const TFileFacts led = FileFactsOf(name);
    if (led.Kind == TNameKind::Missing)
        RefuseResultName(name, "It is a symbolic link that leads to no file");
    if (led.Kind != TNameKind::File)
        RefuseResultName(name, "It leads to " + FileKindText(led.Mode) + ", not a regular file");
    const std::string target = WriteTargetOf(name);
    // A link whose end cannot be named stays a link: replacing it would lose it.
    if (NameKindOf(target) != TNameKind::File)
        RefuseResultName(name, "Where the symbolic link leads cannot be named");
    return target;
}

TOSStatus RenameOverFile(const std::string& oldName, const std::string& newName) {
    if (RenameOverRegularFile(oldName, newName)) return {};
    const int error = GetLastOSError();
    if (error != EXDEV) return TOSStatus::Failed(error);
    try {
        TFileStream source(oldName, fmOpenRead | fmShareDenyWrite);
        if (const TOSStatus copied = CopyOver(source, newName); !copied) return copied;
    } catch (const Exception& e) {
        return FailedBy(e);
    }
    DeleteFile(oldName);
    return {};
}

void MoveOrCopyFile(const std::string& source, const std::string& dest) {
    if (RenameOverRegularFile(source, dest)) return;
    TFileStream in(source, fmOpenRead | fmShareDenyWrite);
    if (!CopyOver(in, dest))
        throw Exception("Error: Could not copy from " + source + " -> " + dest);
}

}  // namespace vexa
