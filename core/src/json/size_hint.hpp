// How long a value's compact text will be, for writers of long answers that
// reserve their output first.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>

namespace tarnwick::json {

// The length the compact text of `value` takes, slightly overestimated
// (escapes are guessed, not counted: one in 17 bytes is covered). Reserved
// before a long text is written (a session's history answers tens of
// megabytes), its bytes are copied and faulted in once instead of once per
// doubling of the output.
std::size_t compact_size_hint(const nlohmann::ordered_json& value);

}  // namespace tarnwick::json
