/*
 * Reduces HTML to readable plain text by searching strings, without building a document tree.
 * Script and style blocks go first, contents included, then the remaining tags, then a few
 * entities are decoded and the lines tidied. Entities must come after the tags: "&lt;b&gt;" then
 * ends as a visible "<b>" instead of being dropped as a tag.
 */
#include "tools/html_text.hpp"

#include <array>

#include "text/unicode.hpp"

namespace tarnwick::tools {
namespace {

// Searches the lower-cased copy but cuts from `text`, so `tag` must be given in lower case.
// "a<SCRIPT>x</script>b" becomes "ab".
std::string strip_element_blocks(std::string_view text, std::string_view tag) {
  std::string lower = text::to_ascii_lowercase(text);  // same byte positions as `text`
  std::string opening = "<" + std::string(tag);
  std::string closing = "</" + std::string(tag) + ">";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = lower.find(opening, pos);
    if (open == std::string::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, open - pos));
    std::size_t close = lower.find(closing, open);
    // A block that is never closed takes the rest of the text with it.
    if (close == std::string::npos) return out;
    pos = close + closing.size();
  }
}

// Whether a white-space character starts at `at` (a well-formed UTF-8
// sequence of up to three bytes: every White_Space character is below U+3001).
bool white_space_at(std::string_view text, std::size_t at) {
  // Unsigned, so that bytes from 0x80 up compare and shift as positive values.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  char32_t c = 0;
  if (lead < 0x80) {
    c = lead;
  } else if ((lead & 0xe0) == 0xc0 && at + 1 < text.size()) {
    c = (char32_t{lead} & 0x1f) << 6 | (byte(at + 1) & 0x3f);
  } else if ((lead & 0xf0) == 0xe0 && at + 2 < text.size()) {
    c = (char32_t{lead} & 0x0f) << 12 | (char32_t{byte(at + 1)} & 0x3f) << 6 |
        (byte(at + 2) & 0x3f);
  }
  // Zero stands for a NUL as well as for a sequence cut short or of another form; none of them is
  // white space.
  return c != 0 && text::is_white_space(c);
}

// The tag's name is its text (lower-cased, leading "/" skipped) up to the
// first white space; true when that name is one of the line-break names.
bool breaks_line(std::string_view tag_text) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "p", "br", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "div"};
  std::string lower = text::to_ascii_lowercase(tag_text);
  std::string_view rest = lower;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  for (std::string_view name : kNames) {
    // The name must end here or be followed by white space, so "p class" breaks the line but "pre"
    // does not.
    if (rest.starts_with(name) && (rest.size() == name.size() || white_space_at(rest, name.size()))) {
      return true;
    }
  }
  return false;
}

// Opening and closing tags are treated alike: "a<b>c</b><p>d</p>" becomes "ac", a newline, "d" and
// another newline.
std::string drop_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find('<', pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    std::size_t close = text.find('>', open + 1);
    std::string_view tag = text.substr(open + 1, close == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : close - open - 1);
    // Comes before the test for a missing ">", so an unfinished "<p" at the end still breaks the
    // line.
    if (breaks_line(tag)) out += '\n';
    if (close == std::string_view::npos) break;
    pos = close + 1;
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t found; (found = text.find(from, pos)) != std::string::npos;) {
    out.append(text, pos, found - pos);
    out.append(to);
    pos = found + from.size();
  }
  // No match was found, so `text` is left as it is; this relies on `from` not being empty.
  if (pos == 0) return;
  out.append(text, pos);
  text = std::move(out);
}

std::string tidy_lines(std::string_view text) {
  std::string out;
  // Starting as true drops blank lines at the top. Later runs of blank lines shrink to one.
  bool previous_empty = true;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) {
      out.append(line);
      out += '\n';
      previous_empty = false;
    } else if (!previous_empty) {
      out += '\n';
      previous_empty = true;
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string text = strip_element_blocks(strip_element_blocks(html, "script"), "style");
  text = drop_tags(text);
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&nbsp;", " "}, {"&amp;", "&"}, {"&quot;", "\""}, {"&apos;", "'"},
      {"&#39;", "'"},  {"&lt;", "<"},  {"&gt;", ">"},
  };
  for (const auto& [entity, replacement] : kEntities) replace_all(text, entity, replacement);
  // Runs after the decoding, so a line holding nothing but "&nbsp;" counts as blank.
  std::string out = tidy_lines(text);
  // tidy_lines ends each line it keeps with a newline; this removes what trails the last one.
  out.resize(text::trim_end(out).size());
  return out;
}

}  // namespace tarnwick::tools
