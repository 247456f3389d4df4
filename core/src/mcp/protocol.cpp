/*
 * Holds the checks and the text rendering applied to protocol records once they have been parsed.
 * The two check functions return a description of the first fault instead of throwing, and
 * `render_tool_result` assumes its input has passed `check_tool_result`. None of them changes its
 * input or keeps state.
 */
#include "mcp/protocol.hpp"

#include <array>

#include <fmt/format.h>

namespace tarnwick::mcp {

// Compares whole strings for equality; a newer or older version is not accepted by ordering.
bool is_supported_protocol_version(std::string_view version) {
  // Every version since the first keeps "tools/list" and "tools/call" as read here.
  static constexpr std::array<std::string_view, 4> kSupported = {kProtocolVersion, "2025-06-18",
                                                                 "2025-03-26", "2024-11-05"};
  for (auto supported : kSupported) {
    if (version == supported) return true;
  }
  return false;
}

std::string render_tool_result(const ToolCallResult& result) {
  std::string text;
  // A flag rather than a test for empty `text`: an empty first item still gets its separator, so
  // "" and "a" render as "\na".
  bool first = true;
  for (const auto& item : result.content) {
    if (!first) text += '\n';
    first = false;
    std::visit(
        [&text](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, ContentItem::Text>) {
            text += value.text;
          } else if constexpr (std::is_same_v<T, ContentItem::Image>) {
            text += fmt::format("[image: {}]", value.mime_type);
          } else if constexpr (std::is_same_v<T, ContentItem::Audio>) {
            text += fmt::format("[audio: {}]", value.mime_type);
          } else if constexpr (std::is_same_v<T, ContentItem::Resource>) {
            const auto& resource = value.resource;
            // Text wins when a resource has both. The other branch does not look at `blob`, so a
            // resource with neither would be shown as a blob.
            if (resource.text) {
              text += *resource.text;
            } else {
              text += fmt::format("[blob: {} ({})]", resource.uri,
                                  resource.mime_type.value_or("unknown"));
            }
          } else {
            text += fmt::format("[resource: {}]", value.uri);
          }
        },
        item.value);
  }
  return text;
}

// The declared field accepts any JSON value, so the object rule is enforced here. One bad tool
// faults the whole page.
std::optional<std::string> check_tool_page(const ToolPage& page) {
  for (const auto& tool : page.tools) {
    if (!tool.input_schema.is_object()) {
      return fmt::format("the inputSchema of tool `{}` is not an object", tool.name);
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_tool_result(const ToolCallResult& result) {
  for (const auto& item : result.content) {
    const auto* resource = std::get_if<ContentItem::Resource>(&item.value);
    // Tests presence, not content: an empty text or blob passes. Other kinds of item give a null
    // pointer and are skipped.
    if (resource != nullptr && !resource->resource.text && !resource->resource.blob) {
      return fmt::format("the embedded resource {} has neither text nor blob",
                         resource->resource.uri);
    }
  }
  return std::nullopt;
}

}  // namespace tarnwick::mcp
