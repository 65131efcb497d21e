#include "support/wildcard.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vexa {

namespace {

using Text = std::u32string_view;

// A set as it stands in the pattern, tested in place: matching allocates nothing for it.
struct TCharSet {
    Text items;  // between '<' (and '!' or '^') and '>'
    bool negated = false;

    bool Accepts(char32_t c) const {
        bool member = false;
        for (size_t i = 0; i < items.size() && !member;) {
            if (i + 1 < items.size() && items[i + 1] == U'-') {
                member = items[i] <= c && c <= items[i + 2];  // a reversed range holds nothing
                i += 3;
            } else {
                member = items[i] == c;
                ++i;
            }
        }
        return member != negated;
    }
};

enum class SetError { None, Unterminated, Empty, BadRange };

// Reads the set whose '<' is at p[pos]; on success `end` is one past its '>'.
SetError ReadSet(Text p, size_t pos, TCharSet& set, size_t& end) {
    size_t i = pos + 1;
    if (i < p.size() && (p[i] == U'!' || p[i] == U'^')) {
        set.negated = true;
        ++i;
    }
    const size_t first = i;
    for (;;) {
        if (i >= p.size()) return SetError::Unterminated;
        if (p[i] == U'>') break;
        if (i + 1 < p.size() && p[i + 1] == U'-') {
            if (i + 2 >= p.size()) return SetError::Unterminated;
            if (p[i + 2] == U'>') return SetError::BadRange;
            i += 3;
        } else {
            ++i;
        }
    }
    if (i == first) return SetError::Empty;
    set.items = p.substr(first, i - first);
    end = i + 1;
    return SetError::None;
}

std::u32string Lowered(std::string_view utf8) {
    std::u32string s = Utf8ToU32(utf8);
    for (char32_t& c : s) c = LowerChar(c);
    return s;
}

// Both strings are lower-cased once; every step works on positions into them.
class Matcher {
  public:
    Matcher(std::u32string pattern, std::u32string text)
        : P(std::move(pattern)), T(std::move(text)) {
        // With two stars or more the same (pattern, text) positions are tried again and
        // again; remembering the failures keeps a long name from taking exponential time.
        if (std::count(P.begin(), P.end(), U'*') >= 2)
            FFailed.resize((P.size() + 1) * (T.size() + 1));
    }

    int Match(size_t pi, size_t ti) {
        while (pi < P.size()) {
            if (ti == T.size())
                return (pi + 1 == P.size() && P[pi] == U'*') ? wcMatch : wcTextEnded;
            switch (P[pi]) {
                case U'*':
                    return MatchStar(pi, ti);
                case U'<': {
                    TCharSet set;
                    size_t end = 0;
                    if (ReadSet(P, pi, set, end) != SetError::None) return wcMalformedSet;
                    if (!set.Accepts(T[ti])) return wcNotInSet;
                    pi = end;
                    ++ti;
                    break;
                }
                case U'?':
                    ++pi;
                    ++ti;
                    break;
                default:
                    if (P[pi] != T[ti]) return wcCharDiffers;
                    ++pi;
                    ++ti;
            }
        }
        return ti == T.size() ? wcMatch : wcPatternEnded;
    }

  private:
    // P[pi] is a star, possibly followed by the set it is restricted to.
    int MatchStar(size_t pi, size_t ti) {
        if (pi + 1 < P.size() && P[pi + 1] == U'<') {
            TCharSet set;
            size_t end = 0;
            switch (ReadSet(P, pi + 1, set, end)) {
                case SetError::None:
                    return StarRun(end, ti, &set);
                case SetError::BadRange:
                    return wcMalformedSet;
                default:
                    return wcTextEnded;
            }
        }
        return StarRun(pi, ti, nullptr);
    }

    // The star absorbs text from T[ui] on (characters of `set` only, when it has one) until
    // the rest of the pattern, from P[qi], matches.
    int StarRun(size_t qi, size_t ui, const TCharSet* set) {
        const bool restWasEmpty = qi == P.size();
        // Further stars add nothing; each '?' takes one character, whatever the set says.
        for (; qi < P.size() && (P[qi] == U'*' || P[qi] == U'?'); ++qi) {
            if (P[qi] == U'?') {
                if (ui == T.size()) return wcTextEnded;
                ++ui;
            }
        }
        if (!restWasEmpty && qi == P.size()) return wcMatch;
        for (; ui < T.size(); ++ui) {
            if (qi < P.size() && (P[qi] == U'<' || P[qi] == T[ui]) && RestMatches(qi, ui))
                return wcMatch;
            if (set && !set->Accepts(T[ui])) return wcTextEnded;
        }
        return qi == P.size() ? wcMatch : wcTextEnded;
    }

    bool RestMatches(size_t pi, size_t ti) {
        if (FFailed.empty()) return Match(pi, ti) == wcMatch;
        const size_t key = pi * (T.size() + 1) + ti;
        if (FFailed[key]) return false;
        if (Match(pi, ti) == wcMatch) return true;
        FFailed[key] = true;
        return false;
    }

    const std::u32string P;
    const std::u32string T;
    std::vector<bool> FFailed;
};

}  // namespace

int WildcardMatchCode(std::string_view pattern, std::string_view text) {
    if (pattern == "*") return wcMatch;
    Matcher matcher(Lowered(pattern), Lowered(text));
    return matcher.Match(0, 0);
}

bool WildcardMatches(std::string_view pattern, std::string_view text) {
    return WildcardMatchCode(pattern, text) == wcMatch;
}

}  // namespace vexa
