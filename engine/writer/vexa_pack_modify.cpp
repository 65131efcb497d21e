// TVexaPack: changing an existing archive. The setters change the loaded headers only and mark
// the archive modified; saving and deleting are writing runs of the pipeline, which copy every
// kept entry with its header as it stands now and its data unchanged.
#include "engine/messages.h"
#include "engine/vexa_pack.h"
#include "support/scope_exit.h"

namespace vexa {

namespace {

std::string FolderWithDelimiter(const std::string& Value) {
    if (Value.empty() || Value.back() == PathDelim) return Value;
    return Value + PathDelim;
}

bool IsDotName(std::string_view Part) {
    return Part == "." || Part == "..";
}

// A new name must not move the entry elsewhere in the tree, as a '/' or a dot name would.
void RefuseFileName(const std::string& Value) {
    if (Value.find(PathDelim) != std::string::npos || IsDotName(Value))
        throw EVexaPackException("\"" + Value +
                                 "\" is no file name: a folder is set with SetPathname");
}

// A folder relative to the archive's root, each part a plain name.
void RefuseFolder(const std::string& Folder) {
    std::string_view rest(Folder);
    while (!rest.empty()) {
        const size_t end = rest.find(PathDelim);
        const std::string_view part = rest.substr(0, end);
        if (part.empty() || IsDotName(part))
            throw EVexaPackException("\"" + Folder +
                                     "\" is no folder below the archive's root: every part "
                                     "between '/' must be a plain name");
        rest.remove_prefix(end + 1);
    }
}

}  // namespace

void TVexaPack::MarkModified() {
    ecrec->SetModified(true);
}

void TVexaPack::RefuseTakenName(const TZipHeaderInfo& Changed, const std::string& Folder,
                                const std::string& Name) const {
    if (Name.empty())
        throw EVexaPackException("An entry needs a file name: \"" + Changed.directory() +
                                 Changed.filename() + "\" cannot be renamed to \"" + Folder + "\"");
    // Names differing in case only are different files here, as everywhere in the writer.
    for (int i = 0; i < files->Count(); ++i) {
        const TZipHeaderInfo& other = *files->Get(i);
        if (&other != &Changed && other.directory() == Folder && other.filename() == Name)
            throw EVexaPackException("Cannot rename \"" + Changed.directory() + Changed.filename() +
                                     "\": the archive already holds \"" + Folder + Name + "\"");
    }
}

void TVexaPack::SetZipComment(const RawByteString& Value) {
    // Read first: reading the directory later would take the old comment back.
    const bool archiveExists =
        ArchiveIsStream ? theZipFile != nullptr && theZipFile->Size() > 0 : FileExists(FZipName);
    if (!files && archiveExists) ReadZip();
    ecrec->SetNewZipComment(Value);
    MarkModified();
}

void TVexaPack::SetFileComment(int Index, const RawByteString& theComment) {
    Entry(Index).set_filecomment(theComment);
    MarkModified();
}

void TVexaPack::SetDateTime(int Index, TDateTime DT) {
    // Its time blocks follow (readers prefer them to the DOS time).
    Entry(Index).SetModificationTime(DateTimeToUnix(DT));
    MarkModified();
}

void TVexaPack::SetPathname(int Index, const std::string& Value) {
    TZipHeaderInfo& H = Entry(Index);
    const std::string folder = FolderWithDelimiter(Value);
    if (folder == H.directory()) return;
    RefuseFolder(folder);
    RefuseTakenName(H, folder, H.filename());
    H.set_directory(folder);
    MarkModified();
}

void TVexaPack::SetFilename(int Index, const std::string& Value) {
    TZipHeaderInfo& H = Entry(Index);
    if (Value == H.filename()) return;
    RefuseFileName(Value);
    RefuseTakenName(H, H.directory(), Value);
    H.set_filename(Value);
    MarkModified();
}

void TVexaPack::RefuseChangingASet() const {
    if (MultiMode() != mmNone)
        throw EVexaPackException(
            "A multi-part archive cannot be changed in place: join its parts into one archive "
            "first");
}

void TVexaPack::SaveModifiedZipFile() {
    if (!IsModified()) return;
    RefuseChangingASet();
    FFilesList.clear();
    {
        TOperationGuard busy(*this, FOperationMode);
        BuildArchive();
    }
    ecrec->SetModified(false);
    ReadZip();
}

int TVexaPack::DeleteEntries() {
    RefuseChangingASet();
    TOperationGuard busy(*this, FOperationMode);
    // A selection decides alone; the names are for when nothing is selected.
    if (FNumSelected > 0) FFilesList.clear();
    const auto deleting = ScopedValue(Deleting, true);
    return BuildArchive();
}

}  // namespace vexa
