/*
 * Rewrites a search expression so its shorthand classes cover Unicode, checks that RE2 accepts it,
 * then finds matching lines in a buffer. Translation also notes constructs that rule out scanning
 * many lines at once. `Pattern` keeps the translated text and the chosen mode, and `LineMatcher`
 * builds its own RE2 objects from them. `next_line` then works in one of three ways: memmem for
 * plain text, line by line, or a scan of the whole block whose hits are confirmed on the single
 * line.
 */
#include "search/pattern.hpp"

#include <re2/re2.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <cstring>
#include <stdexcept>

namespace tarnwick::search {
namespace {

// Enough for a pattern made of many Unicode classes (each `\w` alone is a few
// hundred ranges); RE2's own default of 8 MiB rejects `\w{40}`.
constexpr std::int64_t kMaxMemory = 64 << 20;

// The body of a bracket class holding exactly `set`: "\x{41}-\x{5A}...".
std::string class_body(const icu::UnicodeSet& set) {
  std::string body;
  // The longest range, "\x{10FFFF}-\x{10FFFF}", takes 21 characters plus the terminator, so it
  // fits.
  char buf[40];
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    const UChar32 lo = set.getRangeStart(i);
    const UChar32 hi = set.getRangeEnd(i);
    if (lo == hi) {
      std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(lo));
    } else {
      std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}", static_cast<unsigned>(lo),
                    static_cast<unsigned>(hi));
    }
    body += buf;
  }
  return body;
}

icu::UnicodeSet unicode_set(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString::fromUTF8(pattern), status);
  if (U_FAILURE(status)) throw std::logic_error("bad Unicode set");
  return set;
}

// A class body and the body of its complement (surrogates left out, which
// UTF-8 text cannot hold).
struct ClassPair {
  std::string body;
  std::string negated_body;
};

ClassPair class_pair(const char* pattern) {
  icu::UnicodeSet set = unicode_set(pattern);
  icu::UnicodeSet complement(set);
  complement.complement();
  complement.remove(0xD800, 0xDFFF);
  return {class_body(set), class_body(complement)};
}

// Unicode's definition of a word character (UTS #18, annex C).
const ClassPair& word_class() {
  // Built on first use and then shared; C++ makes the initialisation of a local static
  // thread-safe.
  static const ClassPair pair =
      class_pair("[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]");
  return pair;
}

const ClassPair& space_class() {
  static const ClassPair pair = class_pair("[\\p{White_Space}]");
  return pair;
}

// What `\<c>` becomes; none for escapes that stay as written.
std::optional<std::string> shorthand(char c, bool in_class) {
  // Inside brackets the bare ranges join the surrounding class; outside they need brackets of
  // their own.
  auto wrap = [in_class](const std::string& body, bool negated) {
    if (in_class) return body;
    return (negated ? "[^" : "[") + body + "]";
  };
  switch (c) {
    case 'd':
      return std::string("\\p{Nd}");
    case 'D':
      return std::string("\\P{Nd}");
    case 'w':
      return wrap(word_class().body, false);
    case 'W':
      // A class cannot hold a nested "[^...]", so `[\W_]` needs the complement spelled out as
      // ranges. Outside brackets a leading "^" does the same job.
      return in_class ? word_class().negated_body : wrap(word_class().body, true);
    case 's':
      return wrap(space_class().body, false);
    case 'S':
      return in_class ? space_class().negated_body : wrap(space_class().body, true);
    default:
      return std::nullopt;
  }
}

bool is_literal(std::string_view pattern) {
  // The line feed is listed because a needle containing one would span two lines. An empty pattern
  // counts as literal, and memmem then finds it at once on every line.
  return pattern.find_first_of("\\.+*?()|[]{}^$\n") == std::string_view::npos;
}

std::unique_ptr<re2::RE2> compile_re2(const std::string& text, bool case_insensitive,
                                      bool never_nl) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(!case_insensitive);
  options.set_never_nl(never_nl);
  options.set_max_mem(kMaxMemory);
  return std::make_unique<re2::RE2>(text, options);
}

}  // namespace

