/*
 * Turns each outgoing message into a coroutine that POSTs it and feeds whatever comes back into
 * one unbounded channel. `write` only spawns `post`; the outcome, good or bad, surfaces later
 * through `read`, which drains the channel. The two sides meet in a shared state object, which
 * each running `post` holds by shared pointer. Replies, failed requests and the end of the session
 * all travel through that channel, so the reader sees them in the order they were queued.
 */
#include "mcp/http_transport.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "http/sse.hpp"

namespace asio = boost::asio;

namespace tarnwick::mcp {
namespace detail {

// What the transport and its exchanges share.
struct HttpExchangeState {
  HttpExchangeState(std::shared_ptr<http::HttpClient> client, std::string url,
                    http::HeaderList headers, std::size_t max_message_bytes,
                    runtime::Sender<Result<jsonrpc::Inbound>> inbound)
      : client(std::move(client)),
        url(std::move(url)),
        headers(std::move(headers)),
        max_message_bytes(max_message_bytes),
        inbound(std::move(inbound)) {}

  // The const members are set once and read by concurrent exchanges without the lock.
  const std::shared_ptr<http::HttpClient> client;
  const std::string url;
  const http::HeaderList headers;
  const std::size_t max_message_bytes;
  const runtime::Sender<Result<jsonrpc::Inbound>> inbound;

  // Guards `session_id`, `protocol_version` and `ended`, which exchanges and callers may touch at
  // the same time.
  std::mutex mutex;
  std::optional<std::string> session_id;
  std::string protocol_version;
  bool ended = false;

  // Does not look at `ended`: an exchange still in flight when the session ends can queue items
  // behind the final error.
  void deliver(jsonrpc::Inbound item) { inbound.send(std::move(item)); }

  // Ends the session once; the reader sees `reason`.
  void end(std::string reason) {
    {
      // Test and set happen under one lock, so when two POSTs lose the server together only the
      // first queues an error. The send itself waits until the lock is released.
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = true;
    }
    inbound.send(std::unexpected(CoreError::other(std::move(reason))));
  }

