// The canonical text of a JSON value, used to key remembered decisions so
// that the same arguments written with other spacing or member order share
// one key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::permission {

// Compact JSON with object members sorted by name (byte order), a repeated
// member keeping its last value, integers that fit 64 bits in decimal and
// every other number as the shortest double form. Absent when `text` is not
// one JSON value.
std::optional<std::string> canonical_json(std::string_view text);

}  // namespace tarnwick::permission
