/*
 * Checks the session bookkeeping: which entries eviction removes, which working directory a
 * session gets, what the model and mode choices look like, and how a live session changes its
 * model. The eviction tests pass in the current time and set last_used themselves, so no test has
 * to wait. The directory test builds a real tree with symbolic links, because the result depends
 * on resolved paths. The model switch runs on a runtime, since it is a coroutine that may create a
 * client.
 */
#include "acp/live_sessions.hpp"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "llm/factory.hpp"
#include "mcp/manager.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::acp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Default settings and no client will do, as these tests vary just the time of last use and the
// turn lock.
SessionEntry entry_used_at(Clock::time_point when) {
  SessionEntry entry = make_session_entry({}, nullptr);
  entry.last_used = when;
  return entry;
}

std::string id(int n) { return fmt::format("s{:04}", n); }

TEST(Eviction, OverTheLimitTheLeastRecentlyUsedFreeEntriesGo) {
  const auto now = Clock::now();
  SessionMap sessions;
  // Entry i was last used 1000 - i seconds ago, so s0000 is the oldest at 1000 s and s0511 the
  // newest at 489 s. All are far from the seven-day limit, which leaves the count as the sole
  // reason to evict.
  for (int i = 0; i < 512; ++i) sessions.emplace(id(i), entry_used_at(now - std::chrono::seconds(1000 - i)));
  // This makes 513 entries, one more than may stay, so exactly the oldest has to go.
  sessions.emplace("new", entry_used_at(now));
  evict_idle_sessions(sessions, now);
  EXPECT_EQ(sessions.size(), 512u);
  EXPECT_FALSE(sessions.contains(id(0)));  // the oldest
  EXPECT_TRUE(sessions.contains(id(1)));
  EXPECT_TRUE(sessions.contains("new"));
}

TEST(Eviction, EntriesWithRunningTurnsStayEvenAboveTheLimit) {
  const auto now = Clock::now();
  SessionMap sessions;
  // The guards keep the turns running until the test ends. Declared after `sessions`, they are
  // released before the entries that own the locks are destroyed.
  std::vector<runtime::Mutex::Guard> turns;
  for (int i = 0; i < 600; ++i) {
    // 10 s times 86400 is ten days, so both the age and the count would allow eviction if the
    // turns were not running.
    auto [it, inserted] = sessions.emplace(id(i), entry_used_at(now - 10s * 86400));
    turns.push_back(it->second.turn_lock->try_lock());
    ASSERT_TRUE(turns.back().owns_lock());
  }
  // The one free entry among 601. It goes although it is the most recently used, because the busy
  // ones cannot be removed to make room.
  sessions.emplace("new", entry_used_at(now));
  evict_idle_sessions(sessions, now);
  EXPECT_EQ(sessions.size(), 600u);  // idle for ten days, but busy
  EXPECT_FALSE(sessions.contains("new"));
}

TEST(Eviction, IdleMeansStrictlyMoreThanSevenDays) {
  const auto now = Clock::now();
  const auto ttl = std::chrono::seconds(agent_runtime::kIdleSessionTtlSecs);
  SessionMap sessions;
  sessions.emplace("exactly", entry_used_at(now - ttl));
  // One nanosecond past the limit, so an age rounded down to whole seconds would wrongly keep it.
  sessions.emplace("beyond", entry_used_at(now - ttl - 1ns));
  // A last use ahead of `now` gives a negative age, which must not count as idle.
  sessions.emplace("future", entry_used_at(now + 1h));
  evict_idle_sessions(sessions, now);
  EXPECT_TRUE(sessions.contains("exactly"));
  EXPECT_FALSE(sessions.contains("beyond"));
  EXPECT_TRUE(sessions.contains("future"));
}

