#include "support/wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa {
namespace {

TEST(Wildcard, Matches) {
    const std::string longName(1000, 'a');
    const struct {
        std::string pattern;
        std::string text;
        bool matches;
    } cases[] = {
        {"*", "", true},
        {"*", "any/thing.txt", true},
        {"", "", true},
        {"", "a", false},
        {"*.*", "readme", false},
        {"*.*", "read.me", true},
        {"*.txt", "NOTES.TXT", true},
        {"NOTES.*", "notes.txt", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?c", "abbc", false},
        {"*?", "x", true},
        {"*?", "xyz", true},
        {"*?", "", false},
        {"a*", "a", true},
        {"a**", "a", false},
        {"a*c", "abbbc", true},
        {"a*c", "abbbd", false},
        {"*a*b*c", "xxaxxbxxc", true},
        {"*a*b*c", "xxaxxcxxb", false},
        // character sets
        {"<a-c>x", "bx", true},
        {"<a-c>x", "dx", false},
        {"<!a-c>x", "dx", true},
        {"<!a-c>x", "bx", false},
        {"<^0-9>*", "name1", true},
        {"<^0-9>*", "1name", false},
        {"<abc>", "B", true},
        {"<A-C>", "b", true},
        {"<c-a>", "b", false},  // a reversed range holds nothing
        {"<!c-a>", "b", true},
        {"<-a>x", "-x", true},
        {"<a-b-c>", "-", true},  // after a range, '-' is a plain member
        {"<<>", "<", true},
        {"a>b", "a>b", true},
        // a star restricted to a set
        {"*<0-9>", "123", true},
        {"*<0-9>", "12a", false},
        {"*<0-9>.log", "2017.log", true},
        {"*<0-9>.log", "a2017.log", false},
        {"x*<a-z>", "xabc", true},
        {"x*<!a-z>", "x12", true},
        {"x*<!a-z>", "x1b", false},
        // malformed sets match nothing
        {"<abc", "a", false},
        {"<abc", "<abc", false},
        {"x<>", "x", false},
        {"x<>", "xy", false},
        {"<!>", "a", false},
        {"<a->", "a", false},
        {"*<>", "x", false},
        {"*<0-9", "1", false},
        // no escapes: brackets, backslash and slash are plain characters
        {"[a]", "[a]", true},
        {"[a]", "a", false},
        {"a\\b", "a\\b", true},
        {"dir/*.c", "dir/sub/x.c", true},
        {"*/x.c", "dir/x.c", true},
        // code points, not bytes
        {"?", "\xC3\xA9", true},  // é is two bytes, one character
        {"??", "\xC3\xA9", false},
        {"\xC3\xA9t\xC3\xA9*", "\xC3\x89T\xC3\x89 2020", true},  // été* against ÉTÉ 2020
        {"<\xC3\xA0-\xC3\xA4>", "\xC3\x84", true},               // <à-ä> against Ä
        {"*.TXT", "\xE6\x97\xA5\xE6\x9C\xAC.txt", true},
        // many stars against a long name that fails late must still end quickly
        {"*a*a*a*a*a*b", longName, false},
        {"*a*a*a*a*a*b", longName + "b", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WildcardMatches(c.pattern, c.text), c.matches)
            << "pattern \"" << c.pattern << "\" text \"" << c.text.substr(0, 40) << "\"";
    }
}

TEST(Wildcard, ResultCodes) {
    const struct {
        std::string pattern;
        std::string text;
        int code;
    } cases[] = {
        // clang-format off
        {"abc", "ABC", wcMatch},
        {"ab", "abc", wcPatternEnded},
        {"abc", "ab", wcTextEnded},
        {"a**", "a", wcTextEnded},
        {"*<0-9>", "12a", wcTextEnded},  // the star's set refuses 'a'
        {"*<>", "x", wcTextEnded},
        {"*<abc", "x", wcTextEnded},
        {"<a-c>", "d", wcNotInSet},
        {"<!a-c>", "b", wcNotInSet},
        {"abc", "abd", wcCharDiffers},
        {"<abc", "a", wcMalformedSet},
        {"a<>", "ab", wcMalformedSet},
        {"<a->", "a", wcMalformedSet},
        // clang-format on
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WildcardMatchCode(c.pattern, c.text), c.code)
            << "pattern \"" << c.pattern << "\" text \"" << c.text << "\"";
    }
}

}  // namespace
}  // namespace vexa
