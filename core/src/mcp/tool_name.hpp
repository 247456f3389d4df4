// The name under which an MCP tool is offered to the model: the server's name
// and the tool's name joined by two underscores ("{server_name}__{tool_name}"),
// reduced to what every provider accepts in a tool name.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::mcp {

// Server part: every character that is not an ASCII letter or digit becomes
// "_" (one per character, whatever its UTF-8 length). Tool part: the same,
// but "-" stays. Joined by "__"; a result starting with a digit gets a
// leading "_". A result longer than 64 characters keeps its first 55 and ends
// in "_" and the low 32 bits of the 64-bit FNV-1a hash of the unconverted
// "{server}__{tool}", as 8 lower-case hexadecimal digits: exactly 64.
std::string mcp_tool_name(std::string_view server, std::string_view tool);

}  // namespace tarnwick::mcp
