/*
 * Turns a parsed TOML value into JSON by recursion: containers become JSON containers, and each
 * scalar becomes a small object of type name and text. Putting the type beside the text keeps
 * integer 1 apart from the string "1".
 */
#include "toml/canonical.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

namespace tarnwick::toml::testing {

namespace {

nlohmann::json scalar(std::string_view type, std::string value) {
  return nlohmann::json{{"type", type}, {"value", std::move(value)}};
}

nlohmann::json datetime(const Datetime& dt) {
  std::string date = fmt::format("{:04}-{:02}-{:02}", dt.year, dt.month, dt.day);
  // Nanoseconds are cut to microseconds, not rounded: 999999999 gives 999999.
  std::string time =
      fmt::format("{:02}:{:02}:{:02}.{:06}", dt.hour, dt.minute, dt.second, dt.nanosecond / 1000);
  switch (dt.kind) {
    case Datetime::Kind::LocalDate:
      return scalar("date-local", date);
    case Datetime::Kind::LocalTime:
      return scalar("time-local", time);
    case Datetime::Kind::LocalDateTime:
      return scalar("datetime-local", date + "T" + time);
    case Datetime::Kind::OffsetDateTime: {
      // The sign is printed apart from the digits, so hours and minutes are taken from the
      // absolute value. An offset of -90 gives "-01:30", and -30 gives "-00:30", where dividing
      // the signed number would lose the minus in the hours.
      int minutes = dt.offset_minutes < 0 ? -dt.offset_minutes : dt.offset_minutes;
      return scalar("datetime",
                    fmt::format("{}T{}{}{:02}:{:02}", date, time, dt.offset_minutes < 0 ? '-' : '+',
                                minutes / 60, minutes % 60));
    }
  }
  return {};
}

}  // namespace

nlohmann::json canonical(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::String:
      return scalar("string", *value.get_if<std::string>());
    case Value::Kind::Integer:
      // As text, an integer wider than JSON's 64-bit numbers keeps all its digits.
      return scalar("integer", value.get_if<Integer>()->to_string());
    case Value::Kind::Float: {
      double number = *value.get_if<double>();
      // NaNs can differ in sign and payload, so they share one text. Other floats are compared by
      // bits, which keeps 0.0 and -0.0 apart.
      return scalar("float", std::isnan(number)
                                 ? std::string("nan")
                                 : std::to_string(std::bit_cast<std::uint64_t>(number)));
    }
    case Value::Kind::Boolean:
      return scalar("bool", *value.get_if<bool>() ? "true" : "false");
    case Value::Kind::Datetime:
      return datetime(*value.get_if<Datetime>());
    case Value::Kind::Array: {
      // Started explicitly as an array because a default JSON value is null, and an empty array
      // would then come out as null. The table case below does the same.
      nlohmann::json list = nlohmann::json::array();
      for (const Value& item : value.get_if<Array>()->items) list.push_back(canonical(item));
      return list;
    }
    case Value::Kind::Table: {
      nlohmann::json object = nlohmann::json::object();
      for (const auto& entry : value.get_if<Table>()->entries()) {
        object[entry.key] = canonical(entry.value);
      }
      return object;
    }
  }
  return {};
}

}  // namespace tarnwick::toml::testing
