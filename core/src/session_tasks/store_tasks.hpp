// The four file tasks of one prompt, each run on the blocking pool of the
// runtime that runs the awaiting coroutine, so that no runtime thread waits
// on the disk.
//
// The prompt handler awaits each before its next step, in this order:
//   1. create_session_record, once the session's lease is held: loads the
//      conversation (or creates and saves it), the identity text and the
//      session's skills. Its failure fails the prompt.
//   2. record_turn_start, after the user's message joined the in-memory
//      conversation: rewrites the header, then appends that message.
//   3. after the turn: save_conversation_metadata (the header alone), or,
//      when a write of this turn failed, rewrite_conversation (both files
//      from memory). The handler discards failures of 2 and 3.
//
// Every task owns its inputs: they are moved into the job, which touches
// nothing else. Outcomes: the task's value, or the CoreError of the store or
// the skill loader unchanged (the tasks add no text), or JoinError when the
// job threw or the pool dropped it before it ran (the runtime is shutting
// down). Abandoning the await does not stop a job that has started: it runs
// to its end and its result is dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/core_error.hpp"
#include "session/records.hpp"
#include "runtime/blocking_pool.hpp"
#include "text/uuid.hpp"

namespace tarnwick::session_tasks {

// The identity text when `system.md` does not exist.
inline constexpr std::string_view kDefaultIdentity =
    "You are Tarnwick, a multipurpose, multiprovider LLM agent.";

struct SessionRecordRequest {
  std::filesystem::path history_dir;
  std::filesystem::path skills_dir;
  std::filesystem::path system_prompt_path;  // system.md
  std::vector<std::string> default_skills;   // the configuration's
  std::vector<std::string> session_skills;   // the session state's
  std::optional<std::string> model;          // the session's current choice
  std::optional<std::string> provider;
  Uuid session_id;
};

struct SessionRecord {
  Conversation conversation;
  std::string identity;  // system.md's text unchanged, or kDefaultIdentity
  // (name, text) in the order of the header's `skills`; a skill that cannot
  // be loaded is left out.
  std::vector<std::pair<std::string, std::string>> skills;
};

// The body of create_session_record, run on the calling thread:
// - When the header's status cannot be queried, a new conversation: `id`,
//   `created_at` = `updated_at` (one reading of the clock), the request's
//   model and provider, and as `skills` the default names then the
//   session's, each once, first occurrence first. Saved with
//   save_conversation (which refuses, with HistoryDiverged, a message file
//   left behind with messages).
// - Otherwise the stored conversation, which keeps its own skills, model and
//   provider; its load failure is the result.
// - A system.md that does not exist gives kDefaultIdentity; one that exists
//   but cannot be read as UTF-8 fails with IoError.
Result<SessionRecord> load_session_record(SessionRecordRequest request);

boost::asio::awaitable<Result<SessionRecord>> create_session_record(SessionRecordRequest request);

// write_conversation_envelope, then, only if that succeeded, append_message.
boost::asio::awaitable<Result<void>> record_turn_start(std::filesystem::path history_dir,
                                                       ConversationMeta meta, Uuid session_id,
                                                       Message message);

// write_conversation_envelope.
boost::asio::awaitable<Result<void>> save_conversation_metadata(std::filesystem::path history_dir,
                                                                ConversationMeta meta);

// save_conversation: both files rebuilt from memory.
boost::asio::awaitable<Result<void>> rewrite_conversation(std::filesystem::path history_dir,
                                                          Conversation conversation);

}  // namespace tarnwick::session_tasks
