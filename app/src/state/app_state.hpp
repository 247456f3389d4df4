// AppState: the desktop backend's one piece of shared state.
//
// Holds the three paths fixed for the process's life, the registry of live
// agent connections with the active connection's id, and why the built-in
// agent failed to start when it did. The setup hook builds it
// once; the start-up task and every backend command use it.
//
// Thread safety: every operation may be called from any thread (the main
// thread runs the synchronous commands, runtime workers the asynchronous
// ones). The registry, the active id and the start failure have a lock each, held only for a
// copy, a lookup or a store, never across a connection operation or I/O, and
// never two at once. A C++ lock has no broken ("poisoned") state: a holder
// that throws (only an allocation can, under these locks) releases the lock
// through its guard and leaves the map as it was or with the one entry
// stored, so every later operation works on consistent data. There is
// therefore no poisoned-lock failure to report.
//
// Connections are shared handles: a caller that looked one up keeps it alive
// even if it is removed from or replaced in the registry meanwhile.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnwick {

class Connection;  // connection/connection.hpp

class AppState {
 public:
  AppState(std::filesystem::path config_path, std::filesystem::path workspace_dir,
           std::filesystem::path connections_path);

  // `config_path`'s parent is the per-user directory (~/.tarnwick): the
  // history directory, system.md, skills and agents are found from it.
  const std::filesystem::path& config_path() const { return config_path_; }
  const std::filesystem::path& workspace_dir() const { return workspace_dir_; }
  const std::filesystem::path& connections_path() const { return connections_path_; }

  // Stores `connection` under its id, releasing any connection stored under
  // that id before.
  void insert_connection(std::shared_ptr<Connection> connection);

  // Removes the connection stored under `id` and returns it (empty when none).
  // The active id is left as it is: readers treat a missing one as none.
  std::shared_ptr<Connection> remove_connection(const std::string& id);

  // Fails with "connection '{}' not found or offline" when `id` names no live
  // connection; the active id is then unchanged.
  std::expected<void, std::string> set_active(const std::string& id);

  std::shared_ptr<Connection> connection(const std::string& id) const;

  // The active connection, or empty when the active id is empty or names no
  // live connection any more.
  std::shared_ptr<Connection> active_connection() const;

  // The active id as stored (it may name a connection that is gone).
  std::string active_id() const;

  // Handles on every live connection, in no particular order.
  std::vector<std::shared_ptr<Connection>> connections() const;

  // Why the built-in agent is not running after its last start failed (the
  // start's failure text); nothing while it runs, is being started or has
  // never been tried. Kept until a start succeeds.
  void set_embedded_failure(std::optional<std::string> reason);
  std::optional<std::string> embedded_failure() const;

 private:
  const std::filesystem::path config_path_;
  const std::filesystem::path workspace_dir_;
  const std::filesystem::path connections_path_;

  mutable std::shared_mutex connections_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Connection>> connections_;

  mutable std::shared_mutex active_mutex_;
  std::string active_id_;

  mutable std::shared_mutex failure_mutex_;
  std::optional<std::string> embedded_failure_;
};

}  // namespace tarnwick
