/*
 * Turns a session history into the messages of one request that fits a byte budget.
 * ContextBudget::make measures the fixed part, and byte_budget turns the token window into a
 * limit. fit_context_window lets repaired_view fill in unanswered tool calls, sums sizes from the
 * end, picks a user message to start from and copies pointers into the result. Messages on both
 * sides are weighed by message_size. system_message serves both build_system_prompt and the fit,
 * so the same context gives the same prompt text.
 */
#include "context/context.hpp"

#include <deque>
#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "json/json.hpp"
#include "json/writer.hpp"
#include "text/unicode.hpp"

namespace tarnwick::context {

namespace {

using llm::SharedMessage;

constexpr std::string_view kSeparator = "\n\n---\n\n";
constexpr std::string_view kInterrupted = "No result: the turn was interrupted before this tool call finished.";
constexpr std::uint64_t kImageBytes = 6000;
constexpr std::uint64_t kMessageOverhead = 16;

constexpr std::string_view kNoteFormat = "[{} earlier messages omitted to fit the context window]";

std::string omission_note(std::uint64_t omitted) { return fmt::format(kNoteFormat, omitted); }

// The note's length without formatting it: the search for the cut asks for
// it once per candidate.
std::uint64_t omission_note_size(std::uint64_t omitted) {
  std::uint64_t digits = 1;
  for (; omitted >= 10; omitted /= 10) ++digits;
  // The two bytes taken off are the placeholder's braces. For 120 omitted messages the loop counts
  // three digits, which gives exactly the length of omission_note(120).
  return kNoteFormat.size() - 2 + digits;
}

const ContentBlock::ToolResult* first_tool_result(const Message& message) {
  for (const auto& block : message.content)
    if (const auto* result = std::get_if<ContentBlock::ToolResult>(&block.value)) return result;
  return nullptr;
}

bool has_tool_use(const Message& message) {
  if (message.role != Role::assistant) return false;
  for (const auto& block : message.content)
    if (std::holds_alternative<ContentBlock::ToolUse>(block.value)) return true;
  return false;
}

// The history with repaired results inserted, as pointers to the caller's
// shared messages and to `added`, which owns the repairs (a deque keeps them
// in place while it grows), each with its `message_size`. One pass: every
// message is read once, which is what a fit of a long history costs.
struct RepairedView {
  // Runs parallel to `sizes` while push is the one way in: entry i of both describes the same
  // message. The pointers hold only while the caller's history and `added` live.
  std::vector<const SharedMessage*> messages;
  std::vector<std::uint64_t> sizes;
  std::vector<std::size_t> users;  // positions of the user messages, ascending

