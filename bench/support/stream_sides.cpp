/*
 * Builds a synthetic Messages API reply, serves it on loopback, and runs two programs that consume
 * such a stream as measured children. serve_reply prints the server's URL; run_model_client and
 * run_acp_agent each take a URL to stream from. Both turn the child's usage into SideFigures, and
 * the agent run adds its count of updates and also requires an answered prompt.
 */
#include "stream_sides.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "replay_server.hpp"
#include "support/loopback_server.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::bench {
namespace {

// Pieces of this size ignore event borders, so one event may be split between two of them.
constexpr std::size_t kSendBytes = 64 * 1024;

}  // namespace

// With 10 chunks, 10 / 5 = 2 go to thinking (step0, step1) in block 0 and the other 8 (word2 to
// word9) to text in block 1. Below 5 chunks there is no thinking block and the text takes index 0.
std::string reply_body(std::size_t chunks) {
  auto event = [](std::string_view type, std::string_view data) {
    return fmt::format("event: {}\ndata: {}\n\n", type, data);
  };
  // `delta_json` is pasted in as it stands, so it must already be valid JSON; doubled braces in
  // the format string come out as single ones.
  auto delta = [&](std::size_t index, std::string_view delta_json) {
    return event("content_block_delta",
                 fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{}}})", index, delta_json));
  };
  const std::size_t thinking = chunks / 5;
  std::string body;
  body.reserve(chunks * 120);
  body += event("message_start",
                R"({"type":"message_start","message":{"id":"msg_bench","type":"message","role":"assistant",)"
                R"("content":[],"model":"m","stop_reason":null,"stop_sequence":null,)"
                R"("usage":{"input_tokens":1200,"output_tokens":1}}})");
  std::size_t index = 0;
  if (thinking > 0) {
    body += event("content_block_start",
                  R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})");
    for (std::size_t i = 0; i < thinking; ++i) {
      body += delta(0, fmt::format(R"({{"type":"thinking_delta","thinking":"step{} "}})", i));
    }
    // The signature comes on top of the `chunks` deltas.
    body += delta(0, R"({"type":"signature_delta","signature":"c2ln"})");
    body += event("content_block_stop", R"({"type":"content_block_stop","index":0})");
    index = 1;
  }
  body += event("content_block_start",
                fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{{"type":"text","text":""}}}})",
                            index));
  for (std::size_t i = thinking; i < chunks; ++i) {
    body += delta(index, fmt::format(R"({{"type":"text_delta","text":"word{} "}})", i));
  }
  body += event("content_block_stop", fmt::format(R"({{"type":"content_block_stop","index":{}}})", index));
  body += event("message_delta",
                R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
                R"("usage":{"output_tokens":50000}})");
  body += event("message_stop", R"({"type":"message_stop"})");
  return body;
}

int serve_reply(std::size_t chunks) {
  const std::string body = reply_body(chunks);
  test::LoopbackServer server(replay_event_stream(body, kSendBytes));
  std::printf("%s\n", server.url("/v1").c_str());
  // Standard output is fully buffered when it is a pipe; without the flush a parent waiting for
  // the URL line would hang.
  std::fflush(stdout);
  // Keeps `server` in scope until standard input closes; what is read is dropped.
  while (std::getchar() != EOF) {
  }
  return 0;
}


// The temporary stream closes at the end of its statement, so the config is on disk before an
// agent starts. `url` goes into a quoted TOML string without escaping.
void write_agent_home(const std::filesystem::path& home, const std::string& url) {
  std::filesystem::create_directories(home / ".tarnwick");
  std::filesystem::create_directories(home / "work");
  std::ofstream(home / ".tarnwick" / "config.toml")
      << "default_provider = \"loop\"\n\n[providers.loop]\nkind = \"anthropic\"\napi_base = \"" << url
      << "\"\ndefault_model = \"m\"\nmodels = [\"m\"]\n";
}

SideFigures figures_of(const ChildUsage& usage) { return {usage.cpu_s, usage.peak_mb, 0, usage.ok}; }

