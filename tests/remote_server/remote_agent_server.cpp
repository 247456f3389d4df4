/*
 * Each accepted socket becomes a task that does the TLS handshake if there is one, reads a single
 * HTTP request, then answers it or upgrades it. An upgraded connection runs a reader and a writer
 * side by side. The reader feeds a script or an agent, and whatever is to be sent comes back
 * through a channel of FrameActions that the writer alone plays. Coroutines record requests,
 * frames and counts under one mutex, and the public methods read or wait on those records from the
 * test's thread. The constructor finishes the agent, TLS and port before it accepts, and the
 * destructor waits for the tasks before the shared state goes.
 */
#include "remote_server/remote_agent_server.hpp"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acp/agent_server.hpp"
#include "config/models_info.hpp"
#include "config/skills.hpp"
#include "jsonrpc/line_transport.hpp"
#include "jsonrpc/transport.hpp"
#include "json/json.hpp"
#include "mcp/manager.hpp"
#include "platform/process.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "session/store.hpp"

namespace tarnwick::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Makes each awaited operation return its error as a tuple element instead of throwing. A client
// that vanishes is then an ordinary value to test, and does not unwind through the combined loops
// of serve_websocket.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Turns each %XX into the byte it names and copies everything else, so "a%2Db" becomes "a-b". A
// '%' with fewer than two characters after it is copied as it stands, and '+' is not turned into a
// space.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// The message is pasted in verbatim, so it must already be valid JSON: {"id":1} becomes
// {"channel":"agent","data":{"id":1}}.
FrameAction FrameAction::agent(std::string_view message) {
  return {Kind::text, fmt::format(R"({{"channel":"agent","data":{}}})", message)};
}

// State shared by the connection coroutines and the public methods. The coroutines hold a plain
// pointer to it, so it must outlive every task in the group.
struct RemoteAgentServer::Impl {
  explicit Impl(Options o) : options(std::move(o)), runtime(1), acceptor(runtime.executor()) {}

  Options options;
  // Declared ahead of the acceptor and the task group because both are built from its executor;
  // members are destroyed in reverse, so the runtime also outlives them.
  runtime::Runtime runtime;
  // Engaged only when a certificate was given; serve_socket and url() both choose between TLS and
  // plain by it.
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::shared_ptr<agent_runtime::RuntimeState> agent;
  // The members below are destroyed before this group, yet its tasks use them. The tasks must
  // therefore have ended earlier, which is why ~RemoteAgentServer awaits shutdown().
  runtime::TaskGroup tasks{runtime.executor()};

  // Guards the records below. The agent, TLS context and port are not covered: they are set before
  // the accept loop starts and then only read.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ServerRequest> requests;
  std::vector<std::string> frames;
  std::size_t accepted = 0;
  std::size_t open_websockets = 0;
  // One sender per WebSocket ever opened, used by close_websockets(). Entries stay after their
  // WebSocket ends, until the destructor clears the list.
  std::vector<runtime::Sender<FrameAction>> writers;

