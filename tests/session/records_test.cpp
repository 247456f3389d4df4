/*
 * Pins the JSON form of messages and conversation headers in both directions, then checks title
 * derivation and the choice of blocks to replay. Writing is compared byte for byte with the golden
 * files, and the same files are read back into equal records. Tables of cases then cover what
 * readers accept beyond the written form, and the exact text and position of each error. The last
 * two tests work on records built in memory, with no JSON involved. The tests share no state, so
 * each can run alone.
 */
#include "session/records.hpp"

#include <gtest/gtest.h>

#include "session/replay.hpp"
#include "json/json.hpp"
#include "session/fixtures.hpp"

namespace tarnwick {
namespace {

using test::at;
using test::golden;
using B = ContentBlock;

// to_json_line gives the record without a line end, so the newline that separates records in the
// file is added here, after the last one too.
std::string lines_of(const std::vector<Message>& messages) {
  std::string bytes;
  for (const Message& message : messages) bytes += message.to_json_line().value() + "\n";
  return bytes;
}

TEST(RecordsWrite, MessageLinesMatchGoldenBytes) {
  EXPECT_EQ(lines_of(test::golden_messages()), golden("messages.jsonl"));
}

TEST(RecordsWrite, HeadersMatchGoldenBytes) {
  // Byte equality also fixes field order, indentation and which optional fields are left out, none
  // of which a comparison of parsed records would notice.
  EXPECT_EQ(ConversationEnvelope{test::full_meta()}.to_json().value(), golden("header_full.json"));
  EXPECT_EQ(ConversationEnvelope{test::minimal_meta()}.to_json().value(), golden("header_minimal.json"));
}

TEST(RecordsRead, GoldenFilesReadBackToTheSameRecords) {
  std::vector<Message> read;
  const std::string lines = golden("messages.jsonl");
  // The golden file must end with a newline: each step goes to one past the newline found, and
  // after the last line that is exactly the size, which ends the loop.
  for (std::size_t pos = 0; pos < lines.size();) {
    const std::size_t end = lines.find('\n', pos);
    read.push_back(Message::from_json(std::string_view(lines).substr(pos, end - pos)).value());
    pos = end + 1;
  }
  EXPECT_EQ(read, test::golden_messages());
  EXPECT_EQ(ConversationEnvelope::from_json(golden("header_full.json")).value().meta, test::full_meta());
  EXPECT_EQ(ConversationEnvelope::from_json(golden("header_minimal.json")).value().meta, test::minimal_meta());
}

TEST(RecordsWrite, HeaderWithCwdThatIsNotUtf8Fails) {
  ConversationMeta meta = test::minimal_meta();
  // The byte FF cannot occur in UTF-8. A path is bytes but a JSON string is text, so the writer
  // must report an error rather than store a changed path.
  meta.cwd = std::filesystem::path("/tmp/\xFF");
  auto bytes = ConversationEnvelope{meta}.to_json();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().display(), "path contains invalid UTF-8 characters");
}

TEST(RecordsWrite, TimesKeepTheShortestFractionThatIsExact) {
  struct Case {
    std::string_view in;
    std::string_view written;
  };
  // Times are written in UTC with 0, 3, 6 or 9 fraction digits, whichever is the fewest that loses
  // nothing. .0015 is 1.5 milliseconds, so three digits are too few and six give .001500; one
  // nanosecond needs all nine. The leap second stays at 60 instead of rolling over into the next
  // year, and its .5 is padded to .500.
  const Case cases[] = {
      {"2025-05-05T12:00:00+02:00", "2025-05-05T10:00:00Z"},
      {"2025-05-05T10:00:00.005Z", "2025-05-05T10:00:00.005Z"},
      {"2025-05-05T10:00:00.0015Z", "2025-05-05T10:00:00.001500Z"},
      {"2025-05-05T10:00:00.000000001Z", "2025-05-05T10:00:00.000000001Z"},
      {"2016-12-31T23:59:60.5Z", "2016-12-31T23:59:60.500Z"},
  };
  for (const Case& c : cases) {
    ConversationMeta meta = test::minimal_meta();
    meta.created_at = at(c.in);
    const std::string bytes = ConversationEnvelope{meta}.to_json().value();
    // The key is part of the search so that updated_at cannot match by accident. The space after
    // the colon belongs to the header's indented form; message lines have none.
    EXPECT_NE(bytes.find(std::string("\"created_at\": \"").append(c.written).append("\"")), std::string::npos)
        << c.in << "\n" << bytes;
  }
}

// Readers accept what the writers never produce, and write back the canonical form.
TEST(RecordsRead, LenientFormsAreWrittenBackCanonically) {
  struct Case {
    std::string_view line;
    std::string_view written;
  };
  // White space around the record is skipped. In the array form a message is role then content,
  // and a block is its type followed by its value, so the nested pair reads as one text block.
  const Case messages[] = {
      {R"({"role":"user","content":[]})", R"({"role":"user","content":[]})"},
      {" \t\r\n[\"assistant\", [[\"text\", \"positional\"]]] \n",
       R"({"role":"assistant","content":[{"type":"text","text":"positional"}]})"},
  };
  for (const Case& c : messages) {
    EXPECT_EQ(Message::from_json(c.line).value().to_json_line().value(), c.written) << c.line;
  }
  // Unknown keys are dropped and `type` may come last. A missing `is_error` and an explicit false
  // mean the same and are both written as nothing, as is a null signature. Tool arguments are a
  // string that happens to hold JSON, so the space inside it must come back untouched.
  const Case blocks[] = {
      {R"({"extra":{"a":[1,"x"]},"text":"hi","type":"text"})", R"({"type":"text","text":"hi"})"},
      {R"({"type":"tool_result","tool_call_id":"c","tool_name":"t","content":"r"})",
       R"({"type":"tool_result","tool_call_id":"c","tool_name":"t","content":"r"})"},
      {R"({"type":"tool_result","tool_call_id":"c","tool_name":"t","content":"r","is_error":false})",
       R"({"type":"tool_result","tool_call_id":"c","tool_name":"t","content":"r"})"},
      {R"({"type":"thinking","thinking":"t","signature":null})", R"({"type":"thinking","thinking":"t"})"},
      {R"({"type":"tool_use","id":"i","name":"n","arguments":"{\"a\": 1}"})",
       R"({"type":"tool_use","id":"i","name":"n","arguments":"{\"a\": 1}"})"},
  };
  for (const Case& c : blocks) {
    std::string written;
    ASSERT_TRUE(json::write_to(written, json::read<ContentBlock>(c.line).value()).has_value());
    EXPECT_EQ(written, c.written) << c.line;
  }
}

