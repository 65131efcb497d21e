// TVexaUnpack: construction, settings, the per-entry accessors, sorting, the listing, lazy
// comments, the operation guard and the cancel and pause check points.
#include "engine/vexa_unpack.h"

#include <array>
#include <cmath>

#include "engine/codec/methods.h"
#include "engine/format/zip64_rule.h"
#include "engine/messages.h"
#include "support/dos_date_time.h"
#include "support/utils.h"
#include "support/worker_pool.h"

namespace vexa {

TVexaUnpack::TVexaUnpack() : file_info(NewHeaderObject()), ecrec(std::make_unique<TEndCentral>()) {}

TVexaUnpack::~TVexaUnpack() {
    try {
        ClearZip();
    } catch (...) {
        // A destructor must not throw; closing a file we only read cannot lose data.
    }
}

void TVexaUnpack::Assign(const TVexaUnpack& Source) {
    if (&Source == this) return;
    FZipName = Source.ZipName();
    FDestDir = Source.FDestDir;
    FRootDir = Source.FRootDir;
    FSortMode = Source.FSortMode;
    FReCreateDir = Source.FReCreateDir;
    FOverwriteMode = Source.FOverwriteMode;
    FFilesList = Source.FFilesList;
    FRelativePathList = Source.FRelativePathList;
    FDoAll = Source.FDoAll;
    FIncompleteZipMode = Source.FIncompleteZipMode;
    FKeepZipOpen = Source.FKeepZipOpen;
    FDoProcessMessages = Source.FDoProcessMessages;
    FRetainAttributes = Source.FRetainAttributes;
    FReplaceReadOnly = Source.FReplaceReadOnly;
    FExtractLinksAsFiles = Source.FExtractLinksAsFiles;
    FThreads = Source.FThreads;
    OnStartUnZipInfo = Source.OnStartUnZipInfo;
    OnFilePercentDone = Source.OnFilePercentDone;
    OnTotalPercentDone = Source.OnTotalPercentDone;
    OnStartUnZip = Source.OnStartUnZip;
    OnEndUnZip = Source.OnEndUnZip;
    OnPromptForOverwrite = Source.OnPromptForOverwrite;
    OnSkippingFile = Source.OnSkippingFile;
    OnBadPassword = Source.OnBadPassword;
    OnBadCRC = Source.OnBadCRC;
    OnInCompleteZip = Source.OnInCompleteZip;
    OnGetNextDisk = Source.OnGetNextDisk;
    OnUnZipComplete = Source.OnUnZipComplete;
    OnGetNextBuffer = Source.OnGetNextBuffer;
    OnFileNameForSplitPart = Source.OnFileNameForSplitPart;
}

void TVexaUnpack::Loaded() {
    FThisVersion = 451;
    FThisBuild = 1;
    FThisReleaseLevel = "Release";
    file_info->SetOEMConvert(FOEMConvert);
}

std::unique_ptr<TZipHeaderInfo> TVexaUnpack::NewHeaderObject() const {
    auto H = std::make_unique<TZipHeaderInfo>();
    H->SetOEMConvert(FOEMConvert);
    return H;
}

// ---- the operation guard

TVexaUnpack::TOperationGuard::TOperationGuard(TVexaUnpack& Owner, TOperationMode Mode,
                                              bool SetBusyFlag)
    : FOwner(Owner), FOldBusy(Owner.FBusy), FOldMode(Owner.FOperationMode), FSetsBusy(SetBusyFlag) {
    // A cancel asked for while no operation ran is this one's, before anything changes.
    if (FOwner.FOperationDepth == 0) FOwner.ThrowIfCanceled();
    ++FOwner.FOperationDepth;
    if (FSetsBusy) FOwner.SetBusy(true);
    FOwner.SetOperationMode(Mode);
}

TVexaUnpack::TOperationGuard::~TOperationGuard() {
    FOwner.FOperationMode = FOldMode;
    if (FSetsBusy) FOwner.FBusy = FOldBusy;
    // One that came after the last check point reaches no further than its operation.
    if (--FOwner.FOperationDepth == 0) FOwner.ForgetCancel();
}

TVexaUnpack::TUnZipOperation::TUnZipOperation(TVexaUnpack& Owner)
    : TOperationGuard(Owner, Owner.FOperationMode) {}

int TVexaUnpack::RunThreads() const {
    return TWorkerPool::ThreadsFor(FThreads);
}

bool TVexaUnpack::SetBusy(bool Value) {
    const bool old = FBusy;
    FBusy = Value;
    return old;
}

TOperationMode TVexaUnpack::SetOperationMode(TOperationMode Value) {
    const TOperationMode old = FOperationMode;
    FOperationMode = Value;
    return old;
}

// ---- cancel and pause

void TVexaUnpack::CancelTheOperation() {
    CancelOperation = true;
    PauseOperation = false;
}

void TVexaUnpack::PauseTheOperation() {
    PauseOperation = true;
    ForgetCancel();
}

void TVexaUnpack::RestartTheOperation() {
    PauseOperation = false;
}

void TVexaUnpack::ThrowIfCanceled() {
    if (CancelOperation.exchange(false)) throw EUserCanceled(LoadStr(USER_ABORTED));
}

void TVexaUnpack::CheckCancel() {
    ThrowIfCanceled();
}

void TVexaUnpack::CheckCancelAndPause() {
    CheckCancel();
    if (FDoProcessMessages && PauseOperation) WaitWhilePaused();
}

void TVexaUnpack::WaitWhilePaused() {
    // There is no message loop to pump: a handler on another thread restarts or cancels.
    while (PauseOperation && !CancelOperation) SleepMs(1000);
    CheckCancel();
}

// ---- the directory as a whole

int TVexaUnpack::Count() const {
    return files ? files->Count() : 0;
}

[[noreturn]] void TVexaUnpack::IndexError(int Index) {
    throw EListError(Format(LoadStr(INDEX_OUT_OF_RANGE).c_str(), Index));
}

TZipHeaderInfo& TVexaUnpack::Entry(int Index) const {
    if (!sortfiles || Index < 0 || Index >= sortfiles->Count()) IndexError(Index);
    return *sortfiles->Get(Index);
}

bool TVexaUnpack::isZip64() const {
    if (!files) return false;
    return NeedsZip64<uint32_t>(ecrec->offset_central()) ||
           NeedsZip64<uint16_t>(ecrec->num_entries()) || (sortfiles && sortfiles->isZip64());
}

bool TVexaUnpack::ZipHasComment() const {
    return ecrec->zip_comment_length() != 0;
}

int64_t TVexaUnpack::ZipSize() {
    if (FZipName.empty()) return 0;
    OpenArchive();
    const int64_t size = theZipFile->Size();
    if (FMultiMode == mmNone) CloseArchive();
    return size;
}

void TVexaUnpack::ClearSelected() {
    if (files)
        for (int i = 0; i < files->Count(); ++i) files->Get(i)->SetSelected(false);
    FNumSelected = 0;
}

void TVexaUnpack::Sort(TZipSortMode SMode) {
    if (sortfiles && sortfiles != files.get()) {
        sortfiles = files.get();
        FSortedView.reset();
    }
    if (SMode == ByNone || !files) {
        sortfiles = files.get();
    } else {
        auto view = std::make_unique<TSortedZip>(dupAccept, false);
        view->SetSortMode(SMode);
        view->SetCapacity(files->Count());
        for (int i = 0; i < files->Count(); ++i) view->AddObject(files->Get(i));
        FSortedView = std::move(view);
        sortfiles = FSortedView.get();
    }
    FSortMode = SMode;
}

// ---- per entry

std::string TVexaUnpack::Filename(int Index) const {
    return Entry(Index).filename();
}

std::string TVexaUnpack::Pathname(int Index) const {
    return Entry(Index).directory();
}

std::string TVexaUnpack::FullName(int Index) const {
    const TZipHeaderInfo& H = Entry(Index);
    return H.directory() + H.filename();
}

uint16_t TVexaUnpack::CompressMethod(int Index) const {
    return Entry(Index).compression_method();
}

std::string TVexaUnpack::CompressMethodStr(int Index) const {
    return MethodName(Entry(Index).compression_method());
}

TDateTime TVexaUnpack::DateTime(int Index) const {
    const TZipHeaderInfo& H = Entry(Index);
    if (const auto exact = ExactModificationTime(H.StoredTimes(), H.last_mod_file_date_time()))
        return UnixToDateTime(exact->Seconds);
    return DosDateTimeOrNow(H.last_mod_file_date_time());
}

TFileTime TVexaUnpack::ModificationTime(int Index) const {
    return Entry(Index).ModificationTime();
}

uint32_t TVexaUnpack::Crc(int Index) const {
    return Entry(Index).crc32();
}

int64_t TVexaUnpack::CompressedSize(int Index) const {
    return static_cast<int64_t>(Entry(Index).compressed_size());
}

int64_t TVexaUnpack::UnCompressedSize(int Index) const {
    return static_cast<int64_t>(Entry(Index).uncompressed_size());
}

uint32_t TVexaUnpack::ExternalFileAttributes(int Index) const {
    return Entry(Index).external_file_attributes();
}

uint16_t TVexaUnpack::VersionMadeBy(int Index) const {
    return Entry(Index).version_made_by();
}

bool TVexaUnpack::IsEncrypted(int Index) const {
    return Entry(Index).Encrypted();
}

bool TVexaUnpack::FileHasComment(int Index) const {
    return Entry(Index).HasComment();
}

int TVexaUnpack::DiskNo(int Index) const {
    return static_cast<int>(Entry(Index).disk_number_start()) + 1;
}

bool TVexaUnpack::Selected(int Index) const {
    return Entry(Index).Selected();
}

void TVexaUnpack::SetSelected(int Index, bool Value) {
    TZipHeaderInfo& H = Entry(Index);
    if (H.Selected() == Value) return;
    H.SetSelected(Value);
    FNumSelected += Value ? 1 : -1;
}

TEncryptStrength TVexaUnpack::EncryptionStrength(int Index) const {
    return Entry(Index).EncryptionStrength();
}

void TVexaUnpack::ResetFileIsOK(int Index) {
    Entry(Index).SetFileIsOK(0);
}

// ---- listing

namespace {
std::string ListDate(const TDosFields& f) {
    return Format("%8s", Format("%02d/%02d/%02d", f.month, f.day, f.year % 100).c_str());
}

std::string ListTime(const TDosFields& f) {
    int hour12 = f.hour % 12;
    if (hour12 == 0) hour12 = 12;
    return Format("%7s",
                  Format("%02d:%02d%s", hour12, f.minute, f.hour < 12 ? "am" : "pm").c_str());
}
}  // namespace

void TVexaUnpack::FillList(std::vector<std::string>& Lines) {
    Lines.clear();
    if (!sortfiles) return;
    Lines.reserve(static_cast<size_t>(sortfiles->Count()));
    for (int i = 0; i < sortfiles->Count(); ++i) {
        const TZipHeaderInfo& H = *sortfiles->Get(i);
        const TDosFields when = DosFieldsOrNow(H.last_mod_file_date_time());
        const auto packed = static_cast<int64_t>(H.compressed_size());
        const auto unpacked = static_cast<int64_t>(H.uncompressed_size());
        std::string line = H.filename();
        if (H.general_purpose_bit_flag() & 1) line += '#';
        if (H.HasComment()) line += '@';
        line += '\t' + ListDate(when);
        line += '\t' + ListTime(when);
        line += '\t' + Format("%8lld", static_cast<long long>(unpacked));
        line += '\t' + Format("%8lld", static_cast<long long>(packed));
        line += '\t' + Format("%3d%s", PercentOf(packed, unpacked), "%");
        line += '\t' + std::string(MethodName(H.compression_method()));
        line += '\t' + H.directory();
        Lines.push_back(LowerCase(line));
    }
}

// ---- lazy comments

RawByteString TVexaUnpack::FileComment(int Index) {
    TZipHeaderInfo& H = Entry(Index);
    if (!H.HasComment()) return {};
    if (!H.filecomment().empty()) return H.filecomment();
    return LoadEntryComment(H);
}

RawByteString TVexaUnpack::ZipComment() {
    if (ecrec->zip_comment_length() == 0) return {};
    if (!ecrec->ZipComment().empty()) return ecrec->ZipComment();
    OpenArchive();
    struct CloseAtEnd {
        TVexaUnpack& C;
        ~CloseAtEnd() {
            if (C.FMultiMode == mmNone) C.CloseArchive();
        }
    } closeAtEnd{*this};
    RawByteString comment = ReadArchiveComment(*theZipFile);
    SetArchiveComment(comment);
    return comment;
}

void TVexaUnpack::SetArchiveComment(const RawByteString& Comment) {
    const bool modified = ecrec->Modified();
    ecrec->SetZipComment(Comment);
    ecrec->SetModified(modified);
}

RawByteString TVexaUnpack::LoadEntryComment(TZipHeaderInfo& H) {
    OpenArchive();
    TStream& S = *theZipFile;
    const int64_t saved = S.Position();
    struct Restore {
        TVexaUnpack& C;
        TStream& S;
        int64_t pos;
        ~Restore() {
            try {
                S.Seek(pos, soBeginning);
                if (C.FMultiMode == mmNone) C.CloseArchive();
            } catch (...) {
            }
        }
    } restore{*this, S, saved};
    std::array<uint8_t, central_file_header::SIZE> rec{};
    S.Seek(H.central_offset(), soBeginning);
    central_file_header crec;
    if (S.Read(rec.data(), rec.size()) != static_cast<int64_t>(rec.size()) || !crec.Decode(rec))
        return {};
    S.Seek(crec.filename_length + crec.extra_field_length, soCurrent);
    RawByteString comment(crec.file_comment_length, '\0');
    comment.resize(static_cast<size_t>(S.Read(comment.data(), crec.file_comment_length)));
    const bool modified = ecrec->Modified();
    H.set_filecomment(comment);
    ecrec->SetModified(modified);
    return comment;
}

}  // namespace vexa
