// The ZIP job: the folder's files, gathered by this job's own walk, go to one writer that
// stores them relative to the folder. Its standard output is the writer's percentage lines
// (and the configuration-file message when that check fails); a file left out because it
// cannot be read, or one that shrank while it was packed, gets a line on standard error.
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/console_output.h"
#include "app/tarnel.h"
#include "engine/vexa_pack.h"
#include "platform/platform.h"
#include "support/dir_search.h"
#include "support/exceptions.h"
#include "support/printable_text.h"
#include "support/stream.h"

namespace vexa {

namespace {

constexpr THandle kStdOutHandle = 1;
constexpr std::string_view kConfigFileMissing = "playerconfig.xml or slideconfig.xml  not exits!!";

std::string SkipReasonText(TSkipReason reason, const std::string& name) {
    switch (reason) {
        case srFileOpenError:
            return FileExists(name) && !RegularFileExists(name) ? "it is not a regular file"
                                                                : "it cannot be opened";
        case srNoOverwrite:
            return "another file has the same name in the archive";
        default:
            return "it was left out";
    }
}

bool HoldsConfigFile(const std::vector<std::string>& list) {
    for (const std::string& path : list) {
        const std::string name = LowerCase(ExtractFileName(path));
        if (name == "playerconfig.xml" || name == "slideconfig.xml") return true;
    }
    return false;
}

}  // namespace

std::string AddTrailingBackslash(const std::string& path) {
    if (path.empty() || path.back() == PathDelim) return path;
    return path + PathDelim;
}

namespace {

// Under -Verbose: what the dot rule leaves out, a folder taken for a file or a file taken
// for a folder. Only then is a name looked at here.
void TellLeftOut(const std::string& path, bool takenForFile) {
    if (DirectoryExists(path) != takenForFile) return;
    Diagnose("skipped " + path +
             (takenForFile ? ": a folder with a dot in its name"
                           : ": a file without a dot in its name") +
             " is left out (-All packs it)");
}

// The names alone decide, so the walk never looks at a file: the one look at each is the
// writer's.
void CollectFilesOnce(const std::string& folder, std::vector<std::string>& list,
                      const std::string& mask, TWalkedFolders& walked, bool verbose) {
    const std::string dir = AddTrailingBackslash(folder);
    for (const std::string& name : FindNames(dir + mask)) {
        // The dot alone decides: a name with one is a file, any other a folder. Links are
        // followed, so a folder already walked (a link up the tree) is not walked again.
        const bool file = name.find('.') != std::string::npos;
        if (verbose) TellLeftOut(dir + name, file);
        if (file)
            list.push_back(dir + name);
        else if (walked.FirstVisit(dir + name))
            CollectFilesOnce(dir + name, list, "*.*", walked, verbose);
    }
}

}  // namespace

void TMyTarnel::CollectFiles(const std::string& folder, std::vector<std::string>& list,
                             const std::string& mask) {
    TWalkedFolders walked;
    walked.FirstVisit(folder);
    CollectFilesOnce(folder, list, mask, walked, FVerbose);
}

void TMyTarnel::CollectEverything(const std::string& folder, std::vector<std::string>& list) {
    const std::string dir = AddTrailingBackslash(folder);
    for (const std::string& name : FindNames(dir + "*")) {
        const std::string path = dir + name;
        if (!IsSymLink(path) && DirectoryExists(path)) {
            list.push_back(path + PathDelim);
            CollectEverything(path, list);
        } else {
            list.push_back(path);
        }
    }
}

// An archive is no text for a terminal, as Info-ZIP's zip holds too.
void TMyTarnel::ZipToStandardOutput(TVexaPack& zipper) {
    if (HandleIsTerminal(kStdOutHandle))
        throw EInOutError(
            "Standard output is a terminal: -o - writes the archive to a pipe or a file "
            "(-o - > a.zip)",
            ENOTTY);
    THandleStream out(kStdOutHandle);
    zipper.SetOnePassOutput(&out);
    zipper.Zip();
}

void TMyTarnel::ZipToFile(const std::string& fromFolder, const std::string& toFile,
                          const std::string& sfxStub) {
    std::vector<std::string> list;
    auto zipper = std::make_unique<TVexaPack>();
    zipper->OnTotalPercentDone = [this](TVexaUnpack* Sender, int Percent) {
        onProgress(Sender, Percent);
    };
    zipper->SetDoProcessMessages(false);
    zipper->SetOEMConvert(oemUtf8Names);
    zipper->SetStoreIncompressible(true);
    zipper->SetPackLevel(FPackLevel);
    zipper->OnSkippingFile = [this](TVexaUnpack*, TSkipReason reason, const std::string& name, int,
                                    bool&) {
        Diagnose("Skipped " + PrintableText(name) + ": " + SkipReasonText(reason, name));
        SetOutcome(ecEntriesFailed);
    };
    if (FVerbose) {
        zipper->OnEndZip = [](TVexaPack*, const std::string& name, int64_t, int64_t, int64_t) {
            Diagnose("added " + PrintableText(name));
        };
    }
    // The writer's messages (a file that shrank while it was read) need no answer.
    zipper->OnHandleMessage = [](TVexaUnpack*, int, const std::string& text, const std::string&,
                                 uint32_t, int&) { Diagnose(PrintableText(text)); };

    if (FAll) {
        CollectEverything(fromFolder, list);
        zipper->SetStoreSymLinks(true);
        zipper->SetIncludeHiddenFiles(true);
        zipper->SetIncludeSysFiles(true);  // to be told why each is left out
    } else {
        CollectFiles(fromFolder, list, "*.*");
    }
    if (FCheckXML && !HoldsConfigFile(list)) {
        TConsoleOutput::StdOut().WriteLine(kConfigFileMissing);
        SetOutcome(ecJobFailed);
        return;
    }

    const bool toStdOut = toFile == "-";
    if (!toStdOut) zipper->SetZipName(toFile);
    zipper->SetAddDirEntriesOnRecurse(true);
    zipper->FilesList().insert(zipper->FilesList().end(), list.begin(), list.end());
    zipper->SetRootDir(AddTrailingBackslash(fromFolder));
    zipper->SetDoAll(true);
    zipper->SetRelativePaths(true);  // also StorePaths and Recurse
    zipper->SetAddDirEntriesOnRecurse(true);
    zipper->SetPassword(FPassword);
    zipper->SetThreads(FThreads);
    zipper->SetLockWaitSeconds(FLockWaitSeconds);
    zipper->SetEncryptStrength(static_cast<TEncryptStrength>(FEncryptStrength));
    if (FSplitSize > 0) {
        zipper->MultiZipInfo().SetBlockSize(FSplitSize);
        zipper->SetMultiMode(mmBlocks);
    }
    if (toStdOut)
        ZipToStandardOutput(*zipper);
    else if (sfxStub.empty())
        zipper->Zip();
    else
        zipper->MakeNewSFX(sfxStub, toFile, nullptr, 0);
}

}  // namespace vexa
