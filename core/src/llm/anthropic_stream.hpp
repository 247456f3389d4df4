// Decoding one streamed Messages API reply.
//
// Each SSE data payload is one JSON event tagged by "type": the message
// starts (with its input-side token counts), content blocks start at numbered
// positions, pieces of text, thinking, signatures and tool input arrive for
// those positions, the stop reason and final output count arrive, and the
// message stops. Events are read strictly (a key twice, a missing required
// key, a negative or fractional count, a null outside the optional fields or
// trailing characters make a payload unreadable); an unreadable payload is
// skipped and changes nothing, because a reply is judged by its message_stop,
// not by the tidiness of every line before it.
//
// Not thread-safe: one state belongs to the one task running the call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "errors/core_error.hpp"
#include "llm/provider.hpp"

namespace tarnwick::llm {

// What the caller does after handing one payload to a stream state.
enum class StreamStep : std::uint8_t {
  go_on,     // read the next payload
  complete,  // the reply is over: read nothing more and finish
};

// The accumulators of one reply, fed one payload at a time.
class AnthropicStreamState {
 public:
  // A content_block_start at an index above this is skipped (and with it every
  // delta for that index): blocks are kept per index, and a real reply numbers
  // its few dozen blocks from 0, so a larger index is a broken stream whose
  // blocks must not pile up without bound.
  static constexpr std::uint64_t kMaxBlockIndex = 4096;

  // Handles one payload:
  // - empty, "[DONE]" or unreadable: skipped; go_on.
  // - message_start: the four token counts are replaced by the message's
  //   (missing ones 0); go_on.
  // - content_block_start: a new empty block of its kind (redacted thinking
  //   with its data, tool use with its id and name) replaces whatever the
  //   index held; go_on.
  // - content_block_delta: appended to the block at its index when the kinds
  //   fit (text to text, thinking and signature to thinking, input JSON to tool
  //   use), otherwise ignored. Text and thinking pieces, empty ones included,
  //   are sent on `events` as soon as they are appended (a failed send is
  //   ignored); go_on.
  // - message_delta: a present stop_reason replaces the stop reason, a present
  //   output_tokens the output count; go_on.
  // - message_stop: complete.
  // - error: ApiError "Anthropic streaming error: {message}", with "unknown
  //   streaming error" when the event carries no message.
  // - any other type (ping, content_block_stop, ...): go_on.
  Result<StreamStep> apply(std::string_view payload, const EventSender& events);

  // The response: IncompleteResponse "Anthropic stream ended before
  // message_stop" unless message_stop arrived. Otherwise the blocks in
  // ascending index order (empty texts and thinking without text or signature
  // dropped; a blank tool input becomes "{}", any other is passed on
  // unparsed), the usage always (zeros when no message_start came), and the
  // stop reason as reported (absent when none was).
  Result<LlmResponse> finish() &&;

 private:
  struct PartialText {
    std::string text;
  };
  struct PartialThinking {
    std::string thinking;
    std::string signature;
  };
  struct PartialRedacted {
    std::string data;
  };
  struct PartialToolUse {
    std::string id;
    std::string name;
    std::string input_json;  // as received, however the server split it
  };
  struct PartialOther {};

  // One block being accumulated.
  struct PartialBlock {
    std::variant<PartialText, PartialThinking, PartialRedacted, PartialToolUse, PartialOther> value;

    // The reply's block, or nothing for a block that carries nothing.
    std::optional<ContentBlock> finish() &&;
  };

  std::optional<std::string> stop_reason_;
  std::map<std::uint64_t, PartialBlock> blocks_;  // ordered, so finish needs no sort
  Usage usage_;
  bool message_stop_seen_ = false;
};

}  // namespace tarnwick::llm
