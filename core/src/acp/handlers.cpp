/*
 * Carries out the served methods on the RuntimeState that the connection's context points to.
 * Handlers check the params they require first, then do disk work on the blocking pool, and lock
 * sessions_lock only afterwards, so a slow read does not hold up other sessions.
 * handle_new_session and handle_load_session put entries into the session map; the mode and cancel
 * handlers find them there by id. A prompt is passed to the context's runner together with a
 * ConnectionLink. Failures that arise as a CoreError leave through failed and to_rpc_error, bad
 * params through invalid_params.
 */
#include "acp/handlers.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/models_info.hpp"
#include "config/skills.hpp"
#include "errors/acp_error.hpp"
#include "llm/factory.hpp"
#include "mcp/manager.hpp"
#include "acp/session_update_text.hpp"
#include "runtime/blocking_pool.hpp"
#include "session/replay.hpp"
#include "session/store.hpp"
#include "text/uuid.hpp"

namespace asio = boost::asio;

namespace tarnwick::acp {
namespace {

// The message stays fixed and the detail goes into the error's data. Returning std::unexpected
// lets the same call end functions with different success types.
std::unexpected<jsonrpc::Error> invalid_params(std::string text) {
  return std::unexpected(jsonrpc::Error{kAcpInvalidParams, "Invalid params", Json(std::move(text))});
}

// Keeps the CoreError conversion in one place for the handlers, which return its result directly.
std::unexpected<jsonrpc::Error> failed(const CoreError& error) { return std::unexpected(to_rpc_error(error)); }

// The text under `key`, or nothing when it is absent or not a text.
std::optional<std::string> text_field(const Json& object, const char* key) {
  // find is used because operator[] on a const object requires the key to exist.
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A required text parameter, or the -32602 answer naming it.
std::expected<std::string, jsonrpc::Error> required_text(const Json& params, const char* key) {
  // A missing key and a value of another type get the same answer. An empty string is accepted.
  if (auto text = text_field(params, key)) return std::move(*text);
  return invalid_params(fmt::format("missing or invalid \"{}\": expected a string", key));
}

// The member `key` of `object` when present; Invalid params naming `path`
// when it is there with another type than `is_type` accepts.
std::expected<const Json*, jsonrpc::Error> typed_member(const Json& object, const char* key, std::string_view path,
                                                        bool (Json::*is_type)() const noexcept, const char* type) {
  // There are three outcomes: an error, nullptr for an absent key, or a pointer into the given
  // object, valid while that object lives and is unchanged. A null value counts as present, so
  // "fs": null is refused where a missing "fs" is accepted.
  auto found = object.find(key);
  if (found == object.end()) return nullptr;
  if (!((*found).*is_type)()) return invalid_params(fmt::format("invalid \"{}\": expected {}", path, type));
  return &*found;
}

// The file-system flags of "clientCapabilities"; absent members read as
// false, members of the wrong type are Invalid params.
std::expected<ClientCapabilities, jsonrpc::Error> read_client_capabilities(const Json& params) {
  ClientCapabilities capabilities;
  auto client = typed_member(params, "clientCapabilities", "clientCapabilities", &Json::is_object, "an object");
  if (!client) return std::unexpected(std::move(client.error()));
  // A null pointer means the member is absent, which leaves both flags at their defaults.
  if (*client == nullptr) return capabilities;
  auto fs = typed_member(**client, "fs", "clientCapabilities.fs", &Json::is_object, "an object");
  if (!fs) return std::unexpected(std::move(fs.error()));
  if (*fs == nullptr) return capabilities;
  // Each key is paired with the address of the flag it sets. With {"fs": {"readTextFile": true}}
  // the first round stores true; the second finds no member and stores false.
  for (auto [key, flag] : {std::pair{"readTextFile", &capabilities.read_text_file},
                           std::pair{"writeTextFile", &capabilities.write_text_file}}) {
    auto value = typed_member(**fs, key, fmt::format("clientCapabilities.fs.{}", key), &Json::is_boolean, "a boolean");
    if (!value) return std::unexpected(std::move(value.error()));
    *flag = *value != nullptr && (*value)->get<bool>();
  }
  return capabilities;
}

// Wraps user text and user images in the same envelope; the assistant's chunks come from
// chunk_update instead.
Json message_chunk(const char* kind, Json content) {
  Json update = Json::object();
  update["sessionUpdate"] = kind;
  update["content"] = std::move(content);
  return update;
}

// Optional members are left out when unset, so a reader has to test for the key and not for null.
Json mcp_server_json(const mcp::McpServerState& state) {
  Json out = Json::object();
  out["name"] = state.name;
  out["transport"] = state.transport;
  if (state.command) out["command"] = *state.command;
  if (state.url) out["url"] = *state.url;
  out["connected"] = state.connected;
  out["tool_count"] = state.tool_count;
  if (state.error) out["error"] = *state.error;
  return out;
}

// The update a replayed block becomes, or none.
std::optional<Json> replay_update(const RuntimeState& state, Role role, const ContentBlock& block) {
  // An empty result means the block has nothing to show, and the replay loop skips it.
  auto item = session::replay_kind_for_block(role, block);
  if (!item) return std::nullopt;
  return std::visit(
      [&](const auto& value) -> std::optional<Json> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, session::ReplayItem::UserText>) {
          return message_chunk("user_message_chunk", text_chunk_content(value.text));
        } else if constexpr (std::is_same_v<T, session::ReplayItem::UserImage>) {
          Json image = Json::object();
          image["type"] = "image";
          image["data"] = value.data;
          image["mimeType"] = value.mime_type;
          return message_chunk("user_message_chunk", std::move(image));
        } else if constexpr (std::is_same_v<T, session::ReplayItem::AssistantThinking>) {
          return chunk_update(value.thinking, true);
        } else if constexpr (std::is_same_v<T, session::ReplayItem::AssistantText>) {
          return chunk_update(value.text, false);
        } else if constexpr (std::is_same_v<T, session::ReplayItem::AssistantToolUse>) {
          Json update = Json::object();
          update["sessionUpdate"] = "tool_call";
          update["toolCallId"] = value.id;
          update["title"] = value.name;
          // Without a tool registry the kind falls back to Other, and Other is expressed by
          // leaving "kind" out.
          const auto kind = state.tools ? state.tools->descriptor(value.name).kind : tools::ToolKind::Other;
          if (kind != tools::ToolKind::Other) update["kind"] = tools::tool_kind_name(kind);
          // A stored call is replayed as still running. The replayed result with the same
          // toolCallId then moves it to completed or failed.
          update["status"] = "in_progress";
          if (auto raw = raw_input_from_arguments(value.arguments)) update["rawInput"] = std::move(*raw);
          return update;
        } else {
          // This branch takes every remaining alternative, so a new replay item without these
          // result fields fails to compile here until it gets a branch of its own.
          Json update = Json::object();
          update["sessionUpdate"] = "tool_call_update";
          update["toolCallId"] = value.tool_call_id;
          update["status"] = value.is_error ? "failed" : "completed";
          update["rawOutput"] = value.content;
          return update;
        }
      },
      item->value);
}

}  // namespace

