/*
 * Turns arbitrary bytes into text that can be shown on one line. PrintableText takes one valid
 * UTF-8 sequence at a time from the front of the input and copies it, unless it is a control
 * character or a backslash, which are escaped. Bytes that form no valid sequence come out as \x
 * and two hex digits.
 */
#include "support/printable_text.h"

#include <cstdint>

namespace vexa {

namespace {

// The length of the valid UTF-8 sequence at the start of s (1 to 4), 0 when it is none:
// overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
size_t Utf8SequenceLength(std::string_view s) {
    // s must not be empty, as its first byte is read unchecked.
    const auto byte = [&s](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t lead = byte(0);
    if (lead < 0x80) return 1;
    size_t length = 0;
    // Bounds for the second byte, narrowed below for four leads. ED A0 80, a surrogate, fails
    // because A0 is above 9F.
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }
    // The size is tested first, so a sequence cut off by the end of the text is refused before
    // byte(1) is read.
    if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

void AppendByteEscape(std::string& out, uint8_t byte) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

void AppendEscaped(std::string& out, std::string_view bytes) {
    for (const char c : bytes) AppendByteEscape(out, static_cast<uint8_t>(c));
}

// A C1 control written as UTF-8: U+0080..U+009F are 0xC2 0x80..0x9F.
bool IsC1(std::string_view sequence) {
    // No lower bound is needed: the sequence has already been validated, so its second byte is at
    // least 0x80.
    return sequence.size() == 2 && static_cast<uint8_t>(sequence[0]) == 0xC2 &&
           static_cast<uint8_t>(sequence[1]) <= 0x9F;
}

}  // namespace

std::string PrintableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const size_t length = Utf8SequenceLength(text);
        if (length == 0) {
            AppendEscaped(out, text.substr(0, 1));
            // Only one byte is skipped, so valid text right after a broken sequence survives: E2
            // 82 41 gives \xe2\x82A.
            text.remove_prefix(1);
            continue;
        }
        const std::string_view sequence = text.substr(0, length);
        text.remove_prefix(length);
        const char c = sequence[0];
        // Doubling the backslash keeps a literal \x41 in the input distinct from an escaped byte.
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if ((length == 1 && (static_cast<uint8_t>(c) < 0x20 || c == 0x7F)) || IsC1(sequence))
            AppendEscaped(out, sequence);
        else
            out += sequence;
    }
    return out;
}

}  // namespace vexa
