// TVexaUnpack: testing entries. A test is an extraction into memory that copies nothing; its
// result is remembered per entry (0 not tested, 1 good, 2 bad or being tested) until
// ResetFileIsOK, which lives with the other per-entry accessors.
#include "engine/vexa_unpack.h"
#include "support/scope_exit.h"

namespace vexa {

namespace {

constexpr uint8_t TestedGood = 1;
constexpr uint8_t TestedBad = 2;

}  // namespace

bool TVexaUnpack::GetFileIsOK(int Index) {
    const auto doAll = ScopedValue(FDoAll, false);
    return TestEntry(Index);
}

bool TVexaUnpack::CheckArchive() {
    const auto doAll = ScopedValue(FDoAll, true);
    return TestEntry(-1);
}

bool TVexaUnpack::TestEntry(int Index) {
    if (Index != -1) {
        const uint8_t known = Entry(Index).FileIsOK();
        if (known == TestedGood) return true;
        if (known == TestedBad) return false;
    }
    // Test mode on, and RecreateDirs and DestDir as the caller had them afterwards (DestDir
    // came from the setter, so it needs no second pass).
    const auto testMode = ScopedValue(FTestMode, true);
    const auto recreateDirs = ScopedValue(FReCreateDir, true);
    const auto destDir = ScopedValue(FDestDir, std::string());
    if (Index != -1) Entry(Index).SetFileIsOK(TestedBad);
    // Any non-null buffer: in test mode nothing is copied into it.
    uint8_t placeholder = 0;
    uint8_t* buffer = &placeholder;
    const int done = UnZipToBufferByIndex(buffer, Index);
    if (done <= 0) return false;
    if (Index == -1) return done >= Count();
    Entry(Index).SetFileIsOK(TestedGood);
    return true;
}

}  // namespace vexa
