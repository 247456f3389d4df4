// The identity this process writes into its session leases.
//
// Two processes on one machine must name the machine the same way, so that a
// lease of a dead local process can be recognised by its pid. The host text is
// the host name, trimmed of Unicode white space; when the name is unusable
// (the call fails, it is not UTF-8, or nothing is left after trimming) it is
// the content of the host-identity file, which the first such process creates.
//
// Host-identity file: "tarnwick-host-id" in the temporary directory ("TMPDIR"
// as it is whenever it is set, even empty; else the platform's per-user
// temporary directory; else "/tmp"). Its content is "host-" and a random
// version-4 UUID in lower-case hyphenated form, without a line break. Any
// content that is not blank is accepted when read, trimmed of white space. The
// file appears with its whole content at once (it is written under a temporary
// name and linked into place), so a process that finds it never reads it half
// written; where the file cannot be created or written, the process uses a
// fresh text of its own and stores nothing.
//
// Thread-safe: computed once per process, on first use; concurrent first
// callers wait for the one computation, later calls do not lock.
#pragma once

#include <optional>
#include <string>

#include "text/date_time.hpp"

namespace tarnwick::session {

struct ProcessIdentity {
  std::string host;
  // When the process started, in whole seconds, as the operating system
  // tells it (platform::process_start_seconds); the time the identity was
  // computed where it does not. Either is no earlier than the process's
  // start, which is what tells two lives of one pid apart.
  UtcDateTime process_start;
};

// The identity, computed on the first call; the same object afterwards.
// Never fails.
const ProcessIdentity& host_identity();

// Test hook, for tests only: replaces the system's host name (nullopt stands
// for a failing call) in the identity computed after it. Must be set before
// the first call of host_identity() in the process; tests set it in a forked
// child, since the identity is computed only once per process.
using HostNameSource = std::optional<std::string> (*)();
void set_host_name_source_for_testing(HostNameSource source);

}  // namespace tarnwick::session
