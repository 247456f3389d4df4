#include "session/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "json/json.hpp"
#include "text/path_components.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace tarnwick::session {

namespace {

// Headers and message files are replaced by one writer at a time (the lease
// and the turn guard), through "{name}.tmp", which the listing skips.
constexpr platform::Replacement kStoreFile{.temporary = platform::TempName::Fixed};

CoreError not_utf8(const std::filesystem::path& path) {
  return CoreError::io_error(
      IoFailure::custom(fmt::format("read {}: stream did not contain valid UTF-8", path.native())));
}

bool is_blank(std::string_view line) { return text::trim(line).empty(); }

// A line without its line feed, and without a carriage return before that.
std::string_view line_before(std::string_view bytes, std::size_t begin, std::size_t feed) {
  const std::size_t end = feed > begin && bytes[feed - 1] == '\r' ? feed - 1 : feed;
  return bytes.substr(begin, end - begin);
}

// Parses a message file's bytes, all in memory. The UTF-8 check that a
// whole-file read owes is only made when a line fails: a line that parses has
// been checked by the JSON reader, and line breaks are ASCII.
Result<std::vector<Message>> parse_message_lines(std::string_view bytes, const std::filesystem::path& path) {
  std::vector<Message> messages;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t line_start = pos;
    const std::size_t feed = std::min(bytes.find('\n', pos), bytes.size());
    const bool unterminated = feed == bytes.size();
    const std::string_view line = unterminated ? bytes.substr(pos) : line_before(bytes, pos, feed);
    pos = feed + 1;
    if (is_blank(line)) continue;
    auto message = Message::from_json(line);
    if (message) {
      messages.push_back(*std::move(message));
      continue;
    }
    // Only the last line that is not blank may be bad: an append in progress.
    bool last = true;
    for (std::size_t rest = pos; rest < bytes.size() && last;) {
      const std::size_t rest_end = std::min(bytes.find('\n', rest), bytes.size());
      last = is_blank(bytes.substr(rest, rest_end - rest));
      rest = rest_end + 1;
    }
    // An append cut short (a crash, a full disk, a read beside the writer) can
    // end inside a character; that is the torn line, not a corrupt file.
    const std::string_view checked = last && unterminated ? bytes.substr(0, line_start) : bytes;
    if (!text::is_valid_utf8(checked)) return std::unexpected(not_utf8(path));
    if (last) break;
    return std::unexpected(json::to_core_error(std::move(message.error())));
  }
  return messages;
}

// Reads a message file line by line through one buffer that stays in the
// CPU's caches, instead of the whole file into fresh memory: for a session of
// tens of MB that is most of the cost of loading it. The first line that does
// not parse hands over to parse_message_lines on a whole read, which sorts
// out a torn last line from a bad one and bad UTF-8 from bad JSON.
Result<std::vector<Message>> stream_message_lines(const std::filesystem::path& path) {
  // Opened without blocking: a FIFO of that name would otherwise hold this
  // thread for ever.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(platform::io_failure("open", path));
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::string buffer(kChunk, '\0');
  std::size_t begin = 0;    // the first byte of the line being read
  std::size_t scanned = 0;  // bytes after `begin` known to hold no line feed
  std::size_t end = 0;      // the end of the bytes read
  std::vector<Message> messages;
  auto take = [&](std::string_view line) {
    if (is_blank(line)) return true;
    auto message = Message::from_json(line);
    if (!message) return false;
    messages.push_back(*std::move(message));
    return true;
  };
  auto whole_read = [&]() -> Result<std::vector<Message>> {
    auto bytes = platform::read_file_bytes(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return parse_message_lines(*bytes, path);
  };
  // The whole-file read refuses what is not a regular file, with its reason.
  struct stat status{};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(platform::io_failure("stat", path));
  if (!S_ISREG(status.st_mode)) return whole_read();
  for (;;) {
    const std::string_view bytes(buffer.data(), end);
    for (std::size_t feed; (feed = bytes.find('\n', begin + scanned)) != std::string_view::npos;) {
      if (!take(line_before(bytes, begin, feed))) return whole_read();
      begin = feed + 1;
      scanned = 0;
    }
    scanned = end - begin;
    // Keep the unfinished line, at the front of a buffer with room to read.
    if (begin > 0) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (buffer.size() - end < kChunk / 2) buffer.resize(buffer.size() * 2);
    const ssize_t n = ::read(fd.get(), buffer.data() + end, buffer.size() - end);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::io_failure("read", path));
    }
    if (n == 0) break;
    end += static_cast<std::size_t>(n);
  }
  // The last line needs no line feed.
  if (!take(std::string_view(buffer.data(), end))) return whole_read();
  return messages;
}

