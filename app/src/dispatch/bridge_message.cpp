#include "dispatch/bridge_message.hpp"

#include <fmt/format.h>

#include "json/json.hpp"
#include "json/size_hint.hpp"
#include "platform/large_text.hpp"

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

std::string answer_message(const Json& id, commands::Answer answer) {
  std::string head = "{\"id\":";
  json::Writer(head, json::Style::compact).value(id);
  head += answer ? ",\"ok\":" : ",\"err\":";
  // A result already written is wrapped where it lies: a session's history
  // is tens of megabytes, not to be copied into a fresh buffer again. Its
  // writer left room for the message, so the insertion only moves it along.
  if (auto* text = answer ? std::get_if<commands::JsonText>(&*answer) : nullptr) {
    std::string message = std::move(text->text);
    message.insert(0, head);
    message += '}';
    return message;
  }
  // Written around the value rather than from a message object holding it,
  // into one buffer sized first.
  const Json& value = answer ? std::get<Json>(*answer) : answer.error();
  std::string message;
  platform::reserve_large(message, head.size() + json::compact_size_hint(value) + 1);
  message += head;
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
