// What the model is told about one tool. It lives with the tool interface, not
// with the provider clients that send it, so code that only holds tools needs
// no model client (and none of its HTTP stack) to name it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick::tools {

// {type "function", name, description, parameters (a JSON Schema object,
// members in insertion order)}.
struct ToolDefinition {
  std::string type = "function";
  std::string name;
  std::string description;
  nlohmann::ordered_json parameters;  // the tool's JSON Schema object

  bool operator==(const ToolDefinition&) const = default;
};

}  // namespace tarnwick::tools