TEST(RecordsRead, HeaderDefaultsAndIdForms) {
  // Upper case, no hyphens, braces and the URN prefix all name the same id, which is written back
  // in lower case with hyphens.
  const std::string_view ids[] = {
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (std::string_view id : ids) {
    const std::string text = std::string(R"({"meta":{"id":")") + std::string(id) +
                             R"(","created_at":"2025-01-02T05:04:05+02:00","updated_at":"2025-01-02T03:04:05.123Z",)"
                             R"("model":null,"title":"t"}})";
    const ConversationMeta meta = ConversationEnvelope::from_json(text).value().meta;
    EXPECT_EQ(meta.id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8") << id;
    // 05:04:05 at offset +02:00 is 03:04:05 in UTC.
    EXPECT_EQ(meta.created_at, at("2025-01-02T03:04:05Z"));
    // An explicit null reads like a missing model.
    EXPECT_FALSE(meta.model.has_value());
    EXPECT_TRUE(meta.skills.empty());
    // Missing skills read as an empty list, yet the list is still written. The newline straight
    // after the brackets, with no comma, shows that it is the last field of the header.
    EXPECT_NE(ConversationEnvelope{meta}.to_json().value().find("\n    \"skills\": []\n"), std::string::npos);
  }
}

TEST(RecordsRead, UsageCacheCountsDefaultToZero) {
  // The text gives the output count first, so the expected 1 and 2 also show that fields are
  // matched by key and not by order.
  EXPECT_EQ(json::read<Usage>(R"({"output_tokens":2,"input_tokens":1})").value(), (Usage{1, 2, 0, 0}));
}

TEST(RecordsRead, ConversationReadsHeaderAndMessages) {
  const std::string text = R"({"meta":{"id":"00000000-0000-4000-8000-000000000001","created_at":)"
                           R"("2024-02-29T23:59:59.000000001Z","updated_at":"2024-03-01T00:00:00.0015Z"},)"
                           R"("messages":[{"role":"system","content":[]}]})";
  // A whole conversation in one object, where a header alone has just `meta`. The .0015 fraction
  // is equal to the stored time however many digits it is written with.
  const Conversation conversation = json::read<Conversation>(text).value();
  EXPECT_EQ(conversation.meta, test::minimal_meta());
  EXPECT_EQ(conversation.messages, (std::vector<Message>{{Role::system, {}}}));
}

// Each failure with its exact text and position.
TEST(RecordsRead, FailuresNameTheFaultAndItsPosition) {
  // The reasons are taken from the parsers themselves, so this test fixes only the text around
  // them and the position, and a reworded reason does not break it.
  const std::string uuid_reason = Uuid::parse("67e55044-10b1-426f-9247").error();
  const std::string time_reason = UtcDateTime::parse_rfc3339("2025-13-01T00:00:00Z").error();
  // The wrapper puts nine characters before the fields, so the first field starts at column 10.
  // With a bare `7` as id, the key fills 10 to 13, the colon is 14 and the value is at 15, as
  // expected below.
  auto meta_with = [](std::string_view fields) {
    return std::string(R"({"meta":{)") + std::string(fields) + "}}";
  };
  struct Case {
    std::string_view what;
    std::string text;
    std::string message;
  };
  // This field is 43 characters long and ends at column 52 when it comes first, so the comma is 53
  // and the next key starts at 54.
  const std::string id = R"("id":"67e55044-10b1-426f-9247-bb680e5fe0c8")";
  const std::string times = R"("created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z")";
  // A wrong scalar or a repeated key is reported at its last character: `"User"` fills columns 9
  // to 14, and the second `"role"` 16 to 21. A map where a string belongs is refused at its
  // opening brace, column 83. A missing field is noticed only at the closing brace of the object
  // that lacks it, so the block without a type fails at column 38, inside the message.
  const Case messages[] = {
      {"capital role", R"({"role":"User","content":[]})",
       "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 14"},
      {"missing role", R"({"content":[]})", "missing field `role` at line 1 column 14"},
      {"role twice", R"({"role":"user","role":"user","content":[]})", "duplicate field `role` at line 1 column 21"},
      {"not an object", R"("hello")", R"(invalid type: string "hello", expected struct Message at line 1 column 7)"},
      {"second object", R"({"role":"user","content":[]} {})", "trailing characters at line 1 column 30"},
      {"arguments as object", R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"b","arguments":{}}]})",
       "invalid type: map, expected a string at line 1 column 83"},
      {"block without type", R"({"role":"user","content":[{"text":"x"}]})", "missing field `type` at line 1 column 38"},
      {"unknown type", R"({"role":"user","content":[{"type":"video"}]})",
       "unknown variant `video`, expected one of `text`, `thinking`, `redacted_thinking`, `image`, `tool_use`, "
       "`tool_result` at line 1 column 41"},
      {"type twice", R"({"role":"user","content":[{"type":"text","text":"x","type":"text"}]})",
       "duplicate field `type` at line 1 column 58"},
      {"image without mime type", R"({"role":"user","content":[{"type":"image","data":"AA=="}]})",
       "missing field `mime_type` at line 1 column 56"},
  };
  for (const Case& c : messages) {
    auto read = Message::from_json(c.text);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error().display(), c.message) << c.what;
  }

  // The same rules one level deeper: the missing `updated_at` is reported at column 89, the inner
  // brace, and `-1` at 159, its last digit. The second header shows that a newline starts a new
  // line and sets the column back to 1.
  const Case headers[] = {
      {"bad id", meta_with(R"("id":"67e55044-10b1-426f-9247",)" + times),
       "UUID parsing failed: " + uuid_reason + " at line 1 column 39"},
      {"id not a string", meta_with(R"("id":7,)" + times), "invalid type: integer `7`, expected a formatted UUID string at line 1 column 15"},
      {"bad time", meta_with(id + R"(,"created_at":"2025-13-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z")"),
       time_reason + " at line 1 column 88"},
      {"time not a string", meta_with(id + R"(,"created_at":1,"updated_at":"2025-01-01T00:00:00Z")"),
       "invalid type: integer `1`, expected an RFC 3339 formatted date and time string at line 1 column 67"},
      {"cwd not a string", meta_with(id + "," + times + R"(,"cwd":["/"])"),
       "invalid type: sequence, expected path string at line 1 column 132"},
      {"skills null", meta_with(id + "," + times + R"(,"skills":null)"),
       "invalid type: null, expected a sequence at line 1 column 138"},
      {"missing updated_at", meta_with(id + R"(,"created_at":"2025-01-01T00:00:00Z")"),
       "missing field `updated_at` at line 1 column 89"},
      {"second header", "{\"meta\":{" + id + "," + times + "}}\n{}", "trailing characters at line 2 column 1"},
      {"missing meta", R"({})", "missing field `meta` at line 1 column 2"},
      {"usage count negative", meta_with(id + "," + times + R"(,"context_usage":{"input_tokens":-1,"output_tokens":0})"),
       "invalid value: integer `-1`, expected u64 at line 1 column 159"},
  };
  for (const Case& c : headers) {
    auto read = ConversationEnvelope::from_json(c.text);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error().display(), c.message) << c.what;
  }
}

