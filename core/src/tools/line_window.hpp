// Line windows: the part of `read_file` that cuts a text into the window of
// whole lines one call returns, and the note that tells the model how to read
// on.
//
// A line is a run of bytes ended by "\n" (which belongs to it), or the bytes
// after the last "\n" when the text does not end with one; "\r" is an ordinary
// byte. The same algorithm serves a text held in memory (a client's answer)
// and an open file read through a buffer (a local read), so both roads window
// and count alike. Line numbers and counts are 64-bit throughout: an offset of
// 4294967295 plus the lines shown does not wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/core_error.hpp"

namespace tarnwick::runtime {
class BlockingPool;
}

namespace tarnwick::tools {

// The most bytes of file text one call returns; also printed in the long-line note.
inline constexpr std::size_t kReadWindowBytes = 102400;
// How far past the window a local read scans to count the file's lines.
inline constexpr std::uint64_t kLineCountScanBytes = std::uint64_t{64} << 20;

// Bytes read from a file in one step. Larger than a line needs, so that
// skipping a long prefix and counting a long tail cost few system calls.
inline constexpr std::size_t kLineInputBufferBytes = 256 * 1024;

// Skipping to a deep offset and counting a long tail read every byte on the
// way; over a regular file that work may be shared out, in segments, among
// threads of the blocking pool. Results are those of the one-thread scan.
struct ParallelScan {
  runtime::BlockingPool* pool = nullptr;  // none: one thread
  std::uint64_t segment_bytes = std::uint64_t{4} << 20;  // at least this much per thread
  unsigned max_segments = 8;                             // threads at once, the caller's included
  std::uint64_t head_bytes = kLineInputBufferBytes;      // scanned alone before a skip goes parallel
};

// The newline count of one piece of a file (one read of a segment).
struct SegmentCount {
  std::uint64_t bytes = 0;
  std::uint64_t newlines = 0;
  bool ends_with_newline = false;
  bool complete = true;  // false on the last piece when the file ended early
};

// A text in memory, or an open file read through a buffer, consumed from the
// front. Not thread-safe; a file input does not own its descriptor.
class LineInput {
 public:
  explicit LineInput(std::string_view text) : pending_(text), eof_(true) {}
  // Reads from the descriptor's current position; a regular file is read with
  // pread, anything else with read.
  explicit LineInput(int fd, std::size_t buffer_bytes = kLineInputBufferBytes,
                     ParallelScan parallel = {});

  // The bytes buffered and not yet consumed, reading more when none are; empty
  // at the end of the input. A read failure is IoError.
  Result<std::string_view> peek();
  void consume(std::size_t n) { pending_.remove_prefix(n); }

  // For the bulk scans of line_window.cpp: the counts of the consecutive
  // pieces that follow the buffered bytes, read in parallel segments without
  // buffering anything, at most `max_bytes` of them; none when this input
  // cannot scan in parallel, still holds buffered bytes or has little left.
  // The pieces stop after one that is not complete. `skip_ahead` then moves
  // past counted bytes.
  Result<std::vector<SegmentCount>> count_ahead(std::uint64_t max_bytes);
  void skip_ahead(std::uint64_t bytes) { pos_ += bytes; }
  const ParallelScan& parallel() const { return parallel_; }

 private:
  int fd_ = -1;
  bool seekable_ = false;
  std::uint64_t pos_ = 0;  // the file offset after the buffered bytes
  std::unique_ptr<char[]> buffer_;
  std::size_t buffer_bytes_ = 0;
  std::string_view pending_;
  bool eof_ = false;
  ParallelScan parallel_;
};

enum class SkipOutcome : std::uint8_t { skipped, ended, budget_spent };

// Consumes one line, "\n" included. `budget`, when given, is the number of
// bytes this and later scans may still consume, and is reduced by what was
// scanned; a spent budget leaves a partly consumed line uncounted.
// `skipped` also for a last line without "\n"; `ended` when no byte was left.
Result<SkipOutcome> skip_line(LineInput& input, std::uint64_t* budget = nullptr);

struct LineWindow {
  std::string text;                // the window's bytes, checked to be UTF-8
  std::uint64_t lines_shown = 0;   // whole lines in `text`
  std::uint64_t lines_consumed = 0;  // lines skipped before the offset plus lines read, a cut one included
  bool first_line_cut = false;     // the first line was longer than the byte limit; `text` is its start
  bool more_after = false;         // input remains after the window
  std::optional<std::uint64_t> total_lines;  // the whole input's lines, when counted to the end
};

// Skips offset - 1 lines (offset >= 1), collects whole lines up to `limit`
// lines and `byte_limit` bytes, checks the window as UTF-8 (ToolExecutionError
// "the file is not valid UTF-8 text"; an incomplete last character of a cut
// first line is dropped instead) and, with `count_total`, counts the lines of
// the rest within kLineCountScanBytes.
Result<LineWindow> read_line_window(LineInput& input, std::uint64_t offset,
                                    std::optional<std::uint64_t> limit, std::size_t byte_limit,
                                    bool count_total);

// The result text: the window, and a note when something is left to read or
// nothing was found at the offset.
std::string compose_read_result(const LineWindow& window, std::uint64_t offset, bool input_remains);

}  // namespace tarnwick::tools
