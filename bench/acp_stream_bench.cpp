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
// What a user notices is not the CPU but the delay: the time from the
// provider writing a chunk to the client reading it. The same run measures
// it side by side (see "the added delay per chunk" below): p50 and p99 over
// a 50,000-chunk turn through the agent, against the model client alone
// reading the same stream. Goal: p99 added delay under 1 ms.
//
// Why the CPU figures move between runs: a chunk costs about a microsecond
// on either side, so the per-chunk difference is a difference of two small
// numbers, each the CPU time of a whole process minus its 1-chunk run.
// What a process is charged for depends on how the stream arrives: the
// replay server's 64 KiB writes reach the reader in different splits each
// run (the loopback socket's buffer, the scheduler), so the number of
// wake-ups, reads and batches (and with them the system time, which
// dominates) changes from run to run and between machines; frequency
// scaling and a busy machine's interrupts are charged to whoever runs. The
// figures are medians (and the least) of several rounds for that reason;
// they compare the two sides within one run, not runs with each other.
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
//        acp_stream_bench --serve-paced FILE: the paced provider, noting
//        its write times in FILE, until standard input closes.
#include <fmt/format.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "measured_child.hpp"
#include "replay_server.hpp"
#include "support/loopback_server.hpp"
#include "support/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tarnwick;

constexpr std::size_t kChunks = 50'000;
constexpr std::size_t kSendBytes = 64 * 1024;

// One piece of a reply as the paced server writes it: an event, and the
// index of the delta it carries (none for the events around them).
struct Piece {
  std::string bytes;
  std::optional<std::size_t> chunk;
};

// A Messages API reply of `chunks` deltas: a fifth reasoning, the rest
// answer text, ending the turn (no tool calls, so the agent makes one call).
// Delta i carries the text "step{i} " (reasoning) or "word{i} ".
std::vector<Piece> reply_pieces(std::size_t chunks) {
  auto event = [](std::string_view type, std::string_view data) {
    return fmt::format("event: {}\ndata: {}\n\n", type, data);
  };
  auto delta = [&](std::size_t index, std::string_view delta_json) {
    return event("content_block_delta",
                 fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{}}})", index, delta_json));
  };
  const std::size_t thinking = chunks / 5;
  std::vector<Piece> pieces;
  pieces.reserve(chunks + 8);
  pieces.push_back({event("message_start",
                          R"({"type":"message_start","message":{"id":"msg_bench","type":"message","role":"assistant",)"
                          R"("content":[],"model":"m","stop_reason":null,"stop_sequence":null,)"
                          R"("usage":{"input_tokens":1200,"output_tokens":1}}})"),
                    std::nullopt});
  std::size_t index = 0;
  if (thinking > 0) {
    pieces.push_back({event("content_block_start",
                            R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})"),
                      std::nullopt});
    for (std::size_t i = 0; i < thinking; ++i) {
      pieces.push_back({delta(0, fmt::format(R"({{"type":"thinking_delta","thinking":"step{} "}})", i)), i});
    }
    pieces.push_back({delta(0, R"({"type":"signature_delta","signature":"c2ln"})"), std::nullopt});
    pieces.push_back({event("content_block_stop", R"({"type":"content_block_stop","index":0})"), std::nullopt});
    index = 1;
  }
  pieces.push_back(
      {event("content_block_start",
             fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{{"type":"text","text":""}}}})",
                         index)),
       std::nullopt});
  for (std::size_t i = thinking; i < chunks; ++i) {
    pieces.push_back({delta(index, fmt::format(R"({{"type":"text_delta","text":"word{} "}})", i)), i});
  }
  pieces.push_back(
      {event("content_block_stop", fmt::format(R"({{"type":"content_block_stop","index":{}}})", index)), std::nullopt});
  pieces.push_back({event("message_delta",
                          R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
                          R"("usage":{"output_tokens":50000}})"),
                    std::nullopt});
  pieces.push_back({event("message_stop", R"({"type":"message_stop"})"), std::nullopt});
  return pieces;
}

std::string reply_body(std::size_t chunks) {
  std::string body;
  body.reserve(chunks * 120);
  for (const Piece& piece : reply_pieces(chunks)) body += piece.bytes;
  return body;
}

int serve(std::size_t chunks) {
  const std::string body = reply_body(chunks);
  test::LoopbackServer server(bench::replay_event_stream(body, kSendBytes));
  std::printf("%s\n", server.url("/v1").c_str());
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}

