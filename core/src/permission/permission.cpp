/*
 * Decides whether a tool call may run. A request may first pass through a sub-agent's gate, which
 * labels it and hands it on. The session's gate turns it into a key, looks that key up in the
 * shared store and asks the prompter only on a miss. A lasting answer goes back under the same
 * key, so later matching calls are settled without a question.
 */
#include "permission/permission.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "permission/canonical_json.hpp"

namespace tarnwick::permission {

std::string_view decision_name(PermissionDecision decision) {
  switch (decision) {
    case PermissionDecision::allow_once: return "allow_once";
    case PermissionDecision::allow_always: return "allow_always";
    case PermissionDecision::reject_once: return "reject_once";
    case PermissionDecision::reject_always: return "reject_always";
  }
  // Reached only by a value outside the enumerators, which a cast can produce; it is named as a
  // rejection.
  return "reject_once";
}

std::optional<PermissionDecision> DecisionStore::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = decisions_.find(key);
  if (found == decisions_.end()) return std::nullopt;
  return found->second;
}

void DecisionStore::remember(std::string key, PermissionDecision decision) {
  if (decision != PermissionDecision::allow_always && decision != PermissionDecision::reject_always) return;
  std::lock_guard lock(mutex_);
  // Two checks for the same key may both be waiting on the user; the answer that arrives last
  // replaces the earlier one.
  decisions_.insert_or_assign(std::move(key), decision);
}

std::string permission_key(const tools::ToolDescriptor& descriptor, const PermissionRequest& request) {
  if (!descriptor.per_arguments) return request.tool_name;
  if (auto canonical = canonical_json(request.arguments))
    return fmt::format("{}:{}", request.tool_name, *canonical);
  // No JSON text starts with "unparsed", so for one tool this key cannot equal one built from
  // canonical JSON.
  return fmt::format("{}:unparsed:{}", request.tool_name, request.arguments);
}

SessionPermissionGate::SessionPermissionGate(std::shared_ptr<PermissionPrompter> prompter,
                                             std::shared_ptr<DecisionStore> decisions,
                                             tools::ToolExecutorPtr executor)
    : prompter_(std::move(prompter)), decisions_(std::move(decisions)), executor_(std::move(executor)) {}

boost::asio::awaitable<PermissionDecision> SessionPermissionGate::check(PermissionRequest request) {
  const auto descriptor = executor_ ? executor_->descriptor(request.tool_name) : tools::default_tool_descriptor();
  // Built before the request is moved into the prompter, because the answer is stored under it
  // afterwards.
  std::string key = permission_key(descriptor, request);
  if (decisions_) {
    if (auto remembered = decisions_->find(key)) co_return *remembered;
  }
  if (!prompter_) co_return PermissionDecision::reject_once;

  // Copy the handles: the gate may be dropped while the user is asked.
  auto prompter = prompter_;
  auto decisions = decisions_;
  PermissionDecision decision = PermissionDecision::reject_once;
  try {
    decision = co_await prompter->request_permission(std::move(request));
  } catch (...) {
    co_return PermissionDecision::reject_once;
  }
  // A prompter could return a number that is no enumerator: 4, say, becomes reject_once here and
  // never reaches the store.
  if (static_cast<std::uint8_t>(decision) > 3) co_return PermissionDecision::reject_once;
  if (decisions) decisions->remember(std::move(key), decision);
  co_return decision;
}

SubagentPermissionGate::SubagentPermissionGate(std::string label, std::shared_ptr<PermissionGate> inner)
    : label_(std::move(label)), inner_(std::move(inner)) {}

boost::asio::awaitable<PermissionDecision> SubagentPermissionGate::check(PermissionRequest request) {
  request.subagent = label_;
  // The local copy keeps the inner gate alive while its check is suspended, even if this gate is
  // destroyed meanwhile.
  auto inner = inner_;
  if (!inner) co_return PermissionDecision::reject_once;
  co_return co_await inner->check(std::move(request));
}

}  // namespace tarnwick::permission
