// The console program's command line: options with a value are found by name prefix, in any
// case and order, as they always were, and the word after one is its value whatever it looks
// like; the switches stand alone. What is not an option of the program, and an option
// without its value, is a usage error.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vexa {

struct TCommandLine {
    std::string Action;  // upper case
    std::string InputPath;
    std::string OutputPath;
    std::string CheckXMLValue;
    std::string Password;  // -Password; the environment's TARNEL_PASSWORD is the job's affair
    std::string Encrypt;
    std::string Split;       // -Split: the size of split parts, as given
    std::string Threads;     // -Threads: worker threads, as given
    std::string Links;       // -Links: how UNZIP restores symbolic links, as given
    std::string LevelValue;  // -Level, as given
    int Level = 6;           // -Level: the deflate level, 0 (store) to 9
    bool Help = false;       // -h, --help, -?, or no arguments at all
    bool Version = false;    // --version
    bool ExitCodes = false;
    bool Quiet = false;
    bool Verbose = false;
    bool All = false;
    // Set when the line cannot be run: what is wrong, for the usage text.
    std::string UsageError;
};

TCommandLine ParseCommandLine(std::span<char* const> args);

// What the program does and how to call it, for standard error.
std::string UsageText();

// Exit codes under -ExitCode; without it the code is always 0.
enum TExitCode { ecSuccess = 0, ecEntriesFailed = 1, ecJobFailed = 2, ecUsage = 3 };

}  // namespace vexa
