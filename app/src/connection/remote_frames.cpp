/*
 * Translates between WebSocket text and the message texts the bridge's channels carry. Incoming
 * text is scanned for nesting depth, parsed in either its array or its object form, then sorted by
 * channel name, with an agent frame's data written back out as JSON text. Outgoing text passes the
 * same depth check and a full parse before it is wrapped. Nothing is kept between calls, and bad
 * input comes back as InvalidFrame or nullopt.
 */
#include "connection/remote_frames.hpp"

#include <nlohmann/json.hpp>

#include <unordered_map>

#include "json/json.hpp"
#include "json/reader.hpp"

namespace tarnwick {
namespace {

constexpr std::string_view kChannel = "channel";
constexpr std::string_view kData = "data";

std::optional<nlohmann::ordered_json> read_bounded(std::string_view text) {
  if (!json_nesting_within(text, kRemoteJsonMaxDepth)) return std::nullopt;
  auto value = json::read_value(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The string test must come first, since get_ref throws on another type. The data may be any JSON
// value.
IncomingFrame classify(const nlohmann::ordered_json& channel, const nlohmann::ordered_json& data) {
  if (!channel.is_string()) return InvalidFrame{};
  const auto& name = channel.get_ref<const std::string&>();
  if (name == "agent") return AgentFrame{json::write(data)};
  if (name == "fs") return FsFrame{};
  return InvalidFrame{};
}

}  // namespace

// Runs before any parsing, because the readers recurse once per level. With max_depth 2, "[[1]]"
// passes and "[[[1]]]" stops at its third bracket. Bracket kinds are not matched; malformed text
// is left to the parser.
bool json_nesting_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Levels below keep_last.first refuse a repeated key, levels up to keep_last.last let the last
// value win, and deeper ones go to the reader's own read_value.
bool read_value_keeping_last(json::Reader& reader, nlohmann::ordered_json& out, KeepLast keep_last, int depth) {
  if (depth > keep_last.last) return reader.read_value(out);
  reader.skip_whitespace();
  if (reader.peek() == '[') {
    if (!reader.begin_array()) return false;
    out = nlohmann::ordered_json::array();
    bool first = true;
    for (;;) {
      const json::Reader::Step step = reader.next_element(first);
      if (step != json::Reader::Step::item) return step == json::Reader::Step::end;
      if (!read_value_keeping_last(reader, out.emplace_back(), keep_last, depth + 1)) return false;
    }
  }
  if (reader.peek() != '{') return reader.read_value(out);
  if (!reader.begin_object()) return false;
  out = nlohmann::ordered_json::object();
  // Appending to the underlying vector avoids the linear key search of ordered_json's own
  // insertion.
  auto& members = static_cast<nlohmann::ordered_json::object_t::Container&>(
      *out.get_ptr<nlohmann::ordered_json::object_t*>());
  // Where each key stands, so that a large object is not searched per key.
  std::unordered_map<std::string, std::size_t> places;
  bool first = true;
  std::string_view key;
  for (;;) {
    const json::Reader::Step step = reader.next_member(first, key);
    if (step != json::Reader::Step::item) return step == json::Reader::Step::end;
    auto [place, fresh] = places.try_emplace(std::string(key), members.size());
    if (!fresh && depth < keep_last.first) return reader.fail_duplicate(key);
    if (!reader.colon()) return false;
    if (fresh) members.emplace_back(place->first, nullptr);
    // A repeated key overwrites its value in place: {"a":1,"b":2,"a":3} gives a=3, then b=2. An
    // index stays valid when the vector grows.
    if (!read_value_keeping_last(reader, members[place->second].second, keep_last, depth + 1)) return false;
  }
}

IncomingFrame decode_incoming_frame(std::string_view text) {
  if (!json_nesting_within(text, kRemoteJsonMaxDepth)) return InvalidFrame{};
  // A key repeated inside the data is the message's business (it keeps its
  // last value); only a repeated "channel" or "data" leaves the frame unclear.
  json::Reader reader(text);
  reader.skip_whitespace();
  if (reader.peek() == '[') {
    nlohmann::ordered_json frame;
    // The enclosing array takes up one level, so data sits one deeper than in the object form,
    // hence 2 here and 1 there.
    if (!read_value_keeping_last(reader, frame, {2, kRemoteJsonMaxDepth}) || !reader.finish() || frame.size() != 2)
      return InvalidFrame{};
    return classify(frame[0], frame[1]);
  }
  if (reader.peek() != '{' || !reader.begin_object()) return InvalidFrame{};
  std::optional<nlohmann::ordered_json> channel;
  std::optional<nlohmann::ordered_json> data;
  bool first = true;
  std::string_view key;
  for (;;) {
    const json::Reader::Step step = reader.next_member(first, key);
    if (step == json::Reader::Step::fail) return InvalidFrame{};
    if (step == json::Reader::Step::end) break;
    auto* slot = key == kChannel ? &channel : key == kData ? &data : nullptr;
    if (!reader.colon()) return InvalidFrame{};
    if (slot == nullptr) {
      // Unknown members are ignored, even when repeated.
      if (!reader.skip_value()) return InvalidFrame{};
    } else if (slot->has_value() || !read_value_keeping_last(reader, slot->emplace(), {1, kRemoteJsonMaxDepth})) {
      return InvalidFrame{};
    }
  }
  // A member that is present but null still counts as given; only an absent one fails here.
  if (!reader.finish() || !channel || !data) return InvalidFrame{};
  return classify(*channel, *data);
}

std::optional<std::string> encode_agent_frame(std::string_view message) {
  auto value = read_bounded(message);
  if (!value) return std::nullopt;
  std::string frame = R"({"channel":"agent","data":)";
  json::Writer(frame, json::Style::compact).value(*value);
  frame += '}';
  return frame;
}

}  // namespace tarnwick
