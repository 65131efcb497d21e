/*
 * Turns the program's arguments into a TCommandLine and holds the usage text. ParseCommandLine
 * lets ReadArguments fill the fields word by word, then puts the action in upper case and checks
 * it, the level and the output against each other. Nothing is thrown for a bad line: the first
 * problem found ends up in UsageError, which the caller must look at before running a job. Values
 * such as Threads, Split and Encrypt are stored as typed and not checked here.
 */
#include "app/command_line.h"

#include <array>

#include "platform/platform.h"
#include "support/printable_text.h"

namespace vexa {

namespace {

// The options that take the next word as their value, and where it goes.
struct TValueOption {
    // Compared without regard to case, as the beginning of an argument.
    std::string_view Name;
    std::string TCommandLine::*Value;
};
// The array size must equal the number of rows. A spare row would have an empty Name, which is a
// prefix of every argument, and a null Value to write through. A new name must not begin with an
// existing one: "-index" would be taken as "-i".
constexpr std::array<TValueOption, 10> kValueOptions = {{
    {"-Action", &TCommandLine::Action},
    {"-i", &TCommandLine::InputPath},
    {"-o", &TCommandLine::OutputPath},
    {"-checkXML", &TCommandLine::CheckXMLValue},
    {"-Password", &TCommandLine::Password},
    {"-Encrypt", &TCommandLine::Encrypt},
    {"-Split", &TCommandLine::Split},
    {"-Threads", &TCommandLine::Threads},
    {"-Links", &TCommandLine::Links},
    {"-Level", &TCommandLine::LevelValue},
}};
// Kept in upper case, because KnownAction compares exactly with an action that is already
// upper-cased.
constexpr std::array<std::string_view, 7> kActions = {"ZIP",  "UNZIP", "COPYFILE", "LIST",
                                                      "TEST", "FIX",   "SFX"};

// The option an argument names by prefix (no two names share one); nullptr for none.
const TValueOption* ValueOptionNamed(std::string_view arg) {
    // Cuts the argument to the length of each name before comparing, so "-input" is cut to "-i"
    // and matches. An argument shorter than the name stays short and does not: "-Act" is not
    // "-Action".
    for (const TValueOption& option : kValueOptions)
        if (AsciiUpperCase(arg.substr(0, option.Name.size())) == AsciiUpperCase(option.Name))
            return &option;
    return nullptr;
}

// Unlike value options, a switch must match in full: "-quiet" is "-Quiet", "-Quietly" is not.
bool IsSwitch(std::string_view arg, std::string_view name) {
    return AsciiUpperCase(arg) == AsciiUpperCase(name);
}

// Only "-help" is accepted in any case; "-H" and "--HELP" are not help.
bool IsHelp(std::string_view arg) {
    return arg == "-h" || arg == "--help" || arg == "-?" || IsSwitch(arg, "-help");
}

bool KnownAction(const std::string& action) {
    for (const std::string_view a : kActions)
        if (action == a) return true;
    return false;
}

// A stand-alone switch sets its flag; false when arg is none.
bool TakeSwitch(std::string_view arg, TCommandLine& line) {
    // Runs before the prefix search, so a switch may begin like a value option and still be
    // recognised.
    if (IsHelp(arg))
        line.Help = true;
    else if (arg == "--version")
        line.Version = true;
    else if (IsSwitch(arg, "-ExitCode"))
        line.ExitCodes = true;
    else if (IsSwitch(arg, "-Quiet"))
        line.Quiet = true;
    else if (IsSwitch(arg, "-Verbose"))
        line.Verbose = true;
    else if (IsSwitch(arg, "-All"))
        line.All = true;
    else
        return false;
    return true;
}

// Walks the arguments from the left: a switch stands alone, an option takes the next word as
// its value whatever that word looks like (a path or a password may start with '-'), and the
// first time an option is given counts. The first thing wrong is kept for the usage text.
void ReadArguments(std::span<char* const> args, TCommandLine& line) {
    // Remembers which options were seen, apart from their values, so that an empty first value
    // still counts: after -o "" a later -o x changes nothing.
    std::array<bool, kValueOptions.size()> given{};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (TakeSwitch(arg, line)) continue;
        const TValueOption* option = ValueOptionNamed(arg);
        std::string problem;
        // A problem does not end the loop, so a -h or --version further along is still found.
        if (option == nullptr) {
            problem = "unknown option or argument: " + std::string(arg);
        } else if (i + 1 == args.size()) {
            problem = "option " + std::string(arg) + " needs a value";
        } else {
            // The option points into kValueOptions, so the distance from its start is the row
            // number: "-o" gives slot 2.
            const auto slot = static_cast<size_t>(option - kValueOptions.data());
            if (!given[slot]) line.*(option->Value) = args[i + 1];
            given[slot] = true;
            // Steps over the value, also when a repeated option's value was ignored; otherwise
            // that word would be read as an argument itself.
            ++i;
        }
        if (line.UsageError.empty() && !problem.empty()) line.UsageError = PrintableText(problem);
    }
}

// -Level: one digit, 0 (store) to 9; the default when not given.
bool ReadLevel(TCommandLine& line) {
    const std::string& level = line.LevelValue;
    // Leaves Level at its initial 6; an empty value given explicitly ends here too.
    if (level.empty()) return true;
    // The length test turns away "10" and "-1" before the single character is checked against the
    // digits.
    if (level.size() != 1 || level[0] < '0' || level[0] > '9') return false;
    line.Level = level[0] - '0';
    return true;
}

}  // namespace

