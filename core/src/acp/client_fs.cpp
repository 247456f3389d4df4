/*
 * Turns a session's file reads and writes into requests to the client. Each method first reads the
 * shared capability flags and, without the matching flag, returns a value that means unavailable
 * and is not an error. Otherwise it calls the peer and turns a failed call into a CoreError that
 * names the method.
 */
#include "acp/client_fs.hpp"

#include <fmt/format.h>

namespace tarnwick::acp {

AcpClientFs::AcpClientFs(std::string session_id, std::shared_ptr<const PeerHandle> peer,
                         std::shared_ptr<ClientCapabilitiesSlot> capabilities)
    : session_id_(std::move(session_id)), peer_(std::move(peer)), capabilities_(std::move(capabilities)) {}

boost::asio::awaitable<Result<std::optional<std::string>>> AcpClientFs::read_text_file(
    std::string path, std::optional<std::uint32_t> line, std::optional<std::uint32_t> limit) {
  const ClientCapabilities offered = co_await capabilities_->read();
  // An empty optional is a success that says the client offers no reads; an empty file comes back
  // as an optional holding "".
  if (!offered.read_text_file) co_return std::optional<std::string>();
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  params["sessionId"] = session_id_;
  params["path"] = std::move(path);
  // Absent bounds are left out of the params, not sent as null.
  if (line) params["line"] = *line;
  if (limit) params["limit"] = *limit;
  auto answer = co_await peer_->call("fs/read_text_file", std::move(params));
  auto failed = [](const std::string& why) {
    return CoreError::other(fmt::format("fs/read_text_file failed: {}", why));
  };
  if (!answer) co_return std::unexpected(failed(answer.error().display()));
  auto value = answer->value();
  // The checks run left to right, so the content is looked up only in an object that has it. An
  // answer of {"content": 5} fails here.
  if (!value || !value->is_object() || !value->contains("content") || !(*value)["content"].is_string()) {
    co_return std::unexpected(failed("the answer has no text \"content\""));
  }
  co_return std::optional<std::string>((*value)["content"].get<std::string>());
}

boost::asio::awaitable<Result<tools::ClientWrite>> AcpClientFs::write_text_file(std::string path,
                                                                                std::string content) {
  const ClientCapabilities offered = co_await capabilities_->read();
  if (!offered.write_text_file) co_return tools::ClientWrite::unavailable;
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  params["sessionId"] = session_id_;
  params["path"] = std::move(path);
  params["content"] = std::move(content);
  auto answer = co_await peer_->call("fs/write_text_file", std::move(params));
  if (!answer) {
    co_return std::unexpected(
        CoreError::other(fmt::format("fs/write_text_file failed: {}", answer.error().display())));
  }
  // The body of the answer is not examined: an answer without an error counts as written.
  co_return tools::ClientWrite::done;
}

}  // namespace tarnwick::acp
