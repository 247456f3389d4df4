// Runs prompt turns on one session until it is killed:
//   turn_runner <root> <session id>
// <root> holds config.toml, data/ and work/ as the driver tests lay them
// out. Prints "ready" once the runtime is built and "done {n} {stop}" after
// each turn.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "agent_runtime/agent_build.hpp"
#include "permission/permission.hpp"
#include "prompt_turn/fake_client_link.hpp"
#include "prompt_turn/prompt_turn.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
  using namespace tarnwick;
  if (argc != 3) return 2;
  const std::filesystem::path root = argv[1];
  const std::string id = argv[2];
  runtime::Runtime runtime{2};
  agent_runtime::AgentBuildOptions options;
  options.config_path = root / "config.toml";
  options.data_dir = root / "data";
  options.work_dir = root / "work";
  auto built = runtime.block_on(agent_runtime::build_runtime_state(std::move(options)));
  if (!built) {
    std::cout << "error " << built.error().display() << std::endl;
    return 1;
  }
  std::shared_ptr<agent_runtime::RuntimeState> state = std::move(*built);
  agent_runtime::SessionEntry entry;
  entry.settings = state->default_settings;
  entry.requested_cwd = state->work_dir;
  entry.cwd = state->work_dir;
  entry.uuid = Uuid::parse(id).value();
  entry.permission_memory = std::make_shared<permission::DecisionStore>();
  state->sessions.emplace(id, std::move(entry));
  auto link = std::make_shared<prompt_turn::test::FakeClientLink>();
  std::cout << "ready" << std::endl;
  for (int turn = 0;; ++turn) {
    nlohmann::json prompt = nlohmann::json::array({{{"type", "text"}, {"text", "turn " + std::to_string(turn)}}});
    auto stop = runtime.block_on(prompt_turn::handle_prompt(prompt_turn::prompt_to_message_parts(prompt), id, state, link));
    std::cout << "done " << turn << " " << (stop ? *stop : stop.error().display()) << std::endl;
  }
}
