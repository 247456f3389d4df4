// A work directory in a fresh temporary folder, a runtime (with its pool) to run
// tool calls on, and an in-memory ACP client for the client road.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/blocking_pool.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "tool_api/client_fs.hpp"
#include "tool_api/tool.hpp"

namespace tarnwick::tools::testing {

namespace fs = std::filesystem;

// What a client that declared its file capabilities answers; every request
// is recorded. `hang` makes requests wait until they are abandoned.
class FakeClientFs final : public ClientFs {
 public:
  struct ReadRequest {
    std::string path;
    std::optional<std::uint32_t> line, limit;
  };

  bool can_read = true, can_write = true, hang = false;
  std::optional<CoreError> failure;
  std::string content;  // what a read answers

  std::vector<ReadRequest> reads;
  std::vector<std::pair<std::string, std::string>> writes;

  boost::asio::awaitable<Result<std::optional<std::string>>> read_text_file(
      std::string path, std::optional<std::uint32_t> line,
      std::optional<std::uint32_t> limit) override {
    if (!can_read) co_return std::optional<std::string>();
    reads.push_back({path, line, limit});
    if (hang) co_await runtime::CancellationToken().cancelled();
    if (failure) co_return std::unexpected(*failure);
    co_return std::optional<std::string>(content);
  }

  boost::asio::awaitable<Result<ClientWrite>> write_text_file(std::string path,
                                                              std::string text) override {
    if (!can_write) co_return ClientWrite::unavailable;
    if (hang) co_await runtime::CancellationToken().cancelled();
    if (failure) co_return std::unexpected(*failure);
    writes.emplace_back(std::move(path), std::move(text));
    co_return ClientWrite::done;
  }
};

class ToolsTest : public ::testing::Test {
 protected:
  ToolsTest() : work_(fs::canonical(temp_.path()) / "work") { fs::create_directory(work_); }

  ToolContext context() {
    ToolContext c;
    c.work_dir = work_.string();
    c.cwd = work_.string();
    c.blocking = &runtime_.blocking_pool();
    return c;
  }

  Result<std::string> run(const Tool& tool, std::string arguments) {
    return run(tool, std::move(arguments), context());
  }
  Result<std::string> run(const Tool& tool, std::string arguments, ToolContext c) {
    return runtime_.block_on(tool.call(std::move(arguments), std::move(c)));
  }

  // A file with exactly these bytes.
  fs::path put(const fs::path& relative, std::string_view bytes) {
    const fs::path at = work_ / relative;
    fs::create_directories(at.parent_path());
    std::ofstream(at, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return at;
  }
  static std::string slurp(const fs::path& at) {
    std::ifstream in(at, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  test::TempDir temp_;
  fs::path work_;  // canonical
  runtime::Runtime runtime_{2};
};

// The display text of a failed call, or "ok: " and the result.
inline std::string shown(const Result<std::string>& outcome) {
  return outcome ? "ok: " + *outcome : outcome.error().display();
}

}  // namespace tarnwick::tools::testing
