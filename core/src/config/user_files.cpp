/*
 * Collects matching names from a single pass over one directory, without descending into
 * subdirectories, and returns either the full list or an error, not a partial list.
 */
#include "config/user_files.hpp"

#include <fmt/format.h>

#include "text/path_components.hpp"
#include "text/utf8.hpp"

namespace tarnwick::config {

Result<std::vector<std::string>> list_markdown_stems(const std::filesystem::path& dir) {
  std::error_code ec;
  auto failed = [&] {
    return std::unexpected(
        CoreError::io_error(IoFailure(ec, fmt::format("read directory {}", dir.native()))));
  };
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return failed();
  std::vector<std::string> stems;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string file_name = it->path().filename().native();
    auto stem = text::file_stem(file_name);
    if (text::extension(file_name) == "md" && stem && text::is_valid_utf8(*stem))
      stems.emplace_back(*stem);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished
  // and only ec shows the difference.
  if (ec) return failed();
  return stems;
}

}  // namespace tarnwick::config
