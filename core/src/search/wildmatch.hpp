// Glob matching with the semantics of git's ignore files.
//
// `*` and `?` never match "/" when `pathname` is set; `**` matches across
// directories only as a whole component ("**/x", "x/**", "x/**/y"), and
// elsewhere acts as a single `*`. Bracket expressions take ranges, "!" or "^"
// negation, backslash escapes and the POSIX classes ("[:alpha:]" and so on,
// ASCII only); a backslash outside brackets makes the next byte literal.
// Matching is byte-wise and case-sensitive. A malformed pattern (an unclosed
// bracket, an unknown class, a trailing backslash) matches nothing.
#pragma once

#include <string_view>

namespace tarnwick::search {

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

}  // namespace tarnwick::search
