// The "+++" front matter of a Markdown file: TOML between two marker lines,
// then the body.
//
//   +++
//   description = "Reviews a change"
//   +++
//   You review code.
//
// Leading white space (Unicode White_Space, blank lines included) may come
// before the opening "+++"; a byte-order mark is not white space. Whatever
// follows the opening "+++" on its line belongs to the TOML text, except one
// line feed directly after it. The closing marker is the first line feed
// directly followed by "+++"; the rest of that line is dropped. So "+++" on
// one line and "+++" on the next encloses nothing and the block stays open,
// while one blank line between them is an empty front matter.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

namespace tarnwick {

struct FrontMatterSplit {
  std::optional<std::string_view> front_matter;  // none: the file has no front matter
  std::string_view body;                         // the whole text when there is no front matter
};

enum class FrontMatterFault { Unterminated };

// Views into `text`. Fails only when an opening marker has no closing one.
std::expected<FrontMatterSplit, FrontMatterFault> split_front_matter(std::string_view text);

}  // namespace tarnwick
