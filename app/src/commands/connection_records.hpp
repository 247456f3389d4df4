// The stored remote connections: `connections.json` in the application-data
// directory.
//
// The file is one JSON array of records in the order the connections were
// added, written with two spaces of indentation and no final line break:
//
//   [
//     {
//       "id": "0b5f…",        a version-4 UUID, the connection's key everywhere
//       "name": "Lab",         as the user typed it; may be empty
//       "url": "https://…",   as the user typed it; tested when opened
//       "auth_token": "…"      only when the connection has a token
//     }
//   ]
//
// An empty list is "[]". The file holds access tokens, so it is only ever
// written with mode 0600, through a temporary file in the same directory that
// is flushed to disk and renamed over it: a crash or a full disk leaves the
// old list or the new one, never a torn file and never a lost list.
//
// A file that does not parse fails every reader with the parser's text and
// position and is never rewritten by these functions (the change that needed
// it fails instead), so the user's connections survive until the user mends
// the file.
//
// Thread safety: every function may be called from any thread; they do
// blocking file I/O. `update_connection_records` serialises its read, change
// and write against every other update in this process, so two commands that
// add connections at once both keep theirs.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/schema.hpp"

namespace tarnwick::commands {

struct ConnectionRecord {
  std::string id;
  std::string name;
  std::string url;
  std::optional<std::string> auth_token;  // null and absent both read as none

  bool operator==(const ConnectionRecord&) const = default;
};

constexpr auto json_schema(json::tag_t<ConnectionRecord>) {
  return json::record<ConnectionRecord>(
      "ConnectionRecord",  //
      json::required("id", &ConnectionRecord::id), json::required("name", &ConnectionRecord::name),
      json::required("url", &ConnectionRecord::url),
      json::optional("auth_token", &ConnectionRecord::auth_token));
}

using Records = std::vector<ConnectionRecord>;

// The records in file order. A missing file, and one that is empty or holds
// only white space, is the empty list. Fails with the read error's text (for
// example "read {path}: Permission denied (os error 13)") or with the parser's
// text ending in " at line {} column {}".
std::expected<Records, std::string> load_connection_records(const std::filesystem::path& file);

// The file's text for `records` (see the format above).
std::string connection_records_text(const Records& records);

// Replaces the file with `records`, mode 0600. The directory must exist.
// Fails with the operating system's text for the step that failed.
std::expected<void, std::string> save_connection_records(const std::filesystem::path& file,
                                                         const Records& records);

// Reads the records, lets `change` edit them and writes them back, all under
// one lock for the process. When the read fails nothing is written and the
// read's text is the failure.
std::expected<void, std::string> update_connection_records(
    const std::filesystem::path& file, const std::function<void(Records&)>& change);

}  // namespace tarnwick::commands
