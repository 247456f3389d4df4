// The embedded connection with the real agent core in this process, the real
// store in a temporary directory and a loopback provider replaying recorded
// streams.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent_runtime/runtime_state.hpp"
#include "connection/acp_prompt.hpp"
#include "connection/embedded.hpp"
#include "json/json.hpp"
#include "recorded_events.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "support/loopback_server.hpp"
#include "support/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using Json = nlohmann::ordered_json;
using std::chrono::seconds;

// A name that cannot be opened yields an empty string instead of an error, so a misspelt recording
// shows up only in the assertions about the turn that uses it.
std::string recorded(const char* name) {
  std::ifstream in(test::source_dir() / "tests/llm/streams/anthropic" / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The blank line at the end closes the event, so results can be concatenated into a stream. `data`
// has to stay on one line: a line break inside it would start a new field of the event.
std::string sse(std::string_view type, const std::string& data) { return fmt::format("event: {}\ndata: {}\n\n", type, data); }

// Opens the message and its text block at index 0. A complete stream is this head, then any number
// of text_delta() events, then stream_tail(), which closes the same index.
std::string stream_head() {
  return sse("message_start",
             R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","content":[],"model":"m","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1}}})") +
         sse("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
}

std::string text_delta(std::string_view text) {
  std::string quoted;
  // append_quoted supplies the surrounding quotes as well as the escapes, which is why the
  // placeholder below stands bare after "text":. The doubled braces there are fmt's escape for
  // literal ones, so "w0 " comes out as {"type":"text_delta","text":"w0 "}.
  json::append_quoted(quoted, text);
  return sse("content_block_delta",
             fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":{}}}}})", quoted));
}

// The order matters: the block closes before the message gets its stop reason, and message_stop
// comes last. A stream without this tail has not ended, which is what stalled() relies on.
std::string stream_tail() {
  return sse("content_block_stop", R"({"type":"content_block_stop","index":0})") +
         sse("message_delta",
             R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":2}})") +
         sse("message_stop", R"({"type":"message_stop"})");
}

// The counterpart of stalled(): the body goes out in one send and no stall follows.
test::Reply whole(std::string body) {
  test::Reply reply = test::Reply::event_stream();
  reply.send(std::move(body));
  return reply;
}

// Sends one chunk, then holds the stream open until the client hangs up.
test::Reply stalled() {
  test::Reply reply = test::Reply::event_stream();
  // The chunk goes out before the stall so that the client has one update to report. Tests wait
  // for that update to know the turn is running before they cancel, load or restart.
  reply.send(stream_head() + text_delta("thinking about it")).stall();
  return reply;
}

// The last user message's text in a provider request.
std::string last_user_text(const Json& body) {
  std::string text;
  for (const auto& message : body.value("messages", Json::array())) {
    if (message.value("role", "") != "user") continue;
    // Starting afresh at each user message leaves only the last one: "hello" followed by "wait"
    // yields "wait". Content may be a plain string or a list of blocks; blocks without text, such
    // as tool results, add nothing.
    text.clear();
    if (message["content"].is_string()) text = message["content"];
    else
      for (const auto& block : message["content"]) text += block.value("text", "");
  }
  return text;
}

// Whether the request answers tool calls: its last message carries results.
bool has_tool_result(const Json& body) {
  const Json messages = body.value("messages", Json::array());
  // Emptiness is tested first because back() on an empty array is undefined. String content cannot
  // carry results, so it counts as no.
  if (messages.empty() || !messages.back()["content"].is_array()) return false;
  for (const auto& block : messages.back()["content"]) {
    if (block.value("type", "") == "tool_result") return true;
  }
  return false;
}

// One prompt as its caller saw it: the final outcome and the updates in the order they arrived.
struct Turn {
  PromptOutcome outcome;
  std::vector<StreamUpdate> updates;

  // Joins the chunks whose thinking flag matches and passes over the other kinds of update, so a
  // test can compare the whole text however the stream was cut up.
  std::string text(bool thinking) const {
    std::string out;
    for (const auto& update : updates) {
      if (auto* chunk = std::get_if<StreamUpdate::Chunk>(&update.value); chunk && chunk->is_thinking == thinking) {
        out += chunk->text;
      }
    }
    return out;
  }
};

