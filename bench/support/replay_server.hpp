// The loopback server side of the streaming benchmarks.
#pragma once

#include <cstddef>
#include <string>

#include "support/loopback_server.hpp"

namespace tarnwick::bench {

// Answers every request with `body` as an event stream, sent in pieces of
// `piece_bytes` cut once and shared by every request, so that the server's
// own copying stays out of what a benchmark measures.
test::LoopbackServer::Handler replay_event_stream(const std::string& body, std::size_t piece_bytes);

}  // namespace tarnwick::bench
