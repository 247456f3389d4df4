// The agent server's own cost per streamed chunk: one long reply replayed
// from a loopback Messages API server, once to the model client alone
// (llm_stream_bench_client) and once through the whole agent (tarnwick-acp
// over its stdio, a prompt turn whose every delta becomes a "session/update"
// read by this program acting as the ACP client), side by side in one run.
// Each side is a child process measured by wait4 (CPU time, peak memory).
//
// Both sides also run a one-chunk reply, so that start-up (the agent builds
// its runtime, opens the memory store) is taken out of the per-chunk figure:
//   added CPU per chunk = (agent(50k) - agent(1)) / (client(50k) - client(1)) - 1
//
// Goals: under 5 % added CPU per chunk; the agent's peak memory during the
// 50,000-chunk turn within 2x of the model client's.
//
// A third side shows the floor under the first goal: a bare program writing
// the same number of update lines, of the same size, to a pipe read the same
// way, doing nothing else. What that costs per line, against the model
// client's cost per chunk, is what any agent pays to hand its updates over.
//
// Usage: acp_stream_bench [rounds]
//        acp_stream_bench --agent-only [small]: one agent turn, e.g. under
//        ACP_BENCH_WRAP (a command prefix, such as a profiler).
//        acp_stream_bench --serve big|small: serves that stream, prints its
//        base URL, until standard input closes.
//        acp_stream_bench --write-updates N: writes N update lines to its
//        standard output (the floor's writer).
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "measured_child.hpp"
#include "stream_sides.hpp"
#include "support/loopback_server.hpp"
#include "support/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tarnwick;

constexpr std::size_t kChunks = 50'000;

// The update lines the agent writes for a reply of `chunks` deltas (the
// session id a UUID, the first fifth reasoning), in writes of 256 KB: about
// what the agent hands the pipe at once.
int write_updates(std::size_t chunks) {
  const std::string head =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"0b7c5a52-8f0e-4d3b-9a61-2f4e8c1d7a90",)"
      R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")";
  std::string batch;
  batch.reserve((256 << 10) + 512);
  auto flush = [&] {
    for (std::size_t at = 0; at < batch.size();) {
      const ssize_t n = ::write(STDOUT_FILENO, batch.data() + at, batch.size() - at);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    batch.clear();
    return true;
  };
  const std::size_t thinking = chunks / 5;
  for (std::size_t i = 0; i < chunks; ++i) {
    char word[32];
    const std::string_view stem = i < thinking ? "step" : "word";
    std::memcpy(word, stem.data(), stem.size());
    char* end = std::to_chars(word + stem.size(), word + sizeof word - 1, i).ptr;
    *end++ = ' ';
    batch += head;
    batch.append(word, end);
    batch += i < thinking ? R"(","_meta":{"kind":"thinking"}}}})" "\n" : R"("}}}})" "\n";
    if (batch.size() >= (256u << 10) && !flush()) return 1;
  }
  return flush() ? 0 : 1;
}

// Reads lines from `fd` to its end as the agent's client below does; the
// number of update lines.
std::size_t read_updates(int fd) {
  std::string pending;
  std::size_t updates = 0;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(pending.data() + start, end - start);
      if (line.find(R"("method":"session/update")") != std::string_view::npos) ++updates;
    }
    pending.erase(0, start);
  }
  return updates;
}

