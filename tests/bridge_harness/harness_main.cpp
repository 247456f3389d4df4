// tarnwick-bridge-harness: the backend behind the page, served over loopback
// HTTP and one WebSocket instead of a window, so that any client (Node,
// Python, a browser) can drive every command. See README.md in this folder.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "assets/assets.hpp"
#include "commands/command_table.hpp"
#include "connection/event_sink.hpp"
#include "dispatch/backend.hpp"
#include "dispatch/bridge_message.hpp"
#include "dispatch/embedded_start.hpp"
#include "updater/build_settings.hpp"
#include "updater/page_plugin.hpp"
#include "dispatch/process_setup.hpp"
#include "json/json.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "window/page_scripts.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using tarnwick::commands::Json;
// With this token an awaited operation returns its error code as the first element of a tuple
// instead of throwing, so a closed connection is an ordinary branch in the loops below.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Four 32-bit draws, each padded to eight hex digits (0x2a becomes "0000002a"), give 32
// characters. Hex digits need no escaping in a URL, which suits query_value(), as that does not
// decode.
std::string random_token() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
  return token;
}

// One page connected over the WebSocket: everything it is sent goes through
// one channel, drained by one writer, so answers and events keep their order.
struct Session {
  tarnwick::runtime::Sender<std::string> out;
};

// Events go to every connected page, in the order they were emitted.
class Sessions final : public tarnwick::EventSink {
 public:
  // The returned pointer is the session's identity: the connection keeps it and hands it to
  // remove() when it ends.
  std::shared_ptr<Session> add(tarnwick::runtime::Sender<std::string> out) {
    auto session = std::make_shared<Session>(Session{std::move(out)});
    std::lock_guard lock(mutex_);
    sessions_.push_back(session);
    return session;
  }
  void remove(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(mutex_);
    sessions_.remove(session);
  }
  // The message is built once, outside the lock, and copied for each session. Holding the lock
  // over the whole loop gives all pages the same order of events, and a slow page does not hold it
  // up, since its channel is unbounded.
  void emit(std::string_view event, std::string payload_json) override {
    std::string message = tarnwick::dispatch::event_message(event, payload_json);
    std::lock_guard lock(mutex_);
    for (auto& session : sessions_) session->out.send(std::string(message));
  }

 private:
  std::mutex mutex_;
  std::list<std::shared_ptr<Session>> sessions_;
};

// The opener and the process operations are recorded, not carried out.
class RecordingPlugins final : public tarnwick::dispatch::PluginHost {
 public:
  // Reports success without opening anything. A client sees what was asked for through the
  // "harness:plugin_calls" command.
  std::expected<void, std::string> open_url(const std::string& url) override {
    record({{"op", "open_url"}, {"url", url}});
    return {};
  }
  // Returns to the caller, as does restart(), so the harness goes on serving after the page has
  // asked to quit.
  void exit(int code) override { record({{"op", "exit"}, {"code", code}}); }
  void restart() override { record({{"op", "restart"}}); }
  // Returns a copy made under the lock, so the caller can write it out while further calls are
  // being recorded.
  Json calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(Json call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  Json calls_ = Json::array();
};

// Holds references to objects owned by main(), and every connection refers to this struct. Those
// objects have to outlive the connection tasks, which is why main() stops the tasks before it
// returns.
struct Harness {
  tarnwick::dispatch::Backend& backend;
  Sessions& sessions;
  RecordingPlugins& plugins;
  std::string token;
  // Has no trailing slash, because it is compared as it stands with the Origin header.
  std::string origin;  // "http://127.0.0.1:PORT"
};

// For "/bridge?token=ab&x=1" and the key "token" this gives "ab". A name that merely begins with
// the key, such as "tokens=1", is passed over because the next character must be '='. A missing
// key and an empty value both give an empty string.
std::string query_value(std::string_view target, std::string_view key) {
  auto question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=')
      return std::string(pair.substr(key.size() + 1));
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
  }
  return {};
}