  void push(const SharedMessage* message) {
    if ((*message)->role == Role::user) users.push_back(messages.size());
    messages.push_back(message);
    sizes.push_back(message_size(**message));
  }
};

// After each assistant message with tool calls, reads the unbroken run of result messages behind
// it. A call whose id is absent from that run gets a substitute at the run's end, before the next
// message. With calls a and b and a result for a alone, the view reads calls, result a, substitute
// b.
RepairedView repaired_view(std::span<const SharedMessage> history, std::deque<SharedMessage>& added) {
  RepairedView view;
  view.messages.reserve(history.size());
  view.sizes.reserve(history.size());
  std::vector<std::string_view> answered;
  std::size_t i = 0;
  while (i < history.size()) {
    const Message& message = *history[i];
    view.push(&history[i]);
    ++i;
    if (!has_tool_use(message)) continue;
    answered.clear();
    while (i < history.size()) {
      const auto* result = first_tool_result(*history[i]);
      if (!result) break;
      answered.push_back(result->tool_call_id);
      view.push(&history[i]);
      ++i;
    }
    for (const auto& block : message.content) {
      const auto* use = std::get_if<ContentBlock::ToolUse>(&block.value);
      if (!use || std::find(answered.begin(), answered.end(), use->id) != answered.end()) continue;
      added.push_back(std::make_shared<const Message>(
          Message{Role::tool, {ContentBlock::ToolResult{use->id, use->name, std::string(kInterrupted), true}}}));
      view.push(&added.back());
    }
  }
  return view;
}

}  // namespace

std::uint64_t message_size(const Message& message) {
  std::uint64_t size = kMessageOverhead;
  for (const auto& block : message.content) {
    // The last branch takes whatever the others leave, here the tool result. A new block kind
    // would land there and fail to compile unless it had the same fields.
    size += std::visit(
        [](const auto& b) -> std::uint64_t {
          using B = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<B, ContentBlock::Text>) return b.text.size();
          else if constexpr (std::is_same_v<B, ContentBlock::Thinking>)
            return b.thinking.size() + (b.signature ? b.signature->size() : 0);
          else if constexpr (std::is_same_v<B, ContentBlock::RedactedThinking>) return b.data.size();
          else if constexpr (std::is_same_v<B, ContentBlock::Image>) return kImageBytes;
          else if constexpr (std::is_same_v<B, ContentBlock::ToolUse>)
            return b.id.size() + b.name.size() + b.arguments.size() + (b.signature ? b.signature->size() : 0);
          else return b.tool_call_id.size() + b.tool_name.size() + b.content.size();
        },
        block.value);
  }
  return size;
}

std::uint64_t tool_definitions_bytes(std::span<const llm::ToolDefinition> tools) {
  std::string out = "[";
  bool first = true;
  for (const auto& tool : tools) {
    if (!first) out += ',';
    first = false;
    out += "{\"type\":";
    json::append_quoted(out, tool.type);
    out += ",\"function\":{\"name\":";
    json::append_quoted(out, tool.name);
    out += ",\"description\":";
    json::append_quoted(out, tool.description);
    out += ",\"parameters\":";
    out += json::write(tool.parameters);
    out += "}}";
  }
  out += ']';
  return out.size();
}

ContextBudget ContextBudget::make(std::optional<std::uint64_t> context_window,
                                  std::span<const Message> system_messages,
                                  std::span<const llm::ToolDefinition> tools) {
  ContextBudget budget;
  budget.context_window = context_window;
  for (const auto& message : system_messages) budget.fixed_bytes += message_size(message);
  budget.fixed_bytes += tool_definitions_bytes(tools);
  return budget;
}

std::optional<std::uint64_t> ContextBudget::byte_budget() const {
  if (context_window) {
    // A tenth of the window stays outside the budget. A window of 1000 tokens at 4.0 bytes per
    // token gives 900 tokens, hence 3600 bytes.
    auto bytes = static_cast<std::uint64_t>(bytes_per_token * (static_cast<double>(*context_window) * 0.9));
    // An override can lower the window's figure but not raise it. Without a window it is the whole
    // budget.
    if (override_bytes && *override_bytes < bytes) bytes = *override_bytes;
    return bytes;
  }
  return override_bytes;
}

namespace {

std::optional<Message> system_message(const PromptContext& context) {
  // A blank identity counts as none, yet one that passes is inserted untrimmed.
  const bool has_identity = context.identity && !text::trim(*context.identity).empty();
  if (!has_identity && context.skills.empty()) return std::nullopt;
  std::string system = "You are a general purpose multiprovider LLM agent.";
  if (has_identity) {
    system += kSeparator;
    system += fmt::format("The user has given you the following identity:\n\n{}", *context.identity);
  }
  if (!context.skills.empty()) {
    std::string blocks;
    for (std::size_t i = 0; i < context.skills.size(); ++i) {
      if (i > 0) blocks += kSeparator;
      blocks += fmt::format("### {}\n\n{}", context.skills[i].first, context.skills[i].second);
    }
    system += kSeparator;
    system += fmt::format("These are the skills you have mastered:\n\n{}", blocks);
  }
  return Message{Role::system, {ContentBlock::Text{std::move(system)}}};
}

}  // namespace

