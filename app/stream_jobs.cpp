// UNZIP, LIST and TEST of an archive that arrives on standard input (-i -), read in one pass:
// nothing is sought, so a pipe will do. Progress is the share of the archive read when
// standard input is a file; from a pipe, whose size nobody knows, a 0 line per finished entry
// and 100 once the directory checked out.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <new>
#include <string>
#include <utility>

#include "app/command_line.h"
#include "app/console_output.h"
#include "app/tarnel.h"
#include "engine/base/engine_exceptions.h"
#include "engine/codec/methods.h"
#include "engine/reader/entry_output_file.h"
#include "engine/reader/entry_path.h"
#include "engine/reader/entry_target.h"
#include "engine/reader/one_pass_reader.h"
#include "support/dos_date_time.h"
#include "support/printable_text.h"
#include "support/scope_exit.h"
#include "support/utils.h"

namespace vexa {

// An entry read in one pass: the verdict on its data, or why its file could not be made.
struct TStreamedOutcome {
    TEntryVerdict Verdict;
    const char* Refusal = nullptr;

    bool Good() const { return Refusal == nullptr && Verdict.Good(); }
    const char* Reason() const { return Refusal != nullptr ? Refusal : Verdict.Reason(); }
};

namespace {

constexpr THandle kStandardInput = 0;

// The archive's size when standard input is a regular file; 0 when it is not (a pipe).
int64_t StandardInputSize() {
    return HandleIsRegularFile(kStandardInput) ? std::max<int64_t>(FileSizeOf(kStandardInput), 0)
                                               : 0;
}

std::string ListLine(const TOnePassEntry& e) {
    const TDosFields t = SplitDateTime(e.DateTime);
    char line[160];
    std::snprintf(line, sizeof line,
                  "%12" PRIu64 " %12" PRIu64 "  %-5s %04d-%02d-%02d %02d:%02d:%02d  %08" PRIx32
                  "  %c ",
                  e.UncompressedSize, e.CompressedSize, MethodName(e.Method), t.year, t.month,
                  t.day, t.hour, t.minute, t.second, e.Crc, e.Encrypted ? 'E' : '-');
    return line + PrintableText(e.Name);
}

// The entry's file below the destination, or why it cannot be written.
TStreamedOutcome ExtractStreamedEntry(TOnePassReader& Reader, const TOnePassEntry& E,
                                      const std::string& ToFolder, TFolderCache& Folders,
                                      const std::function<void(int64_t)>& Progress) {
    const size_t slash = E.Name.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : E.Name.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? E.Name : E.Name.substr(slash + 1);
    const std::string rel = ContainedRelativeFolder(dir);
    static const char* const kCannotCreate = "its file cannot be created";
    if (E.IsFolder()) {
        const TOpenedFolder folder = Folders.Open(ToFolder, rel);
        if (!folder.Handle) return {{}, kCannotCreate};
        return {};
    }
    if (IsUnusableFileName(file)) return {{}, "its name cannot name a file"};
    TOutputFileOptions options;
    options.Folders = &Folders;
    TOpenedOutputFile opened = TEntryOutputFile::Open(ToFolder, rel, file, options);
    if (!opened.File) return {{}, kCannotCreate};  // refused: a link in the way
    TFileTarget target(std::move(opened.File), TFileStamp{E.Modified, {}, {}},
                       FolderUnderDestination(ToFolder, rel) + file);
    TEntryVerdict verdict;
    try {
        verdict = Reader.Read(target, Progress);
        target.Finish();
    } catch (...) {
        target.Abandon();
        throw;
    }
    if (!verdict.Good()) {
        target.Abandon();
        return {verdict};
    }
    if (!target.Commit()) return {{}, kCannotCreate};
    return {verdict};
}

}  // namespace

void TMyTarnel::ReadStream(const TStreamEntryJob& job) {
    THandleStream in(kStandardInput);
    TOnePassReader reader(in);
    reader.SetPassword(FPassword);
    const int64_t size = StandardInputSize();
    int lastPercent = -1;
    // Within an entry only a file's share read can move.
    const std::function<void(int64_t)> progress = [&](int64_t) {
        if (size == 0) return;
        const int percent = PercentOf(reader.Position(), size);
        if (percent != lastPercent) onProgress(this, percent);
        lastPercent = percent;
    };
    int failed = 0;
    std::string firstFailure;
    while (const TOnePassEntry* e = reader.Next()) {
        const TStreamedOutcome verdict = job(reader, *e, progress);
        if (!verdict.Good()) {
            if (failed++ == 0)
                firstFailure = PrintableText(e->Name) + " (" + verdict.Reason() + ")";
            Verbose("failed " + PrintableText(e->Name) + ": " + verdict.Reason());
        }
        const int percent = size > 0 ? PercentOf(reader.Position(), size) : 0;
        if (size == 0 || percent != lastPercent) onProgress(this, percent);
        lastPercent = percent;
    }
    reader.Finish();
    if (lastPercent != 100) onProgress(this, 100);
    if (failed > 0) {
        SetOutcome(ecEntriesFailed);
        throw EFatalUnzipError(std::to_string(failed) + (failed == 1 ? " entry" : " entries") +
                               " failed, first: " + firstFailure);
    }
}

void TMyTarnel::RunStreamJob(const TStreamEntryJob& job, bool PrintOutcome) {
    if (!PrintOutcome) return ReadStream(job);
    PrintOutcomeOf([&] {
        ReadStream(job);
        return std::string();
    });
}

void TMyTarnel::UnZipStream(const std::string& toFolder) {
    TFolderCache folders;
    bool destinationMade = false;
    RunStreamJob(
        [&](TOnePassReader& reader, const TOnePassEntry& e,
            const std::function<void(int64_t)>& progress) {
            if (!std::exchange(destinationMade, true) && !DirectoryExists(toFolder) &&
                !ForceDirectories(toFolder))
                throw EInOutError("Cannot create folder \"" + toFolder + "\"", GetLastOSError());
            const TStreamedOutcome verdict =
                ExtractStreamedEntry(reader, e, toFolder, folders, progress);
            if (verdict.Good()) Verbose("extracted " + PrintableText(e.Name));
            return verdict;
        },
        true);
}

void TMyTarnel::TestStream() {
    RunStreamJob(
        [](TOnePassReader& reader, const TOnePassEntry&,
           const std::function<void(int64_t)>& progress) {
            TDiscardTarget discard;
            return TStreamedOutcome{reader.Read(discard, progress)};
        },
        true);
}

void TMyTarnel::ListStream() {
    auto& out = TConsoleOutput::StdOut();
    out.WriteLine("        Size   Compressed  Method Date       Time      CRC-32   E  Name");
    uint64_t size = 0;
    uint64_t compressed = 0;
    int count = 0;
    const bool quiet = FQuiet;
    FQuiet = true;  // a listing prints no percentages
    const TScopeExit restore([&] { FQuiet = quiet; });
    RunStreamJob(
        [&](TOnePassReader& reader, const TOnePassEntry& e, const std::function<void(int64_t)>&) {
            TDiscardTarget discard;
            reader.Read(discard, {});  // the sizes are known once the data are through
            out.WriteLine(ListLine(e));
            size += e.UncompressedSize;
            compressed += e.CompressedSize;
            ++count;
            return TStreamedOutcome{};
        },
        false);
    char total[120];
    std::snprintf(total, sizeof total, "%12" PRIu64 " %12" PRIu64 "  %d %s", size, compressed,
                  count, count == 1 ? "entry" : "entries");
    out.WriteLine(total);
}

}  // namespace vexa