// An unreadable request is answered with an error under the id the parser reports, the harness's
// own command is answered here, and the rest goes to the backend.
void handle_text(Harness& harness, std::string_view text, const tarnwick::runtime::Sender<std::string>& out) {
  auto request = tarnwick::dispatch::parse_bridge_request(text);
  if (!request) {
    out.send(tarnwick::dispatch::answer_message(request.error().id, std::unexpected(Json(request.error().text))));
    return;
  }
  // Caught before the backend, whose command table is not asked about this name.
  if (request->cmd == "harness:plugin_calls") {
    out.send(tarnwick::dispatch::answer_message(request->id, harness.plugins.calls()));
    return;
  }
  // The answer may come after this function has returned, so the callback owns a copy of the
  // sender and of the id instead of referring to the local request.
  harness.backend.handle(request->cmd, std::move(request->args),
                         [out, id = request->id](tarnwick::commands::Answer answer) {
                           out.send(tarnwick::dispatch::answer_message(id, std::move(answer)));
                         });
}

// The one place that writes to the socket after the handshake. Beast allows a single write at a
// time on a WebSocket, so answers and events must go through the channel. The loop ends when the
// channel does or when a write fails.
asio::awaitable<void> write_loop(websocket::stream<tcp::socket>& ws, tarnwick::runtime::Receiver<std::string> in) {
  while (auto message = co_await in.recv()) {
    auto [error, written] = co_await ws.async_write(asio::buffer(*message), kNoThrow);
    if (error) co_return;
  }
}

asio::awaitable<void> serve_bridge(Harness& harness, websocket::stream<tcp::socket> ws,
                                   http::request<http::string_body> upgrade) {
  // The upgrade request was already read from the socket by serve_connection(), so it is passed
  // in; accepting without it would wait for a second one.
  auto [accept_error] = co_await ws.async_accept(upgrade, kNoThrow);
  if (accept_error) co_return;
  auto [sender, receiver] = tarnwick::runtime::unbounded_channel<std::string>();
  // Registered before the first read, so events emitted while the page's first command runs reach
  // it too.
  auto session = harness.sessions.add(sender);
  co_await tarnwick::runtime::task_scope([&](tarnwick::runtime::TaskGroup& tasks) -> asio::awaitable<void> {
    auto writer = tasks.spawn(write_loop(ws, std::move(receiver)));
    beast::flat_buffer buffer;
    for (;;) {
      auto [error, size] = co_await ws.async_read(buffer, kNoThrow);
      if (error) break;
      handle_text(harness, beast::buffers_to_string(buffer.data()), sender);
      // async_read appends to the buffer. Without this the next message would arrive joined to the
      // last one.
      buffer.consume(buffer.size());
    }
    // Taken off the list once reading has ended, so that emit() stops queueing messages for a page
    // that is gone.
    harness.sessions.remove(session);
  });
}

asio::awaitable<void> serve_connection(Harness& harness, tcp::socket socket) {
  // Lives outside the loop because a read may take in bytes of the next request, which the next
  // round needs. The request itself is new each time.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [error, size] = co_await http::async_read(socket, buffer, request, kNoThrow);
    if (error) co_return;
    const std::string target(request.target());
    const std::string path = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(request)) {
      // Only a page of ours, holding the token, may drive the backend.
      auto origin = request[http::field::origin];
      // Clients that are not browsers may send no Origin, and they are let through on the token
      // alone. If one is sent, it has to be the harness's own.
      const bool origin_ok = origin.empty() || origin == harness.origin;
      if (path == "/bridge" && origin_ok && query_value(target, "token") == harness.token) {
        // The socket is moved into the WebSocket here, so this coroutine must not touch it again
        // and returns.
        co_await serve_bridge(harness, websocket::stream<tcp::socket>(std::move(socket)), std::move(request));
        co_return;
      }
      http::response<http::string_body> refused(http::status::forbidden, request.version());
      refused.body() = "forbidden";
      refused.prepare_payload();
      co_await http::async_write(socket, refused, kNoThrow);
      co_return;
    }
    http::response<http::string_body> response(http::status::ok, request.version());
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      response.result(http::status::method_not_allowed);
    } else {
      auto asset = tarnwick::assets::lookup(path);
      response.set(http::field::content_type, asset.content_type);
      if (asset.key.ends_with(".html"))
        response.set("Content-Security-Policy",
                     tarnwick::assets::content_security_policy(
                         fmt::format("'self' ws://{}", harness.origin.substr(std::string_view("http://").size()))));
      response.set(http::field::cache_control, "no-store");
      if (request.method() == http::verb::get) response.body() = std::move(asset.bytes);
    }
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [write_error, written] = co_await http::async_write(socket, response, kNoThrow);
    if (write_error || !request.keep_alive()) co_return;
  }
}