TEST(DeriveTitle, TakesTheFirst80ScalarsOfAUserMessagesText) {
  struct Case {
    std::string_view what;
    Message message;
    std::optional<std::string> title;
  };
  const std::string hundred(100, 'a');
  std::string umlauts;
  // Each of these is one scalar of two bytes, so 80 scalars are 160 bytes. A cut by bytes would
  // keep only 40 of them.
  for (int i = 0; i < 90; ++i) umlauts += "\xC3\xBC";
  // The text is neither trimmed nor cleaned of its newline. Image blocks are passed over while the
  // texts around them are joined with nothing between. Text that ends up empty leaves the title
  // unset rather than setting an empty one, so a later message can still provide it.
  const Case cases[] = {
      {"kept as written", test::user_text("  Hello\n"), "  Hello\n"},
      {"cut at 80", test::user_text(hundred), hundred.substr(0, 80)},
      {"non-ASCII counts once", test::user_text(umlauts), umlauts.substr(0, 160)},
      {"texts joined", {Role::user, {B::Text{"ab"}, B::Image{"AA==", "image/png"}, B::Text{"cd"}}}, "abcd"},
      {"image only", {Role::user, {B::Image{"AA==", "image/png"}}}, std::nullopt},
      {"empty text", test::user_text(""), std::nullopt},
      {"assistant", test::assistant_text("Hello"), std::nullopt},
  };
  for (const Case& c : cases) {
    // A new header for each case, because a title that is already set is not replaced.
    ConversationMeta meta;
    meta.derive_title(c.message);
    EXPECT_EQ(meta.title, c.title) << c.what;
  }
  ConversationMeta titled;
  titled.title = "kept";
  titled.derive_title(test::user_text("other"));
  EXPECT_EQ(titled.title, "kept");
}

