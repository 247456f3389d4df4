// A parsed TOML value in the canonical JSON form that tomllib_canonical.py
// prints for Python's reader, so that the two can be compared as JSON: tables
// as objects, arrays as lists, scalars as {"type", "value"} with the value as
// text (floats by their IEEE bits, date-times to the microsecond).
#pragma once

#include <nlohmann/json.hpp>

#include "toml/value.hpp"

namespace tarnwick::toml::testing {

nlohmann::json canonical(const Value& value);

}  // namespace tarnwick::toml::testing