  bool has_ended() {
    std::lock_guard lock(mutex);
    return ended;
  }
};

}  // namespace detail

namespace {

using State = std::shared_ptr<detail::HttpExchangeState>;

// A session id is visible ASCII (0x21 to 0x7E); anything else is not kept.
bool valid_session_id(std::string_view id) {
  // The loop below would let an empty id pass, and an empty header value would then be sent as the
  // session.
  if (id.empty()) return false;
  for (unsigned char c : id) {
    // The id is echoed as a header value in later POSTs, so a space, CR or LF must not get in.
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// Reduces a header value to its bare type for comparison: "Application/JSON ; charset=utf-8"
// becomes "application/json".
std::string lower_media_type(std::string_view content_type) {
  // Without a ';' `find` gives npos, and `substr` then takes the whole value.
  std::string type(content_type.substr(0, content_type.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(0, 1);
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return type;
}

// The start of an error reply's body, for the failure's text.
std::string excerpt(std::string body) {
  constexpr std::size_t kMax = 512;
  // Trailing blanks go before the length test, so a body of 510 characters and five newlines is
  // not marked as cut.
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) {
    body.pop_back();
  }
  if (body.size() > kMax) {
    body.resize(kMax);
    body += "...";
  }
  return body;
}

// A failure of the exchange itself: the server gone ends the session; other
// failures fail only this exchange.
void exchange_failed(const State& state, const std::optional<jsonrpc::Id>& request,
                     const http::HttpFailure& failure) {
  using Kind = http::HttpFailure::Kind;
  // The kinds listed here settle the matter for the whole session; whatever reaches `default`,
  // such as a time-out, is reported below for this message alone.
  switch (failure.kind()) {
    case Kind::Cancelled:
      return;  // the transport is going away
    case Kind::Connect:
    case Kind::Dns:
    case Kind::Tls:
    case Kind::Send:
    case Kind::Receive:
      // No separate Unanswered is queued for the request here: the error that ends the session has
      // to cover every call still waiting.
      state->end(fmt::format("the server cannot be reached: {}", failure.display()));
      return;
    default:
      break;
  }
  if (request) {
    state->deliver(jsonrpc::Unanswered{*request, fmt::format("HTTP request failed: {}", failure.display())});
  } else {
    state->deliver(jsonrpc::TransportFault{fmt::format("HTTP request failed: {}", failure.display())});
  }
}

// Reports a reply that cannot be used while keeping the session open. With a request id the
// failure goes to that call; without one there is no call to fail, so it becomes a TransportFault.
void refused(const State& state, const std::optional<jsonrpc::Id>& request, std::string reason) {
  if (request) {
    state->deliver(jsonrpc::Unanswered{*request, std::move(reason)});
  } else {
    state->deliver(jsonrpc::TransportFault{fmt::format("the server refused a message: {}", reason)});
  }
}

// Delivers the stream's messages; the failure that cut it short, if any.
asio::awaitable<std::optional<std::string>> read_event_stream(State state,
                                                              http::HttpResponse response) {
  http::SseReader reader(std::move(response), state->max_message_bytes);
  for (;;) {
    auto payload = co_await reader.next_event();
    if (!payload) {
      auto* failure = payload.error().find_source<http::HttpFailure>();
      // Only a broken connection ends the session. An error that carries no HttpFailure, or one of
      // another kind, is left to the caller as the reason this request failed.
      if (failure != nullptr && failure->kind() == http::HttpFailure::Kind::Receive) {
        state->end(fmt::format("the server's event stream broke off: {}", failure->display()));
      }
      co_return fmt::format("the server's event stream failed: {}", payload.error().display());
    }
    // An empty optional is the regular end of the stream, told apart from an error above and from
    // an event with empty data below.
    if (!*payload) co_return std::nullopt;
    if ((*payload)->data.empty()) continue;
    state->deliver(jsonrpc::Inbound(std::move((*payload)->data)));
  }
}

// Carries one message from request to last reply item. `state` is taken by value so that the
// coroutine frame owns a share of it across every suspension.
asio::awaitable<void> post(State state, jsonrpc::Outgoing message) {
  const std::optional<jsonrpc::Id> request = message.request_id;
  http::HeaderList headers = {{"Content-Type", "application/json"},
                              {"Accept", "application/json, text/event-stream"}};
  // Records whether this very POST carried a session id. Another exchange may store one while this
  // one waits, so the shared field cannot answer that later.
  bool had_session;
  {
    // The lock covers only the copying and must be gone before the first `co_await`: the coroutine
    // may resume on another thread, and a mutex has to be unlocked by the thread that locked it.
    std::lock_guard lock(state->mutex);
    had_session = state->session_id.has_value();
    if (state->session_id) headers.emplace_back("Mcp-Session-Id", *state->session_id);
    if (!state->protocol_version.empty()) {
      headers.emplace_back("MCP-Protocol-Version", state->protocol_version);
    }
  }
  headers.insert(headers.end(), state->headers.begin(), state->headers.end());

  auto response = co_await state->client->post(state->url, std::move(headers), std::move(message.text));
  if (!response) {
    exchange_failed(state, request, response.error());
    co_return;
  }
  const std::uint16_t status = response->status();
  // Must come before the general status check, which would treat this 404 as an ordinary refusal.
  // A 404 to a POST without a session id does fall through to it and fails only that message.
  if (status == 404 && had_session) {
    state->end("the server ended the session (HTTP 404)");
    co_return;
  }
  if (status < 200 || status > 299) {
    // The body only enriches the message, so a failed read is ignored. A 500 with the body
    // "oops\n" gives "HTTP 500: oops"; with no readable body it stays "HTTP 500".
    auto body = co_await response->read_up_to(64 * 1024);
    std::string reason = fmt::format("HTTP {}", status);
    if (body && !body->bytes.empty()) reason += ": " + excerpt(std::move(body->bytes));
    if (status >= 300 && status <= 399) reason += " (redirects are not followed)";
    refused(state, request, std::move(reason));
    co_return;
  }
  if (!had_session) {
    if (auto id = response->header("Mcp-Session-Id"); id && valid_session_id(*id)) {
      std::lock_guard lock(state->mutex);
      // Checked again under the lock because several first POSTs can be in flight together; the
      // first id stored stays.
      if (!state->session_id) state->session_id.emplace(*id);
    }
  }
  std::string unanswered = "the server's reply held no answer to the request";
  // 202 and 204 bring no message to read; a request answered this way goes straight to the
  // Unanswered below.
  if (status != 202 && status != 204) {
    // A missing header yields an empty type, which matches neither branch and is refused if a
    // request is waiting.
    const std::string type = lower_media_type(response->header("Content-Type").value_or(""));
    if (type == "text/event-stream") {
      if (auto failed = co_await read_event_stream(state, std::move(*response))) {
        unanswered = std::move(*failed);
      }
    } else if (type == "application/json") {
      auto body = co_await response->read_up_to(state->max_message_bytes);
      if (!body) {
        exchange_failed(state, request, body.error());
        co_return;
      }
      // A truncated body would be broken JSON, so none of it is delivered.
      if (body->cut) {
        refused(state, request,
                fmt::format("the reply is longer than {} bytes", state->max_message_bytes));
        co_return;
      }
      if (!body->bytes.empty()) state->deliver(jsonrpc::Inbound(std::move(body->bytes)));
    } else if (request) {
      refused(state, request, fmt::format("the reply has the content type `{}`", type));
      co_return;
    }
  }
  // Whatever the reply held has been delivered; an answer it lacked will not come.
  if (request) {
    // Sent even when the answer did arrive; it is queued after that answer, so the reader must
    // accept it for a call already settled.
    state->deliver(jsonrpc::Unanswered{*request, std::move(unanswered)});
  }
}

}  // namespace

// Creates the channel and delegates, so that its two ends can be split between `state_` and
// `inbound_`.
HttpTransport::HttpTransport(asio::any_io_executor executor,
                             std::shared_ptr<http::HttpClient> client, std::string url,
                             http::HeaderList headers, std::size_t max_message_bytes)
    : HttpTransport(std::move(executor), std::move(client), std::move(url), std::move(headers),
                    max_message_bytes, runtime::unbounded_channel<Result<jsonrpc::Inbound>>()) {}

HttpTransport::HttpTransport(asio::any_io_executor executor,
                             std::shared_ptr<http::HttpClient> client, std::string url,
                             http::HeaderList headers, std::size_t max_message_bytes,
                             Channel channel)
    : state_(std::make_shared<detail::HttpExchangeState>(std::move(client), std::move(url),
                                                         std::move(headers), max_message_bytes,
                                                         std::move(channel.first))),
      inbound_(std::move(channel.second)),
      exchanges_(std::move(executor)) {}

// Members are destroyed in reverse order, so `exchanges_` stops the POSTs while `inbound_` and
// `state_` still exist. Keep it declared last.
HttpTransport::~HttpTransport() = default;

asio::awaitable<Result<std::optional<jsonrpc::Inbound>>> HttpTransport::read() {
  auto item = co_await inbound_.recv();
  if (!item) co_return std::optional<jsonrpc::Inbound>();  // never: the state holds a sender
  // The error queued by `end` comes out here as the result of the read.
  if (!*item) co_return std::unexpected(std::move(item->error()));
  co_return std::move(**item);
}

asio::awaitable<Result<void>> HttpTransport::write(jsonrpc::Outgoing message) {
  // An early refusal only: the session can still end right after this test, and the spawned POST
  // then reports its own outcome through `read`.
  if (state_->has_ended()) co_return std::unexpected(CoreError::other("the session has ended"));
  exchanges_.spawn(post(state_, std::move(message)));
  co_return Result<void>{};
}

void HttpTransport::set_protocol_version(std::string version) {
  // POSTs copy the version under the same lock; one that has already built its headers keeps what
  // it saw.
  std::lock_guard lock(state_->mutex);
  state_->protocol_version = std::move(version);
}

}  // namespace tarnwick::mcp
