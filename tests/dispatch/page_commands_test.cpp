// Every command the page sends is one the backend has: read from the page's
// sources (ui/src), so a renamed or misspelt command fails here instead of
// as "Command … not found" in front of a user.
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "commands/command_table.hpp"
#include "connection/event_sink.hpp"
#include "dispatch/plugins.hpp"
#include "support/paths.hpp"

namespace tarnwick::dispatch {
namespace {

namespace fs = std::filesystem;

// The page's own sources by path, without its unit tests.
std::map<fs::path, std::string> page_sources() {
  std::map<fs::path, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(test::source_dir() / "ui" / "src")) {
    const fs::path& path = entry.path();
    const std::string name = path.filename().string();
    if (!entry.is_regular_file() || name.ends_with(".test.ts")) continue;
    if (path.extension() != ".ts" && path.extension() != ".vue") continue;
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    out.emplace(path, text.str());
  }
  return out;
}

// Where each name was found, for the failure message.
using Found = std::map<std::string, std::string>;

// The names the page invokes: literal first arguments of `invoke(...)`, and
// where the name is a parameter of a helper that passes it on
// (`async function save(cmd, ...) { ... invoke(cmd, ...) }`), the literal
// first arguments of that helper's calls. A call the scan cannot follow fails.
Found invoked_names(const std::map<fs::path, std::string>& sources) {
  static const std::regex literal_call(R"re(\binvoke\s*(?:<[^()]*?>)?\(\s*"([^"]+)")re");
  static const std::regex passed_call(R"re(\binvoke\s*(?:<[^()]*?>)?\(\s*([A-Za-z_$][\w$]*)\s*[,)])re");
  Found found;
  std::set<std::string> helpers;
  for (const auto& [path, text] : sources) {
    const std::string where = fs::relative(path, test::source_dir()).string();
    for (std::sregex_iterator it(text.begin(), text.end(), literal_call), end; it != end; ++it)
      found.emplace((*it)[1], where);
    for (std::sregex_iterator it(text.begin(), text.end(), passed_call), end; it != end; ++it) {
      const std::string parameter = (*it)[1];
      const std::string before = text.substr(0, static_cast<std::size_t>(it->position()));
      const std::regex helper(R"re(function\s+([A-Za-z_$][\w$]*)\s*\(\s*)re" + parameter + R"re(\b)re");
      std::string name;
      for (std::sregex_iterator h(before.begin(), before.end(), helper), hend; h != hend; ++h) name = (*h)[1];
      if (name.empty() || name == "invoke") {
        if (name.empty()) ADD_FAILURE() << where << ": invoke(" << parameter << ") passes a name this test cannot follow";
        continue;
      }
      helpers.insert(name);
    }
  }
  for (const std::string& helper : helpers) {
    const std::regex call("\\b" + helper + R"re(\(\s*"([^"]+)")re");
    for (const auto& [path, text] : sources)
      for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it)
        found.emplace((*it)[1], fs::relative(path, test::source_dir()).string() + " through " + helper);
  }
  return found;
}

class UnusedHost final : public PluginHost {
 public:
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
  void exit(int) override {}
  void restart() override {}
};

class UnusedEvents final : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

TEST(PageCommands, EveryCommandThePageSendsIsInTheBackendsTables) {
  const Found names = invoked_names(page_sources());
  // Both ways of naming a command are seen: directly and through a helper.
  ASSERT_TRUE(names.contains("send_prompt"));
  ASSERT_TRUE(names.contains("save_provider"));
  UnusedHost host;
  UnusedEvents events;
  for (const auto& [name, where] : names) {
    if (is_plugin_call(name)) {
      // Arguments aside, a plug-in operation outside the capability table is refused by name.
      commands::Answer answer = call_plugin(name, commands::Json::object(), host, events);
      EXPECT_NE(answer, commands::Answer(std::unexpected(commands::Json(name + " not allowed"))))
          << name << " (" << where << ")";
    } else {
      EXPECT_NE(commands::find(name), nullptr) << name << " (" << where << ") is not a command";
    }
  }
}

}  // namespace
}  // namespace tarnwick::dispatch