// Parses a header file's bytes, with the same deferred UTF-8 check.
Result<std::expected<ConversationEnvelope, json::JsonFailure>> parse_header(std::string_view bytes,
                                                                           const std::filesystem::path& path) {
  auto envelope = ConversationEnvelope::from_json(bytes);
  if (!envelope && !text::is_valid_utf8(bytes)) return std::unexpected(not_utf8(path));
  return envelope;
}

// Reads a byte range of `fd` whole.
Result<void> read_at(int fd, char* out, std::size_t size, off_t offset, const std::filesystem::path& path) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::io_failure("read", path));
    }
    if (n == 0) return std::unexpected(CoreError::io_error(IoFailure::custom(
                    fmt::format("read {}: file shrank while its last line was read", path.native()))));
    out += n, size -= static_cast<std::size_t>(n), offset += n;
  }
  return {};
}

// Prepares the message file behind `fd` for one more line. A last line
// without its line feed was left by an append that did not finish (a crash
// mid-write): written onto, it would merge with the new line, losing both and
// failing every later load once another line follows. A torn line is cut off;
// a complete one gets its line feed, which the caller writes first (the
// result is true then). Reads the tail only: usually one byte.
Result<bool> mend_last_line(int fd, const std::filesystem::path& path) {
  struct stat status{};
  if (::fstat(fd, &status) != 0) return std::unexpected(platform::io_failure("stat", path));
  const off_t size = status.st_size;
  if (size == 0) return false;

  // Chunks of the unfinished line, last chunk first; they double in size so
  // that a long line (a torn image) costs few reads.
  std::vector<std::string> chunks;
  off_t line_start = 0;
  std::size_t chunk_size = 1;
  for (off_t end = size; end > 0;) {
    const off_t begin = std::max<off_t>(0, end - static_cast<off_t>(chunk_size));
    std::string chunk(static_cast<std::size_t>(end - begin), '\0');
    if (auto read = read_at(fd, chunk.data(), chunk.size(), begin, path); !read) return std::unexpected(read.error());
    if (const std::size_t feed = chunk.rfind('\n'); feed != std::string::npos) {
      const std::size_t after = feed + 1;
      line_start = begin + static_cast<off_t>(after);
      chunk.erase(0, after);
      chunks.push_back(std::move(chunk));
      break;
    }
    chunks.push_back(std::move(chunk));
    end = begin;
    chunk_size = std::min<std::size_t>(chunk_size * 64, std::size_t{1} << 24);
  }
  if (line_start == size) return false;

  std::string line;
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) line += *it;
  if (Message::from_json(line)) return true;
  if (::ftruncate(fd, line_start) != 0) return std::unexpected(platform::io_failure("truncate", path));
  return false;
}

// Names an entry the listing left out, with the reason, once per path and
// run: the page lists the sessions after every change, and a file that stays
// unreadable would otherwise be named on every listing.
void report_skipped(const std::filesystem::path& path, std::string_view reason) {
  static std::mutex mutex;
  static std::unordered_set<std::string> reported;
  {
    std::lock_guard lock(mutex);
    if (!reported.insert(path.native()).second) return;
  }
  fmt::print(stderr, "session listing: skipped {}: {}\n", path.native(), reason);
}

