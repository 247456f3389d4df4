// Reading declared records: the messages of every rejection, the shapes that
// are accepted, and exact round trips.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "json/test_records.hpp"

namespace tarnwick::json::testing {
namespace {

using nlohmann::ordered_json;

// The display text of reading `text` as T, or "ok".
template <class T>
std::string outcome(std::string_view text) {
  // The call is qualified because the variable read is already in scope in its own initializer and
  // would hide the function template of the same name.
  const auto read = json::read<T>(text);
  return read ? std::string("ok") : read.error().display();
}

// One text, the reader to run on it and the outcome to expect. The reader is a function object so
// that a single table can mix record types: outcome has the same signature whatever T is.
struct MessageCase {
  std::string text;
  std::function<std::string(std::string_view)> read;
  std::string display;
};

TEST(JsonRecords, RejectionsNameTheFaultAndItsPosition) {
  const auto message = outcome<Message>;
  const auto block = outcome<Block>;
  const auto usage = outcome<Usage>;
  const auto meta = outcome<Meta>;
  // A wrong scalar is placed at its last byte and a wrong container at its opening bracket: the
  // usage values begin at column 17, so null is reported at 20 and [1] at 17. A missing field or a
  // wrong length is placed at the closing bracket. The length of a positional block leaves out the
  // tag, so ["tool_use","i","n"] has length 2. An integer out of range is an invalid value, but
  // 1e2 is an invalid type although it is whole. A repeated key inside a skipped value is no
  // fault.
  const std::vector<MessageCase> cases = {
      // Missing, repeated and unknown names.
      {R"({"role":"user"})", message, "missing field `content` at line 1 column 15"},
      {R"({"content":[]})", message, "missing field `role` at line 1 column 14"},
      {R"({"role":"user","role":"user","content":[]})", message,
       "duplicate field `role` at line 1 column 21"},
      {R"({"role":"User","content":[]})", message,
       "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool` at line 1 "
       "column 14"},
      {R"({"role":1,"content":[]})", message,
       "invalid type: integer `1`, expected enum Role at line 1 column 9"},
      {R"("only2")", outcome<Kind>, "unknown variant `only2`, expected `only` at line 1 column 7"},
      // Tagged blocks.
      {R"({"type":"image2"})", block,
       "unknown variant `image2`, expected one of `text`, `thinking`, `tool_use`, `tool_result` at "
       "line 1 column 16"},
      {R"({"text":"hi"})", block, "missing field `type` at line 1 column 13"},
      {R"({"text":"hi","type":"nope"})", block,
       "unknown variant `nope`, expected one of `text`, `thinking`, `tool_use`, `tool_result` at "
       "line 1 column 26"},
      {R"({"type":"text"})", block, "missing field `text` at line 1 column 15"},
      {R"({"type":"text","text":"a","type":"text"})", block,
       "duplicate field `type` at line 1 column 32"},
      {R"({"text":"a","type":"text","type":"text"})", block,
       "duplicate field `type` at line 1 column 32"},
      {R"({"type":5})", block,
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":"tool_use","id":"1","name":"n","arguments":{}})", block,
       "invalid type: map, expected a string at line 1 column 52"},
      {R"({"type":"tool_result","tool_call_id":"c","tool_name":"t","content":"x","is_error":1})",
       block, "invalid type: integer `1`, expected a boolean at line 1 column 83"},
      {"5", block,
       "invalid type: integer `5`, expected internally tagged enum Block at line 1 column 1"},
      {"[]", block, "missing field `type` at line 1 column 2"},
      {R"(["text"])", block,
       "invalid length 0, expected struct variant Block::Text with 1 element at line 1 column 8"},
      {R"(["tool_use","i","n"])", block,
       "invalid length 2, expected struct variant Block::ToolUse with 4 elements at line 1 column "
       "20"},
      // Numbers.
      {R"({"input_tokens":-1,"output_tokens":0})", usage,
       "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {R"({"input_tokens":18446744073709551616,"output_tokens":0})", usage,
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 36"},
      {R"({"input_tokens":1.5,"output_tokens":0})", usage,
       "invalid type: floating point `1.5`, expected u64 at line 1 column 19"},
      {R"({"input_tokens":1e2,"output_tokens":0})", usage,
       "invalid type: floating point `1e2`, expected u64 at line 1 column 19"},
      {R"({"input_tokens":"5","output_tokens":0})", usage,
       "invalid type: string \"5\", expected u64 at line 1 column 19"},
      {R"({"input_tokens":null,"output_tokens":0})", usage,
       "invalid type: null, expected u64 at line 1 column 20"},
      {R"({"input_tokens":[1],"output_tokens":0})", usage,
       "invalid type: sequence, expected u64 at line 1 column 17"},
      {R"({"pid":4294967296,"hostname":"h"})", outcome<Lease>,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      // Positional records.
      {"[1]", usage, "invalid length 1, expected struct Usage with 4 elements at line 1 column 3"},
      {"[1,2,3,4,5]", usage,
       "invalid length 5, expected struct Usage with 4 elements at line 1 column 11"},
      {"[1,\"2\"]", usage, "invalid type: string \"2\", expected u64 at line 1 column 6"},
      // Wrong shapes of whole records and their members.
      {R"("hi")", message,
       "invalid type: string \"hi\", expected struct Message at line 1 column 4"},
      {R"("a\"b")", message,
       "invalid type: string \"a\\\"b\", expected struct Message at line 1 column 6"},
      {"true", message, "invalid type: boolean `true`, expected struct Message at line 1 column 4"},
      {R"({"role":"user","content":{}})", message,
       "invalid type: map, expected a sequence at line 1 column 26"},
      {R"({"role":"user","content":null})", message,
       "invalid type: null, expected a sequence at line 1 column 29"},
      {R"({"role":"user","content":[5]})", message,
       "invalid type: integer `5`, expected internally tagged enum Block at line 1 column 27"},
      // Custom text forms fail with their own text at the value.
      {R"({"id":5,"created_at":"t"})", meta,
       "invalid type: integer `5`, expected a formatted UUID string at line 1 column 7"},
      {R"({"id":"xyz","created_at":"t"})", meta,
       "UUID parsing failed: invalid length 3 at line 1 column 11"},
      {R"({"id":"0000000g","created_at":"t"})", meta,
       "UUID parsing failed: invalid character at line 1 column 16"},
      {R"({"id":"0000000a","created_at":"t","cwd":7})", meta,
       "invalid type: integer `7`, expected path string at line 1 column 41"},
      {R"({"id":"0000000a","created_at":"t","skills":null})", meta,
       "invalid type: null, expected a sequence at line 1 column 47"},
      // Syntax faults inside records, also inside skipped values.
      {R"({"role":"user","content":[)", message, "EOF while parsing a list at line 1 column 26"},
      {R"({"role":"user","content":[]} {})", message, "trailing characters at line 1 column 30"},
      {"{\"x\":[1,{\"y\":tru}],\"role\":\"user\",\"content\":[]}", message,
       "expected value at line 1 column 17"},
      {"{\"x\":\"\xC3\",\"role\":\"user\",\"content\":[]}", message,
       "invalid unicode code point at line 1 column 8"},
      {"{\"x\":{\"a\":1,\"a\":2},\"role\":\"user\",\"content\":[]}", message, "ok"},
      {"{\n  \"role\": \"user\",\n  \"content\": [\n    {\"type\": \"text\"}\n  ]\n}", message,
       "missing field `text` at line 4 column 20"},
  };
  for (const auto& [text, read, display] : cases) {
    SCOPED_TRACE(text);
    // Here read is the function from the table, not the json one. A text that must be accepted has
    // ok as its display.
    EXPECT_EQ(read(text), display);
  }
}

TEST(JsonRecords, ReadsEveryAcceptedShape) {
  // Unknown keys are skipped whole, wherever they stand; the tag may come last.
  const auto message = read<Message>(
      R"({"id":{"deep":[1,{"z":null}]},"role":"assistant","content":[)"
      R"({"text":"hi","extra":[true],"type":"text"},)"
      R"({"type":"thinking","thinking":"hm","signature":null},)"
      R"(["tool_result","c1","read","out",true],)"
      R"({"type":"tool_result","tool_call_id":"c2","tool_name":"read","content":""}],"z":0})");
  ASSERT_TRUE(message.has_value()) << message.error().display();
  // The unknown keys id, extra and z leave no trace. A null signature reads as absent, and the
  // last block, which has no is_error, gets false. The third block was given in positional form,
  // with the tag as its first element and the fields behind it.
  EXPECT_EQ(*message, (Message{Role::assistant,
                               {{Block::Text{"hi"}},
                                {Block::Thinking{"hm", std::nullopt}},
                                {Block::ToolResult{"c1", "read", "out", true}},
                                {Block::ToolResult{"c2", "read", "", false}}}}));

  // Defaulted and optional fields, also in the positional form.
  EXPECT_EQ(read<Usage>(R"({"output_tokens":2,"input_tokens":1})"), (Usage{1, 2, 0, 0}));
  // A positional record may stop early once only defaulted fields remain: two elements leave the
  // last two at 0, while a single element is rejected in the table above with length 1.
  EXPECT_EQ(read<Usage>("[1,2]"), (Usage{1, 2, 0, 0}));
  // The last element is 2^64 - 1, the largest u64. It must arrive exactly; a detour through a
  // double would round it up to 2^64.
  EXPECT_EQ(read<Usage>(" [1, 2, 3, 18446744073709551615] "),
            (Usage{1, 2, 3, 18446744073709551615u}));
  // The two forms can mix by level: the outer record is an object and its context_usage is
  // positional. The id is accepted in upper-case hex. A missing skills becomes an empty list,
  // though an explicit null for it is rejected in the table above, whereas model accepts null.
  const auto meta = read<Meta>(
      R"({"id":"DEADBEEF","created_at":"t","model":null,"cwd":"/w","context_usage":[1,2]})");
  ASSERT_TRUE(meta.has_value()) << meta.error().display();
  EXPECT_EQ(meta->id.value, 0xDEADBEEFu);
  EXPECT_FALSE(meta->model.has_value());
  EXPECT_TRUE(meta->skills.empty());
  EXPECT_EQ(meta->cwd, std::filesystem::path("/w"));
  EXPECT_EQ(meta->context_usage, (Usage{1, 2, 0, 0}));
  // Positional elements are matched by place and not by name, so the list in the fifth place fills
  // skills. The null keeps the third place occupied; without it the elements behind would move up
  // by one.
  EXPECT_EQ(read<Meta>(R"(["0000000a","t",null,"x",["s"]])").value().skills,
            std::vector<std::string>{"s"});

  // A top-level array of records.
  EXPECT_EQ(read<std::vector<Usage>>("[]").value(), std::vector<Usage>{});
  // Each element of the array chooses its own form, so an object and a positional record can stand
  // side by side.
  EXPECT_EQ(read<std::vector<Lease>>(R"([{"pid":1,"hostname":"a"},[2,"b"]])").value(),
            (std::vector<Lease>{{1, "a"}, {2, "b"}}));

  // A tagged type deriving from std::variant, with a catch-all alternative and
  // a field that holds any JSON value.
  EXPECT_EQ(read<Event>(R"({"type":"ping","data":{"x":1}})").value(), Event(Other{}));
  EXPECT_EQ(read<Event>(R"(["text_delta",3,"a"])").value(), Event(TextDelta{3, "a"}));
  // With an unknown tag the number of elements does not matter: both that follow are skipped and
  // no length fault is raised.
  EXPECT_EQ(read<Event>(R"(["ping",{"x":[1]},2])").value(), Event(Other{}));
  // Skipped elements must still be valid JSON. The bracket at column 12 stands where the e of true
  // was expected.
  EXPECT_EQ(outcome<Event>(R"(["ping",tru])"), "expected value at line 1 column 12");
  // args comes before the tag, so the reader meets it before it can know that the alternative is
  // Call. The value must still reach the field and not be dropped as unknown.
  const auto call = read<Event>(R"({"args":{"b":[1,2.5,"x"],"a":null},"type":"call","name":"f"})");
  ASSERT_TRUE(call.has_value()) << call.error().display();
  // The dump also proves that the keys keep the order of the text, b before a.
  EXPECT_EQ(std::get<Call>(*call).args.dump(), R"({"b":[1,2.5,"x"],"a":null})");
  // A repeated key is a fault here, unlike in a skipped value, because args is kept as a generic
  // value. Column 43 is the closing quote of the second a.
  EXPECT_EQ(outcome<Event>(R"({"type":"call","name":"f","args":{"a":1,"a":2}})"),
            "duplicate field `a` at line 1 column 43");
}

TEST(JsonRecords, CanonicalTextsRoundTripByteForByte) {
  // A line added here must already be in the form the writer produces: no spaces, fields in
  // written order, lower-case hex in escapes, and no escape where the plain character is allowed.
  // The arguments of the tool_use block are a string that holds JSON, so its inner quotes stay
  // escaped.
  const std::vector<std::string> lines = {
      R"({"role":"user","content":[]})",
      R"({"role":"user","content":[{"type":"text","text":"caf\u00e9? no: café \"q\" \\ \n\t\u0001 😀 /"}]})",
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},)"
      R"({"type":"tool_use","id":"c1","name":"read_file","arguments":"{\"path\":\"a.txt\"}"}]})",
      R"({"role":"tool","content":[{"type":"tool_result","tool_call_id":"c1","tool_name":"read_file","content":"x","is_error":true}]})",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    const auto message = read<Message>(line);
    ASSERT_TRUE(message.has_value()) << message.error().display();
    const auto written = write(*message);
    ASSERT_TRUE(written.has_value());
    // The escape \u00e9 is the only non-canonical spelling above.
    std::string canonical = line;
    // Replaces the six characters of the escape by the two UTF-8 bytes of the letter. The lines
    // without it give npos and stay as they are. Only the first match is replaced, so a line with
    // two such escapes would fail the comparison.
    if (auto at = canonical.find("\\u00e9"); at != std::string::npos)
      canonical.replace(at, 6, "\xC3\xA9");
    EXPECT_EQ(*written, canonical);
  }

  const std::string header =
      "{\n"
      "  \"meta\": {\n"
      "    \"id\": \"0000abcd\",\n"
      "    \"created_at\": \"2025-01-02T03:04:05Z\",\n"
      "    \"model\": \"m\",\n"
      "    \"skills\": [\n"
      "      \"a\",\n"
      "      \"b\"\n"
      "    ],\n"
      "    \"cwd\": \"/tmp/w\",\n"
      "    \"context_usage\": {\n"
      "      \"input_tokens\": 1,\n"
      "      \"output_tokens\": 2,\n"
      "      \"cache_creation_tokens\": 0,\n"
      "      \"cache_read_tokens\": 18446744073709551615\n"
      "    }\n"
      "  }\n"
      "}";
  const auto envelope = read<Envelope>(header);
  ASSERT_TRUE(envelope.has_value()) << envelope.error().display();
  // The match includes two spaces per level and no newline after the last brace. A
  // cache_creation_tokens of 0 is written although reading would supply it, whereas a false
  // is_error is left out.
  EXPECT_EQ(write_pretty(*envelope).value(), header);

  const std::string value = R"({"a":[1,-2,2.5,1e+300,true,null,{},[],""],"b":{"c":"\u001f"}})";
  // A generic value is written straight to a string, while writing a record gives a result that
  // can fail and needs value(). The number is spelled 1e+300 because the writer puts the plus
  // sign; 1e300 would read the same but not match.
  EXPECT_EQ(write(read_value(value).value()), value);
}

