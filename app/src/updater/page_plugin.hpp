// PagePlugin: the self-update plug-in as the page calls it over the bridge.
//
//   "plugin:updater|check" (no arguments): null when no newer version is
//   published, else {"version","currentVersion","body","date","rid"}; `rid`
//   names that update for the download and stays valid while the plug-in
//   lives.
//   "plugin:updater|download_and_install" {"rid"}: downloads, verifies and
//   installs the update over the install path, then answers null. While it
//   runs it emits the event "updater:download" with {"event":"Started",
//   "data":{"contentLength":N or null}}, {"event":"Progress","data":
//   {"chunkLength":N}} and {"event":"Finished","data":null}.
// Failures are the updater's texts; restarting is the caller's next step.
//
// Thread safety: calls may run at once; the table of found updates has a
// lock. Two installations at once are refused, since both would replace the
// same file.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "json/json.hpp"
#include "updater/updater.hpp"

namespace tarnwick::updater {

class PagePlugin {
 public:
  // Same shape as the page's event sink: an event name and its JSON text.
  using Emit = std::function<void(std::string_view event, std::string payload_json)>;
  using Answer = std::expected<nlohmann::ordered_json, std::string>;

  PagePlugin(Updater updater, std::filesystem::path install_path);

  boost::asio::awaitable<Answer> check();
  boost::asio::awaitable<Answer> download_and_install(nlohmann::ordered_json args, Emit emit);

 private:
  Updater updater_;
  std::filesystem::path install_path_;
  std::mutex mutex_;
  std::map<std::int64_t, Update> found_;
  std::int64_t next_rid_ = 1;
  std::atomic<bool> installing_ = false;
};

// The plug-in as a front end runs it: an HTTP client of its own (trusting
// `extra_ca_file` besides the system's when not empty; tests only) and the
// settings' current version. Fails when the HTTP client cannot be made.
std::expected<std::shared_ptr<PagePlugin>, std::string> make_page_plugin(boost::asio::any_io_executor executor,
                                                                         UpdaterSettings settings,
                                                                         std::filesystem::path install_path,
                                                                         std::string extra_ca_file = {});

// The running program's own file: what an installation replaces. Take it
// before installing: once the file is replaced, /proc/self/exe names the old,
// deleted one.
std::filesystem::path running_program();

// Replaces this process with `program` run with `args` (the first is the name
// it is called by), so that "Install & restart" starts what was installed:
// pass the path the update replaced. Returns only when that fails, with the
// reason.
std::string restart_program(const std::filesystem::path& program, std::vector<std::string> args);

}  // namespace tarnwick::updater
