// tarnel: runs one job per call, chosen by options, and prints its lines on standard output.
// The exit code is 0 unless -ExitCode asks for one that says what happened.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "app/command_line.h"
#include "app/console_output.h"
#include "app/tarnel.h"
#include "platform/platform.h"
#include "support/exceptions.h"
#include "support/printable_text.h"
#include "vexa/version.h"

namespace vexa {
namespace {

constexpr std::string_view kInputMissing = "FInputPath not exitssssss~~~";

// A FIFO would make the job wait for a writer, a device would be read without end.
void RefuseSpecialInput(const std::string& path) {
    if (!RegularFileExists(path))
        throw EFOpenError(Format("Cannot open file \"%s\". Not a regular file", path.c_str()));
}

// Without an output path a job would do nothing at all, or choose a place on its own.
void RequireOutput(const std::string& path) {
    if (path.empty()) throw EInOutError("No output path given (-o)", ENOENT);
}

// The option wins over the environment; the environment is the safer way, since other users
// can see a command line.
std::string ChosenPassword(const TCommandLine& line) {
    return line.Password.empty() ? EnvironmentVariable("TARNEL_PASSWORD") : line.Password;
}

// -Encrypt AES256|AES192|AES128|ZipCrypto as the writer's strength; AES256 when not given.
int ChosenEncryptStrength(const TCommandLine& line, bool havePassword) {
    const std::string& value = line.Encrypt;
    if (value.empty()) return 3;
    // Asking for encryption without a password must not quietly pack in the clear.
    if (!havePassword)
        throw EConvertError("-Encrypt needs a password (-Password or TARNEL_PASSWORD)");
    const std::string name = AsciiUpperCase(value);
    if (name == "AES256") return 3;
    if (name == "AES192") return 2;
    if (name == "AES128") return 1;
    if (name == "ZIPCRYPTO") return 0;
    throw EConvertError(Format(
        "Unknown encryption \"%s\" (-Encrypt AES256|AES192|AES128|ZipCrypto)", value.c_str()));
}

// -Split 100k|10m|2g|<bytes> as bytes (k, m, g count 1024s, as zip -s does); 0 when not given.
int64_t ChosenSplitSize(const TCommandLine& line) {
    const std::string& value = line.Split;
    if (value.empty()) return 0;
    const auto refuse = [&value]() -> int64_t {
        throw EConvertError(Format(
            "Invalid part size \"%s\" (-Split 100k, 10m, 2g or a number of bytes)", value.c_str()));
    };
    size_t digits = 0;
    while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
    if (digits == 0 || digits > 15 || value.size() > digits + 1) return refuse();
    int64_t size = std::stoll(value.substr(0, digits));
    if (value.size() > digits) {
        const char unit = static_cast<char>(value[digits] | 0x20);
        const int shift = unit == 'k' ? 10 : unit == 'm' ? 20 : unit == 'g' ? 30 : -1;
        if (shift < 0 || size > (INT64_MAX >> shift)) return refuse();
        size <<= shift;
    }
    if (size <= 0) return refuse();
    return size;
}

// -Threads <n>: 0 (also when not given) is one per core.
int ChosenThreads(const TCommandLine& line) {
    const std::string& value = line.Threads;
    if (value.empty()) return 0;
    if (value.size() > 4 || value.find_first_not_of("0123456789") != std::string::npos)
        throw EConvertError(
            Format("Invalid thread count \"%s\" (-Threads 0 for one per core, or 1 to 9999)",
                   value.c_str()));
    return std::stoi(value);
}

// -Links links|files: whether UNZIP writes symbolic-link entries as files holding their text.
bool ChosenLinksAsFiles(const TCommandLine& line) {
    const std::string value = AsciiUpperCase(line.Links);
    if (value.empty() || value == "LINKS") return false;
    if (value == "FILES") return true;
    throw EConvertError(
        Format("Unknown link handling \"%s\" (-Links links|files)", line.Links.c_str()));
}

// TARNEL_LOCK_WAIT=<seconds>: how long a run waits for another one writing the same archive;
// 600 when not set.
unsigned ChosenLockWait() {
    const std::string value = EnvironmentVariable("TARNEL_LOCK_WAIT");
    if (value.empty()) return 600;
    if (value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos)
        throw EConvertError(
            Format("Invalid TARNEL_LOCK_WAIT \"%s\" (seconds to wait for another run, 0 to 999999)",
                   value.c_str()));
    return static_cast<unsigned>(std::stoul(value));
}

// The stub of self-extracting programs lives beside tarnel.
std::string SfxStubPath() {
    const std::string stub = ExtractFilePath(ProgramFilePath()) + "tarnel-sfx";
    if (!RegularFileExists(stub))
        throw EFOpenError(
            Format("Cannot find the self-extracting stub \"%s\": tarnel-sfx belongs beside tarnel",
                   stub.c_str()));
    return stub;
}

void InputMissing(TMyTarnel& tarnel) {
    TConsoleOutput::StdOut().WriteLine(kInputMissing);
    tarnel.SetOutcome(ecJobFailed);
}

// The option values the action uses, checked before it starts; EConvertError names a bad one.
void ApplyOptionValues(const TCommandLine& line, TMyTarnel& tarnel) {
    const std::string password = ChosenPassword(line);
    tarnel.SetPassword(password);
    tarnel.SetThreads(ChosenThreads(line));
    tarnel.SetLinksAsFiles(ChosenLinksAsFiles(line));
    if (line.Action == "ZIP" || line.Action == "SFX" || line.Action == "FIX")
        tarnel.SetLockWaitSeconds(ChosenLockWait());
    // Repairing and copying need a file to read more than once.
    if (line.InputPath == "-" && (line.Action == "FIX" || line.Action == "COPYFILE"))
        throw EConvertError("-i - (standard input) is for UNZIP, LIST and TEST");
    if (line.Action != "ZIP" && line.Action != "SFX") return;
    tarnel.SetEncryptStrength(ChosenEncryptStrength(line, !password.empty()));
    // A self-extracting program is one file.
    if (line.Action == "SFX" && !line.Split.empty())
        throw EConvertError("-Split is for ZIP only: a self-extracting program is one file");
    tarnel.SetSplitSize(ChosenSplitSize(line));
    tarnel.SetPackLevel(line.Level);
}

void RunAction(const TCommandLine& line, TMyTarnel& tarnel) {
    const std::string& action = line.Action;
    if (action == "ZIP" || action == "SFX") {
        if (!DirectoryExists(line.InputPath)) return InputMissing(tarnel);
        RequireOutput(line.OutputPath);
        tarnel.ZipToFile(line.InputPath, line.OutputPath,
                         action == "SFX" ? SfxStubPath() : std::string());
        return;
    }
    // "-": the archive in one pass from standard input.
    if (line.InputPath == "-") {
        if (action == "LIST") return tarnel.ListStream();
        if (action == "TEST") return tarnel.TestStream();
        if (action == "UNZIP") {
            RequireOutput(line.OutputPath);
            return tarnel.UnZipStream(line.OutputPath);
        }
    }
    // Every other action reads one regular file.
    if (!FileExists(line.InputPath)) return InputMissing(tarnel);
    RefuseSpecialInput(line.InputPath);
    if (action == "LIST") return tarnel.ListArchive(line.InputPath);
    if (action == "TEST") return tarnel.TestArchive(line.InputPath);
    RequireOutput(line.OutputPath);
    if (action == "UNZIP") tarnel.unZipToFolder(line.InputPath, line.OutputPath);
    if (action == "FIX") tarnel.FixArchive(line.InputPath, line.OutputPath);
    if (action == "COPYFILE") tarnel.MyCopyFile(line.InputPath, line.OutputPath);
}

// Printing the failure may itself fail (standard output closed); there is nobody left to
// tell then. The message may quote a path or an entry's name.
void ReportFailure(std::string_view className, std::string_view message) {
    TConsoleOutput::StdOut().WriteLine(std::string(className) + ": " + PrintableText(message));
}

int Run(const TCommandLine& line) {
    if (line.Version) {
        TConsoleOutput::StdOut().WriteLine("tarnel " VEXA_VERSION_STRING);
        return ecSuccess;
    }
    if (line.Help || !line.UsageError.empty()) {
        if (!line.UsageError.empty()) Diagnose("tarnel: " + line.UsageError);
        Diagnose(UsageText());
        return line.Help ? ecSuccess : ecUsage;
    }
    // The archive alone goes to standard output; every line of the job to standard error.
    if (line.OutputPath == "-") TConsoleOutput::KeepStdOutForData();
    TMyTarnel tarnel;
    tarnel.SetCheckXML(!line.CheckXMLValue.empty());
    tarnel.SetQuiet(line.Quiet);
    tarnel.SetVerbose(line.Verbose);
    tarnel.SetAll(line.All);
    try {
        ApplyOptionValues(line, tarnel);
    } catch (const EConvertError& e) {
        // A bad value is the command line's fault, as an unknown option is.
        ReportFailure(e.ClassName(), e.Message());
        tarnel.SetOutcome(ecUsage);
        return tarnel.Outcome();
    }
    try {
        RunAction(line, tarnel);
    } catch (const Exception& e) {
        ReportFailure(e.ClassName(), e.Message());
        tarnel.SetOutcome(ecJobFailed);
    } catch (const std::bad_alloc&) {
        ReportFailure("EOutOfMemory", "Out of memory");
        tarnel.SetOutcome(ecJobFailed);
    } catch (const std::exception& e) {
        ReportFailure("Exception", e.what());
        tarnel.SetOutcome(ecJobFailed);
    }
    return tarnel.Outcome();
}

}  // namespace
}  // namespace vexa

int main(int argc, char** argv) {
    // A closed pipe must show up as a failed write (which the output then ignores), not end
    // the process in the middle of a job.
    std::signal(SIGPIPE, SIG_IGN);
    const std::span<char* const> args(argv + 1, argc > 0 ? static_cast<size_t>(argc - 1) : 0);
    const vexa::TCommandLine line = vexa::ParseCommandLine(args);
    const int outcome = vexa::Run(line);
    vexa::TConsoleOutput::StdOut().Flush();
    return line.ExitCodes ? outcome : 0;
}
