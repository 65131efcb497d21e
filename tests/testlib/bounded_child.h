// Runs work that may run away (a hostile archive, a program under test) in a child process
// with a wall-clock limit, a cap on the size of any file it writes and, where the build
// allows, on its address space, so that a fault ends the child and not the test run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vexa::test {

struct ChildLimits {
    unsigned seconds = 30;                // killed by SIGALRM after this
    uint64_t maxFileBytes = 64ull << 20;  // RLIMIT_FSIZE; writes past it fail with EFBIG
    uint64_t maxAddressBytes = 0;         // RLIMIT_AS; 0 = none (always none under ASan)
};

struct ChildResult {
    int exitCode = -1;  // when the child exited
    int signal = 0;     // when a signal ended it (SIGALRM: the time limit)
    std::string out;    // what it wrote to standard output
    bool Exited() const { return signal == 0 && exitCode >= 0; }
    std::string Describe() const;  // "exit 0", "killed by signal 14 (time limit)", ...
};

// True when the build carries AddressSanitizer or ThreadSanitizer: their shadow memory does
// not fit an address-space limit.
bool ShadowMemorySanitized();

// Runs body in a forked child; the text it returns becomes the child's standard output.
// An exception escaping body ends the child with exit code 3.
ChildResult RunInBoundedChild(const std::function<std::string()>& body, const ChildLimits& limits);

// Runs a program (argv[0] is its path) in a bounded child, capturing its standard output;
// standard error is inherited, so sanitizer reports show in the test's output.
ChildResult RunBoundedProgram(const std::vector<std::string>& argv, const ChildLimits& limits);

}  // namespace vexa::test
