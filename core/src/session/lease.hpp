// The session lease: the file "{id}.lock" beside a session's header names the
// process that drives a turn on the session, so that no second process, on
// this host or another sharing the directory, drives it at the same time.
//
// This file gives the pieces the turn driver builds its lease policy from; the
// policy (when to take, refresh, take over or refuse with SessionLocked) lives
// with the turn driver. Exclusion rests on the file system alone: exclusive
// creation of a session's first lease, and rename (platform::replace_file with a
// unique temporary name, in platform/files.hpp) for every replacement. The file itself is never locked;
// the driver serialises its read-decide-replace steps with an advisory lock on
// the history directory (prompt_turn/session_lease.hpp).
//
// Lease file format: the LeaseInfo as a JSON object pretty-printed with two
// spaces of indentation and no final line break, keys in field order:
//
//   {
//     "pid": 4242,
//     "hostname": "build-host",
//     "acquired_at": "2025-01-02T03:04:05.123Z",
//     "process_start": "2025-01-02T03:00:00Z"
//   }
//
// Read strictly like the conversation records (session/records.hpp):
// all four keys required, unknown keys skipped, a key twice rejected, `pid`
// from 0 to 4294967295, times in any RFC 3339 offset, the positional array
// form accepted, expectation "struct LeaseInfo".
//
// All functions are short synchronous file operations, safe from any thread.
#pragma once

#include <time.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "session/records.hpp"
#include "json/failure.hpp"
#include "json/schema.hpp"
#include "text/date_time.hpp"

namespace tarnwick::session {

struct LeaseInfo {
  std::uint32_t pid = 0;
  std::string hostname;  // the holder's host_identity().host
  UtcDateTime acquired_at;
  UtcDateTime process_start;  // the holder's host_identity().process_start

  bool operator==(const LeaseInfo&) const = default;

  static std::expected<LeaseInfo, json::JsonFailure> from_json(std::string_view text);
  // The lease file's bytes.
  std::string to_json() const;
};

constexpr auto json_schema(json::tag_t<LeaseInfo>) {
  return json::record<LeaseInfo>("LeaseInfo", json::required("pid", &LeaseInfo::pid),
                                 json::required("hostname", &LeaseInfo::hostname),
                                 json::required("acquired_at", &LeaseInfo::acquired_at).with(record_codecs::time),
                                 json::required("process_start", &LeaseInfo::process_start).with(record_codecs::time));
}

// Whether the lease file is older than `max_age_seconds`: true when it is
// missing or cannot be examined, or when its modification time is not a valid
// time; false when that time lies in the future. A file exactly the maximum
// age old is not stale; one nanosecond more is.
bool lease_file_is_stale(const std::filesystem::path& path, std::uint64_t max_age_seconds);
// The same test against a given current time (CLOCK_REALTIME), for tests.
bool lease_file_is_stale(const std::filesystem::path& path, std::uint64_t max_age_seconds, const timespec& now);

// Removes the lease file when it names this process as its holder (its pid
// and its host text, byte for byte). A lease it cannot read or parse, or that
// another process holds, stays. Never fails; a failed removal is ignored.
void release_lease(const std::filesystem::path& path);

}  // namespace tarnwick::session
