#include "tools/line_window.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "runtime/blocking_pool.hpp"
#include "text/line_feeds.hpp"
#include "text/utf8.hpp"
#include "tools/local_file.hpp"

namespace tarnwick::tools {
namespace {

CoreError not_utf8() {
  return CoreError::tool_execution_error("the file is not valid UTF-8 text");
}

// Segments of one file counted by several threads: whoever runs `work` takes
// the next segment until none is left, the caller included, so the count
// finishes even when no helper job ever gets a pool thread. A helper that
// starts late finds nothing to do and never touches the descriptor. Each
// segment is counted piece by piece (one read each), so that a skip can pass
// over whole pieces and rescan only the one holding its target.
class SegmentScan {
 public:
  SegmentScan(int fd, std::vector<std::uint64_t> starts, std::vector<std::uint64_t> lengths)
      : fd_(fd), starts_(std::move(starts)), lengths_(std::move(lengths)), pieces_(starts_.size()),
        errors_(starts_.size(), 0) {}

  void work() {
    std::unique_ptr<char[]> buffer;  // not zeroed: every byte used was read
    for (;;) {
      const std::size_t i = next_.fetch_add(1);
      if (i >= starts_.size()) return;
      if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kLineInputBufferBytes);
      scan(i, buffer.get());
      std::lock_guard lock(mutex_);
      ++done_;
      if (done_ == starts_.size()) finished_.notify_all();
    }
  }

  // Every piece in file order, up to and including the first incomplete one.
  Result<std::vector<SegmentCount>> wait() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return done_ == starts_.size(); });
    std::vector<SegmentCount> out;
    for (std::size_t i = 0; i < starts_.size(); ++i) {
      if (errors_[i] != 0) return std::unexpected(os_error(errors_[i]));
      out.insert(out.end(), pieces_[i].begin(), pieces_[i].end());
      if (!out.empty() && !out.back().complete) break;
    }
    return out;
  }

 private:
  void scan(std::size_t i, char* buffer) {
    std::vector<SegmentCount>& out = pieces_[i];
    std::uint64_t at = starts_[i];
    const std::uint64_t end = at + lengths_[i];
    while (at < end) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kLineInputBufferBytes, end - at));
      const ssize_t got = ::pread(fd_, buffer, want, static_cast<off_t>(at));
      if (got < 0) {
        if (errno == EINTR) continue;
        errors_[i] = errno;
        return;
      }
      if (got == 0) break;
      const auto size = static_cast<std::size_t>(got);
      out.push_back({.bytes = size,
                     .newlines = text::count_line_feeds({buffer, size}),
                     .ends_with_newline = buffer[size - 1] == '\n'});
      at += size;
    }
    if (at != end) {
      if (out.empty()) out.push_back({});
      out.back().complete = false;
    }
  }

  const int fd_;
  const std::vector<std::uint64_t> starts_, lengths_;
  std::vector<std::vector<SegmentCount>> pieces_;
  std::vector<int> errors_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable finished_;
  std::size_t done_ = 0;
};

class SegmentHelper final : public runtime::BlockingPool::Job {
 public:
  explicit SegmentHelper(std::shared_ptr<SegmentScan> scan) : scan_(std::move(scan)) {}
  void run() noexcept override { scan_->work(); }

 private:
  std::shared_ptr<SegmentScan> scan_;
};

// offset - 1 skip_line calls with no budget, in bulk: the number of lines
// skipped (fewer when the input ends first; a last line without "\n" counts).
// After the first ParallelScan::head_bytes, the pieces ahead are counted in
// parallel and passed over while the target line lies beyond them.
Result<std::uint64_t> skip_lines(LineInput& input, std::uint64_t count) {
  std::uint64_t skipped = 0;
  bool partial = false;  // bytes consumed since the last "\n"
  std::uint64_t scanned_alone = 0;
  bool try_parallel = input.parallel().pool != nullptr;
  while (skipped < count) {
    if (try_parallel && scanned_alone >= input.parallel().head_bytes) {
      auto pieces = input.count_ahead(std::uint64_t(input.parallel().max_segments) *
                                        input.parallel().segment_bytes * 2);
      if (!pieces) return std::unexpected(pieces.error());
      bool target_ahead = pieces->empty();
      for (const SegmentCount& piece : *pieces) {
        if (skipped + piece.newlines >= count) {
          target_ahead = true;  // found by the one-thread scan below
          break;
        }
        skipped += piece.newlines;
        input.skip_ahead(piece.bytes);
        if (piece.bytes > 0) partial = !piece.ends_with_newline;
        if (!piece.complete) {
          target_ahead = true;
          break;
        }
      }
      if (target_ahead) try_parallel = false;
      continue;
    }
    auto chunk = input.peek();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return skipped + (partial ? 1 : 0);
    const std::uint64_t found = text::count_line_feeds(*chunk);
    if (skipped + found < count) {
      skipped += found;
      partial = chunk->back() != '\n';
      scanned_alone += chunk->size();
      input.consume(chunk->size());
      continue;
    }
    const char* at = chunk->data();
    for (std::uint64_t need = count - skipped; need > 0; --need) {
      at = static_cast<const char*>(std::memchr(at, '\n', chunk->data() + chunk->size() - at)) + 1;
    }
    input.consume(static_cast<std::size_t>(at - chunk->data()));
    skipped = count;
  }
  return skipped;
}

