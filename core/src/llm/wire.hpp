// What the clients' wire formats share: rules that two or more of the APIs
// apply alike when a conversation goes out or a reply comes back, written once
// so that the clients cannot drift apart on them.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "llm/provider.hpp"
#include "session/records.hpp"

namespace tarnwick::llm {

// `api_base` without its trailing "/" characters, so that the client's path
// can follow it with one "/". Borrows from `api_base`.
std::string_view without_trailing_slashes(std::string_view api_base);

// A tool-call id for a call the server sent without one: "call_" and the 32
// lower-case hex digits of a new random UUID, unique per call.
std::string new_tool_call_id();

// A streamed call's arguments as stored: "{}" when they are blank (empty or
// only white space), since a call without arguments still takes an object;
// anything else unchanged, valid JSON or not.
std::string arguments_or_empty_object(std::string arguments);

// The system text of a conversation, for the APIs that take it apart from the
// messages (Anthropic and Gemini): per system message the texts of its text
// blocks joined without separator, empty results dropped, the rest joined by
// a blank line. Empty when nothing remains.
std::string system_text(std::span<const SharedMessage> messages);

// A tool use's stored arguments as the object the Anthropic and Gemini APIs
// want for its input: the arguments when they hold a JSON object, {} for
// anything else (other JSON values, text that is not JSON, an empty text).
nlohmann::ordered_json tool_input_object(std::string_view arguments);

}  // namespace tarnwick::llm
