// Runs a piece of cleanup on every exit from a scope, exceptions included.
#pragma once

#include <exception>
#include <utility>

namespace vexa {

// TScopeExit guard([&] { ... });  The cleanup must not throw: it may run while an exception
// unwinds. Release() drops it (the work it guarded was handed on).
template <typename F>
class TScopeExit {
  public:
    explicit TScopeExit(F cleanup) : FCleanup(std::move(cleanup)) {}
    ~TScopeExit() {
        if (FArmed) FCleanup();
    }
    TScopeExit(const TScopeExit&) = delete;
    TScopeExit& operator=(const TScopeExit&) = delete;
    void Release() { FArmed = false; }

  private:
    F FCleanup;
    bool FArmed = true;
};

// Gives a variable a value for the length of a scope and puts the old one back on every exit.
template <typename T, typename U>
[[nodiscard]] auto ScopedValue(T& target, U&& during) {
    T old = std::exchange(target, std::forward<U>(during));
    return TScopeExit([&target, old = std::move(old)]() mutable { target = std::move(old); });
}

}  // namespace vexa