TEST(JsonRecords, WritesFieldsInDeclarationOrderAndLeavesOutWhatIsAbsent) {
  // An unknown key is dropped and the tag comes first.
  EXPECT_EQ(write(read<Block>(R"({"x":1,"text":"a","type":"text"})").value()).value(),
            R"({"type":"text","text":"a"})");
  EXPECT_EQ(write(Block{Block::Thinking{"t", std::nullopt}}).value(),
            R"({"type":"thinking","thinking":"t"})");
  // A false is_error is left out, and reading supplies false again when the field is missing, so
  // nothing is lost in a round trip.
  EXPECT_EQ(write(Block{Block::ToolResult{"c", "n", "x", false}}).value(),
            R"({"type":"tool_result","tool_call_id":"c","tool_name":"n","content":"x"})");
  // The catch-all is written under a tag of its own. An event read from the tag ping therefore
  // does not write back as ping.
  EXPECT_EQ(write(Event(Other{})).value(), R"({"type":"other"})");
  // An empty defaulted list is written; pretty empty containers stay on one line.
  EXPECT_EQ(write_pretty(Meta{}).value(),
            "{\n  \"id\": \"00000000\",\n  \"created_at\": \"\",\n  \"skills\": []\n}");
  EXPECT_EQ(write_pretty(std::vector<Usage>{}).value(), "[]");
  // Only containers with members are broken over lines: the outer list of b takes three lines,
  // while the empty list in it and the empty object of a stay whole.
  EXPECT_EQ(write_pretty(read_value(R"({"a":{},"b":[[]]})").value()),
            "{\n  \"a\": {},\n  \"b\": [\n    []\n  ]\n}");
}

