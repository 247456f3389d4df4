/*
 * Turns an HttpFailure into text: a sentence for read time-outs, a fixed name for each kind, and a
 * debug line that joins kind name and message.
 */
#include "http/http_failure.hpp"

#include <fmt/format.h>

namespace tarnwick::http {

HttpFailure HttpFailure::read_timeout(std::chrono::milliseconds limit) {
  return {Kind::ReadTimeout, fmt::format("read timed out: no data for {} ms", limit.count())};
}

const char* HttpFailure::kind_name(Kind kind) {
  switch (kind) {
    case Kind::ConnectTimeout:
      return "ConnectTimeout";
    case Kind::ReadTimeout:
      return "ReadTimeout";
    case Kind::Connect:
      return "Connect";
    case Kind::Dns:
      return "Dns";
    case Kind::Tls:
      return "Tls";
    case Kind::Send:
      return "Send";
    case Kind::Receive:
      return "Receive";
    case Kind::InvalidRequest:
      return "InvalidRequest";
    case Kind::Cancelled:
      return "Cancelled";
    case Kind::Other:
      return "Other";
  }
  // Reached only by a value that matches no enumerator.
  return "Other";
}

std::string HttpFailure::debug() const {
  // Doubled braces print as single ones; {:?} quotes the message and escapes control characters
  // and quotes.
  return fmt::format("HttpFailure {{ kind: {}, message: {:?} }}", kind_name(kind_), message_);
}

}  // namespace tarnwick::http
