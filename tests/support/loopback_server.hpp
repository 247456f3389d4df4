// LoopbackServer: a real HTTP/1.1 server on 127.0.0.1 (ephemeral port), plain
// or TLS, that plays whatever remote service a test needs: a model provider,
// an embedding API, a remote agent.
//
// The test gives one handler; for every request the handler sees the method,
// target, headers and body and returns the Reply to play. A Reply is either a
// whole body (Content-Length) or a script of steps for a streamed body
// (chunked): each `send` is one write, so the test chooses where chunk
// boundaries fall; `repeat` generates a long body from one piece; `pause`
// waits; `stall` stops sending but keeps the connection open; `drop` closes
// the connection in the middle of the body.
//
// The server runs on its own thread; the handler is called there, one request
// at a time per connection. Connections are kept alive between requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_certificates.hpp"

namespace tarnwick::test {

struct ServerRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
};

class Reply {
 public:
  struct Step {
    enum class Kind { Send, Pause, Stall, Drop, Notify } kind;
    std::shared_ptr<const std::string> bytes;  // Send only
    std::chrono::milliseconds delay{0};
    std::uint64_t times = 1;  // Send: how many writes of `bytes`
    std::function<void()> action;  // Notify only
  };

  // 200 with no body.
  Reply() = default;
  static Reply text(unsigned status, std::string body,
                    std::string content_type = "text/plain; charset=utf-8");
  static Reply json(unsigned status, std::string body) {
    return text(status, std::move(body), "application/json");
  }
  // 200, "text/event-stream", a chunked body built from the steps that follow.
  static Reply event_stream();
  // Reads the request and never answers; holds the connection until the client
  // closes it (counted in aborted_replies()).
  static Reply no_answer();

  Reply& status(unsigned code);
  Reply& header(std::string name, std::string value);
  // The whole body, sent with Content-Length.
  Reply& body(std::string bytes);
  // Streamed body steps, played in order after the head.
  Reply& send(std::string bytes);
  // The same without a copy, for large bodies played many times.
  Reply& send(std::shared_ptr<const std::string> bytes);
  // `bytes` written `times` times in a row: a body of gigabytes that is never
  // held whole. Ends early when the client hangs up.
  Reply& repeat(std::shared_ptr<const std::string> bytes, std::uint64_t times);
  Reply& event(std::string_view data);  // send("data: " + data + "\n\n")
  Reply& pause(std::chrono::milliseconds delay);
  Reply& stall();
  Reply& drop();
  // Runs `action` (on the server's thread) once the steps before it are
  // written: a test's signal that the client can have read them.
  Reply& notify(std::function<void()> action);
  // Waits before sending the head.
  Reply& delay_head(std::chrono::milliseconds delay);
  // Sends the head one byte per write, waiting `delay` before each.
  Reply& trickle_head(std::chrono::milliseconds delay);

  // Read by the server.
  unsigned status_code() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::optional<std::string>& whole_body() const { return body_; }
  const std::vector<Step>& steps() const { return steps_; }
  bool streamed() const { return streamed_; }
  bool answers() const { return answers_; }
  std::chrono::milliseconds head_delay() const { return head_delay_; }
  std::chrono::milliseconds head_byte_delay() const { return head_byte_delay_; }

 private:
  unsigned status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::string> body_;
  std::vector<Step> steps_;
  bool streamed_ = false;
  bool answers_ = true;
  std::chrono::milliseconds head_delay_{0};
  std::chrono::milliseconds head_byte_delay_{0};
};

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const ServerRequest&)>;

  // Plain HTTP.
  explicit LoopbackServer(Handler handler);
  // HTTPS with the given certificate (see TestCertificates).
  LoopbackServer(Handler handler, const CertificatePair& certificate);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https for a TLS server).
  std::string url(std::string_view path = "/") const;

  // Every request received so far, in arrival order.
  std::vector<ServerRequest> requests() const;
  std::size_t connections_accepted() const { return state_->accepted.load(); }
  // Replies the client hung up on before they ended: a write failed, or the
  // client closed the connection during a stall or a no_answer.
  std::size_t aborted_replies() const { return state_->aborted.load(); }
  bool wait_for_aborted_replies(std::size_t count, std::chrono::milliseconds limit) const;
  // Body bytes written to the kernel so far, over all replies.
  std::uint64_t body_bytes_sent() const { return state_->body_bytes.load(); }

  struct State {
    Handler handler;
    std::atomic<std::size_t> accepted{0};
    std::atomic<std::size_t> aborted{0};
    std::atomic<std::uint64_t> body_bytes{0};
    mutable std::mutex mutex;
    std::vector<ServerRequest> requests;
  };

 private:
  struct Impl;
  void start();
  std::shared_ptr<State> state_;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace tarnwick::test