TEST(ConfineCwd, OnlyDirectoriesInsideTheWorkDirectory) {
  test::TempDir temp;
  const fs::path work = temp.path() / "work";
  fs::create_directories(work / "sub");
  // Its path begins with the same characters as the work directory's, so comparing the paths as
  // plain strings would take it for a directory inside.
  fs::create_directories(temp.path() / "work-sibling");
  fs::create_directories(temp.path() / "outside");
  std::ofstream(work / "file.txt") << "x";
  // The links point in opposite directions: "escape" lies inside but leads out and is refused,
  // while "link-in" lies outside but leads in and is accepted as its resolved target.
  fs::create_symlink(temp.path() / "outside", work / "escape");
  fs::create_symlink(work / "sub", temp.path() / "link-in");
  // The trailing "/." makes the fallback differ from the canonical path, so the cases can tell a
  // refusal from an accepted request for the work directory itself.
  const std::string configured = work.string() + "/.";  // kept as written when refused
  const std::string canonical_work = fs::canonical(work).string();
  struct Case {
    std::string requested;
    std::string expected;
  } cases[] = {
      {(work / "sub").string(), fs::canonical(work / "sub").string()},
      {(temp.path() / "link-in").string(), fs::canonical(work / "sub").string()},
      {work.string(), canonical_work},
      {(work / "file.txt").string(), configured},
      {(work / "missing").string(), configured},
      {(temp.path() / "outside").string(), configured},
      {(work / "escape").string(), configured},
      {(temp.path() / "work-sibling").string(), configured},
      {"relative", configured},
  };
  for (const auto& c : cases) EXPECT_EQ(confine_session_cwd(c.requested, configured), c.expected) << c.requested;
  // When the configured directory does not exist, it is still returned as written, even though the
  // requested one exists.
  EXPECT_EQ(confine_session_cwd(work.string(), "/does/not/exist"), "/does/not/exist");
}

TEST(ModelOption, EveryModelOfEveryProviderInNameOrder) {
  AppConfig config;
  // Added out of order on purpose: the options follow the provider names, but within "a" the
  // models keep their listed order, y before x. The model "x" appears twice, told apart by its
  // provider, and "c" adds nothing.
  config.providers["b"].models = {"x"};
  config.providers["a"].models = {"y", "x"};
  config.providers["c"].models = {};
  const Json option = model_select_options(config, "not-listed");
  EXPECT_EQ(option.dump(),
            R"({"id":"model","name":"Model","category":"model","type":"select","currentValue":"not-listed",)"
            R"("options":[{"value":"y","name":"y","_meta":{"provider":"a"}},{"value":"x","name":"x","_meta":{"provider":"a"}},)"
            R"({"value":"x","name":"x","_meta":{"provider":"b"}}]})");
  EXPECT_EQ(session_modes(true)["currentModeId"], "architect");
  EXPECT_EQ(session_modes(false)["availableModes"][1]["id"], "architect");
}

TEST(SetSessionModel, SwitchesOnlyLiveSessionsAndDropsTheOwnClientForTheDefault) {
  runtime::Runtime rt(2);
  auto state = std::make_shared<RuntimeState>();
  state->http_clients = std::make_shared<llm::HttpClientMap>(rt.executor());
  state->default_settings.name = "a";
  state->default_settings.model = "m1";
  // Differs from the default in the model alone, which is enough for the session to need a client
  // of its own.
  ProviderSettings other = state->default_settings;
  other.model = "m2";
  state->sessions.emplace("live", make_session_entry(state->default_settings, nullptr));

  rt.block_on([&]() -> boost::asio::awaitable<void> {
    auto missing = co_await set_session_model(state, "gone", other);
    EXPECT_EQ(missing.error().display(), "session not found: gone");
    EXPECT_TRUE((co_await set_session_model(state, "live", other)).has_value());
    EXPECT_NE(state->sessions.at("live").client, nullptr);
    EXPECT_EQ(state->sessions.at("live").settings.model, "m2");
    // Going back to settings equal to the default must clear the session's own client as well as
    // succeed.
    EXPECT_TRUE((co_await set_session_model(state, "live", state->default_settings)).has_value());
    EXPECT_EQ(state->sessions.at("live").client, nullptr);
  }());
}

}  // namespace
}  // namespace tarnwick::acp
