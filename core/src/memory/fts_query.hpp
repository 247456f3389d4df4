// The FTS5 query made from free text (a search query or a note's words).
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::memory {

// Every maximal run of alphanumeric characters of `text` (ASCII letters and
// digits, and every character with the Unicode Alphabetic property or of
// general category Nd, Nl or No), each wrapped in double quotes, joined with
// " OR " in text order; empty when the text has no such run. Everything else
// separates runs and is dropped, so the result is only ever a disjunction of
// quoted phrases: no FTS5 operator, column filter, prefix star or quote can
// come from the text. Ill-formed UTF-8 bytes separate runs too.
std::string fts_match_expression(std::string_view text);

}  // namespace tarnwick::memory
