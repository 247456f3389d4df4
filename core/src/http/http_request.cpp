/*
 * Looks up and checks header lists, both by one pass from front to back that stops at the first
 * hit. Name comparison folds ASCII letters only, so the process locale has no effect on it.
 */
#include "http/http_request.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tarnwick::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters from b as a holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
           };
           return lower(x) == lower(y);
         });
}

// RFC 9110 token characters.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

// The result is a view into the list's own string: it dangles once the list is destroyed or that
// entry changes.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<HttpFailure> validate_headers(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
      // The name itself may be the smuggled text, so it is not shown either.
      return HttpFailure::invalid_request("invalid header name");
    }
    // The length 3 is explicit because the literal holds a NUL, at which a plain C string would
    // end.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return HttpFailure::invalid_request(
          fmt::format("invalid value for header \"{}\": it holds a line break or NUL byte", name));
    }
  }
  return std::nullopt;
}

}  // namespace tarnwick::http
