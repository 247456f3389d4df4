// delegate_task running real sub-agent turns: a runtime built against a
// loopback OpenAI-compatible provider, the sub-agent's request as the
// provider sees it, its scoped tools, the labelled permission requests and
// the model a named subagent asks for.
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_runtime/agent_build.hpp"
#include "delegate/delegate_tool.hpp"
#include "json/json.hpp"
#include "permission/permission.hpp"
#include "runtime/runtime.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::delegate {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using permission::PermissionDecision;
using permission::PermissionRequest;

// One streamed chat-completions reply.
test::Reply sse(Json delta, std::string finish_reason) {
  // Builds one chunk of the stream. The first chunk carries the content with a null finish reason
  // and the second an empty delta with the real one, followed by the end marker, which is the
  // order an OpenAI-style client reads.
  auto chunk = [](Json delta, Json finish) {
    Json choice = {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}};
    return Json{{"id", "c"}, {"object", "chat.completion.chunk"}, {"choices", Json::array({choice})}}.dump();
  };
  test::Reply reply = test::Reply::event_stream();
  reply.event(chunk(std::move(delta), nullptr));
  reply.event(chunk(Json::object(), std::move(finish_reason)));
  reply.event("[DONE]");
  return reply;
}

test::Reply text_reply(std::string text) { return sse({{"content", std::move(text)}}, "stop"); }

