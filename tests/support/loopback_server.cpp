/*
 * Accepts loopback connections on one background thread and plays scripted replies to them. The
 * constructor stores the handler and starts the thread; accept_loop then spawns one serve
 * coroutine per connection, which reads a request, records it, asks the handler for a Reply and
 * passes that to play. When play returns false the connection ends, otherwise serve reads the next
 * request. The shared State carries the recorded requests, under a mutex, and the atomic counters
 * to the test's thread.
 */
#include "support/loopback_server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <thread>

namespace tarnwick::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
// Errors come back as the first element of the awaited tuple instead of being thrown, so a client
// hanging up is an ordinary branch.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

namespace {

// The four-iterator form of std::equal makes different lengths unequal. The casts matter because
// std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Lets play reach the TCP socket under either stream type; closing it there skips the TLS
// shutdown.
tcp::socket& socket_of(tcp::socket& stream) { return stream; }
tcp::socket& socket_of(TlsStream& stream) { return stream.next_layer(); }

// Completes once all buffers are written or an error occurs. The buffers only point at memory,
// which the caller must keep alive until the await returns.
template <typename Stream>
asio::awaitable<bool> write_all(Stream& stream, std::vector<asio::const_buffer> buffers) {
  auto [error, written] = co_await asio::async_write(stream, buffers, kNoThrow);
  co_return !error;
}

// Reads until the client closes or resets the connection.
template <typename Stream>
asio::awaitable<void> wait_for_client_close(Stream& stream) {
  std::array<char, 512> scratch;
  for (;;) {
    auto [error, read] = co_await stream.async_read_some(asio::buffer(scratch), kNoThrow);
    if (error) co_return;
  }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(kNoThrow);
}

// Lower-case hex without leading zeros: 300 gives c, then 2, then 1, each put in front, so "12c".
// The do-while makes 0 come out as "0" and not as nothing.
std::string chunk_size_line(std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  do {
    hex.insert(hex.begin(), kDigits[size % 16]);
    size /= 16;
  } while (size > 0);
  return hex + "\r\n";
}

std::string head_text(const Reply& reply) {
  auto status = static_cast<beast::http::status>(reply.status_code());
  std::string head = "HTTP/1.1 " + std::to_string(reply.status_code()) + " " +
                     std::string(beast::http::obsolete_reason(status)) + "\r\n";
  // The framing header is added after the reply's own, so a handler that sets Content-Length or
  // Transfer-Encoding itself would send two. A reply without a body states length 0, which tells
  // the client not to wait for one.
  for (const auto& [name, value] : reply.headers()) head += name + ": " + value + "\r\n";
  if (reply.streamed()) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head +=
        "Content-Length: " + std::to_string(reply.whole_body() ? reply.whole_body()->size() : 0) +
        "\r\n";
  }
  return head + "\r\n";
}