// ---- the added delay per chunk
//
// A paced provider writes delta i at start + i * kPaceMicros, each event in a
// write of its own (TCP_NODELAY), and notes the monotonic time of each write
// in a file both sides map. The model client alone notes when its listener
// gets delta i (TW_BENCH_EVENT_TIMES names its file); the agent's side is
// this program reading the update line of delta i from the agent's output.
// The clock is the machine's monotonic clock, the same in every process.
// The pace is slower than either side can take the stream, so what is
// measured is the path a delta travels, not a backlog.
constexpr std::int64_t kPaceMicros = 100;

std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// kChunks times in a file shared between processes; -1 where none was noted.
class SharedTimes {
 public:
  explicit SharedTimes(const std::string& path, bool create) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0600);
    if (fd < 0) return;
    if (create && ::ftruncate(fd, kBytes) != 0) {
      ::close(fd);
      return;
    }
    void* mapped = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped != MAP_FAILED) times_ = static_cast<std::int64_t*>(mapped);
    if (create) clear();
  }
  ~SharedTimes() {
    if (times_ != nullptr) ::munmap(times_, kBytes);
  }
  SharedTimes(const SharedTimes&) = delete;
  SharedTimes& operator=(const SharedTimes&) = delete;

  bool ok() const { return times_ != nullptr; }
  void clear() { std::fill(times_, times_ + kChunks, -1); }
  void note(std::size_t chunk, std::int64_t at) {
    if (times_ != nullptr && chunk < kChunks) times_[chunk] = at;
  }
  std::int64_t operator[](std::size_t chunk) const { return times_[chunk]; }

 private:
  static constexpr std::size_t kBytes = kChunks * sizeof(std::int64_t);
  std::int64_t* times_ = nullptr;
};

// The delta index in a text that holds "step{i} " or "word{i} ".
std::optional<std::size_t> chunk_in(std::string_view text) {
  const std::size_t at = text.find_first_of("0123456789");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t chunk = 0;
  auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), chunk);
  if (error != std::errc()) return std::nullopt;
  return chunk;
}

bool write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Answers each request on its own connection with the paced reply; serves
// until standard input closes.
int serve_paced(const char* times_path) {
  SharedTimes times(times_path, false);
  const std::vector<Piece> pieces = reply_pieces(kChunks);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!times.ok() || listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 1;
  }
  std::printf("http://127.0.0.1:%u/v1\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    pollfd waits[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) continue;
    if (waits[1].revents != 0) {
      char byte;
      if (::read(STDIN_FILENO, &byte, 1) <= 0) return 0;
    }
    if ((waits[0].revents & POLLIN) == 0) continue;
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    const int on = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The request: headers, then as many body bytes as they announce.
    std::string request;
    char buffer[1 << 14];
    std::size_t wanted = std::string::npos;
    while (wanted == std::string::npos || request.size() < wanted) {
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
      const std::size_t head_end = request.find("\r\n\r\n");
      if (wanted == std::string::npos && head_end != std::string::npos) {
        std::string lower = request.substr(0, head_end);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const std::size_t at = lower.find("content-length:");
        wanted = head_end + 4 + (at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 15, nullptr, 10));
      }
    }
    bool open = write_whole(connection,
                            "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
                            "connection: close\r\n\r\n");
    times.clear();
    const std::int64_t start = now_ns();
    for (const Piece& piece : pieces) {
      if (!open) break;
      if (piece.chunk) {
        const std::int64_t due = start + static_cast<std::int64_t>(*piece.chunk) * kPaceMicros * 1000;
        const timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        times.note(*piece.chunk, now_ns());
      }
      open = write_whole(connection, piece.bytes);
    }
    ::close(connection);
  }
}

struct Delay {
  double p50_us = 0;
  double p99_us = 0;
  std::size_t samples = 0;
};

// Read time minus write time of every delta both sides noted.
Delay delay_of(const SharedTimes& written, const std::vector<std::int64_t>& read) {
  std::vector<std::int64_t> delays;
  delays.reserve(kChunks);
  for (std::size_t i = 0; i < kChunks; ++i) {
    if (written[i] >= 0 && read[i] >= 0) delays.push_back(read[i] - written[i]);
  }
  if (delays.empty()) return {};
  std::sort(delays.begin(), delays.end());
  auto at = [&](double q) { return delays[static_cast<std::size_t>(q * static_cast<double>(delays.size() - 1))] / 1e3; };
  return {at(0.50), at(0.99), delays.size()};
}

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

struct Figures {
  double cpu_s = 0;
  double peak_mb = 0;
  std::size_t updates = 0;
  bool ok = false;
};

Figures figures_of(const bench::ChildUsage& usage) { return {usage.cpu_s, usage.peak_mb, 0, usage.ok}; }

std::string bench_client() { return (test::binary_dir() / "bench" / "llm_stream_bench_client").string(); }