// Each test gets its own home directory, provider and connection. Members are destroyed in reverse
// order of declaration, so the connection goes before the runtime, and the runtime before the
// provider and the event sink they report to.
class Embedded : public ::testing::Test {
 protected:
  using Script = std::function<test::Reply(const Json& body)>;

  Embedded() {
    // HOME must be redirected before the connection starts: it makes config_path() the default
    // configuration path, which the hint in the missing-file error depends on. Proxy variables are
    // cleared so that they cannot divert the calls meant for the loopback provider.
    env_.clear_proxies().set("HOME", home_.path().string());
    // The directories come first because an ofstream creates a file but not its parent. The note
    // is what the recorded read_file call asks for.
    fs::create_directories(home_ / ".tarnwick");
    fs::create_directories(workspace() / "notes");
    std::ofstream(workspace() / "notes/todo.md") << "- one\n- two\n";
    write_config();
  }

  void SetUp() override {
    // Starting here and not in the constructor allows the fatal assertion, which gtest does not
    // support in constructors. A failed start therefore skips the test body, which would
    // dereference a null connection_.
    auto started = rt_.block_on(EmbeddedConnection::start(events_, config_path(), workspace(), pending_));
    ASSERT_TRUE(started.has_value()) << started.error().debug();
    connection_ = std::move(*started);
  }
  // Lets go of the connection while the runtime, provider and event sink are still there.
  void TearDown() override { connection_.reset(); }

  fs::path config_path() const { return home_ / ".tarnwick/config.toml"; }
  fs::path workspace() const { return home_ / "workspace"; }
  void write_config(std::string_view model = "m") {
    // Rewrites the whole file, and the temporary stream closes it at the end of the statement.
    // Only the default changes with `model`; "m" and "m2" stay the allowed models either way. A
    // connection already running does not pick up the change until it reconnects.
    std::ofstream(config_path()) << fmt::format(
        "default_provider = \"loop\"\n\n[providers.loop]\nkind = \"anthropic\"\napi_base = \"{}\"\n"
        "default_model = \"{}\"\nmodels = [\"m\", \"m2\"]\n",
        provider_.url("/v1"), model);
  }
  void script(Script next) {
    // The provider's handler reads script_ under the same mutex. A new script applies to requests
    // that arrive after this.
    std::lock_guard lock(mutex_);
    script_ = std::move(next);
  }

  awaitable<std::string> new_session() {
    std::vector<std::string> no_skills;
    auto id = co_await connection_->new_session(workspace().string(), std::nullopt, std::move(no_skills));
    // A non-fatal check, because ASSERT_ macros expand to a plain return, which a coroutine may
    // not contain. On failure the caller gets an empty id.
    EXPECT_TRUE(id.has_value()) << id.error().display();
    co_return id.value_or("");
  }
  // One turn; `first_update` hears of its first update.
  awaitable<Turn> prompt(std::string session, std::string text,
                         std::optional<runtime::Sender<int>> first_update = std::nullopt,
                         std::function<void()> on_first = nullptr) {
    // Held by shared_ptr because the callback is moved into the connection: both objects stay
    // valid for as long as the callback exists, whatever happens to this coroutine's frame.
    auto turn = std::make_shared<Turn>();
    auto seen_any = std::make_shared<bool>(false);
    // Named, not temporaries inside the co_await: GCC 12 resumes such an
    // expression twice.
    UpdateCallback on_update = [turn, seen_any, first_update, on_first](StreamUpdate update) {
      // Stored before anyone is notified, so whoever wakes on the first update finds it already
      // recorded.
      turn->updates.push_back(std::move(update));
      if (*seen_any) return;
      *seen_any = true;
      // Runs inside the callback itself, so a hook that sleeps holds up delivery of the updates.
      // SlowConsumerLosesNothing uses exactly that.
      if (on_first) on_first();
      if (first_update) (void)first_update->send(1);
    };
    std::vector<ImagePayload> no_images;
    turn->outcome = co_await connection_->prompt(std::move(session), std::move(text), std::move(no_images),
                                                 std::move(on_update));
    // The callback may still own a share of the Turn, so the contents are moved out and not the
    // pointer.
    Turn result = std::move(*turn);
    co_return result;
  }

