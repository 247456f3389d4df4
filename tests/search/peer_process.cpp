/*
 * Runs a shell command with input and output redirected to files in a TempDir local to the call,
 * so no pipe can fill and stall either side.
 */
#include "peer_process.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/temp_dir.hpp"

namespace tarnwick::search::test {

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Single quotes allow no escapes, so the string is closed, an escaped quote added and the
    // string reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::optional<std::string> run_peer(const std::string& command, std::string_view input,
                                    std::string_view ok_statuses) {
  tarnwick::test::TempDir io;
  const std::string in = (io.path() / "in").string();
  const std::string out = (io.path() / "out").string();
  {
    std::ofstream file(in, std::ios::binary);
    file.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  // In `cd x && rg y` the redirections bind to the last command alone.
  const std::string line = command + " <" + shell_quote(in) + " >" + shell_quote(out);
  const int status = std::system(line.c_str());
  if (status == -1 || !WIFEXITED(status)) return std::nullopt;
  // Status 1 becomes '1', found in "01"; above 9 the character would no longer be a digit.
  const char code = static_cast<char>('0' + WEXITSTATUS(status));
  if (WEXITSTATUS(status) > 9 || ok_statuses.find(code) == std::string_view::npos) {
    return std::nullopt;
  }
  std::ifstream file(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

bool have_program(const char* name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace tarnwick::search::test
