// The command object of the console program: one job per run, and the progress printer that
// every job reports through.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vexa {

class TVexaPack;
class TVexaUnpack;
class TOnePassReader;
struct TOnePassEntry;
struct TStreamedOutcome;

class TMyTarnel {
  public:
    // Packs a folder tree into an archive, each file under its path relative to the folder;
    // an existing archive is updated. With CheckXML, a tree without a player or slide
    // configuration file gets one message line and no archive.
    // With sfxStub, the archive is a self-extracting program: that stub, then the archive.
    // toFile "-" writes a new archive to standard output in one pass (no sfxStub then).
    void ZipToFile(const std::string& fromFolder, const std::string& toFile,
                   const std::string& sfxStub = "");
    // Appends, depth-first, every name in the tree under folder that holds a dot (taken for
    // a file); a name without a dot is taken for a folder and walked. Links are followed, but
    // each folder is walked once, so a link up the tree cannot make the walk endless.
    void CollectFiles(const std::string& folder, std::vector<std::string>& list,
                      const std::string& mask);
    // Appends, depth-first, every name under folder: a folder as "<path>/" before what it
    // holds, a symbolic link as itself (never walked through), anything else as a file.
    static void CollectEverything(const std::string& folder, std::vector<std::string>& list);
    // Unpacks an archive into a folder.
    void unZipToFolder(const std::string& fromFile, const std::string& toFolder);
    // Copies one file, printing the running percentage after every block; failures raise
    // EInOutError with the system's message.
    void MyCopyFile(const std::string& Source, const std::string& Destination);
    // Prints Percent as one line on standard output. Sender is not used; the signature is
    // that of the engine's total-percent event.
    void onProgress(const void* Sender, int Percent);

    // Lists the entries of an archive, one line each, then a total line.
    void ListArchive(const std::string& fromFile);
    // Checks every entry of an archive; ends with "Finish:OK" or "Failed:" as UNZIP does.
    void TestArchive(const std::string& fromFile);
    // -i -: the archive read in one pass from standard input, entry by entry, as it arrives;
    // the central directory at its end must list exactly the entries it held.
    void UnZipStream(const std::string& toFolder);
    void ListStream();
    void TestStream();
    // Writes the intact entries of a damaged archive into a new one (a lost directory is
    // rebuilt from the local headers, entries whose data fail are left out); the damaged file
    // stays as it is. Ends with "Finish:OK" or "Failed:".
    void FixArchive(const std::string& fromFile, const std::string& toFile);
    // The password of the entries packed and unpacked; empty packs without encryption.
    void SetPassword(const std::string& value) { FPassword = value; }
    // How packed entries are encrypted when a password is set: 0 traditional (ZipCrypto),
    // 1, 2, 3 AES with 128, 192, 256-bit keys.
    void SetEncryptStrength(int value) { FEncryptStrength = value; }
    // ZIP writes a set of split files of at most this many bytes each; 0 one archive.
    void SetSplitSize(int64_t value) { FSplitSize = value; }
    // Threads ZIP and UNZIP work on: 0 one per core, 1 everything on the caller's thread.
    void SetThreads(int value) { FThreads = value; }
    // UNZIP writes symbolic-link entries as files holding their text, not as links.
    void SetLinksAsFiles(bool value) { FLinksAsFiles = value; }
    // Seconds ZIP, SFX and FIX wait for another run writing the same archive before failing.
    void SetLockWaitSeconds(unsigned value) { FLockWaitSeconds = value; }
    // The deflate level of ZIP and SFX, 0 (store everything) to 9.
    void SetPackLevel(int value) { FPackLevel = value; }

    // Whether packing insists on a player or slide configuration file in the tree.
    bool CheckXML() const { return FCheckXML; }
    void SetCheckXML(bool value) { FCheckXML = value; }
    // No percentage lines.
    void SetQuiet(bool value) { FQuiet = value; }
    // One line per entry on standard error.
    void SetVerbose(bool value) { FVerbose = value; }
    // ZIP packs the whole tree: every file, hidden ones, every folder (empty ones too) and
    // symbolic links as links, without the dot rule.
    void SetAll(bool value) { FAll = value; }

    // What the last job came to: 0 done, 1 some entries failed or were left out, 2 the job
    // failed (the exit codes of -ExitCode).
    int Outcome() const { return FOutcome; }
    void SetOutcome(int value) { FOutcome = std::max(FOutcome, value); }

  private:
    void Verbose(const std::string& line) const;
    // Runs the writer with standard output itself (descriptor 1) as its one-pass output.
    static void ZipToStandardOutput(TVexaPack& zipper);
    void RunReaderJob(const std::string& fromFile, const std::function<void(TVexaUnpack&)>& job);
    // Runs job on component (a reader, or the writer) opened on fromFile and prints its
    // outcome line; entries that failed in its last extraction or test fail the job when
    // FailedEntriesFail.
    // One verdict per entry; the job ends with "Finish:OK" or "Failed:" (without them, for
    // a listing, whose failure goes to the driver).
    // The job passes the progress callback on to the entry's read.
    using TStreamEntryJob = std::function<TStreamedOutcome(TOnePassReader&, const TOnePassEntry&,
                                                           const std::function<void(int64_t)>&)>;
    void RunStreamJob(const TStreamEntryJob& job, bool PrintOutcome);
    // Runs the job and prints "Finish:OK", or "Failed:" with what the job returned (its
    // entries' failure) or what ended it.
    void PrintOutcomeOf(const std::function<std::string()>& job);
    void ReadStream(const TStreamEntryJob& job);
    void RunArchiveJob(TVexaUnpack& component, const std::string& fromFile,
                       const std::function<void(TVexaUnpack&)>& job, bool FailedEntriesFail = true);

    bool FCheckXML = false;
    bool FQuiet = false;
    bool FVerbose = false;
    bool FAll = false;
    int FOutcome = 0;
    std::string FPassword;
    int FEncryptStrength = 3;
    int64_t FSplitSize = 0;
    int FThreads = 0;
    bool FLinksAsFiles = false;
    unsigned FLockWaitSeconds = 600;
    int FPackLevel = 6;
};

// Writes a diagnostic line on standard error; never raises, not even when it is closed.
void Diagnose(const std::string& line);

// path with this host's separator at its end; "" stays "".
std::string AddTrailingBackslash(const std::string& path);

}  // namespace vexa
