// The agent server's work on the runtime's table of live sessions: eviction,
// the model switch, where a session's working directory may lie, and the
// session modes and "model" option every session answer carries.
//
// Every function that takes the table itself (`SessionMap&`) expects the
// caller to hold `RuntimeState::sessions_lock`.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_runtime/runtime_state.hpp"
#include "config/app_config.hpp"
#include "config/provider_settings.hpp"
#include "errors/core_error.hpp"
#include "text/uuid.hpp"

namespace tarnwick::acp {

using agent_runtime::RuntimeState;
using agent_runtime::SessionEntry;
using agent_runtime::SessionMap;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Removes the entries idle for more than the idle limit (strictly more; an
// instant after `now` is not idle), then, while more than the live limit
// remain, the least recently used ones. An entry whose turn lock is held is
// never removed, so the table may stay above the limit.
void evict_idle_sessions(SessionMap& sessions, Clock::time_point now);

// A fresh entry: new token, no remembered decisions, a free turn lock, mode
// "code", last used now.
SessionEntry make_session_entry(ProviderSettings settings, std::shared_ptr<llm::LlmProvider> client);

// A new entry for `id` as "session/new" makes one: `requested_cwd` kept as
// sent and confined to the work directory, the skills as named.
SessionEntry make_new_session_entry(const RuntimeState& state, const Uuid& id, ProviderSettings settings,
                                    std::shared_ptr<llm::LlmProvider> client, std::string requested_cwd,
                                    std::vector<std::string> skills);

// What a client created a session with ("session/new"), and the model it
// chose for it since, if any: enough to make the session live again in
// another runtime while it has no stored conversation.
struct CreatedSession {
  std::string cwd;
  std::optional<std::string> model;
  std::optional<std::string> provider;  // set with `model` by a model switch
  std::vector<std::string> skills;
};

// Makes `id`, a session a client created that has not been stored (the
// caller has checked), live again after its runtime was replaced: an entry
// live under `id` already is only touched; otherwise one is inserted as
// "session/new" would (the skills are not read again: turns read them
// afresh). The session's model where this runtime's configuration still
// allows it, else the default settings. Fails only when the provider client
// cannot be built.
boost::asio::awaitable<Result<void>> revive_created_session(std::shared_ptr<RuntimeState> state, Uuid id,
                                                            CreatedSession created);

// The client a session with `settings` needs of its own: none when they name
// the default provider and model, else a new one (or the build's error).
Result<std::shared_ptr<llm::LlmProvider>> session_client(const RuntimeState& state,
                                                         const ProviderSettings& settings);

// Builds the client first (its error ends the call, changing nothing), then
// replaces the live session's settings and client and touches it; NotFound
// "session not found: {}" when `id` is not live. Writes nothing to the store.
boost::asio::awaitable<Result<void>> set_session_model(std::shared_ptr<RuntimeState> state, std::string id,
                                                       ProviderSettings settings);

// The effective working directory: the canonical `requested` when it is a
// directory inside the canonical work directory (compared by components),
// else `work_dir` unchanged.
std::string confine_session_cwd(const std::string& requested, const std::string& work_dir);

// ACP SessionModeState: "code", then "architect"; the current one by the flag.
Json session_modes(bool architect);

// One select option of the "model" option, with the provider in `_meta`.
Json model_select_option(std::string_view provider, std::string_view model);
// The "model" option: every model of every provider, providers by name.
Json model_select_options(const AppConfig& config, std::string_view current_model);

}  // namespace tarnwick::acp