  test::RecordedEvents events_;  // outlives the runtime
  test::TempDir home_;
  test::ScopedEnv env_;
  std::mutex mutex_;
  // While this is empty, the provider answers each request with the recorded text.sse.
  Script script_;
  test::LoopbackServer provider_{[this](const test::ServerRequest& request) {
    Script current;
    {
      // The script is copied under the lock and called outside it, so script() can install another
      // one while a reply is being built.
      std::lock_guard lock(mutex_);
      current = script_;
    }
    // A body that does not parse becomes an empty object, on which the value() lookups in the
    // scripts fall back to their defaults.
    auto body = json::read_value(request.body).value_or(Json::object());
    return current ? current(body) : whole(recorded("text.sse"));
  }};
  runtime::Runtime rt_{4};
  // Shared with the connection, which takes it at start; FailedRestartKeepsTheOldAgentAnswering
  // passes the same object to a second start.
  std::shared_ptr<PendingPermissions> pending_ = std::make_shared<PendingPermissions>();
  std::shared_ptr<EmbeddedConnection> connection_;
};

TEST_F(Embedded, DescribesItself) {
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(connection_->info().to_json().dump(),
            R"({"id":"embedded","name":"Local","kind":"embedded","canEditHostConfig":true,"supportsDelete":true,)"
            R"("status":"connected","isDefault":false})");
  EXPECT_EQ(rt_.block_on(connection_->work_dir()).value(), workspace().string());
}

TEST_F(Embedded, StreamsReasoningAndAnswerAndStoresTheTurn) {
  script([](const Json&) { return whole(recorded("thinking.sse")); });
  // The session id comes back along with the turn because the listing and the history below are
  // looked up by it.
  auto [session, turn] = rt_.block_on([&]() -> awaitable<std::pair<std::string, Turn>> {
    auto session = co_await new_session();
    Turn turn = co_await prompt(session, "hello");  // (not inside the braces: GCC 12 resumes that twice)
    co_return std::pair{session, std::move(turn)};
  }());
  ASSERT_TRUE(turn.outcome.has_value()) << turn.outcome.error().display();
  // The outcome has two layers: a value means the turn did not fail, and the empty optional inside
  // it means it ended without a notice.
  EXPECT_EQ(*turn.outcome, std::nullopt);
  EXPECT_EQ(turn.text(true), "The user greets me. I should answer briefly.");
  EXPECT_EQ(turn.text(false), "Hi there!");

  auto listed = rt_.block_on(connection_->list_sessions());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, session);
  auto history = rt_.block_on(connection_->get_session(session));
  ASSERT_TRUE(history.has_value()) << history.error().display();
  // One exchange is stored as three messages: the prompt, the reasoning and the answer. The
  // reasoning has its own entry and is not a field of the answer.
  ASSERT_EQ(history->messages.size(), 3u);
  EXPECT_EQ(history->messages[0].content, "hello");
  EXPECT_EQ(history->messages[1].thinking, "The user greets me. I should answer briefly.");
  EXPECT_EQ(history->messages[2].content, "Hi there!");
}

