// What the platform layer's source files share: the record of its last failure, and the
// facts of a stat record.
#pragma once

#include <sys/stat.h>

#include "platform/platform.h"

namespace vexa {

TFileFacts FileFactsOfStat(const struct stat& st);

// Remembers `code` as what GetLastOSError() reports; returns false for `return Fail…` use.
bool RememberOSError(int code);

}  // namespace vexa
