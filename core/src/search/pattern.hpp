// The search pattern: the regular expression a caller writes, made ready for
// RE2 and for matching line by line.
//
// The dialect is RE2's (Perl-like classes, repetition, alternation, groups,
// inline flags), Unicode-aware the way a line-search user expects: `\w`, `\d`
// and `\s` and their negations, also inside bracket classes, stand for Unicode
// word characters (alphabetic, marks, decimal digits, connector punctuation,
// join controls), decimal digits and White_Space, where RE2's own are ASCII.
// Case-insensitive matching folds Unicode case (simple folding, as RE2 does).
// What RE2 still does in ASCII: `\b` and `\B`, and the POSIX classes
// ("[[:alpha:]]"). RE2 runs in linear time, so no pattern can pin a thread.
//
// RE2 reports compile failures only through the returned error, never on
// standard error.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace tarnwick::search {

// The pattern with the shorthand classes replaced by explicit Unicode classes;
// everything else is left as written. `per_line` is set when the pattern
// anchors at the text's ends (`\A`, `\z`), takes single bytes (`\C`) or turns
// multi-line mode off: it then cannot run over a block of lines at once.
struct Translation {
  std::string text;
  bool per_line = false;
};
Translation translate_pattern(std::string_view pattern);

// A pattern checked once, from which each thread makes its own `LineMatcher`
// (RE2 objects serialise their threads on a shared cache). Copyable, immutable.
class Pattern {
 public:
  // The pattern as RE2 compiles it; the error is RE2's text.
  static std::expected<Pattern, std::string> compile(std::string_view pattern,
                                                     bool case_insensitive);

 private:
  friend class LineMatcher;
  Pattern() = default;

  std::string translated_;
  bool case_insensitive_ = false;
  // A plain case-sensitive text without a line feed: found with memmem.
  bool literal_ = false;
  bool per_line_ = false;  // see Translation
};

// Finds matching lines in blocks of text. One per thread.
class LineMatcher {
 public:
  explicit LineMatcher(const Pattern& pattern);
  ~LineMatcher();
  LineMatcher(const LineMatcher&) = delete;
  LineMatcher& operator=(const LineMatcher&) = delete;

  struct Line {
    std::size_t begin;
    std::size_t end;  // excluding the line feed
  };

  // The first line starting at or after `from` (a line start) in `text` that
  // matches, each line matched on its own without its line feed. `text` holds
  // whole lines: it ends after a line feed, or at the end of the data, where
  // the last line needs none. After a final line feed no further line starts.
  std::optional<Line> next_line(std::string_view text, std::size_t from) const;

 private:
  bool line_matches(std::string_view line) const;

  std::string literal_;
  bool literal_mode_ = false;
  bool per_line_ = false;
  std::unique_ptr<re2::RE2> line_;   // one line, alone
  std::unique_ptr<re2::RE2> block_;  // many lines in multi-line mode, never across a line feed
};

}  // namespace tarnwick::search
