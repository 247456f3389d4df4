#include "toml/failure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace tarnwick::toml {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

TomlFailure TomlFailure::at(std::string_view source, Span span, std::string message) {
  TomlFailure failure;
  failure.message_ = std::move(message);
  std::size_t begin = std::min(span.begin, source.size());
  std::size_t end = std::clamp(span.end, begin, source.size());

  std::size_t line_start = source.rfind('\n', begin == 0 ? std::string_view::npos : begin - 1);
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  if (begin == 0) line_start = 0;
  std::size_t line_end = source.find('\n', begin);
  if (line_end == std::string_view::npos) line_end = source.size();
  std::string_view line = source.substr(line_start, line_end - line_start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  failure.line_ =
      1 + static_cast<std::size_t>(std::count(source.begin(), source.begin() + line_start, '\n'));
  failure.column_ = 1;
  // Tabs are copied into the marker so that it stays under the text however
  // wide the reader's terminal draws them.
  for (std::size_t i = line_start; i < begin && i < line_start + line.size(); ++i) {
    if (is_continuation(source[i])) continue;
    ++failure.column_;
    failure.marker_ += source[i] == '\t' ? '\t' : ' ';
  }
  // A span that runs past its line is marked to the end of that line; an empty
  // one still gets one caret.
  std::size_t mark_end = std::min(end, line_start + line.size());
  std::size_t carets = 0;
  for (std::size_t i = begin; i < mark_end; ++i) {
    if (!is_continuation(source[i])) ++carets;
  }
  failure.marker_.append(std::max<std::size_t>(carets, 1), '^');
  // The report must stay readable text: a control character of the line
  // shows as U+FFFD, which keeps every column where it was.
  for (char c : line) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) {
      failure.source_line_ += "\xEF\xBF\xBD";
    } else {
      failure.source_line_ += c;
    }
  }
  return failure;
}

TomlFailure TomlFailure::unplaced(std::string message, std::string key_path) {
  TomlFailure failure;
  failure.message_ = std::move(message);
  failure.key_path_ = std::move(key_path);
  return failure;
}

std::string TomlFailure::display() const {
  if (!has_position()) {
    if (key_path_.empty()) return message_;
    return fmt::format("{}\nin `{}`", message_, key_path_);
  }
  std::string number = std::to_string(line_);
  std::string gutter(number.size(), ' ');
  std::string source_row = source_line_.empty() ? fmt::format("{} |", number)
                                                : fmt::format("{} | {}", number, source_line_);
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{}\n{} | {}\n{}", line_,
                     column_, gutter, source_row, gutter, marker_, message_);
}

std::string TomlFailure::debug() const {
  return fmt::format("TomlFailure {{ line: {}, column: {}, key: {:?}, message: {:?} }}", line_,
                     column_, key_path_, message_);
}

CoreError to_core_error(TomlFailure failure) {
  return CoreError::toml_error(std::make_shared<const TomlFailure>(std::move(failure)));
}

}  // namespace tarnwick::toml