TEST_F(Embedded, ToolCallsAskPermissionAndAllowAlwaysIsRemembered) {
  // The recorded reply calls read_file and list_dir at once; both are asked
  // about at once.
  script([](const Json& body) { return whole(recorded(has_tool_result(body) ? "text.sse" : "tool_use.sse")); });
  const std::string session = rt_.block_on(new_session());
  using Answers = std::map<std::string, PermissionDecision>;
  struct Case {
    // Keyed by tool name because the two requests may arrive in either order. The size is also the
    // number of questions the round waits for.
    Answers answers;  // a tool not named here must not be asked about
    // A rejected call ends as "failed" and an allowed one as "completed"; rejecting one tool does
    // not affect the other call of the same reply.
    const char* read_status;
    const char* list_status;
  } cases[] = {
      {{{"read_file", PermissionDecision::reject_once}, {"list_dir", PermissionDecision::allow_once}}, "failed",
       "completed"},
      {{{"read_file", PermissionDecision::allow_always}, {"list_dir", PermissionDecision::reject_once}}, "completed",
       "failed"},
      {{{"list_dir", PermissionDecision::allow_once}}, "completed", "completed"},  // read_file remembered
  };
  // The rounds share one session and their order counts: the second answers allow_always for
  // read_file, and the third relies on that being remembered. In the first round reject_once
  // leaves nothing behind, so the second is asked about both tools again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers.size());
    auto body = [&](runtime::TaskGroup& tasks) -> awaitable<Turn> {
      // The prompt runs as its own task because it cannot end before its questions are answered,
      // and the answers come from this coroutine.
      auto turn = tasks.spawn(prompt(session, "read my notes"));
      for (std::size_t i = 0; i < c.answers.size(); ++i) {
        test::Event event = co_await events_.next("permission:request");
        // If no request arrives in time, next() returns an empty event. Its tool name is then
        // empty too, no answer matches, and the round stops at the break below.
        Json payload = json::read_value(event.payload).value_or(Json::object());
        EXPECT_EQ(payload.value("connection_id", ""), "embedded");
        EXPECT_EQ(payload.value("session_id", ""), session);
        const std::string tool = payload.value("tool_name", "");
        if (tool == "read_file") EXPECT_EQ(payload["input"].dump(), R"({"path":"notes/todo.md","limit":20})");
        auto answer = c.answers.find(tool);
        EXPECT_NE(answer, c.answers.end()) << "asked about " << tool;
        // Leaves before the end iterator would be dereferenced for the answer.
        if (answer == c.answers.end()) break;
        // The answer is addressed by the call id alone; no session is passed.
        auto sent = co_await connection_->respond_permission(payload.value("tool_call_id", ""), answer->second);
        EXPECT_TRUE(sent.has_value());
      }
      // An unexpected extra question would leave the turn waiting for an answer, so the wait is
      // bounded and reports that as a failure.
      auto result = co_await runtime::with_timeout(runtime::Clock{}, seconds(30), turn.join());
      EXPECT_TRUE(result.has_value()) << "the turn did not end";
      // The outer check is for the time limit, the inner one for the task's own result.
      co_return result && *result ? std::move(**result) : Turn{};
    };
    Turn turn = rt_.block_on(runtime::task_scope(std::move(body)));
    ASSERT_TRUE(turn.outcome.has_value()) << turn.outcome.error().display();
    std::map<std::string, std::string> names, statuses, outputs;
    for (const auto& update : turn.updates) {
      // Later updates carry only the call id, so this map translates ids to tool names. It works
      // because a call is announced before its updates. The last status wins, while pieces of
      // output are appended.
      if (auto* call = std::get_if<StreamUpdate::ToolCall>(&update.value)) names[call->tool_call_id] = call->name;
      if (auto* done = std::get_if<StreamUpdate::ToolUpdate>(&update.value)) {
        statuses[names[done->tool_call_id]] = done->status;
        if (done->output) outputs[names[done->tool_call_id]] += done->output->dump();
      }
    }
    EXPECT_EQ(statuses["read_file"], c.read_status);
    EXPECT_EQ(statuses["list_dir"], c.list_status);
    // Read from the disk by the agent itself: our client serves no file requests.
    EXPECT_EQ(outputs["read_file"].find("- one") != std::string::npos, std::string(c.read_status) == "completed")
        << outputs["read_file"];
    // The text spans two provider replies: the sentence before the tool calls, then text.sse once
    // the results have been sent back. They join without a separator, hence "files.Hello".
    EXPECT_EQ(turn.text(false), "Let me read both files.Hello, wörld ✓\n\"quoted\" \\ end");
  }
  std::size_t asked = 0;
  // Each comparison adds 0 or 1. The rounds asked 2 + 2 + 1 = 5 times, which also shows that the
  // remembered tool raised no event.
  for (const auto& event : events_.all()) asked += event.name == "permission:request";
  EXPECT_EQ(asked, 5u);
  // An id with no open question is an error that names the id, not a silent success.
  auto gone = rt_.block_on(connection_->respond_permission("toolu_gone", PermissionDecision::allow_once));
  EXPECT_EQ(gone.error().display(), "no pending permission request toolu_gone");
}

