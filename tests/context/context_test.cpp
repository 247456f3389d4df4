/*
 * Checks how a conversation is prepared for a model request: the system prompt in front, long tool
 * output cut, unanswered tool calls repaired and old turns dropped to meet a byte budget. Small
 * builders make messages, and shared and values convert between plain messages and the shared
 * pointers that fit_context_window takes and returns. The expected sizes are worked out from the
 * same per-message costs that message_size is checked for, so a change to those costs moves the
 * window tests too.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/context.hpp"

namespace tarnwick::context {
namespace {

Message text(Role role, std::string body) { return Message{role, {ContentBlock::Text{std::move(body)}}}; }
Message user(std::string body) { return text(Role::user, std::move(body)); }
Message assistant(std::string body) { return text(Role::assistant, std::move(body)); }
// Each id becomes one tool_use block in a single assistant message, as when a model asks for
// several tools at once. The tool name matches the one in result, and repaired results are
// expected to carry it too.
Message calls(std::vector<std::string> ids) {
  Message m{Role::assistant, {}};
  for (auto& id : ids) m.content.push_back(ContentBlock::ToolUse{id, "read_file", "{}", std::nullopt});
  return m;
}
Message result(std::string id, std::string body = "ok") {
  return Message{Role::tool, {ContentBlock::ToolResult{std::move(id), "read_file", std::move(body), false}}};
}
// The history as the turn loop holds it, and a fitted request as values.
std::vector<llm::SharedMessage> shared(const std::vector<Message>& messages) {
  // Each message is copied into its own allocation, so comparing two of these pointers tells
  // whether a message was reused or rebuilt.
  std::vector<llm::SharedMessage> out;
  for (const auto& m : messages) out.push_back(std::make_shared<const Message>(m));
  return out;
}
std::vector<Message> values(const std::vector<llm::SharedMessage>& messages) {
  std::vector<Message> out;
  for (const auto& m : messages) out.push_back(*m);
  return out;
}
std::string system_text(const std::vector<Message>& messages) {
  // The marker stands for a missing system message and is also what the tables below expect when
  // no prompt is built.
  if (messages.empty() || messages[0].role != Role::system) return "<none>";
  return std::get<ContentBlock::Text>(messages[0].content[0].value).text;
}

TEST(SystemPrompt, Sections) {
  const std::string head = "You are a general purpose multiprovider LLM agent.";
  struct Case {
    PromptContext context;
    std::string expected;
  };
  // An identity made only of white space counts as absent, yet one with real text keeps its
  // leading spaces, as "  Captain" shows. The identity comes before the skills, and the same rule
  // line separates sections and neighbouring skills. With neither identity nor skills there is no
  // prompt at all, not even the head.
  const std::vector<Case> cases = {
      {{{}, std::nullopt}, "<none>"},
      {{{}, std::string("  \n\t ")}, "<none>"},
      {{{{"git", "Use git."}}, std::string(" \n ")},
       head + "\n\n---\n\nThese are the skills you have mastered:\n\n### git\n\nUse git."},
      {{{}, std::string("  Captain")}, head + "\n\n---\n\nThe user has given you the following identity:\n\n  Captain"},
      {{{{"a", "A"}, {"b", "B"}}, std::string("Me")},
       head + "\n\n---\n\nThe user has given you the following identity:\n\nMe\n\n---\n\n"
              "These are the skills you have mastered:\n\n### a\n\nA\n\n---\n\n### b\n\nB"},
  };
  const std::vector<Message> history = {user("hi")};
  for (const auto& c : cases) {
    auto out = build_system_prompt(c.context, history);
    EXPECT_EQ(system_text(out), c.expected);
    EXPECT_EQ(out.back(), history.back());
    // The history holds one message, so the result has two when a system message was put in front
    // and one when it was not.
    EXPECT_EQ(out.size(), c.expected == "<none>" ? 1u : 2u);
  }
}

TEST(TruncateToolOutput, CutsOnCharacterBoundary) {
  const std::size_t cap = kToolOutputCap;
  // Output of exactly the cap passes unchanged; one byte more brings the cut and the notice.
  EXPECT_EQ(truncate_tool_output(std::string(cap, 'a')), std::string(cap, 'a'));
  EXPECT_EQ(truncate_tool_output(std::string(cap + 1, 'a')),
            std::string(cap, 'a') + "\n[tool output truncated: showing the first 131072 of 131073 bytes]");
  // A three-byte character at bytes cap-2..cap: bytes cap-1 and cap are its
  // second and third bytes, so the kept text ends before it.
  std::string split = std::string(cap - 2, 'a') + "\xE2\x82\xAC" + "bb";
  // The total is 131070 + 3 + 2 = 131075 bytes. Cutting at 131072 would split the three-byte
  // character, so the kept part shrinks to 131070 and the notice gives that number, not the cap.
  EXPECT_EQ(truncate_tool_output(split),
            std::string(cap - 2, 'a') + "\n[tool output truncated: showing the first 131070 of 131075 bytes]");
}

TEST(MessageSize, CountsTextsAndFixedImage) {
  Message m{Role::user,
            {ContentBlock::Text{"abc"}, ContentBlock::Image{std::string(100000, 'x'), "image/png"},
             ContentBlock::Thinking{"th", std::string("sig")}, ContentBlock::RedactedThinking{"rd"},
             ContentBlock::ToolUse{"id", "name", "{}", std::nullopt},
             ContentBlock::ToolResult{"id", "tool", "out", false}}};
  // The terms are 16 for the message itself, 3 for the text, a flat 6000 for the image whatever
  // its data length, 2 + 3 for the thinking and its signature, 2 for the redacted block, 2 + 4 + 2
  // for the call's id, name and arguments, and 2 + 4 + 3 for the result's id, name and content:
  // 6043 in all.
  EXPECT_EQ(message_size(m), 16u + 3 + 6000 + 5 + 2 + 8 + 9);
}

TEST(ToolDefinitionsBytes, CompactArray) {
  // No definitions still cost the two brackets of an empty array.
  EXPECT_EQ(tool_definitions_bytes({}), 2u);
  llm::ToolDefinition def{"function", "t", "d\"", nlohmann::ordered_json{{"type", "object"}}};
  // The quote in the description is escaped in JSON and so counts as two bytes, which a sum of the
  // raw string lengths would miss.
  const std::string expected =
      R"([{"type":"function","function":{"name":"t","description":"d\"","parameters":{"type":"object"}}}])";
  EXPECT_EQ(tool_definitions_bytes(std::span(&def, 1)), expected.size());
}

TEST(FitContextWindow, RepairsDanglingToolCalls) {
  const std::string missing = "No result: the turn was interrupted before this tool call finished.";
  // The call c has no result before the next user message, and x has none before the assistant
  // speaks again. Each gets an error result at the end of its own group of results, so seven
  // messages become nine.
  std::vector<Message> history = {user("q"), calls({"a", "b", "c"}), result("a"), result("b"), user("next"),
                                  calls({"x"}), assistant("after")};
  auto fitted = fit_context_window(shared(history), nullptr, ContextBudget{});
  std::vector<Message> expected = {
      user("q"), calls({"a", "b", "c"}), result("a"), result("b"),
      Message{Role::tool, {ContentBlock::ToolResult{"c", "read_file", missing, true}}}, user("next"),
      calls({"x"}), Message{Role::tool, {ContentBlock::ToolResult{"x", "read_file", missing, true}}},
      assistant("after")};
  EXPECT_EQ(values(fitted.messages), expected);
  // Added results do not count as, or offset, omitted messages.
  EXPECT_EQ(fitted.omitted, 0u);
  EXPECT_EQ(history.size(), 7u);  // the caller's history is untouched
}

TEST(FitContextWindow, CutsOnUserMessagesOnly) {
  // Each message is 16 + 100 bytes.
  auto body = [](char c) { return std::string(100, c); };
  // Three turns of two messages each, so a cut that may only fall on a user message can drop 0, 2
  // or 4 messages.
  const std::vector<Message> history = {user(body('a')), assistant(body('b')), user(body('c')),
                                        assistant(body('d')), user(body('e')), assistant(body('f'))};
  const std::uint64_t each = 116;
  const std::string note2 = "[2 earlier messages omitted to fit the context window]";
  const std::string note4 = "[4 earlier messages omitted to fit the context window]";
  struct Case {
    const char* name;
    std::optional<std::uint64_t> window;
    std::optional<std::uint64_t> override_bytes;
    std::uint64_t omitted;
    bool current_turn_only;
  };
  // The whole history needs 6 * 116 + 10 = 706 bytes. Dropping one turn needs 4 * 116 + 10 plus a
  // 54-byte note, 528 in all; with 527 the note no longer fits and a second turn goes. The last
  // turn is kept even with a budget of 1 byte. The 648-byte window lies between 528 and 706, so
  // one turn goes, and in the last case the smaller override decides over the large window.
  const Case cases[] = {
      {"no window, no override: everything", std::nullopt, std::nullopt, 0, false},
      {"fits exactly", std::nullopt, 6 * each + 10, 0, false},
      {"one turn dropped", std::nullopt, 4 * each + 10 + note2.size(), 2, false},
      {"note tips it over: current turn only", std::nullopt, 4 * each + 10 + note2.size() - 1, 4, true},
      {"current turn alone does not fit", std::nullopt, 1, 4, true},
      // 4.0 * (180 * 0.9) = 648 bytes.
      {"window budget", 180, std::nullopt, 2, false},
      {"override below window", 100000, 2 * each + 10 + note4.size(), 4, true},
  };
  for (const auto& c : cases) {
    ContextBudget budget;
    // These stand for bytes that every request carries besides its messages; they take part in the
    // budget and in the estimate.
    budget.fixed_bytes = 10;
    budget.context_window = c.window;
    budget.override_bytes = c.override_bytes;
    // Kept in a variable so that the pointers in the fitted request can be compared with the
    // originals below.
    const auto held = shared(history);
    auto fitted = fit_context_window(held, nullptr, budget);
    EXPECT_EQ(fitted.omitted, c.omitted) << c.name;
    EXPECT_EQ(fitted.current_turn_only, c.current_turn_only) << c.name;
    ASSERT_EQ(fitted.messages.size(), history.size() - c.omitted) << c.name;
    std::uint64_t note = 0;
    if (c.omitted > 0) {
      const auto& first = fitted.messages.front()->content;
      // The note is a text block of its own in front of the user's text, not joined to it.
      ASSERT_EQ(first.size(), 2u) << c.name;
      const auto& text = std::get<ContentBlock::Text>(first[0].value).text;
      EXPECT_EQ(text, "[" + std::to_string(c.omitted) + " earlier messages omitted to fit the context window]") << c.name;
      note = text.size();
      // The note lives in a new message; the history's own copy is unchanged.
      EXPECT_EQ(*held[c.omitted], history[c.omitted]) << c.name;
    }
    // Every other kept message is the history's own shared copy.
    for (std::size_t i = c.omitted > 0 ? 1 : 0; i < fitted.messages.size(); ++i)
      EXPECT_EQ(fitted.messages[i], held[c.omitted + i]) << c.name;
    // With two messages omitted this is 4 * 116 + 10 + 54 = 528, the number the budget is held
    // against.
    EXPECT_EQ(fitted.estimated_bytes, (history.size() - c.omitted) * each + 10 + note) << c.name;
  }
}

TEST(FitContextWindow, CurrentTurnOnlyAndSystemMessage) {
  // An empty history, one without a user message and one whose only user message comes first all
  // count as the current turn alone, since there is no earlier turn left to drop.
  EXPECT_TRUE(fit_context_window({}, nullptr, {}).current_turn_only);
  const std::vector<Message> no_user = {assistant("a")};
  EXPECT_TRUE(fit_context_window(shared(no_user), nullptr, {}).current_turn_only);
  const std::vector<Message> first_user = {user("q"), assistant("a")};
  EXPECT_TRUE(fit_context_window(shared(first_user), nullptr, {}).current_turn_only);

  PromptContext context{{}, std::string("Me")};
  auto fitted = fit_context_window(shared(first_user), &context, {});
  ASSERT_EQ(fitted.messages.size(), 3u);
  EXPECT_EQ(fitted.messages[0]->role, Role::system);
  // Fitting with a context must give the same messages as building the system prompt directly,
  // when nothing has to be dropped.
  EXPECT_EQ(values(fitted.messages), build_system_prompt(context, first_user));
  // The system message is part of the fixed bytes, not of the estimate's history.
  EXPECT_EQ(fitted.estimated_bytes, message_size(first_user[0]) + message_size(first_user[1]));
}

TEST(FitContextWindow, ImagesCountFixedSize) {
  Message big{Role::user, {ContentBlock::Image{std::string(1 << 20, 'x'), "image/png"}}};
  const std::vector<Message> history = {big, assistant("a"), user("q")};
  ContextBudget budget;
  // The budget is exactly three message overheads, one image at 6000 and the two one-letter texts:
  // 6050 bytes. The image data is over a million bytes long, so counting it would force the first
  // turn out.
  budget.override_bytes = 3 * 16 + 6000 + 2;
  auto fitted = fit_context_window(shared(history), nullptr, budget);
  EXPECT_EQ(fitted.omitted, 0u);
  EXPECT_EQ(fitted.estimated_bytes, 3 * 16 + 6000 + 2u);
}

}  // namespace
}  // namespace tarnwick::context
