// The four memory tools as the model meets them: definitions, argument
// reading, the checks and the exact texts of their results.
#include "tools/memory_tools.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "memory/operations.hpp"
#include "memory_fixture.hpp"
#include "runtime/race.hpp"
#include "support/dead_ends.hpp"

namespace tarnwick::memory::testing {
namespace {

using tools::ToolKind;

// Drives the remember, search, edit and forget tools through their JSON argument strings, over a
// real store, and compares the texts they give back. A test first calls use() with an opened
// store, which builds the tools on it; ok() or error() then runs a call and hands back the result
// text or the error text. Since the tools share one store, a note saved by one is seen by the
// next, and ids count up through a test. Where the tool's wording is not enough, the tests look
// into the store itself with keyword_search or count_memories.
class MemoryTools : public MemoryTest {
 protected:
  // Must run before a call to any tool, since the pointers start out null. Calling it again in the
  // same test moves to another store: all four tools are rebuilt, so none keeps working on the
  // previous one.
  void use(std::shared_ptr<MemoryStore> store) {
    store_ = std::move(store);
    remember_ = std::make_shared<tools::RememberTool>(store_);
    search_ = std::make_shared<tools::SearchMemoryTool>(store_);
    edit_ = std::make_shared<tools::EditMemoryTool>(store_);
    forget_ = std::make_shared<tools::ForgetTool>(store_);
  }
  // The tool's call gives something that has to be run to completion; run() does that and yields
  // either the text or the error.
  Result<std::string> call(const tools::ToolPtr& tool, std::string arguments) {
    return run(tool->call(std::move(arguments), tools::ToolContext{}));
  }
  std::string ok(const tools::ToolPtr& tool, std::string arguments) {
    // Passes a copy of the arguments rather than moving them, because the failure message below
    // still prints them.
    auto result = call(tool, arguments);
    EXPECT_TRUE(result) << arguments << ": " << result.error().display();
    return result ? *result : std::string();
  }
  // The mirror of ok(): a call that succeeds fails the test and yields an empty string, so the
  // comparison that follows fails too instead of reading an error that isn't there.
  std::string error(const tools::ToolPtr& tool, std::string arguments) {
    auto result = call(tool, arguments);
    EXPECT_FALSE(result) << arguments;
    return result ? std::string() : result.error().display();
  }
  // For arguments that are awkward as literals, such as notes of 4000 characters; the JSON writer
  // does the quoting.
  static std::string args(const Json& value) { return json::write(value); }

