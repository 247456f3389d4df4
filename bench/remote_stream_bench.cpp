// A streamed turn through the remote connection beside the same turn through
// the embedded connection, in one run: one reply of 50,000 text deltas
// replayed by a loopback Messages API server, through the agent core, ACP,
// and (remote) the WebSocket frames on loopback, into the turn's update
// callback. Each side opens its connection and a session first (not
// measured), then times one prompt from start to its last update.
//
//   remote/embedded = wall time of the remote turn / wall time of the embedded turn
//
// No goal yet; the ratio is recorded.
//
// Usage: remote_stream_bench [rounds]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/embedded.hpp"
#include "connection/remote_ws.hpp"
#include "remote_server/remote_agent_server.hpp"
#include "replay_server.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tarnwick;
namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

constexpr std::size_t kChunks = 50'000;

std::string event(const Json& e) { return "event: " + e["type"].get<std::string>() + "\ndata: " + e.dump() + "\n\n"; }

// The Messages API stream of one reply made of `chunks` text deltas.
std::string long_reply(std::size_t chunks) {
  std::string out = event({{"type", "message_start"},
                           {"message", {{"id", "m"}, {"type", "message"}, {"role", "assistant"}, {"content", Json::array()},
                                        {"model", "m"}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                                        {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}}});
  out += event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  for (std::size_t i = 0; i < chunks; ++i) {
    out += event({{"type", "content_block_delta"}, {"index", 0},
                  {"delta", {{"type", "text_delta"}, {"text", fmt::format("word{} ", i)}}}});
  }
  out += event({{"type", "content_block_stop"}, {"index", 0}});
  out += event({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                {"usage", {{"output_tokens", 1}}}});
  out += event({{"type", "message_stop"}});
  return out;
}

class NoEvents final : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

struct Turn {
  double seconds = 0;
  std::size_t updates = 0;
  bool ok = false;
};

// Opens nothing itself: times one prompt on a connection already holding a session.
asio::awaitable<Turn> timed_turn(std::shared_ptr<Connection> connection, std::string session) {
  Turn turn;
  auto start = std::chrono::steady_clock::now();
  auto outcome = co_await connection->prompt(session, "go", {}, [&turn](StreamUpdate) { ++turn.updates; });
  turn.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  turn.ok = outcome.has_value();
  if (!outcome) fmt::print(stderr, "prompt failed: {}\n", outcome.error().display());
  co_return turn;
}

template <class Open>
Turn run_side(runtime::Runtime& rt, const std::filesystem::path& work, Open open) {
  auto connection = rt.block_on(open());
  if (!connection) {
    fmt::print(stderr, "open failed: {}\n", connection.error().display());
    return {};
  }
  std::vector<std::string> no_skills;
  auto session = rt.block_on((*connection)->new_session(work.string(), std::nullopt, std::move(no_skills)));
  if (!session) {
    fmt::print(stderr, "session failed: {}\n", session.error().display());
    return {};
  }
  return rt.block_on(timed_turn(*connection, *session));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  test::LoopbackServer provider(bench::replay_event_stream(long_reply(kChunks), 16 * 1024));
  test::TempDir home;
  std::filesystem::create_directories(home / "work");
  std::filesystem::create_directories(home / "data");
  {
    std::ofstream(home / "data" / "config.toml")
        << "default_provider = \"loop\"\n\n[providers.loop]\nkind = \"anthropic\"\napi_base = \""
        << provider.url("/v1") << "\"\ndefault_model = \"m\"\nmodels = [\"m\"]\n";
  }
  agent_runtime::AgentBuildOptions build;
  build.config_path = home / "data" / "config.toml";
  build.data_dir = home / "data";
  build.work_dir = home / "work";
  test::RemoteAgentServer::Options server_options;
  server_options.agent = build;
  test::RemoteAgentServer server(std::move(server_options));

  NoEvents events;
  std::vector<double> embedded, remote;
  for (int round = 0; round < rounds; ++round) {
    runtime::Runtime rt(2);
    Turn e = run_side(rt, home / "work", [&]() -> asio::awaitable<Result<std::shared_ptr<Connection>>> {
      auto c = co_await EmbeddedConnection::start(events, home / "data" / "config.toml", home / "work",
                                                  std::make_shared<PendingPermissions>());
      if (!c) co_return std::unexpected(c.error());
      co_return std::shared_ptr<Connection>(*c);
    });
    Turn r = run_side(rt, home / "work", [&]() -> asio::awaitable<Result<std::shared_ptr<Connection>>> {
      auto c = co_await RemoteWsConnection::open(events, "bench", "Bench", server.url(), std::nullopt);
      if (!c) co_return std::unexpected(c.error());
      co_return std::shared_ptr<Connection>(*c);
    });
    if (!e.ok || !r.ok) return 1;
    fmt::print("round {}: embedded {:.3f} s ({} updates), remote {:.3f} s ({} updates)\n", round + 1, e.seconds,
               e.updates, r.seconds, r.updates);
    embedded.push_back(e.seconds);
    remote.push_back(r.seconds);
  }
  const double e = median(embedded), r = median(remote);
  fmt::print("{} chunks, median of {}: embedded {:.3f} s ({:.2f} us/chunk), remote over ws {:.3f} s ({:.2f} us/chunk)\n",
             kChunks, rounds, e, e / kChunks * 1e6, r, r / kChunks * 1e6);
  fmt::print("remote/embedded: {:.2f}x\n", r / e);
  return 0;
}
