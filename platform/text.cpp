/*
 * Converts text between UTF-8, code points and two single-byte code pages, and folds case. Beyond
 * ASCII, the work passes through UTF-32: one routine decodes, one encodes, and lower casing or a
 * code page lookup sits before or after them. Malformed input raises no error but turns into
 * U+FFFD, so a caller that must tell has to check validity first. The one piece of shared state is
 * a locale object, made on first use and kept.
 */
#include <locale.h>
#include <wctype.h>

#include "platform/code_page_tables.h"
#include "platform/platform.h"

namespace vexa {

std::u32string Utf8ToU32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        // Stays 0 for a stray continuation byte or a lead of 0xF8 and above, which the check below
        // then rejects.
        int len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if ((b0 & 0xE0) == 0xC0) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        }
        // Tested before any continuation byte is read, so a sequence cut off by the end of the
        // text never reads past it.
        bool ok = len > 0 && i + static_cast<size_t>(len) <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
            if ((b & 0xC0) != 0x80) {
                ok = false;
            } else {
                cp = (cp << 6) | (b & 0x3F);
            }
        }
        // An overlong form is refused through min: C0 80 decodes to 0, below 0x80.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.push_back(cp);
            i += static_cast<size_t>(len);
        } else {
            out.push_back(U'\uFFFD');
            // Only the lead byte is given up, so a good character right after a broken one
            // survives: E2 82 41 gives U+FFFD, U+FFFD, 'A'.
            ++i;
        }
    }
    return out;
}

std::string U32ToUtf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        // Replaced before encoding, so the result is valid UTF-8 whatever the input holds.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Each rejected byte comes back as the three bytes of U+FFFD, so bad input cannot survive the
// round trip unchanged, while a genuine U+FFFD in the text does.
bool IsValidUtf8(std::string_view bytes) {
    return U32ToUtf8(Utf8ToU32(bytes)) == bytes;
}

namespace {
locale_t Utf8Locale() {
    // Initialised once, even with several threads calling, and independent of the locale the
    // program has set.
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    }();
    return loc;
}

bool AllAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}
}  // namespace

char32_t LowerChar(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), Utf8Locale()));
}

std::string LowerCase(std::string_view utf8) {
    // Gives what the long way would, without the decoding or the locale.
    if (AllAscii(utf8)) return AsciiLowerCase(utf8);
    std::u32string t = Utf8ToU32(utf8);
    for (auto& c : t) c = LowerChar(c);
    return U32ToUtf8(t);
}

std::string AsciiUpperCase(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

std::string AsciiLowerCase(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// Folds to upper case, which decides where the characters between 'Z' and 'a' sort: '_' (0x5F)
// comes after every letter.
int CompareTextAscii(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        auto ca = static_cast<unsigned char>(a[i]);
        auto cb = static_cast<unsigned char>(b[i]);
        if (ca >= 'a' && ca <= 'z') ca = static_cast<unsigned char>(ca - 32);
        if (cb >= 'a' && cb <= 'z') cb = static_cast<unsigned char>(cb - 32);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

namespace {
char32_t OemChar(unsigned char b) {
    return b < 0x80 ? b : codepage::kCp437High[b - 0x80];
}
// Outside 0x80 to 0x9F the byte value is itself the code point.
char32_t AnsiChar(unsigned char b) {
    return (b >= 0x80 && b < 0xA0) ? codepage::kCp1252C1[b - 0x80] : b;
}

template <typename ToChar>
std::string FromCodePage(std::string_view bytes, ToChar toChar) {
    std::u32string t;
    t.reserve(bytes.size());
    for (char c : bytes) t.push_back(toChar(static_cast<unsigned char>(c)));
    return U32ToUtf8(t);
}

template <typename ToChar>
std::string ToCodePage(std::string_view utf8, bool* exact, ToChar toChar) {
    std::string out;
    bool all = true;
    for (char32_t c : Utf8ToU32(utf8)) {
        int found = -1;
        if (c < 0x80) {
            found = static_cast<int>(c);
        } else {
            // Searches the decoding function backwards, so both directions share one table; the
            // lowest matching byte wins.
            for (int b = 0x80; b < 0x100; ++b)
                if (toChar(static_cast<unsigned char>(b)) == c) {
                    found = b;
                    break;
                }
        }
        if (found < 0) {
            all = false;
            found = '?';
        }
        out.push_back(static_cast<char>(found));
    }
    // Empty text counts as exact; a '?' already in the text does not clear it.
    if (exact) *exact = all;
    return out;
}
}  // namespace

std::string OemToUtf8(std::string_view oem) {
    return FromCodePage(oem, OemChar);
}
std::string Utf8ToOem(std::string_view utf8, bool* exact) {
    return ToCodePage(utf8, exact, OemChar);
}
std::string AnsiToUtf8(std::string_view ansi) {
    return FromCodePage(ansi, AnsiChar);
}
std::string Utf8ToAnsi(std::string_view utf8, bool* exact) {
    return ToCodePage(utf8, exact, AnsiChar);
}

}  // namespace vexa
