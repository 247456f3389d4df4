/*
 * Runs prepare_user_files() on real directories under a temporary home and compares what it leaves
 * on disk. One order matters throughout: an older configuration, if there is one and no current
 * file, is copied first, and the identity then goes where the resulting data_dir points. The last
 * two tests write no files: one derives the paths from the environment, the other checks the text
 * of a provider section.
 */
#include "dispatch/first_run.hpp"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "support/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::dispatch {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }
unsigned mode_of(const fs::path& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type and keeps the permission bits: 0100600 becomes 0600.
  return info.st_mode & 07777;
}

// Every entry under `root` with its mode, size, modification time and bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // lstat describes a link itself, not its target. The nanosecond time below makes a rewrite
    // with identical bytes show as well.
    struct stat info;
    ::lstat(entry.path().c_str(), &info);
    out[entry.path().string()] = std::to_string(info.st_mode) + "/" + std::to_string(info.st_mtim.tv_sec) + "." +
                                 std::to_string(info.st_mtim.tv_nsec) +
                                 (entry.is_regular_file() ? "/" + read(entry.path()) : "");
  }
  return out;
}

struct FirstRun : ::testing::Test {
  test::TempDir home;
  UserPaths paths = user_paths_in(home.path(), home / ".local/share");
  fs::path identity = paths.user_dir / "system.md";
};

TEST_F(FirstRun, AnEmptyHomeGetsTheTemplateTheIdentityAndPrivateDirectories) {
  ASSERT_TRUE(prepare_user_files(paths));
  EXPECT_EQ(read(paths.config_path), read(test::source_dir() / "tests/dispatch/first_run_config.toml"));
  // Its second line sends the user to the configuration guide, which must be there.
  std::istringstream lines(read(paths.config_path));
  std::string second;
  std::getline(lines, second);
  // Replaces the first line with the second. The prefix check must stop the test on failure, since
  // substr(2) throws on a string shorter than two characters; "# guide.md" would give "guide.md".
  std::getline(lines, second);
  ASSERT_TRUE(second.starts_with("# ")) << second;
  EXPECT_TRUE(fs::is_regular_file(test::source_dir() / second.substr(2))) << second;
  EXPECT_EQ(read(identity), "You are Tarnwick, a multipurpose, multiprovider LLM agent.");
  EXPECT_EQ(mode_of(paths.config_path), 0600u);
  for (const fs::path& dir : {paths.user_dir, paths.app_data_dir, paths.workspace_dir})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_FALSE(fs::exists(paths.connections_path));
  EXPECT_EQ(paths.older_config, home / ".local/share/io.app.tarnwick/config.toml");
}

TEST_F(FirstRun, ASecondRunChangesNothing) {
  ASSERT_TRUE(prepare_user_files(paths));
  auto before = snapshot(home.path());
  ASSERT_TRUE(prepare_user_files(paths));
  EXPECT_EQ(snapshot(home.path()), before);
}

TEST_F(FirstRun, ExistingFilesAreKeptWhateverTheyHold) {
  fs::create_directories(paths.user_dir);
  // Presence alone decides: an empty file and one that does not parse are both kept, and neither
  // makes the run fail.
  for (std::string_view config : {"", "not [valid toml"}) {
    write(paths.config_path, config);
    write(identity, "");
    ASSERT_TRUE(prepare_user_files(paths));
    EXPECT_EQ(read(paths.config_path), config);
    EXPECT_EQ(read(identity), "");
  }
}

