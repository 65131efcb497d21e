#include "app/command_line.h"

#include <array>

#include "platform/platform.h"

namespace vexa {

namespace {

constexpr std::array<std::string_view, 9> kValueOptions = {
    "-Action", "-i", "-o", "-checkXML", "-Password", "-Encrypt", "-Split", "-Threads", "-Level"};
constexpr std::array<std::string_view, 4> kSwitches = {"-ExitCode", "-Quiet", "-Verbose", "-All"};
constexpr std::array<std::string_view, 7> kActions = {"ZIP",  "UNZIP", "COPYFILE", "LIST",
                                                      "TEST", "FIX",   "SFX"};

bool IsValueOption(std::string_view arg) {
    for (const std::string_view name : kValueOptions)
        if (AsciiUpperCase(arg.substr(0, name.size())) == AsciiUpperCase(name)) return true;
    return false;
}

bool IsSwitch(std::string_view arg, std::string_view name) {
    return AsciiUpperCase(arg) == AsciiUpperCase(name);
}

bool IsHelp(std::string_view arg) {
    return arg == "-h" || arg == "--help" || arg == "-?" || IsSwitch(arg, "-help");
}

bool KnownAction(const std::string& action) {
    for (const std::string_view a : kActions)
        if (action == a) return true;
    return false;
}

// Walks the arguments as option-value pairs and switches; the first that is neither.
std::string FirstUnknownArgument(std::span<char* const> args, TCommandLine& line) {
    std::string unknown;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (IsHelp(arg)) {
            line.Help = true;
        } else if (arg == "--version") {
            line.Version = true;
        } else if (IsSwitch(arg, "-ExitCode")) {
            line.ExitCodes = true;
        } else if (IsSwitch(arg, "-Quiet")) {
            line.Quiet = true;
        } else if (IsSwitch(arg, "-Verbose")) {
            line.Verbose = true;
        } else if (IsSwitch(arg, "-All")) {
            line.All = true;
        } else if (IsValueOption(arg)) {
            ++i;  // its value, whatever it looks like
        } else if (unknown.empty()) {
            unknown = arg;
        }
    }
    return unknown;
}

}  // namespace

std::string FindOptionValue(std::span<char* const> args, std::string_view name) {
    const std::string wanted = AsciiUpperCase(name);
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (AsciiUpperCase(arg.substr(0, name.size())) == wanted) return args[i + 1];
    }
    return {};
}

TCommandLine ParseCommandLine(std::span<char* const> args) {
    TCommandLine line;
    line.Action = AsciiUpperCase(FindOptionValue(args, "-Action"));
    line.InputPath = FindOptionValue(args, "-i");
    line.OutputPath = FindOptionValue(args, "-o");
    line.CheckXMLValue = FindOptionValue(args, "-checkXML");
    line.Password = FindOptionValue(args, "-Password");
    line.Encrypt = FindOptionValue(args, "-Encrypt");
    line.Split = FindOptionValue(args, "-Split");
    line.Threads = FindOptionValue(args, "-Threads");
    const std::string level = FindOptionValue(args, "-Level");
    const bool levelValid =
        level.empty() || (level.size() == 1 && level[0] >= '0' && level[0] <= '9');
    if (!level.empty() && levelValid) line.Level = level[0] - '0';
    if (args.empty()) line.Help = true;
    const std::string unknown = FirstUnknownArgument(args, line);
    if (line.Help || line.Version) return line;
    if (!unknown.empty())
        line.UsageError = "unknown option or argument: " + unknown;
    else if (line.Action.empty())
        line.UsageError = "no action given (-Action)";
    else if (!KnownAction(line.Action))
        line.UsageError = "unknown action: " + line.Action;
    else if (!levelValid)
        line.UsageError = "invalid level: " + level + " (-Level 0 stores, 1 to 9 deflate)";
    return line;
}

std::string UsageText() {
    return R"(Usage: tarnel -Action <action> -i <input> -o <output> [options]

Actions:
  ZIP       pack a folder into an archive (an existing archive is updated)
              tarnel -Action ZIP -i photos -o photos.zip
  UNZIP     unpack an archive into a folder
              tarnel -Action UNZIP -i photos.zip -o photos
  COPYFILE  copy one file
              tarnel -Action COPYFILE -i big.iso -o copy.iso
  LIST      list the entries of an archive (no -o)
              tarnel -Action LIST -i photos.zip
  TEST      check every entry of an archive (no -o)
              tarnel -Action TEST -i photos.zip
  FIX       write the intact entries of a damaged archive into a new one
              tarnel -Action FIX -i broken.zip -o repaired.zip
  SFX       pack a folder into a self-extracting program (needs tarnel-sfx beside tarnel)
              tarnel -Action SFX -i photos -o photos-setup

Options:
  -i <path>        the input: folder (ZIP, SFX), archive (UNZIP, LIST, TEST, FIX) or file
                   (COPYFILE)
  -o <path>        the output: archive (ZIP, FIX), folder (UNZIP), program (SFX) or copy
                   (COPYFILE)
  -checkXML <any>  ZIP and SFX: insist on playerconfig.xml or slideconfig.xml in the folder
  -Password <text> the password of encrypted entries (ZIP, UNZIP, TEST); better: set it in
                   the environment variable TARNEL_PASSWORD, which other users cannot see
  -Encrypt <kind>  ZIP and SFX: AES256 (the default with a password), AES192, AES128, ZipCrypto
  -Split <size>    ZIP only: write a set of split files of at most that size each (100k,
                   10m, 2g or bytes): out.z01, out.z02 ... out.zip, which UNZIP, zip -s 0
                   and 7-Zip read through out.zip; the set is always written anew
  -Level <0-9>     ZIP and SFX: 0 stores every file, 1 deflates fastest, 9 smallest (6 by
                   default); a file deflate would not make smaller is stored
  -Threads <n>     ZIP and UNZIP: threads to work on (0, the default: one per core; 1: all
                   on one thread; UNZIP decodes ahead on others only with 2 or more); the
                   output and the percentage lines are the same
  -All             ZIP and SFX: pack the whole tree (every file, hidden ones, empty folders,
                   symbolic links as links), as zip -r does
  -Quiet           no percentage lines
  -Verbose         one line per entry on standard error (added, skipped, failed, and why)
  -ExitCode        let the exit code say what happened (see below)
  -h, --help, -?   this text;  --version  the version

Option names match by prefix and in any case (-input works as -i). Standard output carries
one percentage per line while a job runs; UNZIP, TEST and FIX end with "Finish:OK" or
"Failed:<message>", and a job that cannot start prints "<ErrorClass>: <message>".

Exit codes: always 0, unless -ExitCode is given:
  0 success, 1 some entries failed or were left out, 2 the job failed, 3 usage error.
)";
}

}  // namespace vexa