bool has_status(const std::filesystem::path& path) {
  struct stat status{};
  return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

std::filesystem::path session_file_path(const std::filesystem::path& dir, const Uuid& id, std::string_view suffix) {
  return dir / (id.to_string() + std::string(suffix));
}

Result<Conversation> load_conversation(const std::filesystem::path& dir, const Uuid& id) {
  const std::filesystem::path header = session_file_path(dir, id, ".json");
  if (!has_status(header)) {
    return std::unexpected(CoreError::not_found(fmt::format("Conversation {} not found at {}", id.to_string(),
                                                            header.native())));
  }
  auto text = platform::read_text_file(header);
  if (!text) return std::unexpected(std::move(text.error()));
  auto envelope = ConversationEnvelope::from_json(*text);
  if (!envelope) return std::unexpected(json::to_core_error(std::move(envelope.error())));
  auto messages = read_messages(dir, id);
  if (!messages) return std::unexpected(std::move(messages.error()));
  // The file's name is the session's id (a hand-made header may say
  // otherwise): what is written back goes to the file it came from.
  envelope->meta.id = id;
  return Conversation{std::move(envelope->meta), *std::move(messages)};
}

bool conversation_exists(const std::filesystem::path& dir, const Uuid& id) {
  return has_status(session_file_path(dir, id, ".json"));
}

Result<std::vector<Message>> read_messages(const std::filesystem::path& dir, const Uuid& id) {
  const std::filesystem::path path = session_file_path(dir, id, ".jsonl");
  if (!has_status(path)) return std::vector<Message>{};
  return stream_message_lines(path);
}

Result<std::vector<ConversationMeta>> list_conversations(const std::filesystem::path& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return std::unexpected(platform::io_failure("open directory", dir));
  struct Closer {
    DIR* stream;
    ~Closer() { ::closedir(stream); }
  } closer{stream};

  std::vector<ConversationMeta> metas;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(platform::io_failure("read directory", dir));
      break;
    }
    // "{id}.json" only: not ".jsonl", ".lock", ".tmp", nor a file named ".json".
    const std::string_view name = entry->d_name;
    if (text::extension(name) != "json") continue;
    const std::filesystem::path path = dir / entry->d_name;
    // A session is listed, loaded and deleted under the id its file is named
    // after; a header found under any other name could not be opened again.
    const std::string_view stem = name.substr(0, name.size() - std::string_view(".json").size());
    const auto id = Uuid::parse(stem);
    if (!id || id->to_string() != stem) {
      report_skipped(path, "not named after a session id");
      continue;
    }
    // One entry that cannot be read (a directory or a FIFO of that name, a
    // dangling link, bytes that are not UTF-8) is left out like a header that
    // does not parse: it must not hide every other session.
    auto bytes = platform::read_file_bytes(path);
    auto envelope = bytes ? parse_header(*bytes, path) : std::unexpected(std::move(bytes.error()));
    if (!envelope) {
      report_skipped(path, envelope.error().display());
      continue;
    }
    if (!*envelope) continue;
    (*envelope)->meta.id = *id;
    metas.push_back(std::move((*envelope)->meta));
  }
  sort_conversation_metas(metas);
  return metas;
}

void sort_conversation_metas(std::vector<ConversationMeta>& metas) {
  std::stable_sort(metas.begin(), metas.end(),
                   [](const ConversationMeta& a, const ConversationMeta& b) { return a.updated_at > b.updated_at; });
}

