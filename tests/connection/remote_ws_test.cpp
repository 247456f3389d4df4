// The remote connection end to end: our whole agent behind a loopback agent
// server (a loopback model provider behind it), the agent the ACP SDK builds,
// and scripted servers that stall.
#include <deque>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connection/remote_ws.hpp"
#include "connection/recorded_events.hpp"
#include "remote_server/remote_agent_server.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "support/loopback_server.hpp"
#include "support/npm_peers.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::FrameAction;
using test::RemoteAgentServer;

// --- a loopback model provider speaking the Messages API's stream -------------

std::string sse(const std::vector<Json>& events) {
  std::string out;
  for (const auto& e : events) out += "event: " + e["type"].get<std::string>() + "\ndata: " + e.dump() + "\n\n";
  return out;
}

// A reply: its text, then one tool call when `tool` names one.
std::string reply(std::string text, std::optional<std::pair<std::string, Json>> tool = std::nullopt) {
  std::vector<Json> events = {
      {{"type", "message_start"},
       {"message", {{"id", "msg"}, {"type", "message"}, {"role", "assistant"}, {"content", Json::array()},
                    {"model", "m1"}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                    {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}}};
  int index = 0;
  if (!text.empty()) {
    events.push_back({{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    events.push_back({{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
    events.push_back({{"type", "content_block_stop"}, {"index", index}});
    ++index;
  }
  if (tool) {
    events.push_back({{"type", "content_block_start"}, {"index", index},
                      {"content_block", {{"type", "tool_use"}, {"id", "call_1"}, {"name", tool->first}, {"input", Json::object()}}}});
    events.push_back({{"type", "content_block_delta"}, {"index", index},
                      {"delta", {{"type", "input_json_delta"}, {"partial_json", tool->second.dump()}}}});
    events.push_back({{"type", "content_block_stop"}, {"index", index}});
  }
  events.push_back({{"type", "message_delta"}, {"delta", {{"stop_reason", tool ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}}},
                    {"usage", {{"output_tokens", 5}}}});
  events.push_back({{"type", "message_stop"}});
  return sse(events);
}

class Provider {
 public:
  void push(std::string body) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(body));
  }
  std::string api_base() const { return server_.url("/v1"); }

 private:
  test::Reply next() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return test::Reply::json(500, R"({"type":"error","error":{"type":"api_error","message":"none queued"}})");
    auto body = std::move(queue_.front());
    queue_.pop_front();
    return test::Reply::text(200, std::move(body), "text/event-stream");
  }
  std::mutex mutex_;
  std::deque<std::string> queue_;
  test::LoopbackServer server_{[this](const test::ServerRequest&) { return next(); }};
};

std::string text_of(const std::vector<StreamUpdate>& updates) {
  std::string out;
  for (const auto& u : updates)
    if (auto* chunk = std::get_if<StreamUpdate::Chunk>(&u.value)) out += chunk->text;
  return out;
}

// --- the fixture ---------------------------------------------------------------

class RemoteConnectionTest : public ::testing::Test {
 protected:
  static RemoteAgentServer::Options agent_options(const test::TempDir& dir, const Provider& provider) {
    std::filesystem::create_directories(dir / "work");
    agent_runtime::AgentBuildOptions build;
    build.provider = "anthropic";
    build.api_base = provider.api_base();
    build.data_dir = dir / "data";
    build.work_dir = dir / "work";
    RemoteAgentServer::Options options;
    options.agent = std::move(build);
    options.bearer = "tok";
    return options;
  }

  Result<std::shared_ptr<RemoteWsConnection>> open(const std::string& url, std::optional<std::string> token = "tok",
                                                   RemoteOptions options = {}) {
    return rt.block_on(RemoteWsConnection::open(events, "r1", "Box", url, std::move(token), std::move(options)));
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  PromptOutcome prompt(RemoteWsConnection& remote, const std::string& session, std::string text,
                       std::vector<StreamUpdate>& updates) {
    return run(remote.prompt(session, std::move(text), {}, [&](StreamUpdate u) { updates.push_back(std::move(u)); }));
  }

  test::TempDir dir;
  Provider provider;
  test::RecordedEvents events;
  runtime::Runtime rt{2};
};

TEST_F(RemoteConnectionTest, OpensAndServesTheWholeAgent) {
  RemoteAgentServer server(agent_options(dir, provider));
  auto opened = open("  " + server.url() + "//");
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto& remote = **opened;

  // What it says of itself.
  ConnectionInfo info = remote.info();
  EXPECT_EQ(info.status, "connected");
  EXPECT_EQ(info.kind, ConnectionKind::remote_ws);
  EXPECT_EQ(info.url, server.url());
  EXPECT_FALSE(info.can_edit_host_config || info.supports_delete);
  ASSERT_GE(server.frames().size(), 1u);
  const Json initialize = Json::parse(server.frames()[0])["data"];
  EXPECT_EQ(initialize["method"], "initialize");
  EXPECT_EQ(initialize["params"]["protocolVersion"], 1);
  EXPECT_EQ(server.requests()[0].target, "/ws");
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer tok");

  // The REST listings come from the same runtime.
  EXPECT_EQ(run(remote.work_dir()).value(), std::filesystem::canonical(dir / "work").string());
  EXPECT_EQ(run(remote.list_models()).value().default_provider, "anthropic");
  EXPECT_FALSE(run(remote.list_tools()).value().empty());
  EXPECT_TRUE(run(remote.list_skills()).value().empty());
  EXPECT_TRUE(run(remote.list_mcp_statuses()).value().empty());

  // A turn, end to end.
  auto session = run(remote.new_session((dir / "work").string(), std::nullopt, {}));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  EXPECT_NE(server.frames().back().find(R"("_meta":{})"), std::string::npos) << server.frames().back();
  provider.push(reply("Hello from afar"));
  std::vector<StreamUpdate> updates;
  auto outcome = prompt(remote, *session, "hi", updates);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(text_of(updates), "Hello from afar");

  auto listed = run(remote.list_sessions()).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, *session);
  auto history = run(remote.get_session(*session));
  ASSERT_TRUE(history.has_value()) << history.error().display();
  ASSERT_EQ(history->messages.size(), 2u);
  EXPECT_EQ(history->messages[1].content, "Hello from afar");

  // set_model sends the model alone; cancel is a notification; delete sends nothing.
  (void)run(remote.set_model(*session, "some-provider", "m2"));
  const Json set = Json::parse(server.frames().back())["data"];
  EXPECT_EQ(set["method"], "session/set_config_option");
  EXPECT_EQ(set["params"], (Json{{"sessionId", *session}, {"configId", "model"}, {"value", "m2"}}));
  ASSERT_TRUE(run(remote.cancel(*session)).has_value());
  ASSERT_TRUE(server.wait_for_frame("session/cancel", 5s));
  const std::size_t frames = server.frames().size();
  auto deleted = run(remote.delete_session(*session));
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().display(), "delete is not supported on remote connections yet");
  EXPECT_EQ(server.frames().size(), frames);

  // Skills in the request's metadata, in order.
  (void)run(remote.new_session((dir / "work").string(), "m1", {"b", "a"}));
  EXPECT_NE(server.frames().back().find(R"("_meta":{"model":"m1","skills":["b","a"]})"), std::string::npos)
      << server.frames().back();
}

TEST_F(RemoteConnectionTest, PermissionRoundTripOverFrames) {
  RemoteAgentServer server(agent_options(dir, provider));
  auto remote = open(server.url()).value();
  auto session = run(remote->new_session((dir / "work").string(), std::nullopt, {})).value();
  provider.push(reply("", std::pair<std::string, Json>{"write_file", {{"path", "note.txt"}, {"content", "x"}}}));
  provider.push(reply("written"));

  std::vector<StreamUpdate> updates;
  auto outcome = run(runtime::task_scope([&](runtime::TaskGroup& tasks) -> asio::awaitable<PromptOutcome> {
    auto turn = tasks.spawn(remote->prompt(session, "write it", {}, [&](StreamUpdate u) { updates.push_back(std::move(u)); }));
    auto asked = co_await events.next("permission:request");
    const Json payload = Json::parse(asked.payload);
    EXPECT_EQ(payload["connection_id"], "r1");
    EXPECT_EQ(payload["session_id"], session);
    EXPECT_EQ(payload["tool_name"], "write_file");
    // Loading a session whose turn runs sends nothing and leaves the turn its stream.
    EXPECT_TRUE((co_await remote->load_session(session, (dir / "work").string())).has_value());
    for (const auto& frame : server.frames()) EXPECT_EQ(frame.find("session/load"), std::string::npos);
    auto answered = co_await remote->respond_permission(payload["tool_call_id"].get<std::string>(),
                                                        PermissionDecision::allow_once);
    EXPECT_TRUE(answered.has_value());
    auto again = co_await remote->respond_permission(payload["tool_call_id"].get<std::string>(),
                                                     PermissionDecision::allow_once);
    EXPECT_EQ(again.error().display(), "no pending permission request " + payload["tool_call_id"].get<std::string>());
    co_return (co_await turn.join()).value();
  }));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(text_of(updates), "written");
  EXPECT_TRUE(std::filesystem::exists(dir / "work" / "note.txt"));
}

TEST_F(RemoteConnectionTest, ReconnectEmptiesTheStreamsAndReplayNeverReachesALaterTurn) {
  RemoteAgentServer server(agent_options(dir, provider));
  auto remote = open(server.url()).value();
  auto session = run(remote->new_session((dir / "work").string(), std::nullopt, {})).value();
  provider.push(reply("first answer"));
  std::vector<StreamUpdate> first;
  ASSERT_TRUE(prompt(*remote, session, "one", first).has_value());
  ASSERT_TRUE(server.wait_for_websockets(1, 5s));

  ASSERT_TRUE(run(remote->reconnect()).has_value());
  EXPECT_EQ(remote->sessions_for_testing().stream_count(), 0u);
  EXPECT_EQ(remote->sessions_for_testing().generation(), 1u);
  // The old socket is closed; only the new one remains.
  EXPECT_TRUE(server.wait_for_websockets(1, 5s));
  EXPECT_EQ(remote->info().status, "connected");

  std::vector<StreamUpdate> refused;
  auto not_loaded = prompt(*remote, session, "two", refused);
  ASSERT_FALSE(not_loaded.has_value());
  EXPECT_TRUE(not_loaded.error().display().starts_with("session " + session + " not active"))
      << not_loaded.error().display();

  // Loading replays "first answer" into the new stream; the next turn sees only its own.
  ASSERT_TRUE(run(remote->load_session(session, (dir / "work").string())).has_value());
  provider.push(reply("second answer"));
  std::vector<StreamUpdate> second;
  ASSERT_TRUE(prompt(*remote, session, "two", second).has_value());
  EXPECT_EQ(text_of(second), "second answer");
}

// A session created and not prompted has nothing stored, so the agent
// refuses to load it; its stream from the creation must keep its route.
TEST_F(RemoteConnectionTest, AFailedLoadLeavesTheSessionStreaming) {
  RemoteAgentServer server(agent_options(dir, provider));
  auto remote = open(server.url()).value();
  auto session = run(remote->new_session((dir / "work").string(), std::nullopt, {})).value();
  auto loaded = run(remote->load_session(session, (dir / "work").string()));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().display().starts_with("session/load failed: Resource not found"))
      << loaded.error().display();

  provider.push(reply("still heard"));
  std::vector<StreamUpdate> updates;
  ASSERT_TRUE(prompt(*remote, session, "hello", updates).has_value());
  EXPECT_EQ(text_of(updates), "still heard");
}

TEST_F(RemoteConnectionTest, AServerGoingAwayLeavesATruthfulDisconnectedConnection) {
  RemoteAgentServer server(agent_options(dir, provider));
  auto remote = open(server.url()).value();
  auto session = run(remote->new_session((dir / "work").string(), std::nullopt, {})).value();
  provider.push(reply("stored"));
  std::vector<StreamUpdate> stored;
  ASSERT_TRUE(prompt(*remote, session, "keep this", stored).has_value());
  server.close_websockets();
  run(remote->client_closed_for_testing());
  EXPECT_EQ(remote->info().status, "disconnected");

  auto refused = run(remote->new_session((dir / "work").string(), std::nullopt, {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().display().starts_with("session/new failed: ")) << refused.error().display();
  std::vector<StreamUpdate> updates;
  EXPECT_FALSE(prompt(*remote, session, "hi", updates).has_value());
  // REST does not use the socket.
  EXPECT_TRUE(run(remote->list_sessions()).has_value());

  ASSERT_TRUE(run(remote->reconnect()).has_value());
  EXPECT_EQ(remote->info().status, "connected");
  auto loaded = run(remote->load_session(session, (dir / "work").string()));
  EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
}

TEST_F(RemoteConnectionTest, OpeningFailuresLeaveNothingRunning) {
  RemoteAgentServer::Options silent;
  silent.script = [](const std::string&) { return std::vector<FrameAction>{}; };
  RemoteAgentServer server(std::move(silent));
  RemoteOptions quick;
  quick.clock = runtime::Clock::scaled(0.02);
  auto stalled = open(server.url(), std::nullopt, quick);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().display(), "ACP initialize failed: timed out");
  EXPECT_TRUE(server.wait_for_websockets(0, 5s));

  auto refused = open("http://127.0.0.1:1/", std::nullopt, quick);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "failed to connect to ws://127.0.0.1:1/ws: Connection refused");
  auto wrong = open("ftp://127.0.0.1/");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(), "unsupported URL scheme 'ftp' — use http(s):// or ws(s)://");
}

TEST_F(RemoteConnectionTest, PasswordsInTheUrlAreNeverShown) {
  RemoteAgentServer server(agent_options(dir, provider));
  std::string url = server.url();
  url.insert(url.find("//") + 2, "me:hunter2@");
  auto remote = open(url);
  ASSERT_TRUE(remote.has_value()) << remote.error().display();
  EXPECT_EQ((*remote)->info().to_json()["url"], "http://me:***@127.0.0.1:" + std::to_string(server.port()) + "/");
  EXPECT_EQ((*remote)->info().to_json().dump().find("hunter2"), std::string::npos);
}

TEST_F(RemoteConnectionTest, OurClientAgainstTheSdkAgent) {
  if (auto missing = test::missing_peer("@agentclientprotocol/sdk")) FAIL() << *missing;
  RemoteAgentServer::Options options;
  options.program = {"node", (test::source_dir() / "tests" / "connection" / "sdk_agent.mjs").string()};
  RemoteAgentServer server(std::move(options));
  auto opened = open(server.url(), std::nullopt);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto remote = *opened;
  auto session = run(remote->new_session("/tmp", std::nullopt, {}));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  EXPECT_EQ(*session, "sdk-2");  // the SDK saw "_meta" as {}
  EXPECT_TRUE(run(remote->set_model(*session, "p", "m9")).has_value());

  std::vector<StreamUpdate> updates;
  auto outcome = run(runtime::task_scope([&](runtime::TaskGroup& tasks) -> asio::awaitable<PromptOutcome> {
    auto turn = tasks.spawn(remote->prompt(*session, "hi", {}, [&](StreamUpdate u) { updates.push_back(std::move(u)); }));
    auto asked = co_await events.next("permission:request");
    const Json payload = Json::parse(asked.payload);
    EXPECT_EQ(payload["tool_call_id"], "sdk-call");
    EXPECT_EQ(payload["input"], (Json{{"path", "x"}}));
    EXPECT_TRUE((co_await remote->respond_permission("sdk-call", PermissionDecision::reject_always)).has_value());
    co_return (co_await turn.join()).value();
  }));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(text_of(updates), "from the SDK; answer reject_always");
  EXPECT_TRUE(run(remote->load_session(*session, "/tmp")).has_value());
}

}  // namespace
}  // namespace tarnwick
