// Streams a 100 MB server-sent-event body (about a million small "data:"
// events) from a loopback server through HttpClient and SseReader, and the same
// body through a plain `curl -N` process writing to /dev/null, side by side.
// Prints wall time, throughput and the CPU time of the reading side (our
// client's thread; curl's whole process) and the ratios. Goal: within 2x of
// curl.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/sse.hpp"
#include "llm/http.hpp"
#include "measured_child.hpp"
#include "replay_server.hpp"
#include "support/loopback_server.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace tarnwick;
namespace asio = boost::asio;

constexpr std::size_t kEvents = 1'000'000;
// Sets the exact length of each event that make_body builds, so the body comes to 1,000,000 * 100
// = 100,000,000 bytes.
constexpr std::size_t kEventBytes = 100;  // "data: " + payload + "\n\n"
constexpr std::size_t kSendBytes = 1 << 20;
constexpr int kRounds = 3;

struct Figures {
  double wall_s = 0;
  double cpu_s = 0;
};

// Pads each event with x so that all have the same length however many digits the index has. The
// index must leave room for the padding, since the subtraction below is unsigned and would wrap.
std::string make_body() {
  std::string body;
  body.reserve(kEvents * kEventBytes);
  for (std::size_t i = 0; i < kEvents; ++i) {
    std::string event = "data: {\"i\":" + std::to_string(i) + ",\"t\":\"";
    // The 4 is the length of the closing quote, brace and two newlines. For i = 7 the prefix is 18
    // bytes, so 78 x's bring it to 96 and the tail to 100.
    event.append(kEventBytes - event.size() - 4, 'x');
    event += "\"}\n\n";
    body += event;
  }
  return body;
}

// Counts only the calling thread, so both readings of a difference must come from the same thread.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Figures run_ours(const std::string& url) {
  asio::io_context io;
  auto client = *http::HttpClient::create(io.get_executor(), {});
  auto started = std::chrono::steady_clock::now();
  double cpu_before = thread_cpu_seconds();
  // Client and URL are passed as by-value parameters, not captured, so the coroutine frame holds
  // its own copies across every suspension.
  std::size_t payloads = test::run_awaitable(io,
                                             [](std::shared_ptr<http::HttpClient> client,
                                                std::string url) -> asio::awaitable<std::size_t> {
                                               auto response = co_await client->get(url);
                                               // A failed request counts as zero payloads, which
                                               // the comparison with kEvents below then reports.
                                               if (!response) co_return 0;
                                               http::SseReader reader(std::move(*response), llm::MAX_SSE_LINE_BYTES);
                                               std::size_t count = 0;
                                               for (;;) {
                                                 auto next = co_await reader.next_data();
                                                 // Either an error or the end of the stream stops the
                                                 // count, so a stream cut short shows up as a total
                                                 // below kEvents.
                                                 if (!next || !*next) co_return count;
                                                 ++count;
                                               }
                                             }(client, url));
  // Both clocks are read before the count is checked, which keeps the error output out of the
  // figures.
  Figures figures{seconds_since(started), thread_cpu_seconds() - cpu_before};
  if (payloads != kEvents)
    std::fprintf(stderr, "our client read %zu payloads, expected %zu\n", payloads, kEvents);
  client.reset();
  // An io_context that has run out of work stays stopped, and poll would return at once without
  // restart. The poll then runs handlers that became ready when the client was released, without
  // blocking.
  io.restart();
  io.poll();
  return figures;
}

// Wall time covers starting the process and waiting for its exit. A failed run is reported on
// stderr but its figures are still returned.
Figures run_curl(const std::string& url) {
  auto started = std::chrono::steady_clock::now();
  bench::MeasuredChild curl({"curl", "-N", "-s", "--noproxy", "*", "-o", "/dev/null", url}, bench::Stdio::inherit,
                            bench::Stdio::inherit);
  const auto usage = curl.wait();
  Figures figures{seconds_since(started), usage.cpu_s};
  if (!usage.ok) std::fprintf(stderr, "curl failed\n");
  return figures;
}

// Picks the run with the least wall time and keeps that run's own CPU time, even if another round
// used less. Runs of (0.30, 0.20) and (0.25, 0.27) give (0.25, 0.27). The vector must not be
// empty.
Figures best(std::vector<Figures> runs) {
  return *std::min_element(runs.begin(), runs.end(),
                           [](const Figures& a, const Figures& b) { return a.wall_s < b.wall_s; });
}

}  // namespace

// `http_sse_bench --ours N` runs only our reader, N times: for profiling.
int main(int argc, char** argv) {
  // A count that is not a number becomes 0 through atoi, and the full comparison runs.
  int ours_only = argc == 3 && std::string(argv[1]) == "--ours" ? std::atoi(argv[2]) : 0;
  test::ScopedEnv env;
  env.clear_proxies();
  const std::string body = make_body();
  test::LoopbackServer server(bench::replay_event_stream(body, kSendBytes));
  const std::string url = server.url("/stream");
  if (ours_only > 0) {
    for (int round = 0; round < ours_only; ++round) {
      Figures f = run_ours(url);
      std::printf("HttpClient + SseReader: wall %.3f s, cpu %.3f s\n", f.wall_s, f.cpu_s);
    }
    return 0;
  }

  std::vector<Figures> ours;
  std::vector<Figures> curl;
  // The two readers alternate, so a slow change in machine load falls on both.
  for (int round = 0; round < kRounds; ++round) {
    ours.push_back(run_ours(url));
    curl.push_back(run_curl(url));
  }
  Figures o = best(ours);
  Figures c = best(curl);
  double megabytes = static_cast<double>(body.size()) / 1e6;
  std::printf("SSE stream of %.0f MB, %zu events, best of %d rounds each\n", megabytes, kEvents,
              kRounds);
  std::printf("%-28s %10s %12s %10s\n", "reader", "wall s", "MB/s", "cpu s");
  std::printf("%-28s %10.3f %12.1f %10.3f\n", "HttpClient + SseReader", o.wall_s,
              megabytes / o.wall_s, o.cpu_s);
  std::printf("%-28s %10.3f %12.1f %10.3f\n", "curl -N > /dev/null", c.wall_s, megabytes / c.wall_s,
              c.cpu_s);
  // Above 1 means our reader took more: 0.30 s against 0.20 s prints 1.50x.
  std::printf("ratio ours/curl: wall %.2fx, cpu %.2fx (goal: within 2x)\n", o.wall_s / c.wall_s,
              o.cpu_s / c.cpu_s);
  return 0;
}