Result<void> save_conversation(const std::filesystem::path& dir, const Conversation& conversation) {
  const Uuid& id = conversation.meta.id;
  auto stored = read_messages(dir, id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const std::vector<Message>& memory = conversation.messages;
  if (stored->size() > memory.size()) return std::unexpected(CoreError::history_diverged(id.to_string()));

  std::string bytes;
  std::vector<std::size_t> line_ends;
  line_ends.reserve(memory.size());
  for (const Message& message : memory) {
    if (auto written = json::write_to(bytes, message); !written) {
      return std::unexpected(json::to_core_error(std::move(written.error())));
    }
    bytes += '\n';
    line_ends.push_back(bytes.size());
  }
  // The stored messages are compared in their written form: text that is not
  // UTF-8 is written as U+FFFD, so the copy in memory differs byte for byte
  // from what was stored although the stored file is exactly its last save.
  std::string stored_line;
  for (std::size_t i = 0; i < stored->size(); ++i) {
    stored_line.clear();
    if (auto written = json::write_to(stored_line, (*stored)[i]); !written) {
      return std::unexpected(json::to_core_error(std::move(written.error())));
    }
    stored_line += '\n';
    const std::size_t begin = i == 0 ? 0 : line_ends[i - 1];
    if (std::string_view(bytes).substr(begin, line_ends[i] - begin) != stored_line) {
      return std::unexpected(CoreError::history_diverged(id.to_string()));
    }
  }

  ConversationMeta meta = conversation.meta;
  const auto first_user = std::ranges::find(memory, Role::user, &Message::role);
  if (first_user != memory.end()) meta.derive_title(*first_user);
  if (auto replaced = platform::replace_file(session_file_path(dir, id, ".jsonl"), bytes, kStoreFile); !replaced) return replaced;
  return write_conversation_envelope(dir, meta);
}

Result<void> write_conversation_envelope(const std::filesystem::path& dir, const ConversationMeta& meta) {
  ConversationEnvelope envelope{meta};
  envelope.meta.updated_at = now_utc();
  auto bytes = envelope.to_json();
  if (!bytes) return std::unexpected(json::to_core_error(std::move(bytes.error())));
  return platform::replace_file(session_file_path(dir, meta.id, ".json"), *bytes, kStoreFile);
}

Result<void> append_message(const std::filesystem::path& dir, const Uuid& id, const Message& message) {
  // Room for a line feed in front, should the last line need completing.
  std::string buffer = "\n";
  if (auto written = json::write_to(buffer, message); !written) {
    return std::unexpected(json::to_core_error(std::move(written.error())));
  }
  buffer += '\n';

  const std::filesystem::path path = session_file_path(dir, id, ".jsonl");
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(platform::io_failure("open", path));
  // The lease is what keeps a second writer away; this lock only keeps a slip
  // of that policy from truncating at an offset another appender has moved.
  // It is released when `fd` closes.
  auto locked = platform::lock_exclusive(fd.get(), std::chrono::seconds(kAppendLockSecs), path);
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (!*locked) {
    return std::unexpected(CoreError::io_error(IoFailure::custom(
        fmt::format("lock {}: held by another process for more than {} s", path.native(), kAppendLockSecs))));
  }
  auto complete_last = mend_last_line(fd.get(), path);
  if (!complete_last) return std::unexpected(std::move(complete_last.error()));
  const std::string_view line = *complete_last ? std::string_view(buffer) : std::string_view(buffer).substr(1);
  if (auto written = platform::write_all(fd.get(), line, path); !written) return written;

  // The header is refreshed from its own file, not from any copy the caller
  // holds; a session without a readable header keeps none.
  auto header_text = platform::read_text_file(session_file_path(dir, id, ".json"));
  if (!header_text) return {};
  auto envelope = ConversationEnvelope::from_json(*header_text);
  if (!envelope) return {};
  envelope->meta.id = id;  // written back where it was read
  envelope->meta.derive_title(message);
  return write_conversation_envelope(dir, envelope->meta);
}

Result<void> delete_conversation(const std::filesystem::path& dir, const Uuid& id) {
  const std::filesystem::path header = session_file_path(dir, id, ".json");
  if (!has_status(header)) {
    return std::unexpected(CoreError::not_found(fmt::format("Conversation {} not found", id.to_string())));
  }
  if (::unlink(header.c_str()) != 0) return std::unexpected(platform::io_failure("remove", header));
  ::unlink(session_file_path(dir, id, ".jsonl").c_str());
  ::unlink(session_file_path(dir, id, ".lock").c_str());
  return {};
}

}  // namespace tarnwick::session