jsonrpc::Error to_rpc_error(const CoreError& error) {
  // The ACP error is a local, so its message and data can be moved into the answer.
  AcpError acp = error.to_acp_error();
  return jsonrpc::Error{acp.code, std::move(acp.message), std::move(acp.data)};
}

Json session_info(const ConversationMeta& meta) {
  Json info = Json::object();
  info["sessionId"] = meta.id.to_string();
  // A header without a working directory is listed with "/", so "cwd" is present in every entry,
  // while "title" is left out when unset.
  info["cwd"] = meta.cwd ? meta.cwd->string() : std::string("/");
  if (meta.title) info["title"] = *meta.title;
  info["updatedAt"] = meta.updated_at.to_rfc3339(UtcSuffix::PlusZero);
  return info;
}

// Checks the version and capabilities, stores the capabilities, then describes the agent. The
// "_meta" part is a snapshot of models, servers, skills and tools, put together for this one
// answer.
asio::awaitable<HandlerResult> handle_initialize(std::shared_ptr<ServerContext> context, Json params) {
  auto version = params.find("protocolVersion");
  // The integer 1 passes; 1.0 and "1" are refused.
  if (version == params.end() || !version->is_number_integer()) {
    co_return invalid_params("missing or invalid \"protocolVersion\": expected an integer");
  }
  auto capabilities = read_client_capabilities(params);
  if (!capabilities) co_return std::unexpected(std::move(capabilities.error()));
  // The flags are replaced after all of them have been checked, so a refused initialize leaves the
  // earlier ones in force.
  co_await context->capabilities->replace(*capabilities);

  // This reference stays usable across the await below because the context parameter keeps the
  // state alive.
  const RuntimeState& state = *context->state;
  Json snapshot = Json::object();
  snapshot["models"] = ModelsInfo::from_config(state.config).to_json();
  Json servers = Json::array();
  for (const auto& server : state.mcp_statuses.current()) servers.push_back(mcp_server_json(server));
  snapshot["mcp_servers"] = std::move(servers);
  auto skills_dir = state.skills_dir;
  // The closure owns a copy of the directory path, so the worker thread reads nothing from the
  // shared state.
  auto list = [skills_dir] { return list_skills(skills_dir); };
  auto skills = co_await runtime::spawn_blocking(std::move(list));
  // A failed listing leaves the "skills" key out and does not fail the initialize.
  if (skills) snapshot["skills"] = *skills;
  // Without a registry "tools" is still sent, as an empty array.
  Json tool_list = Json::array();
  if (state.tools) {
    for (const auto& definition : state.tools->definitions()) {
      Json tool = Json::object();
      tool["type"] = definition.type;
      tool["name"] = definition.name;
      tool["description"] = definition.description;
      tool["parameters"] = definition.parameters;
      tool_list.push_back(std::move(tool));
    }
  }
  snapshot["tools"] = std::move(tool_list);
  snapshot["work_dir"] = state.work_dir;
  snapshot["thinking"] = Json::object({{"meta_key", "kind"}, {"meta_value", "thinking"}});

  Json agent = Json::object();
  // These declarations have to agree with the methods serve_request dispatches: "loadSession"
  // stands for session/load, and the empty "list" object declares session/list.
  agent["loadSession"] = true;
  agent["promptCapabilities"] = Json::object({{"image", true}, {"audio", false}, {"embeddedContext", false}});
  agent["mcpCapabilities"] = Json::object({{"http", false}, {"sse", false}});
  agent["sessionCapabilities"] = Json::object({{"list", Json::object()}});
  Json response = Json::object();
  response["protocolVersion"] = *version;
  response["agentCapabilities"] = std::move(agent);
  response["authMethods"] = Json::array();
  response["agentInfo"] = Json::object({{"name", "tarnwick"}, {"version", "0.15.0"}});
  response["_meta"] = std::move(snapshot);
  co_return response;
}