TEST_F(Embedded, SecondPromptIsRefusedAndCancelEndsTheTurn) {
  // Only a "wait" prompt gets the stalled reply, so the same script also serves the normal turn
  // after the cancel.
  script([](const Json& body) { return last_user_text(body) == "wait" ? stalled() : whole(recorded("text.sse")); });
  rt_.block_on(runtime::task_scope([&](runtime::TaskGroup& tasks) -> awaitable<void> {
    auto session = co_await new_session();
    auto [started, started_rx] = runtime::unbounded_channel<int>();
    auto turn = tasks.spawn(prompt(session, "wait", started));
    // The first update proves the turn is running. Without this wait the second prompt could
    // arrive first and be accepted.
    EXPECT_TRUE(co_await runtime::with_timeout(runtime::Clock{}, seconds(30), started_rx.recv()));

    UpdateCallback ignore = [](StreamUpdate) {};
    // Refused while the first turn holds the session's stream. The expected message covers both
    // that case and a session that is not active.
    auto second = co_await connection_->prompt(session, "again", std::vector<ImagePayload>(), std::move(ignore));
    EXPECT_FALSE(second.has_value());
    if (!second) {
      EXPECT_EQ(second.error().display(),
                "session " + session + " not active — call activate_session first (or a prompt is already running)");
    }
    // Loading a session whose prompt runs leaves it alone.
    EXPECT_TRUE((co_await connection_->load_session(session, workspace().string())).has_value());

    // The stalled reply has no end of its own, so the join below depends on this cancel.
    EXPECT_TRUE((co_await connection_->cancel(session)).has_value());
    auto first = co_await turn.join();
    EXPECT_TRUE(first.has_value() && first->outcome.has_value());
    if (first && first->outcome) EXPECT_EQ(*first->outcome, std::nullopt);  // cancelled: no notice
    // "thinking about it" is answer text despite its wording, hence text(false). What arrived
    // before the cancel is kept.
    EXPECT_EQ(first->text(false).substr(0, 8), "thinking");

    // The stream is back and the session answers again.
    Turn next = co_await prompt(session, "hello");
    EXPECT_TRUE(next.outcome.has_value());
    EXPECT_EQ(next.text(false), "Hello, wörld ✓\n\"quoted\" \\ end");
  }));
  // A cancel with no turn running is still sent.
  EXPECT_TRUE(rt_.block_on(connection_->cancel("no-such-session")).has_value());
}

TEST_F(Embedded, LoadReplaysNothingIntoTheStreamWhileAnotherSessionPrompts) {
  script([](const Json& body) { return last_user_text(body) == "wait" ? stalled() : whole(recorded("text.sse")); });
  rt_.block_on(runtime::task_scope([&](runtime::TaskGroup& tasks) -> awaitable<void> {
    auto stored = co_await new_session();
    // A finished turn gives the session a stored history, so there is something for the later
    // loads to replay.
    EXPECT_TRUE((co_await prompt(stored, "hello")).outcome.has_value());

    auto busy = co_await new_session();
    auto [started, started_rx] = runtime::unbounded_channel<int>();
    auto busy_turn = tasks.spawn(prompt(busy, "wait", started));
    // From here on `busy` is in the middle of its stream, which the loads of the other session
    // must leave alone.
    EXPECT_TRUE(co_await runtime::with_timeout(runtime::Clock{}, seconds(30), started_rx.recv()));

    // Loaded twice while idle: each load replaces the stream, none keeps the replay.
    for (int i = 0; i < 2; ++i) {
      auto loaded = co_await connection_->load_session(stored, workspace().string());
      EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
    }
    // Replayed history left in the stream would put the first turn's greeting in front of this
    // one, and the comparison below would see the text twice.
    Turn again = co_await prompt(stored, "hello again");
    EXPECT_TRUE(again.outcome.has_value());
    EXPECT_EQ(again.text(false), "Hello, wörld ✓\n\"quoted\" \\ end");  // this turn's reply only

    // Well formed as an id but stored nowhere, so the refusal comes from the load itself, as the
    // prefix shows.
    auto missing = co_await connection_->load_session("6f1c1b7e-0000-4000-8000-000000000000", workspace().string());
    EXPECT_FALSE(missing.has_value());
    if (!missing) {
      EXPECT_TRUE(missing.error().display().starts_with("session/load failed: ")) << missing.error().display();
    }

    // That this turn still ends with a value shows it survived the loads. Its reply stalls, so it
    // has to be cancelled before it can be joined.
    EXPECT_TRUE((co_await connection_->cancel(busy)).has_value());
    auto busy_result = co_await busy_turn.join();
    EXPECT_TRUE(busy_result.has_value() && busy_result->outcome.has_value());
  }));
}

