/*
 * Each coroutine here sends one request and turns its answer into a registered SessionStream or a
 * CoreError carrying the failure text. They differ in order: a new session has no id until the
 * agent answers, so its stream is registered after the call, while a stored session's id is known
 * and its stream is registered before it. Neither touches a session table; the stream is moved out
 * to the caller, who makes it ready for a prompt.
 */
#include "connection/acp_sessions.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarnwick {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

boost::asio::awaitable<Result<NewAcpSession>> acp_new_session(std::shared_ptr<jsonrpc::Connection> acp,
                                                              std::shared_ptr<UpdateChannels> channels,
                                                              std::string cwd, std::optional<std::string> model,
                                                              std::vector<std::string> skills) {
  Json meta = Json::object();
  if (model) meta["model"] = *model;
  if (!skills.empty()) meta["skills"] = skills;
  const Json params{{"cwd", cwd}, {"mcpServers", Json::array()}, {"_meta", std::move(meta)}};

  auto answer = co_await acp->call("session/new", jsonrpc::RawJson::from_value(params));
  if (!answer) co_return std::unexpected(CoreError::other(fmt::format("session/new failed: {}", answer.error().display())));
  auto result = answer->value();
  // Points into the parsed answer, so the id is copied out below before use. It stays null when
  // the answer has no value, is not an object, or holds a sessionId that is not a string; all of
  // these end in the same error, with no stream registered.
  const Json* id = nullptr;
  if (result && result->is_object()) {
    auto found = result->find("sessionId");
    if (found != result->end() && found->is_string()) id = &*found;
  }
  if (id == nullptr) co_return std::unexpected(CoreError::other("session/new failed: the answer has no session id"));
  std::string session_id = id->get<std::string>();
  SessionStream stream = SessionStream::register_in(std::move(channels), session_id);
  co_return NewAcpSession{std::move(session_id), std::move(stream)};
}

boost::asio::awaitable<Result<SessionStream>> acp_load_session(std::shared_ptr<jsonrpc::Connection> acp,
                                                               std::shared_ptr<UpdateChannels> channels,
                                                               std::string session_id, std::string cwd) {
  const Json params{{"sessionId", session_id}, {"cwd", cwd}, {"mcpServers", Json::array()}};
  SessionStream stream = SessionStream::register_in(std::move(channels), session_id);
  auto answer = co_await acp->call("session/load", jsonrpc::RawJson::from_value(params));
  if (!answer) {
    // The session's idle stream, if it has one, stays in the table: its
    // route must stay too, or its next turn would hear nothing.
    std::move(stream).withdraw();
    co_return std::unexpected(CoreError::other(fmt::format("session/load failed: {}", answer.error().display())));
  }
  // The replay arrived before the answer.
  stream.discard_queued();
  co_return std::move(stream);
}

}  // namespace tarnwick
