// The permission gate: asked by the turn loop before every tool call whose
// arguments are valid, answered from the session's remembered decisions or
// by asking the user through the session's prompter.
//
// Failure closed: a check never fails. A prompter that is missing, throws or
// is torn down mid-question gives reject_once, which is never remembered.
//
// Thread safety: gates and the decision store may be used from any thread;
// the store's lock is held for one lookup or one insertion, never while the
// user is asked, so any number of checks may be outstanding at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "tool_api/tool_executor.hpp"

namespace tarnwick::permission {

// By index; the index is part of the ACP contract.
enum class PermissionDecision : std::uint8_t {
  allow_once = 0,
  allow_always = 1,
  reject_once = 2,
  reject_always = 3,
};

// "allow_once", "allow_always", "reject_once" or "reject_always".
std::string_view decision_name(PermissionDecision decision);

constexpr bool allows(PermissionDecision decision) {
  return static_cast<std::uint8_t>(decision) < 2;
}

// What the gate is asked about. The texts are owned so that a check may
// outlive the caller's frame (a cancelled turn abandons its checks).
struct PermissionRequest {
  std::string tool_call_id;
  std::string tool_name;
  std::string arguments;  // exactly as the model produced it
  std::optional<std::string> subagent;

  bool operator==(const PermissionRequest&) const = default;
};

// Asks the user about one call. Implementations map every failure to
// reject_once; the gate also treats a thrown exception that way.
class PermissionPrompter {
 public:
  virtual ~PermissionPrompter() = default;
  virtual boost::asio::awaitable<PermissionDecision> request_permission(PermissionRequest request) = 0;
};

class PermissionGate {
 public:
  virtual ~PermissionGate() = default;
  virtual boost::asio::awaitable<PermissionDecision> check(PermissionRequest request) = 0;
};

// The decisions remembered for one live session, shared by every prompt of
// the session and by its sub-agents. Holds only allow_always and
// reject_always; memory only, no limit.
class DecisionStore {
 public:
  std::optional<PermissionDecision> find(const std::string& key) const;
  void remember(std::string key, PermissionDecision decision);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, PermissionDecision> decisions_;
};

// The key a decision about this call is remembered under: the tool name, or
// for tools decided per arguments "{name}:{canonical JSON}" or
// "{name}:unparsed:{text}" when the text is not JSON.
std::string permission_key(const tools::ToolDescriptor& descriptor, const PermissionRequest& request);

class SessionPermissionGate final : public PermissionGate {
 public:
  SessionPermissionGate(std::shared_ptr<PermissionPrompter> prompter,
                        std::shared_ptr<DecisionStore> decisions,
                        tools::ToolExecutorPtr executor);

  boost::asio::awaitable<PermissionDecision> check(PermissionRequest request) override;

 private:
  std::shared_ptr<PermissionPrompter> prompter_;
  std::shared_ptr<DecisionStore> decisions_;
  tools::ToolExecutorPtr executor_;
};

// The gate of one delegated run: labels every request with the sub-agent's
// name and asks the calling turn's gate, so a sub-agent shares the session's
// remembered decisions under the same keys.
class SubagentPermissionGate final : public PermissionGate {
 public:
  SubagentPermissionGate(std::string label, std::shared_ptr<PermissionGate> inner);

  boost::asio::awaitable<PermissionDecision> check(PermissionRequest request) override;

 private:
  std::string label_;
  std::shared_ptr<PermissionGate> inner_;
};

}  // namespace tarnwick::permission
