// One long streamed reply per provider API, replayed from a loopback server
// to our client and to the provider's official npm client, side by side in
// one run. Each side is a child process of its own (our
// llm_stream_bench_client, or node running the peer script), measured the
// same way: CPU time (user + system) and peak resident memory from wait4.
// Prints the median of the rounds for each side and the ratios.
//
// Goal for every row: at least 5x less CPU time and 3x less peak memory than
// the official client.
//
// A row is a provider kind, a generator of its stream body and the peer
// script that decodes it with the official client (printing the summary line
// llm_stream_bench_client prints). Other APIs join by adding a row.
//
// Usage: llm_stream_bench [rounds] [kind]
//        llm_stream_bench --serve [kind]: serves the kind's stream and prints
//        its base URL until standard input closes, for profiling one side.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "measured_child.hpp"
#include "replay_server.hpp"
#include "support/loopback_server.hpp"
#include "support/paths.hpp"
#include "support/scoped_env.hpp"


namespace {

using namespace tarnwick;

constexpr std::size_t kSendBytes = 64 * 1024;

// ---- Stream bodies

// 50,000 chat-completions chunks: answer text with every tenth chunk a
// tool-call fragment, spread over four parallel calls, then the finish, a
// usage chunk and "[DONE]".
std::string openai_body() {
  constexpr std::size_t kChunks = 50'000;
  constexpr std::size_t kCalls = 4;
  auto chunk = [](std::string_view delta, std::string_view finish_reason) {
    return fmt::format(
        R"(data: {{"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1718000000,)"
        R"("model":"gpt-bench","system_fingerprint":"fp_bench","choices":[{{"index":0,"delta":{},)"
        R"("logprobs":null,"finish_reason":{}}}],"usage":null}})"
        "\n\n",
        delta, finish_reason);
  };
  std::string body;
  body.reserve(kChunks * 240);
  body += chunk(R"({"role":"assistant","content":""})", "null");
  for (std::size_t i = 1; i < kChunks; ++i) {
    if (i % 10 != 5) {
      body += chunk(fmt::format(R"({{"content":"word{} "}})", i), "null");
    } else if (std::size_t call = (i / 10) % kCalls; i / 10 < kCalls) {
      body += chunk(
          fmt::format(R"({{"tool_calls":[{{"index":{0},"id":"call_bench{0}","type":"function",)"
                      R"("function":{{"name":"tool_{0}","arguments":"{{\"k\":\""}}}}]}})",
                      call),
          "null");
    } else {
      body += chunk(
          fmt::format(R"({{"tool_calls":[{{"index":{},"function":{{"arguments":"part {} "}}}}]}})",
                      call, i),
          "null");
    }
  }
  body += chunk("{}", R"("tool_calls")");
  body += fmt::format(
      R"(data: {{"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1718000000,)"
      R"("model":"gpt-bench","choices":[],"usage":{{"prompt_tokens":1200,"completion_tokens":{},)"
      R"("total_tokens":{}}}}})"
      "\n\n",
      kChunks, kChunks + 1200);
  body += "data: [DONE]\n\n";
  return body;
}

