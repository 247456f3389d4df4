// config.toml as data: every table's keys, in declaration order, with the
// form and default of each. The reader and the writer both follow this one
// table, so the file's format is defined here and nowhere else.
//
// Presence, as toml/record.hpp defines it: a required key fails its table
// with "missing field `{}`" when absent; an optional one stays empty; a
// defaulted one keeps the member's initial value. In the positional form of
// an entry (an array of its values) optional keys must still be present,
// which is what gives the provider entry its "elements 1 to 7" rule and the
// MCP server entry its "elements 0 and 3" rule.
#pragma once

#include <array>
#include <string_view>
#include <tuple>
#include <utility>

#include "config/app_config.hpp"
#include "config/mcp_server_config.hpp"
#include "config/provider_config.hpp"
#include "toml/record.hpp"

namespace tarnwick::toml {

template <>
struct Enum<ProviderKind> {
  static constexpr std::array kValues = {
      std::pair{std::string_view("openai"), ProviderKind::OpenAi},
      std::pair{std::string_view("anthropic"), ProviderKind::Anthropic},
      std::pair{std::string_view("gemini"), ProviderKind::Gemini},
      std::pair{std::string_view("openai_compatible"), ProviderKind::OpenAiCompatible},
  };
};

template <>
struct Enum<ThinkingMode> {
  static constexpr std::array kValues = {
      std::pair{std::string_view("adaptive"), ThinkingMode::Adaptive},
      std::pair{std::string_view("off"), ThinkingMode::Off},
  };
};

template <>
struct Record<ProviderConfig> {
  using P = ProviderConfig;
  static constexpr std::string_view kName = "ProviderConfig";
  static constexpr auto kFields = std::tuple{
      // Defaulted: an empty positional entry then fails at position 1.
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
struct Record<McpServerConfig> {
  using S = McpServerConfig;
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
struct Record<MemoryConfig> {
  using M = MemoryConfig;
  static constexpr std::string_view kName = "MemoryConfig";
  static constexpr auto kFields = std::tuple{
      field("embedding_provider", &M::embedding_provider).defaulted(),
      field("embedding_model", &M::embedding_model).defaulted(),
      field("db_path", &M::db_path).defaulted(),
      field("top_k", &M::top_k).defaulted().expecting("usize"),
  };
};

template <>
struct Record<TuiConfig> {
  static constexpr std::string_view kName = "TuiConfig";
  static constexpr auto kFields = std::tuple{
      field("theme_color", &TuiConfig::theme_color).defaulted(),
  };
};

template <>
struct Record<AppConfig> {
  using C = AppConfig;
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
  };
};

}  // namespace tarnwick::toml
