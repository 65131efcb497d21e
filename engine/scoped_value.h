// Small guards for the "put it back on every exit" rules of the operations.
#pragma once

namespace vexa {

// Gives a variable a value for the length of a scope and restores the old one on every exit.
template <typename T>
class TRestoreOnExit {
  public:
    TRestoreOnExit(T& target, T during) : FTarget(target), FOld(target) { FTarget = during; }
    ~TRestoreOnExit() { FTarget = FOld; }
    TRestoreOnExit(const TRestoreOnExit&) = delete;
    TRestoreOnExit& operator=(const TRestoreOnExit&) = delete;

  private:
    T& FTarget;
    T FOld;
};

// Sets a flag for the length of a scope and clears it on every exit.
class TFlagDuringOperation {
  public:
    explicit TFlagDuringOperation(bool& flag) : FFlag(flag) { FFlag = true; }
    ~TFlagDuringOperation() { FFlag = false; }
    TFlagDuringOperation(const TFlagDuringOperation&) = delete;
    TFlagDuringOperation& operator=(const TFlagDuringOperation&) = delete;

  private:
    bool& FFlag;
};

}  // namespace vexa
