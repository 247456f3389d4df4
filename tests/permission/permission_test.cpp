/*
 * Tests how it is decided whether a tool call may run: the canonical text of its JSON arguments,
 * the key made from the tool's descriptor and those arguments, and the gates that look the key up,
 * ask a prompter when nothing is stored and keep the answers meant to last. The fixture joins a
 * scripted prompter, a decision store and an executor that supplies descriptors. A test calls
 * answers() first, because that creates the prompter and the gate, and then check(), which runs
 * the coroutine to its end. The prompter's record of questions and the content of the store tell a
 * remembered decision from a fresh answer.
 */
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "permission/canonical_json.hpp"
#include "permission/permission.hpp"
#include "support/run_awaitable.hpp"

namespace tarnwick::permission {
namespace {

using D = PermissionDecision;

// Only descriptors matter to the gate: execute_command is decided per
// arguments, read_file is read-only, everything else says nothing.
class DescriptorExecutor final : public tools::ToolExecutor {
 public:
  std::vector<tools::ToolDefinition> definitions() const override { return {}; }
  boost::asio::awaitable<Result<std::string>> execute(std::string, std::string,
                                                      tools::ToolContext) const override {
    co_return std::string();
  }
  // The per_arguments flag decides how wide a remembered answer reaches: execute_command is keyed
  // by name and arguments, the others by name alone. Names such as write_file and edit_file take
  // the default descriptor.
  tools::ToolDescriptor descriptor(std::string_view name) const override {
    if (name == "execute_command") return {.read_only = false, .per_arguments = true, .kind = tools::ToolKind::Execute};
    if (name == "read_file") return {.read_only = true, .per_arguments = false, .kind = tools::ToolKind::Read};
    return tools::default_tool_descriptor();
  }
};

// Answers from a script and records what it was asked. An empty script
// throws, as a prompter whose connection broke would.
class ScriptedPrompter final : public PermissionPrompter {
 public:
  explicit ScriptedPrompter(std::deque<D> answers) : answers_(std::move(answers)) {}
  boost::asio::awaitable<D> request_permission(PermissionRequest request) override {
    // Recorded before anything can fail, so a question that ends in the exception below is counted
    // too.
    asked.push_back(request);
    // Taken out first: the hook may ask the same prompter again.
    auto hook = std::exchange(during_question, nullptr);
    // The hook stays in this coroutine's frame until the nested coroutine has ended. A lambda
    // coroutine reaches its captures through the lambda object, so that object must outlive it.
    if (hook) {
      auto nested = hook();
      co_await std::move(nested);
    }
    // Looked at only after the hook is done, so a question asked by the hook takes the front
    // answer and this one takes the next.
    if (answers_.empty()) throw std::runtime_error("connection closed");
    D answer = answers_.front();
    answers_.pop_front();
    co_return answer;
  }
  std::vector<PermissionRequest> asked;
  // Runs once, during the first question after it is set.
  std::function<boost::asio::awaitable<void>()> during_question;

 private:
  std::deque<D> answers_;
};

struct GateFixture : ::testing::Test {
  boost::asio::io_context io;
  // Held apart from the gate so that tests can look into it, and so that a second answers() call
  // builds a new gate over the same remembered decisions.
  std::shared_ptr<DecisionStore> store = std::make_shared<DecisionStore>();
  std::shared_ptr<ScriptedPrompter> prompter;
  std::shared_ptr<SessionPermissionGate> gate;