// 50,000 Messages API events: a thinking block of 10,000 deltas and its
// signature, a text block, then four tool uses whose input arrives in 1,000
// pieces each, the stop reason and message_stop.
std::string anthropic_body() {
  constexpr std::size_t kChunks = 50'000;
  constexpr std::size_t kThinking = 10'000;
  constexpr std::size_t kCalls = 4;
  constexpr std::size_t kInputPieces = 1'000;
  // The text deltas fill what message_start, the thinking block (its deltas,
  // signature, start and stop), the text block's start and stop, the tool
  // uses (their pieces, the input's two ends, start and stop), message_delta
  // and message_stop leave of kChunks.
  constexpr std::size_t kText =
      kChunks - (1 + (kThinking + 3) + 2 + kCalls * (kInputPieces + 4) + 2);
  auto event = [](std::string_view type, std::string_view data) {
    return fmt::format("event: {}\ndata: {}\n\n", type, data);
  };
  auto delta = [&](std::size_t index, std::string_view delta_json) {
    return event("content_block_delta",
                 fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{}}})", index,
                             delta_json));
  };
  auto start = [&](std::size_t index, std::string_view block_json) {
    return event("content_block_start",
                 fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{}}})",
                             index, block_json));
  };
  auto stop = [&](std::size_t index) {
    return event("content_block_stop",
                 fmt::format(R"({{"type":"content_block_stop","index":{}}})", index));
  };
  std::string body;
  body.reserve(kChunks * 150);
  body += event("message_start",
                R"({"type":"message_start","message":{"id":"msg_bench","type":"message",)"
                R"("role":"assistant","content":[],"model":"claude-bench","stop_reason":null,)"
                R"("stop_sequence":null,"usage":{"input_tokens":1200,"output_tokens":1}}})");
  body += start(0, R"({"type":"thinking","thinking":"","signature":""})");
  for (std::size_t i = 0; i < kThinking; ++i) {
    body += delta(0, fmt::format(R"({{"type":"thinking_delta","thinking":"step{} "}})", i));
  }
  body += delta(0, R"({"type":"signature_delta","signature":"RXFRQkNnSVlBaElNMWdiY0RhOUdKd1pB"})");
  body += stop(0);
  body += start(1, R"({"type":"text","text":""})");
  for (std::size_t i = 0; i < kText; ++i) {
    body += delta(1, fmt::format(R"({{"type":"text_delta","text":"word{} "}})", i));
  }
  body += stop(1);
  for (std::size_t call = 0; call < kCalls; ++call) {
    const std::size_t index = 2 + call;
    body +=
        start(index, fmt::format(R"({{"type":"tool_use","id":"toolu_bench{0}","name":"tool_{0}",)"
                                 R"("input":{{}}}})",
                                 call));
    body += delta(index, R"({"type":"input_json_delta","partial_json":"{\"k\":\""})");
    for (std::size_t i = 0; i < kInputPieces; ++i) {
      body += delta(index,
                    fmt::format(R"({{"type":"input_json_delta","partial_json":"part {} "}})", i));
    }
    body += delta(index, R"({"type":"input_json_delta","partial_json":"\"}"})");
    body += stop(index);
  }
  body +=
      event("message_delta",
            R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
            R"("usage":{"output_tokens":50000}})");
  body += event("message_stop", R"({"type":"message_stop"})");
  return body;
}