// Everything that can fail with an error answer comes before the insertion, so a refused request
// leaves no session behind.
asio::awaitable<HandlerResult> handle_new_session(std::shared_ptr<ServerContext> context, Json params) {
  auto cwd = required_text(params, "cwd");
  if (!cwd) co_return std::unexpected(std::move(cwd.error()));
  std::vector<std::string> skills;
  std::optional<std::string> model;
  // Unlike "cwd", the extras in "_meta" are optional: a member of the wrong type is ignored, not
  // refused.
  if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
    if (auto list = meta->find("skills"); list != meta->end() && list->is_array()) {
      // The skill list is taken whole or not at all: ["a", 3] gives no skills, not just "a".
      bool all_texts = true;
      for (const auto& name : *list) all_texts = all_texts && name.is_string();
      if (all_texts) {
        for (const auto& name : *list) skills.push_back(name.get<std::string>());
      }
    }
    model = text_field(*meta, "model");
  }
  auto state = context->state;

  // A copy of the defaults, replaced as a whole when the client names a model that resolves.
  ProviderSettings settings = state->default_settings;
  if (model) {
    auto resolved = llm::resolve_model(state->config, *model);
    if (!resolved) co_return failed(resolved.error());
    settings = std::move(*resolved);
  }
  auto client = session_client(*state, settings);
  if (!client) co_return failed(client.error());

  // Only proves that every named skill can be read now; turns read them afresh.
  auto skills_dir = state->skills_dir;
  // The closure copies the skill names because it runs on another thread and the originals are
  // moved into the entry later. The first skill that fails to load ends the check and becomes the
  // answer.
  auto check = [skills_dir, skills]() -> Result<void> {
    for (const auto& name : skills) {
      if (auto loaded = load_skill(skills_dir, name); !loaded) return std::unexpected(std::move(loaded.error()));
    }
    return {};
  };
  auto checked = co_await runtime::spawn_blocking(std::move(check));
  if (!checked) co_return failed(checked.error());

  const Uuid id = Uuid::new_v4();
  const std::string id_text = id.to_string();
  // Copied now because settings is moved into the entry in the next statement, while the response
  // still needs the model name.
  const std::string current_model = settings.model;
  SessionEntry entry =
      make_new_session_entry(*state, id, std::move(settings), std::move(*client), std::move(*cwd), std::move(skills));
  {
    auto guard = co_await state->sessions_lock.lock();
    // The entry is complete before the lock is taken, so other handlers cannot find a half-built
    // session. The inner scope releases the lock before the response is built.
    state->sessions.insert_or_assign(id_text, std::move(entry));
    evict_idle_sessions(state->sessions, Clock::now());
  }
  Json response = Json::object();
  response["sessionId"] = id_text;
  // The argument is the architect flag, which handle_load_session reads from its entry instead.
  response["modes"] = session_modes(false);
  response["configOptions"] = Json::array({model_select_options(state->config, current_model)});
  co_return response;
}

