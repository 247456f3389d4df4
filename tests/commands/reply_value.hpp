// A command's result as the page reads it, for tests that look inside it: a
// result the command wrote as text is read back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "commands/command_table.hpp"
#include "json/json.hpp"

namespace tarnwick::commands {

// The result's text as the page receives it.
inline std::string reply_text(const Reply& reply) {
  if (const auto* text = std::get_if<JsonText>(&reply)) return text->text;
  return json::write(std::get<Json>(reply));
}

// The result as a value; a text that does not read back fails the test.
inline Json reply_value(const Reply& reply) {
  const auto* text = std::get_if<JsonText>(&reply);
  if (text == nullptr) return std::get<Json>(reply);
  auto value = json::read_value(text->text);
  EXPECT_TRUE(value.has_value()) << "a result's text does not read back: " << value.error().display();
  return value.value_or(Json());
}

}  // namespace tarnwick::commands
