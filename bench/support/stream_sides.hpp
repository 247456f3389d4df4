// The sides of the streaming benchmarks that compare the agent's ways of
// carrying one long streamed reply: the reply a loopback Messages API server
// replays, the model client alone and the agent program over ACP, each run
// as a child process measured by wait4.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "measured_child.hpp"

namespace tarnwick::bench {

// A Messages API reply of `chunks` deltas: a fifth reasoning, the rest
// answer text, ending the turn (no tool calls, so the agent makes one call).
std::string reply_body(std::size_t chunks);

// Serves a reply of `chunks` deltas on a loopback server, prints its base
// URL, until standard input closes (a benchmark's `--serve` side).
int serve_reply(std::size_t chunks);

// `home`/.tarnwick/config.toml naming the loopback provider at `url`, and
// `home`/work.
void write_agent_home(const std::filesystem::path& home, const std::string& url);

struct SideFigures {
  double cpu_s = 0;
  double peak_mb = 0;
  std::size_t updates = 0;
  bool ok = false;
};

SideFigures figures_of(const ChildUsage& usage);

// The model client alone (llm_stream_bench_client).
SideFigures run_model_client(const std::string& url);

// The agent program (tarnwick-acp) with this process as its ACP client:
// initialize, a new session, one prompt; every update is read as it comes,
// until the answer. ACP_BENCH_WRAP (a command prefix, split at blanks) runs
// the agent under a profiler.
SideFigures run_acp_agent(const std::string& url);

double least(const std::vector<double>& values);
double median(std::vector<double> values);

}  // namespace tarnwick::bench
