// tarnel-sfx: the program in front of a self-extracting archive. Run, it unpacks the archive
// appended to its own file into the current folder, or the folder given as its one argument,
// with the lines of tarnel's UNZIP: one percentage per line, then "Finish:OK" or
// "Failed:<message>". The password of encrypted entries comes from TARNEL_PASSWORD. The exit
// code says what happened: 0 done, 1 some entries failed, 2 the job failed, 3 usage.
#include <csignal>
#include <string>
#include <string_view>

#include "app/command_line.h"
#include "app/console_output.h"
#include "app/tarnel.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    using namespace vexa;
    std::signal(SIGPIPE, SIG_IGN);
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (argc > 2 || first == "-h" || first == "--help") {
        Diagnose("Usage: " + std::string(argc > 0 ? argv[0] : "program") +
                 " [folder]\nUnpacks the archive this program carries into the folder (default: "
                 "the current folder).");
        return argc > 2 ? ecUsage : ecSuccess;
    }
    TMyTarnel tarnel;
    tarnel.SetPassword(EnvironmentVariable("TARNEL_PASSWORD"));
    const std::string self = ProgramFilePath();
    if (self.empty()) {
        TConsoleOutput::StdOut().WriteLine("Failed:cannot find this program's own file");
        tarnel.SetOutcome(ecJobFailed);
    } else {
        tarnel.unZipToFolder(self, argc == 2 ? std::string(first) : GetCurrentDir());
    }
    TConsoleOutput::StdOut().Flush();
    return tarnel.Outcome();
}
