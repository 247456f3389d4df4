// Internal to the client: the libcurl multi handle on an Asio strand, and the
// state of one request on it. Everything here runs on the strand unless a
// comment says otherwise.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/http_client.hpp"

namespace tarnwick::http {

using Strand = asio::strand<asio::any_io_executor>;

// One pending caller: its handler, and a tracked executor that keeps the
// caller's io_context running while it waits.
template <typename Result>
class Waiter {
 public:
  using Handler = asio::any_completion_handler<void(Result)>;

  bool active() const { return static_cast<bool>(handler_); }
  // `executor` is the handler's own executor, with its work tracked.
  void set(Handler handler, asio::any_io_executor executor);
  // Completes on the caller's executor, never inside the strand's call stack,
  // so a caller that starts its next operation at once cannot re-enter curl.
  void complete(Result result);

 private:
  Handler handler_;
  asio::any_io_executor work_;
};

class Transfer;

class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  static HttpResult<std::shared_ptr<CurlMulti>> create(asio::any_io_executor executor,
                                                       HttpClientOptions options);
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // Any thread: both are immutable.
  const Strand& strand() const { return strand_; }
  const HttpClientOptions& options() const { return options_; }

  std::optional<HttpFailure> add(std::shared_ptr<Transfer> transfer);
  // Takes the transfer off the multi handle; an unfinished transfer's
  // connection is closed by libcurl before this returns.
  void remove(Transfer& transfer);

  // Takes every transfer off the handle and lets go of it. Only for the
  // shutdown of the executor's context, when no handler runs any more: the
  // handlers that would have finished those transfers are being destroyed,
  // and each transfer holds the multi alive, so nothing else would free
  // either.
  void drop_transfers_at_shutdown();

 private:
  struct SocketWatch;
  CurlMulti(asio::any_io_executor executor, HttpClientOptions options, CURLM* multi);

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  void arm(const std::shared_ptr<SocketWatch>& watch);
  void wait_ready(const std::shared_ptr<SocketWatch>& watch, bool read);
  void on_ready(const std::shared_ptr<SocketWatch>& watch, bool read);
  void note_received(SocketWatch& watch);
  void on_timeout();
  void finish_done_transfers();

  Strand strand_;
  HttpClientOptions options_;
  CURLM* multi_;
  asio::steady_timer timer_;
  // When libcurl last asked to be called back, and when the pending wait of
  // timer_ ends; max() for none.
  asio::steady_timer::time_point curl_deadline_ = asio::steady_timer::time_point::max();
  asio::steady_timer::time_point timer_deadline_ = asio::steady_timer::time_point::max();
  void wait_for_deadline();
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  using HeadResult = HttpResult<HttpResponse>;
  using ChunkResult = HttpResult<std::optional<std::string>>;

  // Any thread: prepares the easy handle; nothing is sent yet.
  static HttpResult<std::shared_ptr<Transfer>> create(std::shared_ptr<CurlMulti> multi,
                                                      HttpRequest request);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const Strand& strand() const { return multi_->strand(); }
  CURL* easy() const { return easy_; }

  void start(Waiter<HeadResult>::Handler handler, asio::any_io_executor caller);
  void read(Waiter<ChunkResult>::Handler handler, asio::any_io_executor caller);
  // Ends the transfer with `failure` unless it has ended already.
  void abort(HttpFailure failure);
  // The multi handle reports the end; the handle has already been removed.
  void on_done(CURLcode code);
  // Bytes arrived for this transfer: the read time-out starts again.
  void note_activity() { last_activity_ = std::chrono::steady_clock::now(); }

  // The head; read by HttpResponse once the head has been delivered, after
  // which it no longer changes.
  std::uint16_t status() const { return status_; }
  const HeaderList& headers() const { return headers_; }

 private:
  Transfer(std::shared_ptr<CurlMulti> multi, HttpRequest request);
  std::optional<HttpFailure> configure();

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static int on_connected(void* self, char* peer_ip, char*, int, int);
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  // Whether the options let the request talk to `address`; remembers a
  // refusal for classify().
  bool allow_peer(const std::optional<IpAddress>& address);
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded);
  static CURLcode on_ssl_context(CURL* easy, void* ssl_ctx, void* self);

  void deliver_head();
  void arm_idle_timer();
  void on_idle_timer();
  HttpFailure classify(CURLcode code) const;

  std::shared_ptr<CurlMulti> multi_;
  HttpRequest request_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  char error_text_[CURL_ERROR_SIZE] = {};

  bool registered_ = false;  // on the multi handle
  bool connected_ = false;   // connection made, request going out
  bool head_delivered_ = false;
  bool finished_ = false;
  bool paused_ = false;
  std::optional<HttpFailure> failure_;
  std::optional<std::string> refused_peer_;  // an address allow_peer refused

  std::uint16_t status_ = 0;
  HeaderList headers_;
  std::string body_;  // received, not yet taken by the reader
  curl_off_t uploaded_ = 0;

  asio::steady_timer idle_timer_;
  std::chrono::steady_clock::time_point last_activity_;
  bool idle_timer_armed_ = false;

  Waiter<HeadResult> head_waiter_;
  Waiter<ChunkResult> chunk_waiter_;
};

}  // namespace tarnwick::http
