// The pieces of a JSON-RPC 2.0 message: ids, error objects, raw JSON values,
// the classification of one incoming message text and the texts of outgoing
// messages.
//
// Incoming text is read once, strictly (json/reader.hpp: UTF-8, 128 levels of
// nesting, no duplicate keys). The envelope is checked and its payload
// ("params", "result") is kept as the exact text of the value (`RawJson`), so
// that a typed layer reads it straight into its records with json::read<T>.
//
// All functions are reentrant; the types are plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace tarnwick::jsonrpc {

using Json = nlohmann::ordered_json;

// Codes the protocol defines.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// A request id: an integer or a string, echoed back in the same JSON type.
// (Ids with a fraction or an exponent are refused as invalid requests.)
class Id {
 public:
  Id() = default;
  Id(std::int64_t number) : value_(number) {}  // NOLINT: ids are built implicitly
  Id(std::string text) : value_(std::move(text)) {}  // NOLINT

  bool is_number() const { return std::holds_alternative<std::int64_t>(value_); }
  std::int64_t number() const { return std::get<std::int64_t>(value_); }
  const std::string& text() const { return std::get<std::string>(value_); }
  // The id as JSON text: 7 or "abc".
  std::string to_json() const;

  friend bool operator==(const Id&, const Id&) = default;

 private:
  std::variant<std::int64_t, std::string> value_;
};

// One JSON value held as its exact, well-formed text.
class RawJson {
 public:
  RawJson() : text_("null") {}

  // Checks that `text` is exactly one JSON value (whitespace around it
  // allowed); the reader's failure otherwise.
  static std::expected<RawJson, json::JsonFailure> parse(std::string text);
  // The compact form of `value`.
  static RawJson from_value(const Json& value) { return RawJson(json::write(value)); }
  // The compact form of a type declared for json/schema.hpp; fails only when
  // its declaration has no text for the value.
  template <class T>
  static std::expected<RawJson, json::JsonFailure> encode(const T& value) {
    auto text = json::write(value);
    if (!text) return std::unexpected(std::move(text.error()));
    return RawJson(std::move(*text));
  }
  // Text already known to be one well-formed value (it came from the writer
  // or from a checked message). Unchecked.
  static RawJson trusted(std::string text) { return RawJson(std::move(text)); }

  const std::string& text() const { return text_; }
  std::string take() && { return std::move(text_); }

  // Reads the value into a declared type, or as a generic value.
  template <class T>
  std::expected<T, json::JsonFailure> read() const {
    return json::read<T>(text_);
  }
  std::expected<Json, json::JsonFailure> value() const { return json::read_value(text_); }

 private:
  explicit RawJson(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A JSON-RPC error object.
struct Error {
  int code = 0;
  std::string message;
  std::optional<Json> data;  // absent: no "data" member

  static Error parse_error(std::string detail);
  static Error invalid_request(std::string detail);
  static Error method_not_found() { return {kMethodNotFound, "Method not found", std::nullopt}; }
  static Error invalid_params(std::string detail);
  static Error internal_error(std::string detail);

  // The error as people read it: the message (the code in decimal when the
  // message is empty), then, when there are data, ": " and the data written
  // as JSON with two-space indentation (a string keeps its quotation marks).
  std::string display() const;
  // {"code","message"[,"data"]} as compact JSON text.
  std::string to_json() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// An incoming request or notification.
struct Request {
  Id id;
  std::string method;
  std::optional<RawJson> params;  // an object or an array when present
};
struct Notification {
  std::string method;
  std::optional<RawJson> params;
};
// An incoming response.
struct Response {
  Id id;
  std::expected<RawJson, Error> outcome;  // "result", or the "error" object
};

// A message that breaks the protocol. `answer` is the error to send back with
// `id` (null when the id could not be read), or nothing when the message looks
// like a response: a response is never answered, only reported. `id` also
// names the call a malformed response belongs to.
struct Rejected {
  std::optional<Error> answer;
  std::optional<Id> id;
  std::string reason;  // for reports: what was wrong
};

using Incoming = std::variant<Request, Notification, Response, Rejected>;

// Classifies one whole message text. Batches (arrays) are refused: neither
// protocol spoken over this layer uses them.
Incoming parse_message(std::string_view text);

// Outgoing message texts, compact, without a line break.
std::string request_text(const Id& id, std::string_view method, const RawJson* params);
std::string notification_text(std::string_view method, const RawJson* params);
// Appends the start of a notification whose params the caller writes itself:
// `{"jsonrpc":"2.0","method":<method>,"params":`; the caller then appends the
// params value and a closing '}'. For senders of many notifications that
// write their params straight as text.
void begin_notification(std::string& out, std::string_view method);
std::string result_text(const Id& id, const RawJson& result);
// `id` absent writes "id": null (the answer to an unreadable message).
std::string error_text(const std::optional<Id>& id, const Error& error);

}  // namespace tarnwick::jsonrpc
