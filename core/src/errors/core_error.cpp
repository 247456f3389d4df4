/*
 * Builds the failures of the agent core and renders them as user text, diagnostic text or a
 * JSON-RPC error object. The factories pack each variant's payload into the same few members, and
 * display, debug and to_acp_error switch on the kind to read them back, so both sides must agree
 * on what each member holds. Variants that wrap a lower-level failure share it through a pointer
 * and take the end of their text from it.
 */
#include "errors/core_error.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "errors/acp_error.hpp"

namespace tarnwick {

IoFailure::IoFailure(std::error_code code, std::string what)
    : code_(code), what_(std::move(what)) {}

IoFailure IoFailure::custom(std::string message) {
  // The generic io_error code only keeps code() meaningful. display() returns a non-empty custom
  // text alone, without operation name or error number; an empty message falls back to the code's
  // own text.
  IoFailure failure(std::make_error_code(std::errc::io_error));
  failure.custom_ = std::move(message);
  return failure;
}

IoFailure IoFailure::last(std::string what) {
  // Reads errno on entry, so call this straight after the failed system call; another library call
  // in between may overwrite the value.
  return IoFailure(std::error_code(errno, std::system_category()), std::move(what));
}

std::string IoFailure::display() const {
  if (!custom_.empty()) return custom_;
  std::string message = code_.message();
  // Only system-category codes carry a number worth showing. With what "open /tmp/x" and errno 2
  // on Linux the result is "open /tmp/x: No such file or directory (os error 2)".
  if (code_.category() == std::system_category()) {
    message += fmt::format(" (os error {})", code_.value());
  }
  return what_.empty() ? message : fmt::format("{}: {}", what_, message);
}

std::string IoFailure::debug() const {
  return fmt::format("IoFailure {{ code: {}, what: {:?}, message: {:?} }}", code_.value(), what_,
                     custom_.empty() ? code_.message() : custom_);
}

std::string JoinFailure::display() const {
  return cancelled_ ? std::string("task was cancelled") : fmt::format("task panicked: {}", message_);
}

// The status is widened into the 32-bit number_, so status() gets it back without loss. text()
// stays empty for this variant; the body is in extra_.
CoreError CoreError::http_error(std::uint16_t status, std::string body) {
  CoreError error(Kind::HttpError, std::string());
  error.number_ = status;
  error.extra_ = std::move(body);
  return error;
}

// The pid shares number_ with the HTTP status, so check the kind before reading: status() on a pid
// of 70000 would give 4464.
CoreError CoreError::session_locked(std::string session_id, std::uint32_t pid, std::string host) {
  CoreError error(Kind::SessionLocked, std::move(session_id));
  error.number_ = pid;
  error.extra_ = std::move(host);
  return error;
}

CoreError CoreError::io_error(IoFailure failure) {
  // make_shared yields a pointer, which selects the ErrorSourcePtr overload rather than calling
  // this one again.
  return io_error(std::make_shared<const IoFailure>(std::move(failure)));
}

CoreError CoreError::join_error(JoinFailure failure) {
  return join_error(std::make_shared<const JoinFailure>(std::move(failure)));
}

std::string_view CoreError::variant_name(Kind kind) {
  // Indexed by the enum value, so the names must follow the order of Kind: IoError is 13 and finds
  // the fourteenth entry. A new variant needs its name here and a larger kVariantCount.
  static constexpr std::array<std::string_view, kVariantCount> kNames = {
      "ApiError",      "HttpError",     "ContextOverflow", "IncompleteResponse", "ToolExecutionError",
      "ParseError",    "InvalidArgument", "ConfigError",   "NotFound",           "SessionLocked",
      "SessionBusy",   "HistoryDiverged", "DatabaseError", "IoError",            "JsonError",
      "RequestError",  "TomlError",     "JoinError",       "Other"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string CoreError::display() const {
  // A null cause gives an empty tail, such as "IO error: ", instead of a crash.
  auto wrapped = [this] { return cause_ ? cause_->display() : std::string(); };
  switch (kind_) {
    case Kind::ApiError: return fmt::format("API error: {}", text_);
    case Kind::HttpError: return fmt::format("HTTP {}: {}", status(), extra_);
    case Kind::ContextOverflow: return fmt::format("Context window exceeded: {}", text_);
    case Kind::IncompleteResponse: return fmt::format("Incomplete response: {}", text_);
    case Kind::ToolExecutionError: return fmt::format("Tool execution error: {}", text_);
    case Kind::ParseError: return fmt::format("Parse error: {}", text_);
    case Kind::InvalidArgument: return fmt::format("Invalid argument: {}", text_);
    case Kind::ConfigError: return fmt::format("Config error: {}", text_);
    case Kind::NotFound: return text_;
    case Kind::SessionLocked:
      return fmt::format("session {} is active in another process (pid {} on {})", text_, pid(), extra_);
    case Kind::SessionBusy:
      return fmt::format("a prompt is already in flight for session {}; retry once it completes", text_);
    case Kind::HistoryDiverged:
      return fmt::format("conversation {} was modified by another process since it was loaded", text_);
    case Kind::DatabaseError: return fmt::format("Database error: {}", text_);
    case Kind::IoError: return fmt::format("IO error: {}", wrapped());
    case Kind::JsonError: return fmt::format("JSON error: {}", wrapped());
    case Kind::RequestError: return fmt::format("Request error: {}", wrapped());
    case Kind::TomlError: return fmt::format("TOML parse error: {}", wrapped());
    case Kind::JoinError: return fmt::format("Task join error: {}", wrapped());
    case Kind::Other: return text_;
  }
  // Reached only when kind_ holds no listed value. Leaving out a default case lets the compiler
  // warn when a new variant has no text.
  return text_;
}

std::string CoreError::debug() const {
  std::string_view name = variant_name(kind_);
  switch (kind_) {
    case Kind::HttpError:
      return fmt::format("{} {{ status: {}, body: {:?} }}", name, status(), extra_);
    case Kind::SessionLocked:
      return fmt::format("{} {{ session_id: {:?}, pid: {}, host: {:?} }}", name, text_, pid(), extra_);
    case Kind::SessionBusy:
    case Kind::HistoryDiverged:
      return fmt::format("{} {{ session_id: {:?} }}", name, text_);
    case Kind::IoError:
    case Kind::JsonError:
    case Kind::RequestError:
    case Kind::TomlError:
    case Kind::JoinError:
      return fmt::format("{}({})", name, cause_ ? cause_->debug() : std::string());
    default:
      return fmt::format("{}({:?})", name, text_);
  }
}

// Kinds without a case of their own become internal errors with their display text as data. The
// two session cases share that code and message, so a peer tells them apart by the "kind" field in
// data.
AcpError CoreError::to_acp_error() const {
  using nlohmann::ordered_json;
  switch (kind_) {
    case Kind::NotFound:
      return {kAcpResourceNotFound, "Resource not found", ordered_json(display())};
    case Kind::InvalidArgument:
    case Kind::ConfigError:
      return {kAcpInvalidParams, "Invalid params", ordered_json(display())};
    case Kind::SessionLocked: {
      ordered_json data = ordered_json::object();
      data["kind"] = "session_locked";
      data["session_id"] = text_;
      data["pid"] = pid();
      data["host"] = extra_;
      return {kAcpInternalError, "Internal error", std::move(data)};
    }
    case Kind::SessionBusy: {
      ordered_json data = ordered_json::object();
      data["kind"] = "session_busy";
      data["session_id"] = text_;
      return {kAcpInternalError, "Internal error", std::move(data)};
    }
    default:
      return acp_internal_error(display());
  }
}

AcpError acp_internal_error(std::string text) {
  // The parentheses matter: braces around the text would make the JSON library build a one-element
  // array instead of a string.
  return {kAcpInternalError, "Internal error", nlohmann::ordered_json(std::move(text))};
}

nlohmann::ordered_json AcpError::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = code;
  out["message"] = message;
  out["data"] = data;
  return out;
}

}  // namespace tarnwick