namespace {

std::string bench_client() { return (test::binary_dir() / "bench" / "llm_stream_bench_client").string(); }

}  // namespace

SideFigures run_model_client(const std::string& url) {
  MeasuredChild client({bench_client(), "anthropic", url}, Stdio::inherit, Stdio::null);
  return figures_of(client.wait());
}

// Talks newline-delimited JSON-RPC and recognises messages by searching for fixed text, not by
// parsing, so the matches depend on the agent writing its JSON without blanks and with `id`
// directly before `result`.
SideFigures run_acp_agent(const std::string& url) {
  test::TempDir home;
  write_agent_home(home.path(), url);
  // ACP_BENCH_WRAP="perf record -g -o agent.data --" (split at blanks) runs
  // the agent under a profiler.
  std::vector<std::string> args;
  if (const char* wrap = std::getenv("ACP_BENCH_WRAP")) {
    std::string word;
    for (const char* c = wrap;; ++c) {
      // The terminating null also ends a word, and runs of blanks add no empty arguments: "perf
      // record  -g" gives three.
      if (*c == ' ' || *c == '\0') {
        if (!word.empty()) args.push_back(std::move(word));
        word.clear();
        if (*c == '\0') break;
      } else {
        word += *c;
      }
    }
  }
  for (std::string arg : {(test::binary_dir() / "bin" / "tarnwick-acp").string(), std::string("--work-dir"), (home.path() / "work").string()}) {
    args.push_back(std::move(arg));
  }
  // This is the agent's whole environment; HOME leads it to the config written above.
  const std::vector<std::string> env_text{"HOME=" + home.path().string(), std::string("PATH=") + std::getenv("PATH")};
  MeasuredChild agent(std::move(args), Stdio::pipe, Stdio::pipe, &env_text);
  if (!agent.started()) return {};
  auto send = [&](const std::string& line) { (void)agent.write(line); };
  // The first two requests go out together, but the prompt has to wait for the session id in
  // answer 2.
  send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})" "\n");
  send(R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/","mcpServers":[]}})" "\n");
  std::string pending;
  std::size_t updates = 0;
  bool answered = false;
  char buffer[1 << 16];
  while (!answered) {
    const ssize_t n = read(agent.output(), buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // A read can end in the middle of a line: from "a\nb\nc" this handles a and b and leaves c in
    // `pending` for the next read.
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      // A view into `pending`, which therefore must not change before the erase after this loop.
      std::string_view line(pending.data() + start, end - start);
      if (line.find(R"("method":"session/update")") != std::string_view::npos) {
        ++updates;
      } else if (line.find(R"("id":2,"result")") != std::string_view::npos) {
        // 13 is the length of `"sessionId":"`, so `at` lands on the first character of the id,
        // which runs to the next quote.
        const auto at = line.find(R"("sessionId":")") + 13;
        const std::string id(line.substr(at, line.find('"', at) - at));
        send(fmt::format(
            R"({{"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{{"sessionId":"{}","prompt":[{{"type":"text","text":"go"}}]}}}})"
            "\n",
            id));
      } else if (line.find(R"("id":3,)") != std::string_view::npos) {
        // Only a turn that ended with end_turn counts as answered.
        answered = line.find("end_turn") != std::string_view::npos;
        if (!answered) std::fprintf(stderr, "prompt failed: %.*s\n", static_cast<int>(line.size()), line.data());
        break;
      }
    }
    pending.erase(0, start);
    // Gives up when an unfinished line grows past 64 MiB.
    if (!answered && n > 0 && pending.size() > (64u << 20)) break;
  }
  SideFigures figures = figures_of(agent.wait());  // the agent ends with its input
  figures.updates = updates;
  // A clean exit is not enough: the prompt must have been answered too.
  figures.ok = figures.ok && answered;
  return figures;
}

// `values` must not be empty, here and in median.
double least(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

// Sorts its own copy; for an even count it takes the upper middle value, so 1, 2, 3, 4 gives 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}


}  // namespace tarnwick::bench