Translation translate_pattern(std::string_view p) {
  Translation out;
  std::string& text = out.text;
  text.reserve(p.size());
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) {
        text += c;  // RE2 reports the trailing backslash
        break;
      }
      const char e = p[i + 1];
      if (e == 'Q' && !in_class) {
        // A quoted run stays literal up to "\E" (or the end).
        const std::size_t end = p.find("\\E", i + 2);
        // For `\Qa.b\E` at 0, `end` is 5 and `stop` is 7; `i` becomes 6 and the loop's increment
        // moves on to 7. Copying the run whole keeps a quoted `\w` or "[" from being read as
        // syntax.
        const std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        text.append(p.substr(i, stop - i));
        i = stop - 1;
        continue;
      }
      if (!in_class && (e == 'A' || e == 'z' || e == 'C')) out.per_line = true;
      if (auto replacement = shorthand(e, in_class)) {
        text += *replacement;
      } else {
        text += c;
        text += e;
      }
      ++i;
      continue;
    }
    text += c;
    if (in_class) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        // A POSIX class "[:name:]" inside the brackets.
        const std::size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          // In `[[:alpha:]x]`, `i` is 1 and `end` is 8: this appends ":alpha:]" and leaves `i` on
          // the inner "]" at 9. Otherwise that bracket would clear `in_class` too early, and a
          // later `\w` would be wrapped in brackets of its own.
          text.append(p.substr(i + 1, end + 1 - i));
          i = end + 1;
        }
      } else if (c == ']') {
        in_class = false;
      }
    } else if (c == '[') {
      in_class = true;
      // A "]" right after "[" or "[^" belongs to the class.
      if (i + 1 < p.size() && p[i + 1] == '^') text += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') text += p[++i];
    } else if (c == '(' && i + 1 < p.size() && p[i + 1] == '?') {
      // Flags that turn multi-line mode off: "(?-m)", "(?s-m:".
      bool minus = false;
      // The scan only looks ahead; the main loop still copies these characters. "(?s-m:" sets the
      // flag, "(?m-s)" does not because its "m" comes before the minus, and "(?P<name>" ends the
      // scan at "<".
      for (std::size_t k = i + 2; k < p.size(); ++k) {
        const char f = p[k];
        if (f == '-') {
          minus = true;
        } else if (f == 'm' && minus) {
          out.per_line = true;
        } else if (!((f >= 'a' && f <= 'z') || (f >= 'A' && f <= 'Z'))) {
          break;
        }
      }
    }
  }
  return out;
}

std::expected<Pattern, std::string> Pattern::compile(std::string_view pattern,
                                                     bool case_insensitive) {
  Pattern out;
  Translation translation = translate_pattern(pattern);
  out.translated_ = std::move(translation.text);
  out.case_insensitive_ = case_insensitive;
  // Compiled only to validate the text; the object is dropped on return and each `LineMatcher`
  // compiles again.
  auto line = compile_re2(out.translated_, case_insensitive, false);
  if (!line->ok()) return std::unexpected(line->error());
  // Judged on the pattern as written. With no special characters the translation copies it
  // unchanged, so `translated_` can serve as the needle. Ignoring case needs RE2's folding, hence
  // the first condition.
  out.literal_ = !case_insensitive && is_literal(pattern);
  out.per_line_ = !out.literal_ && translation.per_line;
  return out;
}

LineMatcher::LineMatcher(const Pattern& pattern)
    : literal_mode_(pattern.literal_), per_line_(pattern.per_line_) {
  // `line_` and `block_` stay null in this mode, so `line_matches` must not be called in it.
  if (literal_mode_) {
    literal_ = pattern.translated_;
    return;
  }
  line_ = compile_re2(pattern.translated_, pattern.case_insensitive_, false);
  if (!per_line_) {
    block_ = compile_re2("(?m)" + pattern.translated_, pattern.case_insensitive_, true);
    // A block program that does not compile is no error: matching falls back to one line at a time
    // with `line_`.
    if (!block_->ok()) {
      block_.reset();
      per_line_ = true;
    }
  }
}

// Defined here because destroying the unique_ptrs needs the full RE2 type, which the header only
// forward-declares.
LineMatcher::~LineMatcher() = default;

bool LineMatcher::line_matches(std::string_view line) const {
  return re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *line_);
}

std::optional<LineMatcher::Line> LineMatcher::next_line(std::string_view text,
                                                        std::size_t from) const {
  const std::size_t size = text.size();
  auto line_end = [&](std::size_t at) {
    const void* nl = at < size ? std::memchr(text.data() + at, '\n', size - at) : nullptr;
    return nl == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
  };
  auto line_start = [&](std::size_t at, std::size_t floor) {
    const void* nl = ::memrchr(text.data() + floor, '\n', at - floor);
    return nl == nullptr ? floor
                         : static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
  };

  // `pos` stays at a line start, so "^" may match there and `line_start` need not look further
  // back. After a last line without a line feed it becomes `size + 1`, which ends the loop.
  std::size_t pos = from;
  while (pos < size) {
    if (per_line_) {
      const std::size_t end = line_end(pos);
      if (line_matches(text.substr(pos, end - pos))) return Line{pos, end};
      pos = end + 1;
      continue;
    }
    std::size_t hit;
    if (literal_mode_) {
      const void* found = ::memmem(text.data() + pos, size - pos, literal_.data(), literal_.size());
      if (found == nullptr) return std::nullopt;
      hit = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    } else {
      re2::StringPiece match;
      const re2::StringPiece rest(text.data() + pos, size - pos);
      if (!block_->Match(rest, 0, rest.size(), re2::RE2::UNANCHORED, &match, 1)) {
        return std::nullopt;
      }
      hit = static_cast<std::size_t>(match.data() - text.data());
      // An empty match after the final line feed stands on no line.
      if (hit == size && text[size - 1] == '\n') return std::nullopt;
    }
    // In "ab\ncd\n" with `pos` 0 and a hit at 4, the line feed at 2 gives `begin` 3, and the next
    // one gives `end` 5.
    const std::size_t begin = line_start(hit, pos);
    const std::size_t end = line_end(hit);
    // A block hit is only a candidate; `line_` decides on the line alone. A rejected line is
    // skipped whole, and the scan resumes after its line feed.
    if (literal_mode_ || line_matches(text.substr(begin, end - begin))) return Line{begin, end};
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace tarnwick::search
