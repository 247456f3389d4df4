// The frames a remote agent server and this client exchange over their
// WebSocket: each text message is one JSON value {"channel": ..., "data": ...}.
// ACP messages travel on the channel "agent"; the server may also send "fs",
// which this client understands and discards. Outgoing frames are always
// exactly {"channel":"agent","data":<the message, compact>}.
//
// Both directions decode the message and write it again compactly, so the
// peer always receives compact JSON with keys in their original order.
//
// Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"

namespace tarnwick {

// JSON texts of remote records may nest arrays and objects at most this
// deep, counting the outermost value.
inline constexpr int kRemoteJsonMaxDepth = 127;

// Whether no array or object in `text` lies deeper than `max_depth` levels.
// Looks only at brackets outside strings; the text's validity is the reader's
// business.
bool json_nesting_within(std::string_view text, int max_depth);

// Which objects of a value read by read_value_keeping_last keep the last
// value of a key given twice: those from depth `first` to `last` (the value
// read is at depth 1).
struct KeepLast {
  int first;
  int last;
};

// Reads the value at the reader's cursor as Reader::read_value does, except
// that in an object at a depth `keep_last` names a key given again replaces
// the earlier value, in its place, instead of failing with "duplicate field".
// Servers that build their answers by assignment send such objects.
bool read_value_keeping_last(json::Reader& reader, nlohmann::ordered_json& out, KeepLast keep_last, int depth = 1);

struct AgentFrame {
  std::string message;  // the "data" value, compact
};
struct FsFrame {};
struct InvalidFrame {};
using IncomingFrame = std::variant<AgentFrame, FsFrame, InvalidFrame>;

// Reads one text message. The keys may come in either order and others are
// skipped; a missing or repeated "channel" or "data", or another channel, is
// invalid. A key repeated inside "data" keeps its last value. The
// two-element array form [channel, data] is read as well.
IncomingFrame decode_incoming_frame(std::string_view text);

// The frame carrying one outgoing message; nullopt when the message is not
// one JSON value (surrounding white space allowed).
std::optional<std::string> encode_agent_frame(std::string_view message);

}  // namespace tarnwick
