// A runtime built against a loopback OpenAI-compatible provider, with one
// live session, for tests that run whole prompt turns.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_runtime/agent_build.hpp"
#include "agent_runtime/runtime_state.hpp"
#include "config/mcp_server_config.hpp"
#include "json/json.hpp"
#include "permission/permission.hpp"
#include "runtime/runtime.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::prompt_turn::test {

using Json = nlohmann::ordered_json;

// Runs whole turns against a scripted HTTP provider on the loopback interface. The fixture's
// constructor writes a config that points at the server and builds the runtime state from it;
// tests then add sessions, set a script and run turns. A model request reaches answer(), which
// parses the body and passes it to the script, or replies "ok" when none is set. The script is
// shared between the test and the server, so mutex_ guards it. Scripts build their replies with
// streamed_reply and use has_tool_result to tell a follow-up call from a first one.
struct ToolCall {
  std::string id;
  std::string name;
  // JSON text, not a JSON value: the call's function object carries it as a string.
  std::string arguments;
};

// One streamed chat-completions reply: optional text, tool calls, a finish
// reason, and the usage chunk.
inline ::tarnwick::test::Reply streamed_reply(std::string text, std::vector<ToolCall> calls = {},
                                              std::string finish_reason = "stop") {
  auto chunk = [](Json delta, Json finish) {
    Json choice = {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}};
    return Json{{"id", "c"}, {"object", "chat.completion.chunk"}, {"choices", Json::array({choice})}}.dump();
  };
  ::tarnwick::test::Reply reply = ::tarnwick::test::Reply::event_stream();
  if (!text.empty()) reply.event(chunk({{"content", std::move(text)}}, nullptr));
  if (!calls.empty()) {
    Json list = Json::array();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // The index is the call's position in the reply. Each call is sent complete in this single
      // chunk, not in pieces.
      list.push_back({{"index", i},
                      {"id", calls[i].id},
                      {"type", "function"},
                      {"function", {{"name", calls[i].name}, {"arguments", calls[i].arguments}}}});
    }
    reply.event(chunk({{"tool_calls", std::move(list)}}, nullptr));
    // Replaces the argument: finish_reason counts only for replies without tool calls.
    finish_reason = "tool_calls";
  }
  reply.event(chunk(Json::object(), std::move(finish_reason)));
  // The usage chunk has an empty choices list. Its 120 prompt tokens are the figure the driver
  // tests look for in the stored metadata.
  reply.event(Json{{"id", "c"},
                   {"object", "chat.completion.chunk"},
                   {"choices", Json::array()},
                   {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 7}, {"total_tokens", 127}}}}
                  .dump());
  reply.event("[DONE]");
  return reply;
}

// Whether a request's history holds a tool result.
inline bool has_tool_result(const Json& body) {
  // Searches the whole history, so once a turn has used a tool this stays true for later turns of
  // the same session.
  for (const auto& message : body["messages"]) {
    if (message["role"] == "tool") return true;
  }
  return false;
}

class DriverFixture {
 public:
  using Script = std::function<::tarnwick::test::Reply(const Json& body)>;

  explicit DriverFixture(std::map<std::string, McpServerConfig> mcp_servers = {}) {
    // Done before the runtime is built, so that a proxy set in the environment cannot catch the
    // loopback requests.
    env_.clear_proxies();
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "work");
    std::ofstream(dir_ / "work/a.txt") << "alpha line\n";
    fs::create_directories(dir_ / "data");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // build reads it. The limit of 5 iterations is what ends a turn whose script keeps asking for
    // tools.
    std::ofstream(dir_ / "config.toml") << "default_provider = \"local\"\nmax_iterations = 5\n\n"
                                           "[providers.local]\napi_base = \"" +
                                               server_.url("/v1") +
                                               "\"\ndefault_model = \"small\"\nmodels = [\"small\"]\n";
    agent_runtime::AgentBuildOptions options;
    options.config_path = dir_ / "config.toml";
    options.data_dir = dir_ / "data";
    options.work_dir = dir_ / "work";
    options.mcp_servers = std::move(mcp_servers);
    auto built = runtime_.block_on(agent_runtime::build_runtime_state(std::move(options)));
    // Throws because ASSERT macros cannot be used in a constructor.
    if (!built) throw std::runtime_error(built.error().display());
    state_ = std::move(*built);
  }

  // A live session as session/new leaves it; its id text.
  std::string add_session(bool architect = false) {
    const Uuid id = Uuid::new_v4();
    agent_runtime::SessionEntry entry;
    entry.settings = state_->default_settings;
    entry.requested_cwd = state_->work_dir;
    entry.cwd = state_->work_dir;
    entry.uuid = id;
    entry.permission_memory = std::make_shared<permission::DecisionStore>();
    entry.architect = architect;
    state_->sessions.emplace(id.to_string(), std::move(entry));
    return id.to_string();
  }

  void set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }

  std::vector<Json> request_bodies() const {
    std::vector<Json> bodies;
    // Covers every session and turn since the fixture was built; a body that is not JSON makes
    // value() throw.
    for (const auto& request : server_.requests()) bodies.push_back(json::read_value(request.body).value());
    return bodies;
  }

  const std::filesystem::path& history_dir() const { return state_->history_dir; }
  std::filesystem::path path(const char* name) const { return dir_ / name; }
  ::tarnwick::test::LoopbackServer& server() { return server_; }

 protected:
  ::tarnwick::test::Reply answer(const ::tarnwick::test::ServerRequest& request) {
    Script script;
    {
      // The lock covers only the copy. A script may run for long or start another prompt, and
      // holding the lock meanwhile would block set_script and other requests.
      std::lock_guard lock(mutex_);
      script = script_;
    }
    if (!script) return streamed_reply("ok");
    return script(json::read_value(request.body).value());
  }

  ::tarnwick::test::TempDir dir_;
  ::tarnwick::test::ScopedEnv env_;
  // Declared before the server, so that the mutex and the script exist before its handler can run
  // and are destroyed after it.
  std::mutex mutex_;
  Script script_;
  ::tarnwick::test::LoopbackServer server_{
      [this](const ::tarnwick::test::ServerRequest& request) { return answer(request); }};
  runtime::Runtime runtime_{2};
  std::shared_ptr<agent_runtime::RuntimeState> state_;
};

}  // namespace tarnwick::prompt_turn::test
