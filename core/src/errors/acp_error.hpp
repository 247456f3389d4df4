// The protocol form of a failure: a JSON-RPC 2.0 error object.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "errors/core_error.hpp"

namespace tarnwick {

struct AcpError {
  int code = 0;
  std::string message;
  nlohmann::ordered_json data;  // always present

  // {"code", "message", "data"} in that order.
  nlohmann::ordered_json to_json() const;
};

inline constexpr int kAcpResourceNotFound = -32002;
inline constexpr int kAcpInvalidParams = -32602;
inline constexpr int kAcpInternalError = -32603;

// Code -32603, message "Internal error", the text as the data string.
AcpError acp_internal_error(std::string text);

}  // namespace tarnwick
