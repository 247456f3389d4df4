#include "session/host_identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/host_env.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"
#include "text/uuid.hpp"

namespace tarnwick::session {

namespace {

constexpr const char* kIdFileName = "tarnwick-host-id";

HostNameSource host_name_source = &platform::host_name;

std::filesystem::path id_file_path() {
  // An empty TMPDIR is taken as it is (the working directory), so that every
  // process of one environment finds the same file.
  if (const char* dir = std::getenv("TMPDIR"); dir != nullptr) return std::filesystem::path(dir) / kIdFileName;
  return platform::temp_dir() / kIdFileName;
}

// The trimmed, non-blank content of the id file, if it has one.
std::optional<std::string> read_id_file(const std::filesystem::path& path) {
  auto content = platform::read_text_file(path);
  if (!content) return std::nullopt;
  const std::string_view trimmed = text::trim(*content);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Creates `path` holding `content`; false with the errno in `error` when it
// cannot, EEXIST meaning that another process was first. The content is
// written under a temporary name and linked into place, so the file never
// exists empty or half written. File systems without hard links get a plain
// exclusive creation, which has that short window.
bool create_exclusively(const std::filesystem::path& path, const std::string& content, int& error) {
  const std::filesystem::path temporary =
      fmt::format("{}.{}.{}.tmp", path.native(), ::getpid(), Uuid::new_v4().to_string());
  platform::UniqueFd staged(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (staged.valid()) {
    const bool written = platform::write_all(staged.get(), content, temporary).has_value() && staged.close() == 0;
    const int linked = written ? ::link(temporary.c_str(), path.c_str()) : -1;
    error = errno;
    ::unlink(temporary.c_str());
    if (linked == 0) return true;
    const bool no_links = error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == EXDEV || error == EMLINK;
    if (written && !no_links) return false;
  }
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    error = errno;
    return false;
  }
  if (!platform::write_all(fd.get(), content, path) || fd.close() != 0) {
    error = EIO;
    return false;
  }
  return true;
}

std::string host_text() {
  if (std::optional<std::string> name = host_name_source(); name && text::is_valid_utf8(*name)) {
    const std::string_view trimmed = text::trim(*name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  const std::filesystem::path path = id_file_path();
  if (auto stored = read_id_file(path)) return *std::move(stored);
  std::string fresh = fmt::format("host-{}", Uuid::new_v4().to_string());
  int error = 0;
  if (!create_exclusively(path, fresh, error) && error == EEXIST) {
    // Another process created it meanwhile; its text wins.
    if (auto stored = read_id_file(path)) return *std::move(stored);
  }
  return fresh;
}

}  // namespace

const ProcessIdentity& host_identity() {
  static std::once_flag once;
  static ProcessIdentity identity;
  std::call_once(once, [] {
    identity.host = host_text();
    const auto started = platform::process_start_seconds(static_cast<int>(::getpid()));
    const auto from_system = started ? UtcDateTime::from_unix(*started, 0) : std::nullopt;
    identity.process_start = from_system ? *from_system : now_utc();
  });
  return identity;
}

void set_host_name_source_for_testing(HostNameSource source) { host_name_source = source; }

}  // namespace tarnwick::session