TEST(JsonRecords, FailuresBecomeCoreErrors) {
  // Qualified for the same reason as in outcome. to_result turns the failed read into a CoreError
  // that keeps the JsonFailure as a source, so a caller can still get the line and column as
  // numbers.
  const Result<Message> read = to_result(json::read<Message>(R"({"role":"user"})"));
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().is(CoreError::Kind::JsonError));
  EXPECT_EQ(read.error().display(), "JSON error: missing field `content` at line 1 column 15");
  const JsonFailure* failure = read.error().find_source<JsonFailure>();
  // Ends the test on a null pointer, which the next lines would dereference.
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->line(), 1u);
  EXPECT_EQ(failure->column(), 15u);

  // A custom form that has no text for a value fails the write, without a position.
  Meta meta;
  // The byte FF never occurs in valid UTF-8, so this path has no JSON text. A default Meta is
  // written without failure in the test above, which leaves the path as the only cause.
  meta.cwd = std::filesystem::path("/tmp/\xFF");
  const auto written = write_pretty(meta);
  ASSERT_FALSE(written.has_value());
  // A position belongs to a text being read, and a write has none. The display below therefore
  // ends with the message and has no line or column.
  EXPECT_FALSE(written.error().has_position());
  EXPECT_EQ(to_core_error(written.error()).display(),
            "JSON error: path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace tarnwick::json::testing
