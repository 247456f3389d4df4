/*
 * Checks how CoreError values turn into display text, debug text and protocol errors, and how the
 * failure behind one is found again. A single table has at least one row for each kind and sends
 * them all through the same checks, so a changed word, code or key order shows up there. The
 * smaller tests cover the numbering of the kinds, the debug form and the search along a chain of
 * sources. Where the cause itself does not matter, a source that returns a fixed text takes its
 * place.
 */
#include "errors/core_error.hpp"

#include <set>

#include <gtest/gtest.h>

#include "errors/acp_error.hpp"

namespace tarnwick {
namespace {

using Kind = CoreError::Kind;
using nlohmann::ordered_json;

class TextFailure final : public ErrorSource {
 public:
  explicit TextFailure(std::string text) : text_(std::move(text)) {}
  std::string display() const override { return text_; }

 private:
  std::string text_;
};

// The pointer is shared because the rows are copied from the initializer list into the vector, and
// the errors with them.
ErrorSourcePtr failure(std::string text) { return std::make_shared<TextFailure>(std::move(text)); }

struct Row {
  CoreError error;
  Kind kind;
  std::string text;
  // -32603 and -32602 are JSON-RPC's own codes for an internal error and invalid params; -32002
  // lies in the range that standard leaves to servers.
  int code;
  std::string message;
  ordered_json data;  // null: the text as a string
  // True for the kinds built from another failure. A kind built from text has no source, even if
  // the text tells a cause.
  bool has_source;
};

TEST(CoreError, EveryVariantDisplaysAndMapsAsTabled) {
  const std::string locked_text = "session s1 is active in another process (pid 4242 on host-a)";
  // The {} in the data column makes a null value, not an empty object. SessionLocked and
  // SessionBusy are the two kinds with structured data, which lets a client read the session id
  // without taking the text apart. An empty detail leaves the prefix whole, as in "HTTP 429: "
  // with its trailing space, while an empty Other displays as nothing.
  const std::vector<Row> rows = {
      {CoreError::api_error("bad key"), Kind::ApiError, "API error: bad key", -32603, "Internal error", {}, false},
      {CoreError::http_error(429, "slow down"), Kind::HttpError, "HTTP 429: slow down", -32603, "Internal error", {}, false},
      {CoreError::http_error(429, ""), Kind::HttpError, "HTTP 429: ", -32603, "Internal error", {}, false},
      {CoreError::context_overflow("too long"), Kind::ContextOverflow, "Context window exceeded: too long", -32603, "Internal error", {}, false},
      {CoreError::incomplete_response("cut"), Kind::IncompleteResponse, "Incomplete response: cut", -32603, "Internal error", {}, false},
      {CoreError::tool_execution_error("boom"), Kind::ToolExecutionError, "Tool execution error: boom", -32603, "Internal error", {}, false},
      {CoreError::parse_error("x"), Kind::ParseError, "Parse error: x", -32603, "Internal error", {}, false},
      {CoreError::invalid_argument("invalid session id format"), Kind::InvalidArgument,
       "Invalid argument: invalid session id format", -32602, "Invalid params", {}, false},
      {CoreError::config_error("no provider"), Kind::ConfigError, "Config error: no provider", -32602, "Invalid params", {}, false},
      {CoreError::not_found("Conversation abc not found at /h"), Kind::NotFound, "Conversation abc not found at /h",
       -32002, "Resource not found", {}, false},
      {CoreError::session_locked("s1", 4242, "host-a"), Kind::SessionLocked, locked_text, -32603, "Internal error",
       ordered_json::parse(R"({"kind":"session_locked","session_id":"s1","pid":4242,"host":"host-a"})"), false},
      {CoreError::session_busy("s2"), Kind::SessionBusy,
       "a prompt is already in flight for session s2; retry once it completes", -32603, "Internal error",
       ordered_json::parse(R"({"kind":"session_busy","session_id":"s2"})"), false},
      {CoreError::history_diverged("s3"), Kind::HistoryDiverged,
       "conversation s3 was modified by another process since it was loaded", -32603, "Internal error", {}, false},
      {CoreError::database_error("locked"), Kind::DatabaseError, "Database error: locked", -32603, "Internal error", {}, false},
      {CoreError::io_error(failure("disk gone")), Kind::IoError, "IO error: disk gone", -32603, "Internal error", {}, true},
      {CoreError::json_error(failure("eof")), Kind::JsonError, "JSON error: eof", -32603, "Internal error", {}, true},
      {CoreError::request_error(failure("refused")), Kind::RequestError, "Request error: refused", -32603, "Internal error", {}, true},
      {CoreError::toml_error(failure("bad")), Kind::TomlError, "TOML parse error: bad", -32603, "Internal error", {}, true},
      {CoreError::join_error(failure("gone")), Kind::JoinError, "Task join error: gone", -32603, "Internal error", {}, true},
      {CoreError::other("plain"), Kind::Other, "plain", -32603, "Internal error", {}, false},
      {CoreError::other(""), Kind::Other, "", -32603, "Internal error", {}, false},
  };
  // Counts kinds, not rows: HttpError and Other have two rows each, so 21 rows give 19 kinds.
  std::set<Kind> seen;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    seen.insert(row.kind);
    EXPECT_EQ(row.error.kind(), row.kind);
    EXPECT_EQ(row.error.display(), row.text);
    EXPECT_EQ(row.error.source() != nullptr, row.has_source);
    AcpError acp = row.error.to_acp_error();
    EXPECT_EQ(acp.code, row.code);
    EXPECT_EQ(acp.message, row.message);
    // Null in a row stands for the display text itself, so a row cannot ask for data that is null.
    ordered_json want = row.data.is_null() ? ordered_json(row.text) : row.data;
    // dump() compares key order too, which is part of the wire contract.
    EXPECT_EQ(acp.data.dump(), want.dump());
  }
  // When kVariantCount grows and no row is added, the two numbers differ and the test fails.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(CoreError::kVariantCount));
}

// Fixes the first, the tenth and the last number. A kind inserted anywhere before Other moves
// Other away from 18.
TEST(CoreError, VariantOrderIsTheContractOrder) {
  EXPECT_EQ(static_cast<int>(Kind::ApiError), 0);
  EXPECT_EQ(static_cast<int>(Kind::SessionLocked), 9);
  EXPECT_EQ(static_cast<int>(Kind::Other), 18);
  EXPECT_EQ(CoreError::variant_name(Kind::JoinError), "JoinError");
}

// Kinds with named fields print them in braces, and a kind that holds one text prints it in
// parentheses. Strings are quoted and numbers are not.
TEST(CoreError, DebugFormNamesVariantAndFields) {
  EXPECT_EQ(CoreError::http_error(500, "x").debug(), R"(HttpError { status: 500, body: "x" })");
  EXPECT_EQ(CoreError::session_locked("s", 1, "h").debug(), R"(SessionLocked { session_id: "s", pid: 1, host: "h" })");
  EXPECT_EQ(CoreError::session_busy("s").debug(), R"(SessionBusy { session_id: "s" })");
  EXPECT_EQ(CoreError::not_found("n").debug(), R"(NotFound("n"))");
}

TEST(CoreError, IoErrorWrapsTheSystemFailure) {
  CoreError error = CoreError::io_error(IoFailure(std::make_error_code(std::errc::no_such_file_or_directory)));
  ASSERT_NE(error.source(), nullptr);
  // Compared with the source's own text, since the wording of a system error depends on the
  // platform.
  EXPECT_EQ(error.display(), "IO error: " + error.source()->display());
  // The search goes by concrete type, so a caller can tell a missing file from other failures
  // without comparing text.
  const IoFailure* io = error.find_source<IoFailure>();
  ASSERT_NE(io, nullptr);
  EXPECT_TRUE(io->is_not_found());
  EXPECT_EQ(CoreError::database_error("x").source(), nullptr);
}

TEST(CoreError, FindSourceWalksABoxedChain) {
  CoreError inner = CoreError::io_error(IoFailure::custom("short read"));
  // The box lets one CoreError be the source of another. The chain runs from the join error
  // through the box to the IoFailure, and each CoreError adds its prefix on the way: "Task join
  // error: ", then "IO error: ", then "short read".
  CoreError outer = CoreError::join_error(std::make_shared<BoxedCoreError>(inner));
  EXPECT_EQ(outer.display(), "Task join error: IO error: short read");
  EXPECT_NE(outer.find_source<IoFailure>(), nullptr);
  // The kind of an error does not promise the type of its source: this is a JoinError, but what it
  // was given is the box.
  EXPECT_EQ(outer.find_source<JoinFailure>(), nullptr);
}

TEST(AcpError, InternalErrorCarriesTheTextAndSerialisesInOrder) {
  AcpError e = acp_internal_error("fs/read_text_file failed: nope");
  EXPECT_EQ(e.to_json().dump(), R"({"code":-32603,"message":"Internal error","data":"fs/read_text_file failed: nope"})");
}

}  // namespace
}  // namespace tarnwick
