// The bridge's messages between page and backend, the same in the window and
// in the bridge harness.
//
// Up, one request: {"id":N,"cmd":"name","args":{...}} ("args" may be left
// out: no arguments). Down, in one ordered stream: {"id":N,"ok":value} or
// {"id":N,"err":error} for a request's answer, {"event":"name","payload":value}
// for an event. A malformed request is answered, never dropped: with its id
// when one could be read, else with "id":null.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"

namespace tarnwick::dispatch {

struct BridgeRequest {
  commands::Json id;  // echoed back as sent
  std::string cmd;
  commands::Json args;  // always an object
};

struct MalformedRequest {
  commands::Json id;  // null when none could be read
  std::string text;   // the answer's error text
};

std::expected<BridgeRequest, MalformedRequest> parse_bridge_request(std::string_view text);

// The answer's message. A result given as text is taken as it is (it is the
// JSON writer's) and becomes the message in place.
std::string answer_message(const commands::Json& id, commands::Answer answer);

// `payload_json` is already JSON text; it is checked, not trusted: a payload
// that is not one JSON value is sent as null.
std::string event_message(std::string_view event, std::string_view payload_json);

}  // namespace tarnwick::dispatch
