/*
 * Fills in a tool's definition and maps its kind to the matching protocol text.
 */
#include "tool_api/tool.hpp"

#include <array>

namespace tarnwick::tools {

ToolDefinition make_tool_definition(std::string name, std::string description,
                                    nlohmann::ordered_json parameters) {
  ToolDefinition definition;
  definition.type = "function";
  definition.name = std::move(name);
  definition.description = std::move(description);
  definition.parameters = std::move(parameters);
  return definition;
}

std::string_view tool_kind_name(ToolKind kind) {
  // The order must follow the ToolKind values, since the enum value is the index: SwitchMode is 8
  // and picks "switch_mode".
  static constexpr std::array<std::string_view, 10> kNames = {
      "read", "edit", "delete", "move", "search", "execute", "think", "fetch", "switch_mode", "other"};
  const auto index = static_cast<std::size_t>(kind);
  // A value cast from outside the enum, such as 10, gives "other" instead of reading past the
  // array.
  return index < kNames.size() ? kNames[index] : kNames.back();
}

}  // namespace tarnwick::tools
