/*
 * Answers the page's two updater calls and restarts the program afterwards. check stores each
 * update it finds under a new number, and download_and_install looks that number up, so what gets
 * installed comes from the table and not from the page's arguments. A mutex guards the table and
 * is never held across a co_await; an atomic flag admits one installation at a time.
 */
#include "updater/page_plugin.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tarnwick::updater {

using Json = nlohmann::ordered_json;

PagePlugin::PagePlugin(Updater updater, std::filesystem::path install_path)
    : updater_(std::move(updater)), install_path_(std::move(install_path)) {}

boost::asio::awaitable<PagePlugin::Answer> PagePlugin::check() {
  auto found = co_await updater_.check();
  if (!found) co_return std::unexpected(std::move(found.error()));
  // The outer layer tells failure from success; an empty inner one means that nothing newer was
  // found.
  if (!found->has_value()) co_return Json(nullptr);
  Update update = std::move(**found);
  Json answer = {{"version", update.version},
                 {"currentVersion", update.current_version},
                 {"body", update.body},
                 {"date", update.date ? Json(*update.date) : Json(nullptr)}};
  // Locked only after the await, since a coroutine may resume on another thread and a std::mutex
  // must be unlocked by the thread that locked it. Two checks that find the same version store it
  // twice, as 1 and 2, and both numbers stay usable.
  std::lock_guard lock(mutex_);
  const std::int64_t rid = next_rid_++;
  answer["rid"] = rid;
  found_.emplace(rid, std::move(update));
  co_return answer;
}

boost::asio::awaitable<PagePlugin::Answer> PagePlugin::download_and_install(Json args, Emit emit) {
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer())
    co_return std::unexpected(std::string("missing required key rid"));
  std::optional<Update> update;
  {
    std::lock_guard lock(mutex_);
    // Copied and left in the table, so the page can try the same rid again after a failed
    // download.
    if (auto entry = found_.find(args["rid"].get<std::int64_t>()); entry != found_.end()) update = entry->second;
  }
  if (!update) co_return std::unexpected(std::string("no such update: check for updates again"));
  // exchange tests and sets in one step, so of two calls arriving together only one sees false.
  // The refused call returns before `release` exists and so leaves the running installation's flag
  // set.
  if (installing_.exchange(true)) co_return std::unexpected(std::string("an update is already being installed"));
  // Cleared however the installation ends, a cancelled one included.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{installing_};

  // Capturing by reference works because `emit` is a by-value parameter kept in this coroutine's
  // frame, which lasts until the download awaited below is done.
  auto on_event = [&emit](const DownloadEvent& event) {
    Json payload;
    switch (event.kind) {
      case DownloadEvent::Kind::Started:
        payload = {{"event", "Started"},
                   {"data", {{"contentLength", event.content_length ? Json(*event.content_length) : Json(nullptr)}}}};
        break;
      case DownloadEvent::Kind::Progress:
        payload = {{"event", "Progress"}, {"data", {{"chunkLength", event.chunk_length}}}};
        break;
      case DownloadEvent::Kind::Finished:
        payload = {{"event", "Finished"}, {"data", nullptr}};
        break;
    }
    emit("updater:download", json::write(payload));
  };
  auto installed = co_await updater_.download_and_install(std::move(*update), install_path_, on_event);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  co_return Json(nullptr);
}

std::expected<std::shared_ptr<PagePlugin>, std::string> make_page_plugin(boost::asio::any_io_executor executor,
                                                                         UpdaterSettings settings,
                                                                         std::filesystem::path install_path,
                                                                         std::string extra_ca_file) {
  http::HttpClientOptions options;
  options.extra_ca_file = std::move(extra_ca_file);
  auto http = http::HttpClient::create(std::move(executor), std::move(options));
  if (!http) return std::unexpected(http.error().display());
  return std::make_shared<PagePlugin>(Updater(std::move(settings), std::move(*http)), std::move(install_path));
}

std::filesystem::path running_program() {
  // With an error code passed in, a path that cannot be resolved gives an empty result instead of
  // an exception.
  std::error_code ignored;
  return std::filesystem::canonical("/proc/self/exe", ignored);
}

std::string restart_program(const std::filesystem::path& program, std::vector<std::string> args) {
  // execv wants writable char pointers with a null after the last. They point into `args`, which
  // must stay unchanged until the call.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return fmt::format("cannot start {}: {}", program.string(), std::strerror(errno));
}

}  // namespace tarnwick::updater
