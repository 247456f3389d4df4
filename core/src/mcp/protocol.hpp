// The Model Context Protocol as this client speaks it: the version, the
// records of "initialize", "tools/list" and "tools/call", read strictly with
// json/schema.hpp declarations, and the rendering of a tool result as text.
//
// Only what the client uses is kept: a tool's title, output schema and
// annotations, content annotations and image, audio and blob data are
// skipped while reading (checked as JSON, never copied).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace tarnwick::mcp {

using Json = nlohmann::ordered_json;

// The version the client asks for in "initialize".
inline constexpr std::string_view kProtocolVersion = "2025-11-25";
// Versions whose "tools/list" and "tools/call" this client reads; a server
// that answers "initialize" with another is refused.
bool is_supported_protocol_version(std::string_view version);

// The client's own name and version in "clientInfo".
inline constexpr std::string_view kClientName = "tarnwick-mcp";
inline constexpr std::string_view kClientVersion = "0.1.0";

// The part of the "initialize" result the client reads.
struct InitializeResult {
  std::string protocol_version;
};

// One tool of a "tools/list" page.
struct McpTool {
  std::string name;
  std::optional<std::string> description;
  Json input_schema;  // a JSON object, checked after reading
};

struct ToolPage {
  std::vector<McpTool> tools;
  std::optional<std::string> next_cursor;
};

// One item of a tool result's "content".
struct ContentItem {
  struct Text {
    std::string text;
  };
  struct Image {
    std::string mime_type;
  };
  struct Audio {
    std::string mime_type;
  };
  // The contents of an embedded resource: text, or a blob.
  struct ResourceContents {
    std::string uri;
    std::optional<std::string> mime_type;
    std::optional<std::string> text;
    std::optional<std::string> blob;
  };
  struct Resource {
    ResourceContents resource;
  };
  struct ResourceLink {
    std::string uri;
  };
  std::variant<Text, Image, Audio, Resource, ResourceLink> value;
};

// The result of "tools/call". A missing "content" reads as empty, a missing
// "isError" as false; "structuredContent" is kept but not used.
struct ToolCallResult {
  std::vector<ContentItem> content;
  std::optional<Json> structured_content;
  bool is_error = false;
};

// The result as text: each content item as its own text, joined by "\n".
// Text as it is; an image "[image: {mime}]", audio "[audio: {mime}]"; an
// embedded resource its text, or "[blob: {uri} ({mime or unknown})]"; a
// resource link "[resource: {uri}]". Data is never copied into the text.
std::string render_tool_result(const ToolCallResult& result);

// Checks what the schema cannot: a tool's input schema is an object and an
// embedded resource carries text or a blob. The first fault, or nothing.
std::optional<std::string> check_tool_page(const ToolPage& page);
std::optional<std::string> check_tool_result(const ToolCallResult& result);

// Declarations for json/schema.hpp (found by argument-dependent lookup).
constexpr auto json_schema(json::tag_t<InitializeResult>) {
  return json::record<InitializeResult>(
      "InitializeResult", json::required("protocolVersion", &InitializeResult::protocol_version));
}

constexpr auto json_schema(json::tag_t<McpTool>) {
  return json::record<McpTool>("Tool", json::required("name", &McpTool::name),
                               json::optional("description", &McpTool::description),
                               json::required("inputSchema", &McpTool::input_schema));
}

constexpr auto json_schema(json::tag_t<ToolPage>) {
  return json::record<ToolPage>("ListToolsResult", json::required("tools", &ToolPage::tools),
                                json::optional("nextCursor", &ToolPage::next_cursor));
}

constexpr auto json_schema(json::tag_t<ContentItem::Text>) {
  return json::record<ContentItem::Text>("TextContent",
                                         json::required("text", &ContentItem::Text::text));
}
constexpr auto json_schema(json::tag_t<ContentItem::Image>) {
  return json::record<ContentItem::Image>(
      "ImageContent", json::required("mimeType", &ContentItem::Image::mime_type));
}
constexpr auto json_schema(json::tag_t<ContentItem::Audio>) {
  return json::record<ContentItem::Audio>(
      "AudioContent", json::required("mimeType", &ContentItem::Audio::mime_type));
}
constexpr auto json_schema(json::tag_t<ContentItem::ResourceContents>) {
  using R = ContentItem::ResourceContents;
  return json::record<R>("ResourceContents", json::required("uri", &R::uri),
                         json::optional("mimeType", &R::mime_type),
                         json::optional("text", &R::text), json::optional("blob", &R::blob));
}
constexpr auto json_schema(json::tag_t<ContentItem::Resource>) {
  return json::record<ContentItem::Resource>(
      "EmbeddedResource", json::required("resource", &ContentItem::Resource::resource));
}
constexpr auto json_schema(json::tag_t<ContentItem::ResourceLink>) {
  return json::record<ContentItem::ResourceLink>(
      "ResourceLink", json::required("uri", &ContentItem::ResourceLink::uri));
}
constexpr auto json_schema(json::tag_t<ContentItem>) {
  using C = ContentItem;
  return json::tagged<C>("ContentBlock", "type", &C::value, json::alternative<C::Text>("text"),
                         json::alternative<C::Image>("image"), json::alternative<C::Audio>("audio"),
                         json::alternative<C::Resource>("resource"),
                         json::alternative<C::ResourceLink>("resource_link"));
}

constexpr auto json_schema(json::tag_t<ToolCallResult>) {
  return json::record<ToolCallResult>(
      "CallToolResult", json::defaulted("content", &ToolCallResult::content),
      json::optional("structuredContent", &ToolCallResult::structured_content),
      json::defaulted("isError", &ToolCallResult::is_error));
}

}  // namespace tarnwick::mcp
