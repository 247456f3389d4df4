/*
 * Turns a permission request into a JSON-RPC call to the client and the client's answer into a
 * decision. request_permission builds the params, waits for the peer's reply and hands the decoded
 * value to decision_from_answer. Each failure on the way ends in reject_once, so a tool call is
 * allowed only by an explicit, well-formed choice.
 */
#include "acp/permission_prompter.hpp"

#include <fmt/format.h>

#include "acp/session_update_text.hpp"

namespace tarnwick::acp {

using permission::PermissionDecision;
using Json = nlohmann::ordered_json;

AcpPermissionPrompter::AcpPermissionPrompter(std::string session_id, std::shared_ptr<const PeerHandle> peer,
                                             tools::ToolExecutorPtr tools)
    : session_id_(std::move(session_id)), peer_(std::move(peer)), tools_(std::move(tools)) {}

Json AcpPermissionPrompter::request_params(const permission::PermissionRequest& request) const {
  Json tool_call = Json::object();
  if (request.subagent) {
    // A subagent's calls get ids of their own: subagent "docs" with call "c1" gives
    // "subagent:docs:c1".
    tool_call["toolCallId"] = fmt::format("subagent:{}:{}", *request.subagent, request.tool_call_id);
  } else {
    tool_call["toolCallId"] = request.tool_call_id;
  }
  const auto descriptor = tools_ ? tools_->descriptor(request.tool_name) : tools::default_tool_descriptor();
  tool_call["kind"] = tools::tool_kind_name(descriptor.kind);
  tool_call["status"] = "pending";
  tool_call["title"] = request.subagent ? fmt::format("{} (subagent '{}')", request.tool_name, *request.subagent)
                                        : request.tool_name;
  // Left out when the arguments are not JSON; the client is still asked.
  if (auto raw = raw_input_from_arguments(request.arguments)) tool_call["rawInput"] = std::move(*raw);

  Json options = Json::array();
  // The ids double as the option kinds, and decision_from_answer compares against the same
  // strings. An id renamed only here would be read as reject_once.
  for (auto [id, name] : {std::pair{"allow_once", "Allow Once"}, std::pair{"allow_always", "Allow Always"},
                          std::pair{"reject_once", "Reject Once"}, std::pair{"reject_always", "Reject Always"}}) {
    options.push_back(Json::object({{"optionId", id}, {"name", name}, {"kind", id}}));
  }
  Json params = Json::object();
  params["sessionId"] = session_id_;
  params["toolCall"] = std::move(tool_call);
  params["options"] = std::move(options);
  return params;
}

boost::asio::awaitable<PermissionDecision> AcpPermissionPrompter::request_permission(
    permission::PermissionRequest request) {
  Json params = request_params(request);
  auto answer = co_await peer_->call("session/request_permission", std::move(params));
  if (!answer) co_return PermissionDecision::reject_once;
  // Decoding is a second point of failure: the call may succeed and its result still not be
  // readable.
  auto value = answer->value();
  if (!value) co_return PermissionDecision::reject_once;
  co_return decision_from_answer(*value);
}

PermissionDecision decision_from_answer(const Json& result) {
  if (!result.is_object()) return PermissionDecision::reject_once;
  auto outcome = result.find("outcome");
  if (outcome == result.end() || !outcome->is_object()) return PermissionDecision::reject_once;
  auto kind = outcome->find("outcome");
  auto option = outcome->find("optionId");
  // Each end check stands before the dereference it protects.
  // {"outcome":{"outcome":"selected","optionId":"allow_once"}} passes; a "cancelled" outcome fails
  // the comparison with "selected", even if it carries an option id.
  if (kind == outcome->end() || *kind != "selected" || option == outcome->end() || !option->is_string()) {
    return PermissionDecision::reject_once;
  }
  const auto& id = option->get_ref<const std::string&>();
  if (id == "allow_once") return PermissionDecision::allow_once;
  if (id == "allow_always") return PermissionDecision::allow_always;
  if (id == "reject_always") return PermissionDecision::reject_always;
  // Reached by "reject_once" itself and by ids that were never offered.
  return PermissionDecision::reject_once;
}

}  // namespace tarnwick::acp
