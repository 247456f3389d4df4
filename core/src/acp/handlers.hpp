// One function per served method. Each takes the request's params (absent
// params read as an empty object) and completes with the result value or the
// JSON-RPC error to answer with; a CoreError is converted by its ACP mapping.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acp/agent_server.hpp"
#include "jsonrpc/message.hpp"

namespace tarnwick::acp {

using HandlerResult = std::expected<Json, jsonrpc::Error>;

// The JSON-RPC form of a CoreError's ACP error.
jsonrpc::Error to_rpc_error(const CoreError& error);

boost::asio::awaitable<HandlerResult> handle_initialize(std::shared_ptr<ServerContext> context, Json params);
boost::asio::awaitable<HandlerResult> handle_new_session(std::shared_ptr<ServerContext> context, Json params);
boost::asio::awaitable<HandlerResult> handle_load_session(std::shared_ptr<ServerContext> context, Json params);
boost::asio::awaitable<HandlerResult> handle_list_sessions(std::shared_ptr<ServerContext> context, Json params);
boost::asio::awaitable<HandlerResult> handle_set_session_mode(std::shared_ptr<ServerContext> context, Json params);
boost::asio::awaitable<HandlerResult> handle_set_session_config_option(std::shared_ptr<ServerContext> context,
                                                                       Json params);
boost::asio::awaitable<HandlerResult> handle_prompt_request(std::shared_ptr<ServerContext> context, Json params);
boost::asio::awaitable<void> handle_cancel(std::shared_ptr<ServerContext> context, Json params);

// The SessionInfo of one stored header.
Json session_info(const ConversationMeta& meta);

}  // namespace tarnwick::acp
