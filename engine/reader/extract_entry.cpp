// TExtraction: extraction of one entry. Position at the local header, name the output, ask
// the application, check the password, open the target, decode, then judge the result (a
// TEntryVerdict value) and report it. The entry's state is a TUnZipEntry; its byte path is
// built in extract_entry_io.cpp (entry_pipeline.h), the target chosen in
// extract_entry_targets.cpp.
#include <algorithm>
#include <array>
#include <cerrno>

#include "engine/codec/aes_framing.h"
#include "engine/codec/decoders.h"
#include "engine/format/external_attributes.h"
#include "engine/layers/entry_verdict.h"
#include "engine/message_box.h"
#include "engine/messages.h"
#include "engine/reader/decode_ahead.h"
#include "engine/reader/entry_output_file.h"
#include "engine/reader/entry_path.h"
#include "engine/reader/entry_pipeline.h"
#include "engine/reader/extraction.h"
#include "engine/reader/unzip_entry.h"
#include "engine/reader/unzip_run.h"
#include "engine/vexa_unpack.h"
#include "platform/platform.h"
#include "support/lfn_file_stream.h"
#include "support/scope_exit.h"
#include "support/utils.h"

namespace vexa {

namespace {

constexpr const char* BadPasswordReason = FaultReason(TEntryFault::BadPassword);

// Garbage from a wrong password is the password's fault, not the data's. An AES key the
// verifier accepted is the password's (but for one chance in 65536): then a code that does
// not match says the stored bytes are not what was encrypted.
TEntryFacts FactsOf(const TUnZipRun& Run, const TUnZipEntry& E, bool Authenticated) {
    const TZipHeaderInfo& H = E.Header;
    const AES_Extra_Field* aes = H.AES_Extra();
    TEntryFacts facts;
    facts.DeclaredSize = Run.EntrySize;
    facts.DeclaredCrc = H.crc32();
    // A CRC of 0 stands for "not stored" only in AE-2 entries, whose authentication code
    // replaces it; anywhere else it must match like any other value.
    facts.CrcNotStored = H.Encrypted() && aes != nullptr && aes->Version == 2;
    facts.PasswordSuspect = H.Encrypted() && E.Cipher.Aes() == nullptr;
    facts.Authenticated = Authenticated;
    facts.Decoded = Run.Outcome;
    return facts;
}

// A local header whose name or extra field the archive's end cuts short ends the run as
// its data would: an empty entry has no data read to find it out.
void SkipByReading(TStream& S, int64_t Count) {
    std::array<uint8_t, 4096> scratch;
    while (Count > 0) {
        const int64_t got =
            S.Read(scratch.data(), std::min<int64_t>(Count, static_cast<int64_t>(scratch.size())));
        if (got <= 0) throw EFatalUnzipError(LoadStr(PREMATURE_EOF));
        Count -= got;
    }
}

}  // namespace

void TExtraction::ExtractEntry(int FileIndex) {
    Run.RetryEntry = false;
    TUnZipEntry E(Host.TakeWorkingCopy(FileIndex), FileIndex);
    if (const char* why = DistrustedDataReason(FileIndex)) {
        FailEntry(E, srBadData, E.StoredName(), why);
        return;
    }
    const bool folder = E.Header.filename().empty();
    if (!folder && !ReadLocalHeader(E)) {
        FailEntry(E, srBadData, E.StoredName(), "no local header at the recorded offset");
        return;
    }
    const std::string Dir = BuildEntryDir();
    if (folder) {
        ExtractFolderEntry(E, Dir);
        return;
    }
    const bool toFiles = Run.ToStream == nullptr && Run.ToMemory == nullptr;
    std::string FName = toFiles ? Dir + E.Header.filename() : std::string();
    bool Skip = false;
    Host.StartUnZip(FileIndex, FName, Skip);
    if (Skip) return;
    if (!EntryCanBeOpened(E)) return;

    Run.StartEntry(static_cast<int64_t>(E.Header.compressed_size()),
                   static_cast<int64_t>(E.Header.uncompressed_size()));
    E.Target = OpenTarget(E, FName, Dir);
    if (E.Target) DecodeAndJudge(E, FName);
}

bool TExtraction::EntryCanBeOpened(TUnZipEntry& E) {
    // Known before anything is created or a password is asked for: no empty or zero-filled
    // file for data nobody decodes.
    const uint16_t method = E.Header.compression_method();
    if (!CanDecodeMethod(method)) {
        if (!Host.TestMode()) {
            Host.HandleMessage(UNKNOWN_METHOD, LoadStr(UNKNOWN_METHOD), LoadStr(ZIP_ERROR),
                               MB_OK | MB_ICONERROR);
        }
        FailEntry(E, srBadData, E.StoredName(),
                  "unsupported compression method " + std::to_string(method), efUnsupportedMethod);
        return false;
    }
    if (E.Header.Encrypted() && !AcceptPassword(E)) {
        FailEntry(E, srBadPassword, E.StoredName(), BadPasswordReason);
        return false;
    }
    return true;
}

void TExtraction::DecodeAndJudge(TUnZipEntry& E, const std::string& FName) {
    bool canceledByCaller = false;
    Host.SetDecryptingCipher(&E.Cipher);
    const TScopeExit detach([this] { Host.SetDecryptingCipher(nullptr); });
    try {
        SeekToEntryData(E);
        DecodeEntry(E);
        E.Target->Finish();
    } catch (const ECanceledUnzipToBuffer&) {
        canceledByCaller = true;
    } catch (...) {
        // The run ends here; the entry leaves nothing behind.
        E.Target->Abandon();
        throw;
    }
    JudgeEntry(E, FName, canceledByCaller);
}

void TExtraction::JudgeEntry(TUnZipEntry& E, const std::string& FName, bool CanceledByCaller) {
    bool authenticated = false;
    try {
        authenticated = AuthenticationCodeMatches(E);
    } catch (...) {
        E.Target->Abandon();
        throw;
    }
    const TEntryVerdict verdict = JudgeEntryData(E.Decoded, FactsOf(Run, E, authenticated));
    const bool good = CanceledByCaller || verdict.Good();
    if (good && E.Target->Commit()) {
        Host.EndUnZip(E.Index, FName);
        ++Run.FilesDone;
        return;
    }
    if (good) {  // the finished file could not be put under its name
        std::string why = E.Target->CommitFailure();
        E.Target->Abandon();
        FailEntry(E, srCreateError, FName, why);
        return;
    }
    E.Target->Abandon();
    ReportFailedEntry(E);
    if (!Run.RetryEntry) {
        Host.RecordEntryFailure(
            {E.Index, E.StoredName(), verdict.Reason(),
             verdict.Fault == TEntryFault::BadPassword ? efBadPassword : efBadData});
        --Run.FilesLeft;
    }
}

bool TExtraction::ReadLocalHeader(TUnZipEntry& E) {
    TSpannedArchive& S = *Run.Archive;
    // Free when the previous entry's data end here, as they do in an archive written in order.
    S.SeekPart(E.Header.disk_number_start(), static_cast<int64_t>(E.Header.relative_offset()));
    std::array<uint8_t, local_file_header::SIZE> raw{};
    if (S.Read(raw.data(), raw.size()) != static_cast<int64_t>(raw.size())) {
        throw EFatalUnzipError(LoadStr(PREMATURE_EOF));
    }
    if (!E.Local.Decode(raw) || E.Local.Signature.Sig != LOCAL_FILE_HEADER_SIGNATURE) return false;
    // Read past rather than seeked over: a seek would drop the read-ahead that holds the data.
    // The local extra field is looked at only for time blocks the directory lacks.
    if (E.Header.StoredTimes().Any() || E.Local.extra_field_length == 0) {
        SkipByReading(S, static_cast<int64_t>(E.Local.VariableSize()));
    } else {
        SkipByReading(S, E.Local.filename_length);
        std::vector<uint8_t> extra(E.Local.extra_field_length);
        ReadEntryBytes(S, extra.data(), static_cast<int64_t>(extra.size()));
        E.Header.TakeLocalTimes(extra);
    }
    E.DataPart = S.Part();
    E.DataOffset = S.Position();
    return true;
}

std::string TExtraction::EntryRelativeFolder() const {
    const TZipHeaderInfo& H = Host.WorkingCopy();
    if (!Settings.RecreateDirs() || H.directory().empty()) return {};
    std::string D = H.directory();
    Host.StripRelativePath(D);
    return ContainedRelativeFolder(D);
}

std::string TExtraction::BuildEntryDir() {
    return FolderUnderDestination(Settings.DestDir(), EntryRelativeFolder());
}

void TExtraction::ExtractFolderEntry(TUnZipEntry& E, const std::string& Dir) {
    const bool toFiles = Run.ToStream == nullptr && Run.ToMemory == nullptr && !Host.TestMode();
    const bool recreateDirs = Settings.RecreateDirs();
    const std::string rel = EntryRelativeFolder();
    if (toFiles && recreateDirs && !Dir.empty()) {
        if (const TFolderHandle folder = OpenFolderBelow(Settings.DestDir(), rel, true);
            !folder.Valid()) {
            const int err = folder.Error();
            FailEntry(E, srCreateError, E.Header.directory(),
                      err == ELOOP ? "symbolic link in the way"
                                   : "cannot create folder: " + SysErrorMessage(err));
            return;
        }
    }
    // Only a folder this run re-creates gets the stored time and mode (never the destination
    // itself), and only at the end of the run.
    if (toFiles && recreateDirs && !rel.empty()) {
        const uint32_t ext = E.Header.external_file_attributes();
        std::optional<uint32_t> mode;
        if (Settings.RetainAttributes() && HoldsUnixFileMode(ext)) mode = UnixPermissionBits(ext);
        Run.PendingFolders.push_back({rel, E.Header.ModificationTime(), mode});
    }
    ++Run.FilesDone;
}

void TExtraction::SkipEntry(TSkipReason Reason, const std::string& Name, int FileIndex) {
    Host.SkippingFile(Reason, Name, FileIndex, Run.SkipRetry);
    CountSkippedEntry();
}

void TExtraction::CountSkippedEntry() {
    Run.TotalBytes = SubtractSize(Run.TotalBytes, Host.WorkingCopy().uncompressed_size());
    --Run.FilesLeft;
}

void TExtraction::FailEntry(TUnZipEntry& E, TSkipReason Reason, const std::string& Name,
                            const std::string& Why, std::optional<TEntryFailureKind> Kind) {
    const TEntryFailureKind kind = Kind                      ? *Kind
                                   : Reason == srBadPassword ? efBadPassword
                                   : Reason == srCreateError ? efTarget
                                                             : efBadData;
    Host.RecordEntryFailure({E.Index, E.StoredName(), Why, kind});
    SkipEntry(Reason, Name, E.Index);
}

void TVexaUnpack::RecordEntryFailure(const TEntryFailure& Failure) {
    if (FFailedEntryCount++ == 0) FFirstFailedEntry = Failure;
    if (OnEntryFailed) OnEntryFailed(this, Failure);
}

void TExtraction::ReportFailedEntry(TUnZipEntry& E) {
    if (!E.Header.Encrypted()) {
        Host.BadCRC(E.Decoded.Crc(), E.Header.crc32(), E.Index);
        return;
    }
    if (Host.TakeNewPassword(E.Index)) Run.RetryEntry = true;
    if (!Run.RetryEntry) Host.SkippingFile(srBadPassword, E.StoredName(), E.Index, Run.SkipRetry);
}

// ---- password, decryption and authentication hooks

bool TExtraction::AcceptPassword(TUnZipEntry& E) {
    while (!PasswordOpensEntry(E)) {
        if (!Host.TakeNewPassword(E.Index)) return false;
    }
    return true;
}

namespace {

bool ReadExactly(TStream& S, std::span<uint8_t> Into) {
    return S.Read(Into.data(), static_cast<int64_t>(Into.size())) ==
           static_cast<int64_t>(Into.size());
}

}  // namespace

// Reads the encryption header at the stream's position (the start of the entry's data) and
// checks the password against it. When it passes, the entry's cipher is ready for the data
// and the header (and AES's code after the data) is taken out of the compressed size; when
// it fails, the stream is back at the start of the data for the next password.
bool TExtraction::PasswordOpensEntry(TUnZipEntry& E) {
    TSpannedArchive& S = *Run.Archive;
    TZipHeaderInfo& H = E.Header;
    const uint64_t stored = H.compressed_size();
    const bool aes = H.EncryptionStrength() != esPKStandard;
    const bool opened = aes ? OpenedAhead(E) || OpenAes(S, E) : OpenTraditional(S, E);
    // The header may have run on into the next part: back by part and offset.
    if (!opened) {
        S.SeekPart(E.DataPart, E.DataOffset);
        return false;
    }
    H.set_compressed_size(stored - static_cast<uint64_t>(EncryptionHeaderSize(E)) -
                          (aes ? TAesFraming::CodeSize : 0));
    return true;
}

// Only the password the worker used, and only when nothing else could decrypt the data.
bool TExtraction::OpenedAhead(TUnZipEntry& E) {
    if (Run.Ahead == nullptr || !AesOpensAhead()) return false;
    E.DecodedAhead = Run.Ahead->Take(E.Index, Settings.Password());
    return E.DecodedAhead.has_value();
}

bool TExtraction::OpenTraditional(TStream& S, TUnZipEntry& E) {
    const TZipHeaderInfo& H = E.Header;
    DecryptHeaderType header;
    if (H.compressed_size() < header.size() || !ReadExactly(S, header)) return false;
    TZipCrypto cipher(Settings.Password());
    const uint8_t check = cipher.DecryptHeader(header);
    // A non-zero Tag takes every password; the CRC verdict still judges the data.
    if (Settings.Tag() == 0 &&
        check != TraditionalCheckByte(H.general_purpose_bit_flag(), H.last_mod_file_date_time(),
                                      H.crc32()))
        return false;
    E.Cipher = TEntryCipher(std::move(cipher));
    return true;
}

// A strength outside 1..3 or a password the key setup refuses opens nothing, like a wrong
// password.
bool TExtraction::OpenAes(TStream& S, TUnZipEntry& E) {
    const TZipHeaderInfo& H = E.Header;
    const TAesFraming framing = TAesFraming::Of(H.EncryptionStrength());
    std::array<uint8_t, TAesFraming::MostHeaderSize> stored{};
    const auto header = std::span(stored).first(framing.HeaderSize());
    if (!framing.Fits(H.compressed_size()) || !ReadExactly(S, header)) return false;
    std::optional<TAesCrypto> cipher =
        OpenAesHeader(H.EncryptionStrength(), Settings.Password(), header);
    if (!cipher) return false;
    E.Cipher = TEntryCipher(std::move(*cipher));
    return true;
}

void TExtraction::DecryptBlock(TUnZipEntry& E, uint8_t* Data, int64_t Count) {
    const std::span<uint8_t> block(Data, static_cast<size_t>(Count));
    // The authentication covers the stored bytes, whoever decrypts them.
    E.Cipher.Authenticate(block);
    if (Host.HasDecryptHandler())
        Host.Decrypt(Data, static_cast<int>(Count));
    else
        E.Cipher.DecryptData(block);
}

// An AES entry is good only when the code after its data matches all of its stored bytes,
// also those the decoder did not need. One opened ahead had its code checked there.
bool TExtraction::AuthenticationCodeMatches(TUnZipEntry& E) {
    TAesCrypto* aes = E.Cipher.Aes();
    if (aes == nullptr) return true;
    // What was decoded was hashed on the worker; the rest follows it here.
    if (E.AesWorker) {
        E.AesWorker->Finish();
        E.AesWorker.reset();
    }
    return AesCodeMatches(*Run.Archive, E.CompressedLeft, *aes, !Settings.EncryptBeforeCompress());
}

int64_t TExtraction::EncryptionHeaderSize(const TUnZipEntry& E) const {
    if (!E.Header.Encrypted()) return 0;
    if (E.Header.EncryptionStrength() == esPKStandard) return TZipCrypto::HeaderSize;
    return static_cast<int64_t>(TAesFraming::Of(E.Header.EncryptionStrength()).HeaderSize());
}

// ---- decoding

void TExtraction::SeekToEntryData(TUnZipEntry& E) {
    Run.Archive->SeekPart(E.DataPart, E.DataOffset);
    if (const int64_t header = EncryptionHeaderSize(E); header > 0)
        Run.Archive->Seek(header, soCurrent);
}

}  // namespace vexa
