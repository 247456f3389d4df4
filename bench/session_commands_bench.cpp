// What the session commands add to the store: `list_all_sessions` over 5,000
// stored sessions and `get_session_messages` on one of 10,000 messages, each
// a request to the dispatcher as the front ends make it (without their
// WebSocket or window), on the real embedded connection: the task hop, the
// blocking pool hop, the page-facing records, the command's answer and, in
// the second figure, that answer made into the message the page receives;
// side by side in one run with the store's own listing and loading of the
// same files.
//
// Goals: the command layer adds under 20 %; with the answer's text, at most
// 3x the store's own work. The listing answers a JSON value, written in the
// second figure; the history answers the text itself, written from its
// records, so its second figure adds only the message around it. Either way
// the page gets JSON whose writing costs about what the store's reading of
// the same bytes costs, so that part has a floor.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "commands/command_table.hpp"
#include "connection/embedded.hpp"
#include "dispatch/bridge_message.hpp"
#include "dispatch/dispatcher.hpp"
#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "session/store.hpp"
#include "dispatched_command.hpp"
#include "session_corpus.hpp"
#include "side_by_side.hpp"
#include "state/app_state.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::bench;
using commands::Json;

constexpr int kSessions = 5'000;
constexpr int kMessages = 10'000;
constexpr int kRepeats = 9;

[[noreturn]] void fail(const std::string& what) { bench::fail("session_commands_bench", what); }

void print(const char* what, double subject, double baseline) {
  std::printf("%-48s %9.2f ms  store %9.2f ms  ratio %.3f (%+.1f %%)\n", what, subject * 1e3,
              baseline * 1e3, subject / baseline, (subject / baseline - 1) * 100);
}

}  // namespace

int main() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/session-commands-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
  const std::filesystem::path root = pattern;
  const std::filesystem::path home = root / ".tarnwick";
  const std::filesystem::path history = home / "history";
  std::filesystem::create_directories(history);
  std::filesystem::create_directories(root / "workspace");
  // The provider is never asked: nothing here runs a turn.
  std::ofstream(home / "config.toml")
      << "default_provider = \"local\"\n\n[providers.local]\n"
         "api_base = \"http://127.0.0.1:9/v1\"\ndefault_model = \"m\"\nmodels = [\"m\"]\n";

  // 4,999 short sessions and the long one: 5,000 in the listing.
  std::mt19937 random(42);
  const Message hello{Role::user, {ContentBlock::Text{"Hello"}}};
  for (int i = 1; i < kSessions; ++i) {
    const ConversationMeta meta = sample_header(Uuid::new_v4(), i, kSessions);
    if (!session::write_conversation_envelope(history, meta)) fail("writing a header");
    if (!session::append_message(history, meta.id, hello)) fail("appending");
  }
  Conversation big{sample_header(Uuid::new_v4(), 0, kSessions), {}};
  for (int i = 0; i < kMessages; ++i) big.messages.push_back(sample_message(i, random));
  if (!session::save_conversation(history, big)) fail("saving the long session");
  const Uuid big_id = big.meta.id;
  big = {};

  runtime::Runtime rt(4);
  NoPage page;
  AppState state(home / "config.toml", root / "workspace", root / "connections.json");
  {
    auto embedded = rt.block_on(EmbeddedConnection::start(
        page, home / "config.toml", root / "workspace", std::make_shared<PendingPermissions>()));
    if (!embedded) fail("starting the embedded connection: " + embedded.error().display());
    state.insert_connection(std::move(*embedded));
    if (!state.set_active("embedded")) fail("set_active");
  }
  dispatch::Dispatcher dispatcher(commands::Context{state, page}, rt.executor(), commands::find);
  auto command = [&](std::string_view name, Json args) {
    return dispatched_command(dispatcher, "session_commands_bench", name, std::move(args));
  };

  // The answer's message as the front ends send it down to the page.
  auto page_text = [](commands::Reply reply) {
    return dispatch::answer_message(Json(1), commands::Answer(std::move(reply)));
  };

  std::size_t listed = 0, loaded = 0, bytes = 0;
  const Json no_args = Json::object();
  const Json big_args{{"id", big_id.to_string()}};

  std::printf("session_commands_bench: %d sessions, one of %d messages, median of %d runs each\n",
              kSessions, kMessages, kRepeats);
  auto store_list = [&] { listed = session::list_conversations(history).value().size(); };
  const auto [list_answer, list_store] = side_by_side(
      kRepeats, [&] { command("list_all_sessions", no_args); }, store_list);
  print("list_all_sessions, the command's answer", list_answer, list_store);
  const auto [list_text, list_store2] = side_by_side(
      kRepeats, [&] { bytes = page_text(command("list_all_sessions", no_args)).size(); },
      store_list);
  print("list_all_sessions, the answer's text", list_text, list_store2);
  if (listed != kSessions) fail("the listing's count");

  auto store_load = [&] {
    loaded = session::load_conversation(history, big_id).value().messages.size();
  };
  const auto [load_answer, load_store] = side_by_side(
      kRepeats, [&] { command("get_session_messages", big_args); }, store_load);
  print("get_session_messages, the command's answer", load_answer, load_store);
  const auto [load_text, load_store2] = side_by_side(
      kRepeats, [&] { bytes = page_text(command("get_session_messages", big_args)).size(); },
      store_load);
  print("get_session_messages, the answer's text", load_text, load_store2);
  if (loaded != kMessages) fail("the long session's length");
  std::printf("the history's answer: %.1f MB of JSON\n", static_cast<double>(bytes) / 1e6);
  std::printf("goal: under 20 %% added; the answer's text at most 3x the store\n");

  rt.block_on(dispatcher.shutdown());
  state.remove_connection("embedded");
  std::error_code ignored;  // the agent may still be closing its memory store
  std::filesystem::remove_all(root, ignored);
  return 0;
}