// A load the agent refuses (a stored session whose header does not read)
// leaves the stream the session had with its route: its next turn is heard.
TEST_F(Embedded, AFailedLoadLeavesTheSessionStreaming) {
  rt_.block_on([&]() -> awaitable<void> {
    auto session = co_await new_session();
    // The turn is needed because a session that was not prompted has no stored header to damage.
    EXPECT_TRUE((co_await prompt(session, "hello")).outcome.has_value());
    const fs::path header = (co_await connection_->runtime_for_testing())->history_dir / (session + ".json");
    std::string stored;
    {
      std::ifstream in(header);
      stored.assign(std::istreambuf_iterator<char>(in), {});
    }
    // An empty read would mean the path does not lead to the header, and the damage below would
    // then prove nothing.
    EXPECT_FALSE(stored.empty()) << header;
    // The temporary stream closes at the end of the statement, so the damaged text is in the file
    // before the load reads it.
    std::ofstream(header) << "not a header";
    auto loaded = co_await connection_->load_session(session, workspace().string());
    EXPECT_FALSE(loaded.has_value());
    if (!loaded)
      EXPECT_TRUE(loaded.error().display().starts_with("session/load failed: ")) << loaded.error().display();
    // Restored before the next prompt, so that the refused load is the only thing that can affect
    // that turn.
    std::ofstream(header) << stored;

    Turn again = co_await prompt(session, "hello again");
    EXPECT_TRUE(again.outcome.has_value());
    EXPECT_EQ(again.text(false), "Hello, wörld ✓\n\"quoted\" \\ end")
        << "the failed load took the session's route: its turn was not heard";
  }());
}

