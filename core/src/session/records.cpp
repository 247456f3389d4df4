/*
 * Converts conversation records to and from JSON text and derives session titles. The schemas in
 * the header drive json::read and json::write_to, which handle ids, times and paths through the
 * parse and format functions here. Failures travel back as std::expected values, so callers must
 * check before using a result.
 */
#include "session/records.hpp"

#include <fmt/format.h>

#include "json/json.hpp"
#include "text/utf8.hpp"

namespace tarnwick {

namespace record_codecs {

std::expected<Uuid, std::string> parse_uuid(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return std::unexpected(fmt::format("UUID parsing failed: {}", id.error()));
  return *id;
}

std::string format_uuid(const Uuid& id) { return id.to_string(); }

std::expected<UtcDateTime, std::string> parse_time(std::string_view text) { return UtcDateTime::parse_rfc3339(text); }

std::string format_time(const UtcDateTime& time) { return time.to_rfc3339(); }

// Accepts every text, even an empty one, without checking that the path exists; the fallible
// return type matches the other parsers.
std::expected<std::filesystem::path, std::string> parse_path(std::string_view text) {
  return std::filesystem::path(text);
}

std::expected<std::string, std::string> format_path(const std::filesystem::path& path) {
  // The JSON writer would quietly replace bad bytes; a path written that way
  // would name another directory when read back.
  if (!text::is_valid_utf8(path.native())) return std::unexpected("path contains invalid UTF-8 characters");
  return path.native();
}

}  // namespace record_codecs

Result<std::string> Message::to_json_line() const {
  std::string line;
  // On failure the partly filled buffer is dropped and the JSON failure becomes a core error.
  if (auto written = json::write_to(line, *this); !written) {
    return std::unexpected(json::to_core_error(std::move(written.error())));
  }
  return line;
}

std::expected<Message, json::JsonFailure> Message::from_json(std::string_view text) {
  return json::read<Message>(text);
}

std::expected<ConversationEnvelope, json::JsonFailure> ConversationEnvelope::from_json(std::string_view text) {
  return json::read<ConversationEnvelope>(text);
}

std::expected<std::string, json::JsonFailure> ConversationEnvelope::to_json() const {
  std::string bytes;
  if (auto written = json::write_to(bytes, *this, json::Style::pretty); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return bytes;
}

void ConversationMeta::derive_title(const Message& message) {
  // A title that is present but empty still counts as set.
  if (title.has_value() || message.role != Role::user) return;
  std::string joined;
  for (const ContentBlock& block : message.content) {
    if (const auto* text_block = std::get_if<ContentBlock::Text>(&block.value)) joined += text_block->text;
  }
  // An image-only message leaves the title unset, so a later user message can still supply it.
  if (joined.empty()) return;
  // Counts scalars, not bytes: 100 two-byte letters are cut to 80, which is 160 bytes.
  title = std::string(text::truncate_scalars(joined, kTitleScalars));
}

}  // namespace tarnwick
