#include "permission/canonical_json.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "json/writer.hpp"

namespace tarnwick::permission {

namespace {

// Deeper arguments than this are keyed by their text: the writer below
// recurses, and no real command line nests so far.
constexpr int kMaxDepth = 256;

// Shortest text that reads back to the same double, exponent without sign
// or padding ("1e300", "1.8446744073709552e19"), and ".0" after a whole
// number written without exponent ("100.0").
void append_double(std::string& out, double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (auto e = text.find('e'); e != std::string::npos) {
    std::string exponent = text.substr(e + 1);
    bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    text = text.substr(0, e + 1) + (negative ? "-" : "") + exponent;
  } else if (text.find('.') == std::string::npos) {
    text += ".0";
  }
  out += text;
}

// nlohmann::json keeps object members in a std::map, which orders names by
// unsigned byte comparison and keeps the last of repeated names.
void append_canonical(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        json::append_quoted(out, name);
        out += ':';
        append_canonical(out, member);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_canonical(out, element);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string: json::append_quoted(out, value.get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_float: append_double(out, value.get<double>()); return;
    default: out += "null"; return;
  }
}

}  // namespace

std::optional<std::string> canonical_json(std::string_view text) {
  bool too_deep = false;
  auto depth_check = [&too_deep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxDepth) too_deep = true;
    return !too_deep;
  };
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), depth_check,
                                               /*allow_exceptions=*/false);
  if (too_deep || value.is_discarded()) return std::nullopt;
  std::string out;
  append_canonical(out, value);
  return out;
}

}  // namespace tarnwick::permission