TEST_F(Embedded, RestartDuringATurnEndsItAndLeavesNothingOfTheOldAgent) {
  script([](const Json& body) { return last_user_text(body) == "wait" ? stalled() : whole(recorded("text.sse")); });
  // Weak on purpose: a shared_ptr here would itself keep the old runtime alive and expired() could
  // not become true.
  std::weak_ptr<agent_runtime::RuntimeState> old_runtime;
  std::string session;
  rt_.block_on(runtime::task_scope([&](runtime::TaskGroup& tasks) -> awaitable<void> {
    session = co_await new_session();
    old_runtime = co_await connection_->runtime_for_testing();
    // Taken before the restart, so the token belongs to the agent that is about to be replaced.
    runtime::CancellationToken old_ended = co_await connection_->agent_ended_for_testing();
    auto [started, started_rx] = runtime::unbounded_channel<int>();
    auto turn = tasks.spawn(prompt(session, "wait", started));
    EXPECT_TRUE(co_await runtime::with_timeout(runtime::Clock{}, seconds(30), started_rx.recv()));

    auto restarted = co_await connection_->reconnect();
    EXPECT_TRUE(restarted.has_value()) << restarted.error().display();
    auto ended = co_await turn.join();
    // Unlike a cancel, which ends the turn with a value, a restart ends it with an error.
    EXPECT_TRUE(ended.has_value() && !ended->outcome.has_value());
    if (ended && !ended->outcome) {
      EXPECT_TRUE(ended->outcome.error().display().starts_with("connection closed: ")) << ended->outcome.error().display();
    }
    // The restart may return before the old agent has finished, so its end is awaited before the
    // checks on what remains.
    EXPECT_TRUE(co_await runtime::with_timeout(runtime::Clock{}, seconds(30), old_ended.cancelled()));
  }));
  // The old agent's task, runtime and provider call are gone.
  EXPECT_TRUE(old_runtime.expired());
  // The provider notices the hang-up in its own time, hence a wait and not an immediate check.
  EXPECT_TRUE(provider_.wait_for_aborted_replies(1, std::chrono::milliseconds(30000)));

  // The generation starts at 0 and goes up by one with a successful restart. The old agent's
  // streams are not carried over.
  EXPECT_EQ(connection_->sessions_for_testing().generation(), 1u);
  EXPECT_EQ(connection_->sessions_for_testing().stream_count(), 0u);
  rt_.block_on([&]() -> awaitable<void> {
    UpdateCallback ignore = [](StreamUpdate) {};
    // The stored session outlives the restart but is not live in the new agent, so prompting is
    // refused until load_session() has brought it back.
    auto refused = co_await connection_->prompt(session, "hello", std::vector<ImagePayload>(), std::move(ignore));
    EXPECT_FALSE(refused.has_value());
    EXPECT_TRUE((co_await connection_->load_session(session, workspace().string())).has_value());
    Turn next = co_await prompt(session, "hello");
    EXPECT_TRUE(next.outcome.has_value()) << next.outcome.error().display();
  }());
}

TEST_F(Embedded, FailedRestartKeepsTheOldAgentAnswering) {
  struct Case {
    std::function<void()> damage;
    // Empty means that only the kind of error is checked, not its text.
    std::string error;
  } cases[] = {
      {[&] { std::ofstream(config_path()) << "default_provider = [broken\n"; }, ""},
      // config.toml under HOME is the default path: the hint comes with it.
      {[&] { fs::remove(config_path()); },
       fmt::format("Config error: Config file not found at {}. Run `tarnwick init` to create one.",
                   config_path().string())},
  };
  // Opened once, before any damage. A restart that took effect would drop this session's stream,
  // so each later prompt to it shows that the old agent is still in place.
  const std::string session = rt_.block_on(new_session());
  for (const Case& c : cases) {
    c.damage();
    auto restarted = rt_.block_on(connection_->reconnect());
    ASSERT_FALSE(restarted.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(restarted.error().is(CoreError::Kind::TomlError)) << restarted.error().debug();
    } else {
      EXPECT_EQ(restarted.error().display(), c.error);
      EXPECT_TRUE(restarted.error().is(CoreError::Kind::ConfigError));
    }
    Turn turn = rt_.block_on(prompt(session, "hello"));
    EXPECT_TRUE(turn.outcome.has_value()) << turn.outcome.error().display();
    // A failed restart does not count as a generation.
    EXPECT_EQ(connection_->sessions_for_testing().generation(), 0u);
  }
  // Nor does a start from a missing file leave anything behind.
  auto start = rt_.block_on(EmbeddedConnection::start(events_, config_path(), workspace(), pending_));
  // The last case removed the file, so a fresh start meets the same error with the same hint.
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().display(), cases[1].error);
}

