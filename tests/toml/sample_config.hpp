// A configuration model declared with the record layer, shaped like the
// application's own settings file: every field form the layer offers occurs
// here once at least (strings, paths, booleans, integers of several widths,
// floats, lists, maps of records and of text, optional and defaulted fields,
// enumerations and nested records). Shared by the tests and the fuzzer.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "toml/record.hpp"

namespace tarnwick::toml::sample {

enum class Kind { OpenAi, Anthropic, Gemini, OpenAiCompatible };
enum class Thinking { Adaptive, Off };

struct Provider {
  std::optional<Kind> kind;
  std::string api_base;
  std::string default_model;
  std::vector<std::string> models;
  std::optional<std::string> env_var;
  std::optional<std::string> api_key;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint64_t> context_window;
  std::optional<Thinking> thinking;
  bool operator==(const Provider&) const = default;
};

struct Server {
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  std::optional<std::uint64_t> tool_timeout_secs;
  bool operator==(const Server&) const = default;
};

struct Memory {
  std::optional<std::string> embedding_provider;
  std::optional<std::string> embedding_model;
  std::optional<std::filesystem::path> db_path;
  std::uint64_t top_k = 5;
  bool operator==(const Memory&) const = default;
};

struct Tui {
  std::optional<std::string> theme_color;
  bool operator==(const Tui&) const = default;
};

// Fields the application's model does not need, so that each remaining form
// is exercised too.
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

struct Config {
  std::string default_provider;
  std::uint64_t max_iterations = 10;
  Tui tui;
  std::map<std::string, Provider> providers;
  std::map<std::string, Server> mcp_servers;
  std::vector<std::string> default_skills;
  std::optional<std::filesystem::path> work_dir;
  bool allow_shell = false;
  std::optional<Memory> memory;
  std::optional<std::filesystem::path> data_dir;
  std::optional<Extras> extras;
  bool operator==(const Config&) const = default;
};

}  // namespace tarnwick::toml::sample

namespace tarnwick::toml {

template <>
struct Enum<sample::Kind> {
  static constexpr std::array kValues = {
      std::pair{std::string_view("openai"), sample::Kind::OpenAi},
      std::pair{std::string_view("anthropic"), sample::Kind::Anthropic},
      std::pair{std::string_view("gemini"), sample::Kind::Gemini},
      std::pair{std::string_view("openai_compatible"), sample::Kind::OpenAiCompatible},
  };
};

template <>
struct Enum<sample::Thinking> {
  static constexpr std::array kValues = {
      std::pair{std::string_view("adaptive"), sample::Thinking::Adaptive},
      std::pair{std::string_view("off"), sample::Thinking::Off},
  };
};

template <>
struct Record<sample::Provider> {
  using P = sample::Provider;
  static constexpr std::string_view kName = "ProviderConfig";
  static constexpr auto kFields = std::tuple{
      field("kind", &P::kind).defaulted(),
      field("api_base", &P::api_base),
      field("default_model", &P::default_model),
      field("models", &P::models),
      field("env_var", &P::env_var),
      field("api_key", &P::api_key),
      field("timeout_secs", &P::timeout_secs),
      field("max_tokens", &P::max_tokens),
      field("context_window", &P::context_window).defaulted(),
      field("thinking", &P::thinking).defaulted(),
  };
};

template <>
struct Record<sample::Server> {
  using S = sample::Server;
  static constexpr std::string_view kName = "McpServerConfig";
  static constexpr auto kFields = std::tuple{
      field("command", &S::command),
      field("args", &S::args).defaulted(),
      field("env", &S::env).defaulted(),
      field("url", &S::url),
      field("headers", &S::headers).defaulted(),
      field("tool_timeout_secs", &S::tool_timeout_secs).defaulted(),
  };
};

template <>
struct Record<sample::Memory> {
  using M = sample::Memory;
  static constexpr std::string_view kName = "MemoryConfig";
  static constexpr auto kFields = std::tuple{
      field("embedding_provider", &M::embedding_provider).defaulted(),
      field("embedding_model", &M::embedding_model).defaulted(),
      field("db_path", &M::db_path).defaulted(),
      field("top_k", &M::top_k).defaulted().expecting("usize"),
  };
};

template <>
struct Record<sample::Tui> {
  static constexpr std::string_view kName = "TuiConfig";
  static constexpr auto kFields = std::tuple{
      field("theme_color", &sample::Tui::theme_color).defaulted(),
  };
};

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
  using C = sample::Config;
  static constexpr std::string_view kName = "AppConfig";
  static constexpr auto kFields = std::tuple{
      field("default_provider", &C::default_provider),
      field("max_iterations", &C::max_iterations).defaulted().expecting("usize"),
      field("tui", &C::tui).defaulted(),
      field("providers", &C::providers).defaulted(),
      field("mcp_servers", &C::mcp_servers).defaulted(),
      field("default_skills", &C::default_skills).defaulted(),
      field("work_dir", &C::work_dir).defaulted(),
      field("allow_shell", &C::allow_shell).defaulted(),
      field("memory", &C::memory).defaulted(),
      field("data_dir", &C::data_dir).defaulted(),
      field("extras", &C::extras).defaulted(),
  };
};

}  // namespace tarnwick::toml