  std::shared_ptr<MemoryStore> store_;
  tools::ToolPtr remember_, search_, edit_, forget_;
};

// The definitions are compared as whole strings, so a changed word, a reordered key or a different
// limit shows up here. The store has no embedder at first, which decides the wording of the search
// tool's description.
TEST_F(MemoryTools, Definitions) {
  use(open(keyword_only_config()));
  // Puts the four fields into one JSON object in a fixed order, so that a single string comparison
  // covers them together with the parameter schema.
  const auto definition = [](const tools::ToolPtr& tool) {
    auto d = tool->definition();
    return json::write(Json{{"type", d.type}, {"name", d.name}, {"description", d.description},
                            {"parameters", d.parameters}});
  };
  EXPECT_EQ(definition(remember_),
            R"js({"type":"function","name":"remember","description":"Save a fact, preference, decision, or piece of context to long-term memory so it can be recalled in future sessions with `search_memory`. Use it when the user asks you to remember something, or states something clearly worth keeping. Write one self-contained note per call, in plain prose, including enough context to make sense on its own.","parameters":{"type":"object","properties":{"content":{"type":"string","description":"The note to remember (max 4000 characters)"}},"required":["content"]}})js");
  EXPECT_EQ(definition(search_),
            R"js({"type":"function","name":"search_memory","description":"Search notes previously saved with `remember`. Use it when the user refers to something from an earlier session, asks what you remember, or when a stored preference or decision would change your answer. Returns the most relevant notes with their id and date. Search is keyword-based: use the distinctive words the note is likely to contain.","parameters":{"type":"object","properties":{"query":{"type":"string","description":"What to recall"},"top_k":{"type":"integer","description":"Number of notes to return (default from config, max 20)","minimum":1,"maximum":20}},"required":["query"]}})js");
  EXPECT_EQ(definition(edit_),
            R"js({"type":"function","name":"edit_memory","description":"Replace the content of an existing note in long-term memory by its id (the `#N` shown by `search_memory` or returned by `remember`). Use it when a stored fact or preference has changed rather than `forget`-ing it and `remember`-ing a new one. Search first if you don't know the id.","parameters":{"type":"object","properties":{"id":{"type":"integer","description":"Id of the memory to edit"},"content":{"type":"string","description":"The note's new content (max 4000 characters)"}},"required":["id","content"]}})js");
  EXPECT_EQ(definition(forget_),
            R"js({"type":"function","name":"forget","description":"Permanently delete a note from long-term memory by its id (the `#N` shown by `search_memory` or returned by `remember`). Use it when the user asks you to forget something or when a note is outdated and being replaced. Search first if you don't know the id.","parameters":{"type":"object","properties":{"id":{"type":"integer","description":"Id of the memory to delete"}},"required":["id"]}})js");

  // Search is the only one of the four with the first flag set; the second is off for all of them,
  // and each has its own kind.
  EXPECT_EQ(remember_->descriptor(), (tools::ToolDescriptor{false, false, ToolKind::Think}));
  EXPECT_EQ(search_->descriptor(), (tools::ToolDescriptor{true, false, ToolKind::Search}));
  EXPECT_EQ(edit_->descriptor(), (tools::ToolDescriptor{false, false, ToolKind::Edit}));
  EXPECT_EQ(forget_->descriptor(), (tools::ToolDescriptor{false, false, ToolKind::Delete}));

  // With an embedder configured, the search description ends in the semantic advice instead of the
  // keyword advice. The tool takes this from its store, so the store has to be reopened and the
  // tools rebuilt.
  EmbeddingServer server;
  use(open(config_for(server)));
  EXPECT_TRUE(search_->definition().description.ends_with(
      "Returns the most relevant notes with their id and date. Search is semantic: describe what "
      "you're looking for in natural language."));
  // The factory gives the same four tools in a list; search_memory is expected second.
  auto tools = tools::make_memory_tools(store_);
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[1]->definition().name, "search_memory");
}

// Trimming comes first, then the check for empty text, then the length limit. Bad arguments give a
// parse error, while a note that is too long gives a tool execution error. Rejected calls use up
// no id: the three accepted notes are #1, #2 and #3 despite the failures between them.
TEST_F(MemoryTools, RememberTrimsAndChecksLength) {
  use(open(keyword_only_config()));
  EXPECT_EQ(ok(remember_, R"({"content":"  likes tea  "})"), "Remembered as memory #1.");
  EXPECT_EQ(run(keyword_search(store_, "tea", 5))->at(0).content, "likes tea");

  // The raw string leaves the escapes to the JSON parser, so the content really holds a newline, a
  // tab and a no-break space. The last is not ASCII white space, yet it has to be trimmed as well
  // for the text to count as empty.
  const std::string blank = error(remember_, R"({"content":" \n\t\u00a0\n "})");
  EXPECT_TRUE(blank.starts_with(
      "Parse error: failed to parse arguments: expected non-empty text, got an empty string"))
      << blank;
  EXPECT_TRUE(error(remember_, "{}").starts_with("Parse error: failed to parse arguments: missing field `content`"));
  EXPECT_TRUE(error(remember_, R"({"content":5})").starts_with("Parse error: failed to parse arguments: invalid type"));

  // The limit is inclusive: 4000 characters are stored and 4001 are refused.
  const std::string longest(4000, 'a');
  EXPECT_EQ(ok(remember_, args({{"content", longest}})), "Remembered as memory #2.");
  EXPECT_EQ(error(remember_, args({{"content", longest + "a"}})),
            "Tool execution error: note is longer than 4000 characters; split it into smaller notes");
  // Characters, not bytes: 4000 three-byte letters fit.
  std::string wide;
  // Each round adds one letter of three UTF-8 bytes, 12000 bytes in the end. A limit counted in
  // bytes would refuse this note.
  for (int i = 0; i < 4000; ++i) wide += "\xe3\x81\x82";
  // With the four blanks around it the text has 4004 characters, so it is accepted only because
  // trimming happens before counting.
  EXPECT_EQ(ok(remember_, args({{"content", "  " + wide + "  "}})), "Remembered as memory #3.");
  EXPECT_EQ(*run(count_memories(store_)), 3u);
}

// The limits on top_k hold for the model's argument, not for the configured default. The setting
// of 25 lies above the argument's maximum of 20 on purpose, to tell the two apart.
TEST_F(MemoryTools, SearchLimits) {
  AppConfig config = keyword_only_config();
  config.memory->top_k = 25;
  use(open(config));
  std::vector<std::string> notes;
  // Thirty matching notes are more than any limit used here, so the number found is the limit that
  // was applied.
  for (int i = 0; i < 30; ++i) notes.push_back("apple note " + std::to_string(i));
  add_notes(store_, notes);
  // Keeps just the first line of the result, the one with the count.
  auto found = [&](std::string arguments) {
    const std::string text = ok(search_, std::move(arguments));
    return text.substr(0, text.find('\n'));
  };
  // Zero is raised to 1 and 50 is lowered to 20, without an error. A null counts as a missing
  // argument, so both of these give the configured 25.
  EXPECT_EQ(found(R"({"query":"apple","top_k":0})"), "Found 1 memory/memories:");
  EXPECT_EQ(found(R"({"query":"apple","top_k":50})"), "Found 20 memory/memories:");
  EXPECT_EQ(found(R"({"query":"apple","top_k":null})"), "Found 25 memory/memories:");
  EXPECT_EQ(found(R"({"query":"apple"})"), "Found 25 memory/memories:");
  // A negative number is not pulled up to 1 as zero is; it is refused while the arguments are
  // read.
  EXPECT_TRUE(error(search_, R"({"query":"apple","top_k":-1})").starts_with("Parse error: failed to parse arguments: "));
}

// Formats hand-made outcomes, so scores, dates and counts are exact. The second argument is the
// number of notes stored; it decides between an empty memory and a search that found nothing.
TEST_F(MemoryTools, SearchResultTexts) {
  const auto at = [](const char* text) { return *UtcDateTime::parse_rfc3339(text); };
  // Keyword hits show a rank with two decimals, so 1.234 becomes 1.23. The content is trimmed for
  // display, and only the day of the UTC time is shown.
  SearchOutcome keyword{{MemoryHit{4, "  likes tea\n", at("2026-03-01T09:15:00Z"), 1.234f, true},
                         MemoryHit{9, "tea at five", at("2025-12-31T23:59:59Z"), 0.5f, true}},
                        0, false};
  EXPECT_EQ(tools::format_search_result(keyword, 2),
            "Found 2 memory/memories:\n"
            "\n[#4] 2026-03-01 (rank 1.23)\nlikes tea\n"
            "\n[#9] 2025-12-31 (rank 0.50)\ntea at five\n");
  // Vector hits show a similarity with three decimals, so 0.8714 becomes 0.871. The heading counts
  // the hits, one here, and not the five notes stored.
  SearchOutcome semantic{{MemoryHit{3, "green tea", at("2026-01-02T00:00:00Z"), 0.8714f, false}},
                         2, false};
  EXPECT_EQ(tools::format_search_result(semantic, 5),
            "Found 1 memory/memories:\n"
            "(2 note(s) aren't in the semantic index yet and were searched by keyword only.)\n"
            "\n[#3] 2026-01-02 (similarity 0.871)\ngreen tea\n");
  const std::string unavailable =
      "Semantic search is unavailable right now, so this was a keyword search; a note worded "
      "differently may not show up.";
  // An empty memory has one text, whether or not semantic search was available: a remark about the
  // kind of search would add nothing when there is nothing to find.
  EXPECT_EQ(tools::format_search_result({{}, 0, false}, 0),
            "Long-term memory is empty; nothing has been remembered yet.");
  EXPECT_EQ(tools::format_search_result({{}, 0, true}, 0),
            "Long-term memory is empty; nothing has been remembered yet.");
  // With notes stored but no hit, a remark about the search follows in brackets on the same line.
  // With hits, as above, it has a line of its own under the heading.
  EXPECT_EQ(tools::format_search_result({{}, 0, false}, 3), "No relevant memories found.");
  EXPECT_EQ(tools::format_search_result({{}, 0, true}, 3),
            "No relevant memories found. (" + unavailable + ")");
  EXPECT_EQ(tools::format_search_result({{}, 4, false}, 3),
            "No relevant memories found. (4 note(s) aren't in the semantic index yet and were "
            "searched by keyword only.)");
}

// Without an embedder, keyword search is the normal case and a miss carries no remark. With an
// embedder that fails, the same miss has to say that the search was weaker than usual.
TEST_F(MemoryTools, SearchWithoutAndWithAnEmbedder) {
  use(open(keyword_only_config()));
  EXPECT_EQ(ok(search_, R"({"query":"tea"})"),
            "Long-term memory is empty; nothing has been remembered yet.");
  ok(remember_, R"({"content":"walks by the sea"})");
  EXPECT_EQ(ok(search_, R"({"query":"tea"})"), "No relevant memories found.");

  // An embedding provider that cannot be reached.
  EmbeddingServer server;
  AppConfig down = config_for(server);
  down.providers["local"].api_base = "http://127.0.0.1:" + std::to_string(test::refused_port());
  // A fresh file, because the first store already holds a note. The empty-memory text and the id
  // #1 below depend on it.
  down.memory->db_path = dir_ / "down.db";
  use(open(down));
  EXPECT_EQ(ok(search_, R"({"query":"tea"})"),
            "Long-term memory is empty; nothing has been remembered yet.");
  // The note is saved even though no vector could be had for it; the model isn't told.
  EXPECT_EQ(ok(remember_, R"({"content":"walks by the sea"})"), "Remembered as memory #1.");
  EXPECT_EQ(ok(search_, R"({"query":"tea"})"),
            "No relevant memories found. (Semantic search is unavailable right now, so this was a "
            "keyword search; a note worded differently may not show up.)");
}

TEST_F(MemoryTools, SemanticSearchNamesUnindexedNotes) {
  EmbeddingServer server;
  use(open(config_for(server)));
  // Fixes the vectors so that the similarity is known: 0.9 / sqrt(0.9² + 0.1²) is about 0.9939,
  // shown as 0.994.
  server.set_vector("green tea", {1, 0, 0});
  server.set_vector("likes green tea", {0.9f, 0.1f, 0});
  EXPECT_EQ(ok(remember_, R"({"content":"likes green tea"})"), "Remembered as memory #1.");
  // Two notes the provider refuses for good stay without a vector.
  server.refuse_texts_containing("REFUSED", 400);
  // Each refused note shares a word with the query, "tea" here and "green" in the next, so both
  // are keyword hits. Together with the one indexed note they fill the three places asked for.
  ok(remember_, R"({"content":"REFUSED tea one"})");
  ok(remember_, R"({"content":"REFUSED green two"})");
  const std::string text = ok(search_, R"({"query":"green tea","top_k":3})");
  EXPECT_TRUE(text.starts_with(
      "Found 3 memory/memories:\n"
      "(2 note(s) aren't in the semantic index yet and were searched by keyword only.)\n"
      "\n[#"))
      << text;
  // The keyword hits among the unindexed notes come first, the vector hit last.
  EXPECT_TRUE(text.ends_with("(similarity 0.994)\nlikes green tea\n")) << text;
  EXPECT_NE(text.find("(rank "), std::string::npos);
}

// Cancels the call while it waits for its embedding. The note is written only after that wait, so
// stopping there must leave no row behind.
TEST_F(MemoryTools, AbandonedRememberStoresNothing) {
  EmbeddingServer server;
  use(open(config_for(server)));
  server.fail_next({0});  // the embedding request is never answered
  // Races the call against the server's signal that the unanswered request has come in. The
  // cancellation therefore falls in the middle of the request, not before it was sent.
  auto raced = run(runtime::until_cancelled(server.unanswered_arrived(),
                                            remember_->call(R"({"content":"x"})", tools::ToolContext{})));
  EXPECT_EQ(raced.error(), runtime::Interrupted::cancelled);
  // The server has to see its connection dropped, which shows that the request was given up along
  // with the call and doesn't linger.
  EXPECT_TRUE(server.server().wait_for_aborted_replies(1, std::chrono::seconds(5)));
  EXPECT_EQ(*run(count_memories(store_)), 0u);
}

// An unknown id is an ordinary result text and not an error, so the model can read it and carry
// on. Errors are kept for arguments that can't be used.
TEST_F(MemoryTools, EditAndForget) {
  use(open(keyword_only_config()));
  ok(remember_, R"({"content":"old words"})");
  EXPECT_EQ(ok(edit_, R"({"id":1,"content":"  new words "})"), "Updated memory #1.");
  EXPECT_EQ(run(keyword_search(store_, "new", 5))->at(0).content, "new words");
  EXPECT_EQ(ok(edit_, R"({"id":7,"content":"x"})"), "No memory #7 exists; nothing to edit.");
  EXPECT_EQ(error(edit_, args({{"id", 1}, {"content", std::string(4001, 'b')}})),
            "Tool execution error: note is longer than 4000 characters; split it into smaller notes");
  // An id must be a JSON integer that fits 64 bits with sign: a string, a fraction and 2^63, one
  // above the largest value, are refused. So is content that is blank after trimming.
  for (const char* bad : {R"({"id":"1","content":"x"})", R"({"id":1.5,"content":"x"})",
                          R"({"id":9223372036854775808,"content":"x"})", R"({"id":1,"content":"  "})"}) {
    EXPECT_TRUE(error(edit_, bad).starts_with("Parse error: failed to parse arguments: ")) << bad;
  }
  // None of the failed edits before this may have touched the note.
  EXPECT_EQ(run(keyword_search(store_, "new", 5))->at(0).content, "new words");

  // A negative id is a valid integer that simply matches no note, so it passes argument reading.
  EXPECT_EQ(ok(forget_, R"({"id":-3})"), "No memory #-3 exists; nothing to forget.");
  EXPECT_EQ(ok(forget_, R"({"id":1})"), "Forgot memory #1.");
  EXPECT_EQ(ok(forget_, R"({"id":1})"), "No memory #1 exists; nothing to forget.");
  EXPECT_TRUE(error(forget_, R"({"id":"1"})").starts_with("Parse error: failed to parse arguments: "));
}

}  // namespace
}  // namespace tarnwick::memory::testing
