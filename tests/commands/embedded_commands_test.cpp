// The prompt and session commands over the real embedded connection: the
// agent core in this process, its ACP client, and a loopback model provider
// that plays each turn from a script.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "commands/command_table.hpp"
#include "commands/prompt_commands.hpp"
#include "commands/reply_value.hpp"
#include "connection/embedded.hpp"
#include "connection/recorded_events.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "session/host_identity.hpp"
#include "session/lease.hpp"
#include "state/app_state.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "text/date_time.hpp"

namespace tarnwick::commands {
namespace {

namespace asio = boost::asio;
using test::Reply;

struct Call {
  std::string id;
  std::string name;
  // JSON text rather than a parsed value, because the chat-completions format carries the
  // arguments as a string.
  std::string arguments;
};

// One streamed chat-completions reply: reasoning, text and tool calls.
struct Turn {
  std::string reasoning;
  std::string text;
  std::vector<Call> calls;
  // A stalled turn sends neither its calls nor a finish reason nor the end marker, so the script
  // alone cannot bring it to an end.
  bool stall = false;  // keep the stream open after the text
};

// Turns one scripted turn into server-sent events: reasoning, then text, then all tool calls in
// one chunk, then a chunk with the finish reason and the end marker. Empty parts send no event, so
// a turn with only text gives three: the text, the finish reason "stop" and [DONE].
Reply streamed(const Turn& turn) {
  auto chunk = [](Json delta, Json finish) {
    Json choice = {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}};
    return json::write(
        Json{{"id", "c"}, {"object", "chat.completion.chunk"}, {"choices", Json::array({choice})}});
  };
  Reply reply = Reply::event_stream();
  if (!turn.reasoning.empty()) reply.event(chunk({{"reasoning_content", turn.reasoning}}, nullptr));
  if (!turn.text.empty()) reply.event(chunk({{"content", turn.text}}, nullptr));
  // Has to return before the finishing chunk below, which would tell the client that the reply is
  // complete.
  if (turn.stall) return reply.stall();
  Json calls = Json::array();
  for (std::size_t i = 0; i < turn.calls.size(); ++i) {
    const Call& call = turn.calls[i];
    // The index is the call's position in the turn; clients use it to tell apart calls that share
    // a stream.
    calls.push_back({{"index", i},
                     {"id", call.id},
                     {"type", "function"},
                     {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
  }
  if (!calls.empty()) reply.event(chunk({{"tool_calls", calls}}, nullptr));
  // The finish reason follows from the calls: "tool_calls" announces that tools are to be run
  // before the next request, "stop" that the reply is final.
  reply.event(chunk(Json::object(), calls.empty() ? "stop" : "tool_calls"));
  reply.event("[DONE]");
  return reply;
}

// Built outside the coroutines: g++ 12 rejects braced JSON with string
// literals inside a coroutine lambda.
Json permission_answer(const std::string& tool_call_id, const char* decision,
                       std::optional<std::string> connection_id = std::nullopt) {
  Json args{{"toolCallId", tool_call_id}, {"decision", decision}};
  // Without a connection the key is left out altogether instead of being sent as null.
  if (connection_id) args["connectionId"] = *connection_id;
  return args;
}

// Holds everything one test needs around a real embedded connection. Members are destroyed in
// reverse order, so their declaration order matters: the script and its mutex come before the
// server whose handler reads them, and the recorded events and state come before the runtime and
// its tasks, which use them.
class EmbeddedCommands : public ::testing::Test {
 protected:
  EmbeddedCommands() {
    // HOME has to point into the temporary directory before the connection starts, so that lookups
    // under the home directory find the test's own files.
    env.clear_proxies().set("HOME", dir.path().string());
    std::filesystem::create_directories(dir / "workspace");
    std::ofstream(dir / "workspace" / "a.txt") << "alpha\n";
    std::filesystem::create_directories(dir / ".tarnwick");
    // The stream is a temporary that closes at the end of this statement, so the whole config is
    // on disk before the connection starts. It names the loopback server's address, which is why
    // the server member must already exist here.
    std::ofstream(config_path()) << "default_provider = \"local\"\nmax_iterations = 5\n\n"
                                    "[providers.local]\napi_base = \"" +
                                        server.url("/v1") +
                                        "\"\ndefault_model = \"small\"\nmodels = [\"small\"]\n";
    auto started = rt.block_on(EmbeddedConnection::start(events, config_path(), dir / "workspace",
                                                         std::make_shared<PendingPermissions>()));
    // The gtest ASSERT macros cannot be used in a constructor, so a failed start is thrown and
    // ends the test there.
    if (!started) throw std::runtime_error(started.error().display());
    state.insert_connection(*started);
    if (!state.set_active("embedded")) throw std::runtime_error("set_active");
  }
  ~EmbeddedCommands() override {
    // Runs while all members still exist: spawned turns are shut down first, then the connection
    // is removed while the runtime is still there.
    rt.block_on(tasks.shutdown());
    state.remove_connection("embedded");
  }

  std::filesystem::path config_path() const { return dir / ".tarnwick" / "config.toml"; }

  // What the provider answers the n-th request (from 0) from now on.
  void script(std::vector<Turn> turns) {
    // The same lock guards answer(), so a request sees either the old script from its old position
    // or the new one from its start, not a mixture.
    std::lock_guard lock(mutex);
    this->turns = std::move(turns);
    next_turn = 0;
  }

  Reply answer(const test::ServerRequest&) {
    std::lock_guard lock(mutex);
    // A request beyond the script gets a 500. With two turns scripted, requests 0 and 1 are
    // streamed and a third fails, so an unexpected model call shows up as an error instead of a
    // hang.
    if (next_turn >= turns.size()) return Reply::json(500, R"({"error":"unscripted"})");
    return streamed(turns[next_turn++]);
  }

  // The parameters are taken by value because they then live in the coroutine's frame; references
  // could dangle when a spawned call runs after the caller's temporaries are gone. The name must
  // belong to a command with an async handler, since neither is checked.
  asio::awaitable<Answer> call(std::string name, Json args) {
    co_return co_await find(name)->async(Context{state, events}, std::move(args));
  }
  // Blocks the calling thread until the command has answered, so the coroutines in the tests await
  // call() instead.
  Answer run(std::string name, Json args) {
    return rt.block_on(call(std::move(name), std::move(args)));
  }

  std::string new_session() {
    Answer id =
        run("create_session", {{"cwd", (dir / "workspace").string()}, {"skills", Json::array()}});
    const Json value = id ? reply_value(*id) : Json();
    // Throws instead of asserting because the function returns a value; both a failed answer and a
    // reply that is not a string end up here.
    if (!value.is_string()) throw std::runtime_error("create_session");
    return value.get<std::string>();
  }

  // The events after the first `from`, as "name payload".
  std::vector<std::string> events_since(std::size_t from) const {
    std::vector<std::string> out;
    const auto all = events.all();
    // When nothing was recorded after the mark the loop does not run and the result is empty.
    for (std::size_t i = from; i < all.size(); ++i)
      out.push_back(all[i].name + " " + all[i].payload);
    return out;
  }

  test::TempDir dir;
  test::ScopedEnv env;
  std::mutex mutex;
  std::vector<Turn> turns;
  std::size_t next_turn = 0;
  test::LoopbackServer server{
      [this](const test::ServerRequest& request) { return answer(request); }};
  test::RecordedEvents events;  // outlives the runtime
  AppState state{config_path(), dir / "workspace", dir / "connections.json"};
  runtime::Runtime rt{4};
  runtime::TaskGroup tasks{rt.executor()};
};

TEST_F(EmbeddedCommands, AScriptedTurnStreamsItsEventsThenDone) {
  const std::string id = new_session();
  script({
      {.reasoning = "Look first.",
       .text = "Reading.",
       .calls = {{"c1", "read_file", R"({"path":"a.txt"})"},
                 {"c2", "list_dir", R"({"path":"."})"}}},
      {.text = "Done."},
  });
  // Marks the position after the session was created, so events from its creation stay out of the
  // comparison.
  const std::size_t before = events.all().size();
  // Spawned rather than run, because the turn waits for permission answers that this test has yet
  // to give.
  auto turn = tasks.spawn(
      call("send_prompt", {{"sessionId", id}, {"content", "look"}, {"images", Json::array()}}));
  // The lambda object lives until block_on returns, so its reference captures stay valid while the
  // coroutine is suspended.
  rt.block_on([&]() -> asio::awaitable<void> {
    // Each tool call is asked about; the first is allowed, the second refused.
    for (int asked = 0; asked < 2; ++asked) {
      test::Event request = co_await events.next("permission:request");
      const Json payload = json::read_value(request.payload).value();
      const std::string call_id = payload.value("tool_call_id", "");
      // Decided by the call's id and not by the order of arrival, since either question may come
      // first.
      const char* decision = call_id == "c1" ? "allow_once" : "reject_once";
      Answer answered =
          co_await call("respond_permission", permission_answer(call_id, decision, "embedded"));
      EXPECT_EQ(answered, Answer(Json(nullptr)));
      // A second answer to the same question finds nothing.
      Answer again = co_await call("respond_permission", permission_answer(call_id, "allow_once"));
      EXPECT_EQ(again, Answer(std::unexpected(Json("no pending permission request " + call_id))));
    }
  }());
  auto answer = rt.block_on(turn.join());
  // Two layers are checked: the outer value says that the task ended normally, the inner Answer is
  // what the command replied.
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(*answer, Answer(Json(nullptr)));

  // The turn's own events in their order (the two tools run at once, so
  // their results may come either way round); the permission questions
  // travel beside them, asked at once, and may come before or after the
  // tool calls they are about.
  std::vector<std::string> stream, asked;
  for (std::string& event : events_since(before)) {
    (event.starts_with("permission:request ") ? asked : stream).push_back(std::move(event));
  }
  // Two chunks, two tool calls, two updates, the last chunk and the done event make 8. The check
  // must stop the test on a mismatch, because the sort below reaches into positions 4 and 5.
  ASSERT_EQ(stream.size(), 8u);
  // Only the two tool updates are sorted, by text, which puts c1 before c2; the order of all other
  // events remains under test.
  std::sort(stream.begin() + 4, stream.begin() + 6);
  std::sort(asked.begin(), asked.end());
  // In the format string a doubled brace stands for a single one, so this is the opening of a
  // payload that each expected event below completes with its own fields.
  const std::string ids = fmt::format(R"({{"connection_id":"embedded","session_id":"{}",)", id);
  EXPECT_EQ(
      stream,
      (std::vector<std::string>{
          "stream:chunk " + ids + R"("text":"Look first.","is_thinking":true})",
          "stream:chunk " + ids + R"("text":"Reading.","is_thinking":false})",
          "stream:tool_call " + ids +
              R"("tool_call_id":"c1","name":"read_file","input":{"path":"a.txt"}})",
          "stream:tool_call " + ids +
              R"("tool_call_id":"c2","name":"list_dir","input":{"path":"."}})",
          "stream:tool_update " + ids +
              R"("tool_call_id":"c1","status":"completed","output":"alpha\n"})",
          "stream:tool_update " + ids +
              R"("tool_call_id":"c2","status":"failed","output":"Permission denied by user."})",
          "stream:chunk " + ids + R"("text":"Done.","is_thinking":false})",
          "stream:done " + ids + R"("notice":null})",
      }));
  // Both questions are expected exactly once, with the input of the call each is about.
  EXPECT_EQ(
      asked,
      (std::vector<std::string>{
          "permission:request " + ids +
              R"("tool_call_id":"c1","tool_name":"read_file","subagent":null,"input":{"path":"a.txt"}})",
          "permission:request " + ids +
              R"("tool_call_id":"c2","tool_name":"list_dir","subagent":null,"input":{"path":"."}})",
      }));

  // The stored turn reads back for the page: the user's text, then the
  // assistant's reasoning, text and each tool call as items of their own.
  Answer stored = run("get_session_messages", {{"id", id}, {"connectionId", "embedded"}});
  ASSERT_TRUE(stored);
  const Json history = reply_value(*stored);
  std::vector<std::string> shape;
  for (const Json& item : history["messages"]) {
    // The first match decides: text content, then thinking, then the first tool call's id, and "-"
    // for an item with none of them.
    shape.push_back(
        item["role"].get<std::string>() + ":" +
        (item["content"].is_string()    ? item["content"].get<std::string>()
         : item["thinking"].is_string() ? "thinking " + item["thinking"].get<std::string>()
         : item["tool_calls"].empty()   ? "-"
                                      : "call " + item["tool_calls"][0]["id"].get<std::string>()));
  }
  // Items 5 and 6 are the tool results, whose order may vary. Uppercase sorts before lowercase, so
  // the refusal with its capital P comes ahead of "alpha".
  std::sort(shape.begin() + 5, shape.begin() + 7);
  EXPECT_EQ(shape, (std::vector<std::string>{"user:look", "assistant:thinking Look first.",
                                             "assistant:Reading.", "assistant:call c1",
                                             "assistant:call c2", "tool:Permission denied by user.",
                                             "tool:alpha\n", "assistant:Done."}));
  EXPECT_EQ(history["meta"]["id"], id);
}

TEST_F(EmbeddedCommands, CancelEndsTheTurnWithDone) {
  const std::string id = new_session();
  // The open stream means that the turn can end here only through the cancellation.
  script({{.text = "Partial", .stall = true}});
  const std::size_t before = events.all().size();
  auto turn = tasks.spawn(
      call("send_prompt", {{"sessionId", id}, {"content", "go"}, {"images", Json::array()}}));
  const Json cancel_args{{"sessionId", id}};
  rt.block_on([&]() -> asio::awaitable<void> {
    // Waiting for the first chunk makes sure that the cancellation meets a turn that is already
    // streaming.
    test::Event chunk = co_await events.next("stream:chunk");
    EXPECT_NE(chunk.payload.find("Partial"), std::string::npos);
    // Cancelling twice, and with no turn at all, is harmless.
    for (int i = 0; i < 2; ++i) {
      Answer cancelled = co_await call("cancel_prompt", cancel_args);
      EXPECT_EQ(cancelled, Answer(Json(nullptr)));
    }
  }());
  auto answer = rt.block_on(turn.join());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, Answer(Json(nullptr)));
  const std::string ids = fmt::format(R"({{"connection_id":"embedded","session_id":"{}",)", id);
  // The text received before the cancellation is kept, and two cancellations still give a single
  // done event.
  EXPECT_EQ(
      events_since(before),
      (std::vector<std::string>{"stream:chunk " + ids + R"("text":"Partial","is_thinking":false})",
                                "stream:done " + ids + R"("notice":null})"}));
}

TEST_F(EmbeddedCommands, WithADataDirectoryTheAgentListsTheSkillTheCommandsSaved) {
  const std::filesystem::path data = dir / "data";
  std::stringstream config;
  // The old config is read into memory before the file is opened for writing, since opening it
  // truncates it. data_dir goes in front because a TOML key after the [providers.local] header
  // would belong to that table.
  config << "data_dir = \"" << data.string() << "\"\n" << std::ifstream(config_path()).rdbuf();
  std::ofstream(config_path()) << config.str();
  // The running agent was started with the earlier config, so the new data directory needs a
  // restart to take effect.
  ASSERT_EQ(run("restart_agent", Json::object()), Answer(Json(nullptr)));
  const Json skill{{"name", "review"}, {"content", "Review carefully."}};
  // This command is called through its sync handler, so the run() helper, which uses the async
  // one, does not fit.
  ASSERT_EQ(find("save_skill_content")->sync(Context{state, events}, skill), Answer(Json(nullptr)));
  EXPECT_EQ(run("list_available_skills", Json::object()), Answer(Json::array({"review"})));
  EXPECT_TRUE(std::filesystem::exists(data / "skills" / "review.md"));
}

TEST_F(EmbeddedCommands, ASessionLeasedByAnotherProgramIsLocked) {
  const std::string id = new_session();
  // The parent (the test runner's shell or ctest) is a live process of
  // another program on this host.
  const auto parent = static_cast<std::uint32_t>(::getppid());
  const auto& self = session::host_identity();
  // Writes the lease straight to disk with the parent's process id but this host's name, so the
  // holder looks like a live local process.
  std::ofstream(dir / ".tarnwick" / "history" / (id + ".lock"))
      << session::LeaseInfo{parent, self.host, now_utc(), self.process_start}.to_json();
  const std::size_t before = events.all().size();
  Answer answer =
      run("send_prompt", {{"sessionId", id}, {"content", "x"}, {"images", Json::array()}});
  ASSERT_FALSE(answer);
  // The error is an object, not plain text, and names the holder. Writing the host through Json
  // adds the quotes and any escapes it needs.
  EXPECT_EQ(json::write(answer.error()),
            fmt::format(R"({{"kind":"session_locked","pid":{},"host":{}}})", parent,
                        json::write(Json(self.host))));
  EXPECT_EQ(events_since(before), std::vector<std::string>{});
  EXPECT_EQ(next_turn, 0u) << "no model request";
}

// A session created and not prompted yet has nothing stored for the agent to
// load. Activated again (the page does so when the user comes back to it,
// and after every agent restart), it must still take its next prompt, stream
// it and store it.
TEST_F(EmbeddedCommands, ANewSessionActivatedAgainTakesItsNextPrompt) {
  struct Case {
    const char* name;
    bool restart;  // the agent restarts between creating and activating
  };
  // Both cases share one fixture, so the second starts with the sessions of the first; script()
  // and the event mark are set anew each time.
  for (const Case& c : {Case{"another session selected between", false}, Case{"agent restarted between", true}}) {
    SCOPED_TRACE(c.name);
    const std::string id = new_session();
    (void)new_session();
    if (c.restart) {
      ASSERT_EQ(run("restart_agent", Json::object()), Answer(Json(nullptr)));
    }
    EXPECT_EQ(run("activate_session", {{"id", id}, {"cwd", (dir / "workspace").string()}}),
              Answer(Json(nullptr)));

    script({{.text = "Hello."}});
    const std::size_t before = events.all().size();
    EXPECT_EQ(run("send_prompt", {{"sessionId", id}, {"content", "hi"}, {"images", Json::array()}}),
              Answer(Json(nullptr)));
    const std::string ids = fmt::format(R"({{"connection_id":"embedded","session_id":"{}",)", id);
    EXPECT_EQ(events_since(before),
              (std::vector<std::string>{"stream:chunk " + ids + R"("text":"Hello.","is_thinking":false})",
                                        "stream:done " + ids + R"("notice":null})"}));
    Answer history = run("get_session_messages", {{"id", id}});
    ASSERT_TRUE(history);
    const Json messages = reply_value(*history)["messages"];
    // Exactly the prompt and its reply are stored, so creating and activating the session added no
    // messages of their own.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]["content"], "Hello.");
  }
}

// Deleting a session whose turn streams stops that turn first: when the
// turn has ended, the session is neither listed nor on disk.
TEST_F(EmbeddedCommands, DeletingAStreamingSessionStopsItsTurnAndItStaysDeleted) {
  const std::string id = new_session();
  script({{.text = "Partial", .stall = true}});
  auto turn = tasks.spawn(
      call("send_prompt", {{"sessionId", id}, {"content", "go"}, {"images", Json::array()}}));
  const Json delete_args{{"id", id}};
  const Json cancel_args{{"sessionId", id}};
  rt.block_on([&]() -> asio::awaitable<void> {
    (void)co_await events.next("stream:chunk");
    EXPECT_EQ(co_await call("delete_session", delete_args), Answer(Json(nullptr)));
    // The cast is needed because is_prompting is reached through the embedded connection's own
    // session store.
    auto embedded = std::dynamic_pointer_cast<EmbeddedConnection>(state.connection("embedded"));
    EXPECT_FALSE(embedded->sessions_for_testing().is_prompting(id)) << "the turn had ended before the deletion";
    // Ends the turn even where the deletion left it running.
    (void)co_await call("cancel_prompt", cancel_args);
    test::Event done = co_await events.next("stream:done");
    EXPECT_NE(done.payload.find(id), std::string::npos);
  }());
  // The turn must be over before the listing and the directory are examined, or a late write by it
  // could go unnoticed.
  ASSERT_TRUE(rt.block_on(turn.join()).has_value());

  Answer listed = run("list_all_sessions", Json::object());
  ASSERT_TRUE(listed);
  for (const Json& summary : reply_value(*listed)) EXPECT_NE(summary["id"], id);
  for (const auto& entry : std::filesystem::directory_iterator(dir / ".tarnwick" / "history")) {
    // Matches by prefix, so a leftover lock file named after the session counts as well as its
    // history.
    EXPECT_FALSE(entry.path().filename().string().starts_with(id)) << entry.path();
  }
  // A deleted session is refused with the same text as one that was not activated.
  EXPECT_EQ(run("send_prompt", {{"sessionId", id}, {"content", "again"}, {"images", Json::array()}}),
            Answer(std::unexpected(send_prompt_error(fmt::format(
                "session {} not active — call activate_session first (or a prompt is already running)", id)))));
}

}  // namespace
}  // namespace tarnwick::commands
