// Makes a message file refuse appends and accept them again. A read-only
// file does it for an ordinary user; root writes to read-only files, so for
// root the file is set aside and a link to a directory that does not exist
// takes its place (an append then fails; a whole rewrite replaces the link).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace tarnwick::prompt_turn::test {

inline bool make_unappendable(const std::filesystem::path& file) {
  if (::geteuid() != 0) return ::chmod(file.c_str(), 0444) == 0;
  const std::filesystem::path aside = file.string() + ".aside";
  if (std::filesystem::exists(file) && ::rename(file.c_str(), aside.c_str()) != 0) return false;
  return ::symlink("/nonexistent-tarnwick-dir/messages.jsonl", file.c_str()) == 0;
}

inline bool make_appendable(const std::filesystem::path& file) {
  if (::geteuid() != 0) return ::chmod(file.c_str(), 0644) == 0;
  const std::filesystem::path aside = file.string() + ".aside";
  if (::unlink(file.c_str()) != 0) return false;
  return !std::filesystem::exists(aside) || ::rename(aside.c_str(), file.c_str()) == 0;
}

}  // namespace tarnwick::prompt_turn::test
