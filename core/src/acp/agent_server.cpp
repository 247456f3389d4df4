/*
 * Serves one client connection from start to shutdown and maps each incoming method name to its
 * handler. serve_agent_connection builds the ServerContext the handlers share, gives the
 * connection two callbacks and waits for it to close. The callbacks start serve_request, whose
 * result or error becomes the answer, and serve_notification, which answers nothing.
 * ConnectionLink gives a prompt turn its way back to the client over the same context. The peer
 * must be attached before the connection starts, and shutdown must finish before the close reason
 * is returned.
 */
#include "acp/agent_server.hpp"

#include <boost/asio/this_coro.hpp>

#include "acp/client_fs.hpp"
#include "acp/handlers.hpp"
#include "acp/permission_prompter.hpp"
#include "acp/prompt_runner.hpp"
#include "jsonrpc/connection.hpp"

namespace asio = boost::asio;

namespace tarnwick::acp {
namespace {

using RequestAnswer = std::expected<jsonrpc::RawJson, jsonrpc::Error>;

// The params as a JSON object: absent params read as {}; anything but an
// object is refused with -32602.
std::expected<Json, jsonrpc::Error> params_object(const std::optional<jsonrpc::RawJson>& params) {
  if (!params) return Json::object();
  auto value = params->value();
  if (!value || !value->is_object()) return std::unexpected(jsonrpc::Error::invalid_params("params must be an object"));
  return std::move(*value);
}

// Both arguments are taken by value, so the coroutine frame owns them across the handler's awaits;
// the method reference below points into that frame.
asio::awaitable<RequestAnswer> serve_request(std::shared_ptr<ServerContext> context, jsonrpc::Request request) {
  using Handler = asio::awaitable<HandlerResult> (*)(std::shared_ptr<ServerContext>, Json);
  Handler handler = nullptr;
  const std::string& method = request.method;
  if (method == "initialize") handler = &handle_initialize;
  else if (method == "session/new") handler = &handle_new_session;
  else if (method == "session/load") handler = &handle_load_session;
  else if (method == "session/list") handler = &handle_list_sessions;
  else if (method == "session/prompt") handler = &handle_prompt_request;
  else if (method == "session/set_mode") handler = &handle_set_session_mode;
  else if (method == "session/set_config_option") handler = &handle_set_session_config_option;
  // The name is checked before the params, so an unknown method with params [1] gets -32601 and
  // not -32602.
  if (handler == nullptr) co_return std::unexpected(jsonrpc::Error::method_not_found());
  auto params = params_object(request.params);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto result = co_await handler(std::move(context), std::move(*params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return jsonrpc::RawJson::from_value(*result);
}

asio::awaitable<void> serve_notification(std::shared_ptr<ServerContext> context, jsonrpc::Notification notification) {
  // A notification has no answer, so another method or unusable params simply end here.
  if (notification.method != "session/cancel") co_return;
  auto params = params_object(notification.params);
  if (!params) co_return;
  co_await handle_cancel(std::move(context), std::move(*params));
}

}  // namespace

std::unique_ptr<prompt_turn::SessionUpdates> ConnectionLink::session_updates(const std::string& session_id) {
  // The connection is found and the session's part written once, when the
  // turn starts.
  return std::make_unique<SessionUpdateSender>(context_->peer->session_updates(session_id, context_->state->tools));
}

std::shared_ptr<permission::PermissionPrompter> ConnectionLink::make_prompter(const std::string& session_id) {
  return std::make_shared<AcpPermissionPrompter>(session_id, context_->peer, context_->state->tools);
}

// The capabilities slot itself is shared, not a copy of its flags, so a later initialize also
// reaches a ClientFs already made.
std::shared_ptr<tools::ClientFs> ConnectionLink::make_client_fs(const std::string& session_id) {
  return std::make_shared<AcpClientFs>(session_id, context_->peer, context_->capabilities);
}

asio::awaitable<std::string> serve_agent_connection(std::shared_ptr<RuntimeState> state,
                                                    std::unique_ptr<jsonrpc::Transport> transport,
                                                    ServeOptions options) {
  auto context = std::make_shared<ServerContext>();
  context->state = std::move(state);
  // An empty std::function tests false, which selects the default runner.
  context->prompt = options.prompt ? std::move(options.prompt) : turn_prompt_runner();

  jsonrpc::Connection::Options connection_options;
  connection_options.max_message_bytes = options.max_message_bytes;
  // The handlers hold the context, which holds the connection only weakly.
  connection_options.handlers.request = [context](jsonrpc::Request request) {
    return serve_request(context, std::move(request));
  };
  // Like the request callback, this is a plain lambda that passes the context by value to a
  // coroutine. If the lambda were the coroutine itself, its captures could be gone when it
  // resumes.
  connection_options.handlers.notification = [context](jsonrpc::Notification notification) {
    return serve_notification(context, std::move(notification));
  };
  auto executor = co_await asio::this_coro::executor;
  auto connection = std::make_shared<jsonrpc::Connection>(executor, std::move(transport), std::move(connection_options));
  // Attached before the first read, so every handler can reach the client.
  context->peer->attach(connection);
  connection->start();

  co_await connection->wait_closed();
  // An absent reason becomes an empty string.
  std::string reason = connection->close_reason().value_or("");
  // Requests still being served are cancelled and awaited; calls to the
  // client have already settled as closed.
  co_await connection->shutdown();
  co_return reason;
}

}  // namespace tarnwick::acp
