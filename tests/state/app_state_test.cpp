/*
 * Checks the registry of live connections and the lists made from it. Connections go into an
 * AppState under their id, one id can be made active, and list_connection_infos turns the registry
 * into sorted entries with the active one marked as default. The active id is kept apart from the
 * connections, so it can name one that has since been removed. Further tests use the state from
 * several threads at once, pin the JSON form of an entry, and check the texts of permission
 * decisions.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection/connection.hpp"
#include "support/described_connection.hpp"
#include "state/app_state.hpp"
#include "state/connection_list.hpp"

namespace tarnwick {
namespace {

namespace asio = boost::asio;

using Described = test::DescribedConnection;

std::shared_ptr<Connection> embedded() {
  return std::make_shared<Described>("embedded", "Local", ConnectionKind::embedded);
}

// Returning the new object directly builds it in the caller's variable, so AppState need be
// neither copyable nor movable.
AppState make_state() { return AppState("/h/.tarnwick/config.toml", "/d/workspace", "/d/connections.json"); }

TEST(AppState, StartsWithoutAConnection) {
  AppState state = make_state();
  // Before the start-up task registers the embedded connection.
  EXPECT_EQ(state.active_connection(), nullptr);
  EXPECT_EQ(state.connection("embedded"), nullptr);
  EXPECT_EQ(state.active_id(), "");
  EXPECT_TRUE(list_connection_infos(state).empty());
}

TEST(AppState, ReplacingKeepsTheFirstAliveForWhoeverHoldsIt) {
  AppState state = make_state();
  auto first = std::make_shared<Described>("r1", "first");
  state.insert_connection(first);
  // Three owners now share the first connection: this one, the local variable and the registry.
  // Replacing it takes away the registry's share and held.reset() the second, which leaves a use
  // count of 1.
  std::shared_ptr<Connection> held = state.connection("r1");
  state.insert_connection(std::make_shared<Described>("r1", "second"));
  EXPECT_EQ(state.connection("r1")->name(), "second");
  EXPECT_EQ(held->name(), "first");  // a running command keeps using it
  EXPECT_EQ(state.connections().size(), 1u);
  held.reset();
  EXPECT_EQ(first.use_count(), 1);  // the registry released it
}

TEST(AppState, SetActiveNeedsALiveConnection) {
  AppState state = make_state();
  state.insert_connection(embedded());
  ASSERT_TRUE(state.set_active("embedded").has_value());
  // The empty id is refused too, although it is what active_id() gives before anything has been
  // made active.
  for (const std::string id : {"nope", ""}) {
    auto result = state.set_active(id);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "connection '" + id + "' not found or offline");
    EXPECT_EQ(state.active_id(), "embedded");  // unchanged
  }
  EXPECT_EQ(state.active_connection()->id(), "embedded");
}

TEST(AppState, ActiveIdOutlivesItsConnection) {
  AppState state = make_state();
  state.insert_connection(std::make_shared<Described>("r1", "remote"));
  ASSERT_TRUE(state.set_active("r1").has_value());
  // Removing hands back the connection that was registered, and nullptr once there is none under
  // that id.
  EXPECT_NE(state.remove_connection("r1"), nullptr);
  EXPECT_EQ(state.remove_connection("r1"), nullptr);
  EXPECT_EQ(state.active_connection(), nullptr);
  // The id stays set after the removal, so a caller must be ready for active_connection() to give
  // nullptr while active_id() is not empty.
  EXPECT_EQ(state.active_id(), "r1");
  EXPECT_TRUE(list_connection_infos(state).empty());
}

TEST(AppState, ManyThreadsAtOnce) {
  AppState state = make_state();
  state.insert_connection(embedded());
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&state, t] {
      for (int i = 0; i < 500; ++i) {
        // Each thread works on seven ids of its own, for example r2000 to r2006 for t = 2. The
        // registry and the active id are what the threads share.
        const std::string id = "r" + std::to_string(t * 1000 + i % 7);
        state.insert_connection(std::make_shared<Described>(id, id));
        (void)state.set_active(id);
        (void)state.active_connection();
        (void)list_connection_infos(state);
        if (i % 3 == 0) state.remove_connection(id);
      }
    });
  }
  // Destroying a jthread joins it, so past this line no thread is using the state any more. It has
  // to come before the check.
  threads.clear();
  EXPECT_NE(state.connection("embedded"), nullptr);
}

TEST(ConnectionInfo, DescribesEachKindWhateverIsActive) {
  // info() describes the connection without knowing the state, so isDefault is false here; the
  // list functions fill it in. The embedded entry has no url key, the remote one does.
  const ConnectionInfo local = embedded()->info();
  EXPECT_EQ(local.to_json().dump(),
            R"({"id":"embedded","name":"Local","kind":"embedded","canEditHostConfig":true,"supportsDelete":true,)"
            R"("status":"connected","isDefault":false})");
  const ConnectionInfo remote = Described("r1", "Box").info();
  EXPECT_EQ(remote.to_json().dump(),
            R"({"id":"r1","name":"Box","kind":"remote_ws","canEditHostConfig":false,"supportsDelete":false,)"
            R"("status":"connected","isDefault":false,"url":"ws://127.0.0.1:1/r1"})");
  EXPECT_EQ(connection_kind_text(ConnectionKind::subprocess), "subprocess");
}

std::vector<std::string> names_of(const std::vector<ConnectionInfo>& infos) {
  std::vector<std::string> names;
  for (const auto& info : infos) names.push_back(info.name);
  return names;
}

TEST(ConnectionList, EmbeddedFirstThenNamesByteWise) {
  AppState state = make_state();
  // Bytes are compared, so capitals come before small letters, and "Al" comes before "Alpha" as
  // its prefix. By name alone "Local" would stand between "Alpha" and "alpha"; being embedded puts
  // it first.
  for (auto [id, name] : {std::pair{"b", "beta"}, {"A", "Alpha"}, {"a", "alpha"}, {"p", "Al"}, {"c", "AAA"}}) {
    state.insert_connection(std::make_shared<Described>(id, name));
  }
  state.insert_connection(embedded());
  ASSERT_TRUE(state.set_active("embedded").has_value());
  auto infos = list_connection_infos(state);
  EXPECT_EQ(names_of(infos), (std::vector<std::string>{"Local", "AAA", "Al", "Alpha", "alpha", "beta"}));
  ASSERT_TRUE(infos[0].is_default);
  for (std::size_t i = 1; i < infos.size(); ++i) EXPECT_FALSE(infos[i].is_default);

  auto one = connection_info(state, "a");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->name, "alpha");
  EXPECT_FALSE(one->is_default);
  EXPECT_EQ(connection_info(state, "stored-only").error(), "connection 'stored-only' not found");
}

TEST(ConnectionList, NoDefaultWhenTheActiveIdIsGoneOrEmpty) {
  AppState state = make_state();
  state.insert_connection(std::make_shared<Described>("r1", "one"));
  state.insert_connection(std::make_shared<Described>("r2", "one"));  // same name: both listed
  // An ASSERT that fails in here leaves just the lambda, not the whole test.
  auto check_no_default = [&] {
    auto infos = list_connection_infos(state);
    ASSERT_EQ(infos.size(), 2u);
    for (const auto& info : infos) EXPECT_FALSE(info.is_default);
  };
  check_no_default();
  ASSERT_TRUE(state.set_active("r1").has_value());
  state.insert_connection(std::make_shared<Described>("r3", "three"));
  // The active id r1 now names nothing. What remains in the end is r2 and r1x, the two entries the
  // check expects; r1x begins with the active id but must not be taken for it.
  state.remove_connection("r1");
  state.insert_connection(std::make_shared<Described>("r1x", "one"));
  state.remove_connection("r3");
  check_no_default();
}

TEST(ConnectionList, SortIsStableForEqualEntries) {
  std::vector<ConnectionInfo> infos;
  // Odd numbers get "x" and even ones "y", 15 of each. Sorted, index 0 is the embedded entry, 1 to
  // 15 are the "x" entries still in rising order, and 16 is the first "y".
  for (int i = 0; i < 30; ++i) infos.push_back({.id = std::to_string(i), .name = i % 2 ? "x" : "y"});
  // Its name would sort last, so it can reach the front only by being the embedded one.
  infos.push_back({.id = "embedded", .name = "zzz"});
  sort_connection_infos(infos);
  EXPECT_EQ(infos[0].id, "embedded");
  for (std::size_t i = 2; i < 16; ++i) EXPECT_LT(std::stoi(infos[i - 1].id), std::stoi(infos[i].id));
  EXPECT_EQ(infos[16].name, "y");
}

TEST(PermissionDecision, EachTextNamesItsOwnOption) {
  for (std::string_view text : {"allow_once", "allow_always", "reject_once", "reject_always"}) {
    auto decision = permission_decision_from_text(text);
    ASSERT_TRUE(decision.has_value()) << text;
    // Going to the decision and back must give the same text, which would catch two options
    // swapped in one of the directions.
    EXPECT_EQ(permission_option_id(*decision), text);
  }
  EXPECT_FALSE(permission_decision_from_text("Allow_once").has_value());
  EXPECT_FALSE(permission_decision_from_text("").has_value());
}

}  // namespace
}  // namespace tarnwick
