// The platform layer's record of its last failure, shared by its source files.
#pragma once

namespace vexa {

// Remembers `code` as what GetLastOSError() reports; returns false for `return Fail…` use.
bool RememberOSError(int code);

}  // namespace vexa