TEST(Replay, ClassifiesBlocksByRole) {
  // Of these eight blocks three give an item. The empty thinking and empty text are dropped, as
  // are the redacted thinking, and the image and tool result, which do not count in the
  // assistant's role.
  const Message assistant{Role::assistant,
                          {B::Thinking{"", std::nullopt}, B::Text{""}, B::ToolUse{"c1", "read_file", "{}", "s"},
                           B::Thinking{"why", std::nullopt}, B::Text{"answer"}, B::RedactedThinking{"x"},
                           B::Image{"AA==", "image/png"}, B::ToolResult{"c", "t", "r", false}}};
  std::vector<session::ReplayItem> items;
  for (const ContentBlock& block : assistant.content) {
    // An empty optional means the block is not shown, so skipping it keeps the remaining items in
    // the order of the blocks.
    if (auto item = session::replay_kind_for_block(assistant.role, block)) items.push_back(*item);
  }
  ASSERT_EQ(items.size(), 3u);
  // std::get throws when the item holds another alternative, so each access checks the kind as
  // well as the value.
  const auto& use = std::get<session::ReplayItem::AssistantToolUse>(items[0].value);
  EXPECT_EQ(use.id, "c1");
  EXPECT_EQ(use.name, "read_file");
  EXPECT_EQ(use.arguments, "{}");
  EXPECT_EQ(std::get<session::ReplayItem::AssistantThinking>(items[1].value).thinking, "why");
  EXPECT_EQ(std::get<session::ReplayItem::AssistantText>(items[2].value).text, "answer");

  const B empty_text = B::Text{""};
  // Unlike the assistant's, a user's empty text still gives an item.
  const auto user_text = session::replay_kind_for_block(Role::user, empty_text);
  ASSERT_TRUE(user_text.has_value());
  EXPECT_EQ(std::get<session::ReplayItem::UserText>(user_text->value).text, "");
  const B png = B::Image{"AA==", "image/png"};
  const auto image = session::replay_kind_for_block(Role::user, png);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(std::get<session::ReplayItem::UserImage>(image->value).mime_type, "image/png");
  // Thinking is replayed for the assistant but not for a user, even when it is not empty.
  EXPECT_FALSE(session::replay_kind_for_block(Role::user, B::Thinking{"t", std::nullopt}).has_value());

  // The same kind of block that was dropped under the assistant gives an item under the tool role,
  // with its error flag and call id carried over.
  const B failed = B::ToolResult{"c9", "t", "boom", true};
  const auto output = session::replay_kind_for_block(Role::tool, failed);
  ASSERT_TRUE(output.has_value());
  EXPECT_TRUE(std::get<session::ReplayItem::ToolOutput>(output->value).is_error);
  EXPECT_EQ(std::get<session::ReplayItem::ToolOutput>(output->value).tool_call_id, "c9");
  EXPECT_FALSE(session::replay_kind_for_block(Role::tool, empty_text).has_value());
  // This text is not empty, so it is the system role that keeps it out.
  EXPECT_FALSE(session::replay_kind_for_block(Role::system, B::Text{"s"}).has_value());
}

}  // namespace
}  // namespace tarnwick