// The floor: a bare writer of `chunks` update lines.
bench::SideFigures run_pipe(std::size_t chunks) {
  bench::MeasuredChild writer({"/proc/self/exe", "--write-updates", std::to_string(chunks)}, bench::Stdio::null,
                              bench::Stdio::pipe);
  const std::size_t updates = read_updates(writer.output());
  bench::SideFigures figures = bench::figures_of(writer.wait());
  figures.ok = figures.ok && updates == chunks;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  test::ScopedEnv env;
  env.clear_proxies();
  if (argc == 3 && std::string(argv[1]) == "--serve") return bench::serve_reply(std::string(argv[2]) == "big" ? kChunks : 1);
  if (argc == 3 && std::string(argv[1]) == "--write-updates") {
    return write_updates(static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10)));
  }
  bench::ServerProcess big_server("big"), small_server("small");
  const std::string big_url = big_server.ready_line(), small_url = small_server.ready_line();
  if (big_url.empty() || small_url.empty()) {
    std::fprintf(stderr, "the servers did not start\n");
    return 1;
  }
  if (argc >= 2 && std::string(argv[1]) == "--agent-only") {
    // One turn of the agent alone (50,000 chunks, or 1 with "small"), for
    // profiling it.
    bench::SideFigures a = bench::run_acp_agent(argc > 2 && std::string(argv[2]) == "small" ? small_url : big_url);
    std::printf("agent: %.3f cpu s, peak %.1f MB, %zu updates%s\n", a.cpu_s, a.peak_mb, a.updates,
                a.ok ? "" : " (FAILED)");
    return a.ok ? 0 : 1;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<double> client_cpu, client_mb, client_base, agent_cpu, agent_mb, agent_base, agent_base_mb;
  std::vector<double> pipe_cpu, pipe_base;
  std::size_t updates = 0;
  bool ok = true;
  for (int round = 0; round < rounds; ++round) {
    bench::SideFigures c = bench::run_model_client(big_url), c1 = bench::run_model_client(small_url);
    bench::SideFigures a = bench::run_acp_agent(big_url), a1 = bench::run_acp_agent(small_url);
    bench::SideFigures p = run_pipe(kChunks), p1 = run_pipe(1);
    ok = ok && c.ok && c1.ok && a.ok && a1.ok && p.ok && p1.ok;
    pipe_cpu.push_back(p.cpu_s);
    pipe_base.push_back(p1.cpu_s);
    client_cpu.push_back(c.cpu_s);
    client_mb.push_back(c.peak_mb);
    client_base.push_back(c1.cpu_s);
    agent_cpu.push_back(a.cpu_s);
    agent_mb.push_back(a.peak_mb);
    agent_base.push_back(a1.cpu_s);
    agent_base_mb.push_back(a1.peak_mb);
    updates = a.updates;
  }
  const double cc = bench::median(client_cpu), cb = bench::median(client_base), ac = bench::median(agent_cpu), ab = bench::median(agent_base);
  const double cm = bench::median(client_mb), am = bench::median(agent_mb);
  std::printf("%-34s %9s %9s %9s\n", "side (50,000-chunk reply)", "cpu s", "1-chunk s", "peak MB");
  std::printf("%-34s %9.3f %9.3f %9.1f\n", "model client alone", cc, cb, cm);
  std::printf("%-34s %9.3f %9.3f %9.1f\n", fmt::format("agent over ACP ({} updates)", updates).c_str(), ac, ab, am);
  const double client_per_chunk = (cc - cb) / kChunks * 1e6, agent_per_chunk = (ac - ab) / kChunks * 1e6;
  std::printf("per chunk: client %.2f us, agent %.2f us; added CPU per chunk %.1f %% (goal < 5 %%)\n",
              client_per_chunk, agent_per_chunk, (agent_per_chunk / client_per_chunk - 1) * 100);
  // CPU time only gains from noise (a busy machine, interrupts charged to
  // the run): the least of each series shows the work itself.
  const double client_least = (bench::least(client_cpu) - bench::least(client_base)) / kChunks * 1e6;
  const double agent_least = (bench::least(agent_cpu) - bench::least(agent_base)) / kChunks * 1e6;
  std::printf("  from the least of each series: client %.2f us, agent %.2f us; added %.1f %%\n", client_least,
              agent_least, (agent_least / client_least - 1) * 100);
  const double pipe_per_chunk = (bench::median(pipe_cpu) - bench::median(pipe_base)) / kChunks * 1e6;
  std::printf("the floor: writing the same updates to a pipe, nothing else: %.3f us per chunk, %.1f %% of the "
              "model client's; the agent's own work above it: %.1f %%\n",
              pipe_per_chunk, pipe_per_chunk / client_per_chunk * 100,
              (agent_per_chunk - client_per_chunk - pipe_per_chunk) / client_per_chunk * 100);
  std::printf("peak memory agent/client: %.2fx (goal <= 2x); the agent after a 1-chunk turn: %.1f MB%s\n", am / cm,
              bench::median(agent_base_mb), ok ? "" : "  (A RUN FAILED)");
  std::printf("(median of %d rounds; each side a child process measured by wait4)\n", rounds);
  return ok ? 0 : 1;
}
