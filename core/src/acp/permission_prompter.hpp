// AcpPermissionPrompter: asks the client of one connection about a tool call
// with "session/request_permission" and maps the answer onto a decision.
//
// It never fails: an error answer, an undecodable one, a closed connection
// and the outcome "cancelled" are all "reject_once". It keeps no state, so
// any number of requests may be outstanding; each waits for its own answer
// without a time limit.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "acp/peer.hpp"
#include "permission/permission.hpp"
#include "tool_api/tool_executor.hpp"

namespace tarnwick::acp {

class AcpPermissionPrompter final : public permission::PermissionPrompter {
 public:
  AcpPermissionPrompter(std::string session_id, std::shared_ptr<const PeerHandle> peer,
                        tools::ToolExecutorPtr tools);

  boost::asio::awaitable<permission::PermissionDecision> request_permission(
      permission::PermissionRequest request) override;

  // The params of the request for `request` (exposed for tests).
  nlohmann::ordered_json request_params(const permission::PermissionRequest& request) const;

 private:
  std::string session_id_;
  std::shared_ptr<const PeerHandle> peer_;
  tools::ToolExecutorPtr tools_;
};

// The decision an answer's result stands for; "reject_once" for anything but
// a selected "allow_once", "allow_always" or "reject_always".
permission::PermissionDecision decision_from_answer(const nlohmann::ordered_json& result);

}  // namespace tarnwick::acp
