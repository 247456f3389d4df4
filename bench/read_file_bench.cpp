// read_file on the last window of a large log file, against `tail -n` of the
// same lines.
//
// Writes a 60 MB log file of varied line lengths into a fresh temporary
// directory, then, interleaved and warm (the page cache serving both), reads
// its last 1,000 lines through the tool (offset near the end; the call also
// counts the file's lines for its note) and through `tail -n 1000`, spawned
// and read from a pipe as a caller would. Both outputs are checked to be the
// same bytes. Prints the medians and their ratio; the goal is a ratio of at
// most 2. The line numbers the tool reports need every "\n" before the
// window counted, which tail never reads; so the run also times the least
// that costs: every byte of the file read once by as many threads as the tool
// uses, nothing else done with it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "tools/line_window.hpp"
#include "tools/read_file.hpp"

extern char** environ;

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 60'000'000;
constexpr int kTailLines = 1000;
constexpr int kRepeats = 31;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "read_file_bench: %s\n", what.c_str());
  std::exit(1);
}

// Log-like lines of 40 to 160 bytes; returns the number of lines.
std::uint64_t write_log(const std::filesystem::path& at) {
  std::mt19937 random(42);
  std::uniform_int_distribution<int> length(40, 160);
  std::string out;
  out.reserve(kFileBytes + 200);
  std::uint64_t lines = 0;
  while (out.size() < kFileBytes) {
    char head[64];
    const int n = std::snprintf(head, sizeof head, "2026-01-%02d 12:%02d:%02d INFO worker-%u ",
                                static_cast<int>(lines % 28 + 1), static_cast<int>(lines / 60 % 60),
                                static_cast<int>(lines % 60), static_cast<unsigned>(lines % 17));
    out.append(head, static_cast<std::size_t>(n));
    const int rest = std::max(0, length(random) - n);
    for (int i = 0; i < rest; ++i) out += static_cast<char>('a' + (lines + i) % 26);
    out += '\n';
    ++lines;
  }
  std::ofstream(at, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
  return lines;
}

std::string run_tail(const std::filesystem::path& file) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string count = std::to_string(kTailLines);
  const std::string path = file.string();
  char* argv[] = {const_cast<char*>("tail"), const_cast<char*>("-n"), const_cast<char*>(count.c_str()),
                  const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "tail", &actions, nullptr, argv, environ) != 0) fail("spawn tail");
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[65536];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("tail failed");
  return text;
}

// Reads the whole file with `threads` threads, each its own part, through a
// 256 KiB buffer; returns the bytes read.
std::size_t read_all(const std::filesystem::path& file, unsigned threads) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const auto size = static_cast<std::size_t>(std::filesystem::file_size(file));
  std::vector<std::size_t> got(threads);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::string buffer(256 * 1024, '\0');
      for (std::size_t at = size * t / threads, end = size * (t + 1) / threads; at < end;) {
        const ssize_t n = ::pread(fd, buffer.data(), std::min(buffer.size(), end - at), static_cast<off_t>(at));
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
        got[t] += static_cast<std::size_t>(n);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  ::close(fd);
  std::size_t total = 0;
  for (std::size_t n : got) total += n;
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tw-read-file-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "app.log";
  const std::uint64_t lines = write_log(file);
  const std::uint64_t offset = lines - kTailLines + 1;

  runtime::Runtime rt(2);
  tools::ReadFileTool tool;
  tools::ToolContext context;
  context.work_dir = dir.string();
  context.cwd = dir.string();
  context.blocking = &rt.blocking_pool();
  const std::string arguments =
      R"({"path":"app.log","offset":)" + std::to_string(offset) + "}";
  auto read_tool = [&] {
    auto result = rt.block_on(tool.call(arguments, context));
    if (!result) fail("read_file: " + result.error().display());
    return std::move(*result);
  };

  const std::string expected = run_tail(file);
  if (read_tool() != expected) fail("read_file and tail disagree");

  const unsigned threads = tools::ParallelScan{}.max_segments;
  std::vector<double> ours, tail, floor;
  for (int i = 0; i < kRepeats; ++i) {
    auto start = Clock::now();
    const std::string a = read_tool();
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    const std::string b = run_tail(file);
    tail.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (a.size() != b.size()) fail("sizes differ");
  }
  for (int i = 0; i < kRepeats; ++i) {
    const auto start = Clock::now();
    if (read_all(file, threads) == 0) fail("read_all");
    floor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::filesystem::remove_all(dir);

  const double ours_ms = median(ours), tail_ms = median(tail), floor_ms = median(floor);
  std::printf("file: %.1f MB, %llu lines; last %d lines (%zu bytes) from offset %llu\n",
              static_cast<double>(kFileBytes) / 1e6, static_cast<unsigned long long>(lines),
              kTailLines, expected.size(), static_cast<unsigned long long>(offset));
  std::printf("read_file  median %8.3f ms\n", ours_ms);
  std::printf("tail -n    median %8.3f ms\n", tail_ms);
  std::printf("read only   median %8.3f ms (every byte once, %u threads)\n", floor_ms, threads);
  std::printf("ratio read_file / tail: %.2f (goal: at most 2)\n", ours_ms / tail_ms);
  std::printf("ratio read_file / read only: %.2f\n", ours_ms / floor_ms);
  return 0;
}