  // Every change a waiter may be watching for goes through here. The function runs with the mutex
  // held, so it must not call update() again or any of the locking accessors: the mutex is not
  // recursive.
  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }

  // --- REST -------------------------------------------------------------------

  std::pair<bhttp::status, std::string> rest_answer(std::string_view target) const {
    // Without an agent, as in program mode or with a script alone, every REST path is a 404.
    if (!agent) return {bhttp::status::not_found, "{}"};
    const auto& state = *agent;
    if (target == "/api/config") return {bhttp::status::ok, json::write(nlohmann::ordered_json{{"work_dir", state.work_dir}})};
    if (target == "/api/skills") {
      auto skills = list_skills(state.skills_dir);
      if (!skills) return {bhttp::status::internal_server_error, "{}"};
      return {bhttp::status::ok, json::write(nlohmann::ordered_json(*skills))};
    }
    if (target == "/api/mcp-servers") {
      auto out = nlohmann::ordered_json::array();
      for (const auto& s : state.mcp_statuses.current()) {
        // A server without an error gets an explicit null, so the "error" key is present in each
        // entry.
        out.push_back({{"name", s.name}, {"transport", s.transport}, {"connected", s.connected},
                       {"tool_count", s.tool_count}, {"error", s.error ? nlohmann::ordered_json(*s.error) : nullptr}});
      }
      return {bhttp::status::ok, json::write(out)};
    }
    if (target == "/api/tools") {
      auto out = nlohmann::ordered_json::array();
      for (const auto& d : state.tools->definitions()) {
        out.push_back({{"type", "function"},
                       {"function", {{"name", d.name}, {"description", d.description}, {"parameters", d.parameters}}}});
      }
      return {bhttp::status::ok, json::write(out)};
    }
    if (target == "/api/models") return {bhttp::status::ok, json::write(ModelsInfo::from_config(state.config).to_json())};
    if (target == "/api/sessions") {
      auto metas = session::list_conversations(state.history_dir);
      if (!metas) return {bhttp::status::internal_server_error, "{}"};
      return {bhttp::status::ok, json::write(*metas).value()};
    }
    constexpr std::string_view kOne = "/api/sessions/";
    if (target.starts_with(kOne)) {
      // The rest of the path is the id, decoded before parsing. An id that does not parse and a
      // conversation that cannot be loaded both give 404, while a failed listing above gives 500.
      auto id = Uuid::parse(percent_decode(target.substr(kOne.size())));
      if (!id) return {bhttp::status::not_found, "{}"};
      auto conversation = session::load_conversation(state.history_dir, *id);
      if (!conversation) return {bhttp::status::not_found, "{}"};
      return {bhttp::status::ok, json::write(*conversation).value()};
    }
    return {bhttp::status::not_found, "{}"};
  }

  // --- WebSocket ----------------------------------------------------------------

  template <class Socket>
  asio::awaitable<void> play(Socket& socket, const FrameAction& action, bool& ended) {
    switch (action.kind) {
      case FrameAction::Kind::text:
      case FrameAction::Kind::binary: {
        // The message type sticks to the socket, so it is set again before each write; otherwise a
        // text message after a binary one would go out as binary.
        socket.text(action.kind == FrameAction::Kind::text);
        auto [error, n] = co_await socket.async_write(asio::buffer(action.payload), kTuple);
        ended = static_cast<bool>(error);
        break;
      }
      case FrameAction::Kind::close: {
        co_await socket.async_close(ws::close_code::normal, kTuple);
        ended = true;
        break;
      }
      case FrameAction::Kind::drop:
        // Closes the TCP socket beneath the WebSocket and any TLS layer, so the client sees
        // neither a close frame nor a TLS shutdown.
        beast::get_lowest_layer(socket).close();
        ended = true;
        break;
      case FrameAction::Kind::cut: {
        // A text frame announcing 256 bytes, of which only the first arrive.
        std::string raw = "\x81\x7e\x01\x00" + action.payload.substr(0, 100);
        co_await asio::async_write(socket.next_layer(), asio::buffer(raw), kTuple);
        beast::get_lowest_layer(socket).close();
        ended = true;
        break;
      }
      case FrameAction::Kind::huge: {
        // The explicit length of 10 is needed because the header contains zero bytes, at which a
        // plain C string would stop. 0x7f announces a 64-bit length, and the 01 in the third of
        // its eight bytes has five bytes after it: 2^(8*5) = 2^40.
        std::string raw("\x81\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10);
        // Written to the layer under the WebSocket, so the bytes skip its framing but are still
        // encrypted under TLS. `ended` stays false: the connection remains open with the client
        // waiting for the payload.
        co_await asio::async_write(socket.next_layer(), asio::buffer(raw), kTuple);
        break;
      }
    }
  }

  // The one place that plays actions. Replies, agent messages and close requests all queue here,
  // so two message writes never overlap on the socket, which Beast does not allow.
  template <class Socket>
  asio::awaitable<void> write_loop(Socket& socket, runtime::Receiver<FrameAction> actions) {
    bool ended = false;
    while (!ended) {
      auto action = co_await actions.recv();
      if (!action) co_return;
      co_await play(socket, *action, ended);
    }
  }

  template <class Socket>
  asio::awaitable<void> read_loop(Socket& socket, runtime::Sender<FrameAction> writer,
                                  std::optional<runtime::Sender<std::string>> to_backend) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [error, n] = co_await socket.async_read(buffer, kTuple);
      if (error) fmt::print(stderr, "DEBUG read_loop {}\n", error.message());
      if (error) co_return;
      // Binary messages are dropped here: they are not recorded, scripted or forwarded.
      if (!socket.got_text()) continue;
      std::string text = beast::buffers_to_string(buffer.data());
      // Recorded before the script or agent sees it, so wait_for_frame() can return before any
      // reply has been sent.
      update([&] { frames.push_back(text); });
      if (options.script) {
        for (auto& action : options.script(text)) writer.send(std::move(action));
        continue;
      }
      // Only "data" travels on, written out again as JSON: {"channel":"agent","data":{"id":1}}
      // forwards {"id":1}. The channel name is not checked, and a frame that is not an object with
      // "data" is skipped.
      auto frame = json::read_value(text);
      if (!frame || !frame->is_object() || !frame->contains("data")) continue;
      // The forwarding itself is the send() in the print's argument, so it must be kept if the
      // print is taken out.
      if (to_backend) fmt::print(stderr, "DEBUG forward {}\n", to_backend->send(json::write((*frame)["data"])));
    }
  }

  // Messages from the agent leave as frames.
  static asio::awaitable<void> pump(runtime::Receiver<std::string> from_agent, runtime::Sender<FrameAction> writer) {
    for (;;) {
      auto message = co_await from_agent.recv();
      if (!message) co_return;
      writer.send(FrameAction::agent(*message));
    }
  }

  static asio::awaitable<void> serve_agent(std::shared_ptr<agent_runtime::RuntimeState> state,
                                           std::unique_ptr<jsonrpc::Transport> transport) {
    co_await acp::serve_agent_connection(std::move(state), std::move(transport));
  }

  // A program on its stdio: each line one message.
  asio::awaitable<void> serve_program(runtime::Receiver<std::string> to_agent, runtime::Sender<std::string> from_agent) {
    platform::SpawnOptions spawn;
    // Reached when neither a script nor an agent is set, so `program` must hold at least the
    // program's name; the remaining elements are its arguments.
    spawn.program = options.program.front();
    spawn.args.assign(options.program.begin() + 1, options.program.end());
    spawn.stdin_mode = platform::Stdio::pipe;
    spawn.stderr_mode = platform::Stdio::inherit;
    auto child = platform::ChildProcess::spawn(co_await asio::this_coro::executor, std::move(spawn));
    // A failed start ends only this side. read_loop is joined to it with &&, so the WebSocket
    // stays open until the client leaves or the writer ends it.
    if (!child) {
      fmt::print(stderr, "remote agent server: cannot start {}: {}\n", options.program.front(), child.error().display());
      co_return;
    }
    auto transport = std::make_shared<jsonrpc::LineTransport>(*child->take_stdout(), *child->take_stdin(),
                                                              std::size_t{64} << 20);
    // Both lambdas take the transport and channel as parameters, not captures, so each coroutine's
    // own frame keeps them alive while it is suspended.
    auto lines_out = [](std::shared_ptr<jsonrpc::LineTransport> t, runtime::Sender<std::string> out) -> asio::awaitable<void> {
      for (;;) {
        auto item = co_await t->read();
        fmt::print(stderr, "DEBUG read {}\n", item.has_value() && item->has_value());
        if (!item || !*item) co_return;
        // Items that are not text are passed over without ending the loop.
        if (auto* text = std::get_if<std::string>(&**item)) out.send(std::move(*text));
      }
    };
    auto lines_in = [](std::shared_ptr<jsonrpc::LineTransport> t, runtime::Receiver<std::string> in) -> asio::awaitable<void> {
      for (;;) {
        auto message = co_await in.recv();
        fmt::print(stderr, "DEBUG in {}\n", message ? *message : std::string("END"));
        if (!message) co_return;
        if (!co_await t->write(jsonrpc::Outgoing{std::move(*message), std::nullopt})) co_return;
      }
    };
    // Whichever direction ends first cancels the other: the program's output running out, or the
    // messages from the client coming to an end.
    co_await (lines_out(transport, std::move(from_agent)) || lines_in(transport, std::move(to_agent)));
  }

  template <class Socket>
  asio::awaitable<void> serve_websocket(Socket& socket) {
    auto [writer, actions] = runtime::unbounded_channel<FrameAction>();
    update([&] {
      ++open_websockets;
      writers.push_back(writer);
    });
    // Lowers the count however the coroutine is left, cancellation included, and wakes
    // wait_for_websockets(). The socket belongs to serve_http, so the count can drop slightly
    // before the socket is destroyed.
    struct Closed {
      Impl* impl;
      ~Closed() {
        impl->update([&] { --impl->open_websockets; });
      }
    } closed{this};
    // Queued before the reader starts and whatever the mode, so these go out ahead of any reply to
    // a client frame.
    for (const auto& action : options.on_open) writer.send(action);

    // A script takes precedence: with one set, frames never reach the agent, though the REST paths
    // still answer from it.
    if (options.script) {
      co_await (read_loop(socket, writer, std::nullopt) || write_loop(socket, std::move(actions)));
      co_return;
    }
    auto [to_agent_tx, to_agent_rx] = runtime::unbounded_channel<std::string>();
    auto [from_agent_tx, from_agent_rx] = runtime::unbounded_channel<std::string>();
    if (agent) {
      auto transport = std::make_unique<jsonrpc::ChannelTransport>(std::move(to_agent_rx), std::move(from_agent_tx));
      // The && lets the agent finish and its last messages be pumped after the client stops
      // sending; read_loop ending alone does not cut them off. The || ends everything at once when
      // the writer does, after a close, a drop or a failed write.
      co_await ((read_loop(socket, writer, std::move(to_agent_tx)) &&
                 (serve_agent(agent, std::move(transport)) && pump(std::move(from_agent_rx), writer))) ||
                write_loop(socket, std::move(actions)));
    } else {
      co_await ((read_loop(socket, writer, std::move(to_agent_tx)) &&
                 (serve_program(std::move(to_agent_rx), std::move(from_agent_tx)) &&
                  pump(std::move(from_agent_rx), writer))) ||
                write_loop(socket, std::move(actions)));
    }
  }

  // --- HTTP ---------------------------------------------------------------------

  template <class Stream>
  asio::awaitable<void> serve_http(Stream stream) {
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> request;
    auto [error, n] = co_await bhttp::async_read(stream, buffer, request, kTuple);
    if (error) co_return;
    ServerRequest seen{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
    for (const auto& field : request) seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // Recorded before the bearer check, so requests() also shows those that were refused with 401.
    update([&] { requests.push_back(seen); });

    auto answer = [&](bhttp::status status, std::string body) -> asio::awaitable<void> {
      bhttp::response<bhttp::string_body> response{status, 11};
      response.set(bhttp::field::content_type, "application/json");
      response.keep_alive(false);
      response.body() = std::move(body);
      // Sets Content-Length from the body, so it has to come after the body is in place.
      response.prepare_payload();
      co_await bhttp::async_write(stream, response, kTuple);
    };
    if (options.bearer && seen.header("Authorization") != "Bearer " + *options.bearer) {
      co_await answer(bhttp::status::unauthorized, R"({"error":"unauthorized"})");
      co_return;
    }
    std::string_view target = request.target();
    // The query is cut off before matching: "/api/tools?x=1" is served as "/api/tools". With no
    // '?', find() gives npos and substr() keeps the whole target.
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/ws" && ws::is_upgrade(request)) {
      ws::stream<Stream> socket(std::move(stream));
      // Raises Beast's default limit to 64 MiB (64 << 20 = 67108864 bytes), so that large messages
      // do not fail the read.
      socket.read_message_max(std::size_t{64} << 20);
      auto [accept_error] = co_await socket.async_accept(request, kTuple);
      if (accept_error) co_return;
      co_await serve_websocket(socket);
      co_return;
    }
    auto [status, body] = rest_answer(path);
    co_await answer(status, std::move(body));
  }

  asio::awaitable<void> serve_socket(tcp::socket socket) {
    if (!tls) {
      co_await serve_http(beast::tcp_stream(std::move(socket)));
      co_return;
    }
    ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    auto [error] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (error) co_return;
    co_await serve_http(std::move(stream));
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(kTuple);
      // Closing the acceptor in the destructor lands here and ends the loop.
      if (error) co_return;
      // Counts TCP connections, before any TLS handshake or request, so one that fails either is
      // included.
      update([&] { ++accepted; });
      tasks.spawn(serve_socket(std::move(socket)));
    }
  }
};

