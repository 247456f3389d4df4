// The embedded connection's own cost per streamed chunk: one long reply
// replayed from a loopback Messages API server through the agent core, our
// ACP client (over the in-process pipe), the prompt turn and the page event
// each update becomes, into an event sink; side by side in one run with the
// model client alone and the agent over ACP alone, the two sides of
// acp_stream_bench (run through its command line: its servers replay the
// reply, its `--agent-only` runs and measures the agent). Each side is a
// child process measured by wait4 (CPU time, peak memory); each also runs a
// one-chunk reply, so that start-up is taken out:
//   added CPU per chunk = (side(50k) - side(1)) / 50k - client per chunk
//
// Goals: the embedded path's added CPU per chunk within 2x of the agent's
// over ACP (it does the agent's work, plus decoding every update once and
// writing its page event); its peak memory within 2x of the model client's.
//
// Usage: embedded_stream_bench [rounds]
//        embedded_stream_bench --embedded URL [threads]: one embedded turn
//        (the measured side; the runtime's threads, 2 by default).
#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/prompt_commands.hpp"
#include "connection/embedded.hpp"
#include "measured_child.hpp"
#include "runtime/runtime.hpp"
#include "support/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tarnwick;
namespace asio = boost::asio;

constexpr std::size_t kChunks = 50'000;

struct Figures {
  double cpu_s = 0;
  double peak_mb = 0;
  std::size_t updates = 0;
  bool ok = false;
};

std::string bench_program(const char* name) { return (test::binary_dir() / "bench" / name).string(); }

// A config.toml naming the loopback provider, and the work directory.
void write_agent_home(const std::filesystem::path& home, const std::string& url) {
  std::filesystem::create_directories(home / ".tarnwick");
  std::filesystem::create_directories(home / "work");
  std::ofstream(home / ".tarnwick" / "config.toml")
      << "default_provider = \"loop\"\n\n[providers.loop]\nkind = \"anthropic\"\napi_base = \"" << url
      << "\"\ndefault_model = \"m\"\nmodels = [\"m\"]\n";
}

// acp_stream_bench's server of the 50,000-chunk ("big") or one-chunk reply.
class Server {
 public:
  explicit Server(const char* what)
      : child_({bench_program("acp_stream_bench"), "--serve", what}, bench::Stdio::pipe, bench::Stdio::pipe),
        url_(child_.started() ? child_.read_line() : "") {}
  const std::string& url() const { return url_; }

 private:
  bench::MeasuredChild child_;
  std::string url_;
};

Figures run_client(const std::string& url) {
  bench::MeasuredChild client({bench_program("llm_stream_bench_client"), "anthropic", url}, bench::Stdio::inherit,
                              bench::Stdio::null);
  auto usage = client.wait();
  return {usage.cpu_s, usage.peak_mb, 0, usage.ok};
}

// acp_stream_bench's own agent side: "agent: <cpu> cpu s, peak <mb> MB, ...".
Figures run_agent(bool big) {
  std::vector<std::string> args{bench_program("acp_stream_bench"), "--agent-only"};
  if (!big) args.push_back("small");
  bench::MeasuredChild runner(std::move(args), bench::Stdio::null, bench::Stdio::pipe);
  const std::string line = runner.read_line();
  Figures figures;
  figures.ok = runner.wait().ok &&
               std::sscanf(line.c_str(), "agent: %lf cpu s, peak %lf MB", &figures.cpu_s, &figures.peak_mb) == 2;
  return figures;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// What the page's bridge gets: every event, its payload looked at once.
class CountingSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    events_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(event.size() + payload_json.size(), std::memory_order_relaxed);
  }
  std::size_t events() const { return events_.load(); }

 private:
  std::atomic<std::size_t> events_{0};
  std::atomic<std::size_t> bytes_{0};
};

asio::awaitable<int> embedded_turn(CountingSink& sink, std::filesystem::path home) {
  auto started = co_await EmbeddedConnection::start(sink, home / ".tarnwick" / "config.toml", home / "work",
                                                    std::make_shared<PendingPermissions>());
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().display().c_str());
    co_return 1;
  }
  std::shared_ptr<EmbeddedConnection> connection = std::move(*started);
  std::vector<std::string> no_skills;
  auto session = co_await connection->new_session((home / "work").string(), std::nullopt, std::move(no_skills));
  if (!session) {
    std::fprintf(stderr, "session failed: %s\n", session.error().display().c_str());
    co_return 1;
  }
  // As the prompt command does: every update becomes its page event.
  UpdateCallback on_update = [&sink, id = *session](StreamUpdate update) {
    commands::StreamEvent event = commands::stream_event("embedded", id, update);
    sink.emit(event.name, std::move(event.payload));
  };
  std::vector<ImagePayload> no_images;
  auto outcome = co_await connection->prompt(*session, "go", std::move(no_images), std::move(on_update));
  if (!outcome) {
    std::fprintf(stderr, "prompt failed: %s\n", outcome.error().display().c_str());
    co_return 1;
  }
  co_return 0;
}

