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
    RefuseTakenName(H, folder, H.filename());
    H.set_directory(folder);
    MarkModified();
}

void TVexaPack::SetFilename(int Index, const std::string& Value) {
    TZipHeaderInfo& H = Entry(Index);
    if (Value == H.filename()) return;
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