// Plays one reply; false when the connection must not be used again.
template <typename Stream>
asio::awaitable<bool> play(Stream& stream, const Reply& reply, LoopbackServer::State& state) {
  if (!reply.answers()) {
    co_await wait_for_client_close(stream);
    ++state.aborted;
    co_return false;
  }
  if (reply.head_delay().count() > 0) co_await sleep_for(reply.head_delay());
  std::string head = head_text(reply);
  if (reply.head_byte_delay().count() > 0) {
    for (std::size_t i = 0; i < head.size(); ++i) {
      co_await sleep_for(reply.head_byte_delay());
      std::vector<asio::const_buffer> one_byte(1, asio::buffer(&head[i], 1));
      if (!co_await write_all(stream, std::move(one_byte))) {
        ++state.aborted;
        co_return false;
      }
    }
    // The head has already gone out byte by byte; clearing it leaves at most the whole body for
    // the write below.
    head.clear();
  }
  std::vector<asio::const_buffer> buffers(1, asio::buffer(head));
  if (!reply.streamed() && reply.whole_body()) buffers.push_back(asio::buffer(*reply.whole_body()));
  if (!co_await write_all(stream, buffers)) {
    ++state.aborted;
    co_return false;
  }
  if (!reply.streamed()) {
    // Counted only after the full write succeeded, so a failed write adds nothing even if part of
    // it went out.
    if (reply.whole_body()) state.body_bytes += reply.whole_body()->size();
    co_return true;
  }
  for (const Reply::Step& step : reply.steps()) {
    switch (step.kind) {
      case Reply::Step::Kind::Send: {
        if (step.bytes->empty()) break;  // an empty chunk would end the body
        std::string size_line = chunk_size_line(step.bytes->size());
        // The size line and bytes are reused for each write, so memory use does not grow with
        // `times`.
        for (std::uint64_t i = 0; i < step.times; ++i) {
          std::vector<asio::const_buffer> chunk;
          chunk.push_back(asio::buffer(size_line));
          chunk.push_back(asio::buffer(*step.bytes));
          chunk.push_back(asio::buffer("\r\n", 2));
          if (!co_await write_all(stream, std::move(chunk))) {
            ++state.aborted;
            co_return false;
          }
          state.body_bytes += step.bytes->size();
        }
        break;
      }
      case Reply::Step::Kind::Pause:
        co_await sleep_for(step.delay);
        break;
      // Runs on the thread that serves all connections, so an action that blocks holds up the
      // others too.
      case Reply::Step::Kind::Notify:
        step.action();
        break;
      case Reply::Step::Kind::Stall:
        co_await wait_for_client_close(stream);
        ++state.aborted;
        co_return false;
      // Closing without the last chunk leaves the client with a truncated body. It is the server's
      // own doing and is not counted as aborted.
      case Reply::Step::Kind::Drop: {
        boost::system::error_code ignored;
        socket_of(stream).close(ignored);
        co_return false;
      }
    }
  }
  std::vector<asio::const_buffer> last_chunk(1, asio::buffer("0\r\n\r\n", 5));
  co_return co_await write_all(stream, std::move(last_chunk));
}

template <typename Stream>
asio::awaitable<void> serve(Stream stream, std::shared_ptr<LoopbackServer::State> state) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
    if (error) co_return;
  }
  // Kept across requests because one read may also take in the start of the next request. The
  // parser, in contrast, must be new for each message.
  beast::flat_buffer buffer;
  for (;;) {
    beast::http::request_parser<beast::http::string_body> parser;
    parser.body_limit(256 * 1024 * 1024);
    auto [error, read] = co_await beast::http::async_read(stream, buffer, parser, kNoThrow);
    if (error) co_return;
    auto& message = parser.get();
    ServerRequest request{std::string(message.method_string()),
                          std::string(message.target()),
                          {},
                          std::move(message.body())};
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    {
      // Recorded before the handler runs, so a client that has its reply can already find the
      // request. The lock ends before the handler is called, which may therefore call requests()
      // itself.
      std::lock_guard lock(state->mutex);
      state->requests.push_back(request);
    }
    Reply reply;
    // The exception's text becomes a 500 reply, so it shows up on the client's side and the
    // connection stays usable.
    try {
      reply = state->handler(request);
    } catch (const std::exception& failure) {
      reply = Reply::text(500, std::string("test handler threw: ") + failure.what());
    }
    if (!co_await play(stream, reply, *state)) co_return;
  }
}

}  // namespace

std::optional<std::string> ServerRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

Reply Reply::text(unsigned status, std::string body, std::string content_type) {
  Reply reply;
  reply.status(status).header("Content-Type", std::move(content_type)).body(std::move(body));
  return reply;
}

// Marked as streamed at once, so that even with no steps added the reply is chunked and ends with
// the last chunk.
Reply Reply::event_stream() {
  Reply reply;
  reply.header("Content-Type", "text/event-stream");
  reply.streamed_ = true;
  return reply;
}

Reply Reply::no_answer() {
  Reply reply;
  reply.answers_ = false;
  return reply;
}

