#include "search/wildmatch.hpp"

#include <cstddef>
#include <cstring>

namespace tarnwick::search {
namespace {

enum class Outcome { Match, NoMatch, AbortAll, AbortToStarStar };

// The pattern and the text end at their size; reading past the end yields 0,
// which no path byte can be, so the algorithm reads like its C original.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  unsigned char at(std::size_t k) const {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0;
  }
  unsigned char operator*() const { return at(i); }
};

bool is_glob_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// The ASCII classes git's own character table defines; its white space is
// only tab, line feed, carriage return and space.
bool in_class(std::string_view name, unsigned char c, bool* known) {
  *known = true;
  const bool upper = c >= 'A' && c <= 'Z';
  const bool lower = c >= 'a' && c <= 'z';
  const bool digit = c >= '0' && c <= '9';
  const bool print = c >= 0x20 && c < 0x7f;
  if (name == "alnum") return upper || lower || digit;
  if (name == "alpha") return upper || lower;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7f;
  if (name == "digit") return digit;
  if (name == "graph") return print && c != ' ';
  if (name == "lower") return lower;
  if (name == "print") return print;
  if (name == "punct") return print && c != ' ' && !upper && !lower && !digit;
  if (name == "space") return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  if (name == "upper") return upper;
  if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  *known = false;
  return false;
}

Outcome match_from(std::string_view pattern, std::size_t pi, std::string_view text, std::size_t ti,
                   bool pathname) {
  Cursor p{pattern, pi};
  Cursor t{text, ti};
  for (; *p != 0; ++t.i, ++p.i) {
    unsigned char p_ch = *p;
    unsigned char t_ch = *t;
    if (t_ch == 0 && p_ch != '*') return Outcome::AbortAll;
    switch (p_ch) {
      case '\\':
        // The next byte literally; a backslash at the end matches nothing.
        ++p.i;
        p_ch = *p;
        if (t_ch != p_ch) return Outcome::NoMatch;
        continue;
      default:
        if (t_ch != p_ch) return Outcome::NoMatch;
        continue;
      case '?':
        if (pathname && t_ch == '/') return Outcome::NoMatch;
        continue;
      case '*': {
        bool match_slash;
        ++p.i;
        if (*p == '*') {
          const std::size_t first_star = p.i - 1;
          while (p.at(p.i + 1) == '*') ++p.i;
          ++p.i;
          const bool starts_component = first_star == 0 || p.at(first_star - 1) == '/';
          const bool ends_component =
              *p == 0 || *p == '/' || (*p == '\\' && p.at(p.i + 1) == '/');
          if (starts_component && ends_component) {
            // "x/**/y" also matches "x/y": try "**/" as matching nothing.
            if (*p == '/' &&
                match_from(pattern, p.i + 1, text, t.i, pathname) == Outcome::Match) {
              return Outcome::Match;
            }
            match_slash = true;
          } else {
            match_slash = !pathname;
          }
        } else {
          match_slash = !pathname;
        }
        if (*p == 0) {
          // A trailing "**" takes everything, a trailing "*" only the rest of
          // this component.
          if (!match_slash && text.find('/', t.i) != std::string_view::npos) {
            return Outcome::NoMatch;
          }
          return Outcome::Match;
        }
        if (!match_slash && *p == '/') {
          // "*/": the star takes the rest of this component.
          const std::size_t slash = text.find('/', t.i);
          if (slash == std::string_view::npos) return Outcome::NoMatch;
          t.i = slash;
          // The slash itself is consumed by the loop.
          continue;
        }
        for (;;) {
          if (t_ch == 0) break;
          if (!is_glob_special(*p)) {
            // Skip ahead to the next place where the literal after the star
            // can stand; the star cannot take a slash unless it may.
            const unsigned char want = *p;
            while ((t_ch = *t) != 0 && (match_slash || t_ch != '/')) {
              if (t_ch == want) break;
              ++t.i;
            }
            if (t_ch != want) return Outcome::NoMatch;
          }
          const Outcome rest = match_from(pattern, p.i, text, t.i, pathname);
          if (rest != Outcome::NoMatch) {
            if (!match_slash || rest != Outcome::AbortToStarStar) return rest;
          } else if (!match_slash && t_ch == '/') {
            return Outcome::AbortToStarStar;
          }
          ++t.i;
          t_ch = *t;
        }
        return Outcome::AbortAll;
      }
      case '[': {
        ++p.i;
        p_ch = *p;
        if (p_ch == '^') p_ch = '!';
        const bool negated = p_ch == '!';
        if (negated) {
          ++p.i;
          p_ch = *p;
        }
        unsigned char prev_ch = 0;
        bool matched = false;
        do {
          if (p_ch == 0) return Outcome::AbortAll;
          if (p_ch == '\\') {
            ++p.i;
            p_ch = *p;
            if (p_ch == 0) return Outcome::AbortAll;
            if (t_ch == p_ch) matched = true;
          } else if (p_ch == '-' && prev_ch != 0 && p.at(p.i + 1) != 0 &&
                     p.at(p.i + 1) != ']') {
            ++p.i;
            p_ch = *p;
            if (p_ch == '\\') {
              ++p.i;
              p_ch = *p;
              if (p_ch == 0) return Outcome::AbortAll;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
            p_ch = 0;  // a range cannot begin another range
          } else if (p_ch == '[' && p.at(p.i + 1) == ':') {
            const std::size_t name_start = p.i + 2;
            std::size_t k = name_start;
            while (p.at(k) != 0 && p.at(k) != ']') ++k;
            if (p.at(k) == 0) return Outcome::AbortAll;
            if (k == name_start || p.at(k - 1) != ':') {
              // No ":]": an ordinary "[" in the set.
              if (t_ch == '[') matched = true;
              p_ch = '[';
            } else {
              bool known = false;
              const bool hit =
                  in_class(pattern.substr(name_start, k - 1 - name_start), t_ch, &known);
              if (!known) return Outcome::AbortAll;
              if (hit) matched = true;
              p.i = k;
              p_ch = 0;
            }
          } else if (t_ch == p_ch) {
            matched = true;
          }
          prev_ch = p_ch;
          ++p.i;
          p_ch = *p;
        } while (p_ch != ']');
        if (matched == negated || (pathname && t_ch == '/')) return Outcome::NoMatch;
        continue;
      }
    }
  }
  return t.i < text.size() ? Outcome::NoMatch : Outcome::Match;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
  return match_from(pattern, 0, text, 0, pathname) == Outcome::Match;
}

}  // namespace tarnwick::search
