// The argument readers' texts, and the command table's names and modes.
#include "commands/args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_table.hpp"

namespace tarnwick::commands {
namespace {

// A small record with one required and one optional field, so that the readers can be tried on a
// nested object as well as on plain values.
struct Point {
  std::uint32_t x = 0;
  std::optional<std::string> label;
};
// Found by argument-dependent lookup through the tag's template argument, so it has to stay in the
// same namespace as Point.
constexpr auto json_schema(json::tag_t<Point>) {
  return json::record<Point>("Point", json::required("x", &Point::x),
                             json::optional("label", &Point::label));
}

// What reading `key` of `args` as T answers: "ok:<value>" or the error text.
template <class T>
std::string required_outcome(const Json& args, std::string_view key) {
  // The error is a Json value, so the text is taken out of it; the template keyword is needed
  // because the type of read depends on T.
  auto read = Args("cmd", args).required<T>(key);
  if (!read) return read.error().template get<std::string>();
  return "ok:" + json::write(Json(*read));
}

// Does for Point what required_outcome does for plain values, but spells the fields out by hand.
// An absent label prints as "-", so {"x":3} gives "ok:3,-".
std::string required_point(const Json& args, std::string_view key) {
  auto read = Args("cmd", args).required<Point>(key);
  if (!read) return read.error().get<std::string>();
  return "ok:" + std::to_string(read->x) + "," + read->label.value_or("-");
}

// The reader is held as a std::function so that rows for strings, lists, numbers, flags and
// records can share one table.
struct Case {
  Json args;
  std::string key;
  std::function<std::string(const Json&, std::string_view)> read;
  std::string outcome;
};

TEST(CommandArgs, RequiredParametersAnswerTheSharedTexts) {
  const auto text = required_outcome<std::string>;
  const auto texts = required_outcome<std::vector<std::string>>;
  const auto u64 = required_outcome<std::uint64_t>;
  const auto flag = required_outcome<bool>;
  // The texts separate a wrong type from a value out of range: for u64, 1.5 is an invalid type but
  // -1 an invalid value. 4294967296 is 2^32, one more than a u32 holds, so it is an invalid value
  // too. In a list the faulty element is named, not the list.
  const std::vector<Case> cases = {
      {{{"content", "x"}}, "content", text, R"(ok:"x")"},
      {Json::object(), "content", text,
       "invalid args `content` for command `cmd`: command cmd missing required key content"},
      // Keys match whole and by case.
      {{{"Content", "x"}},
       "content",
       text,
       "invalid args `content` for command `cmd`: command cmd missing required key content"},
      {{{"path", 5}},
       "path",
       text,
       "invalid args `path` for command `cmd`: invalid type: integer `5`, expected a string"},
      {{{"path", nullptr}},
       "path",
       text,
       "invalid args `path` for command `cmd`: invalid type: null, expected a string"},
      {{{"skills", {"a", "b"}}}, "skills", texts, R"(ok:["a","b"])"},
      {{{"skills", {"a", 1}}},
       "skills",
       texts,
       "invalid args `skills` for command `cmd`: invalid type: integer `1`, expected a string"},
      {{{"skills", "a"}},
       "skills",
       texts,
       "invalid args `skills` for command `cmd`: invalid type: string \"a\", expected a sequence"},
      {{{"n", -1}},
       "n",
       u64,
       "invalid args `n` for command `cmd`: invalid value: integer `-1`, expected u64"},
      {{{"n", 1.5}},
       "n",
       u64,
       "invalid args `n` for command `cmd`: invalid type: floating point `1.5`, expected u64"},
      {{{"b", "true"}},
       "b",
       flag,
       "invalid args `b` for command `cmd`: invalid type: string \"true\", expected a boolean"},
      // Records: their own field texts, and unknown keys ignored.
      {{{"p", {{"x", 3}, {"extra", true}}}}, "p", required_point, "ok:3,-"},
      {{{"p", {{"label", "a"}}}},
       "p",
       required_point,
       "invalid args `p` for command `cmd`: missing field `x`"},
      {{{"p", {{"x", 4294967296}}}},
       "p",
       required_point,
       "invalid args `p` for command `cmd`: invalid value: integer `4294967296`, expected u32"},
      // An arguments value that is not an object has no keys.
      {Json(nullptr), "content", text,
       "invalid args `content` for command `cmd`: command cmd missing required key content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::write(c.args));
    EXPECT_EQ(c.read(c.args, c.key), c.outcome);
  }
}

TEST(CommandArgs, OptionalParametersTreatAbsentAndNullAlike) {
  // The result has two layers: the outer one says whether reading worked, the inner one whether a
  // value was given. Absent and null both succeed with an empty inner layer.
  for (const Json& args : {Json::object(), Json{{"connectionId", nullptr}}}) {
    auto read = Args("list_models", args).optional<std::string>("connectionId");
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->has_value());
  }
  // An empty string is a given value. The fallback "absent" would show up here if it were treated
  // like a missing one.
  auto empty =
      Args("list_models", Json{{"connectionId", ""}}).optional<std::string>("connectionId");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->value_or("absent"), "");

  // A value of the wrong type is an error and does not fall back to "not given", so a bad
  // connectionId cannot silently select the active connection.
  auto wrong =
      Args("list_models", Json{{"connectionId", false}}).optional<std::string>("connectionId");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(),
            "invalid args `connectionId` for command `list_models`: invalid type: boolean "
            "`false`, expected a string");
}

// Which commands the page sends is checked against this table in
// tests/dispatch/page_commands_test.cpp.
TEST(CommandTable, EveryNameIsFoundWholeWithOneMode) {
  for (const Command& command : all()) {
    // Comparing the two null tests for inequality is an exclusive or: a command with both
    // functions, or with neither, fails.
    EXPECT_NE(command.sync == nullptr, command.async == nullptr) << command.name;
    // Compares addresses, so find must return the table's own entry. Two entries of one name would
    // fail here, since find can answer only one of them for that name.
    EXPECT_EQ(find(command.name), &command);
  }

  // The near misses cover the empty name, different case, a trailing space and a bare prefix; none
  // of them may match.
  for (std::string_view unknown :
       {"", "Read_Config", "read_config ", "read", "plugin:opener|open_url"})
    EXPECT_EQ(find(unknown), nullptr) << unknown;
  // This has to be an ASSERT, because the next line dereferences what find returns.
  ASSERT_NE(find("delete_skill"), nullptr);
  EXPECT_NE(find("delete_skill")->async, nullptr);
}

}  // namespace
}  // namespace tarnwick::commands
