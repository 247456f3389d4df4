// A connection that only describes itself, for tests of what lists, registers
// and starts connections: every agent operation fails "not used here".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "connection/connection.hpp"

namespace tarnwick::test {

// The id, name and kind given at construction decide all that a caller can learn: the first two
// come back unchanged, and the kind also settles the capabilities and whether there is a URL. It
// opens no socket, so a test needs no server behind it.
class DescribedConnection final : public Connection {
 public:
  DescribedConnection(std::string id, std::string name, ConnectionKind kind = ConnectionKind::remote_ws)
      : id_(std::move(id)), name_(std::move(name)), kind_(kind) {}

  std::string id() const override { return id_; }
  std::string name() const override { return name_; }
  ConnectionKind kind() const override { return kind_; }
  // Both flags follow the kind: embedded yields true for both, another kind false for both.
  ConnectionCapabilities capabilities() const override {
    const bool embedded = kind_ == ConnectionKind::embedded;
    return {embedded, embedded};
  }
  // An embedded connection has no URL. For other kinds the id, appended unescaped, becomes the
  // path, so distinct ids give distinct URLs: id "a" ends in "/a".
  std::optional<std::string> url() const override {
    if (kind_ == ConnectionKind::embedded) return std::nullopt;
    return "ws://127.0.0.1:1/" + id_;
  }

  // Being a coroutine, this fails when awaited, not when called, as a real connection's operation
  // would. The same holds for the overrides below.
  boost::asio::awaitable<Result<std::vector<SessionSummary>>> list_sessions() override { co_return unused(); }
  boost::asio::awaitable<Result<SessionHistory>> get_session(std::string) override { co_return unused(); }
  boost::asio::awaitable<Result<std::string>> new_session(std::string, std::optional<std::string>,
                                                   std::vector<std::string>) override {
    co_return unused();
  }
  boost::asio::awaitable<Result<void>> load_session(std::string, std::string) override { co_return unused(); }
  boost::asio::awaitable<Result<void>> set_model(std::string, std::string, std::string) override { co_return unused(); }
  // The callback is dropped uncalled, so a caller sees the failure with no updates before it.
  boost::asio::awaitable<PromptOutcome> prompt(std::string, std::string, std::vector<ImagePayload>,
                                        UpdateCallback) override {
    co_return unused();
  }
  boost::asio::awaitable<Result<void>> cancel(std::string) override { co_return unused(); }
  boost::asio::awaitable<Result<void>> respond_permission(std::string, PermissionDecision) override { co_return unused(); }
  boost::asio::awaitable<Result<void>> delete_session(std::string) override { co_return unused(); }
  boost::asio::awaitable<Result<ModelsInfo>> list_models() override { co_return unused(); }
  boost::asio::awaitable<Result<std::vector<ToolSummary>>> list_tools() override { co_return unused(); }
  boost::asio::awaitable<Result<std::vector<McpServerStatus>>> list_mcp_statuses() override { co_return unused(); }
  boost::asio::awaitable<Result<std::vector<std::string>>> list_skills() override { co_return unused(); }
  boost::asio::awaitable<Result<void>> reconnect() override { co_return unused(); }
  boost::asio::awaitable<Result<std::string>> work_dir() override { co_return unused(); }

 private:
  // Returning the bare unexpected, not a Result, lets one helper serve all these return types,
  // since it converts to a Result of whatever value type, void included.
  static std::unexpected<CoreError> unused() { return std::unexpected(CoreError::other("not used here")); }
  std::string id_, name_;
  ConnectionKind kind_;
};

}  // namespace tarnwick::test
