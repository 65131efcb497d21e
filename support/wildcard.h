// The one wildcard matcher of the engine: directory masks, entry selection, and the
// writer's include, exclude and no-compression lists.
//
// '*' matches any run of characters, '?' one character, <items> one character of a set,
// <!items> or <^items> one character outside it; items are characters and ranges x-y. A
// star followed by a set matches a run of characters of that set only. There is no escape
// character. Case is ignored; '?', sets and case work on code points of the UTF-8 text.
#pragma once

#include <string_view>

namespace vexa {

// What WildcardMatchCode reports.
inline constexpr int wcMatch = 1;
inline constexpr int wcPatternEnded = 2;  // text remained
inline constexpr int wcTextEnded = 3;     // pattern remained, or a star's set refused a character
inline constexpr int wcNotInSet = 4;
inline constexpr int wcCharDiffers = 5;
inline constexpr int wcMalformedSet = 6;

int WildcardMatchCode(std::string_view pattern, std::string_view text);
bool WildcardMatches(std::string_view pattern, std::string_view text);  // code 1

}  // namespace vexa
