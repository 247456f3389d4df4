// Small helpers the configuration tests share.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/app_config.hpp"

namespace tarnwick::test {

// The configuration the text holds; a failure to read it fails the test.
inline AppConfig parse_config(const std::string& text) {
  auto parsed = AppConfig::from_toml_str(text);
  EXPECT_TRUE(parsed) << parsed.error().display();
  return parsed ? parsed->config : AppConfig{};
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace tarnwick::test
