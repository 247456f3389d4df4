/*
 * Serves what the agent sends over one connection and opens that connection. A permission request
 * parks a one-shot sender in a map, tells the page, and suspends until `respond` takes the sender
 * out and uses it; a session update goes straight into its session's channel. Both handlers share
 * one constant context whose maps are guarded by their own mutexes. The connection is started with
 * its handlers already in place, and "initialize" is then sent over it.
 */
#include "connection/acp_client.hpp"

#include <utility>

#include <fmt/format.h>

#include "connection/acp_prompt.hpp"
#include "json/json.hpp"

namespace asio = boost::asio;

namespace tarnwick {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kSubagentPrefix = "subagent:";

// Absent params, params that yield no value and JSON that is no object all come back as nothing,
// so callers have a single malformed case to handle.
std::optional<Json> object_of(const std::optional<jsonrpc::RawJson>& params) {
  if (!params) return std::nullopt;
  auto value = params->value();
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

// Both parameters are taken by value: the coroutine may wait long after its caller returned, and
// its own handle keeps the context and the maps alive meanwhile.
asio::awaitable<std::expected<jsonrpc::RawJson, jsonrpc::Error>> serve_request(
    std::shared_ptr<const AcpClientContext> context, jsonrpc::Request request) {
  if (request.method != "session/request_permission") co_return std::unexpected(jsonrpc::Error::method_not_found());
  auto params = object_of(request.params);
  auto view = params ? read_permission_request(*params) : std::nullopt;
  if (!view) {
    co_return std::unexpected(
        jsonrpc::Error::invalid_params("expected a \"sessionId\" and a \"toolCall\" with a \"toolCallId\""));
  }

  auto [sender, receiver] = runtime::oneshot<PermissionDecision>();
  {
    // A request already waiting under the same id loses its sender (and so
    // answers "reject_once"), outside the lock.
    std::optional<runtime::OneshotSender<PermissionDecision>> replaced;
    auto& pending = *context->pending_permissions;
    // Locals are destroyed in reverse order, so the lock is released before `replaced` drops the
    // old sender. Declared after the lock, it would wake the older request with the mutex still
    // held.
    std::lock_guard lock(pending.mutex);
    auto found = pending.senders.find(view->tool_call_id);
    if (found == pending.senders.end()) {
      pending.senders.emplace(view->tool_call_id, std::move(sender));
    } else {
      replaced.emplace(std::move(found->second));
      found->second = std::move(sender);
    }
  }
  // Emitted only once the sender is in the map; the other way round, a quick answer could find no
  // entry and fail in `respond`.
  context->events->emit("permission:request", permission_event_payload(context->connection_id, *view));

  // The wait is this request's own task: updates and answers keep flowing.
  auto answer = co_await receiver.recv();
  const PermissionDecision decision = answer ? *answer : PermissionDecision::reject_once;
  {
    std::optional<runtime::OneshotSender<PermissionDecision>> removed;
    auto& pending = *context->pending_permissions;
    std::lock_guard lock(pending.mutex);
    if (auto found = pending.senders.find(view->tool_call_id); found != pending.senders.end()) {
      removed.emplace(std::move(found->second));
      pending.senders.erase(found);
    }
  }
  // Doubled braces are fmt's escape for a single one. The option id is inserted without JSON
  // escaping, so permission_option_id must return text that needs none.
  co_return jsonrpc::RawJson::trusted(fmt::format(R"({{"outcome":{{"outcome":"selected","optionId":"{}"}}}})",
                                                  permission_option_id(decision)));
}

// Runs on the connection's reading task: the push never waits.
void route_update(const AcpClientContext& context, const jsonrpc::Notification& notification) {
  if (notification.method != "session/update") return;
  auto params = object_of(notification.params);
  if (!params) return;
  // Points into `params`, which must therefore stay alive until the channel lookup is done.
  const std::string* session_id = text_member(*params, "sessionId");
  auto update = params->find("update");
  if (session_id == nullptr || update == params->end() || !update->is_object()) return;
  auto& channels = *context.update_channels;
  // Held through the send as well, so nobody who takes this mutex can remove the sender between
  // finding it and using it.
  std::lock_guard lock(channels.mutex);
  auto found = channels.senders.find(*session_id);
  if (found == channels.senders.end()) return;  // no stream: dropped
  (void)found->second->send(SessionItem(std::move(*update)));
}

asio::awaitable<void> serve_notification(std::shared_ptr<const AcpClientContext> context,
                                         jsonrpc::Notification notification) {
  route_update(*context, notification);
  co_return;
}

}  // namespace

// Takes the sender out of the map under the lock and uses it after unlocking, because the woken
// request locks the same mutex again. Since the entry is erased, a second answer to the same
// request finds nothing and fails.
Result<void> PendingPermissions::respond(const std::string& tool_call_id, PermissionDecision decision) {
  std::optional<runtime::OneshotSender<PermissionDecision>> sender;
  {
    std::lock_guard lock(mutex);
    auto found = senders.find(tool_call_id);
    if (found != senders.end()) {
      sender.emplace(std::move(found->second));
      senders.erase(found);
    }
  }
  if (!sender) return std::unexpected(CoreError::other(fmt::format("no pending permission request {}", tool_call_id)));
  (void)std::move(*sender).send(decision);  // a request already gone drops it
  return {};
}

// Only the two ids are required. A missing title becomes "tool", and a null "rawInput" counts as
// absent.
std::optional<PermissionRequestView> read_permission_request(const Json& params) {
  const std::string* session_id = text_member(params, "sessionId");
  auto tool_call = params.find("toolCall");
  if (session_id == nullptr || tool_call == params.end() || !tool_call->is_object()) return std::nullopt;
  const std::string* tool_call_id = text_member(*tool_call, "toolCallId");
  if (tool_call_id == nullptr) return std::nullopt;

  PermissionRequestView view{.session_id = *session_id, .tool_call_id = *tool_call_id};
  const std::string* title = text_member(*tool_call, "title");
  view.tool_name = title != nullptr ? *title : "tool";
  std::string_view id = *tool_call_id;
  if (id.starts_with(kSubagentPrefix)) {
    std::string_view rest = id.substr(kSubagentPrefix.size());
    // For the id "subagent:scout:7" and the title "grep (subagent 'scout')", `rest` is "scout:7",
    // the colon is at 5, the sub-agent is "scout" and the tool name becomes "grep". Without a
    // second colon, as in "subagent:scout", no sub-agent is set and the title stays whole.
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
      view.subagent = std::string(rest.substr(0, colon));
      const std::string suffix = fmt::format(" (subagent '{}')", *view.subagent);
      if (std::string_view(view.tool_name).ends_with(suffix)) view.tool_name.resize(view.tool_name.size() - suffix.size());
    }
  }
  if (auto input = tool_call->find("rawInput"); input != tool_call->end() && !input->is_null()) view.input = *input;
  return view;
}