test::Reply tool_call_reply(std::string name, std::string arguments) {
  // The arguments travel as a string that holds JSON, not as a nested object, as the
  // chat-completions format has it. The id is fixed, and the permission test expects to find it
  // again in the request to the gate.
  Json call = {{"index", 0},
               {"id", "call_1"},
               {"type", "function"},
               {"function", {{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
  return sse({{"tool_calls", Json::array({call})}}, "tool_calls");
}

// The provider's script: a first request gets the tool call (when one is
// set), a request carrying a tool result gets the final answer, unless the
// model is endless.
struct Script {
  // The first string is the tool's name and the second its arguments as JSON text. Left empty, the
  // provider answers with text at once, so a turn takes a single request.
  std::optional<std::pair<std::string, std::string>> tool_call;
  std::string answer = "all done";
  bool endless = false;  // the tool call every time
  bool stall = false;    // never finish the reply
};

// Answers every check with `answer` and keeps what it was asked.
class RecordingGate final : public permission::PermissionGate {
 public:
  explicit RecordingGate(PermissionDecision answer) : answer_(answer) {}
  boost::asio::awaitable<PermissionDecision> check(PermissionRequest request) override {
    // The check may run on a runtime thread while the test reads the list from its own. The lock
    // is held to the end of the coroutine, which works only because nothing is awaited in between;
    // an await here would keep the mutex locked while suspended.
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(request));
    co_return answer_;
  }
  // Returns a copy made under the lock, so the caller can go through it while further checks come
  // in.
  std::vector<PermissionRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  PermissionDecision answer_;
  mutable std::mutex mutex_;
  std::vector<PermissionRequest> seen_;
};

class DelegateTurnTest : public ::testing::Test {
 protected:
  // Lays out a work directory, a subagent file and a config, then builds the runtime from them.
  // The members are already constructed at this point, so the server can give its address for the
  // config. Proxy settings are cleared before anything is built that could pick them up and send
  // loopback requests elsewhere.
  DelegateTurnTest() {
    env.clear_proxies();
    fs::create_directories(dir / "work");
    std::ofstream(dir / "work/a.txt") << "a";
    fs::create_directories(dir / "data/agents");
    // The part between the +++ lines holds the settings, and the text after it becomes the system
    // prompt. The subagent asks for large while the default is small, so the tests can tell whose
    // model was used.
    std::ofstream(dir / "data/agents/reviewer.md") << "+++\ndescription = \"Reviews.\"\nmodel = \"large\"\n"
                                                      "tools = [\"read_file\"]\n+++\nYou review.\n";
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the build reads it. The limit of 5 becomes the session's default that one test lowers
    // to 2.
    std::ofstream(dir / "config.toml") << "default_provider = \"local\"\nmax_iterations = 5\n\n"
                                          "[providers.local]\napi_base = \"" + server.url("/v1") +
                                              "\"\ndefault_model = \"small\"\nmodels = [\"small\", \"large\"]\n";
    agent_runtime::AgentBuildOptions options;
    options.config_path = dir / "config.toml";
    options.data_dir = dir / "data";
    options.work_dir = dir / "work";
    auto built = runtime.block_on(agent_runtime::build_runtime_state(std::move(options)));
    // Fatal assertions cannot be used in a constructor, so a failed build is thrown, and the test
    // fails with the error's text.
    if (!built) throw std::runtime_error(built.error().display());
    state = std::move(*built);
  }

  // Decides from the request alone and keeps no count of earlier calls. A tool message anywhere in
  // the conversation means that the scripted call has been answered, so the reply is the final
  // text, unless the script is endless. The stall is looked at first, before the body is parsed.
  test::Reply answer(const test::ServerRequest& request) {
    if (script.stall) return std::move(test::Reply::event_stream().stall());
    const Json body = json::read_value(request.body).value();
    bool has_result = false;
    for (const auto& message : body["messages"]) has_result |= message["role"] == "tool";
    if (script.tool_call && (script.endless || !has_result)) return tool_call_reply(script.tool_call->first, script.tool_call->second);
    return text_reply(script.answer);
  }

  // Runs the runtime's delegate_task (or `tool`) under `gate`.
  Result<std::string> delegate(std::string arguments, std::shared_ptr<RecordingGate> gate,
                               const DelegateTool* tool = nullptr,
                               runtime::CancellationToken cancel = {}) {
    // The context takes the place of the calling turn: its token, gate and directories are what
    // the subagent works with. The blocking pool is passed as a plain pointer, which stays valid
    // because block_on returns only once the call has ended.
    tools::ToolContext context;
    context.cancel = std::move(cancel);
    context.gate = std::move(gate);
    context.work_dir = state->work_dir;
    context.cwd = state->work_dir;
    context.blocking = &runtime.blocking_pool();
    // By default this is the tool that the built runtime registered, with the subagents read from
    // the data directory.
    const DelegateTool& used = tool ? *tool : *state->delegate_tool;
    return runtime.block_on(used.call(std::move(arguments), std::move(context)));
  }

  std::vector<Json> request_bodies() const {
    std::vector<Json> bodies;
    for (const auto& request : server.requests()) bodies.push_back(json::read_value(request.body).value());
    return bodies;
  }

  // A request that offers no tools may lack the key altogether, and that counts as an empty list.
  static std::vector<std::string> tool_names(const Json& body) {
    std::vector<std::string> names;
    if (body.contains("tools")) {
      for (const auto& tool : body["tools"]) names.push_back(tool["function"]["name"]);
    }
    return names;
  }

  // The order of these members matters. The server's handler reads script, so script is declared
  // before it and destroyed after it. The state goes first of all on the way down, while the
  // runtime, the server and the directory it was built from still exist.
  test::TempDir dir;
  test::ScopedEnv env;
  Script script;
  test::LoopbackServer server{[this](const test::ServerRequest& request) { return answer(request); }};
  runtime::Runtime runtime{2};
  std::shared_ptr<agent_runtime::RuntimeState> state;
};

TEST_F(DelegateTurnTest, InlineSubagentRunsItsOwnTurnWithScopedToolsAndLabelledPermission) {
  // The first request is answered with this call and the second, which carries its result, with
  // the final text, so the turn takes two requests.
  script.tool_call.emplace("list_dir", R"({"path": "."})");
  auto gate = std::make_shared<RecordingGate>(PermissionDecision::allow_once);
  // The list names delegate_task as well, and the subagent must not get it, or it could start
  // subagents of its own.
  auto result = delegate(
      R"({"system_prompt": "You list.", "task": "What is here?", "tools": ["list_dir", "delegate_task"]})", gate);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, "all done");

  const auto bodies = request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The sub-agent sees its own prompt, the task alone, and only the tools it
  // may use that exist below delegate_task.
  const Json& first = bodies[0];
  EXPECT_EQ(first["model"], "small");
  // Two messages, the system prompt and the task, mean that nothing of the calling conversation
  // was passed on.
  ASSERT_EQ(first["messages"].size(), 2u);
  EXPECT_EQ(first["messages"][0]["role"], "system");
  EXPECT_NE(first["messages"][0].dump().find("You list."), std::string::npos);
  EXPECT_EQ(first["messages"][1]["role"], "user");
  EXPECT_NE(first["messages"][1].dump().find("What is here?"), std::string::npos);
  EXPECT_EQ(tool_names(first), std::vector<std::string>{"list_dir"});
  // The tool ran in the caller's work directory.
  EXPECT_NE(bodies[1]["messages"].back().dump().find("a.txt"), std::string::npos);

  // One tool call means one question to the gate. Its label is inline because a subagent defined
  // in the call has no name, and it tells the user that the request does not come from the main
  // agent.
  const auto seen = gate->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].tool_name, "list_dir");
  EXPECT_EQ(seen[0].tool_call_id, "call_1");
  EXPECT_EQ(seen[0].subagent, "inline");
}

