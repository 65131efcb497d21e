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

// Test mode on, and RecreateDirs and DestDir as the caller had them afterwards.
class TVexaUnpack::TTestModeGuard {
  public:
    explicit TTestModeGuard(TVexaUnpack& Owner)
        : FOwner(Owner), FOldRecreateDirs(Owner.FReCreateDir), FOldDestDir(Owner.FDestDir) {
        FOwner.FTestMode = true;
    }
    ~TTestModeGuard() {
        FOwner.FTestMode = false;
        FOwner.FReCreateDir = FOldRecreateDirs;
        FOwner.FDestDir = FOldDestDir;  // it came from the setter, so it needs no second pass
    }
    TTestModeGuard(const TTestModeGuard&) = delete;
    TTestModeGuard& operator=(const TTestModeGuard&) = delete;

  private:
    TVexaUnpack& FOwner;
    bool FOldRecreateDirs;
    std::string FOldDestDir;
};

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
    TTestModeGuard testMode(*this);
    if (Index != -1) Entry(Index).SetFileIsOK(TestedBad);
    FReCreateDir = true;
    FDestDir.clear();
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