// Closing the acceptor makes the pending accept fail with operation_aborted, which ends the loop;
// after other errors it goes on accepting. Connections join the same task group, so one shutdown
// stops them all.
asio::awaitable<void> accept_loop(Harness& harness, tcp::acceptor& acceptor, tarnwick::runtime::TaskGroup& tasks) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kNoThrow);
    if (error == asio::error::operation_aborted) co_return;
    if (error) continue;
    tasks.spawn(serve_connection(harness, std::move(socket)));
  }
}

// The self-update plug-in as the program builds it. For tests only, the
// harness (never the program) takes the endpoint, the public key, an extra CA
// file and the install path from TW_HARNESS_UPDATER_{ENDPOINT,PUBKEY,CA,INSTALL_PATH}.
std::shared_ptr<tarnwick::updater::PagePlugin> updater_plugin(tarnwick::runtime::Runtime& runtime) {
  // A variable that is set but empty counts as set and does not fall back to the built-in value.
  auto env = [](const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    return std::string(value ? std::string_view(value) : fallback);
  };
  tarnwick::updater::UpdaterSettings settings;
  settings.endpoint = env("TW_HARNESS_UPDATER_ENDPOINT", tarnwick::updater::kBuildEndpoint);
  settings.pubkey = env("TW_HARNESS_UPDATER_PUBKEY", tarnwick::updater::kBuildPubkey);
  settings.current_version = std::string(tarnwick::dispatch::kVersion);
  auto plugin = tarnwick::updater::make_page_plugin(
      runtime.executor(), std::move(settings),
      env("TW_HARNESS_UPDATER_INSTALL_PATH", tarnwick::updater::running_program().string()),
      env("TW_HARNESS_UPDATER_CA", ""));
  // If the plug-in cannot be made, the harness starts with a null one instead of giving up.
  return plugin ? std::move(*plugin) : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  tarnwick::dispatch::prepare_process();
  unsigned short port = 0;
  // Arguments are read in pairs, so a final "--port" without a value is ignored. Port 0, the
  // default, lets the system choose a free one.
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string_view(argv[i]) == "--port") port = static_cast<unsigned short>(std::atoi(argv[i + 1]));

  tarnwick::runtime::Runtime runtime(4);
  Sessions sessions;
  RecordingPlugins plugins;
  tarnwick::dispatch::Backend::Options options;
  options.lookup = tarnwick::commands::find;
  options.start_embedded = tarnwick::dispatch::embedded_starter(sessions);
  options.updater = updater_plugin(runtime);
  auto backend = tarnwick::dispatch::Backend::setup(runtime, sessions, plugins, std::move(options));
  if (!backend) {
    fmt::print(stderr, "Failed to setup app: error encountered during setup hook: {}\n", backend.error());
    return 1;
  }

  tcp::acceptor acceptor(runtime.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Asked of the acceptor because with port 0 the real number is known only after binding. The
  // origin, and with it the check on upgrades, depends on it.
  const unsigned short bound = acceptor.local_endpoint().port();
  Harness harness{**backend, sessions, plugins, random_token(), fmt::format("http://127.0.0.1:{}", bound)};

  tarnwick::runtime::TaskGroup tasks(runtime.executor());
  tasks.spawn(accept_loop(harness, acceptor, tasks));
  // The window's own bridge script goes with the address: a browser test runs
  // it over this socket, so the page meets the bridge the window gives it.
  const Json ready{{"url", fmt::format("{}/?token={}", harness.origin, harness.token)},
                   {"ws", fmt::format("ws://127.0.0.1:{}/bridge?token={}", bound, harness.token)},
                   {"bridge_script", std::string(tarnwick::window::kBridgeScript)}};
  // One line of JSON tells the parent process where to connect. The acceptor is already listening
  // by now, so a client may connect at once. The flush matters because stdout to a pipe is
  // buffered, and the parent would otherwise wait for the line.
  fmt::print("{}\n", tarnwick::json::write(ready));
  std::fflush(stdout);

  // Runs until SIGTERM or SIGINT, then stops every task before exiting.
  runtime.block_on([&]() -> asio::awaitable<void> {
    asio::signal_set signals(co_await asio::this_coro::executor, SIGTERM, SIGINT);
    co_await signals.async_wait(kNoThrow);
  }());
  runtime.block_on([&]() -> asio::awaitable<void> {
    // The order matters: closing the acceptor stops new connections, then the running ones are
    // ended, and the backend goes last because those connections call into it.
    acceptor.close();
    co_await tasks.shutdown();
    co_await (*backend)->shutdown();
  }());
  return 0;
}