TEST_F(DelegateTurnTest, ARefusedCallReachesTheSubagentAsDenied) {
  script.tool_call.emplace("read_file", R"({"path": "a.txt"})");
  auto gate = std::make_shared<RecordingGate>(PermissionDecision::reject_once);
  auto result = delegate(R"({"system_prompt": "p", "task": "t"})", gate);
  // A refusal does not fail the delegation. The subagent gets it as the tool's result, asks the
  // model again and ends with a normal answer.
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto bodies = request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // Without a list the sub-agent has every tool but delegate_task.
  const auto names = tool_names(bodies[0]);
  EXPECT_EQ(std::ranges::find(names, "delegate_task"), names.end());
  EXPECT_NE(std::ranges::find(names, "read_file"), names.end());
  EXPECT_NE(bodies[1]["messages"].back().dump().find("Permission denied by user."), std::string::npos);
}

TEST_F(DelegateTurnTest, NamedSubagentRunsOnItsOwnModelAndToolsWhateverTheCallSays) {
  auto gate = std::make_shared<RecordingGate>(PermissionDecision::allow_once);
  // The call's tools, model and max_iterations are for inline subagents only and contradict the
  // reviewer's file on purpose. If the limit of 0 were applied, no request would be sent at all,
  // so the single request below shows that it was ignored.
  auto result = delegate(
      R"({"agent": "reviewer", "task": "Review it.", "tools": ["list_dir"], "model": "small", "max_iterations": 0})",
      gate);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, "all done");
  const auto bodies = request_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["model"], "large");
  EXPECT_EQ(tool_names(bodies[0]), std::vector<std::string>{"read_file"});
  EXPECT_NE(bodies[0]["messages"][0].dump().find("You review."), std::string::npos);
  // The other model's client came from the runtime's cache (same time-out).
  EXPECT_EQ(state->http_clients->size(), 1u);
}

TEST_F(DelegateTurnTest, IterationLimits) {
  auto gate = std::make_shared<RecordingGate>(PermissionDecision::allow_once);
  // 0 runs nothing.
  auto none = delegate(R"({"system_prompt": "p", "task": "t", "max_iterations": 0})", gate);
  ASSERT_TRUE(none.has_value()) << none.error().display();
  // The answer is empty, so the text starts with the blank line that separates the note from it.
  EXPECT_EQ(*none,
            "\n\n[Note: subagent 'inline' reached its iteration limit (0) before finishing — this answer "
            "may be incomplete.]");
  EXPECT_TRUE(server.requests().empty());

  // More than the caller's limit runs with the caller's: a model that keeps
  // calling tools stops after the per-turn tool's 2 iterations.
  script.tool_call.emplace("list_dir", "{}");
  // Each request is now answered with a tool call, so only an iteration limit can end the turn.
  script.endless = true;
  ProviderSettings session = state->default_settings;
  session.max_iterations = 2;
  // Built as for a session's turn, from the registered tool and its own settings. The call asks
  // for 50 iterations, the session allows 2, and the smaller number is used.
  const DelegateTool turn(*state->delegate_tool, state->default_client, session);
  auto capped = delegate(R"({"system_prompt": "p", "task": "t", "max_iterations": 50, "tools": []})", gate, &turn);
  ASSERT_TRUE(capped.has_value()) << capped.error().display();
  EXPECT_EQ(*capped,
            "\n\n[Note: subagent 'inline' reached its iteration limit (2) before finishing — this answer "
            "may be incomplete.]");
  // Each iteration makes one model request, so two requests confirm the limit that the note
  // reports.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(DelegateTurnTest, CancellingTheCallerCancelsTheSubagent) {
  script.stall = true;
  runtime::CancellationToken cancel;
  // The delegation blocks the test's own thread, so another one has to cancel it. It waits until
  // the request has reached the server, because an earlier cancel would end the turn before there
  // is a model call to drop. After ten seconds it cancels anyway, so that a request that never
  // arrives cannot hang the test.
  std::thread canceller([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.requests().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel.cancel();
  });
  auto result = delegate(R"({"system_prompt": "p", "task": "t"})",
                         std::make_shared<RecordingGate>(PermissionDecision::allow_once), nullptr, cancel);
  // The join comes before the assertions, as a failed one returns at once and destroying a thread
  // that was not joined ends the whole program.
  canceller.join();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // Cancelling is not an error: the call succeeds with the text received so far, which is none,
  // and adds no note.
  EXPECT_EQ(*result, "");
  // The stalled model call was dropped with its connection.
  EXPECT_TRUE(server.wait_for_aborted_replies(1, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tarnwick::delegate
