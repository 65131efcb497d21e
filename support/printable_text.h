// Text from archives and file systems as it may be printed on one line of a terminal or of a
// caller that reads lines: nothing in it can move the cursor, start a new line or pass for
// another line, and the original bytes can be read back from it.
#pragma once

#include <string>
#include <string_view>

namespace vexa {

// text with every control character (C0, DEL, and C1 written as valid UTF-8) and every byte
// that is not part of valid UTF-8 escaped: "\t", "\n", "\r" for those three, "\xHH" (two
// lower-case hex digits) for each byte of the others, and "\\" for a backslash itself, so
// each escape stands for exactly one byte. Everything else, UTF-8 letters included, comes
// through unchanged.
std::string PrintableText(std::string_view text);

}  // namespace vexa
