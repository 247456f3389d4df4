/*
 * Reads rule files and works out where git's exclude files lie. All reading goes through
 * read_rule_file, which turns a failed open or read into no value, and its callers turn that into
 * empty rules. For the global file, read_global_excludes uses the setting ConfigReader finds in
 * the user's configuration and falls back to a default path when there is none. For a repository,
 * read_repository_excludes follows a ".git" file and its "commondir" to the directory that holds
 * the excludes. Nothing is cached between calls.
 */
#include "search/ignore_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace tarnwick::search {
namespace {

// An unset variable and an empty one look the same to callers, so both lead to the fallback.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A reader of git's configuration syntax, just far enough to find one
// variable: sections, variables, quoting, escapes, comments and continued
// lines. A malformed line ends the reading, as it makes git refuse the file.
class ConfigReader {
 public:
  explicit ConfigReader(std::string_view text) : text_(text) {}

  // Reads on from i_ and does not rewind, so a reader serves one call. A later match overwrites an
  // earlier one, even from a second section of the same name. When a malformed line stops the
  // loop, the value found before it is still returned.
  std::optional<std::string> find(std::string_view section, std::string_view key) {
    std::optional<std::string> found;
    bool in_section = false;
    while (i_ < text_.size()) {
      skip_blanks();
      if (i_ >= text_.size()) break;
      const char c = text_[i_];
      if (c == '\n') {
        ++i_;
      } else if (c == '#' || c == ';') {
        skip_line();
      } else if (c == '[') {
        auto name = section_header();
        if (!name) break;
        in_section = ascii_iequals(*name, section);
      } else if (is_name_byte(c)) {
        const std::size_t start = i_;
        while (i_ < text_.size() && is_name_byte(text_[i_])) ++i_;
        const std::string_view name = text_.substr(start, i_ - start);
        skip_blanks();
        std::optional<std::string> value;
        if (i_ < text_.size() && text_[i_] == '=') {
          ++i_;
          // Parsed even outside the wanted section: a value can continue over several lines, so
          // skipping to the next line feed could land in the middle of it.
          value = read_value();
          if (!value) break;
        } else if (i_ < text_.size() && text_[i_] != '\n' && text_[i_] != '#' && text_[i_] != ';') {
          break;
        } else {
          skip_line();
        }
        if (in_section && ascii_iequals(name, key)) found = value;
      } else {
        break;
      }
    }
    return found;
  }

 private:
  void skip_blanks() {
    while (i_ < text_.size() && (text_[i_] == ' ' || text_[i_] == '\t' || text_[i_] == '\r')) ++i_;
  }
  void skip_line() {
    while (i_ < text_.size() && text_[i_] != '\n') ++i_;
  }

  // "[name]" or "[name "sub"]" (a subsection, reported as not matching by an
  // empty name). Leaves the reader after the "]".
  std::optional<std::string> section_header() {
    ++i_;
    std::string name;
    while (i_ < text_.size() && (is_name_byte(text_[i_]) || text_[i_] == '.')) name += text_[i_++];
    // A dot marks a subsection too: "[core.x]" yields an empty name, which does not equal "core",
    // so its variables are passed over.
    bool subsection = name.find('.') != std::string::npos;
    skip_blanks();
    if (i_ < text_.size() && text_[i_] == '"') {
      subsection = true;
      ++i_;
      while (i_ < text_.size() && text_[i_] != '"' && text_[i_] != '\n') {
        // Steps over the escaped byte as well, so that an escaped quote does not close the name.
        // The index may then pass the end, which the check after the loop catches.
        if (text_[i_] == '\\') ++i_;
        ++i_;
      }
      if (i_ >= text_.size() || text_[i_] != '"') return std::nullopt;
      ++i_;
    }
    if (i_ >= text_.size() || text_[i_] != ']') return std::nullopt;
    ++i_;
    return subsection ? std::string() : name;
  }

  // A value up to the end of its line: quotes group, backslash escapes, a
  // comment outside quotes ends it, trailing blanks outside quotes go.
  std::optional<std::string> read_value() {
    skip_blanks();
    std::string value;
    std::size_t keep = 0;  // length without trailing unquoted blanks
    bool quoted = false;
    while (i_ < text_.size()) {
      const char c = text_[i_++];
      if (c == '\n') {
        if (quoted) return std::nullopt;
        break;
      }
      if (!quoted && (c == '#' || c == ';')) {
        skip_line();
        break;
      }
      if (c == '"') {
        quoted = !quoted;
        // Text up to a quote is kept, blanks included: a quoted "a " followed by more blanks keeps
        // its one inner space, while an unquoted a with blanks and a comment after it is cut to
        // "a".
        keep = value.size();
        continue;
      }
      if (c == '\\') {
        if (i_ >= text_.size()) return std::nullopt;
        const char e = text_[i_++];
        if (e == '\n') continue;  // a continued line
        if (e == 'n') value += '\n';
        else if (e == 't') value += '\t';
        else if (e == 'b') value += '\b';
        else if (e == '\\' || e == '"') value += e;
        else return std::nullopt;
        keep = value.size();
        continue;
      }
      value += c;
      if (quoted || (c != ' ' && c != '\t' && c != '\r')) keep = value.size();
    }
    if (quoted) return std::nullopt;
    value.resize(keep);
    return value;
  }

