// tarnel: runs one job per call, chosen by options, and prints its lines on standard output.
// The exit code is always 0; callers read the lines.
#include <cerrno>
#include <csignal>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "app/console_output.h"
#include "app/tarnel.h"
#include "platform/platform.h"
#include "support/exceptions.h"

namespace vexa {
namespace {

constexpr std::string_view kInputMissing = "FInputPath not exitssssss~~~";

// The value after the first argument that starts with name (ASCII case folded); "" when no
// argument matches or the match is the last argument. The first match wins even when it is
// the value of another option.
std::string FindOptionValue(std::span<char* const> args, std::string_view name) {
    const std::string wanted = AsciiUpperCase(name);
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (AsciiUpperCase(arg.substr(0, name.size())) == wanted) return args[i + 1];
    }
    return {};
}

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
std::string ChosenPassword(std::span<char* const> args) {
    const std::string option = FindOptionValue(args, "-Password");
    return option.empty() ? EnvironmentVariable("TARNEL_PASSWORD") : option;
}

// -Encrypt AES256|AES192|AES128|ZipCrypto as the writer's strength; AES256 when not given.
int ChosenEncryptStrength(std::span<char* const> args, bool havePassword) {
    const std::string value = FindOptionValue(args, "-Encrypt");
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

void RunAction(std::span<char* const> args) {
    const std::string ActionName = FindOptionValue(args, "-Action");
    const std::string InputPath = FindOptionValue(args, "-i");
    const std::string OutputPath = FindOptionValue(args, "-o");
    const std::string CheckXMLValue = FindOptionValue(args, "-checkXML");

    TMyTarnel tarnel;
    tarnel.SetCheckXML(!CheckXMLValue.empty());
    auto& out = TConsoleOutput::StdOut();
    const std::string action = AsciiUpperCase(ActionName);
    const std::string password = ChosenPassword(args);
    tarnel.SetPassword(password);
    if (action == "ZIP") {
        tarnel.SetEncryptStrength(ChosenEncryptStrength(args, !password.empty()));
        if (!DirectoryExists(InputPath)) return out.WriteLine(kInputMissing);
        RequireOutput(OutputPath);
        tarnel.ZipToFile(InputPath, OutputPath);
    } else if (action == "UNZIP") {
        if (!FileExists(InputPath)) return out.WriteLine(kInputMissing);
        RefuseSpecialInput(InputPath);
        RequireOutput(OutputPath);
        tarnel.unZipToFolder(InputPath, OutputPath);
    } else if (action == "COPYFILE") {
        if (!FileExists(InputPath)) return out.WriteLine(kInputMissing);
        RefuseSpecialInput(InputPath);
        RequireOutput(OutputPath);
        tarnel.MyCopyFile(InputPath, OutputPath);
    }
}

// Printing the failure may itself fail (standard output closed); there is nobody left to
// tell then, and the exit code stays 0.
void ReportFailure(std::string_view className, std::string_view message) {
    try {
        auto& out = TConsoleOutput::StdOut();
        out.WriteLine(std::string(className) + ": " + std::string(message));
        out.Flush();
    } catch (const std::exception&) {
    }
}

}  // namespace
}  // namespace vexa

int main(int argc, char** argv) {
    // A closed pipe must show up as a failed write, not end the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    const std::span<char* const> args(argv + 1, argc > 0 ? static_cast<size_t>(argc - 1) : 0);
    try {
        vexa::RunAction(args);
        vexa::TConsoleOutput::StdOut().Flush();
    } catch (const vexa::Exception& e) {
        vexa::ReportFailure(e.ClassName(), e.Message());
    } catch (const std::bad_alloc&) {
        vexa::ReportFailure("EOutOfMemory", "Out of memory");
    } catch (const std::exception& e) {
        vexa::ReportFailure("Exception", e.what());
    }
    return 0;
}
