// TVexaUnpack: moving between the parts of a spanned or split archive, naming the parts,
// asking for a disk, and the message routine that carries such questions.
#include "engine/message_box.h"
#include "engine/messages.h"
#include "engine/vexa_unpack.h"
#include "support/utils.h"

namespace vexa {

namespace {
const char* const kCanceledNewDisk = "User canceled loading new disk.";
}

TStream* TVexaUnpack::SwitchToDisk(int N) {
    // A caller's stream is the whole archive: there is no other part to open by name.
    if (ArchiveIsStream) throw EBadZipFile(LoadStr(INVALID_ZIP));
    CloseArchiveFile();
    std::string FName = FZipName;
    if (FMultiMode == mmBlocks) {
        TSplitPartType type = N == 1 ? spFirst : spMiddle;
        if (FOperationMode == omUnZip && N == FNumDisks) type = spLast;
        FName = FZipNameNoExtension;
        GetSplitPartName(FName, N, type);
    } else {
        // Without someone to change the disk, asking again would ask forever.
        const bool someoneAnswers = static_cast<bool>(OnGetNextDisk) ||
                                    (FMultiMode == mmSpan && static_cast<bool>(OnHandleMessage));
        for (;;) {
            GetNextDiskName(N, FName);
            const bool wrongDisk = CheckDiskLabels() && !FName.empty() && !DiskLabelMatches(N);
            if (FName.empty()) throw EUserCanceled(kCanceledNewDisk);
            if (!wrongDisk && FileExists(FName)) break;
            if (!someoneAnswers) throw EUserCanceled(kCanceledNewDisk);
        }
    }
    OpenArchiveFile(FName, fmOpenRead | fmShareDenyNone, false);
    CurrentDisk = static_cast<uint32_t>(N - 1);
    FZipName = FName;
    RememberArchiveStamp();
    return theZipFile;
}

TStream* TVexaUnpack::AskForNewDisk(int NewDisk) {
    return SwitchToDisk(NewDisk);
}

TSpannedArchive::TOpenPart TVexaUnpack::PartOpener() {
    // A directory rebuilt from the local headers is a single part, whatever the end record said.
    // No part follows the one with the end record: what runs past it is a damaged or
    // incomplete set, not a reason to ask for a part that was never written.
    return [this](uint32_t Part) {
        return ZipIsBad || Part > ecrec->this_disk() ? nullptr
                                                     : SwitchToDisk(static_cast<int>(Part) + 1);
    };
}

void TVexaUnpack::GetNextDiskName(int N, std::string& FName) {
    if (OnGetNextDisk)
        OnGetNextDisk(this, N, FName);
    else
        DefaultGetNextDisk(this, N, FName);
}

void TVexaUnpack::DefaultGetNextDisk(TVexaUnpack*, int NextDisk, std::string& FName) {
    if (FMultiMode != mmSpan) return;
    std::string text = LoadStr(INSERT_DISK) + std::to_string(NextDisk) + LoadStr(OF_MULTI_DISK_SET);
    if (text.size() > 255) text.resize(255);
    if (HandleMessage(INSERT_DISK, text, "", MB_OKCANCEL) == IDCANCEL) FName.clear();
}

void TVexaUnpack::GetSplitPartName(std::string& FName, int N, TSplitPartType SplitType) {
    if (OnFileNameForSplitPart)
        OnFileNameForSplitPart(this, FName, N, SplitType);
    else
        DefaultFileNameForSplitPart(this, FName, N, SplitType);
}

void TVexaUnpack::DefaultFileNameForSplitPart(TVexaUnpack*, std::string& FName, int PartNum,
                                              TSplitPartType SplitType) {
    if (FBlockMode == bmClassic)
        FName += Format(".%3.3d", PartNum);
    else if (SplitType == spLast)
        FName += ".zip";
    else
        FName += Format(".z%2.2d", PartNum);
}

int TVexaUnpack::HandleMessage(int MessageID, const std::string& Msg1, const std::string& Msg2,
                               uint32_t flags) {
    if (!OnHandleMessage) return DefaultHandleMessage(this, MessageID, Msg1, Msg2, flags);
    // A handler that leaves the answer alone gets the silent default.
    int answer = DefaultHandleMessage(this, MessageID, Msg1, Msg2, flags);
    OnHandleMessage(this, MessageID, Msg1, Msg2, flags, answer);
    return answer;
}

int TVexaUnpack::DefaultHandleMessage(TVexaUnpack*, int, const std::string&, const std::string&,
                                      uint32_t flags) {
    // No one to show a box to: take the answer that changes nothing.
    switch (flags & MB_TYPEMASK) {
        case MB_OK:
            return IDOK;
        case MB_YESNO:
            return IDNO;
        case MB_ABORTRETRYIGNORE:
            return IDABORT;
        default:  // every other set has a Cancel button
            return IDCANCEL;
    }
}

bool TVexaUnpack::DiskLabelMatches(int N) {
    if (FMultiMode != mmSpan) return true;
    const std::string label = GetVolumeLabel(ExtractFilePath(FZipName));
    // A volume without a label (every volume on this host) cannot be told apart: it matches.
    if (label.empty()) return true;
    return RightString(LeftString(label, 27), 3) == Format("%3.3d", N);
}

}  // namespace vexa
