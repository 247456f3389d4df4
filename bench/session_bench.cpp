// The session store against the cost of only reading its bytes.
//
// Builds, in a fresh temporary directory, a history of 10,000 sessions and one
// session of 10,000 messages (with base64 images, tens of MB), then times, side
// by side and interleaved, each store operation and a plain read() of the same
// files (the page cache serving both). Prints the medians and their ratios; the
// goal is a ratio of at most 5 for listing and loading. A loaded session owns
// copies of its texts, so loading is set against reading the file into one
// buffer of its size (bytes land in memory) and, for the record, against
// reading it through a 1 MiB buffer that never leaves the CPU's caches. One
// append's time is reported as a figure of its own.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "session/store.hpp"
#include "session_corpus.hpp"
#include "side_by_side.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::bench;

constexpr int kSessions = 10'000;
constexpr int kMessages = 10'000;
constexpr int kRepeats = 15;
constexpr int kAppends = 200;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "session_bench: %s failed\n", what);
    std::exit(1);
  }
}

template <class T>
T must(Result<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "session_bench: %s failed: %s\n", what, result.error().display().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return *std::move(result);
}

// The baseline: read each file with read() into `buffer`, from its start
// each time, so a file larger than the buffer is read through it in pieces.
std::size_t read_bytes(const std::vector<std::filesystem::path>& files, std::string& buffer) {
  std::size_t total = 0;
  for (const auto& file : files) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "open");
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      check(n >= 0, "read");
      if (n == 0) break;
      total += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  return total;
}

// The listing's baseline also finds its files by enumerating the directory.
std::size_t read_headers(const std::filesystem::path& dir, std::string& buffer) {
  std::vector<std::filesystem::path> files;
  DIR* stream = ::opendir(dir.c_str());
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name.size() > 5 && name.ends_with(".json")) files.push_back(dir / name);
  }
  ::closedir(stream);
  return read_bytes(files, buffer);
}

}  // namespace

int main() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/session-bench-XXXXXX";
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  const std::filesystem::path root = pattern;
  const std::filesystem::path history = root / "history";
  const std::filesystem::path single = root / "single";
  std::filesystem::create_directories(history);
  std::filesystem::create_directories(single);
  std::mt19937 random(42);

  // 10,000 sessions, each a header and a one-line message file.
  const Message hello{Role::user, {ContentBlock::Text{"Hello"}}};
  for (int i = 0; i < kSessions; ++i) {
    const ConversationMeta meta = sample_header(Uuid::new_v4(), i, kSessions);
    must(session::write_conversation_envelope(history, meta), "writing a header");
    must(session::append_message(history, meta.id, hello), "appending");
  }

  // One session of 10,000 messages.
  Conversation big{sample_header(Uuid::new_v4(), 0, kSessions), {}};
  for (int i = 0; i < kMessages; ++i) big.messages.push_back(sample_message(i, random));
  must(session::save_conversation(single, big), "saving the big session");
  big.messages = {};
  const std::vector<std::filesystem::path> big_files = {
      session::session_file_path(single, big.meta.id, ".json"),
      session::session_file_path(single, big.meta.id, ".jsonl")};
  const auto big_bytes = std::filesystem::file_size(big_files[1]);
  std::string buffer(1 << 20, '\0');
  std::string whole(big_bytes + 1, '\0');
  // Let the setup's writes reach the disk, so that their writeback does not
  // slow the renames of the appends measured below.
  ::sync();

  // Appends to the big session: the line, the tail check and the header rewrite.
  std::vector<double> appends;
  const Message reply{Role::assistant, {ContentBlock::Text{std::string(400, 'r')}}};
  for (int i = 0; i < kAppends; ++i) {
    appends.push_back(seconds_of(
        [&] { must(session::append_message(single, big.meta.id, reply), "appending"); }));
  }
  std::ranges::sort(appends);

  std::size_t listed = 0;
  const auto [list, list_read] = side_by_side(
      kRepeats, [&] { listed = must(session::list_conversations(history), "listing").size(); },
      [&] { read_headers(history, buffer); });
  check(listed == kSessions, "the listing's count");

  std::size_t loaded = 0;
  auto load_session = [&] {
    loaded = must(session::load_conversation(single, big.meta.id), "loading").messages.size();
  };
  const auto [load, load_read] =
      side_by_side(kRepeats, load_session, [&] { read_bytes(big_files, whole); });
  const auto [load_again, load_read_cached] =
      side_by_side(kRepeats, load_session, [&] { read_bytes(big_files, buffer); });
  check(loaded == kMessages + kAppends, "the loaded count");

  std::printf("session store, %d sessions and one session of %d messages (%.1f MB)\n", kSessions,
              kMessages, static_cast<double>(big_bytes) / 1e6);
  const char* row = "  %-38s %9.2f ms | %-40s %8.2f ms | ratio %5.2f%s\n";
  std::printf(row, "list_conversations", list * 1e3, "read() of the same files", list_read * 1e3,
              list / list_read, "  (goal <= 5)");
  std::printf(row, "load_conversation", load * 1e3, "read() into a buffer of the file's size",
              load_read * 1e3, load / load_read, "  (goal <= 5)");
  std::printf(row, "load_conversation", load_again * 1e3, "read() through a 1 MiB buffer",
              load_read_cached * 1e3, load_again / load_read_cached, "");
  std::printf("  %-38s %9.1f us median, %.1f us p90\n", "append_message (header rewrite incl.)",
              appends[appends.size() / 2] * 1e6, appends[appends.size() * 9 / 10] * 1e6);

  std::filesystem::remove_all(root);
  return 0;
}