TCommandLine ParseCommandLine(std::span<char* const> args) {
    TCommandLine line;
    if (args.empty()) line.Help = true;
    ReadArguments(args, line);
    // Done before any return, so callers get an upper-case action in every case and can compare it
    // directly.
    line.Action = AsciiUpperCase(line.Action);
    // Help and version win over mistakes elsewhere: "-h -bogus" shows the help as a success, not
    // as a usage error.
    if (line.Help || line.Version) {
        line.UsageError.clear();
        return line;
    }
    if (!line.UsageError.empty()) return line;
    // The first failing test decides the message. ReadLevel is more than a test: it also stores
    // the number in Level, and it runs for every known action, even those that do not use a level.
    if (line.Action.empty())
        line.UsageError = "no action given (-Action)";
    else if (!KnownAction(line.Action))
        line.UsageError = PrintableText("unknown action: " + line.Action);
    else if (!ReadLevel(line))
        line.UsageError = PrintableText("invalid level: " + line.LevelValue +
                                        " (-Level 0 stores, 1 to 9 deflate)");
    else if (line.OutputPath == "-" && (line.Action != "ZIP" || !line.Split.empty()))
        line.UsageError =
            "-o - writes a ZIP archive to standard output: for -Action ZIP only, without -Split";
    return line;
}

std::string UsageText() {
    // The raw string starts right after the parenthesis, so the text has no blank first line, and
    // its line breaks and quotes appear exactly as typed.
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
                   (COPYFILE); "-i -" (UNZIP, LIST, TEST) reads the archive from standard
                   input in one pass, as it arrives: cat a.zip | tarnel -Action TEST -i -
  -o <path>        the output: archive (ZIP, FIX), folder (UNZIP), program (SFX) or copy
                   (COPYFILE); -o - sends ZIP's archive to standard output in one pass
                   (the percentage lines then go to standard error)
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
  -Links <how>     UNZIP: "links" (the default) makes each symbolic-link entry a link when
                   its target stays inside the output folder (one leading out fails);
                   "files" writes the link's text as a file instead
  -All             ZIP and SFX: pack the whole tree (every file, hidden ones, empty folders,
                   symbolic links as links), as zip -r does
  -Quiet           no percentage lines
  -Verbose         one line per entry on standard error (added, skipped, failed, and why)
  -ExitCode        let the exit code say what happened (see below)
  -h, --help, -?   this text;  --version  the version

Option names match by prefix and in any case (-input works as -i); the word after an option
is its value, even when it starts with '-'. Standard output carries
one percentage per line while a job runs; UNZIP, TEST and FIX end with "Finish:OK" or
"Failed:<message>", and a job that cannot start prints "<ErrorClass>: <message>".

Exit codes: always 0, unless -ExitCode is given:
  0 success, 1 some entries failed or were left out, 2 the job failed, 3 usage error.
)";
}

}  // namespace vexa
