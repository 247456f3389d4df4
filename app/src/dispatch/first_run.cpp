/*
 * Works out where the per-user files live, then creates the missing ones in an order where later
 * steps rely on earlier ones: the user directory before config.toml, and config.toml before the
 * data directory it names. A file that stat finds is skipped, and new files are opened in a way
 * that cannot replace an existing one. A step's error comes back as text and ends the run. The
 * template for a new config.toml is put together from fixed text and the catalogue of known
 * providers.
 */
#include "dispatch/first_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "commands/config_file.hpp"
#include "config/config_dir.hpp"
#include "errors/error_source.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace tarnwick::dispatch {
namespace {

namespace fs = std::filesystem;

std::string os_text(int code) { return IoFailure(std::error_code(code, std::system_category())).display(); }

}  // namespace

// Searches the error for an IoFailure and reports only its system text, so the message has the
// same form as those from os_text(errno); when there is none, the error's full text is used.
std::expected<void, std::string> create_private_dirs(const fs::path& dir) {
  auto made = platform::create_private_directories(dir);
  if (made) return {};
  const auto* failure = made.error().find_source<IoFailure>();
  return std::unexpected(failure != nullptr ? os_text(failure->code().value())
                                            : made.error().display());
}

namespace {

// Writes `bytes` to a file that must not exist yet, with `mode`.
std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  // O_EXCL makes open fail when the name is already taken, even by a dangling symbolic link, so a
  // file that appears after the caller's path_exists check is not overwritten.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(os_text(errno));
  if (auto written = platform::write_all(fd.get(), bytes, path); !written)
    return std::unexpected(written.error().display());
  return {};
}

// Follows symbolic links and counts any stat failure as missing, a denied search permission
// included. For a file about to be created, the open that follows then reports the error.
bool path_exists(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// The whole file, failing with the system's own text (a directory gives
// "Is a directory (os error 21)", as a copy of it would).
std::expected<std::string, std::string> read_file(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_text(errno));
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_text(errno));
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Puts the separator before each item but the first: a and b give "a", "b", and an empty list
// gives no text, so the caller writes models = [].
std::string quoted_list(std::span<const std::string_view> items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", items[i]);
  return out;
}

}  // namespace

UserPaths user_paths_in(const fs::path& home, const fs::path& data_home) {
  UserPaths paths;
  paths.user_dir = home / ".tarnwick";
  paths.config_path = paths.user_dir / "config.toml";
  paths.app_data_dir = data_home / kAppIdentifier;
  paths.older_config = paths.app_data_dir / "config.toml";
  paths.workspace_dir = paths.app_data_dir / "workspace";
  paths.connections_path = paths.app_data_dir / "connections.json";
  return paths;
}

std::expected<UserPaths, std::string> user_paths() {
  auto home = home_dir();
  if (!home) return std::unexpected(home.error().display());
  fs::path data_home = *home / ".local/share";
  // An empty or relative value leaves the default in place: data/x is ignored, /data/x is used.
  if (const char* env = std::getenv("XDG_DATA_HOME"); env && fs::path(env).is_absolute()) data_home = env;
  return user_paths_in(*home, data_home);
}

std::expected<void, std::string> prepare_user_files(const UserPaths& paths) {
  if (auto made = create_private_dirs(paths.user_dir); !made) return made;
  if (!path_exists(paths.config_path)) {
    std::string text;
    if (path_exists(paths.older_config)) {
      auto older = read_file(paths.older_config);
      if (!older) return std::unexpected(older.error());
      text = std::move(*older);
    } else {
      text = first_run_config();
    }
    if (auto written = write_new_file(paths.config_path, text, 0600); !written) return written;
  }
  // Asked only now, when config.toml exists whether it was copied, generated or already there,
  // because a copied or existing file may name its own data directory.
  if (auto data_dir = commands::data_dir_of(paths.config_path)) {
    if (auto made = create_private_dirs(*data_dir); !made) return made;
    const fs::path identity = *data_dir / "system.md";
    if (!path_exists(identity))
      if (auto written = write_new_file(identity, kIdentityLine, 0600); !written) return written;
  }
  if (auto made = create_private_dirs(paths.workspace_dir); !made) return made;
  // With paths from user_paths_in this is app_data_dir, already made as the parent of
  // workspace_dir; the call matters when connections_path lies elsewhere.
  return create_private_dirs(paths.connections_path.parent_path());
}

std::string render_provider_section(const commands::KnownProvider& provider) {
  std::string out = fmt::format("[providers.{}]\napi_base = \"{}\"\ndefault_model = \"{}\"\nmodels = [{}]\n",
                                provider.name, provider.api_base, provider.default_model,
                                quoted_list(provider.models));
  if (provider.env_var) out += fmt::format("env_var = \"{}\"\n", *provider.env_var);
  out += "# timeout_secs = 120  # Connect and idle-read timeout in seconds (default: 120)\n";
  out +=
      "# context_window = 200000  # The models' context window in tokens; set so long sessions drop the "
      "oldest turns before a request is sent\n";
  return out;
}

std::string first_run_config() {
  std::string out =
      "# Tarnwick Configuration\n"
      "# docs/configuration.md\n"
      "\n"
      "default_provider = \"anthropic\"\n"
      "max_iterations = 10\n"
      "default_skills = []\n"
      "\n"
      "# Root directory the agent is allowed to read/write.\n"
      "# Ignored by the desktop app, which always sandboxes the agent to its own\n"
      "# workspace directory under the app data folder.\n"
      "# work_dir = \"/home/user/projects/myproject\"\n"
      "\n"
      "# Whether to allow the LLM to execute shell commands via the execute_command tool.\n"
      "# Disabled by default; set to true to expose the tool to the LLM.\n"
      "# allow_shell = true\n"
      "\n";
  for (const commands::KnownProvider& provider : commands::known_providers()) {
    // A provider that is neither active on a first run nor gemini is left out of the file.
    if (provider.first_run_active) {
      out += render_provider_section(provider) + "\n";
    } else if (provider.name == "gemini") {
      out += "# Google Gemini\n";
      const std::string rendered = render_provider_section(provider);
      std::string_view section = rendered;
      while (!section.empty()) {
        auto end = section.find('\n');
        // A line that is already a comment gets a second mark, "# # timeout_secs", so it stays a
        // comment when one mark is removed from the whole section.
        out += fmt::format("# {}\n", section.substr(0, end));
        // Drops the line and its break: "[providers.gemini]" has its break at index 18, so 19
        // characters go. The section must end with a line break; otherwise find returns npos, end
        // + 1 wraps to 0 and the loop never ends.
        section.remove_prefix(end + 1);
      }
      out += "\n";
    }
  }
  out +=
      "# --- MCP Server Configuration (Model Context Protocol) ---\n"
      "# Tools are exposed to the LLM as \"{server_name}__{tool_name}\".\n"
      "#\n"
      "# [mcp_servers.filesystem]\n"
      "# command = \"npx\"\n"
      "# args = [\"-y\", \"@modelcontextprotocol/server-filesystem\", \"/tmp\"]\n"
      "#\n"
      "# [mcp_servers.remote-tools]\n"
      "# url = \"http://localhost:8080/mcp\"\n";
  return out;
}

}  // namespace tarnwick::dispatch
