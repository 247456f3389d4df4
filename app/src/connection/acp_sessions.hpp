// Making a session promptable over ACP, as both connection kinds do it:
// "session/new" or "session/load" on the client connection, and the session's
// stream registered in that client's update channels. The connection holds
// its client's lock (for reading) across the call, so that the stream lands
// in the channels of the client that carried the request, then puts the
// stream into its session table.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connection/session_table.hpp"
#include "errors/core_error.hpp"
#include "jsonrpc/connection.hpp"

namespace tarnwick {

struct NewAcpSession {
  std::string session_id;
  SessionStream stream;
};

// "session/new" {"cwd", "mcpServers": [], "_meta": {"model"?, "skills"?}}
// (`_meta` always present, empty without either); the stream is registered
// once the answer names the session. Other "session/new failed: {}" with the
// ACP error's text.
boost::asio::awaitable<Result<NewAcpSession>> acp_new_session(std::shared_ptr<jsonrpc::Connection> acp,
                                                              std::shared_ptr<UpdateChannels> channels,
                                                              std::string cwd, std::optional<std::string> model,
                                                              std::vector<std::string> skills);

// "session/load" {"sessionId", "cwd", "mcpServers": []}, the stream registered
// first so that the agent's replay lands in it, then discarded: the page
// reads a session's history by itself. Other "session/load failed: {}"; the
// stream is withdrawn then, so a stream the session had before keeps
// receiving its updates.
boost::asio::awaitable<Result<SessionStream>> acp_load_session(std::shared_ptr<jsonrpc::Connection> acp,
                                                               std::shared_ptr<UpdateChannels> channels,
                                                               std::string session_id, std::string cwd);

}  // namespace tarnwick
