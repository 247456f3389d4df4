/*
 * Guards the connection map, the active id and the last start failure with a shared mutex each, so
 * readers run side by side and a writer holds up only users of the same data. The active
 * connection is found in two steps, id first and map second, with no lock held in between; the id
 * may name an entry that has just gone, which gives an empty pointer.
 */
#include "state/app_state.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "connection/connection.hpp"

namespace tarnwick {

AppState::AppState(std::filesystem::path config_path, std::filesystem::path workspace_dir,
                   std::filesystem::path connections_path)
    : config_path_(std::move(config_path)),
      workspace_dir_(std::move(workspace_dir)),
      connections_path_(std::move(connections_path)) {}

void AppState::insert_connection(std::shared_ptr<Connection> connection) {
  // Keeps empty handles out of the map, so an empty result from connection() means that the id is
  // absent.
  if (!connection) return;
  std::string id = connection->id();
  std::shared_ptr<Connection> replaced;
  {
    std::unique_lock lock(connections_mutex_);
    auto& slot = connections_[std::move(id)];
    replaced = std::exchange(slot, std::move(connection));
  }
  // The replaced connection's last handle may go here, outside the lock: its
  // destructor may stop an agent.
}

std::shared_ptr<Connection> AppState::remove_connection(const std::string& id) {
  std::unique_lock lock(connections_mutex_);
  auto found = connections_.find(id);
  if (found == connections_.end()) return nullptr;
  // Moved out before the erase, so that a last release happens with the caller and not under the
  // lock.
  auto connection = std::move(found->second);
  connections_.erase(found);
  return connection;
}

std::expected<void, std::string> AppState::set_active(const std::string& id) {
  if (!connection(id)) return std::unexpected(fmt::format("connection '{}' not found or offline", id));
  // The copy allocates before the lock is taken. It is declared before the lock, so the old id
  // swapped into it is freed after the unlock.
  std::string copy = id;
  std::unique_lock lock(active_mutex_);
  active_id_.swap(copy);
  return {};
}

std::shared_ptr<Connection> AppState::connection(const std::string& id) const {
  std::shared_lock lock(connections_mutex_);
  auto found = connections_.find(id);
  return found == connections_.end() ? nullptr : found->second;
}

std::shared_ptr<Connection> AppState::active_connection() const {
  std::string id = active_id();
  if (id.empty()) return nullptr;
  return connection(id);
}

std::string AppState::active_id() const {
  std::shared_lock lock(active_mutex_);
  return active_id_;
}

std::vector<std::shared_ptr<Connection>> AppState::connections() const {
  std::shared_lock lock(connections_mutex_);
  std::vector<std::shared_ptr<Connection>> out;
  out.reserve(connections_.size());
  for (const auto& [id, connection] : connections_) out.push_back(connection);
  return out;
}

void AppState::set_embedded_failure(std::optional<std::string> reason) {
  // The swap leaves the old text in the parameter, to be freed after the unlock; nullopt clears
  // the reason.
  std::unique_lock lock(failure_mutex_);
  embedded_failure_.swap(reason);
}

std::optional<std::string> AppState::embedded_failure() const {
  std::shared_lock lock(failure_mutex_);
  return embedded_failure_;
}

}  // namespace tarnwick
