#include "app/tarnel.h"

#include <new>
#include <string>

#include "app/console_output.h"
#include "engine/vexa_unpack.h"

namespace vexa {

// Reports its own outcome, "Finish:OK" or "Failed:" and the message, and lets no exception
// of the engine or the platform through.
namespace {

// "2 entries failed, first: a/b.txt (CRC error)": how many, and the first one by name.
std::string FailedEntriesLine(const TVexaUnpack& Unpack) {
    const int n = Unpack.FailedEntryCount();
    const TEntryFailure& first = Unpack.FirstFailedEntry();
    return std::to_string(n) + (n == 1 ? " entry" : " entries") + " failed, first: " + first.Name +
           " (" + first.Reason + ")";
}

}  // namespace

void TMyTarnel::unZipToFolder(const std::string& fromFile, const std::string& toFolder) {
    std::string failure;
    try {
        TVexaUnpack unpack;
        unpack.SetDoProcessMessages(false);
        unpack.OnTotalPercentDone = [this](TVexaUnpack* Sender, int Percent) {
            onProgress(Sender, Percent);
        };
        unpack.SetZipName(fromFile);
        unpack.SetOverwriteMode(Always);
        unpack.SetDoAll(true);
        unpack.SetDestDir(toFolder);
        unpack.SetRecreateDirs(true);
        unpack.SetRetainAttributes(true);
        unpack.SetPassword(FPassword);
        unpack.UnZip();
        if (unpack.FailedEntryCount() > 0) failure = FailedEntriesLine(unpack);
    } catch (const Exception& e) {
        failure = e.Message();
    } catch (const std::bad_alloc&) {
        failure = "Out of memory";
    }
    TConsoleOutput::StdOut().WriteLine(failure.empty() ? std::string("Finish:OK")
                                                       : "Failed:" + failure);
}

void TMyTarnel::onProgress(const void* /*Sender*/, int Percent) {
    TConsoleOutput::StdOut().WriteLine(std::to_string(Percent));
}

}  // namespace vexa
