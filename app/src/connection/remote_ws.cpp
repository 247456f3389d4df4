/*
 * Runs a connection to a remote agent server: sessions, prompts, model changes and cancels go as
 * ACP messages over a WebSocket, while listings and stored conversations are fetched by REST.
 * `open` and `reconnect` both build a client through `connect`, which starts the frame bridge,
 * puts an ACP connection on top and waits for "initialize". `client_lock_` guards the current
 * client, which `reconnect` swaps under the write lock. Session streams are put into `sessions_`
 * by creating or loading a session, and `prompt` takes them out again, so one of those has to come
 * first.
 */
#include "connection/remote_ws.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "connection/acp_prompt.hpp"
#include "connection/acp_sessions.hpp"
#include "connection/remote_url.hpp"
#include "jsonrpc/transport.hpp"
#include "runtime/race.hpp"
#include "runtime/task_group.hpp"

namespace asio = boost::asio;

namespace tarnwick {

// One connect's client: our ACP connection over the bridge, the update
// channels its handler routes by, and the bridge's task.
struct RemoteWsConnection::Client {
  std::shared_ptr<jsonrpc::Connection> acp;
  // Shared with the ACP handler's context, and passed to the calls that create or load a session
  // so that they work with the same channels as the handler.
  std::shared_ptr<UpdateChannels> update_channels = std::make_shared<UpdateChannels>();
  // Keep this the last member. Members are destroyed in reverse order, so the bridge goes first,
  // right after the destructor's body has closed `acp`.
  std::unique_ptr<runtime::TaskGroup> bridge;