// Reads the stored conversation, makes sure a live entry exists for it, and replays its messages
// to the client before returning the result.
asio::awaitable<HandlerResult> handle_load_session(std::shared_ptr<ServerContext> context, Json params) {
  auto session_id = required_text(params, "sessionId");
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));
  auto cwd = required_text(params, "cwd");
  if (!cwd) co_return std::unexpected(std::move(cwd.error()));
  // The id is parsed before any disk access, and the store is given the parsed Uuid, not the
  // client's text.
  auto uuid = Uuid::parse(*session_id);
  if (!uuid) co_return failed(CoreError::invalid_argument("invalid session id format"));
  auto state = context->state;

  auto history_dir = state->history_dir;
  auto read = [history_dir, id = *uuid] { return session::load_conversation(history_dir, id); };
  auto conversation = co_await runtime::spawn_blocking(std::move(read));
  if (!conversation) co_return failed(conversation.error());
  const ConversationMeta& meta = conversation->meta;

  // The stored header decides the settings: provider and model are resolved together, a provider
  // alone without a model, and a model alone is set on the default provider. With neither, the
  // defaults stay.
  ProviderSettings settings = state->default_settings;
  std::optional<std::string> warning;
  if (meta.provider) {
    auto restored = meta.model ? state->config.resolve_provider_model(*meta.provider, *meta.model)
                               : state->config.resolve_provider(*meta.provider);
    if (restored) {
      settings = std::move(*restored);
    } else {
      // A provider that cannot be restored does not fail the load. If provider "p" with model "m"
      // fails to resolve, the default settings are used whole and "m" is not carried over.
      warning = fmt::format(
          "[warning] Could not restore this session's provider '{}' ({}). Falling back to the default "
          "provider '{}'.",
          *meta.provider, restored.error().display(), state->default_settings.name);
    }
  } else if (meta.model) {
    settings.model = *meta.model;
  }
  // Built outside the lock, before it is known whether the session is live; for a live one this
  // client is dropped.
  auto client = session_client(*state, settings);
  if (!client) co_return failed(client.error());
  const std::string effective_cwd = confine_session_cwd(*cwd, state->work_dir);

  // Both values are copied out under the lock, since the entry may be changed or evicted once it
  // is released.
  bool architect = false;
  std::string current_model;
  {
    auto guard = co_await state->sessions_lock.lock();
    // A live session is only marked as used. Its mode, skills, model and directory stay, whatever
    // the stored header says.
    if (SessionEntry* live = state->session(*session_id)) {
      live->last_used = Clock::now();
    } else {
      SessionEntry entry = make_session_entry(std::move(settings), std::move(*client));
      // Both paths are kept: the one the client asked for and the one confine_session_cwd returned
      // for it.
      entry.requested_cwd = *cwd;
      entry.cwd = effective_cwd;
      entry.skills = meta.skills;
      entry.uuid = *uuid;
      state->sessions.insert_or_assign(uuid->to_string(), std::move(entry));
    }
    evict_idle_sessions(state->sessions, Clock::now());
    // The entry is looked up again because the eviction just above may have removed it, and a
    // pointer taken earlier could dangle.
    SessionEntry* entry = state->session(*session_id);
    if (entry == nullptr) {
      co_return failed(CoreError::not_found(fmt::format("session not found: {}", *session_id)));
    }
    // The result of try_lock is a temporary that ends with this condition, so this tests for a
    // running turn without keeping the lock for the replay.
    if (!entry->turn_lock->try_lock().owns_lock()) co_return failed(CoreError::session_busy(*session_id));
    architect = entry->architect;
    // Read from the entry, not from settings: those were moved away if the entry is new, and a
    // live session may use another model.
    current_model = entry->settings.model;
  }

  SessionUpdateSender updates = context->peer->session_updates(*session_id);
  // The warning goes out ahead of the history. Send results are discarded here and in the loop, so
  // a failed update does not fail the load.
  if (warning) (void)updates.send(chunk_update(*warning, false));
  for (const auto& message : conversation->messages) {
    for (const auto& block : message.content) {
      if (auto update = replay_update(*state, message.role, block)) (void)updates.send(std::move(*update));
    }
  }
  Json response = Json::object();
  response["modes"] = session_modes(architect);
  response["configOptions"] = Json::array({model_select_options(state->config, current_model)});
  co_return response;
}

