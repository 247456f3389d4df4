#include "config/user_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "text/path_components.hpp"
#include "text/utf8.hpp"

namespace tarnwick::config {

namespace {

CoreError failed(std::string_view operation, const std::filesystem::path& path) {
  return CoreError::io_error(IoFailure::last(fmt::format("{} {}", operation, path.native())));
}

}  // namespace

Result<std::string> read_utf8_file(const std::filesystem::path& path, FollowLinks follow) {
  int flags = O_RDONLY | O_CLOEXEC | (follow == FollowLinks::No ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::unexpected(failed("open", path));
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      CoreError error = failed("read", path);
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!text::is_valid_utf8(bytes)) {
    return std::unexpected(CoreError::io_error(IoFailure::custom(
        fmt::format("read {}: stream did not contain valid UTF-8", path.native()))));
  }
  return bytes;
}

bool is_not_found(const CoreError& error) {
  const auto* failure = error.find_source<IoFailure>();
  return error.is(CoreError::Kind::IoError) && failure != nullptr && failure->is_not_found();
}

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
  if (ec) return failed();
  return stems;
}

}  // namespace tarnwick::config