// The lines of the rest of the input, or none when the budget is spent first:
// skip_line repeated until the input ends, sharing `budget`. What the budget
// covers of a regular file is counted in parallel first.
Result<std::optional<std::uint64_t>> count_rest(LineInput& input, std::uint64_t& budget) {
  std::uint64_t lines = 0;
  bool partial = false;
  auto pieces = input.count_ahead(budget);
  if (!pieces) return std::unexpected(pieces.error());
  for (const SegmentCount& piece : *pieces) {
    lines += piece.newlines;
    input.skip_ahead(piece.bytes);
    budget -= piece.bytes;
    if (piece.bytes > 0) partial = !piece.ends_with_newline;
    if (!piece.complete) break;
  }
  for (;;) {
    if (budget == 0) return std::optional<std::uint64_t>();
    auto chunk = input.peek();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return std::optional<std::uint64_t>(lines + (partial ? 1 : 0));
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk->size(), budget));
    lines += text::count_line_feeds({chunk->data(), take});
    partial = (*chunk)[take - 1] != '\n';
    input.consume(take);
    budget -= take;
  }
}

}  // namespace

LineInput::LineInput(int fd, std::size_t buffer_bytes, ParallelScan parallel)
    : fd_(fd),
      buffer_(std::make_unique_for_overwrite<char[]>(buffer_bytes)),
      buffer_bytes_(buffer_bytes),
      parallel_(parallel) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    seekable_ = at >= 0;
    pos_ = seekable_ ? static_cast<std::uint64_t>(at) : 0;
  }
}

Result<std::string_view> LineInput::peek() {
  if (!pending_.empty() || eof_) return pending_;
  for (;;) {
    const ssize_t got = seekable_ ? ::pread(fd_, buffer_.get(), buffer_bytes_, static_cast<off_t>(pos_))
                                  : ::read(fd_, buffer_.get(), buffer_bytes_);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (got == 0) eof_ = true;
    pos_ += static_cast<std::uint64_t>(got);
    pending_ = std::string_view(buffer_.get(), static_cast<std::size_t>(got));
    return pending_;
  }
}

Result<std::vector<SegmentCount>> LineInput::count_ahead(std::uint64_t max_bytes) {
  std::vector<SegmentCount> none;
  if (!seekable_ || parallel_.pool == nullptr || !pending_.empty() || eof_) return none;
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return std::unexpected(os_error(errno));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size <= pos_) return none;
  const std::uint64_t range = std::min(max_bytes, size - pos_);
  const std::uint64_t segments =
      std::min<std::uint64_t>(parallel_.max_segments, range / std::max<std::uint64_t>(parallel_.segment_bytes, 1));
  if (segments < 2) return none;

  std::vector<std::uint64_t> starts, lengths;
  for (std::uint64_t i = 0; i < segments; ++i) {
    const std::uint64_t from = pos_ + range * i / segments;
    starts.push_back(from);
    lengths.push_back(pos_ + range * (i + 1) / segments - from);
  }
  auto scan = std::make_shared<SegmentScan>(fd_, std::move(starts), std::move(lengths));
  for (std::uint64_t i = 1; i < segments; ++i)
    parallel_.pool->submit(std::make_unique<SegmentHelper>(scan));
  scan->work();
  return scan->wait();
}

Result<SkipOutcome> skip_line(LineInput& input, std::uint64_t* budget) {
  bool consumed = false;
  for (;;) {
    if (budget != nullptr && *budget == 0) return SkipOutcome::budget_spent;
    auto chunk = input.peek();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return consumed ? SkipOutcome::skipped : SkipOutcome::ended;
    std::size_t take = chunk->size();
    if (budget != nullptr) take = static_cast<std::size_t>(std::min<std::uint64_t>(take, *budget));
    const void* newline = std::memchr(chunk->data(), '\n', take);
    if (newline != nullptr) take = static_cast<std::size_t>(static_cast<const char*>(newline) - chunk->data()) + 1;
    input.consume(take);
    if (budget != nullptr) *budget -= take;
    consumed = true;
    if (newline != nullptr) return SkipOutcome::skipped;
  }
}

