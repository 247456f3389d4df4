// The standard reason phrases of HTTP status codes, for texts that show a
// status to a person.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::http {

// "Unauthorized" for 401; "<unknown status code>" for a status that has no
// standard phrase.
std::string_view reason_phrase(unsigned status);

// The number, a space and its phrase: "401 Unauthorized", "599 <unknown status code>".
std::string status_with_reason(unsigned status);

}  // namespace tarnwick::http
