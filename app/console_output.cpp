/*
 * Collects lines in memory and passes them to a file descriptor, through one shared object per
 * destination.
 */
#include "app/console_output.h"

#include "platform/platform.h"

namespace vexa {

namespace {
bool gStdOutKeptForData = false;
}  // namespace

TConsoleOutput& TConsoleOutput::StdOut() {
    // Each object has its own pending text and last line, even the two that write to descriptor 2.
    static TConsoleOutput instance(1, true);
    static TConsoleOutput onStdErr(2, true);
    return gStdOutKeptForData ? onStdErr : instance;
}

void TConsoleOutput::KeepStdOutForData() {
    gStdOutKeptForData = true;
}

TConsoleOutput& TConsoleOutput::StdErr() {
    static TConsoleOutput instance(2, false);
    return instance;
}

void TConsoleOutput::WriteLine(std::string_view text) {
    constexpr size_t kBatchLimit = 1 << 16;
    FPending.append(text);
    FPending += '\n';
    // After "5" is written, further "5" lines wait until a different line arrives or 65536 bytes
    // have gathered.
    if (!FBatchRepeats || text != FLastLine || FPending.size() >= kBatchLimit) {
        FLastLine.assign(text);
        Flush();
    }
}

void TConsoleOutput::Flush() {
    if (FPending.empty()) return;
    const std::string pending = std::move(FPending);
    FPending.clear();
    // The pending text is already taken out, so a broken output drops it instead of piling it up.
    if (FBroken) return;
    std::string_view rest = pending;
    while (!rest.empty()) {
        const int64_t written = FileWrite(FHandle, rest.data(), static_cast<int64_t>(rest.size()));
        if (written <= 0) {
            FBroken = true;  // nobody reads any more: the job goes on without its lines
            return;
        }
        rest.remove_prefix(static_cast<size_t>(written));
    }
}

}  // namespace vexa
