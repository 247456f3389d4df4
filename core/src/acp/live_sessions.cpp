/*
 * Keeps the runtime's table of live sessions and builds the JSON that describes modes and models
 * to a client. An entry's provider client comes from session_client, where a null pointer stands
 * for the default provider and model. Reviving a session and switching its model follow the same
 * order: resolve and build everything that can fail first, take sessions_lock, then change the
 * table, so a failed build leaves it untouched. Revival also runs eviction before it lets the lock
 * go. Eviction passes over entries whose turn lock is held.
 */
#include "acp/live_sessions.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "llm/factory.hpp"
#include "platform/confinement.hpp"
#include "permission/permission.hpp"

namespace tarnwick::acp {
namespace {

bool turn_free(const SessionEntry& entry) {
  // Taken and given back at once: eviction never waits for a turn.
  return entry.turn_lock->try_lock().owns_lock();
}

}  // namespace

void evict_idle_sessions(SessionMap& sessions, Clock::time_point now) {
  const auto ttl = std::chrono::seconds(agent_runtime::kIdleSessionTtlSecs);
  std::erase_if(sessions, [&](const auto& item) {
    const auto& entry = item.second;
    // The turn lock is tried last, so only entries already past the limit have theirs touched. An
    // entry stamped after `now` stays, as does one exactly `ttl` old.
    return entry.last_used < now && now - entry.last_used > ttl && turn_free(entry);
  });
  if (sessions.size() <= agent_runtime::kMaxLiveSessions) return;

  // Holds iterators into the table, so the erase loop below relies on erasing one entry leaving
  // the iterators to the others valid.
  std::vector<std::pair<Clock::time_point, SessionMap::iterator>> free;
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    if (turn_free(it->second)) free.emplace_back(it->second.last_used, it);
  }
  std::stable_sort(free.begin(), free.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Cannot wrap below zero, as the early return has ruled out a size at or under the limit. With a
  // table 3 over the limit and only 2 free entries, both go and it stays 1 over.
  std::size_t excess = sessions.size() - agent_runtime::kMaxLiveSessions;
  for (auto& [when, it] : free) {
    if (excess == 0) break;
    sessions.erase(it);
    --excess;
  }
}

SessionEntry make_session_entry(ProviderSettings settings, std::shared_ptr<llm::LlmProvider> client) {
  SessionEntry entry;
  entry.settings = std::move(settings);
  entry.client = std::move(client);
  entry.permission_memory = std::make_shared<permission::DecisionStore>();
  entry.last_used = Clock::now();
  return entry;
}

SessionEntry make_new_session_entry(const RuntimeState& state, const Uuid& id, ProviderSettings settings,
                                    std::shared_ptr<llm::LlmProvider> client, std::string requested_cwd,
                                    std::vector<std::string> skills) {
  SessionEntry entry = make_session_entry(std::move(settings), std::move(client));
  // Must come before the next line, which moves `requested_cwd` away. Both forms are kept: the
  // confined one in `cwd`, the client's own text in `requested_cwd`.
  entry.cwd = confine_session_cwd(requested_cwd, state.work_dir);
  entry.requested_cwd = std::move(requested_cwd);
  entry.skills = std::move(skills);
  entry.uuid = id;
  return entry;
}

// The model is looked up by provider and name only when both are set; otherwise resolve_model gets
// the optional model alone. A failed lookup is not returned to the caller, while a failed client
// build is, before the lock is taken.
boost::asio::awaitable<Result<void>> revive_created_session(std::shared_ptr<RuntimeState> state, Uuid id,
                                                            CreatedSession created) {
  // A model the configuration no longer allows costs nothing stored: the
  // session starts on the default, as a stored one does.
  Result<ProviderSettings> chosen = created.provider && created.model
                                        ? state->config.resolve_provider_model(*created.provider, *created.model)
                                        : llm::resolve_model(state->config, created.model);
  ProviderSettings settings = chosen ? std::move(*chosen) : state->default_settings;
  auto client = session_client(*state, settings);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // Built outside the lock: confining the directory reads the file system.
  SessionEntry entry = make_new_session_entry(*state, id, std::move(settings), std::move(*client),
                                              std::move(created.cwd), std::move(created.skills));
  const std::string key = id.to_string();
  auto guard = co_await state->sessions_lock.lock();
  // Looked up only now, under the lock, because the session may have become live while this
  // coroutine waited. The live entry then wins and the one built above is dropped, which keeps the
  // live one's state.
  if (SessionEntry* live = state->session(key)) {
    live->last_used = Clock::now();
  } else {
    // Stamped again, since the time set when the entry was built predates the wait for the lock.
    entry.last_used = Clock::now();
    state->sessions.insert_or_assign(key, std::move(entry));
  }
  // Runs after the insertion so that the new entry counts towards the limit. Having just been
  // stamped, it sorts behind older free entries and is among the last to be evicted.
  evict_idle_sessions(state->sessions, Clock::now());
  co_return Result<void>{};
}

Result<std::shared_ptr<llm::LlmProvider>> session_client(const RuntimeState& state,
                                                         const ProviderSettings& settings) {
  if (settings.name == state.default_settings.name && settings.model == state.default_settings.model) {
    // A null pointer is a success here: the session has no client of its own. This path returns
    // before the client map is looked at, so default sessions do not need one.
    return std::shared_ptr<llm::LlmProvider>();
  }
  if (!state.http_clients) return std::unexpected(CoreError::other("failed to build HTTP client: no client map"));
  auto client = llm::rebuild_client_if_changed(state.default_settings, settings, *state.http_clients);
  if (!client) return std::unexpected(std::move(client.error()));
  // An empty optional from the rebuild also becomes a null client.
  return client->value_or(nullptr);
}

boost::asio::awaitable<Result<void>> set_session_model(std::shared_ptr<RuntimeState> state, std::string id,
                                                       ProviderSettings settings) {
  auto client = session_client(*state, settings);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto guard = co_await state->sessions_lock.lock();
  SessionEntry* entry = state->session(id);
  if (entry == nullptr) co_return std::unexpected(CoreError::not_found(fmt::format("session not found: {}", id)));
  // Settings and client change under one hold of the lock, so nobody else holding it can see the
  // new model paired with the old client.
  entry->settings = std::move(settings);
  entry->client = std::move(*client);
  entry->last_used = Clock::now();
  co_return Result<void>{};
}

std::string confine_session_cwd(const std::string& requested, const std::string& work_dir) {
  // A refused directory is not reported as an error; the session simply works in `work_dir`.
  return platform::directory_within(requested, work_dir).value_or(work_dir);
}

Json session_modes(bool architect) {
  auto mode = [](const char* id, const char* name, const char* description) {
    Json out = Json::object();
    out["id"] = id;
    out["name"] = name;
    out["description"] = description;
    return out;
  };
  Json state = Json::object();
  state["currentModeId"] = architect ? "architect" : "code";
  state["availableModes"] = Json::array(
      {mode("code", "Code", "Full tool access; tool calls request permission."),
       mode("architect", "Architect", "Read-only: inspects and plans without editing or executing.")});
  return state;
}

Json model_select_option(std::string_view provider, std::string_view model) {
  Json out = Json::object();
  out["value"] = model;
  out["name"] = model;
  // Two providers may list the same model name, which gives two options with equal `value`; only
  // this field tells them apart.
  out["_meta"] = Json::object({{"provider", provider}});
  return out;
}

Json model_select_options(const AppConfig& config, std::string_view current_model) {
  Json options = Json::array();
  for (const auto& [name, provider] : config.providers) {
    for (const auto& model : provider.models) options.push_back(model_select_option(name, model));
  }
  Json out = Json::object();
  out["id"] = "model";
  out["name"] = "Model";
  out["category"] = "model";
  out["type"] = "select";
  out["currentValue"] = current_model;
  out["options"] = std::move(options);
  return out;
}

}  // namespace tarnwick::acp