TEST_F(Embedded, SessionsListingsAndTheirErrors) {
  rt_.block_on([&]() -> awaitable<void> {
    // The form of the id is checked before any lookup, so this is an invalid argument and not
    // NotFound.
    auto bad = co_await connection_->get_session("not-a-uuid");
    EXPECT_EQ(bad.error().display(), "Invalid argument: invalid session id");
    auto fresh = co_await new_session();
    // Never prompted: nothing stored yet.
    auto unstored = co_await connection_->get_session(fresh);
    EXPECT_TRUE(!unstored && unstored.error().is(CoreError::Kind::NotFound));
    EXPECT_TRUE((co_await connection_->list_sessions()).value().empty());
    // Deleting reports the missing conversation and still drops the live stream, as the check
    // below shows.
    auto undeletable = co_await connection_->delete_session(fresh);
    EXPECT_EQ(undeletable.error().display(), "Conversation " + fresh + " not found");
    // The stream went first.
    EXPECT_FALSE(connection_->sessions_for_testing().has_stream(fresh));

    auto session = co_await new_session();
    EXPECT_TRUE((co_await prompt(session, "hello")).outcome.has_value());
    // "m2" is among the models write_config() allows and "m3" is not. The third call has an
    // allowed model but no live session, which is a different error.
    auto switched = co_await connection_->set_model(session, "loop", "m2");
    EXPECT_TRUE(switched.has_value()) << switched.error().display();
    auto refused = co_await connection_->set_model(session, "loop", "m3");
    EXPECT_TRUE(!refused && refused.error().display().find("Model 'm3' is not allowed") != std::string::npos);
    auto not_live = co_await connection_->set_model("no-such", "loop", "m2");
    EXPECT_TRUE(!not_live && not_live.error().is(CoreError::Kind::NotFound));

    std::string upper = session;
    // The stored id is in lower case; the empty listing after the delete shows that case does not
    // matter.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    auto deleted = co_await connection_->delete_session(upper);
    EXPECT_TRUE(deleted.has_value()) << deleted.error().display();
    EXPECT_TRUE((co_await connection_->list_sessions()).value().empty());
    EXPECT_EQ((co_await connection_->delete_session("x")).error().display(), "Invalid argument: invalid session id");

    auto models = co_await connection_->list_models();
    // The default is still "m" although set_model() chose "m2" above: that choice belonged to the
    // session and not to the provider.
    EXPECT_EQ(models.value().to_json().dump(),
              R"({"default_provider":"loop","providers":{"loop":{"default_model":"m","models":["m","m2"]}}})");
    auto tools = (co_await connection_->list_tools()).value();
    EXPECT_TRUE(std::any_of(tools.begin(), tools.end(), [](const ToolSummary& t) { return t.name == "read_file"; }));
    EXPECT_TRUE((co_await connection_->list_mcp_statuses()).value().empty());
    EXPECT_TRUE((co_await connection_->list_skills()).value().empty());
  }());
  // The listings follow the configuration only after a restart.
  write_config("m2");
  // The running agent keeps the configuration it started with, so the rewritten file shows only
  // after the reconnect.
  EXPECT_EQ(rt_.block_on(connection_->list_models()).value().providers.at("loop").default_model, "m");
  ASSERT_TRUE(rt_.block_on(connection_->reconnect()).has_value());
  EXPECT_EQ(rt_.block_on(connection_->list_models()).value().providers.at("loop").default_model, "m2");
}

// A consumer that stalls for seconds while the agent streams 10,000 chunks
// through the 64 KiB pipe: the client keeps reading, nothing is lost.
TEST_F(Embedded, SlowConsumerLosesNothing) {
  constexpr int kChunks = 10'000;
  std::string body = stream_head();
  std::string expected;
  for (int i = 0; i < kChunks; ++i) {
    // Numbered words make each chunk distinct, so one that is lost, repeated or out of place
    // changes the joined text. At over 100 bytes an event, the body passes one megabyte.
    const std::string word = fmt::format("w{} ", i);
    body += text_delta(word);
    expected += word;
  }
  body += stream_tail();
  // Captured by reference and copied for each request, so `body` must stay unchanged until the
  // turn is over.
  script([&](const Json&) { return whole(body); });
  Turn turn = rt_.block_on([&]() -> awaitable<Turn> {
    auto session = co_await new_session();
    // The stall is the consumer's own: it blocks its thread, as a slow page would.
    std::function<void()> stall = [] { std::this_thread::sleep_for(seconds(2)); };
    // The hook runs on the first update only: one pause of two seconds, with the rest of the
    // stream arriving behind it.
    Turn turn = co_await prompt(session, "go", std::nullopt, std::move(stall));
    co_return turn;
  }());
  ASSERT_TRUE(turn.outcome.has_value()) << turn.outcome.error().display();
  EXPECT_EQ(turn.text(false), expected);
}

}  // namespace
}  // namespace tarnwick