// The model client alone; with `event_times`, it notes there when its
// listener gets each delta.
Figures run_client(const std::string& url, const std::string* event_times = nullptr) {
  std::vector<std::string> env_text;
  if (event_times != nullptr) {
    env_text = {"TW_BENCH_EVENT_TIMES=" + *event_times, std::string("PATH=") + std::getenv("PATH")};
  }
  bench::MeasuredChild client({bench_client(), "anthropic", url}, bench::Stdio::inherit, bench::Stdio::null,
                              event_times != nullptr ? &env_text : nullptr);
  return figures_of(client.wait());
}

// The agent program with this process as its ACP client: initialize, a new
// session, one prompt; every update is read as it comes, until the answer.
// With `read_times`, the time each delta's update was read is noted there.
Figures run_agent(const std::string& url, std::vector<std::int64_t>* read_times = nullptr) {
  test::TempDir home;
  std::filesystem::create_directories(home.path() / ".tarnwick");
  std::filesystem::create_directories(home.path() / "work");
  std::ofstream(home.path() / ".tarnwick" / "config.toml")
      << "default_provider = \"loop\"\n\n[providers.loop]\nkind = \"anthropic\"\napi_base = \"" << url
      << "\"\ndefault_model = \"m\"\nmodels = [\"m\"]\n";
  // ACP_BENCH_WRAP="perf record -g -o agent.data --" (split at blanks) runs
  // the agent under a profiler.
  std::vector<std::string> args;
  if (const char* wrap = std::getenv("ACP_BENCH_WRAP")) {
    std::string word;
    for (const char* c = wrap;; ++c) {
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
  const std::vector<std::string> env_text{"HOME=" + home.path().string(), std::string("PATH=") + std::getenv("PATH")};
  bench::MeasuredChild agent(std::move(args), bench::Stdio::pipe, bench::Stdio::pipe, &env_text);
  if (!agent.started()) return {};
  auto send = [&](const std::string& line) { (void)agent.write(line); };
  send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})" "\n");
  send(R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/","mcpServers":[]}})" "\n");
  std::string pending;
  std::size_t updates = 0;
  bool answered = false;
  char buffer[1 << 16];
  while (!answered) {
    const ssize_t n = read(agent.output(), buffer, sizeof buffer);
    if (n <= 0) break;
    const std::int64_t read_at = read_times != nullptr ? now_ns() : 0;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(pending.data() + start, end - start);
      if (line.find(R"("method":"session/update")") != std::string_view::npos) {
        ++updates;
        if (read_times != nullptr) {
          const std::size_t text = line.find(R"("text":")");
          auto chunk = text == std::string_view::npos ? std::nullopt : chunk_in(line.substr(text + 8));
          if (chunk && *chunk < read_times->size() && (*read_times)[*chunk] < 0) (*read_times)[*chunk] = read_at;
        }
      } else if (line.find(R"("id":2,"result")") != std::string_view::npos) {
        const auto at = line.find(R"("sessionId":")") + 13;
        const std::string id(line.substr(at, line.find('"', at) - at));
        send(fmt::format(
            R"({{"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{{"sessionId":"{}","prompt":[{{"type":"text","text":"go"}}]}}}})"
            "\n",
            id));
      } else if (line.find(R"("id":3,)") != std::string_view::npos) {
        answered = line.find("end_turn") != std::string_view::npos;
        if (!answered) std::fprintf(stderr, "prompt failed: %.*s\n", static_cast<int>(line.size()), line.data());
        break;
      }
    }
    pending.erase(0, start);
    if (!answered && n > 0 && pending.size() > (64u << 20)) break;
  }
  Figures figures = figures_of(agent.wait());  // the agent ends with its input
  figures.updates = updates;
  figures.ok = figures.ok && answered;
  return figures;
}

// The floor: a bare writer of `chunks` update lines.
Figures run_pipe(std::size_t chunks) {
  bench::MeasuredChild writer({"/proc/self/exe", "--write-updates", std::to_string(chunks)}, bench::Stdio::null,
                              bench::Stdio::pipe);
  const std::size_t updates = read_updates(writer.output());
  Figures figures = figures_of(writer.wait());
  figures.ok = figures.ok && updates == chunks;
  return figures;
}