// Throws if the agent cannot be built or the certificate files or socket fail. No task has been
// spawned by then, so there is nothing to shut down.
RemoteAgentServer::RemoteAgentServer(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  auto& impl = *impl_;
  if (impl.options.agent) {
    auto state = impl.runtime.block_on(agent_runtime::build_runtime_state(std::move(*impl.options.agent)));
    if (!state) throw std::runtime_error("agent build failed: " + state.error().display());
    impl.agent = std::move(*state);
  }
  if (impl.options.certificate) {
    // The certificate files are read here and the pointer is not used afterwards, so the pair need
    // only live until the constructor returns.
    auto& tls = impl.tls.emplace(ssl::context::tls_server);
    tls.use_certificate_chain_file(impl.options.certificate->cert_file.string());
    tls.use_private_key_file(impl.options.certificate->key_file.string(), ssl::context::pem);
  }
  // Port 0 lets the system pick a free one, so servers can run in parallel; the real number is
  // read back after the bind.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl.acceptor.open(endpoint.protocol());
  impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl.acceptor.bind(endpoint);
  impl.acceptor.listen();
  impl.port = impl.acceptor.local_endpoint().port();
  // Last, because connections read `agent` and `tls` without a lock. The socket already listens,
  // so a client connecting before the loop runs waits in the backlog.
  impl.tasks.spawn(impl.accept_loop());
}

