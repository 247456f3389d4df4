/*
 * Pins how JSON text is unwrapped from and wrapped into an envelope of channel and data. Decoding
 * takes the envelope as an object or a two-item array and yields a variant, whose agent kind
 * carries the text compared here. Encoding wraps one message or answers nullopt. Both directions
 * rewrite the JSON compactly and refuse text nested too deeply, which the nested helper probes
 * from both sides of the limit.
 */
#include <gtest/gtest.h>

#include "connection/remote_frames.hpp"

namespace tarnwick {
namespace {

// Wraps inner in the given number of arrays: nested(2) gives [[1]], two levels deep, since the
// number adds none.
std::string nested(int levels, std::string_view inner = "1") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(RemoteFrames, IncomingFramesForwardOnlyAgentData) {
  struct Case {
    std::string name, text;
    std::optional<std::string> forwarded;  // nullopt: nothing reaches the client
  };
  // A key repeated inside data keeps its last value at its first place, so id 1, method, id 2
  // becomes id 2, method. A repeated channel or data rejects the frame, while a repeated unknown
  // key is ignored. The envelope counts as a level: 126 arrays in it make 127 and pass, 127 make
  // 128 and fail.
  const std::vector<Case> cases = {
      {"usual order", R"({"channel":"agent","data":{"jsonrpc":"2.0","method":"m"}})", R"({"jsonrpc":"2.0","method":"m"})"},
      {"data first", R"({"data":{"method":"m","jsonrpc":"2.0"},"channel":"agent"})", R"({"method":"m","jsonrpc":"2.0"})"},
      {"third key", R"({"channel":"agent","extra":[1,{}],"data":1})", "1"},
      {"array form", R"(["agent",{"id":1}])", R"({"id":1})"},
      {"whitespace", " \n{ \"channel\" : \"agent\" , \"data\" : [ 1 , 2 ] }\r\n", "[1,2]"},
      {"number", R"({"channel":"agent","data":42})", "42"},
      {"escaped letter", R"({"channel":"agent","data":{"t":"caf\u00e9 \"q\""}})", "{\"t\":\"caf\xc3\xa9 \\\"q\\\"\"}"},
      {"fs", R"({"channel":"fs","data":{"path":"/x"}})", std::nullopt},
      {"no data", R"({"channel":"agent"})", std::nullopt},
      {"no channel", R"({"data":1})", std::nullopt},
      {"other channel", R"({"channel":"terminal","data":1})", std::nullopt},
      {"key twice inside data", R"({"channel":"agent","data":{"id":1,"method":"m","id":2}})", R"({"id":2,"method":"m"})"},
      {"key twice deeper in data", R"({"data":{"params":{"a":1,"b":0,"a":[2]}},"channel":"agent"})",
       R"({"params":{"a":[2],"b":0}})"},
      {"key twice in the array form's data", R"(["agent",{"a":1,"a":2}])", R"({"a":2})"},
      {"third key twice", R"({"channel":"agent","x":1,"x":2,"data":3})", "3"},
      {"data twice", R"({"channel":"agent","data":1,"data":2})", std::nullopt},
      {"channel twice", R"({"channel":"agent","channel":"agent","data":1})", std::nullopt},
      {"channel not text", R"({"channel":1,"data":1})", std::nullopt},
      {"array of three", R"(["agent",1,2])", std::nullopt},
      {"trailing text", R"({"channel":"agent","data":1} x)", std::nullopt},
      {"not JSON", R"({"channel":"agent","data":)", std::nullopt},
      {"not an object", R"("agent")", std::nullopt},
      {"127 levels", R"({"channel":"agent","data":)" + nested(126) + "}", nested(126)},
      {"128 levels", R"({"channel":"agent","data":)" + nested(127) + "}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IncomingFrame frame = decode_incoming_frame(c.text);
    if (c.forwarded) {
      // Must end the test on another kind, because std::get would throw.
      ASSERT_TRUE(std::holds_alternative<AgentFrame>(frame));
      EXPECT_EQ(std::get<AgentFrame>(frame).message, *c.forwarded);
    } else {
      EXPECT_FALSE(std::holds_alternative<AgentFrame>(frame));
    }
  }
  // The table's fs row merely rules out the agent kind; here the channel gets a kind of its own,
  // even with null data placed first.
  EXPECT_TRUE(std::holds_alternative<FsFrame>(decode_incoming_frame(R"({"data":null,"channel":"fs"})")));
}

TEST(RemoteFrames, OutgoingFramesAreExactAndCompact) {
  EXPECT_EQ(encode_agent_frame(" { \"jsonrpc\" : \"2.0\", \"id\" : 1 ,\"method\":\"x\"}\n"),
            R"({"channel":"agent","data":{"jsonrpc":"2.0","id":1,"method":"x"}})");
  EXPECT_EQ(encode_agent_frame(R"(["\u00e9"])"), "{\"channel\":\"agent\",\"data\":[\"\xc3\xa9\"]}");
  EXPECT_EQ(encode_agent_frame("{} {}"), std::nullopt);
  EXPECT_EQ(encode_agent_frame("not json"), std::nullopt);
  // The limit is measured on the message alone: 127 levels pass although the envelope adds one
  // more.
  EXPECT_EQ(encode_agent_frame(nested(128)), std::nullopt);
  EXPECT_TRUE(encode_agent_frame(nested(127)).has_value());
}

TEST(RemoteFrames, NestingIgnoresBracketsInStrings) {
  // The outer array and the object make two levels. The escaped quote must not end its string, or
  // the brackets after it would count.
  EXPECT_TRUE(json_nesting_within(R"(["[[[", "\"[[", {"a": "{{{"}])", 2));
  EXPECT_FALSE(json_nesting_within(R"([[[]]])", 2));
}

}  // namespace
}  // namespace tarnwick