double least(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  test::ScopedEnv env;
  env.clear_proxies();
  if (argc == 3 && std::string(argv[1]) == "--serve") return serve(std::string(argv[2]) == "big" ? kChunks : 1);
  if (argc == 3 && std::string(argv[1]) == "--serve-paced") return serve_paced(argv[2]);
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
    Figures a = run_agent(argc > 2 && std::string(argv[2]) == "small" ? small_url : big_url);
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
    Figures c = run_client(big_url), c1 = run_client(small_url);
    Figures a = run_agent(big_url), a1 = run_agent(small_url);
    Figures p = run_pipe(kChunks), p1 = run_pipe(1);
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
  // The added delay per chunk, side by side on the paced provider.
  test::TempDir times_dir;
  const std::string written_path = (times_dir.path() / "written").string();
  const std::string client_path = (times_dir.path() / "client").string();
  SharedTimes written(written_path, true), client_seen(client_path, true);
  bench::MeasuredChild paced({"/proc/self/exe", "--serve-paced", written_path}, bench::Stdio::pipe,
                             bench::Stdio::pipe);
  const std::string paced_url = paced.read_line();
  std::vector<double> client_p50, client_p99, agent_p50, agent_p99;
  for (int round = 0; round < rounds && written.ok() && client_seen.ok() && !paced_url.empty(); ++round) {
    client_seen.clear();
    Figures c = run_client(paced_url, &client_path);
    std::vector<std::int64_t> client_read(kChunks);
    for (std::size_t i = 0; i < kChunks; ++i) client_read[i] = client_seen[i];
    const Delay client_delay = delay_of(written, client_read);
    std::vector<std::int64_t> agent_read(kChunks, -1);
    Figures a = run_agent(paced_url, &agent_read);
    const Delay agent_delay = delay_of(written, agent_read);
    ok = ok && c.ok && a.ok && client_delay.samples == kChunks && agent_delay.samples == kChunks;
    client_p50.push_back(client_delay.p50_us);
    client_p99.push_back(client_delay.p99_us);
    agent_p50.push_back(agent_delay.p50_us);
    agent_p99.push_back(agent_delay.p99_us);
  }
  if (client_p50.empty()) {
    std::fprintf(stderr, "the paced provider did not start\n");
    return 1;
  }

  const double cc = median(client_cpu), cb = median(client_base), ac = median(agent_cpu), ab = median(agent_base);
  const double cm = median(client_mb), am = median(agent_mb);
  std::printf("%-34s %9s %9s %9s\n", "side (50,000-chunk reply)", "cpu s", "1-chunk s", "peak MB");
  std::printf("%-34s %9.3f %9.3f %9.1f\n", "model client alone", cc, cb, cm);
  std::printf("%-34s %9.3f %9.3f %9.1f\n", fmt::format("agent over ACP ({} updates)", updates).c_str(), ac, ab, am);
  const double client_per_chunk = (cc - cb) / kChunks * 1e6, agent_per_chunk = (ac - ab) / kChunks * 1e6;
  std::printf("per chunk: client %.2f us, agent %.2f us; added CPU per chunk %.1f %% (goal < 5 %%)\n",
              client_per_chunk, agent_per_chunk, (agent_per_chunk / client_per_chunk - 1) * 100);
  // CPU time only gains from noise (a busy machine, interrupts charged to
  // the run): the least of each series shows the work itself.
  const double client_least = (least(client_cpu) - least(client_base)) / kChunks * 1e6;
  const double agent_least = (least(agent_cpu) - least(agent_base)) / kChunks * 1e6;
  std::printf("  from the least of each series: client %.2f us, agent %.2f us; added %.1f %%\n", client_least,
              agent_least, (agent_least / client_least - 1) * 100);
  const double pipe_per_chunk = (median(pipe_cpu) - median(pipe_base)) / kChunks * 1e6;
  std::printf("the floor: writing the same updates to a pipe, nothing else: %.3f us per chunk, %.1f %% of the "
              "model client's; the agent's own work above it: %.1f %%\n",
              pipe_per_chunk, pipe_per_chunk / client_per_chunk * 100,
              (agent_per_chunk - client_per_chunk - pipe_per_chunk) / client_per_chunk * 100);
  const double c50 = median(client_p50), c99 = median(client_p99), a50 = median(agent_p50), a99 = median(agent_p99);
  std::printf("delay per chunk, provider write to client read (one delta every %lld us): model client alone "
              "p50 %.0f us, p99 %.0f us; agent over ACP p50 %.0f us, p99 %.0f us; added p50 %.0f us, p99 %.0f us "
              "(goal: p99 added < 1000 us)\n",
              static_cast<long long>(kPaceMicros), c50, c99, a50, a99, a50 - c50, a99 - c99);
  std::printf("peak memory agent/client: %.2fx (goal <= 2x); the agent after a 1-chunk turn: %.1f MB%s\n", am / cm,
              median(agent_base_mb), ok ? "" : "  (A RUN FAILED)");
  std::printf("(median of %d rounds; each side a child process measured by wait4)\n", rounds);
  return ok ? 0 : 1;
}
