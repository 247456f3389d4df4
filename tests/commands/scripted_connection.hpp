// A connection that plays a script, for the command layer's own rules
// (argument order, resolution, event bytes, answers), which do not depend on
// what is behind the connection. The real connections are tested with the
// real agent elsewhere.
#pragma once

#include <string>
#include <vector>

#include "connection/connection.hpp"

namespace tarnwick::test {

namespace asio = boost::asio;

// Answers connection operations from public fields that a test fills beforehand, and notes calls
// so the test can check arguments and order afterwards. Most operations append a line to `calls`
// and answer at once; the model, tool, MCP and skill listings only hand back their field, and a
// reconnect is only counted. Nothing is awaited inside, so a started operation runs straight
// through to its answer. Fields are copied out, not used up, so a second call plays the same
// script unless the test changes it.
class ScriptedConnection final : public Connection {
 public:
  explicit ScriptedConnection(std::string id, std::string name = "n",
                              ConnectionKind kind = ConnectionKind::remote_ws)
      : id_(std::move(id)), name_(std::move(name)), kind_(kind) {}

  // What the next prompt plays, and how it ends.
  std::vector<StreamUpdate> updates;
  // Holds an empty optional until a test sets it; prompt returns it after the last update has been
  // played.
  PromptOutcome outcome = std::optional<std::string>();
  // Every operation called, with its arguments: "prompt s1 hi 1" etc.
  std::vector<std::string> calls;
  // What the listings and a stored session answer, and how a reconnect ends.
  Result<SessionHistory> history = std::unexpected(CoreError::invalid_argument("invalid session id"));
  // These listings start as errors, so a test that reaches one without filling it gets "not
  // scripted" and not a plausible empty list.
  Result<ModelsInfo> models = unused();
  Result<std::vector<ToolSummary>> tools = unused();
  Result<std::vector<McpServerStatus>> mcp_statuses = unused();
  Result<std::vector<std::string>> skills = unused();
  // Default-constructed, which is the success value the other operations return as Result<void>{}.
  Result<void> reconnect_result;
  int reconnects = 0;

  std::string id() const override { return id_; }
  std::string name() const override { return name_; }
  ConnectionKind kind() const override { return kind_; }
  ConnectionCapabilities capabilities() const override {
    return kind_ == ConnectionKind::embedded ? ConnectionCapabilities{true, true}
                                             : ConnectionCapabilities{};
  }
  std::optional<std::string> url() const override {
    if (kind_ == ConnectionKind::embedded) return std::nullopt;
    return "ws://127.0.0.1:1/" + id_;
  }

  asio::awaitable<Result<std::vector<SessionSummary>>> list_sessions() override {
    calls.push_back("list_sessions");
    co_return std::vector<SessionSummary>{};
  }
  // The id is noted but not looked up: whatever id is asked for gets the same `history`, an error
  // until a test sets it.
  asio::awaitable<Result<SessionHistory>> get_session(std::string id) override {
    calls.push_back("get_session " + id);
    co_return history;
  }
  asio::awaitable<Result<std::string>> new_session(std::string cwd,
                                                   std::optional<std::string> model,
                                                   std::vector<std::string> skills) override {
    // `skills` is the parameter here, hiding the field of that name. Only its size is noted, and a
    // missing model becomes "-": cwd "/w" with two skills gives "new_session /w - 2".
    calls.push_back("new_session " + cwd + " " + model.value_or("-") + " " +
                    std::to_string(skills.size()));
    // The quotes inside the id show up a caller that puts it into JSON text without escaping it.
    co_return "new \"id\"";
  }
  asio::awaitable<Result<void>> load_session(std::string id, std::string cwd) override {
    calls.push_back("load_session " + id + " " + cwd);
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> set_model(std::string id, std::string provider,
                                          std::string model) override {
    calls.push_back("set_model " + id + " " + provider + " " + model);
    co_return Result<void>{};
  }
  asio::awaitable<PromptOutcome> prompt(std::string id, std::string text,
                                        std::vector<ImagePayload> images,
                                        UpdateCallback on_update) override {
    calls.push_back("prompt " + id + " " + text + " " + std::to_string(images.size()));
    // The callback runs inside the loop, in script order and before the outcome is returned, so it
    // must not change `updates` while they play.
    for (const StreamUpdate& update : updates) on_update(update);
    co_return outcome;
  }
  asio::awaitable<Result<void>> cancel(std::string id) override {
    calls.push_back("cancel " + id);
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> respond_permission(std::string tool_call_id,
                                                   PermissionDecision decision) override {
    calls.push_back("respond_permission " + tool_call_id + " " +
                    std::string(permission_option_id(decision)));
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> delete_session(std::string id) override {
    calls.push_back("delete_session " + id);
    co_return std::unexpected(
        CoreError::other("delete is not supported on remote connections yet"));
  }
  asio::awaitable<Result<ModelsInfo>> list_models() override { co_return models; }
  asio::awaitable<Result<std::vector<ToolSummary>>> list_tools() override { co_return tools; }
  asio::awaitable<Result<std::vector<McpServerStatus>>> list_mcp_statuses() override {
    co_return mcp_statuses;
  }
  asio::awaitable<Result<std::vector<std::string>>> list_skills() override { co_return skills; }
  asio::awaitable<Result<void>> reconnect() override {
    // Counted before the answer, so a reconnect scripted to fail counts too.
    ++reconnects;
    co_return reconnect_result;
  }
  asio::awaitable<Result<std::string>> work_dir() override {
    calls.push_back("work_dir");
    co_return "/work/" + id_;
  }

 private:
  // Carries only the error, so one helper can initialise a Result of whatever value type.
  static std::unexpected<CoreError> unused() {
    return std::unexpected(CoreError::other("not scripted"));
  }

  std::string id_;
  std::string name_;
  ConnectionKind kind_;
};

}  // namespace tarnwick::test