std::vector<Message> build_system_prompt(const PromptContext& context, std::span<const Message> messages) {
  std::vector<Message> out;
  auto system = system_message(context);
  out.reserve(messages.size() + (system ? 1 : 0));
  if (system) out.push_back(std::move(*system));
  out.insert(out.end(), messages.begin(), messages.end());
  return out;
}

FittedRequest fit_context_window(std::span<const SharedMessage> history, const PromptContext* context,
                                 const ContextBudget& budget) {
  std::deque<SharedMessage> added;
  RepairedView repaired = repaired_view(history, added);
  const std::vector<const SharedMessage*>& view = repaired.messages;
  const std::size_t n = view.size();

  // suffix[i] = size of view[i..n), summed in place over the sizes.
  std::vector<std::uint64_t>& suffix = repaired.sizes;
  // The closing zero lets the sum read suffix[i + 1] at the last message and makes suffix[0] valid
  // for an empty history. Sizes 20, 30, 50 become 100, 80, 50, 0.
  suffix.push_back(0);
  for (std::size_t i = n; i-- > 0;) suffix[i] += suffix[i + 1];
  std::optional<std::size_t> last_user;
  if (!repaired.users.empty()) last_user = repaired.users.back();

  const auto limit = budget.byte_budget();
  std::size_t cut = 0;
  // With no limit, no user message, or the last user message at the front, nothing is dropped,
  // even from a history that is too large.
  if (limit && suffix[0] + budget.fixed_bytes > *limit && last_user && *last_user > 0) {
    // The fallback keeps just the last turn, whether or not it fits. Earlier user messages are
    // then tried oldest first; suffix sizes shrink toward the end, so the first that fits drops
    // the least.
    cut = *last_user;
    for (std::size_t c : repaired.users) {
      if (c == 0) continue;
      if (c >= *last_user) break;
      // The note is a text block of its own in the first kept message.
      if (suffix[c] + budget.fixed_bytes + omission_note_size(c) <= *limit) {
        cut = c;
        break;
      }
    }
  }

  FittedRequest fitted;
  // An index into the repaired view, so substitute results before the cut are counted too.
  fitted.omitted = cut;
  fitted.current_turn_only = !last_user || *last_user == cut || n == 0;
  fitted.estimated_bytes = suffix[cut] + budget.fixed_bytes;

  std::optional<Message> system = context ? system_message(*context) : std::nullopt;
  std::vector<SharedMessage>& kept = fitted.messages;
  kept.reserve(n - cut + 1);
  if (system) kept.push_back(std::make_shared<const Message>(std::move(*system)));
  // Copying the shared pointers keeps the substitutes alive after `added` is destroyed on return.
  for (std::size_t i = cut; i < n; ++i) kept.push_back(*view[i]);
  if (cut > 0) {
    // The note goes into a new copy of the first kept message; the history's
    // own copy is shared and never changes.
    std::string note = omission_note(cut);
    fitted.estimated_bytes += note.size();
    SharedMessage& first = kept[system ? 1 : 0];
    Message noted = *first;
    noted.content.insert(noted.content.begin(), ContentBlock::Text{std::move(note)});
    first = std::make_shared<const Message>(std::move(noted));
  }
  return fitted;
}

std::string truncate_tool_output(std::string text) {
  if (text.size() <= kToolOutputCap) return text;
  const std::size_t full = text.size();
  // text[keep] exists because the text is longer than the cap. If it is a continuation byte
  // (10xxxxxx), the cut steps back to the lead byte: a three-byte character starting at 131071
  // gives keep 131071 and is dropped whole.
  std::size_t keep = kToolOutputCap;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
  // The note comes on top of the kept bytes, so the result can be longer than kToolOutputCap.
  text += fmt::format("\n[tool output truncated: showing the first {} of {} bytes]", keep, full);
  return text;
}

}  // namespace tarnwick::context