// 50,000 streamGenerateContent chunks, each one text part with the running
// usage, four of them also carrying a function call, the last the finish.
std::string gemini_body() {
  constexpr std::size_t kChunks = 50'000;
  std::string body;
  body.reserve(kChunks * 260);
  for (std::size_t i = 0; i < kChunks; ++i) {
    std::string parts = fmt::format(R"({{"text":"word{} "}})", i);
    if (i % 10'000 == 5'000) {
      parts += fmt::format(R"(,{{"functionCall":{{"id":"fc_bench{0}","name":"tool_{0}",)"
                           R"("args":{{"k":"value {1}","n":{1}}}}}}})",
                           i / 10'000, i);
    }
    body += fmt::format(
        R"(data: {{"candidates":[{{"content":{{"parts":[{}],"role":"model"}},{}"index":0}}],)"
        R"("usageMetadata":{{"promptTokenCount":1200,"candidatesTokenCount":{},)"
        R"("totalTokenCount":{}}},"modelVersion":"gemini-bench","responseId":"bench"}})"
        "\r\n\r\n",
        parts, i + 1 == kChunks ? R"("finishReason":"STOP",)" : "", i + 1, i + 1201);
  }
  return body;
}

struct Row {
  std::string name;       // shown in the table
  std::string kind;       // our client, as config.toml names the kind
  std::string base_path;  // appended to the server's URL to make the base URL
  std::function<std::string()> make_body;
  std::string peer_script;  // relative to the source tree
  std::size_t chunks;
};

std::vector<Row> rows() {
  return {
      {"openai chat completions", "openai", "/v1", openai_body, "tests/llm/peers/openai_decode.mjs",
       50'000},
      // Each client adds its own path ("/v1/messages", "/v1beta/models/...")
      // to the server's root.
      {"anthropic messages", "anthropic", "", anthropic_body,
       "tests/llm/peers/anthropic_decode.mjs", 50'000},
      {"gemini generate content", "gemini", "", gemini_body, "tests/llm/peers/gemini_decode.mjs",
       50'000},
  };
}

// ---- Measuring a child

struct Figures {
  double cpu_s = 0;
  double peak_mb = 0;
  std::string output;
  bool ok = false;
};

Figures run_child(std::vector<std::string> args) {
  const std::string name = args[0];
  bench::MeasuredChild child(std::move(args), bench::Stdio::inherit, bench::Stdio::pipe);
  Figures figures;
  figures.output = child.read_all();
  const auto usage = child.wait();
  figures.cpu_s = usage.cpu_s;
  figures.peak_mb = usage.peak_mb;
  figures.ok = usage.ok;
  if (!figures.ok) std::fprintf(stderr, "%s failed\n", name.c_str());
  return figures;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Whether both sides found the same text, reasoning and tool calls.
bool same_decoding(const std::string& ours, const std::string& peer) {
  auto a = json::read_value(ours);
  auto b = json::read_value(peer);
  if (!a || !b) return false;
  for (const char* key : {"text", "reasoning", "tool_calls"}) {
    if ((*a)[key] != (*b)[key]) {
      std::fprintf(stderr, "%s differs:\n  ours: %s\n  peer: %s\n", key,
                   json::write((*a)[key]).c_str(), json::write((*b)[key]).c_str());
      return false;
    }
  }
  return true;
}

// The server side of one row, in a process of its own: the body and the
// server's buffers stay out of the measured children (a child's peak memory
// counts what its parent held when it was spawned). Prints "<base-url>
// <body bytes>" and serves until standard input closes.
int serve(const Row& row) {
  const std::string body = row.make_body();
  test::LoopbackServer server(bench::replay_event_stream(body, kSendBytes));
  std::printf("%s %zu\n", server.url(row.base_path).c_str(), body.size());
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}

// A running `llm_stream_bench --serve <kind>`.
// The server for one row, with the size of the body it serves.
struct Server {
  explicit Server(const std::string& kind) : process(kind) {
    const std::string& line = process.ready_line();
    if (auto space = line.find(' '); space != std::string::npos) {
      url = line.substr(0, space);
      body_bytes = std::strtoull(line.c_str() + space + 1, nullptr, 10);
    }
  }
  bench::ServerProcess process;
  std::string url;
  std::size_t body_bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  test::ScopedEnv env;
  env.clear_proxies();
  if (argc == 3 && std::string(argv[1]) == "--serve") {
    for (const Row& row : rows()) {
      if (row.kind == argv[2]) return serve(row);
    }
    return 2;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string only = argc > 2 ? argv[2] : "";
  const std::string source = test::source_dir().string();
  const std::string client = (test::binary_dir() / "bench" / "llm_stream_bench_client").string();
  const bool have_peers = std::filesystem::exists(source + "/tests/peers/node_modules");
  if (!have_peers)
    std::fprintf(stderr, "tests/peers/node_modules is missing: run `npm ci` in tests/peers\n");

  std::printf("%-26s %9s %-22s %9s %9s\n", "stream", "MB", "client", "cpu s", "peak MB");
  for (const Row& row : rows()) {
    if (!only.empty() && row.kind != only) continue;
    Server server(row.kind);
    if (server.url.empty()) {
      std::fprintf(stderr, "%s: the server did not start\n", row.name.c_str());
      continue;
    }
    std::vector<double> our_cpu, our_mb, peer_cpu, peer_mb;
    bool agree = true;
    for (int round = 0; round < rounds; ++round) {
      Figures ours = run_child({client, row.kind, server.url});
      our_cpu.push_back(ours.cpu_s);
      our_mb.push_back(ours.peak_mb);
      if (!have_peers) continue;
      Figures peer = run_child({"node", source + "/" + row.peer_script, server.url, "--summary"});
      peer_cpu.push_back(peer.cpu_s);
      peer_mb.push_back(peer.peak_mb);
      agree = agree && ours.ok && peer.ok && same_decoding(ours.output, peer.output);
    }
    const double oc = median(our_cpu), om = median(our_mb);
    std::printf("%-26s %9.2f %-22s %9.3f %9.1f\n", row.name.c_str(),
                static_cast<double>(server.body_bytes) / 1e6,
                fmt::format("ours ({} chunks)", row.chunks).c_str(), oc, om);
    if (!have_peers) continue;
    const double pc = median(peer_cpu), pm = median(peer_mb);
    std::printf("%-26s %9s %-22s %9.3f %9.1f\n", "", "", "official npm client", pc, pm);
    std::printf(
        "%-26s %9s ratio official/ours: cpu %.1fx (goal 5x), peak memory %.1fx (goal 3x)%s\n", "",
        "", pc / oc, pm / om, agree ? "" : "  DECODING DIFFERS");
  }
  std::printf("(median of %d rounds; each side a child process measured by wait4)\n", rounds);
  return 0;
}
