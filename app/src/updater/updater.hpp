// The self-update plug-in's work: asking the update server whether a newer
// version is published, downloading it with progress, verifying its minisign
// signature against the public key the program was built with, and replacing
// the installed program atomically.
//
// Update server protocol: GET on the endpoint with "{{target}}", "{{arch}}"
// and "{{current_version}}" filled in. 204 (or a version that is not newer)
// means no update. 200 carries a JSON manifest:
//   {"version": "0.6.0", "notes": "...", "pub_date": "RFC 3339",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// or the same with "url" and "signature" at the top level instead of
// "platforms". "signature" is the base64 of the whole minisign signature file.
//
// Every URL must be https: a key-verified download over plain http would still
// let a network attacker stall or replay an old signed version, and the check
// itself would leak what is installed.
//
// Installation never exposes unverified bytes under the program's name: the
// download goes to a private (0600) temporary file beside the program, which
// is renamed over it only after the signature has verified; any failure
// removes the temporary file and leaves the program as it was.
//
// Thread safety: an Updater is immutable; calls may run concurrently, but two
// installations into one path at once are the caller's to prevent.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/http_client.hpp"

namespace tarnwick::updater {

struct UpdaterSettings {
  std::string endpoint;  // https URL with the three placeholders
  std::string pubkey;    // base64 of the minisign public key file
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  // Downloads larger than this fail before they fill the disk.
  std::uint64_t max_download_bytes = 1ull << 30;
};

struct Update {
  std::string version;  // the manifest's, without a leading "v"
  std::string current_version;
  std::string body;  // release notes, may be empty
  std::optional<std::string> date;
  std::string url;
  std::string signature;
};

struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started: when the server sent one
  std::uint64_t chunk_length = 0;                // Progress
};

// The endpoint with its placeholders filled, in any order they appear.
std::string fill_endpoint(const UpdaterSettings& settings);

// Whether `candidate` is a newer semantic version than `current` ("v" prefix
// allowed, pre-releases sort before their release, build metadata ignored).
// Fails when either is not a version.
std::expected<bool, std::string> is_newer_version(std::string_view candidate,
                                                  std::string_view current);

class Updater {
 public:
  Updater(UpdaterSettings settings, std::shared_ptr<http::HttpClient> http);

  // The published update when it is newer than the current version, nothing
  // when there is none. Failures are texts for the page.
  boost::asio::awaitable<std::expected<std::optional<Update>, std::string>> check() const;

  // Downloads `update`, reporting Started, Progress per received piece and
  // Finished through `on_event` (on the calling coroutine's executor), then
  // verifies and installs it over `install_path`, keeping that file's mode.
  // The signature's trusted comment must be "tarnwick " and `update.version`
  // (the manifest's version without its leading "v", as `check` gives it):
  // the manifest's version is not signed, the comment is.
  // Cancelling the coroutine aborts the download and removes the temporary
  // file.
  boost::asio::awaitable<std::expected<void, std::string>> download_and_install(
      Update update, std::filesystem::path install_path,
      std::function<void(const DownloadEvent&)> on_event) const;

 private:
  UpdaterSettings settings_;
  std::shared_ptr<http::HttpClient> http_;
};

}  // namespace tarnwick::updater
