// libFuzzer target: the console's LIST and TEST jobs. Any bytes, as an archive, are listed and
// tested by the jobs of tarnel (with the password of the encrypted seeds); their lines go to a
// scratch file in place of standard output. TEST must end in exactly one outcome line, and that
// line must agree with the job's outcome.
#include <fcntl.h>
#include <unistd.h>

#include "app/console_output.h"
#include "app/tarnel.h"
#include "tests/fuzz/fuzz_archive.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;

std::string Printed() {
    return vexa::fuzz::Scratch() + "/stdout";
}

// The last line the job printed.
std::string LastLine() {
    vexa::TConsoleOutput::StdOut().Flush();
    std::string text = vexa::fuzz::ReadBytes(Printed());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') + 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // libFuzzer reports on standard error; the jobs' lines are not wanted there or anywhere.
    const int file = open(Printed().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (file < 0 || dup2(file, STDOUT_FILENO) < 0) std::abort();
    close(file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    const std::string archive = vexa::fuzz::Scratch() + "/archive.zip";
    vexa::fuzz::WriteBytes(archive, data, size);
    try {  // as tarnel's main reports what reaches it
        vexa::TMyTarnel list;
        list.SetPassword("secret");
        list.ListArchive(archive);
    } catch (const vexa::Exception&) {
    }
    if (ftruncate(STDOUT_FILENO, 0) != 0) std::abort();
    vexa::TMyTarnel test;
    test.SetPassword("secret");
    test.SetQuiet(true);
    test.TestArchive(archive);
    const std::string last = LastLine();
    if (last.starts_with("Finish:OK") != (test.Outcome() == 0)) {
        vexa::fuzz::Fail("TEST ended in \"" + last + "\" with outcome " +
                         std::to_string(test.Outcome()));
    }
    if (ftruncate(STDOUT_FILENO, 0) != 0) std::abort();
    return 0;
}
