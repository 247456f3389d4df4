/*
 * Opens or creates a session's record and writes its files on behalf of coroutines. The awaitables
 * move their arguments into a closure for runtime::spawn_blocking, so the file work owns its data
 * and does not depend on the caller's objects. No lock or lease is taken here: keeping to one
 * writer per session stays with the callers.
 */
#include "session_tasks/store_tasks.hpp"

#include <algorithm>
#include <system_error>

#include "config/skills.hpp"
#include "platform/files.hpp"
#include "session/store.hpp"
#include "text/date_time.hpp"

namespace tarnwick::session_tasks {

namespace {

// Merges both lists in order, defaults first, keeping the first of equal names: defaults a, b and
// session b, c give a, b, c.
std::vector<std::string> candidate_skills(const SessionRecordRequest& request) {
  std::vector<std::string> names;
  for (const auto* list : {&request.default_skills, &request.session_skills}) {
    for (const std::string& name : *list) {
      if (std::ranges::find(names, name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

Result<std::string> read_identity(const std::filesystem::path& path) {
  auto text = platform::read_text_file(path);
  if (text) return text;
  const auto* failure = text.error().find_source<IoFailure>();
  // Only an absent file selects the default; another failure, such as denied permission, is
  // returned, and an empty file gives an empty identity.
  if (failure != nullptr && failure->is_not_found()) return std::string(kDefaultIdentity);
  return text;
}

}  // namespace

Result<SessionRecord> load_session_record(SessionRecordRequest request) {
  SessionRecord record;
  std::error_code ec;
  // Any failure to query the header, not only its absence, means a new one.
  auto header = std::filesystem::status(
      session::session_file_path(request.history_dir, request.session_id, ".json"), ec);
  if (ec || !std::filesystem::exists(header)) {
    ConversationMeta& meta = record.conversation.meta;
    meta.id = request.session_id;
    meta.created_at = now_utc();
    meta.updated_at = meta.created_at;
    meta.model = std::move(request.model);
    meta.provider = std::move(request.provider);
    meta.skills = candidate_skills(request);
    // There are no messages yet, so a message file left without its header fails this with
    // HistoryDiverged if it holds even one message (1 > 0), instead of being emptied.
    if (auto saved = session::save_conversation(request.history_dir, record.conversation); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
  } else {
    // An existing session keeps its stored model, provider and skills; those in the request are
    // ignored.
    auto loaded = session::load_conversation(request.history_dir, request.session_id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    record.conversation = std::move(*loaded);
  }

  auto identity = read_identity(request.system_prompt_path);
  if (!identity) return std::unexpected(std::move(identity.error()));
  record.identity = std::move(*identity);

  for (const std::string& name : record.conversation.meta.skills) {
    // A skill that does not load is left out of the record without an error, though its name stays
    // in the metadata.
    if (auto text = load_skill(request.skills_dir, name))
      record.skills.emplace_back(name, std::move(*text));
  }
  return record;
}

boost::asio::awaitable<Result<SessionRecord>> create_session_record(SessionRecordRequest request) {
  // Without `mutable` the captured request would be const and the move would copy it.
  return runtime::spawn_blocking(
      [request = std::move(request)]() mutable { return load_session_record(std::move(request)); });
}

boost::asio::awaitable<Result<void>> record_turn_start(std::filesystem::path history_dir,
                                                       ConversationMeta meta, Uuid session_id,
                                                       Message message) {
  return runtime::spawn_blocking([dir = std::move(history_dir), meta = std::move(meta), session_id,
                                  message = std::move(message)]() -> Result<void> {
    // The header goes first because append_message reads it back to derive the title and renew the
    // stamp; written afterwards, `meta` would undo that title. `meta.id` must equal `session_id`,
    // or the two steps touch different sessions.
    if (auto written = session::write_conversation_envelope(dir, meta); !written) return written;
    return session::append_message(dir, session_id, message);
  });
}

boost::asio::awaitable<Result<void>> save_conversation_metadata(std::filesystem::path history_dir,
                                                                ConversationMeta meta) {
  return runtime::spawn_blocking([dir = std::move(history_dir), meta = std::move(meta)] {
    // The stored header is not merged in: whatever `meta` lacks is lost.
    return session::write_conversation_envelope(dir, meta);
  });
}

boost::asio::awaitable<Result<void>> rewrite_conversation(std::filesystem::path history_dir,
                                                          Conversation conversation) {
  return runtime::spawn_blocking(
      [dir = std::move(history_dir), conversation = std::move(conversation)] {
        return session::save_conversation(dir, conversation);
      });
}

}  // namespace tarnwick::session_tasks
