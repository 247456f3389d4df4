#include "jsonrpc/message.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace tarnwick::jsonrpc {
namespace {

// What one text is taken for, and what (if anything) answers it.
struct Case {
  const char* name;
  std::string text;
  const char* kind;  // "request", "notification", "response", "rejected"
  int answer_code = 0;        // rejected: 0 means "reported, not answered"
  const char* id = nullptr;   // the id as JSON text, when one applies
};

std::string kind_of(const Incoming& incoming) {
  switch (incoming.index()) {
    case 0: return "request";
    case 1: return "notification";
    case 2: return "response";
    default: return "rejected";
  }
}

TEST(MessageTest, ClassifiesEveryShapeAndAnswersWhatIsBroken) {
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  const Case cases[] = {
      {"request", R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":[1]}})", "request", 0, "1"},
      {"request with a string id", R"({"id":"x","method":"m","jsonrpc":"2.0"})", "request", 0,
       R"("x")"},
      {"notification", R"({"jsonrpc":"2.0","method":"n"})", "notification"},
      {"result", R"({"jsonrpc":"2.0","id":3,"result":null})", "response", 0, "3"},
      {"error", R"({"jsonrpc":"2.0","id":3,"error":{"code":-1,"message":"x"}})", "response", 0,
       "3"},
      {"unknown members are skipped", R"({"jsonrpc":"2.0","id":1,"method":"m","x":{}})",
       "request", 0, "1"},
      {"not JSON", R"({"jsonrpc":"2.0",)", "rejected", kParseError},
      {"not UTF-8", "{\"jsonrpc\":\"2.0\",\"method\":\"\xff\"}", "rejected", kParseError},
      {"too deep", deep, "rejected", kParseError},
      {"text after the message", R"({"jsonrpc":"2.0","method":"n"} x)", "rejected", kParseError},
      {"batch", R"([{"jsonrpc":"2.0","method":"n"}])", "rejected", kInvalidRequest},
      {"not an object", "7", "rejected", kInvalidRequest},
      {"wrong version", R"({"jsonrpc":"1.0","id":4,"method":"m"})", "rejected", kInvalidRequest,
       "4"},
      {"method not a string", R"({"jsonrpc":"2.0","id":4,"method":1})", "rejected",
       kInvalidRequest, "4"},
      {"params a string", R"({"jsonrpc":"2.0","id":4,"method":"m","params":"p"})", "rejected",
       kInvalidRequest, "4"},
      {"fractional id", R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", "rejected",
       kInvalidRequest},
      {"null request id", R"({"jsonrpc":"2.0","id":null,"method":"m"})", "rejected",
       kInvalidRequest},
      {"duplicate member", R"({"jsonrpc":"2.0","id":4,"method":"m","method":"n"})", "rejected",
       kInvalidRequest, "4"},
      {"neither method nor id", R"({"jsonrpc":"2.0"})", "rejected", kInvalidRequest},
      // Broken responses are pinned on their call, never answered.
      {"result and error", R"({"jsonrpc":"2.0","id":5,"result":1,"error":{}})", "rejected", 0,
       "5"},
      {"malformed error object", R"({"jsonrpc":"2.0","id":5,"error":{"code":"x"}})", "rejected",
       0, "5"},
      {"response without version", R"({"id":5,"result":1})", "rejected", 0, "5"},
      {"error for the null id", R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"m"}})",
       "rejected", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Incoming incoming = parse_message(c.text);
    ASSERT_EQ(kind_of(incoming), c.kind);
    if (auto* rejected = std::get_if<Rejected>(&incoming)) {
      EXPECT_FALSE(rejected->reason.empty());
      if (c.answer_code == 0) {
        EXPECT_FALSE(rejected->answer.has_value());
      } else {
        ASSERT_TRUE(rejected->answer.has_value());
        EXPECT_EQ(rejected->answer->code, c.answer_code);
        EXPECT_TRUE(rejected->answer->data.has_value());
      }
      if (c.id) {
        ASSERT_TRUE(rejected->id.has_value());
        EXPECT_EQ(rejected->id->to_json(), c.id);
      } else {
        EXPECT_FALSE(rejected->id.has_value());
      }
    } else if (auto* request = std::get_if<Request>(&incoming)) {
      EXPECT_EQ(request->id.to_json(), c.id);
    } else if (auto* response = std::get_if<Response>(&incoming)) {
      EXPECT_EQ(response->id.to_json(), c.id);
    }
  }
}

TEST(MessageTest, KeepsPayloadsAsTheirExactText) {
  auto incoming = parse_message(R"({"params" : {"b": [1, 2.50]} ,"jsonrpc":"2.0","method":"m"})");
  auto& notification = std::get<Notification>(incoming);
  ASSERT_TRUE(notification.params.has_value());
  EXPECT_EQ(notification.params->text(), R"({"b": [1, 2.50]})");

  auto response = std::get<Response>(
      parse_message(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32002,"message":"","data":"d"}})"));
  ASSERT_FALSE(response.outcome.has_value());
  EXPECT_EQ(response.outcome.error().code, -32002);
  EXPECT_EQ(response.outcome.error().display(), "-32002: \"d\"");
}

TEST(MessageTest, WritesEnvelopesCompactly) {
  const RawJson params = RawJson::from_value(Json{{"q", "a\nb"}});
  EXPECT_EQ(request_text(Id(7), "tools/call", &params),
            R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"q":"a\nb"}})");
  EXPECT_EQ(notification_text("n", nullptr), R"({"jsonrpc":"2.0","method":"n"})");
  EXPECT_EQ(result_text(Id(std::string("r\"1")), RawJson::trusted("{}")),
            R"({"jsonrpc":"2.0","id":"r\"1","result":{}})");
  EXPECT_EQ(error_text(std::nullopt, Error::method_not_found()),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found"}})");
  Error with_data{1, "m", Json{{"k", 1}}};
  EXPECT_EQ(with_data.display(), "m: {\n  \"k\": 1\n}");
  EXPECT_FALSE(RawJson::parse("{").has_value());
  EXPECT_TRUE(RawJson::parse(" [1] ").has_value());
}

}  // namespace
}  // namespace tarnwick::jsonrpc
