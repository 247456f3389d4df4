/*
 * Cuts the body into shared pieces once; the returned handler hands the same pointers to each
 * reply.
 */
#include "replay_server.hpp"

#include <memory>
#include <vector>

namespace tarnwick::bench {

test::LoopbackServer::Handler replay_event_stream(const std::string& body, std::size_t piece_bytes) {
  std::vector<std::shared_ptr<const std::string>> pieces;
  // 150,000 bytes in pieces of 65,536 give two full ones and 18,928.
  for (std::size_t at = 0; at < body.size(); at += piece_bytes) {
    pieces.push_back(std::make_shared<const std::string>(body.substr(at, piece_bytes)));
  }
  return [pieces = std::move(pieces)](const test::ServerRequest&) {
    test::Reply reply = test::Reply::event_stream();
    for (const auto& piece : pieces) reply.send(piece);
    return reply;
  };
}

}  // namespace tarnwick::bench
