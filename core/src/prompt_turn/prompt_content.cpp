/*
 * Converts the JSON blocks of a client's prompt into the content blocks of a user message.
 * prompt_to_message_parts walks the list in order and convert_block picks the conversion by
 * "type", fetching each required field through string_member. The first block that fails ends the
 * conversion with its error, and the parts made so far are dropped.
 */
#include <fmt/format.h>

#include "prompt_turn/prompt_turn.hpp"

namespace tarnwick::prompt_turn {

namespace {

// `index` counts from 0: a second block without its text reads "invalid prompt content: block 1:
// missing field `text`".
CoreError invalid_content(std::size_t index, std::string_view why) {
  return CoreError::invalid_argument(fmt::format("invalid prompt content: block {}: {}", index, why));
}

// The string member `key` of a block, or the reason it is missing.
Result<std::string> string_member(const nlohmann::json& block, std::size_t index, const char* key) {
  auto found = block.find(key);
  if (found == block.end()) return std::unexpected(invalid_content(index, fmt::format("missing field `{}`", key)));
  if (!found->is_string()) {
    return std::unexpected(invalid_content(index, fmt::format("field `{}` is not a string", key)));
  }
  return found->get<std::string>();
}

Result<ContentBlock> convert_block(const nlohmann::json& block, std::size_t index) {
  // Checked before any lookup, since find on a non-object returns end() and would report a missing
  // `type` instead.
  if (!block.is_object()) return std::unexpected(invalid_content(index, "not an object"));
  auto type = string_member(block, index, "type");
  if (!type) return std::unexpected(std::move(type.error()));

  if (*type == "text") {
    auto text = string_member(block, index, "text");
    if (!text) return std::unexpected(std::move(text.error()));
    return ContentBlock::Text{std::move(*text)};
  }
  if (*type == "image") {
    auto data = string_member(block, index, "data");
    if (!data) return std::unexpected(std::move(data.error()));
    auto mime_type = string_member(block, index, "mimeType");
    if (!mime_type) return std::unexpected(std::move(mime_type.error()));
    // Both strings go on as received; neither the data's encoding nor the MIME type is checked
    // here.
    return ContentBlock::Image{std::move(*data), std::move(*mime_type)};
  }
  if (*type == "resource_link") {
    auto name = string_member(block, index, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto uri = string_member(block, index, "uri");
    if (!uri) return std::unexpected(std::move(uri.error()));
    return ContentBlock::Text{fmt::format("[referenced resource: {} ({})]", *name, *uri)};
  }
  if (*type == "audio") return std::unexpected(CoreError::invalid_argument("audio prompt content is not supported"));
  if (*type == "resource") {
    return std::unexpected(CoreError::invalid_argument("embedded resource prompt content is not supported"));
  }
  return std::unexpected(invalid_content(index, fmt::format("unknown type `{}`", *type)));
}

}  // namespace

// An empty list succeeds and gives no parts.
Result<std::vector<ContentBlock>> prompt_to_message_parts(const nlohmann::json& prompt_blocks) {
  if (!prompt_blocks.is_array()) return std::unexpected(CoreError::invalid_argument("invalid prompt content: not a list"));
  std::vector<ContentBlock> parts;
  parts.reserve(prompt_blocks.size());
  for (std::size_t i = 0; i < prompt_blocks.size(); ++i) {
    auto part = convert_block(prompt_blocks[i], i);
    if (!part) return std::unexpected(std::move(part.error()));
    parts.push_back(std::move(*part));
  }
  return parts;
}

}  // namespace tarnwick::prompt_turn
