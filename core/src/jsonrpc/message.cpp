/*
 * Sorts incoming message text into one of four kinds and builds the text of outgoing messages.
 * parse_message() first walks the whole text, noting where each envelope value lies, and only then
 * judges the envelope, so a syntax error wins over a protocol error and the id can be read before
 * most complaints are made. Params and results are copied out as text without being decoded. The
 * writers splice such text in unchecked, so it must already be well-formed JSON.
 */
#include "jsonrpc/message.hpp"

#include <limits>

#include <fmt/format.h>

namespace tarnwick::jsonrpc {

// Found by argument-dependent lookup when an error object is read.
constexpr auto json_schema(json::tag_t<Error>) {
  return json::record<Error>("Error", json::required("code", &Error::code),
                             json::required("message", &Error::message),
                             json::optional("data", &Error::data));
}

namespace {

// One member of the envelope: where its value's text lies.
struct Slice {
  bool present = false;
  std::string_view text;
  int first = 0;  // the value's first byte
};

struct Envelope {
  Slice jsonrpc, id, method, params, result, error;
};

// The envelope member named `key`, or nullptr for one this layer ignores.
Slice* member(Envelope& envelope, std::string_view key) {
  if (key == "jsonrpc") return &envelope.jsonrpc;
  if (key == "id") return &envelope.id;
  if (key == "method") return &envelope.method;
  if (key == "params") return &envelope.params;
  if (key == "result") return &envelope.result;
  if (key == "error") return &envelope.error;
  return nullptr;
}

// Reads the id's text; nullopt for null or a type an id cannot have.
std::optional<Id> read_id(const Slice& slice) {
  if (slice.first == '"') {
    auto text = json::read<std::string>(slice.text);
    if (text) return Id(std::move(*text));
    return std::nullopt;
  }
  if (slice.first == '-' || (slice.first >= '0' && slice.first <= '9')) {
    // A number that does not read as a 64-bit integer, such as 1.5, falls through to nullopt, and
    // parse_message() then refuses the message rather than rounding the id.
    auto number = json::read<std::int64_t>(slice.text);
    if (number) return Id(*number);
  }
  return std::nullopt;
}

// The reason is used twice: as the data of the error sent to the peer, and as the text for local
// reports.
Rejected reject(std::optional<Id> id, std::string reason) {
  return Rejected{Error::invalid_request(reason), std::move(id), reason};
}

}  // namespace

std::string Id::to_json() const {
  // The JSON type is kept, so the number 7 and the string "7" stay distinct ids for the peer.
  if (is_number()) return std::to_string(number());
  std::string out;
  json::append_quoted(out, text());
  return out;
}

std::expected<RawJson, json::JsonFailure> RawJson::parse(std::string text) {
  json::Reader reader(text);
  // finish() refuses anything but white space after the value, so `1 2` fails. Surrounding white
  // space is kept in the stored text.
  if (!reader.skip_value() || !reader.finish()) return std::unexpected(reader.take_failure());
  return RawJson(std::move(text));
}

Error Error::parse_error(std::string detail) { return {kParseError, "Parse error", Json(detail)}; }
Error Error::invalid_request(std::string detail) {
  return {kInvalidRequest, "Invalid Request", Json(detail)};
}
Error Error::invalid_params(std::string detail) {
  return {kInvalidParams, "Invalid params", Json(detail)};
}
Error Error::internal_error(std::string detail) {
  return {kInternalError, "Internal error", Json(detail)};
}

// Code -32600 with message `Invalid Request` and string data `x` gives `Invalid Request: "x"`;
// with an empty message it gives `-32600: "x"`.
std::string Error::display() const {
  std::string text = message.empty() ? std::to_string(code) : message;
  if (data) text += ": " + json::write_pretty(*data);
  return text;
}

std::string Error::to_json() const {
  // Doubled braces are fmt's escape for a single one, so code 5 gives `{"code":5,"message":`.
  std::string out = fmt::format(R"({{"code":{},"message":)", code);
  json::append_quoted(out, message);
  // Data holding a JSON null are still written, as `"data":null`; only an absent optional leaves
  // the member out.
  if (data) {
    out += R"(,"data":)";
    out += json::write(*data);
  }
  out += '}';
  return out;
}

Incoming parse_message(std::string_view text) {
  json::Reader reader(text);
  reader.skip_whitespace();
  if (reader.peek() == '[') {
    // The array is read to its end first, so a broken one is a parse error and only a well-formed
    // one is refused as a batch.
    if (!reader.skip_value() || !reader.finish()) {
      auto failure = reader.take_failure();
      return Rejected{Error::parse_error(failure.display()), std::nullopt, failure.display()};
    }
    return reject(std::nullopt, "batch messages are not supported");
  }
  Envelope envelope;
  std::string duplicate;
  bool is_object = reader.peek() == '{';
  bool read_ok;
  if (is_object) {
    read_ok = reader.begin_object();
    bool first = true;
    std::string_view key;
    while (read_ok) {
      const auto step = reader.next_member(first, key);
      if (step == json::Reader::Step::end) break;
      if (step == json::Reader::Step::fail) {
        read_ok = false;
        break;
      }
      Slice* slot = member(envelope, key);
      // Only noted here and refused after the walk, when the id is known and the answer can carry
      // it. The later value overwrites the earlier one: with `"id":1,"id":2` the refusal carries
      // id 2.
      if (slot != nullptr && slot->present && duplicate.empty()) duplicate = key;
      if (!reader.colon()) {
        read_ok = false;
        break;
      }
      reader.skip_whitespace();
      // Taken after the white space, so the slice for `"id": 7` is just `7`. Slices are views into
      // `text`, so what outlives this function must be copied out of them.
      const std::size_t start = reader.offset();
      const int first_byte = reader.peek();
      if (!reader.skip_value()) {
        read_ok = false;
        break;
      }
      if (slot != nullptr) {
        *slot = Slice{true, text.substr(start, reader.offset() - start), first_byte};
      }
    }
    read_ok = read_ok && reader.finish();
  } else {
    // A bare value is still read whole, which makes `42` an invalid request but `4x` a parse
    // error.
    read_ok = reader.skip_value() && reader.finish();
  }
  if (!read_ok) {
    auto failure = reader.take_failure();
    return Rejected{Error::parse_error(failure.display()), std::nullopt, failure.display()};
  }
  if (!is_object) return reject(std::nullopt, "a message must be a JSON object");

  std::optional<Id> id;
  if (envelope.id.present) id = read_id(envelope.id);
  // The text is known to be well-formed by now, and null is the only JSON value that starts with
  // n, so the first byte decides.
  const bool id_is_null = envelope.id.present && envelope.id.first == 'n';
  if (envelope.id.present && !id && !id_is_null) {
    return reject(std::nullopt, "`id` must be a string or an integer");
  }
  if (!duplicate.empty()) return reject(id, fmt::format("duplicate member `{}`", duplicate));
  // The raw text is compared, quotation marks included, so the number 2.0 is refused, and so is
  // the string spelled with escapes.
  if (!envelope.jsonrpc.present || envelope.jsonrpc.text != R"("2.0")") {
    Rejected rejected = reject(id, R"(`jsonrpc` must be "2.0")");
    // Something without a method that carries an id is taken for a broken
    // response: it is reported, not answered.
    if (!envelope.method.present && id) rejected.answer.reset();
    return rejected;
  }

  if (envelope.method.present) {
    if (envelope.method.first != '"') return reject(id, "`method` must be a string");
    // A null id leaves `id` empty, so without this check the message would pass for a notification
    // below and the peer would get no answer.
    if (id_is_null) return reject(std::nullopt, "a request's `id` must not be null");
    if (envelope.result.present || envelope.error.present) {
      return reject(id, "a request carries neither `result` nor `error`");
    }
    std::optional<RawJson> params;
    if (envelope.params.present) {
      if (envelope.params.first != '{' && envelope.params.first != '[') {
        return reject(id, "`params` must be an object or an array");
      }
      // The walk above has already checked this text, so it needs no second parse.
      params = RawJson::trusted(std::string(envelope.params.text));
    }
    auto method = json::read<std::string>(envelope.method.text);
    if (id) return Request{std::move(*id), std::move(*method), std::move(params)};
    return Notification{std::move(*method), std::move(params)};
  }

  // A response, or something that cannot be one.
  if (!envelope.id.present) {
    return reject(std::nullopt, "a message without `method` must be a response with an `id`");
  }
  // For faulty responses: the answer stays empty so that nothing is sent back, while the id is
  // kept to name the call that failed.
  auto broken = [&](std::string reason) {
    return Rejected{std::nullopt, id, std::move(reason)};
  };
  // Equal flags mean that both members are present or that both are missing; past this point
  // exactly one is there.
  if (envelope.result.present == envelope.error.present) {
    return broken("a response carries exactly one of `result` and `error`");
  }
  if (envelope.result.present) {
    // Without an id there is no call this result could be matched to.
    if (!id) return broken("a result for the null id");
    return Response{std::move(*id), RawJson::trusted(std::string(envelope.result.text))};
  }
  auto error = json::read<Error>(envelope.error.text);
  if (!error) return broken(fmt::format("malformed `error`: {}", error.error().message()));
  if (!id) {
    // The peer could not read something we sent and could not tell what.
    return Rejected{std::nullopt, std::nullopt,
                    fmt::format("the peer refused a message: {}", error->display())};
  }
  return Response{std::move(*id), std::unexpected(std::move(*error))};
}

namespace {

// `"method":...[,"params":...]}`, the end both requests and notifications share.
void append_call(std::string& out, std::string_view method, const RawJson* params) {
  out += R"("method":)";
  json::append_quoted(out, method);
  if (params != nullptr) {
    out += R"(,"params":)";
    out += params->text();
  }
  out += '}';
}

}  // namespace

// Id 7, method `ping` and null params give `{"jsonrpc":"2.0","id":7,"method":"ping"}`; a null
// pointer leaves the params member out altogether.
std::string request_text(const Id& id, std::string_view method, const RawJson* params) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id.to_json();
  out += ',';
  append_call(out, method, params);
  return out;
}

std::string notification_text(std::string_view method, const RawJson* params) {
  std::string out;
  out.reserve(32 + method.size() + (params != nullptr ? params->text().size() : 0));
  out += R"({"jsonrpc":"2.0",)";
  append_call(out, method, params);
  return out;
}

void begin_notification(std::string& out, std::string_view method) {
  out += R"({"jsonrpc":"2.0","method":)";
  json::append_quoted(out, method);
  out += R"(,"params":)";
}

std::string result_text(const Id& id, const RawJson& result) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id.to_json();
  out += R"(,"result":)";
  // The text goes in verbatim, so a default RawJson yields `"result":null`, which keeps the member
  // that a response must have.
  out += result.text();
  out += '}';
  return out;
}

std::string error_text(const std::optional<Id>& id, const Error& error) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id ? id->to_json() : std::string("null");
  out += R"(,"error":)";
  out += error.to_json();
  out += '}';
  return out;
}

}  // namespace tarnwick::jsonrpc
