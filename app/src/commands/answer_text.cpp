#include "commands/answer_text.hpp"

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace tarnwick::commands {

std::string failure_text(const CoreError& error) {
  // The wrapped failure already says what went wrong; the variant's prefix
  // ("IO error: ", "TOML parse error: ") would only repeat it.
  const bool file_or_toml =
      error.is(CoreError::Kind::IoError) || error.is(CoreError::Kind::TomlError);
  if (file_or_toml && error.source() != nullptr) return error.source()->display();
  return error.display();
}

std::string failure_text(const std::error_code& ec, std::string_view operation,
                         const std::filesystem::path& path) {
  // The library reports errno values in the generic category; as the
  // system's they read like every other file error ("(os error 2)").
  const std::error_code os(ec.value(), std::system_category());
  return IoFailure(os, fmt::format("{} {}", operation, path.native())).display();
}

std::string path_text(const std::filesystem::path& path) {
  return text::decode_utf8_lossy(path.native());
}

}  // namespace tarnwick::commands
