/*
 * Forks a child whose standard output is a pipe, limits it from inside, and turns its output and
 * wait status into a ChildResult. Both public runners hand RunChild a lambda that calls
 * ApplyLimits first, then either runs a function or replaces the process with a program.
 */
#include "testlib/bounded_child.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vexa::test {

namespace {

void Limit(int resource, uint64_t bytes) {
    // Soft and hard limit are set alike, so an unprivileged child can't raise its own limit again.
    const rlimit r{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    setrlimit(resource, &r);
}

// In the child, before any work: the limits, and EFBIG instead of a SIGXFSZ death, so that
// a write past the cap is an error the code under test has to handle.
void ApplyLimits(const ChildLimits& limits) {
    // An ignored signal stays ignored across execv, so a program started by RunBoundedProgram gets
    // EFBIG as well.
    signal(SIGXFSZ, SIG_IGN);
    if (limits.maxFileBytes > 0) Limit(RLIMIT_FSIZE, limits.maxFileBytes);
    if (limits.maxAddressBytes > 0 && !ShadowMemorySanitized())
        Limit(RLIMIT_AS, limits.maxAddressBytes);
    // A pending alarm also survives execv and goes on counting in the new program; 0 seconds sets
    // no alarm and so no time limit.
    alarm(limits.seconds);
}

void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    // A pipe may take fewer bytes than offered, so the rest is sent in further rounds.
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

ChildResult RunChild(const std::function<void()>& inChild) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        inChild();
        // _exit skips exit handlers and the flushing of stdio buffers copied from the parent,
        // which would otherwise run or print twice.
        _exit(0);
    }
    // While the parent holds its own write end, read never reports the end of the output and the
    // loop below would hang. Draining comes before waitpid because a child blocked on a full pipe
    // would never exit.
    close(fds[1]);
    ChildResult result;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            result.out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A finished child either exited or was killed, so one field is set and the other keeps its
    // default: -1 for exitCode, 0 for signal.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace

std::string ChildResult::Describe() const {
    if (signal == SIGALRM) return "killed by the time limit";
    if (signal != 0)
        return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    return "exit " + std::to_string(exitCode);
}

bool ShadowMemorySanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

ChildResult RunInBoundedChild(const std::function<std::string()>& body, const ChildLimits& limits) {
    return RunChild([&] {
        ApplyLimits(limits);
        std::string out;
        try {
            out = body();
        } catch (...) {
            _exit(3);
        }
        WriteAll(STDOUT_FILENO, out);
    });
}

ChildResult RunBoundedProgram(const std::vector<std::string>& argv, const ChildLimits& limits) {
    return RunChild([&] {
        ApplyLimits(limits);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails; 127 is also what a shell reports for a command it can't
        // find.
        _exit(127);
    });
}

}  // namespace vexa::test