  // Must come before the two-argument check(), which dereferences the gate. It replaces the
  // prompter as well, so the count in asked starts again from zero.
  void answers(std::deque<D> script) {
    prompter = std::make_shared<ScriptedPrompter>(std::move(script));
    gate = std::make_shared<SessionPermissionGate>(prompter, store, std::make_shared<DescriptorExecutor>());
  }
  D check(PermissionGate& g, std::string tool, std::string arguments) {
    return test::run_awaitable(io, g.check({"call_1", std::move(tool), std::move(arguments), std::nullopt}));
  }
  D check(std::string tool, std::string arguments) { return check(*gate, std::move(tool), std::move(arguments)); }
};

TEST(CanonicalJson, SameValueSameTextWhateverTheSpellingOrOrder) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case cases[] = {
      {R"({"command":"ls -la"})", R"({"command":"ls -la"})"},
      {" { \"b\" : 1 ,\n \"a\" : [ 2 , {\"y\":null,\"x\":true} ] } ", R"({"a":[2,{"x":true,"y":null}],"b":1})"},
      {R"({"ab":1,"a":2,"B":3})", R"({"B":3,"a":2,"ab":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"[1.50, 1e2, 1e300, -0.25, 18446744073709551615, -9223372036854775808, 18446744073709551616]",
       "[1.5,100.0,1e300,-0.25,18446744073709551615,-9223372036854775808,18446744073709551616.0]"},
      {R"("a/b\u00e9\u0001\t")", "\"a/b\xC3\xA9\\u0001\\t\""},
      {"\"\xC3\xA9\"", "\"\xC3\xA9\""},
      {"7", "7"},
  };
  for (const auto& c : cases) {
    auto canonical = canonical_json(c.text);
    ASSERT_TRUE(canonical) << c.text;
    EXPECT_EQ(*canonical, c.canonical) << c.text;
  }
  // Text that is blank, cut short, followed by more text, quoted the wrong way or not valid UTF-8
  // gives no value at all, rather than the part that could be read.
  for (const char* bad : {"", "  ", "{", "{\"a\":1}x", "'a'", "\"\xFF\""}) EXPECT_FALSE(canonical_json(bad)) << bad;
}

TEST(PermissionKey, ToolNameOrCanonicalArguments) {
  const tools::ToolDescriptor per_args{.per_arguments = true};
  const tools::ToolDescriptor plain{};
  auto key = [](const tools::ToolDescriptor& d, std::string tool, std::string arguments) {
    return permission_key(d, {"id", std::move(tool), std::move(arguments), std::nullopt});
  };
  EXPECT_EQ(key(plain, "read_file", R"({"path":"a"})"), "read_file");
  EXPECT_EQ(key(per_args, "execute_command", R"({"command":"ls -la"})"), R"(execute_command:{"command":"ls -la"})");
  EXPECT_EQ(key(per_args, "execute_command", "{ \"timeout\": 5,\n \"command\" : \"ls\" }"),
            key(per_args, "execute_command", R"({"command":"ls","timeout":5})"));
  // Blanks between tokens do not count, but a blank inside a string is part of the value: "ls" and
  // "ls " need separate decisions.
  EXPECT_NE(key(per_args, "execute_command", R"({"command":"ls"})"),
            key(per_args, "execute_command", R"({"command":"ls "})"));
  // Arguments that do not parse are kept as they were written, so an empty text and two blanks
  // have different keys. No JSON text starts with "unparsed:", so such a key cannot match that of
  // parsed arguments for the same tool.
  EXPECT_EQ(key(per_args, "execute_command", ""), "execute_command:unparsed:");
  EXPECT_EQ(key(per_args, "execute_command", "  "), "execute_command:unparsed:  ");
}

TEST_F(GateFixture, AlwaysDecisionsAreRememberedOnceDecisionsAreNot) {
  // Just three answers: if the fourth call asked again, the empty script would throw and the
  // result would be reject_once, not allow_always.
  answers({D::allow_once, D::reject_once, D::allow_always});
  EXPECT_EQ(check("read_file", R"({"path":"a"})"), D::allow_once);
  EXPECT_EQ(check("read_file", R"({"path":"a"})"), D::reject_once);
  EXPECT_EQ(check("read_file", R"({"path":"a"})"), D::allow_always);
  // Remembered by name alone: other arguments are not asked about.
  EXPECT_EQ(check("read_file", R"({"path":"b"})"), D::allow_always);
  EXPECT_EQ(prompter->asked.size(), 3u);
  EXPECT_EQ(store->find("read_file"), D::allow_always);
}

TEST_F(GateFixture, RejectAlwaysRefusesLaterCallsWithoutAsking) {
  answers({D::reject_always});
  EXPECT_EQ(check("write_file", "{}"), D::reject_always);
  EXPECT_EQ(check("write_file", R"({"path":"x"})"), D::reject_always);
  // An empty text is not JSON, but a key made of the name alone does not depend on the arguments,
  // so the stored refusal is still found.
  EXPECT_FALSE(allows(check("write_file", "")));
  EXPECT_EQ(prompter->asked.size(), 1u);
}

TEST_F(GateFixture, PerArgumentDecisionsCoverTheSameValueOnly) {
  answers({D::allow_always, D::allow_once, D::allow_once});
  EXPECT_EQ(check("execute_command", R"({"command":"ls","timeout":5})"), D::allow_always);
  // A second question would have been answered with allow_once, so this result can only come from
  // the store.
  EXPECT_EQ(check("execute_command", "{\"timeout\" :5 , \"command\":\n\"ls\"}"), D::allow_always);
  EXPECT_EQ(prompter->asked.size(), 1u);
  EXPECT_EQ(check("execute_command", R"({"command":"ls ","timeout":5})"), D::allow_once);
  EXPECT_EQ(check("execute_command", ""), D::allow_once);
  EXPECT_EQ(prompter->asked.size(), 3u);
}

TEST_F(GateFixture, FailedOrMissingPrompterGivesRejectOnceAndRemembersNothing) {
  answers({});  // throws on every question
  // The prompter's exception does not leave the gate. It becomes a refusal for this call only, and
  // a later call may ask again.
  EXPECT_EQ(check("read_file", "{}"), D::reject_once);
  EXPECT_EQ(store->find("read_file"), std::nullopt);

  SessionPermissionGate no_prompter(nullptr, store, std::make_shared<DescriptorExecutor>());
  EXPECT_EQ(check(no_prompter, "read_file", "{}"), D::reject_once);

  // An answer outside the four options counts as reject_once.
  answers({static_cast<D>(7)});
  EXPECT_EQ(check("read_file", "{}"), D::reject_once);
  // Had the odd value been stored, later calls would get it back without a question.
  EXPECT_EQ(store->find("read_file"), std::nullopt);
}

TEST_F(GateFixture, NoLockIsHeldWhileTheUserIsAsked) {
  // The nested question is answered first.
  answers({D::reject_always, D::allow_always});
  // While the first question is open, another check of the same session runs
  // to its end and stores its decision: the store is not locked meanwhile.
  bool nested_done = false;
  prompter->during_question = [&]() -> boost::asio::awaitable<void> {
    PermissionRequest second{"call_2", "edit_file", "{}", std::nullopt};
    // If the gate held a lock during a question, this check would wait for the outer one, which is
    // itself waiting for this hook.
    D nested = co_await gate->check(std::move(second));
    nested_done = nested == D::reject_always;
  };
  // The outer call gets the second answer of the script, which shows that the nested question was
  // finished first.
  EXPECT_EQ(check("read_file", "{}"), D::allow_always);
  EXPECT_TRUE(nested_done);
  EXPECT_EQ(store->find("read_file"), D::allow_always);
  EXPECT_EQ(store->find("edit_file"), D::reject_always);
}

TEST_F(GateFixture, SubagentsShareTheSessionsDecisionsAndAreLabelled) {
  answers({D::allow_always, D::reject_always});
  auto sub = std::make_shared<SubagentPermissionGate>("researcher", gate);
  EXPECT_EQ(check(*sub, "read_file", "{}"), D::allow_always);
  ASSERT_EQ(prompter->asked.size(), 1u);
  EXPECT_EQ(prompter->asked[0].subagent, "researcher");
  EXPECT_EQ(check("read_file", "{}"), D::allow_always);  // the agent's own call, not asked

  EXPECT_EQ(check("execute_command", R"({"command":"make"})"), D::reject_always);
  // The label replaces any value the request had, and the key ignores it.
  PermissionRequest labelled{"c", "execute_command", R"({ "command": "make" })", "other"};
  // Neither the blanks nor the label changes the key, so the refusal given to the agent's own call
  // is found.
  EXPECT_EQ(test::run_awaitable(io, sub->check(labelled)), D::reject_always);
  EXPECT_EQ(prompter->asked.size(), 2u);

  // A new session starts with nothing remembered.
  store = std::make_shared<DecisionStore>();
  // Has to follow the change of store, because the gate built here takes whichever store the
  // fixture holds at that moment.
  answers({D::allow_once});
  EXPECT_EQ(check("read_file", "{}"), D::allow_once);
}

}  // namespace
}  // namespace tarnwick::permission
