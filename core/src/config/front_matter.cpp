/*
 * Splits text into the front matter between two "+++" markers and the body after them.
 */
#include "config/front_matter.hpp"

#include "text/unicode.hpp"

namespace tarnwick {

namespace {
constexpr std::string_view kMarker = "+++";
}  // namespace

// Both parts are views into `text`, which must outlive them.
std::expected<FrontMatterSplit, FrontMatterFault> split_front_matter(std::string_view text) {
  std::string_view trimmed = text::trim_start(text);
  if (!trimmed.starts_with(kMarker)) return FrontMatterSplit{std::nullopt, text};
  std::string_view rest = trimmed.substr(kMarker.size());
  if (rest.starts_with('\n')) rest.remove_prefix(1);
  // For "+++\na=1\n+++\nBody", `close` is 3, so the matter is "a=1" and the body starts after the
  // closing line's newline.
  std::size_t close = rest.find("\n+++");
  if (close == std::string_view::npos) return std::unexpected(FrontMatterFault::Unterminated);
  std::string_view closing_line = rest.substr(close + 1);
  std::size_t line_end = closing_line.find('\n');
  // An empty body is still a view at the end of the text.
  std::size_t body = line_end == std::string_view::npos ? closing_line.size() : line_end + 1;
  return FrontMatterSplit{rest.substr(0, close), closing_line.substr(body)};
}

}  // namespace tarnwick
