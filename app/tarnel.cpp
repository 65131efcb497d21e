/*
 * Unpacks or tests an archive through the engine's reader and reports the result as lines of text.
 * unZipToFolder and TestArchive each hand a lambda to RunReaderJob, which makes the reader;
 * RunArchiveJob then sets its events, archive name and password, runs the lambda and turns failed
 * entries into a message. PrintOutcomeOf encloses all of this and prints the closing line. The
 * settings are read while a job runs, so they must be set before it starts.
 */
#include "app/tarnel.h"

#include <functional>
#include <new>
#include <string>

#include "app/command_line.h"
#include "app/console_output.h"
#include "engine/vexa_unpack.h"
#include "support/printable_text.h"

namespace vexa {

namespace {

// "2 entries failed, first: a/b.txt (CRC error)": how many, and the first one by name.
std::string FailedEntriesLine(const TVexaUnpack& Unpack) {
    // RunArchiveJob calls this only when the count is not zero, so there is a first entry to ask
    // for.
    const int n = Unpack.FailedEntryCount();
    const TEntryFailure& first = Unpack.FirstFailedEntry();
    return std::to_string(n) + (n == 1 ? " entry" : " entries") +
           " failed, first: " + PrintableText(first.Name) + " (" + PrintableText(first.Reason) +
           ")";
}

std::string SkipReasonText(TSkipReason reason) {
    switch (reason) {
        case srBadPassword:
            return "no password opens it";
        case srNoOverwrite:
            return "a file of that name is kept";
        case srCreateError:
        case srFileOpenError:
            return "its file cannot be created";
        case srBadData:
            return "its data cannot be used";
        default:
            return "left out";
    }
}

}  // namespace

// A failed write is dropped, because this runs inside engine events, where an exception could cost
// the whole job for one lost line.
void Diagnose(const std::string& line) {
    try {
        TConsoleOutput::StdErr().WriteLine(line);
    } catch (const Exception&) {
    }
}

void TMyTarnel::Verbose(const std::string& line) const {
    if (FVerbose) Diagnose(line);
}

// Runs one job on a fresh reader of the archive and reports its own outcome, "Finish:OK" or
// "Failed:" and the message; no exception of the engine or the platform gets through.
void TMyTarnel::RunReaderJob(const std::string& fromFile,
                             const std::function<void(TVexaUnpack&)>& job) {
    TVexaUnpack unpack;
    RunArchiveJob(unpack, fromFile, job);
}

void TMyTarnel::RunArchiveJob(TVexaUnpack& component, const std::string& fromFile,
                              const std::function<void(TVexaUnpack&)>& job,
                              bool FailedEntriesFail) {
    PrintOutcomeOf([&]() -> std::string {
        component.SetDoProcessMessages(false);
        component.OnTotalPercentDone = [this](TVexaUnpack* Sender, int Percent) {
            onProgress(Sender, Percent);
        };
        if (FVerbose) {
            component.OnEntryFailed = [this](TVexaUnpack*, const TEntryFailure& f) {
                Verbose("failed " + PrintableText(f.Name) + ": " + PrintableText(f.Reason));
            };
        }
        // Name and password go in before the job, which starts reading at once.
        component.SetZipName(fromFile);
        component.SetPassword(FPassword);
        job(component);
        // An empty string means success. Without FailedEntriesFail, failed entries change neither
        // the line nor the outcome here.
        if (!FailedEntriesFail || component.FailedEntryCount() == 0) return {};
        // Set here because PrintOutcomeOf records an outcome only for exceptions, not for a
        // returned message.
        SetOutcome(ecEntriesFailed);
        return FailedEntriesLine(component);
    });
}

void TMyTarnel::PrintOutcomeOf(const std::function<std::string()>& job) {
    std::string failure;
    try {
        failure = job();
    } catch (const Exception& e) {
        failure = PrintableText(e.Message());  // it may quote a name
        SetOutcome(ecJobFailed);
    } catch (const std::bad_alloc&) {
        failure = "Out of memory";
        SetOutcome(ecJobFailed);
    }
    // The text alone picks the line: "1 entry failed, first: a.txt (CRC error)" prints as
    // "Failed:1 entry failed, first: a.txt (CRC error)".
    TConsoleOutput::StdOut().WriteLine(failure.empty() ? std::string("Finish:OK")
                                                       : "Failed:" + failure);
}

void TMyTarnel::unZipToFolder(const std::string& fromFile, const std::string& toFolder) {
    RunReaderJob(fromFile, [&](TVexaUnpack& unpack) {
        if (FVerbose) {
            unpack.OnEndUnZip = [this](TVexaUnpack*, int, const std::string& name) {
                Verbose("extracted " + PrintableText(name));
            };
            // Reports only: the bool the engine passes by reference stays as it came.
            unpack.OnSkippingFile = [this](TVexaUnpack*, TSkipReason reason,
                                           const std::string& name, int, bool&) {
                Verbose("skipped " + PrintableText(name) + ": " + SkipReasonText(reason));
            };
        }
        unpack.SetOverwriteMode(Always);
        unpack.SetDoAll(true);
        unpack.SetDestDir(toFolder);
        unpack.SetRecreateDirs(true);
        unpack.SetRetainAttributes(true);
        unpack.SetThreads(FThreads);
        unpack.SetExtractLinksAsFiles(FLinksAsFiles);
        // Comes last, since the setters above must be in place when extraction starts.
        unpack.UnZip();
    });
}

void TMyTarnel::TestArchive(const std::string& fromFile) {
    RunReaderJob(fromFile, [](TVexaUnpack& unpack) { unpack.CheckArchive(); });
}

void TMyTarnel::onProgress(const void* /*Sender*/, int Percent) {
    // Quiet mutes only the percentages; PrintOutcomeOf still writes its closing line.
    if (!FQuiet) TConsoleOutput::StdOut().WriteLine(std::to_string(Percent));
}

}  // namespace vexa
