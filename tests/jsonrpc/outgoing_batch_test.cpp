// A batch of outgoing messages: each message's text and request id survive
// being laid out as lines and being moved from one batch to another.
#include "jsonrpc/transport.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace tarnwick::jsonrpc {
namespace {

struct Seen {
  std::vector<std::string> texts;
  std::vector<std::string> ids;  // "-" for none
  bool operator==(const Seen&) const = default;
};

Seen seen(const OutgoingBatch& batch) {
  Seen out;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    out.texts.emplace_back(batch.text(i));
    const Id* id = batch.request_id(i);
    out.ids.push_back(id ? id->to_json() : "-");
  }
  return out;
}

TEST(OutgoingBatch, MessagesKeepTheirTextsAndIdsAcrossFramingAndTakeAll) {
  for (const Framing framing : {Framing::none, Framing::lines}) {
    SCOPED_TRACE(framing == Framing::lines ? "lines" : "none");
    const bool lines = framing == Framing::lines;
    OutgoingBatch first(framing), second(framing);
    first.add({R"({"id":1,)", "\n\"x\":2}"}, Id(1));
    first.add_written([](std::string& out) { json::append_quoted(out, R"({"t":)", "a\nb", "}"); });
    second.add_written([](std::string& out) { json::append_quoted(out, R"({"t":)", "plain", "}"); });
    second.add({R"({"id":"k"})"}, Id(std::string("k")));

    // Into a batch that has messages: appended, the ids moved along.
    OutgoingBatch both = first;
    OutgoingBatch taken = second;
    both.take_all(taken);
    EXPECT_TRUE(taken.empty());
    const Seen expected{{lines ? R"({"id":1, "x":2})" : "{\"id\":1,\n\"x\":2}", R"({"t":"a\nb"})",
                         R"({"t":"plain"})", R"({"id":"k"})"},
                        {"1", "-", "-", "\"k\""}};
    EXPECT_EQ(seen(both), expected);
    EXPECT_EQ(both.bytes(), lines ? "{\"id\":1, \"x\":2}\n{\"t\":\"a\\nb\"}\n{\"t\":\"plain\"}\n{\"id\":\"k\"}\n"
                                  : "{\"id\":1,\n\"x\":2}{\"t\":\"a\\nb\"}{\"t\":\"plain\"}{\"id\":\"k\"}");

    // Into an empty one: the same messages.
    OutgoingBatch empty(framing);
    empty.take_all(both);
    EXPECT_TRUE(both.empty());
    EXPECT_EQ(seen(empty), expected);
  }
}

TEST(OutgoingBatch, QuotedTextOfEveryShortLengthIsCopiedWhole) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  OutgoingBatch batch(Framing::lines);
  for (std::size_t n = 0; n <= letters.size(); ++n) {
    batch.add_written([&](std::string& out) {
      json::append_quoted(out, "[", std::string_view(letters).substr(0, n), std::string_view("]]]]]]]]]]").substr(0, n % 11));
    });
  }
  for (std::size_t n = 0; n <= letters.size(); ++n) {
    EXPECT_EQ(batch.text(n), "[\"" + letters.substr(0, n) + "\"" + std::string(n % 11, ']')) << n;
  }
}

}  // namespace
}  // namespace tarnwick::jsonrpc
