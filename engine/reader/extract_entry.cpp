// TVexaUnpack: extraction of one entry. Position at the local header, name the output, ask
// the application, check the password, open the target, decode, then judge the result by its
// CRC and report it. The byte input and output the decoders use are in extract_entry_io.cpp,
// the targets (files, streams, memory) in extract_entry_targets.cpp.
#include <algorithm>
#include <array>
#include <cerrno>

#include "engine/codec/decoders.h"
#include "engine/format/external_attributes.h"
#include "engine/message_box.h"
#include "engine/messages.h"
#include "engine/reader/entry_output_file.h"
#include "engine/reader/entry_path.h"
#include "engine/reader/unzip_run.h"
#include "engine/vexa_unpack.h"
#include "platform/platform.h"
#include "support/lfn_file_stream.h"
#include "support/utils.h"

namespace vexa {

namespace {

constexpr int TraditionalHeaderSize = 12;
constexpr const char* BadPasswordReason = "bad or missing password";

void SkipByReading(TStream& S, int64_t Count) {
    std::array<uint8_t, 4096> scratch;
    while (Count > 0) {
        const int64_t got =
            S.Read(scratch.data(), std::min<int64_t>(Count, static_cast<int64_t>(scratch.size())));
        if (got <= 0) return;  // the data read that follows meets the end of the archive
        Count -= got;
    }
}

}  // namespace

void TVexaUnpack::ExtractEntry(TUnZipRun& Run, int FileIndex) {
    Run.RetryEntry = false;
    file_info->Assign(Entry(FileIndex));
    if (const char* why = DistrustedDataReason(Run, FileIndex)) {
        FailEntry(Run, srBadData, file_info->directory() + file_info->filename(), FileIndex, why);
        return;
    }
    if (!file_info->filename().empty() && !PositionAtLocalHeader()) {
        FailEntry(Run, srBadData, file_info->directory() + file_info->filename(), FileIndex,
                  "no local header at the recorded offset");
        return;
    }

    const std::string Dir = BuildEntryDir(Run);
    if (file_info->filename().empty()) {
        ExtractFolderEntry(Run, Dir, FileIndex);
        return;
    }

    const bool toFiles = !StreamZipping && !MemZipping;
    const std::string storedName = file_info->directory() + file_info->filename();
    std::string FName = toFiles ? Dir + file_info->filename() : std::string();
    if (OnStartUnZip) {
        bool Skip = false;
        OnStartUnZip(this, FileIndex, FName, Skip);
        if (Skip) return;
    }

    // Known before anything is created or a password is asked for: no empty or zero-filled
    // file for data nobody decodes.
    if (!CanDecodeMethod(file_info->compression_method())) {
        if (!FTestMode) {
            tmpMStr = LoadStr(UNKNOWN_METHOD);
            HandleMessage(UNKNOWN_METHOD, tmpMStr, LoadStr(ZIP_ERROR), MB_OK | MB_ICONERROR);
        }
        FailEntry(
            Run, srBadData, storedName, FileIndex,
            "unsupported compression method " + std::to_string(file_info->compression_method()));
        return;
    }
    if (file_info->Encrypted() && !AcceptPassword(Run, FileIndex)) {
        FailEntry(Run, srBadPassword, storedName, FileIndex, BadPasswordReason);
        return;
    }

    Run.StartEntry(static_cast<int64_t>(file_info->compressed_size()),
                   static_cast<int64_t>(file_info->uncompressed_size()));

    std::unique_ptr<TEntryOutputFile> outFile;
    bool allocatedHere = false;
    if (StreamZipping) {
        OpenStreamTarget(Run);
    } else if (MemZipping) {
        allocatedHere = OpenMemoryTarget(Run);
    } else {
        if (IsUnusableFileName(ExtractFileName(FName))) {
            FailEntry(Run, srCreateError, FName, FileIndex, "unusable file name");
            return;
        }
        if (!OverwriteAllowed(FileIndex, FName)) {
            SkipEntry(Run, srNoOverwrite, FName, FileIndex);
            return;
        }
        std::string why;
        outFile = CreateOutputFile(FName, Dir, why);
        if (!outFile) {
            FailEntry(Run, srCreateError, FName, FileIndex, why);
            return;
        }
        FOutStream = &outFile->Stream();
    }

    Crc32Val = 0xFFFFFFFFu;
    FBufferNum = 0;
    bool canceledByCaller = false;
    try {
        SeekToEntryData();
        DecodeEntry(Run);
        if (outFile) FinishOutputFile(*outFile);
    } catch (const EBiggerThanUncompressed&) {
        // Judged by the CRC of what was kept.
        if (outFile) FinishOutputFile(*outFile);
    } catch (const ECanceledUnzipToBuffer&) {
        canceledByCaller = true;
    } catch (...) {
        // The run ends here; the entry leaves nothing behind (outFile discards itself).
        FOutStream = nullptr;
        if (MemZipping) AbandonMemoryTarget(allocatedHere);
        throw;
    }
    FOutStream = nullptr;

    const bool authenticated = AuthenticationCodeMatches(Run);
    Crc32Val = ~Crc32Val;
    const bool whole = Run.BytesWritten == Run.EntrySize;
    const bool good = canceledByCaller || (authenticated && whole && CrcMatches());
    if (good && (!outFile || CommitOutputFile(*outFile))) {
        if (StreamZipping) FStreamNextEntryAt += Run.BytesWritten;
        if (OnEndUnZip) OnEndUnZip(this, FileIndex, FName);
        ++Run.FilesDone;
        return;
    }
    if (outFile) outFile->Discard();
    if (MemZipping && !canceledByCaller) AbandonMemoryTarget(allocatedHere);
    if (good) {  // the finished file could not be put under its name
        FailEntry(Run, srCreateError, FName, FileIndex,
                  "cannot create file: " + SysErrorMessage(GetLastOSError()));
        return;
    }
    ReportFailedEntry(Run, FileIndex);
    if (!Run.RetryEntry) {
        RecordEntryFailure(FileIndex, storedName,
                           file_info->Encrypted() ? BadPasswordReason
                           : !whole               ? "data shorter than declared"
                                                  : "CRC error");
        --Run.FilesLeft;
    }
}

// A CRC of 0 stands for "not stored" only in AE-2 entries, whose authentication code
// replaces it; anywhere else it must match like any other value.
bool TVexaUnpack::CrcMatches() const {
    if (Crc32Val == file_info->crc32()) return true;
    const AES_Extra_Field* aes = file_info->AES_Extra();
    return file_info->crc32() == 0 && file_info->Encrypted() && aes != nullptr && aes->Version == 2;
}

bool TVexaUnpack::PositionAtLocalHeader() {
    if (ecrec->this_disk() > 0 && file_info->disk_number_start() != CurrentDisk) {
        FPartStream = SwitchToDisk(static_cast<int>(file_info->disk_number_start()) + 1);
    }
    // Free when the previous entry's data end here, as they do in an archive written in order.
    FPartStream->Seek(static_cast<int64_t>(file_info->relative_offset()), soBeginning);
    std::array<uint8_t, local_file_header::SIZE> raw{};
    if (FPartStream->Read(raw.data(), raw.size()) != static_cast<int64_t>(raw.size())) {
        throw EFatalUnzipError(LoadStr(PREMATURE_EOF));
    }
    if (!lrec.Decode(raw) || lrec.Signature.Sig != LOCAL_FILE_HEADER_SIGNATURE) return false;
    // Read past rather than seeked over: a seek would drop the read-ahead that holds the data.
    SkipByReading(*FPartStream, lrec.filename_length + lrec.extra_field_length);
    return true;
}

std::string TVexaUnpack::EntryRelativeFolder() const {
    if (!FReCreateDir || file_info->directory().empty()) return {};
    std::string D = file_info->directory();
    if (!FRelativePathList.empty()) StripRelativePath(D);
    return ContainedRelativeFolder(D);
}

std::string TVexaUnpack::BuildEntryDir(TUnZipRun& /*Run*/) {
    return FolderUnderDestination(FDestDir, EntryRelativeFolder());
}

void TVexaUnpack::ExtractFolderEntry(TUnZipRun& Run, const std::string& Dir, int FileIndex) {
    const bool toFiles = !StreamZipping && !MemZipping && !FTestMode;
    const std::string rel = EntryRelativeFolder();
    if (toFiles && FReCreateDir && !Dir.empty()) {
        if (!OpenFolderBelow(FDestDir, rel, true).Valid()) {
            const int err = GetLastOSError();
            FailEntry(Run, srCreateError, file_info->directory(), FileIndex,
                      err == ELOOP ? "symbolic link in the way"
                                   : "cannot create folder: " + SysErrorMessage(err));
            return;
        }
    }
    // Only a folder this run re-creates gets the stored mode (never the destination itself),
    // and only at the end of the run, so that a read-only folder still receives its files.
    if (FRetainAttributes && toFiles && FReCreateDir && !rel.empty()) {
        const uint32_t ext = file_info->external_file_attributes();
        if (HoldsUnixFileMode(ext)) FPendingFolderModes.emplace_back(rel, UnixPermissionBits(ext));
    }
    ++Run.FilesDone;
}

void TVexaUnpack::SkipEntry(TUnZipRun& Run, TSkipReason Reason, const std::string& Name,
                            int FileIndex) {
    if (OnSkippingFile) OnSkippingFile(this, Reason, Name, FileIndex, Run.SkipRetry);
    CountSkippedEntry(Run);
}

void TVexaUnpack::CountSkippedEntry(TUnZipRun& Run) {
    TotalUncompressedSize = SubtractSize(TotalUncompressedSize, file_info->uncompressed_size());
    --Run.FilesLeft;
}

void TVexaUnpack::FailEntry(TUnZipRun& Run, TSkipReason Reason, const std::string& Name,
                            int FileIndex, const std::string& Why) {
    RecordEntryFailure(FileIndex, file_info->directory() + file_info->filename(), Why);
    SkipEntry(Run, Reason, Name, FileIndex);
}

void TVexaUnpack::RecordEntryFailure(int FileIndex, const std::string& Name,
                                     const std::string& Reason) {
    if (FFailedEntryCount++ == 0) FFirstFailedEntry = TEntryFailure{FileIndex, Name, Reason};
}

void TVexaUnpack::ReportFailedEntry(TUnZipRun& Run, int FileIndex) {
    if (!file_info->Encrypted()) {
        if (OnBadCRC) OnBadCRC(this, Crc32Val, file_info->crc32(), FileIndex);
        return;
    }
    if (OnBadPassword) {
        RawByteString NewPassword = FPassword;
        OnBadPassword(this, FileIndex, NewPassword);
        if (NewPassword != FPassword) {
            FPassword = NewPassword;
            Run.RetryEntry = true;
        }
    }
    if (!Run.RetryEntry && OnSkippingFile) {
        OnSkippingFile(this, srBadPassword, file_info->directory() + file_info->filename(),
                       FileIndex, Run.SkipRetry);
    }
}

// ---- password, decryption and authentication hooks

bool TVexaUnpack::AcceptPassword(TUnZipRun& Run, int FileIndex) {
    while (!PasswordOpensEntry(Run)) {
        if (!OnBadPassword) return false;
        RawByteString NewPassword = FPassword;
        OnBadPassword(this, FileIndex, NewPassword);
        if (NewPassword == FPassword) return false;
        FPassword = NewPassword;
    }
    return true;
}

// The ciphers are not built in yet, so no password opens an encrypted entry: it is skipped
// as one whose password was given up. The check reads the encryption header at the stream's
// position and takes it out of file_info's compressed size when it passes.
bool TVexaUnpack::PasswordOpensEntry(TUnZipRun& /*Run*/) {
    return false;
}

void TVexaUnpack::DecryptBlock(uint8_t* Data, int64_t Count) {
    if (OnDecrypt) OnDecrypt(this, Data, static_cast<int>(Count), FPassword);
    // Without a handler the entry's own cipher runs here; PasswordOpensEntry keeps every
    // encrypted entry away until it exists.
}

bool TVexaUnpack::AuthenticationCodeMatches(TUnZipRun& /*Run*/) {
    return true;
}

int64_t TVexaUnpack::EncryptionHeaderSize() const {
    if (!file_info->Encrypted()) return 0;
    if (file_info->EncryptionStrength() == esPKStandard) return TraditionalHeaderSize;
    return AESSaltLength(file_info->EncryptionStrength()) + 2;
}

// ---- decoding

void TVexaUnpack::SeekToEntryData() {
    const int64_t start = static_cast<int64_t>(file_info->relative_offset()) +
                          static_cast<int64_t>(local_file_header::SIZE) + lrec.filename_length +
                          lrec.extra_field_length + EncryptionHeaderSize();
    FPartStream->Seek(start, soBeginning);
}

void TVexaUnpack::DecodeEntry(TUnZipRun& Run) {
    DecodeByMethod(Run, file_info->compression_method(), file_info->general_purpose_bit_flag());
}

}  // namespace vexa