RemoteAgentServer::~RemoteAgentServer() {
  // The acceptor closes first so that no connection joins the group while it shuts down. The
  // coroutine takes the shared pointer as a parameter, which keeps Impl alive until the last task
  // has ended.
  impl_->runtime.block_on([](std::shared_ptr<Impl> impl) -> asio::awaitable<void> {
    impl->acceptor.close();
    {
      std::lock_guard lock(impl->mutex);
      impl->writers.clear();
    }
    co_await impl->tasks.shutdown();
  }(impl_));
}

std::uint16_t RemoteAgentServer::port() const { return impl_->port; }

std::string RemoteAgentServer::url() const {
  return fmt::format("{}://127.0.0.1:{}/", impl_->tls ? "https" : "http", impl_->port);
}

std::vector<ServerRequest> RemoteAgentServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<std::string> RemoteAgentServer::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

std::size_t RemoteAgentServer::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::size_t RemoteAgentServer::websockets_open() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open_websockets;
}

bool RemoteAgentServer::wait_for_websockets(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // Waits for exact equality, so a count that passes through `count` between two checks can be
  // missed. On timeout the result is the condition's final value.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->open_websockets == count; });
}

bool RemoteAgentServer::wait_for_frame(std::string_view needle, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // Searches all frames since the server started, so one that arrived before the call satisfies it
  // at once.
  return impl_->changed.wait_for(lock, limit, [&] {
    for (const auto& frame : impl_->frames)
      if (frame.find(needle) != std::string::npos) return true;
    return false;
  });
}

// Only queues the close frames and returns. To see the connections gone, follow it with
// wait_for_websockets(0, limit).
void RemoteAgentServer::close_websockets() {
  std::lock_guard lock(impl_->mutex);
  for (const auto& writer : impl_->writers) writer.send(FrameAction{FrameAction::Kind::close, {}});
}

std::filesystem::path RemoteAgentServer::history_dir() const {
  return impl_->agent ? impl_->agent->history_dir : std::filesystem::path{};
}

}  // namespace tarnwick::test
