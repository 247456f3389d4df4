/*
 * Loads, formats and saves the list of stored remote connections as JSON. Changes go through
 * update_connection_records, which holds one process-wide mutex while it loads, edits and saves.
 * Loading or saving directly takes no lock, so a separate load and save could overwrite another
 * command's change.
 */
#include "commands/connection_records.hpp"

#include <sys/stat.h>

#include <mutex>

#include "commands/answer_text.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"
#include "text/unicode.hpp"

namespace tarnwick::commands {

namespace {

// A function-local static is built on first use, and the language makes that construction
// thread-safe.
std::mutex& records_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::expected<Records, std::string> load_connection_records(const std::filesystem::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) return Records{};
  auto text = platform::read_text_file(file);
  if (!text) return std::unexpected(failure_text(text.error()));
  // Blank text is not valid JSON, so it is caught before the parser would reject it.
  if (text::trim(*text).empty()) return Records{};
  auto records = json::read<Records>(*text);
  if (!records) return std::unexpected(records.error().display());
  return std::move(*records);
}

std::string connection_records_text(const Records& records) {
  // A record is plain text fields: writing cannot fail.
  return json::write_pretty(records).value();
}

std::expected<void, std::string> save_connection_records(const std::filesystem::path& file,
                                                         const Records& records) {
  if (auto written = platform::replace_file(file, connection_records_text(records),
                                                  {.mode = platform::FileMode::Private});
      !written) {
    return std::unexpected(failure_text(written.error()));
  }
  return {};
}

std::expected<void, std::string> update_connection_records(
    const std::filesystem::path& file, const std::function<void(Records&)>& change) {
  // The mutex is not recursive and is held while change runs, so change must not call
  // update_connection_records itself.
  std::lock_guard lock(records_mutex());
  auto records = load_connection_records(file);
  if (!records) return std::unexpected(std::move(records.error()));
  change(*records);
  return save_connection_records(file, *records);
}

}  // namespace tarnwick::commands
