// The conversation store: every session of the agent as plain files in one
// history directory, read afresh by every operation (no cache, no index).
//
// Files of a session, named by its id in lower-case hyphenated form:
// - "{id}.json": the header, the ConversationEnvelope pretty-printed without
//   a final line break (session/records.hpp); always replaced whole
//   through "{id}.json.tmp" and a rename, so readers never see a mix.
// - "{id}.jsonl": the messages, oldest first, one compact Message per line,
//   each line ended by a line feed. Grown by appends, replaced whole by
//   save_conversation. A reader ignores a last line that does not parse (an
//   append in progress, or one cut short by a crash) and blank lines; any
//   other bad line fails the read.
// - "{id}.lock": the session lease (session/lease.hpp).
// A header may exist without a message file: a session with no messages.
//
// Thread safety: one turn per session within the process (the turn guard) and
// across processes (the lease) is the callers' part; listing and loading may
// run at any time beside a writer. The only lock the store takes is an
// advisory one on the message file for the length of one append, so that two
// appenders that slipped past the lease interleave whole lines instead of
// cutting into each other's.
//
// Every operation is synchronous file I/O on the caller's thread. Failures:
// IoError for unreadable or non-UTF-8 files and failed writes, JsonError for
// records that do not parse, NotFound and HistoryDiverged as stated below.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "errors/core_error.hpp"
#include "session/records.hpp"
#include "text/uuid.hpp"

namespace tarnwick::session {

// "{dir}/{id}{suffix}", the suffix being ".json", ".jsonl" or ".lock".
std::filesystem::path session_file_path(const std::filesystem::path& dir, const Uuid& id, std::string_view suffix);

// The header and the messages. NotFound "Conversation {id} not found at
// {header path}" when the header's status cannot be queried. The session is
// the one its files are named after: the header's own id is not compared
// with `id`, and the conversation carries `id`.
Result<Conversation> load_conversation(const std::filesystem::path& dir, const Uuid& id);

// Whether the session's header exists (its status can be queried): a session
// with no header has never been written, or has been deleted.
bool conversation_exists(const std::filesystem::path& dir, const Uuid& id);

// The messages in file order; none when the message file does not exist. A
// last line that does not parse is the trace of an append that did not finish
// and is skipped, also when it ends inside a multi-byte character.
Result<std::vector<Message>> read_messages(const std::filesystem::path& dir, const Uuid& id);

// Every header in the directory (files named "{id}.json"), newest
// `updated_at` first, each carrying the id of its file's name whatever the
// header says, so that what is listed can be loaded and deleted by its id. A
// file that is not a valid header is skipped, and so is an entry that cannot
// be read (a directory, a FIFO, a dangling link, bytes that are not UTF-8)
// or whose name is not a session id in lower-case hyphenated form; those are
// named on standard error with the reason, once per path and process. Only a
// directory that cannot be opened or read fails the listing (IoError).
Result<std::vector<ConversationMeta>> list_conversations(const std::filesystem::path& dir);

// By `updated_at`, latest first, to the nanosecond; stable, so equal stamps
// keep their order (the directory's enumeration order, for a listing).
void sort_conversation_metas(std::vector<ConversationMeta>& metas);

// Rewrites the session from memory: the message file replaced whole, then the
// header (titled from the first user message when it has no title) through
// write_conversation_envelope. Fails with HistoryDiverged, writing nothing,
// unless the stored messages are a prefix of `conversation.messages` in their
// written form (text that is not UTF-8 is written, and so compared, as
// U+FFFD): so messages another writer added are never dropped. `conversation` is not
// changed.
Result<void> save_conversation(const std::filesystem::path& dir, const Conversation& conversation);

// Replaces the header with a copy of `meta` stamped with the current time as
// `updated_at`; the caller's `meta` keeps its stamp. JsonError when `cwd` is
// not valid UTF-8.
Result<void> write_conversation_envelope(const std::filesystem::path& dir, const ConversationMeta& meta);

// The longest wait for another appender's lock on a message file.
inline constexpr int kAppendLockSecs = 5;

// Appends one line to the message file (created when missing), then, when the
// header can be read and parsed, rewrites it (under `id`) from its own content with a title
// derived from `message` and a new `updated_at`. A missing or invalid header
// is left alone and the append still succeeds; a failed header write is the
// result, the line staying appended. IoError "lock {path}: held by another
// process for more than 5 s" when another appender keeps the file's lock.
//
// A last line left without its line feed by a crash is mended first: cut off
// when it does not parse as a message (it was torn mid-write), completed with
// a line feed when it does. Only the file's tail is read for this.
Result<void> append_message(const std::filesystem::path& dir, const Uuid& id, const Message& message);

// Removes the session's files: NotFound "Conversation {id} not found" when the
// header's status cannot be queried; IoError when the header cannot be
// removed, the other files then staying; the message and lease files are
// removed after it, their failures ignored. Checks no lease: callers make sure
// no turn runs on the session.
Result<void> delete_conversation(const std::filesystem::path& dir, const Uuid& id);

}  // namespace tarnwick::session