int embedded_side(const std::string& url, std::size_t threads) {
  test::TempDir home;
  write_agent_home(home.path(), url);
  CountingSink sink;  // outlives the runtime
  int status = 1;
  {
    runtime::Runtime runtime(threads);
    status = runtime.block_on(embedded_turn(sink, home.path()));
  }
  std::printf("%zu\n", sink.events());
  return status;
}

Figures run_embedded(const std::string& url, std::size_t threads) {
  bench::MeasuredChild child({"/proc/self/exe", "--embedded", url, std::to_string(threads)}, bench::Stdio::null,
                             bench::Stdio::pipe);
  const std::string events = child.read_all();
  auto usage = child.wait();
  Figures figures{usage.cpu_s, usage.peak_mb, 0, usage.ok};
  figures.updates = std::strtoull(events.c_str(), nullptr, 10);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  test::ScopedEnv env;
  env.clear_proxies();
  if (argc >= 3 && std::string(argv[1]) == "--embedded") {
    return embedded_side(argv[2], argc > 3 ? std::max(1ul, std::strtoul(argv[3], nullptr, 10)) : 2);
  }
  Server big_server("big"), small_server("small");
  const std::string big_url = big_server.url(), small_url = small_server.url();
  if (big_url.empty() || small_url.empty()) {
    std::fprintf(stderr, "the servers did not start\n");
    return 1;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::size_t threads = 2;
  std::vector<double> c, c1, c_mb, a, a1, a_mb, e, e1, e_mb;
  std::size_t events = 0;
  bool ok = true;
  for (int round = 0; round < rounds; ++round) {
    Figures client = run_client(big_url), client1 = run_client(small_url);
    Figures agent = run_agent(true), agent1 = run_agent(false);
    Figures embedded = run_embedded(big_url, threads), embedded1 = run_embedded(small_url, threads);
    ok = ok && client.ok && client1.ok && agent.ok && agent1.ok && embedded.ok && embedded1.ok;
    c.push_back(client.cpu_s);
    c1.push_back(client1.cpu_s);
    c_mb.push_back(client.peak_mb);
    a.push_back(agent.cpu_s);
    a1.push_back(agent1.cpu_s);
    a_mb.push_back(agent.peak_mb);
    e.push_back(embedded.cpu_s);
    e1.push_back(embedded1.cpu_s);
    e_mb.push_back(embedded.peak_mb);
    events = embedded.updates;
  }
  auto per_chunk = [](const std::vector<double>& big, const std::vector<double>& small) {
    return (median(big) - median(small)) / kChunks * 1e6;
  };
  const double client_us = per_chunk(c, c1), agent_us = per_chunk(a, a1), embedded_us = per_chunk(e, e1);
  const double agent_added = agent_us - client_us, embedded_added = embedded_us - client_us;
  std::printf("%-44s %9s %9s %9s\n", "side (50,000-chunk reply)", "cpu s", "1-chunk s", "us/chunk");
  std::printf("%-44s %9.3f %9.3f %9.2f   peak %.1f MB\n", "model client alone", median(c), median(c1),
              client_us, median(c_mb));
  std::printf("%-44s %9.3f %9.3f %9.2f   peak %.1f MB\n", "agent over ACP alone", median(a), median(a1),
              agent_us, median(a_mb));
  std::printf("%-44s %9.3f %9.3f %9.2f   peak %.1f MB\n",
              fmt::format("embedded connection ({} events, {} threads)", events, threads).c_str(), median(e),
              median(e1), embedded_us, median(e_mb));
  std::printf("added CPU per chunk over the model client: agent %.2f us, embedded %.2f us; ratio %.2fx (goal <= 2x)\n",
              agent_added, embedded_added, embedded_added / agent_added);
  std::printf("peak memory embedded/client: %.2fx (goal <= 2x)%s\n", median(e_mb) / median(c_mb),
              ok ? "" : "  (A RUN FAILED)");
  std::printf("(median of %d rounds; each side a child process measured by wait4)\n", rounds);
  return ok ? 0 : 1;
}