// The params are not read, and the answer carries every header the store returned.
asio::awaitable<HandlerResult> handle_list_sessions(std::shared_ptr<ServerContext> context, Json) {
  auto history_dir = context->state->history_dir;
  auto list = [history_dir] { return session::list_conversations(history_dir); };
  auto metas = co_await runtime::spawn_blocking(std::move(list));
  if (!metas) co_return failed(metas.error());
  Json sessions = Json::array();
  for (const auto& meta : *metas) sessions.push_back(session_info(meta));
  co_return Json::object({{"sessions", std::move(sessions)}});
}

asio::awaitable<HandlerResult> handle_set_session_mode(std::shared_ptr<ServerContext> context, Json params) {
  auto session_id = required_text(params, "sessionId");
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));
  auto mode = required_text(params, "modeId");
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  // The mode is checked before the lock is taken, so a bad value changes nothing and does not
  // update last_used.
  if (*mode != "code" && *mode != "architect") {
    co_return failed(CoreError::invalid_argument(fmt::format("unknown session mode: {}", *mode)));
  }
  auto state = context->state;
  auto guard = co_await state->sessions_lock.lock();
  SessionEntry* entry = state->session(*session_id);
  if (entry == nullptr) co_return failed(CoreError::not_found(fmt::format("session not found: {}", *session_id)));
  // This needs sessions_lock but not turn_lock, so the flag can be set while a turn is running.
  entry->architect = *mode == "architect";
  entry->last_used = Clock::now();
  co_return Json::object();
}

// Checks the option id and resolves the model first, so an unknown model leaves the session as it
// was.
asio::awaitable<HandlerResult> handle_set_session_config_option(std::shared_ptr<ServerContext> context,
                                                                Json params) {
  auto session_id = required_text(params, "sessionId");
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));
  auto config_id = required_text(params, "configId");
  if (!config_id) co_return std::unexpected(std::move(config_id.error()));
  if (*config_id != "model") co_return invalid_params(fmt::format("unknown session config option '{}'", *config_id));
  // text_field is used in place of required_text so that the answer can say what the model option
  // needs.
  auto value = text_field(params, "value");
  if (!value) co_return invalid_params("model config option requires a value id");
  auto state = context->state;
  auto settings = llm::resolve_model(state->config, *value);
  if (!settings) co_return failed(settings.error());
  // sessions_lock is not held at this call.
  auto switched = co_await set_session_model(state, *session_id, std::move(*settings));
  if (!switched) co_return failed(switched.error());
  // The requested value is reported as the current choice, and this is reached only when the
  // switch succeeded.
  co_return Json::object({{"configOptions", Json::array({model_select_options(state->config, *value)})}});
}

// The request stays open for the whole turn: its answer is the stop reason the runner completes
// with.
asio::awaitable<HandlerResult> handle_prompt_request(std::shared_ptr<ServerContext> context, Json params) {
  auto session_id = required_text(params, "sessionId");
  if (!session_id) co_return std::unexpected(std::move(session_id.error()));
  auto prompt = params.find("prompt");
  if (prompt == params.end() || !prompt->is_array()) {
    co_return invalid_params("missing or invalid \"prompt\": expected an array of content blocks");
  }
  // Calling an empty std::function throws, so a missing runner is turned into an error answer
  // first.
  if (!context->prompt) co_return failed(CoreError::other("prompt turns are not available in this agent"));
  // The link shares the context, so the context lives at least as long as the turn holds its link.
  auto link = std::make_shared<ConnectionLink>(context);
  auto stop = co_await context->prompt(std::move(*prompt), *session_id, context->state, std::move(link));
  if (!stop) co_return failed(stop.error());
  co_return Json::object({{"stopReason", std::move(*stop)}});
}

// A cancel gets no answer, so a missing or unknown session id is ignored.
asio::awaitable<void> handle_cancel(std::shared_ptr<ServerContext> context, Json params) {
  auto session_id = text_field(params, "sessionId");
  if (!session_id) co_return;
  auto state = context->state;
  // Only sessions_lock is taken. Waiting for turn_lock here would hold the cancel back until the
  // turn it should stop had ended.
  auto guard = co_await state->sessions_lock.lock();
  if (SessionEntry* entry = state->session(*session_id)) {
    entry->last_used = Clock::now();
    entry->cancel_token.cancel();
  }
}

}  // namespace tarnwick::acp
