// What the record layer's tests read: the application's own configuration
// schema (config/config_schema.hpp), so that they test the very declarations
// the program reads and writes config.toml with and cannot drift from them,
// plus a table of their own, `[extras]`, for the field forms that schema does
// not use. Shared by the tests and the fuzzer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/config_schema.hpp"
#include "toml/record.hpp"

namespace tarnwick::toml::sample {

// The field forms the configuration does not use, so that each is exercised too.
struct Extras {
  std::int32_t offset = 0;
  std::int64_t wide = 0;
  Int128 huge = 0;
  Uint128 huger = 0;
  std::uint8_t small = 0;
  double ratio = 0;
  std::vector<std::int64_t> numbers;
  bool operator==(const Extras&) const = default;
};

// The configuration with the `[extras]` table added; everything else is
// AppConfig's own, read by AppConfig's own declaration.
struct Config : AppConfig {
  std::optional<Extras> extras;
  bool operator==(const Config&) const = default;
};

}  // namespace tarnwick::toml::sample

namespace tarnwick::toml {

template <>
struct Record<sample::Extras> {
  using E = sample::Extras;
  static constexpr std::string_view kName = "Extras";
  static constexpr auto kFields = std::tuple{
      field("offset", &E::offset).defaulted(),   field("wide", &E::wide).defaulted(),
      field("huge", &E::huge).defaulted(),       field("huger", &E::huger).defaulted(),
      field("small", &E::small).defaulted(),     field("ratio", &E::ratio).defaulted(),
      field("numbers", &E::numbers).defaulted(),
  };
};

template <>
struct Record<sample::Config> {
  static constexpr std::string_view kName = Record<AppConfig>::kName;
  static constexpr auto kFields = std::tuple_cat(
      Record<AppConfig>::kFields, std::tuple{field("extras", &sample::Config::extras).defaulted()});
};

}  // namespace tarnwick::toml
