/*
 * Checks that text made printable holds no raw control characters and loses nothing. A table fixes
 * the exact output for chosen inputs, valid UTF-8 as well as broken; then a small decoder reverses
 * the escapes and compares with the original bytes.
 */
#include "support/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa {
namespace {

TEST(PrintableText, EscapesWhatCouldMoveTheCursorOrEndTheLine) {
    struct Case {
        const char* what;
        // A std::string, since one case holds a NUL and passes its length, 5, explicitly; a plain
        // C string would end after the first letter.
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "dir/a b.txt", "dir/a b.txt"},
        {"empty", "", ""},
        {"UTF-8 letters and wide characters", "gr\xC3\xBC\xC3\x9F\xE6\x97\xA5\xF0\x9F\x98\x80",
         "gr\xC3\xBC\xC3\x9F\xE6\x97\xA5\xF0\x9F\x98\x80"},
        {"newline, carriage return, tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"ESC sequence", "\x1b[2K\rFinish:OK", "\\x1b[2K\\rFinish:OK"},
        {"NUL and other C0", std::string("a\0b\x01\x1f", 5), "a\\x00b\\x01\\x1f"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1: NEL and CSI as UTF-8",
         "a\xC2\x85"
         "b\xC2\x9B",
         "a\\xc2\\x85b\\xc2\\x9b"},
        {"U+00A0 is past C1", "a\xC2\xA0", "a\xC2\xA0"},
        {"backslash", "a\\nb\\", "a\\\\nb\\\\"},
        {"bytes that are no UTF-8",
         "a\xff\xfe"
         "b\x80",
         "a\\xff\\xfeb\\x80"},
        {"cut sequence at the end", "a\xE6\x97", "a\\xe6\\x97"},
        {"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
        {"overlong three bytes", "\xE0\x80\xAF", "\\xe0\\x80\\xaf"},
        {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"lead byte before a plain one",
         "\xC3"
         "A",
         "\\xc3A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Broken sequences are escaped byte by byte, and a good byte after them stays: C3 followed
        // by A gives \xc3A.
        EXPECT_EQ(PrintableText(c.in), c.out);
    }
}

// Every escape stands for one byte, so the original comes back whatever it held.
std::string Unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Relies on a backslash never standing alone in escaped text, since a literal one is
        // doubled.
        const char kind = text[++i];
        if (kind == 'x') {
            // Exactly two digits are read, so \xc3A is byte C3 and then the letter A. The index
            // moves to the second digit, and the loop steps past it.
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += kind == 'n' ? '\n' : kind == 'r' ? '\r' : kind == 't' ? '\t' : kind;
        }
    }
    return out;
}

TEST(PrintableText, EveryByteStringComesBackFromItsEscapedForm) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    // The second sample is the four characters \x41, which must not come back as A; doubling the
    // backslash prevents that. The fourth ends in a lead byte with nothing after it.
    const std::string samples[] = {all, "\\x41", "\\\\n", "a\xC2\x85\\\xC2", all + all};
    for (const std::string& s : samples) {
        const std::string printed = PrintableText(s);
        EXPECT_EQ(Unescaped(printed), s);
        for (const char c : printed) {
            // Where char is signed, bytes from 0x80 up would be negative and fail the range check,
            // though valid UTF-8 may keep them.
            const auto b = static_cast<unsigned char>(c);
            EXPECT_TRUE(b >= 0x20 && b != 0x7F) << static_cast<int>(b);
        }
    }
}

}  // namespace
}  // namespace vexa
