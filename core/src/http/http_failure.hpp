// HttpFailure: why an HTTP exchange did not produce what was asked of it.
//
// The kind is what callers decide on: the retry wrapper repeats time-outs and
// failed connections and nothing else, so those two are kept apart from every
// other failure. The text never holds a request header's value (headers carry
// API keys); it may hold the URL's host and libcurl's own description.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "errors/error_source.hpp"

namespace tarnwick::http {

class HttpFailure final : public ErrorSource {
 public:
  enum class Kind : std::uint8_t {
    ConnectTimeout,  // no connection (TCP, proxy tunnel and TLS) within the connect time-out
    ReadTimeout,     // the peer was silent for longer than the read time-out
    Connect,         // the connection was refused, reset or unreachable while connecting
    Dns,             // the host (or proxy) name did not resolve
    Tls,             // handshake or certificate verification failed
    Send,            // the request could not be written
    Receive,         // the response broke off or could not be read
    InvalidRequest,  // unusable URL, method or header; nothing was sent
    Cancelled,       // the caller cancelled the operation or dropped the response
    Other,
  };

  HttpFailure(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static HttpFailure cancelled() { return {Kind::Cancelled, "request was cancelled"}; }
  static HttpFailure read_timeout(std::chrono::milliseconds limit);
  static HttpFailure invalid_request(std::string message) {
    return {Kind::InvalidRequest, std::move(message)};
  }

  Kind kind() const { return kind_; }
  // A time-out of either phase: connecting or waiting for the next bytes.
  bool is_timeout() const { return kind_ == Kind::ConnectTimeout || kind_ == Kind::ReadTimeout; }
  // The connection could not be made (refused, reset, unreachable); not a
  // time-out, not a name-resolution or TLS failure.
  bool is_connect() const { return kind_ == Kind::Connect; }

  std::string display() const override { return message_; }
  std::string debug() const override;
  static const char* kind_name(Kind kind);

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace tarnwick::http