// Absent optional values are written as null rather than left out, so the page finds the same six
// keys in every event.
std::string permission_event_payload(std::string_view connection_id, const PermissionRequestView& request) {
  Json payload{
      {"connection_id", connection_id},
      {"session_id", request.session_id},
      {"tool_call_id", request.tool_call_id},
      {"tool_name", request.tool_name},
      {"subagent", request.subagent ? Json(*request.subagent) : Json(nullptr)},
      {"input", request.input ? *request.input : Json(nullptr)},
  };
  return json::write(payload);
}

std::shared_ptr<jsonrpc::Connection> start_acp_client(asio::any_io_executor executor,
                                                      std::unique_ptr<jsonrpc::Transport> transport,
                                                      AcpClientContext context) {
  // Each handler holds a copy of this pointer and passes it to its coroutines, so the context
  // lives until the last of them is gone.
  auto shared = std::make_shared<const AcpClientContext>(std::move(context));
  jsonrpc::Connection::Options options;
  options.handlers.request = [shared](jsonrpc::Request request) { return serve_request(shared, std::move(request)); };
  options.handlers.notification = [shared](jsonrpc::Notification notification) {
    return serve_notification(shared, std::move(notification));
  };
  auto connection = std::make_shared<jsonrpc::Connection>(std::move(executor), std::move(transport), std::move(options));
  connection->start();
  return connection;
}

// The handle is taken by value to keep the connection alive across the wait. The content of a
// successful answer is not examined.
asio::awaitable<Result<void>> initialize_acp_client(std::shared_ptr<jsonrpc::Connection> acp) {
  auto answer = co_await acp->call(
      "initialize",
      jsonrpc::RawJson::trusted(
          R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false}})"));
  if (!answer) co_return std::unexpected(CoreError::other(fmt::format("ACP initialize failed: {}", answer.error().display())));
  co_return Result<void>{};
}

}  // namespace tarnwick
