// A tool call's round trip to server-everything over stdio: our MCP client
// against the SDK's own client (bench/mcp_sdk_roundtrip.mjs), side by side in
// one run, for a small and a large "echo" payload. Each client talks to a
// server process of its own. Figures: mean and median round trip, and the
// client's own CPU time per call (the server's is not counted).
//
// Goal: our client's overhead no larger than the SDK client's: a round trip
// no slower, less CPU per call.
//
// Usage: mcp_bench [calls]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp/session.hpp"
#include "runtime/runtime.hpp"
#include "support/paths.hpp"

namespace {

using namespace tarnwick;
namespace asio = boost::asio;

// One row of results for one payload size. Both clients fill it in microseconds, so main can pair
// the two sides by index.
struct Figures {
  double mean_us = 0;
  double median_us = 0;
  double cpu_us_per_call = 0;
};

// User plus system time used so far by all threads of this process. Only the difference between
// two readings is meaningful, and RUSAGE_SELF leaves the spawned server's time out.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs its calls strictly one after another, so each sample is a single round trip. `calls` must
// be at least 1, because the mean divides by it and the median indexes into the samples.
asio::awaitable<Figures> measure(std::shared_ptr<mcp::McpSession> session, std::size_t payload,
                                 int calls) {
  const nlohmann::ordered_json arguments{{"message", std::string(payload, 'x')}};
  // Unmeasured warm-up calls, their results dropped, so start-up costs stay out of the samples.
  for (int i = 0; i < 50; ++i) (void)co_await session->call_tool("echo", arguments);
  std::vector<double> times;
  // Reserving up front keeps the vector from reallocating inside the CPU measurement.
  times.reserve(calls);
  const double cpu = cpu_seconds();
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto result = co_await session->call_tool("echo", arguments);
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    // The clock has already stopped here, so this check adds nothing to the round trip, though its
    // CPU time does count in `used`. Only the length is compared: a payload of 16 must render as
    // 22 bytes.
    if (!result || mcp::render_tool_result(*result).size() != payload + 6) {
      throw std::runtime_error("wrong echo");
    }
  }
  // Read before the sort, so that summarising is not charged to the calls.
  const double used = cpu_seconds() - cpu;
  std::sort(times.begin(), times.end());
  // With 2000 calls the median is element 1000 of the sorted times, the upper of the two middle
  // ones. CPU seconds are scaled per call: 0.5 s over 2000 calls gives 250 us.
  co_return Figures{std::accumulate(times.begin(), times.end(), 0.0) / calls,
                    times[times.size() / 2], used * 1e6 / calls};
}

// Expects one JSON object per output line, in the order of `payloads`, since rows carry no check
// of which payload they belong to.
std::vector<Figures> sdk_figures(const std::string& server, int calls,
                                 const std::vector<std::size_t>& payloads) {
  std::string command = fmt::format("node '{}/bench/mcp_sdk_roundtrip.mjs' '{}' {}", test::source_dir().string(),
                                    server, calls);
  for (auto payload : payloads) command += fmt::format(" {}", payload);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run node");
  std::vector<Figures> figures;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    auto row = nlohmann::json::parse(line);
    figures.push_back({row["mean_us"], row["median_us"], row["cpu_us_per_call"]});
  }
  // pclose waits for the script and returns its status. The row count is checked too, because main
  // indexes this vector once per payload.
  if (::pclose(pipe) != 0 || figures.size() != payloads.size()) {
    throw std::runtime_error("the SDK client failed: " + command);
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string server = test::source_dir().string() +
                             "/tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!std::filesystem::exists(server)) {
    std::fprintf(stderr, "%s is missing; run `npm ci` in tests/peers\n", server.c_str());
    return 1;
  }
  const std::vector<std::size_t> payloads = {16, 256 * 1024};

  std::vector<Figures> ours;
  {
    // Scoped to this block so that the session, then the runtime, are gone before the SDK client
    // is timed.
    runtime::Runtime runtime(2);
    McpServerConfig config;
    config.command = "node";
    config.args = {server, "stdio"};
    auto session = runtime.block_on(
        mcp::connect_mcp_server("everything", config, mcp::McpContext{runtime.executor(), {}, {}}));
    if (!session) {
      std::fprintf(stderr, "connect failed: %s\n", session.error().display().c_str());
      return 1;
    }
    for (auto payload : payloads) ours.push_back(runtime.block_on(measure(*session, payload, calls)));
  }
  const auto sdk = sdk_figures(server, calls, payloads);

  fmt::print("MCP tool call round trip, server-everything over stdio, {} calls each\n", calls);
  fmt::print("{:>10} | {:>22} | {:>22} | {:>22}\n", "payload", "mean us (ours / SDK)",
             "median us (ours / SDK)", "client CPU us/call");
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    fmt::print("{:>10} | {:>9.1f} / {:>9.1f} | {:>9.1f} / {:>9.1f} | {:>9.1f} / {:>9.1f}\n",
               payloads[i], ours[i].mean_us, sdk[i].mean_us, ours[i].median_us, sdk[i].median_us,
               ours[i].cpu_us_per_call, sdk[i].cpu_us_per_call);
    // Above 1 means our client used less: 300 us against our 200 us prints 1.50x.
    fmt::print("{:>10} | ratio SDK/ours: round trip {:.2f}x, client CPU {:.2f}x\n", "",
               sdk[i].mean_us / ours[i].mean_us, sdk[i].cpu_us_per_call / ours[i].cpu_us_per_call);
  }
  return 0;
}