Reply& Reply::status(unsigned code) {
  status_ = code;
  return *this;
}
Reply& Reply::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}
// The latest call decides the form: body() turns streaming off and leaves earlier steps unplayed,
// while a step added afterwards turns it on again and leaves the body unsent.
Reply& Reply::body(std::string bytes) {
  body_ = std::move(bytes);
  streamed_ = false;
  return *this;
}
Reply& Reply::send(std::string bytes) {
  return send(std::make_shared<const std::string>(std::move(bytes)));
}
// The pointer must not be null, as play dereferences it.
Reply& Reply::send(std::shared_ptr<const std::string> bytes) {
  streamed_ = true;
  steps_.push_back({Step::Kind::Send, std::move(bytes)});
  return *this;
}
// Changes the step that send() has just appended. A piece of 1 MiB with `times` at 2048 makes a 2
// GiB body; 0 writes nothing.
Reply& Reply::repeat(std::shared_ptr<const std::string> bytes, std::uint64_t times) {
  send(std::move(bytes));
  steps_.back().times = times;
  return *this;
}
Reply& Reply::event(std::string_view data) { return send("data: " + std::string(data) + "\n\n"); }
Reply& Reply::pause(std::chrono::milliseconds delay) {
  streamed_ = true;
  steps_.push_back({Step::Kind::Pause, {}, delay});
  return *this;
}
Reply& Reply::stall() {
  streamed_ = true;
  steps_.push_back({Step::Kind::Stall});
  return *this;
}
Reply& Reply::notify(std::function<void()> action) {
  streamed_ = true;
  // The values follow the field order of Step: kind, bytes, delay, times, action.
  steps_.push_back({Step::Kind::Notify, {}, {}, 1, std::move(action)});
  return *this;
}
Reply& Reply::drop() {
  streamed_ = true;
  steps_.push_back({Step::Kind::Drop});
  return *this;
}
Reply& Reply::delay_head(std::chrono::milliseconds delay) {
  head_delay_ = delay;
  return *this;
}
Reply& Reply::trickle_head(std::chrono::milliseconds delay) {
  head_byte_delay_ = delay;
  return *this;
}

// Members are destroyed from last to first, and the thread must be joined before that begins.
struct LoopbackServer::Impl {
  std::optional<asio::ssl::context> tls;  // outlives the io_context's streams
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
};

namespace {

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::ssl::context* tls,
                                  std::shared_ptr<LoopbackServer::State> state) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kNoThrow);
    if (error) co_return;
    ++state->accepted;
    // Sends small writes at once instead of letting the kernel hold them back to merge them, which
    // matters for trickled heads and short chunks.
    socket.set_option(tcp::no_delay(true));
    auto executor = acceptor.get_executor();
    if (tls) {
      // Each connection gets its own coroutine, so one that pauses or stalls does not keep others
      // from being accepted or served.
      asio::co_spawn(executor, serve(TlsStream(std::move(socket), *tls), state), asio::detached);
    } else {
      asio::co_spawn(executor, serve(std::move(socket), state), asio::detached);
    }
  }
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler)
    : state_(std::make_shared<State>()), impl_(new Impl) {
  // Set before start(), because the server thread reads the handler without a lock.
  state_->handler = std::move(handler);
  start();
}

LoopbackServer::LoopbackServer(Handler handler, const CertificatePair& certificate)
    : state_(std::make_shared<State>()), impl_(new Impl), tls_(true) {
  state_->handler = std::move(handler);
  // The context must be filled before start(), which chooses TLS by its presence; `tls_` only
  // affects url().
  auto& tls = impl_->tls.emplace(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(certificate.cert_file.string());
  tls.use_private_key_file(certificate.key_file.string(), asio::ssl::context::pem);
  start();
}

// Port 0 lets the kernel choose a free one, which is read back after binding. Listening begins
// before the constructor returns, so a client can connect straight away. The accept loop is
// spawned before the thread starts because run() returns at once when it has no work.
void LoopbackServer::start() {
  auto& acceptor = impl_->acceptor;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  acceptor.listen();
  port_ = acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, accept_loop(acceptor, impl_->tls ? &*impl_->tls : nullptr, state_),
                 asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Stopping abandons suspended replies, but the join still waits for a handler or notify action
// that is running.
LoopbackServer::~LoopbackServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string LoopbackServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

std::vector<ServerRequest> LoopbackServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Polls every 5 ms. The count is the total since the server started, not since this call, and is
// checked before the deadline, so a zero limit still succeeds if it has been reached.
bool LoopbackServer::wait_for_aborted_replies(std::size_t count,
                                              std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (state_->aborted.load() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tarnwick::test
