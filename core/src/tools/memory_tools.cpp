/*
 * Gives a model long-term memory by turning JSON arguments into operations on a shared note store
 * and the outcomes into plain sentences. The schemas near the top drive the parsing, so note text
 * is already trimmed and non-empty when a call sees it. Calls that write text then check its
 * length, embed it and hand text and vector to the store; a search instead formats its hits,
 * counting the stored notes only when nothing was found. Failures leave a call early as errors,
 * while an id that matches no note gets an ordinary answer.
 */
#include "tools/memory_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "json/schema.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"
#include "tool_api/arguments.hpp"

namespace tarnwick::tools {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;

// ---- arguments

// A note text member: a JSON string read without its surrounding white space,
// never empty.
struct NoteText {
  // Empty only in a value that did not come from parse_note_text, such as a default-constructed
  // argument struct before it is filled.
  std::string text;
};

// Trims a view first and copies only what is accepted: "  likes tea " becomes "likes tea", while "
// " trims to nothing and is refused just like "". The error is plain text because the argument
// reader puts it into its own parse error.
std::expected<NoteText, std::string> parse_note_text(std::string_view raw) {
  const std::string_view trimmed = text::trim(raw);
  if (trimmed.empty()) return std::unexpected(std::string("expected non-empty text, got an empty string"));
  return NoteText{std::string(trimmed)};
}

// Ties reading to parse_note_text, so a record member of type NoteText gets the trimming and the
// blank check without asking for them. Writing gives the stored text back as it is.
constexpr auto json_schema(json::tag_t<NoteText>) {
  return json::text_codec<NoteText>("a string", parse_note_text,
                                    [](const NoteText& note) { return note.text; });
}

struct RememberArgs {
  NoteText content;
};
constexpr auto json_schema(json::tag_t<RememberArgs>) {
  return json::record<RememberArgs>("RememberArgs",
                                    json::required("content", &RememberArgs::content));
}

struct SearchMemoryArgs {
  NoteText query;
  std::optional<std::uint64_t> top_k;  // absent or null: no count asked for
};
constexpr auto json_schema(json::tag_t<SearchMemoryArgs>) {
  return json::record<SearchMemoryArgs>("SearchMemoryArgs",
                                        json::required("query", &SearchMemoryArgs::query),
                                        json::optional("top_k", &SearchMemoryArgs::top_k));
}

struct EditMemoryArgs {
  std::int64_t id = 0;
  NoteText content;
};
constexpr auto json_schema(json::tag_t<EditMemoryArgs>) {
  return json::record<EditMemoryArgs>("EditMemoryArgs",
                                      json::required("id", &EditMemoryArgs::id),
                                      json::required("content", &EditMemoryArgs::content));
}

struct ForgetArgs {
  std::int64_t id = 0;
};
constexpr auto json_schema(json::tag_t<ForgetArgs>) {
  return json::record<ForgetArgs>("ForgetArgs", json::required("id", &ForgetArgs::id));
}

// ToolExecutionError when a note is too long to store.
Result<void> check_note_length(const NoteText& note) {
  // Counts Unicode scalar values, not bytes: 4000 letters "é" take 8000 bytes in UTF-8 and still
  // pass, 4001 do not. The text was trimmed while it was parsed, so surrounding white space does
  // not use up the allowance.
  if (text::count_scalars(note.text) > kMaxNoteChars) {
    return std::unexpected(CoreError::tool_execution_error(fmt::format(
        "note is longer than {} characters; split it into smaller notes", kMaxNoteChars)));
  }
  return {};
}

// ---- definitions

ordered_json property(std::string_view type, std::string description) {
  // Each inner brace pair starts with a string, which is what makes the JSON library build an
  // object here and not an array of arrays.
  return ordered_json{{"type", type}, {"description", std::move(description)}};
}

// `properties` must arrive as an object keyed by argument name, and `required` should name the
// same members that the matching argument record marks with json::required; nothing ties the two
// lists together, so change them as a pair.
ordered_json object_schema(ordered_json properties, std::vector<std::string> required) {
  return ordered_json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

constexpr std::string_view kRememberDescription =
    "Save a fact, preference, decision, or piece of context to long-term memory so it can be "
    "recalled in future sessions with `search_memory`. Use it when the user asks you to remember "
    "something, or states something clearly worth keeping. Write one self-contained note per "
    "call, in plain prose, including enough context to make sense on its own.";
// The closing {} is a format placeholder that SearchMemoryTool::definition fills with one of the
// two hints below. A literal brace added to this text would have to be doubled.
constexpr std::string_view kSearchDescription =
    "Search notes previously saved with `remember`. Use it when the user refers to something "
    "from an earlier session, asks what you remember, or when a stored preference or decision "
    "would change your answer. Returns the most relevant notes with their id and date. {}";
constexpr std::string_view kSemanticHint =
    "Search is semantic: describe what you're looking for in natural language.";
constexpr std::string_view kKeywordHint =
    "Search is keyword-based: use the distinctive words the note is likely to contain.";
constexpr std::string_view kEditDescription =
    "Replace the content of an existing note in long-term memory by its id (the `#N` shown by "
    "`search_memory` or returned by `remember`). Use it when a stored fact or preference has "
    "changed rather than `forget`-ing it and `remember`-ing a new one. Search first if you don't "
    "know the id.";
constexpr std::string_view kForgetDescription =
    "Permanently delete a note from long-term memory by its id (the `#N` shown by "
    "`search_memory` or returned by `remember`). Use it when the user asks you to forget "
    "something or when a note is outdated and being replaced. Search first if you don't know "
    "the id.";

// ---- results

constexpr std::string_view kSemanticUnavailable =
    "Semantic search is unavailable right now, so this was a keyword search; a note worded "
    "differently may not show up.";

// Gives at most one remark, and the first case wins: an outcome with semantic search unavailable
// and 5 unindexed notes mentions only the former, since the whole search was by keyword anyway.
std::optional<std::string> search_remark(const memory::SearchOutcome& outcome) {
  if (outcome.semantic_unavailable) return std::string(kSemanticUnavailable);
  if (outcome.unindexed > 0) {
    return fmt::format(
        "{} note(s) aren't in the semantic index yet and were searched by keyword only.",
        outcome.unindexed);
  }
  return std::nullopt;
}

}  // namespace

std::string format_search_result(const memory::SearchOutcome& outcome, std::uint64_t total_notes) {
  const std::optional<std::string> remark = search_remark(outcome);
  if (outcome.hits.empty()) {
    // An empty store is answered before the remark is looked at, so this sentence stands without
    // one even if semantic search was unavailable.
    if (total_notes == 0) return "Long-term memory is empty; nothing has been remembered yet.";
    if (!remark) return "No relevant memories found.";
    return fmt::format("No relevant memories found. ({})", *remark);
  }
  std::string out = fmt::format("Found {} memory/memories:\n", outcome.hits.size());
  if (remark) out += fmt::format("({})\n", *remark);
  for (const memory::MemoryHit& hit : outcome.hits) {
    const CivilTime date = hit.created_at.civil();
    // The label tells the reader which kind of figure follows: a keyword hit scored 3.14159 shows
    // "rank 3.14", a vector hit scored 0.8126 shows "similarity 0.813".
    const std::string score = hit.keyword ? fmt::format("rank {:.2f}", hit.score)
                                          : fmt::format("similarity {:.3f}", hit.score);
    // Month and day are padded to two digits, so month 3 prints as 03. The leading newline puts a
    // blank line between one note's text and the next heading, and trimming the content keeps that
    // spacing even.
    out += fmt::format("\n[#{}] {:04}-{:02}-{:02} ({})\n{}\n", hit.id, date.year, date.month,
                       date.day, score, text::trim(hit.content));
  }
  return out;
}

// ---- remember

ToolDefinition RememberTool::definition() const {
  // The limit in the text is formatted from kMaxNoteChars, the constant check_note_length
  // enforces, so what the model is told cannot drift from what is accepted.
  return make_tool_definition(
      "remember", std::string(kRememberDescription),
      object_schema({{"content", property("string", fmt::format("The note to remember (max {} characters)",
                                                                 kMaxNoteChars))}},
                    {"content"}));
}

asio::awaitable<Result<std::string>> RememberTool::call(std::string arguments, ToolContext) const {
  auto args = read_arguments<RememberArgs>(arguments);
  if (!args) co_return std::unexpected(std::move(args.error()));
  // Checked ahead of the embedding, so a note that is too long costs neither an embedding request
  // nor a database write.
  if (auto fits = check_note_length(args->content); !fits)
    co_return std::unexpected(std::move(fits.error()));
  // Has to run before the insert, which moves the text away. The result goes on unchecked because
  // a failed embedding is not an error: the note is then stored without a vector.
  auto vector = co_await memory::try_embed(store_, args->content.text);
  auto note = co_await memory::insert_memory(store_, std::move(args->content.text), std::move(vector));
  if (!note) co_return std::unexpected(std::move(note.error()));
  co_return fmt::format("Remembered as memory #{}.", note->id);
}

// The values are positional: read_only, per_arguments, kind. The first two are both bool, so
// swapping them would still compile.
ToolDescriptor RememberTool::descriptor() const { return {false, false, ToolKind::Think}; }

// ---- search_memory

ToolDefinition SearchMemoryTool::definition() const {
  // Built apart from the other properties because it carries bounds besides its type and
  // description.
  ordered_json top_k = property("integer", fmt::format("Number of notes to return (default from config, max {})",
                                                        kMaxSearchResults));
  // The bounds only advise the model; call() clamps a count outside them and does not refuse it.
  top_k["minimum"] = 1;
  top_k["maximum"] = kMaxSearchResults;
  return make_tool_definition(
      "search_memory",
      fmt::format(kSearchDescription, store_->embedder() ? kSemanticHint : kKeywordHint),
      object_schema({{"query", property("string", "What to recall")}, {"top_k", std::move(top_k)}},
                    {"query"}));
}

asio::awaitable<Result<std::string>> SearchMemoryTool::call(std::string arguments,
                                                            ToolContext) const {
  auto args = read_arguments<SearchMemoryArgs>(arguments);
  if (!args) co_return std::unexpected(std::move(args.error()));
  // A count of 0 becomes 1, 5 stays 5 and 50 becomes 20; without a count the store's default is
  // used as it is. The explicit template argument gives std::clamp one common type for its three
  // operands.
  const std::uint64_t limit = args->top_k ? std::clamp<std::uint64_t>(*args->top_k, 1, kMaxSearchResults)
                                          : store_->default_top_k();
  auto outcome = co_await memory::search_memories(store_, std::move(args->query.text), limit);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // Stays 0 when there are hits, which does no harm because format_search_result reads it only for
  // an empty result. Counting only in that case spares the usual search a second trip to the
  // store.
  std::uint64_t total = 0;
  if (outcome->hits.empty()) {
    auto counted = co_await memory::count_memories(store_);
    if (!counted) co_return std::unexpected(std::move(counted.error()));
    total = *counted;
  }
  co_return format_search_result(*outcome, total);
}

ToolDescriptor SearchMemoryTool::descriptor() const { return {true, false, ToolKind::Search}; }

// ---- edit_memory

ToolDefinition EditMemoryTool::definition() const {
  return make_tool_definition(
      "edit_memory", std::string(kEditDescription),
      object_schema({{"id", property("integer", "Id of the memory to edit")},
                     {"content", property("string", fmt::format("The note's new content (max {} characters)",
                                                                kMaxNoteChars))}},
                    {"id", "content"}));
}

asio::awaitable<Result<std::string>> EditMemoryTool::call(std::string arguments,
                                                          ToolContext) const {
  auto args = read_arguments<EditMemoryArgs>(arguments);
  if (!args) co_return std::unexpected(std::move(args.error()));
  if (auto fits = check_note_length(args->content); !fits)
    co_return std::unexpected(std::move(fits.error()));
  // The vector is made from the new text, so meaning and content stay in step. This happens before
  // the update finds out whether the id exists.
  auto vector = co_await memory::try_embed(store_, args->content.text);
  auto note = co_await memory::update_memory(store_, args->id, std::move(args->content.text),
                                             std::move(vector));
  if (!note) co_return std::unexpected(std::move(note.error()));
  // Two layers are unwrapped here: the outer result failed if the store did, the inner value is
  // empty if no note has this id. Only the first is an error for the caller.
  if (!*note) co_return fmt::format("No memory #{} exists; nothing to edit.", args->id);
  co_return fmt::format("Updated memory #{}.", args->id);
}

ToolDescriptor EditMemoryTool::descriptor() const { return {false, false, ToolKind::Edit}; }

// ---- forget

ToolDefinition ForgetTool::definition() const {
  return make_tool_definition(
      "forget", std::string(kForgetDescription),
      object_schema({{"id", property("integer", "Id of the memory to delete")}}, {"id"}));
}

// Takes no text, so there is nothing to measure or embed. Forgetting #7 answers "Forgot memory
// #7."; asking again answers "No memory #7 exists; nothing to forget.", which is a normal result
// and not an error.
asio::awaitable<Result<std::string>> ForgetTool::call(std::string arguments, ToolContext) const {
  auto args = read_arguments<ForgetArgs>(arguments);
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto deleted = co_await memory::delete_memory(store_, args->id);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  if (!*deleted) co_return fmt::format("No memory #{} exists; nothing to forget.", args->id);
  co_return fmt::format("Forgot memory #{}.", args->id);
}

ToolDescriptor ForgetTool::descriptor() const { return {false, false, ToolKind::Delete}; }

std::vector<ToolPtr> make_memory_tools(std::shared_ptr<memory::MemoryStore> store) {
  // The first three tools copy the handle and the last one takes it over. Elements of a braced
  // list are evaluated left to right, so the move comes after the copies; a tool added at the end
  // must take over the std::move.
  return {std::make_shared<RememberTool>(store), std::make_shared<SearchMemoryTool>(store),
          std::make_shared<EditMemoryTool>(store), std::make_shared<ForgetTool>(std::move(store))};
}

}  // namespace tarnwick::tools
