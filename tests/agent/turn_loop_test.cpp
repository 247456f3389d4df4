// The turn loop against a loopback model server, the real tools and the real
// permission gate: the events of a turn in order, why it stops, tool calls
// and their results, permission refusals, context overflow and calibration.
#include "agent/turn_fixture.hpp"

namespace tarnwick::agent::testing {
namespace {

using permission::PermissionDecision;
using Lines = std::vector<std::string>;

// Each case plays one whole turn with at most one model call, all on the same fixture. So the loop
// has to reset or measure what one case leaves for the next: the sink, the history, the iteration
// limit and the server's request log.
TEST_F(TurnTest, EventsAndStopOfTurnsWithoutToolWork) {
  struct Case {
    const char* what;
    std::uint64_t max_iterations;
    std::vector<test::Reply> replies;
    TurnStop stop;
    std::string text;
    Lines events;
  };
  // The number of replies is also the number of requests a case expects, so the limit of 0 goes
  // with an empty script. A reply without prompt_tokens sends no usage chunk, which is why the
  // empty response expects no usage line while the refusal, equally without content, does.
  const std::vector<Case> cases = {
      {"an answer with reasoning ends the turn",
       10,
       {OpenAiReply{.thinking = {"Think", "ing"}, .text = {"Hel", "lo"}}},
       TurnStop::EndTurn,
       "Hello",
       {"iteration 1", "thinking Think", "thinking ing", "text Hel", "text lo", "message assistant", "usage 100/10",
        "finished turn 'Hello' 1"}},
      {"no content: an empty response",
       10,
       {OpenAiReply{.prompt_tokens = std::nullopt}},
       TurnStop::EmptyResponse,
       "",
       {"iteration 1", "message assistant", "finished turn '' 1"}},
      {"the output-token limit without tool calls",
       10,
       {OpenAiReply{.text = {"cut sh"}, .finish = "length"}},
       TurnStop::MaxTokens,
       "cut sh",
       {"iteration 1", "text cut sh", "message assistant", "usage 100/10", "finished turn 'cut sh' 1"}},
      {"a filtered reply is a refusal",
       10,
       {OpenAiReply{.finish = "content_filter"}},
       TurnStop::Refusal,
       "",
       {"iteration 1", "message assistant", "usage 100/10", "finished turn '' 1"}},
      {"no iterations allowed: no model call", 0, {}, TurnStop::MaxIterations, "", {"finished turn '' 0"}},
      {"an unknown finish reason with text ends the turn",
       10,
       {OpenAiReply{.text = {"ok"}, .finish = "weird"}},
       TurnStop::EndTurn,
       "ok",
       {"iteration 1", "text ok", "message assistant", "usage 100/10", "finished turn 'ok' 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink_ = RecordingSink{};
    history_ = {user_text("Hi")};
    settings_.max_iterations = c.max_iterations;
    script(c.replies);
    // The server's log keeps growing over the cases, so the requests of this case are counted as
    // the difference from here.
    const std::size_t before = server_.requests().size();
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
    EXPECT_EQ(outcome->stop, c.stop);
    EXPECT_EQ(outcome->text, c.text);
    EXPECT_EQ(outcome->iterations, c.max_iterations == 0 ? 0u : 1u);
    EXPECT_EQ(sink_.lines(), c.events);
    // Whatever the sink held back of the stream went on its way once the
    // stream ended, before the reply's message.
    const Lines lines = sink_.lines();
    // flushed_at holds event counts, so a flush made just before the message has a count equal to
    // the message's index. In the first case five events come first (the iteration, two thinking,
    // two text), so the last flush must have been at 5. The case without iterations has no message
    // and skips this check.
    if (auto message = std::find(lines.begin(), lines.end(), "message assistant"); message != lines.end()) {
      const auto at = static_cast<std::size_t>(message - lines.begin());
      ASSERT_FALSE(sink_.flushed_at.empty());
      EXPECT_EQ(sink_.flushed_at.back(), at);
    }
    EXPECT_EQ(server_.requests().size() - before, c.replies.size());
    // The assistant message is appended even when it has no content, so one iteration makes two
    // messages; without an iteration just "Hi" is left.
    EXPECT_EQ(history_.size(), c.max_iterations == 0 ? 1u : 2u);
  }
}

// Both replies come from the same recording. The first has its stop reason replaced by pause_turn,
// which makes the loop call the model again although there is no tool call.
TEST_F(TurnTest, APausedReplyIsContinuedInTheNextIteration) {
  // The recording is in the Messages API's format and run() builds its client from settings_, so
  // the provider has to be switched before the turn.
  use_provider(ProviderKind::Anthropic);
  script({anthropic_recorded("text", "pause_turn"), anthropic_recorded("text")});
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
  EXPECT_EQ(outcome->stop, TurnStop::EndTurn);
  EXPECT_EQ(outcome->iterations, 2u);
  // Both replies report 25 input and 15 output tokens, and the outcome has the same figures: usage
  // is not summed over the iterations, which would give 50 and 30.
  EXPECT_EQ(outcome->usage, (Usage{25, 15, 2, 3}));
  const std::string answer = "Hello, wörld ✓\n\"quoted\" \\ end";
  // The text is not summed either: the answer came twice and the outcome has it once.
  EXPECT_EQ(outcome->text, answer);
  const Lines one_reply = {"text Hel", "text lo, wörld ✓", "text \n\"quoted\" \\ end", "message assistant",
                           "usage 25/15"};
  Lines expected = {"iteration 1"};
  expected.insert(expected.end(), one_reply.begin(), one_reply.end());
  expected.push_back("iteration 2");
  expected.insert(expected.end(), one_reply.begin(), one_reply.end());
  expected.push_back("finished turn '" + answer + "' 2");
  EXPECT_EQ(sink_.lines(), expected);
  // The paused reply stays in the history and is sent back.
  ASSERT_EQ(history_.size(), 3u);
  // The user's message and the paused reply, with no extra message asking the model to go on.
  EXPECT_EQ(request_bodies()[1]["messages"].size(), 2u);
}

// The outcome's text comes from the text blocks of a reply, joined without a separator. A later
// reply without content doesn't clear it, although the turn then stops with EmptyResponse.
TEST_F(TurnTest, TheFinalTextJoinsAnswerBlocksAndSurvivesAnEmptyReply) {
  use_provider(ProviderKind::Anthropic);
  struct Case {
    const char* what;
    std::vector<test::Reply> replies;
    TurnStop stop;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"text, reasoning, text: the two texts joined, no reasoning",
       {AnthropicReply{{{"text", "A"}, {"thinking", "hmm"}, {"text", "B"}}}},
       TurnStop::EndTurn,
       "AB"},
      {"an empty reply after a paused one keeps the earlier text",
       {AnthropicReply{{{"text", "partial answer"}}, "pause_turn"}, AnthropicReply{{}}},
       TurnStop::EmptyResponse,
       "partial answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The history must be reset, or the second case would send the first one's messages too. The
    // sink can keep its old events, as nothing here reads them.
    history_ = {user_text("Hi")};
    script(c.replies);
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
    EXPECT_EQ(outcome->stop, c.stop);
    EXPECT_EQ(outcome->text, c.text);
    EXPECT_EQ(outcome->iterations, c.replies.size());
  }
}

TEST_F(TurnTest, ToolCallsRunAndTheirResultsGoBackToTheModel) {
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the tool reads it.
  std::ofstream(work_ / "notes.txt") << "remember the milk\n";
  settings_.context_window = 100000;
  script({OpenAiReply{.text = {"Reading."}, .calls = {{"c1", "read_file", R"({"path":"notes.txt"})"}},
                      .finish = "tool_calls"},
          OpenAiReply{.text = {"It says milk."}}});
  context::PromptContext prompt{{}, std::string("A careful agent.")};
  auto outcome = run(prompt);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
  EXPECT_EQ(outcome->stop, TurnStop::EndTurn);
  EXPECT_EQ(outcome->text, "It says milk.");
  EXPECT_EQ(outcome->iterations, 2u);
  // Asserted first, because the next line indexes the events: the call's end is the sixth, after
  // the iteration, text, message, usage and start.
  ASSERT_EQ(sink_.events.size(), 12u);
  // The tool's exact output is not pinned here. It is taken from the event and must then turn up
  // unchanged in the history's tool result.
  const auto& finished = std::get<AgentEvent::ToolCallFinished>(sink_.events[5].value);
  EXPECT_FALSE(finished.is_error);
  EXPECT_NE(finished.content.find("remember the milk"), std::string::npos) << finished.content;
  EXPECT_EQ(sink_.lines(), (Lines{"iteration 1", "text Reading.", "message assistant", "usage 100/10",
                                  R"(started c1 read_file {"path":"notes.txt"})", "finished c1: " + finished.content,
                                  "message tool c1", "iteration 2", "text It says milk.", "message assistant",
                                  "usage 100/10", "finished turn 'It says milk.' 2"}));

  // The caller's history got the reply and the result, as the events said.
  ASSERT_EQ(history_.size(), 4u);
  std::vector<Message> added;
  for (const auto& event : sink_.events) {
    if (const auto* m = std::get_if<AgentEvent::MessageAdded>(&event.value)) added.push_back(*m->message);
  }
  // Skips "Hi", which the caller supplied and no event announced. The other three messages (reply,
  // tool result, final reply) must match the MessageAdded events in content and order.
  EXPECT_EQ(added, (std::vector<Message>(history_.begin() + 1, history_.end())));
  EXPECT_EQ(history_[2], (Message{Role::tool, {ContentBlock::ToolResult{"c1", "read_file", finished.content, false}}}));

  // Both requests carry the system message and the tools; the second the result.
  auto bodies = request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  for (const auto& body : bodies) {
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["tools"].size(), 4u);
  }
  const Json& result = bodies[1]["messages"].back();
  EXPECT_EQ(result["role"], "tool");
  EXPECT_EQ(result["tool_call_id"], "c1");
  // The prompter was asked once, for the one call.
  EXPECT_EQ(prompter_->asked(), (std::vector<std::string>{"c1"}));
}

TEST_F(TurnTest, FinishedEventsComeInFinishingOrderResultsInCallOrder) {
  // The sleep makes the first call finish last. Were the calls run one after the other, "finished
  // slow" would come before "finished fast"; the tool messages keep the order of the calls
  // regardless.
  script({OpenAiReply{.calls = {{"slow", "execute_command", R"({"command":"sleep 0.5; printf one"})"},
                                {"fast", "execute_command", R"({"command":"printf two"})"}},
                      .finish = "tool_calls"},
          OpenAiReply{.text = {"Done."}}});
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
  EXPECT_EQ(sink_.lines(),
            (Lines{"iteration 1", "message assistant", "usage 100/10",
                   R"(started slow execute_command {"command":"sleep 0.5; printf one"})",
                   R"(started fast execute_command {"command":"printf two"})", "finished fast: two",
                   "finished slow: one", "message tool slow", "message tool fast", "iteration 2", "text Done.",
                   "message assistant", "usage 100/10", "finished turn 'Done.' 2"}));
  // Both were asked about before either ran.
  EXPECT_EQ(prompter_->asked().size(), 2u);
}

TEST_F(TurnTest, RefusalsInvalidArgumentsAndFailuresBecomeErrorResults) {
  // Answers go by call id, so the other ids in the cases below get allow_once.
  prompter_->answers = {{"denied", PermissionDecision::reject_once}};
  const std::string invalid = "Error: the arguments of this call are not a valid JSON object, so it was not run.";
  struct Case {
    const char* what;
    std::string finish;
    std::vector<Call> calls;
    // These must be listed in sorted order, since the collected lines are sorted before comparing,
    // and also in the order of `calls`, since the error check below pairs them by index. "blank"
    // before "empty" satisfies both.
    Lines finished;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"refused by the user",
       "tool_calls",
       {{"denied", "write_file", R"({"path":"x.txt","content":"no"})"}},
       {"finished denied error: Permission denied by user."},
       {"denied"}},
      {"an array is not an argument object: not asked, not run",
       "tool_calls",
       {{"arr", "list_dir", "[1]"}},
       {"finished arr error: " + invalid},
       {}},
      {"cut at the token limit: the hint follows",
       "length",
       {{"cut", "write_file", R"({"path":"x.txt","con)"}},
       {"finished cut error: " + invalid +
        " The reply reached the output token limit before the call was complete. Make the call again with smaller "
        "arguments, splitting the work across several calls."},
       {}},
      {"empty arguments and an empty object are asked about and run",
       "tool_calls",
       {{"blank", "list_dir", ""}, {"empty", "read_file", "{}"}},
       {"finished blank: ", "finished empty error: Error: Parse error: failed to parse arguments: missing field `path` "
                           "at line 1 column 2"},
       {"blank", "empty"}},
      {"a tool's failure",
       "tool_calls",
       {{"fail", "execute_command", R"({"command":"exit 3"})"}},
       {"finished fail error: Error: Tool execution error: Command failed:\nStdout: \nStderr: "},
       {"fail"}},
      {"an unknown tool",
       "tool_calls",
       {{"nope", "no_such_tool", "{}"}},
       {"finished nope error: Error: Tool execution error: Unknown tool: no_such_tool"},
       {"nope"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink_ = RecordingSink{};
    history_ = {user_text("Hi")};
    // The prompter is shared by the cases and keeps every id it was asked about; the ids past this
    // count belong to this case.
    const std::size_t asked_before = prompter_->asked().size();
    // The second reply lets the model answer after the error, so a refused or failed call ends no
    // turn: each case must stop with EndTurn.
    script({OpenAiReply{.calls = c.calls, .finish = c.finish}, OpenAiReply{.text = {"ok"}}});
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
    EXPECT_EQ(outcome->stop, TurnStop::EndTurn);
    Lines finished;
    for (const auto& line : sink_.lines()) {
      if (line.starts_with("finished ") && !line.starts_with("finished turn")) finished.push_back(line);
    }
    // Only the listing's prefix matters; the order of finishing is the tools'
    // own (the test of finishing order pins it).
    for (auto& line : finished) {
      // A failed listing would read "finished blank error: " and not match, so cutting the line
      // still leaves its success checked.
      if (line.starts_with("finished blank: ")) line = "finished blank: ";
    }
    std::ranges::sort(finished);
    EXPECT_EQ(finished, c.finished);
    const auto asked = prompter_->asked();
    EXPECT_EQ(std::vector<std::string>(asked.begin() + asked_before, asked.end()), c.asked);
    // One tool message per call, errors marked, all before the next request.
    ASSERT_EQ(history_.size(), 2 + c.calls.size() + 1);
    // Index 0 is the user's message and 1 the assistant's calls, so the results start at 2. With
    // two calls they are at 2 and 3, and the final "ok" is at 4.
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      const auto& block = std::get<ContentBlock::ToolResult>(history_[2 + i].content[0].value);
      EXPECT_EQ(block.tool_call_id, c.calls[i].id);
      EXPECT_EQ(block.is_error, c.finished[i].find(" error: ") != std::string::npos);
    }
  }
  // Checked once after all cases, because both the denied call and the cut one name x.txt.
  EXPECT_FALSE(fs::exists(work_ / "x.txt")) << "a refused write ran";
}

// The second reply asks for a tool just as the limit of 2 is reached. That call still runs and its
// result is appended, so the history is not left with an unanswered call.
TEST_F(TurnTest, TheIterationLimitStillAppendsTheLastResults) {
  settings_.max_iterations = 2;
  std::vector<test::Reply> replies;
  replies.push_back(OpenAiReply{.text = {"first"}, .calls = {{"a", "list_dir", "{}"}}, .finish = "tool_calls"});
  replies.push_back(OpenAiReply{.calls = {{"b", "list_dir", "{}"}}, .finish = "tool_calls"});
  script(replies);
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stop, TurnStop::MaxIterations);
  EXPECT_EQ(outcome->iterations, 2u);
  EXPECT_EQ(outcome->text, "");  // text beside tool calls is no final answer
  // The user's message, then a reply and a tool result for each of the two iterations.
  EXPECT_EQ(history_.size(), 5u);
  EXPECT_EQ(sink_.lines().back(), "finished turn '' 2");
  EXPECT_EQ(server_.requests().size(), 2u);
}

// An overflow is retried inside the same iteration: "iteration 1" appears once however many
// requests are made. No window is set here, so the trimming expected is what the provider's error
// brings about.
TEST_F(TurnTest, ContextOverflowRetriesTwiceWithSmallerBudgets) {
  const std::string big(3000, 'x');
  const std::vector<Message> long_history = {user_text("a" + big), Message{Role::assistant, {ContentBlock::Text{big}}},
                                             user_text("b" + big), Message{Role::assistant, {ContentBlock::Text{big}}},
                                             user_text("now")};
  const std::string failed =
      "the current turn alone doesn't fit in the model's context window; start a new session (provider said: " +
      kOverflowBody + ")";
  struct Case {
    const char* what;
    std::vector<Message> history;
    int overflows;
    bool fails;
    Lines events;
    std::size_t requests;
    // "trimmed" counts from the whole history, not from the previous try: 5 messages less 2 leave
    // 3, and 5 less 4 leave 1. The note about omitted messages is part of the first kept message
    // and adds none.
    std::vector<std::size_t> sent;  // messages per request
  };
  const std::vector<Case> cases = {
      {"one overflow: the retry drops the oldest turn",
       long_history,
       1,
       false,
       {"iteration 1", "trimmed 2", "text ok", "message assistant", "usage 100/10", "finished turn 'ok' 1"},
       2,
       {5, 3}},
      {"three overflows: two retries, then the turn fails",
       long_history,
       3,
       true,
       {"iteration 1", "trimmed 2", "trimmed 4"},
       3,
       {5, 3, 1}},
      {"the current turn alone: no retry", {user_text("now")}, 1, true, {"iteration 1"}, 1, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink_ = RecordingSink{};
    history_ = c.history;
    // The overflows come first, then one good reply. The failing cases never fetch that reply, and
    // the next script() call replaces what is left.
    std::vector<test::Reply> replies(c.overflows, test::Reply::json(400, kOverflowBody));
    replies.push_back(OpenAiReply{.text = {"ok"}});
    script(replies);
    const std::size_t before = server_.requests().size();
    auto outcome = run();
    EXPECT_EQ(sink_.lines(), c.events);
    auto bodies = request_bodies();
    ASSERT_EQ(bodies.size() - before, c.requests);
    for (std::size_t i = 0; i < c.requests; ++i)
      EXPECT_EQ(bodies[before + i]["messages"].size(), c.sent[i]) << "request " << i;
    if (c.fails) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_TRUE(outcome.error().is(CoreError::Kind::ContextOverflow));
      EXPECT_EQ(outcome.error().text(), failed);
      // The trimming applies to what is sent; the caller's history keeps all its messages.
      EXPECT_EQ(history_, c.history) << "a failed call appends nothing";
    } else {
      ASSERT_TRUE(outcome.has_value());
      // The kept part starts with the note.
      EXPECT_NE(bodies[before + 1]["messages"][0]["content"].dump().find("[2 earlier messages omitted"),
                std::string::npos);
    }
  }
}

TEST_F(TurnTest, ReportedUsageRecalibratesBytesPerToken) {
  // About 12 KB of history; a window of 5000 tokens holds it at 4 bytes per
  // token (18000 bytes) but not at 1 (4500).
  const std::string big(3000, 'x');
  const std::vector<Message> long_history = {user_text("a" + big), Message{Role::assistant, {ContentBlock::Text{big}}},
                                             user_text("b" + big), Message{Role::assistant, {ContentBlock::Text{big}}},
                                             user_text("now")};
  settings_.context_window = 5000;
  struct Case {
    const char* what;
    std::uint64_t prompt_tokens;
    bool trimmed;
  };
  const Case cases[] = {
      {"many tokens for few bytes: the ratio drops to its floor, the next fit trims", 1'000'000'000, true},
      {"usage all zeros: reported, the ratio stays", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink_ = RecordingSink{};
    history_ = long_history;
    // The tool call is there to force a second iteration, whose fit is the first to use the
    // reported usage. A prompt_tokens of 0 still sends a usage chunk, unlike an unset one.
    script({OpenAiReply{.calls = {{"a", "list_dir", "{}"}}, .finish = "tool_calls", .prompt_tokens = c.prompt_tokens,
                        .completion_tokens = 0},
            OpenAiReply{.text = {"ok"}}});
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value());
    const Lines lines = sink_.lines();
    EXPECT_EQ(lines[0], "iteration 1");
    EXPECT_EQ(lines[2], "usage " + std::to_string(c.prompt_tokens) + "/0");
    const auto second = std::find(lines.begin(), lines.end(), "iteration 2");
    ASSERT_NE(second, lines.end());
    // std::find returns the end of its range when nothing matches, so equality with `second` means
    // no such trim in the first iteration.
    EXPECT_EQ(std::find(lines.begin(), second, "trimmed 4"), second) << "trimmed before any usage";
    // All four earlier messages go, not two: at 1 byte per token the newer pair alone has 6001
    // bytes of text, over the 4500 that fit. The end check comes first so that the iterator is not
    // dereferenced past the last line.
    EXPECT_EQ(second + 1 != lines.end() && *(second + 1) == "trimmed 4", c.trimmed);
  }
}

// The failure comes in the second iteration, so that there is something from the first to keep. A
// 401 is passed on with its kind and status, and no trimming is tried as for an overflow.
TEST_F(TurnTest, OtherModelFailuresFailTheTurnAsTheyAre) {
  script({OpenAiReply{.calls = {{"a", "list_dir", "{}"}}, .finish = "tool_calls"},
          test::Reply::json(401, R"({"error":{"message":"bad key"}})")});
  auto outcome = run();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is(CoreError::Kind::HttpError)) << outcome.error().debug();
  EXPECT_EQ(outcome.error().status(), 401);
  // What the first iteration appended stays; no TurnFinished.
  EXPECT_EQ(history_.size(), 3u);
  EXPECT_EQ(sink_.lines().back(), "iteration 2");
}

}  // namespace
}  // namespace tarnwick::agent::testing