  std::string_view text_;
  std::size_t i_ = 0;
};

// A path from git's configuration: "~/" stands for the home directory.
std::string expand_home(std::string path) {
  if (path == "~" || path.starts_with("~/")) return env("HOME") + path.substr(1);
  return path;
}

IgnoreRules read_rules_at(const std::string& path) {
  // A relative path would be resolved against the process's working directory, so it yields no
  // rules. An empty setting ends here too.
  if (path.empty() || path.front() != '/') return {};
  auto text = read_rule_file(AT_FDCWD, path.c_str(), Links::Follow);
  return text ? IgnoreRules::parse(*text) : IgnoreRules();
}

// The git directory a ".git" file names ("gitdir: <path>", relative to the
// file's directory).
std::optional<std::string> linked_git_dir(const std::string& repo_root) {
  auto text = read_rule_file(AT_FDCWD, (repo_root + "/.git").c_str(), Links::Refuse);
  if (!text || !text->starts_with("gitdir:")) return std::nullopt;
  std::string_view dir = std::string_view(*text).substr(7);
  while (!dir.empty() && (dir.front() == ' ' || dir.front() == '\t')) dir.remove_prefix(1);
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r' || dir.back() == ' ')) {
    dir.remove_suffix(1);
  }
  if (dir.empty()) return std::nullopt;
  // With root "/w", the text "gitdir: ../m/.git/worktrees/w" gives "/w/../m/.git/worktrees/w"; the
  // ".." is left for the system to resolve.
  return dir.front() == '/' ? std::string(dir) : repo_root + "/" + std::string(dir);
}

}  // namespace

std::optional<std::string> read_rule_file(int dir_fd, const char* name, Links links) {
  // O_NOFOLLOW refuses a link only as the last component of the path; links among the directories
  // above it are still followed.
  const int no_follow = links == Links::Refuse ? O_NOFOLLOW : 0;
  platform::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | no_follow | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  // Checked on the open descriptor, so the file tested is the one read, even if the name is
  // replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  for (;;) {
    // st_size is only a first guess. There must be room before each read, since a read of zero
    // bytes returns 0 and would pass for the end of the file. A 10-byte file fills its buffer,
    // which grows to 4106; the next read gives 0 and the text is cut back to 10.
    if (filled == text.size()) text.resize(filled + 4096);
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  return text;
}

IgnoreRules read_repository_excludes(const std::string& repo_root) {
  struct stat st {};
  const std::string dot_git = repo_root + "/.git";
  // A repository marked only by ".jj" ends here, with no excludes.
  if (::lstat(dot_git.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return read_rules_at(dot_git + "/info/exclude");
  if (!S_ISREG(st.st_mode)) return {};
  auto git_dir = linked_git_dir(repo_root);
  if (!git_dir) return {};
  // A linked work tree shares the exclude file of the main repository.
  if (auto common = read_rule_file(AT_FDCWD, (*git_dir + "/commondir").c_str(), Links::Follow)) {
    std::string dir = *common;
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
    if (!dir.empty()) {
      // A relative entry counts from the git directory: "/r/.git/worktrees/w" with "../.." leads
      // to "/r/.git/info/exclude".
      const std::string common_dir = dir.front() == '/' ? dir : *git_dir + "/" + dir;
      return read_rules_at(common_dir + "/info/exclude");
    }
  }
  return read_rules_at(*git_dir + "/info/exclude");
}

std::optional<std::string> excludes_file_setting(std::string_view config_text) {
  return ConfigReader(config_text).find("core", "excludesfile");
}

IgnoreRules read_global_excludes() {
  const std::string home = env("HOME");
  const std::string xdg = env("XDG_CONFIG_HOME");
  const std::string config_dir =
      !xdg.empty() ? xdg : (!home.empty() ? home + "/.config" : std::string());
  // git reads the XDG file first and ~/.gitconfig after it; the later wins.
  std::optional<std::string> setting;
  if (!config_dir.empty()) {
    if (auto text = read_rule_file(AT_FDCWD, (config_dir + "/git/config").c_str(), Links::Follow)) {
      if (auto value = excludes_file_setting(*text)) setting = value;
    }
  }
  if (!home.empty()) {
    if (auto text = read_rule_file(AT_FDCWD, (home + "/.gitconfig").c_str(), Links::Follow)) {
      if (auto value = excludes_file_setting(*text)) setting = value;
    }
  }
  // A setting, once found, is final: if its file is missing or its path is not absolute, the rules
  // are empty and the default file is not tried.
  if (setting) return read_rules_at(expand_home(*setting));
  if (config_dir.empty()) return {};
  return read_rules_at(config_dir + "/git/ignore");
}

}  // namespace tarnwick::search
