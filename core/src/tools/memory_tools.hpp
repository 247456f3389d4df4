// The memory tools: `remember`, `search_memory`, `edit_memory` and `forget`,
// each over the runtime's one memory store (memory/store.hpp).
//
// They hold nothing but a shared handle on the store, so one object serves
// any number of concurrent calls; the store's connection lock serialises
// their database work. A call's context is not used. Every failure is a
// CoreError: unreadable arguments ParseError "failed to parse arguments: {}"
// (a note text that is blank after trimming reads as "expected non-empty
// text, got an empty string"); a note over kMaxNoteChars characters
// ToolExecutionError; the store's DatabaseError or JoinError unchanged. An
// embedding failure is never an error: the note is stored without a vector,
// and a search falls back to keywords with a remark. An unknown id is an
// ordinary result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "memory/operations.hpp"
#include "memory/store.hpp"
#include "tool_api/tool.hpp"

namespace tarnwick::tools {

// The longest note, in Unicode scalar values after trimming.
inline constexpr std::size_t kMaxNoteChars = 4000;
// The most notes a search returns when the model asks for a count.
inline constexpr std::uint64_t kMaxSearchResults = 20;

class RememberTool final : public Tool {
 public:
  explicit RememberTool(std::shared_ptr<memory::MemoryStore> store) : store_(std::move(store)) {}
  ToolDefinition definition() const override;
  // "Remembered as memory #{}." with the new note's id.
  boost::asio::awaitable<Result<std::string>> call(std::string arguments,
                                                   ToolContext context) const override;
  // {read_only 0, per_arguments 0, kind think}
  ToolDescriptor descriptor() const override;

 private:
  std::shared_ptr<memory::MemoryStore> store_;
};

class SearchMemoryTool final : public Tool {
 public:
  explicit SearchMemoryTool(std::shared_ptr<memory::MemoryStore> store)
      : store_(std::move(store)) {}
  // The description's last sentence says whether search is semantic (the
  // store has an embedding provider) or by keyword.
  ToolDefinition definition() const override;
  // The hits as format_search_result writes them; `top_k` brought into 1 to
  // kMaxSearchResults, the store's default_top_k (unbounded) without it.
  boost::asio::awaitable<Result<std::string>> call(std::string arguments,
                                                   ToolContext context) const override;
  // {read_only 1, per_arguments 0, kind search}
  ToolDescriptor descriptor() const override;

 private:
  std::shared_ptr<memory::MemoryStore> store_;
};

class EditMemoryTool final : public Tool {
 public:
  explicit EditMemoryTool(std::shared_ptr<memory::MemoryStore> store) : store_(std::move(store)) {}
  ToolDefinition definition() const override;
  // "Updated memory #{}." or "No memory #{} exists; nothing to edit."
  boost::asio::awaitable<Result<std::string>> call(std::string arguments,
                                                   ToolContext context) const override;
  // {read_only 0, per_arguments 0, kind edit}
  ToolDescriptor descriptor() const override;

 private:
  std::shared_ptr<memory::MemoryStore> store_;
};

class ForgetTool final : public Tool {
 public:
  explicit ForgetTool(std::shared_ptr<memory::MemoryStore> store) : store_(std::move(store)) {}
  ToolDefinition definition() const override;
  // "Forgot memory #{}." or "No memory #{} exists; nothing to forget."
  boost::asio::awaitable<Result<std::string>> call(std::string arguments,
                                                   ToolContext context) const override;
  // {read_only 0, per_arguments 0, kind delete}
  ToolDescriptor descriptor() const override;

 private:
  std::shared_ptr<memory::MemoryStore> store_;
};

// The four tools over one store, in the order above.
std::vector<ToolPtr> make_memory_tools(std::shared_ptr<memory::MemoryStore> store);

// What search_memory answers for a search's outcome; `total_notes` is read
// only when there are no hits (the caller counts the notes then).
//   "Found {n} memory/memories:\n", then "({remark})\n" when there is one,
//   then per hit "\n[#{id}] {YYYY-MM-DD} ({score})\n{trimmed content}\n",
//   the score "similarity {:.3}" for a vector hit, "rank {:.2}" for a
//   keyword hit. Without hits: "Long-term memory is empty; nothing has been
//   remembered yet." for an empty store, else "No relevant memories found."
//   followed by " ({remark})" when there is one.
// The remark: semantic search unavailable, else the count of notes searched
// by keyword only, else none.
std::string format_search_result(const memory::SearchOutcome& outcome, std::uint64_t total_notes);

}  // namespace tarnwick::tools
