#include "connection/remote_frames.hpp"

#include <nlohmann/json.hpp>

#include "json/json.hpp"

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

IncomingFrame classify(const nlohmann::ordered_json& channel, const nlohmann::ordered_json& data) {
  if (!channel.is_string()) return InvalidFrame{};
  const auto& name = channel.get_ref<const std::string&>();
  if (name == "agent") return AgentFrame{json::write(data)};
  if (name == "fs") return FsFrame{};
  return InvalidFrame{};
}

}  // namespace

bool json_nesting_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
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

IncomingFrame decode_incoming_frame(std::string_view text) {
  // The reader refuses a key given twice, "channel" and "data" included.
  auto frame = read_bounded(text);
  if (!frame) return InvalidFrame{};
  if (frame->is_array()) {
    if (frame->size() != 2) return InvalidFrame{};
    return classify((*frame)[0], (*frame)[1]);
  }
  if (!frame->is_object()) return InvalidFrame{};
  auto channel = frame->find(kChannel);
  auto data = frame->find(kData);
  if (channel == frame->end() || data == frame->end()) return InvalidFrame{};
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
