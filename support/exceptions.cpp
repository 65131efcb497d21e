/*
 * Builds the system-error exception and formats message texts.
 */
#include "support/exceptions.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/platform.h"

namespace vexa {

void RaiseInOutError(int errorCode) {
    throw EInOutError(SysErrorMessage(errorCode), errorCode);
}

std::string Format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    // Measuring consumes its argument list, so it uses a copy and leaves args for the real write.
    // An error or empty result yields an empty string.
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), fmt, args);
        out.assign(buf.data(), static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

}  // namespace vexa
