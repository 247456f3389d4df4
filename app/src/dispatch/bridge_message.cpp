#include "dispatch/bridge_message.hpp"

#include <fmt/format.h>

#include "json/json.hpp"
#include "json/size_hint.hpp"

namespace tarnwick::dispatch {

using commands::Json;

std::expected<BridgeRequest, MalformedRequest> parse_bridge_request(std::string_view text) {
  auto value = json::read_value(text);
  if (!value) return std::unexpected(MalformedRequest{nullptr, fmt::format("malformed request: {}", value.error().display())});
  if (!value->is_object()) return std::unexpected(MalformedRequest{nullptr, "malformed request: not an object"});
  Json id = value->contains("id") ? (*value)["id"] : Json(nullptr);
  if (!id.is_number_integer() && !id.is_string())
    return std::unexpected(MalformedRequest{nullptr, "malformed request: \"id\" must be a number or a string"});
  auto cmd = value->find("cmd");
  if (cmd == value->end() || !cmd->is_string())
    return std::unexpected(MalformedRequest{id, "malformed request: \"cmd\" must be a string"});
  Json args = Json::object();
  if (auto found = value->find("args"); found != value->end() && !found->is_null()) {
    if (!found->is_object()) return std::unexpected(MalformedRequest{id, "malformed request: \"args\" must be an object"});
    args = std::move(*found);
  }
  return BridgeRequest{std::move(id), cmd->get<std::string>(), std::move(args)};
}

std::string answer_message(const Json& id, const commands::Answer& answer) {
  // Written around the answer rather than from a message object holding it: a
  // session's history can be tens of megabytes, not to be copied again.
  const Json& value = answer ? *answer : answer.error();
  std::string message;
  message.reserve(json::compact_size_hint(id) + json::compact_size_hint(value) + 16);
  message = "{\"id\":";
  json::Writer(message, json::Style::compact).value(id);
  message += answer ? ",\"ok\":" : ",\"err\":";
  json::Writer(message, json::Style::compact).value(value);
  message += '}';
  return message;
}

std::string event_message(std::string_view event, std::string_view payload_json) {
  auto payload = json::read_value(payload_json);
  Json message = Json::object();
  message["event"] = std::string(event);
  message["payload"] = payload ? std::move(*payload) : Json(nullptr);
  return json::write(message);
}

}  // namespace tarnwick::dispatch