Result<LineWindow> read_line_window(LineInput& input, std::uint64_t offset,
                                    std::optional<std::uint64_t> limit, std::size_t byte_limit,
                                    bool count_total) {
  LineWindow window;

  // 1. Skip to the offset.
  if (offset > 1) {
    auto skipped = skip_lines(input, offset - 1);
    if (!skipped) return std::unexpected(skipped.error());
    window.lines_consumed = *skipped;
  }

  // 2. Collect whole lines while there is room.
  bool stopped_by_limit = false;
  while (window.text.size() < byte_limit && (!limit || window.lines_shown < *limit)) {
    const std::size_t start = window.text.size();
    std::size_t room = byte_limit - start;
    bool newline = false;
    while (room > 0) {
      auto chunk = input.peek();
      if (!chunk) return std::unexpected(chunk.error());
      if (chunk->empty()) break;
      std::size_t take = std::min(chunk->size(), room);
      if (const void* at = std::memchr(chunk->data(), '\n', take)) {
        take = static_cast<std::size_t>(static_cast<const char*>(at) - chunk->data()) + 1;
        newline = true;
      }
      window.text.append(chunk->data(), take);
      input.consume(take);
      room -= take;
      if (newline) break;
    }
    if (window.text.size() == start) break;  // the input has ended
    ++window.lines_consumed;
    if (newline) {
      ++window.lines_shown;
      continue;
    }
    auto next = input.peek();
    if (!next) return std::unexpected(next.error());
    if (next->empty()) {  // a last line without "\n"
      ++window.lines_shown;
      continue;
    }
    // The byte limit cut the line: a later line waits for the next call; a
    // first line shows its start.
    if (window.lines_shown > 0) {
      window.text.resize(start);
    } else {
      window.first_line_cut = true;
    }
    stopped_by_limit = true;
    break;
  }

  // 3. The window must be text; a cut may have split its last character.
  if (auto defect = text::find_utf8_defect(window.text)) {
    if (!window.first_line_cut || !defect->is_incomplete_end()) return std::unexpected(not_utf8());
    window.text.resize(defect->valid_up_to);
  }

  // 4. Anything after the window?
  if (stopped_by_limit) {
    window.more_after = true;
  } else {
    auto next = input.peek();
    if (!next) return std::unexpected(next.error());
    window.more_after = !next->empty();
  }

  // 5. Count the rest, within one budget; the cut line is already counted.
  if (count_total) {
    std::uint64_t budget = kLineCountScanBytes;
    if (stopped_by_limit) {
      auto finished = skip_line(input, &budget);
      if (!finished) return std::unexpected(finished.error());
      if (*finished == SkipOutcome::budget_spent) return window;
    }
    auto rest = count_rest(input, budget);
    if (!rest) return std::unexpected(rest.error());
    if (*rest) window.total_lines = window.lines_consumed + **rest;
  }
  return window;
}

std::string compose_read_result(const LineWindow& window, std::uint64_t offset,
                                bool input_remains) {
  const std::string suffix =
      window.total_lines ? fmt::format(" of {}", *window.total_lines) : std::string();

  if (window.text.empty() && !input_remains) {
    if (offset <= 1) return {};
    if (window.total_lines) {
      return fmt::format("[offset {} is past the end of the file, which has {} lines]", offset,
                         *window.total_lines);
    }
    return fmt::format("[nothing at offset {}: the file ends before it]", offset);
  }

  std::string note;
  if (window.first_line_cut) {
    const bool last_line = window.total_lines && *window.total_lines <= offset;
    note = fmt::format("[line {}{} is longer than {} bytes; only its start is shown{}]", offset,
                       suffix, kReadWindowBytes,
                       last_line ? std::string()
                                 : fmt::format("; call again with offset={} for the lines after it",
                                               offset + 1));
  } else if (input_remains) {
    note = fmt::format("[lines {}\u2013{}{} shown; call again with offset={} to read on]", offset,
                       offset + window.lines_shown - 1, suffix, offset + window.lines_shown);
  } else {
    return window.text;
  }

  std::string out = window.text;
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += note;
  return out;
}

}  // namespace tarnwick::tools
