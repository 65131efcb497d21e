// Standard output as the callers of tarnel read it: whole lines ended by "\n". A write that
// fails (a closed pipe, a full disk) never stops the job: from then on lines are dropped. A
// line that says something new is handed over at once, so a reader on a
// pipe follows the progress as it happens; repeats of the same line (a large copy reports the
// same percentage thousands of times) are collected and written in batches, which saves one
// system call per line. Flush() at the end hands over the rest. Standard error carries the
// diagnostics (files left out, files that changed while they were packed), each line at once.
#pragma once

#include <string>
#include <string_view>

namespace vexa {

class TConsoleOutput {
  public:
    // The job's lines: the process's standard output, or its standard error once
    // KeepStdOutForData() was called.
    static TConsoleOutput& StdOut();
    // Standard output carries the job's data (an archive written to it) and nothing else:
    // from now on the job's lines go to standard error. Called before the first line.
    static void KeepStdOutForData();
    // The process's standard error; every line is written at once.
    static TConsoleOutput& StdErr();

    void WriteLine(std::string_view text);
    // Hands everything collected so far to the system.
    void Flush();
    // A write failed: nothing more is written.
    bool Broken() const { return FBroken; }

  private:
    TConsoleOutput(int handle, bool batchRepeats) : FHandle(handle), FBatchRepeats(batchRepeats) {}
    int FHandle;
    bool FBatchRepeats;
    std::string FPending;
    std::string FLastLine;
    bool FBroken = false;
};

}  // namespace vexa