  // `acp` is still null when `connect` gave up before starting the ACP client.
  ~Client() {
    // Fails this client's pending requests; the bridge's task is cancelled
    // with its group next, which closes the socket.
    if (acp) acp->close("the remote connection was reconnected or closed");
  }
};

// `info_acp_` is filled from the member `client_`, since the parameter `client` has been moved
// from by then. The class must therefore declare `client_` before `info_acp_`.
RemoteWsConnection::RemoteWsConnection(EventSink& events, std::string id, std::string name, RemoteUrls urls,
                                       std::optional<std::string> auth_token, RemoteOptions options, RemoteRest rest,
                                       std::shared_ptr<PendingPermissions> pending_permissions,
                                       std::shared_ptr<Client> client)
    : events_(events),
      id_(std::move(id)),
      name_(std::move(name)),
      urls_(std::move(urls)),
      auth_token_(std::move(auth_token)),
      options_(std::move(options)),
      rest_(std::move(rest)),
      pending_permissions_(std::move(pending_permissions)),
      client_(std::move(client)),
      info_acp_(client_->acp) {}

RemoteWsConnection::~RemoteWsConnection() = default;

// The steps run in order and the first failure ends the open; whatever was built until then is
// released, including a WebSocket that is already up when the HTTP client cannot be made. The
// address of `events` is handed to the ACP handler, so the sink must outlive the connection.
asio::awaitable<Result<std::shared_ptr<RemoteWsConnection>>> RemoteWsConnection::open(
    EventSink& events, std::string id, std::string name, std::string url, std::optional<std::string> auth_token,
    RemoteOptions options) {
  // 1. The URLs.
  auto urls = remote_urls(url);
  if (!urls) co_return std::unexpected(std::move(urls.error()));

  // 2-3. The client, over a new WebSocket. The answers awaited by permission
  // requests are the connection's, the same map for every client it has.
  auto pending_permissions = std::make_shared<PendingPermissions>();
  // `id`, `auth_token` and `options` are passed as copies, because the later steps need them
  // again.
  auto client = co_await connect(&events, id, urls->ws_url, pending_permissions, auth_token, options);
  if (!client) co_return std::unexpected(std::move(client.error()));

  // 4. The REST side's HTTP client.
  auto http = RemoteRest::make_client(co_await asio::this_coro::executor, options.rest_timeout, options.extra_ca_file);
  if (!http) {
    co_return std::unexpected(
        CoreError::other(fmt::format("failed to build HTTP client: {}", http.error().display())));
  }
  // Must come before the constructor call below, which moves `urls` and `auth_token` away.
  RemoteRest rest(urls->rest_base, auth_token, std::move(*http));

  // 5. The object.
  auto connection = std::shared_ptr<RemoteWsConnection>(
      new RemoteWsConnection(events, std::move(id), std::move(name), std::move(*urls), std::move(auth_token),
                             std::move(options), std::move(rest), std::move(pending_permissions), std::move(*client)));
  co_return connection;
}

asio::awaitable<Result<std::shared_ptr<RemoteWsConnection::Client>>> RemoteWsConnection::connect(
    EventSink* events, std::string id, std::string ws_url, std::shared_ptr<PendingPermissions> pending_permissions,
    std::optional<std::string> auth_token, RemoteOptions options) {
  // The bridge's tasks and the ACP connection run on the executor of the calling coroutine.
  auto executor = co_await asio::this_coro::executor;
  auto client = std::make_shared<Client>();
  client->bridge = std::make_unique<runtime::TaskGroup>(executor);

  // The WebSocket and its bridge; on failure `client` goes, and its group
  // cancels whatever was started.
  auto ends = co_await open_frame_bridge(*client->bridge, ws_url, auth_token, options);
  if (!ends) co_return std::unexpected(std::move(ends.error()));

  // Our ACP client over the bridge's channels, one whole message per item.
  client->acp = start_acp_client(
      executor, std::make_unique<jsonrpc::ChannelTransport>(std::move(ends->incoming), std::move(ends->outgoing)),
      AcpClientContext{.events = events,
                       .connection_id = std::move(id),
                       .pending_permissions = std::move(pending_permissions),
                       .update_channels = client->update_channels});

  // "initialize"; its answer is not looked at. A server that never answers
  // fails the open instead of holding it for ever.
  auto initialized =
      co_await runtime::with_timeout(options.clock, options.open_timeout, initialize_acp_client(client->acp));
  // Two layers of result: the outer one is empty when the time ran out, the inner one holds what
  // "initialize" itself came to. The outer must be tested first, as the inner exists only if it is
  // set.
  if (!initialized) co_return std::unexpected(CoreError::other("ACP initialize failed: timed out"));
  if (!*initialized) co_return std::unexpected(std::move(initialized->error()));
  co_return client;
}

// Holds the read lock just long enough to copy the pointer, so a long call made with the result
// does not keep `reconnect` waiting. The client may be replaced meanwhile; its destructor then
// closes `acp`, which fails the calls still pending on it.
asio::awaitable<std::shared_ptr<RemoteWsConnection::Client>> RemoteWsConnection::current_client() {
  auto guard = co_await client_lock_.read();
  co_return client_;
}

std::optional<std::string> RemoteWsConnection::url() const { return urls_.rest_base; }

ConnectionInfo RemoteWsConnection::info() const {
  ConnectionInfo info = Connection::info();
  // `client_lock_` can be taken only with co_await, which this plain function cannot do, so the
  // ACP handle is kept a second time under an ordinary mutex.
  std::lock_guard lock(info_mutex_);
  if (!info_acp_ || info_acp_->is_closed()) info.status = "disconnected";
  return info;
}

// Goes over HTTP without touching `client_`, so it neither needs the WebSocket nor waits for a
// reconnect.
asio::awaitable<Result<std::vector<SessionSummary>>> RemoteWsConnection::list_sessions() {
  co_return co_await rest_.list_sessions();
}

asio::awaitable<Result<SessionHistory>> RemoteWsConnection::get_session(std::string session_id) {
  auto conversation = co_await rest_.get_session(std::move(session_id));
  if (!conversation) co_return std::unexpected(std::move(conversation.error()));
  co_return conversation_to_history(std::move(*conversation));
}

asio::awaitable<Result<std::string>> RemoteWsConnection::new_session(std::string cwd, std::optional<std::string> model,
                                                                     std::vector<std::string> skills) {
  // Held across the whole call, unlike in `current_client`: the ACP connection and the update
  // channels must belong to the same client until the stream is set up, so `reconnect` has to wait
  // with its swap.
  auto guard = co_await client_lock_.read();
  auto created = co_await acp_new_session(client_->acp, client_->update_channels, std::move(cwd), std::move(model),
                                          std::move(skills));
  guard.unlock();
  if (!created) co_return std::unexpected(std::move(created.error()));
  // Stores the stream under `sessions_`, where `prompt` will look for it.
  sessions_->activate(std::move(created->stream));
  co_return std::move(created->session_id);
}

// A session with a turn in progress is reported as loaded without any request, and `cwd` then goes
// unused.
asio::awaitable<Result<void>> RemoteWsConnection::load_session(std::string session_id, std::string cwd) {
  // The running turn keeps its stream.
  if (sessions_->is_prompting(session_id)) co_return Result<void>{};
  auto guard = co_await client_lock_.read();
  auto stream = co_await acp_load_session(client_->acp, client_->update_channels, session_id, std::move(cwd));
  guard.unlock();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  sessions_->activate(std::move(*stream));
  co_return Result<void>{};
}

// The provider is ignored; only the model's name reaches the server, and of the answer only a
// failure is looked at.
asio::awaitable<Result<void>> RemoteWsConnection::set_model(std::string session_id, std::string /*provider*/,
                                                            std::string model) {
  auto acp = (co_await current_client())->acp;
  // nlohmann::json makes an object of this list because every inner pair starts with a string:
  // {"sessionId":...,"configId":"model","value":...}. An inner list of another shape would turn
  // the whole into an array.
  const nlohmann::ordered_json params{{"sessionId", session_id}, {"configId", "model"}, {"value", model}};
  auto answer = co_await acp->call("session/set_config_option", jsonrpc::RawJson::from_value(params));
  if (!answer) {
    co_return std::unexpected(
        CoreError::other(fmt::format("session/set_config_option failed: {}", answer.error().display())));
  }
  co_return Result<void>{};
}

asio::awaitable<PromptOutcome> RemoteWsConnection::prompt(std::string session_id, std::string text,
                                                          std::vector<ImagePayload> images, UpdateCallback on_update) {
  // Comes before anything is sent, so a session whose stream cannot be taken fails here and the
  // server hears nothing of it.
  auto taken = sessions_->take(session_id);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  // Only the handle: a reconnect during the turn may drop the old client.
  auto acp = (co_await current_client())->acp;
  co_return co_await prompt_session(std::move(acp), std::move(*taken), std::move(session_id), std::move(text),
                                    std::move(images), std::move(on_update));
}

// Success means that the cancel message was handed over, not that the turn has ended; that shows
// in the outcome of `prompt`.
asio::awaitable<Result<void>> RemoteWsConnection::cancel(std::string session_id) {
  auto acp = (co_await current_client())->acp;
  auto sent = cancel_session(*acp, session_id);
  if (!sent) co_return std::unexpected(CoreError::other(fmt::format("session/cancel failed: {}", sent.error().display())));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> RemoteWsConnection::respond_permission(std::string tool_call_id,
                                                                     PermissionDecision decision) {
  // Needs no client: the map is shared by all clients of this connection, so an answer given after
  // a reconnect is looked up in the same place.
  co_return pending_permissions_->respond(tool_call_id, decision);
}

asio::awaitable<Result<void>> RemoteWsConnection::delete_session(std::string /*session_id*/) {
  co_return std::unexpected(CoreError::other("delete is not supported on remote connections yet"));
}

asio::awaitable<Result<ModelsInfo>> RemoteWsConnection::list_models() { co_return co_await rest_.list_models(); }

asio::awaitable<Result<std::vector<ToolSummary>>> RemoteWsConnection::list_tools() {
  auto functions = co_await rest_.list_tools();
  if (!functions) co_return std::unexpected(std::move(functions.error()));
  std::vector<ToolSummary> tools;
  tools.reserve(functions->size());
  // Filled by position: name and description are both strings, so swapping them would still
  // compile.
  for (auto& f : *functions) tools.push_back(ToolSummary{std::move(f.name), std::move(f.description)});
  co_return tools;
}

asio::awaitable<Result<std::vector<McpServerStatus>>> RemoteWsConnection::list_mcp_statuses() {
  auto entries = co_await rest_.list_mcp_statuses();
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  std::vector<McpServerStatus> statuses;
  statuses.reserve(entries->size());
  for (auto& e : *entries) {
    statuses.push_back(McpServerStatus{std::move(e.name), std::move(e.transport), e.connected, e.tool_count,
                                       std::move(e.error)});
  }
  co_return statuses;
}

asio::awaitable<Result<std::vector<std::string>>> RemoteWsConnection::list_skills() {
  co_return co_await rest_.list_skills();
}

// A failed attempt changes nothing: the old client and its sessions stay in use. After a
// successful one the sessions have to be loaded again before the next prompt.
asio::awaitable<Result<void>> RemoteWsConnection::reconnect() {
  // Built next to the running client, without a lock: until the swap the
  // old one keeps serving.
  auto fresh = co_await connect(&events_, id_, urls_.ws_url, pending_permissions_, auth_token_, options_);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  // Declared outside the block so that the old client's destructor, which closes its connection,
  // runs after both locks are released.
  std::shared_ptr<Client> old;
  {
    // Waits for the read guards, including those `new_session` and `load_session` hold during
    // their calls.
    auto guard = co_await client_lock_.write();
    // The stored streams are fed by the old client's update channels and would get nothing from
    // the new one.
    sessions_->clear();
    old = std::exchange(client_, std::move(*fresh));
    // A std::mutex must not be held across a suspension, so it is taken after the last co_await.
    std::lock_guard lock(info_mutex_);
    info_acp_ = client_->acp;
  }
  // `old` goes here, outside the lock.
  co_return Result<void>{};
}

// Waits on the client that is current at the call; a later reconnect closes that one and so ends
// the wait too.
asio::awaitable<void> RemoteWsConnection::client_closed_for_testing() {
  auto acp = (co_await current_client())->acp;
  co_await acp->wait_closed();
}

asio::awaitable<Result<std::string>> RemoteWsConnection::work_dir() { co_return co_await rest_.work_dir(); }

}  // namespace tarnwick