// The identity goes where the agent and the editor read it, by the rule they share.
TEST_F(FirstRun, TheIdentityIsWrittenInTheDataDirectoryTheConfigurationNames) {
  test::ScopedEnv env;
  // The paths come from the fixture, so HOME matters here just for expanding the ~ in the third
  // case.
  env.set("HOME", home.path().string());
  const std::pair<std::string, fs::path> cases[] = {
      {(home / "absolute").string(), home / "absolute"},
      {"relative/data", paths.user_dir / "relative/data"},
      {"~/tilde", home / "tilde"},
  };
  for (const auto& [data_dir, expected] : cases) {
    // Without this the configuration of the previous case would be kept, the older file not
    // copied, and its new data_dir not read.
    fs::remove_all(paths.user_dir);
    // A first run that copies the older file finds data_dir in the copy.
    fs::create_directories(paths.app_data_dir);
    write(paths.older_config, "default_provider = \"p\"\ndata_dir = \"" + data_dir + "\"\n");
    ASSERT_TRUE(prepare_user_files(paths)) << data_dir;
    EXPECT_EQ(read(expected / "system.md"), kIdentityLine) << data_dir;
    EXPECT_EQ(mode_of(expected), 0700u) << data_dir;
    EXPECT_FALSE(fs::exists(identity)) << data_dir;
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "~")) << "a ~ path landed under the working directory";
}

TEST_F(FirstRun, TheOlderConfigurationIsCopiedByteForByteAndKept) {
  fs::create_directories(paths.app_data_dir);
  // CRLF and a byte invalid in UTF-8 show up a copy that decodes or normalises the text. The #
  // also ends the \xff escape; a hex digit there would be taken into it.
  const std::string older = "default_provider = \"openai\"\r\n\xff# not even UTF-8\n";
  write(paths.older_config, older);
  ASSERT_TRUE(prepare_user_files(paths));
  EXPECT_EQ(read(paths.config_path), older);
  EXPECT_EQ(read(paths.older_config), older);
}

TEST_F(FirstRun, FailuresCarryTheSystemsTextAndWriteNoConfiguration) {
  struct Case {
    std::string name;
    std::function<void(const UserPaths&)> arrange;
    std::string error;
  };
  // In the first case making the directory meets a file; in the second, reading the older file
  // meets a directory. The expected text carries no path.
  const Case cases[] = {
      {"user dir is a file", [](const UserPaths& p) { write(p.user_dir, "x"); }, "File exists (os error 17)"},
      {"older config is a directory", [](const UserPaths& p) { fs::create_directories(p.older_config); },
       "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    // A new root for each case, since the file left at user_dir by the first would make the second
    // fail too early.
    test::TempDir root;
    UserPaths p = user_paths_in(root.path(), root / "data");
    c.arrange(p);
    auto result = prepare_user_files(p);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    // In the first case this path runs through a file, which the library treats as not found, so
    // the call gives false instead of throwing.
    EXPECT_FALSE(fs::is_regular_file(p.config_path)) << c.name;
  }
}

TEST(FirstRunPaths, FollowHomeAndAnAbsoluteDataHome) {
  test::ScopedEnv env;
  // The relative XDG_DATA_HOME gives way to .local/share under HOME; the absolute one set further
  // down is used as it stands.
  env.set("HOME", "/home/someone").set("XDG_DATA_HOME", "relative/ignored");
  auto paths = user_paths();
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->config_path, "/home/someone/.tarnwick/config.toml");
  EXPECT_EQ(paths->connections_path, "/home/someone/.local/share/io.app.tarnwick/connections.json");
  env.set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(user_paths()->workspace_dir, "/data/io.app.tarnwick/workspace");
}

TEST(ProviderSection, APresetWithoutKeyVariableHasNoEnvVarLine) {
  // The index depends on the order of the presets, so the name is asserted before the text is
  // compared.
  const commands::KnownProvider& ollama = commands::known_providers()[3];
  ASSERT_EQ(ollama.name, "ollama");
  EXPECT_EQ(render_provider_section(ollama),
            "[providers.ollama]\n"
            "api_base = \"http://localhost:11434/v1\"\n"
            "default_model = \"llama3\"\n"
            "models = [\"llama3\", \"mistral\", \"codellama\"]\n"
            "# timeout_secs = 120  # Connect and idle-read timeout in seconds (default: 120)\n"
            "# context_window = 200000  # The models' context window in tokens; set so long sessions drop the "
            "oldest turns before a request is sent\n");
}

}  // namespace
}  // namespace tarnwick::dispatch
