// AcpClientFs: a session's file access through the ACP client, for the
// operations the client declared at "initialize"; the others complete at
// once as unavailable, so the file tools use the local disk.
//
// The flags are read afresh on every call. Requests wait without a time
// limit; abandoning one (the turn is cancelled) drops its answer.
#pragma once

#include <memory>
#include <string>

#include "acp/peer.hpp"
#include "tool_api/client_fs.hpp"

namespace tarnwick::acp {

class AcpClientFs final : public tools::ClientFs {
 public:
  AcpClientFs(std::string session_id, std::shared_ptr<const PeerHandle> peer,
              std::shared_ptr<ClientCapabilitiesSlot> capabilities);

  boost::asio::awaitable<Result<std::optional<std::string>>> read_text_file(
      std::string path, std::optional<std::uint32_t> line, std::optional<std::uint32_t> limit) override;
  boost::asio::awaitable<Result<tools::ClientWrite>> write_text_file(std::string path,
                                                                     std::string content) override;

 private:
  std::string session_id_;
  std::shared_ptr<const PeerHandle> peer_;
  std::shared_ptr<ClientCapabilitiesSlot> capabilities_;
};

}  // namespace tarnwick::acp
