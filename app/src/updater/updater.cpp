/*
 * Turns the server's manifest into an Update, and an Update into a replaced program file. check
 * fills the endpoint, fetches the manifest and compares versions. Its result can be passed to
 * download_and_install, which feeds each received piece first to the Verifier and then to a
 * temporary file beside the target. That file takes the target's name only after the signature and
 * the version in the signed comment have both passed. Writes and the final rename run on the
 * blocking pool, so disk waits do not hold up the coroutine's executor.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "http/url.hpp"
#include "json/json.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/blocking_pool.hpp"
#include "updater/minisign.hpp"

namespace tarnwick::updater {
namespace {

using Json = nlohmann::ordered_json;

// `what` only names the URL in the error text, so the endpoint and the download can share this
// check.
std::expected<void, std::string> require_https(std::string_view url, std::string_view what) {
  auto parsed = http::parse_url(url);
  if (!parsed) return std::unexpected(fmt::format("invalid {} URL: {}", what, parsed.error()));
  if (parsed->scheme != "https")
    return std::unexpected(fmt::format("the {} URL must use https, not {}", what, parsed->scheme));
  return {};
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a value that itself contains `from` is not
  // expanded again. `from` must not be empty, since an empty text matches at every position.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

struct Version {
  std::vector<std::uint64_t> core;     // major, minor, patch
  std::vector<std::string> prerelease;  // dot-separated identifiers
};

// Splits "v1.2.3-rc.1+b7" into core {1, 2, 3} and prerelease {"rc", "1"}. Text that does not fit
// this shape gives nullopt.
std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Build metadata goes first because it may contain a dash: in "1.2.3+a-b" the dash must not
  // start a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version version;
  std::string_view core = text;
  // Only the first dash separates, so "1.0.0-a-b" has the single identifier "a-b".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    std::string_view rest = text.substr(dash + 1);
    if (rest.empty()) return std::nullopt;
    while (true) {
      auto dot = rest.find('.');
      std::string_view part = rest.substr(0, dot);
      // Rejects empty identifiers, as in "1.0.0-rc..1" or "1.0.0-rc.".
      if (part.empty()) return std::nullopt;
      version.prerelease.emplace_back(part);
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  while (true) {
    auto dot = core.find('.');
    std::string_view part = core.substr(0, dot);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first non-digit, so the end check is what refuses "1x"; a number too
    // large for 64 bits is refused through `error`.
    if (part.empty() || error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    version.core.push_back(value);
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  if (version.core.size() != 3) return std::nullopt;
  return version;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Semantic-versioning precedence: -1, 0 or 1.
int compare(const Version& a, const Version& b) {
  // Vectors compare element by element as numbers, so 0.10.0 ranks above 0.9.5.
  if (a.core != b.core) return a.core < b.core ? -1 : 1;
  // With equal cores, the version without a pre-release wins: 1.0.0 is above 1.0.0-rc.1.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < std::min(a.prerelease.size(), b.prerelease.size()); ++i) {
    const auto& x = a.prerelease[i];
    const auto& y = b.prerelease[i];
    if (x == y) continue;
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Compares numbers as text, so their size cannot overflow an integer. Without leading zeros
      // the shorter one is smaller ("9" before "10"), and at equal length text order is number
      // order.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      return x < y ? -1 : 1;
    }
    // A numeric identifier ranks below one with other characters: 1.0.0-1 comes before 1.0.0-rc.
    if (xn != yn) return xn ? -1 : 1;
    return x < y ? -1 : 1;
  }
  // All shared identifiers are equal here, so the longer list is the newer: rc comes before rc.1.
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

// A member of another type counts as absent, so a manifest with a number for "notes" simply has no
// notes.
std::optional<std::string> string_member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The download's file, shared with the blocking jobs that write it.
struct DownloadFile {
  std::filesystem::path path;
  // Stays open from creation through the last fsync, and closes when the last holder of the shared
  // pointer lets go.
  platform::UniqueFd fd;
};

// Removes the temporary file unless it was renamed into place. Held by the
// coroutine alone, so the file is gone when a failure is reported, however
// late a blocking job lets go of its descriptor.
class TemporaryPath {
 public:
  explicit TemporaryPath(std::filesystem::path path) : path_(std::move(path)) {}
  // Declaring the move deleted also removes the implicit copy, so no second object can unlink the
  // same path.
  TemporaryPath(TemporaryPath&&) = delete;
  ~TemporaryPath() {
    if (!committed_) ::unlink(path_.c_str());
  }
  void committed() { committed_ = true; }

 private:
  std::filesystem::path path_;
  bool committed_ = false;
};

std::expected<std::shared_ptr<DownloadFile>, std::string> make_temporary_beside(
    const std::filesystem::path& target) {
  // The file must lie in the target's own directory: rename is atomic only within one filesystem.
  // mkostemp overwrites the six X in `pattern`, which then holds the real name.
  std::string pattern =
      (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  // mkostemp creates the file 0600: nobody else can read or swap it meanwhile.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(fmt::format("cannot create a temporary file beside {}: {}",
                                       target.string(), std::strerror(errno)));
  return std::make_shared<DownloadFile>(DownloadFile{pattern, platform::UniqueFd(fd)});
}

std::expected<void, std::string> install_over(const std::shared_ptr<DownloadFile>& file,
                                              const std::filesystem::path& target) {
  struct stat installed {};
  mode_t mode = 0755;
  // The mask drops the file-type bits and keeps the permission and set-id bits. If nothing can be
  // read at the target, 0755 stays.
  if (::stat(target.c_str(), &installed) == 0) mode = installed.st_mode & 07777;
  // The temporary file is private until here, so it needs the program's mode before it takes the
  // name. Syncing before the rename keeps a crash from leaving the new name on incomplete data.
  if (::fchmod(file->fd.get(), mode) != 0 || ::fsync(file->fd.get()) != 0)
    return std::unexpected(fmt::format("cannot prepare the update: {}", std::strerror(errno)));
  if (::rename(file->path.c_str(), target.c_str()) != 0)
    return std::unexpected(
        fmt::format("cannot install the update over {}: {}", target.string(), std::strerror(errno)));
  // The rename is durable only once the directory is on disk too.
  platform::UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The result is ignored because the program has already been replaced; reporting a failure now
  // would say otherwise.
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

// What a release's trusted comment must say: "tarnwick X.Y.Z" for the
// version the manifest offers (the release instructions sign it so).
std::expected<void, std::string> release_version_named(std::string_view trusted_comment,
                                                       std::string_view version) {
  if (trusted_comment == fmt::format("tarnwick {}", version)) return {};
  return std::unexpected(fmt::format(
      "signature verification failed: the release is signed as \"{}\", not as version {}", trusted_comment,
      version));
}

// Kept out of the coroutine: g++ 12 cannot place these array-holding records
// in a coroutine frame.
std::expected<std::unique_ptr<Verifier>, std::string> make_verifier(std::string_view pubkey,
                                                                    std::string_view signature) {
  auto key = parse_public_key(pubkey);
  if (!key) return std::unexpected(key.error());
  auto parsed = parse_signature(signature);
  if (!parsed) return std::unexpected(parsed.error());
  return std::make_unique<Verifier>(*key, std::move(*parsed));
}

}  // namespace

std::string fill_endpoint(const UpdaterSettings& settings) {
  std::string url = settings.endpoint;
  replace_all(url, "{{target}}", settings.target);
  replace_all(url, "{{arch}}", settings.arch);
  replace_all(url, "{{current_version}}", settings.current_version);
  return url;
}

std::expected<bool, std::string> is_newer_version(std::string_view candidate,
                                                  std::string_view current) {
  // Only a strictly higher precedence counts, so 0.6.0 and 0.6.0+b7 are not newer than 0.6.0.
  auto a = parse_version(candidate);
  if (!a) return std::unexpected(fmt::format("invalid version \"{}\"", candidate));
  auto b = parse_version(current);
  if (!b) return std::unexpected(fmt::format("invalid version \"{}\"", current));
  return compare(*a, *b) > 0;
}

Updater::Updater(UpdaterSettings settings, std::shared_ptr<http::HttpClient> http)
    : settings_(std::move(settings)), http_(std::move(http)) {}

boost::asio::awaitable<std::expected<std::optional<Update>, std::string>> Updater::check() const {
  std::string url = fill_endpoint(settings_);
  if (auto https = require_https(url, "update endpoint"); !https)
    co_return std::unexpected(https.error());
  http::HeaderList headers;
  headers.emplace_back(std::string("Accept"), std::string("application/json"));
  auto response = co_await http_->get(url, std::move(headers));
  if (!response) co_return std::unexpected(response.error().display());
  // An empty optional means there is no update, which callers must tell apart from the error
  // texts.
  if (response->status() == 204) co_return std::nullopt;
  if (response->status() != 200)
    co_return std::unexpected(fmt::format("the update server answered {}", response->status()));
  auto body = co_await response->read_all();
  if (!body) co_return std::unexpected(body.error().display());
  auto manifest = json::read_value(*body);
  if (!manifest || !manifest->is_object())
    co_return std::unexpected(std::string("invalid update manifest: not a JSON object"));

  Update update;
  update.current_version = settings_.current_version;
  auto version = string_member(*manifest, "version");
  if (!version) co_return std::unexpected(std::string("invalid update manifest: no version"));
  update.version = *version;
  // The prefix must go here because download_and_install compares this text exactly with the
  // signed comment: "v0.6.0" would not match "tarnwick 0.6.0".
  if (!update.version.empty() && (update.version[0] == 'v' || update.version[0] == 'V'))
    update.version.erase(0, 1);
  auto newer = is_newer_version(update.version, settings_.current_version);
  if (!newer) co_return std::unexpected("invalid update manifest: " + newer.error());
  // Decided before the platform lookup, so an old manifest that lacks this platform's build is no
  // error.
  if (!*newer) co_return std::nullopt;
  update.body = string_member(*manifest, "notes").value_or("");
  update.date = string_member(*manifest, "pub_date");

  // Points into `manifest`, which must stay alive and unchanged until url and signature are copied
  // out.
  const Json* source = &*manifest;
  // Once "platforms" is present it alone counts: a missing entry is an error, with no fallback to
  // a top-level url. The defaults give the key "linux-x86_64".
  if (auto platforms = manifest->find("platforms"); platforms != manifest->end()) {
    std::string key = settings_.target + "-" + settings_.arch;
    auto entry = platforms->is_object() ? platforms->find(key) : platforms->end();
    if (entry == platforms->end() || !entry->is_object())
      co_return std::unexpected(fmt::format("the update has no build for {}", key));
    source = &*entry;
  }
  auto download = string_member(*source, "url");
  auto signature = string_member(*source, "signature");
  if (!download || !signature)
    co_return std::unexpected(std::string("invalid update manifest: no url or signature"));
  // The manifest chooses this URL, so the check on the endpoint says nothing about it.
  if (auto https = require_https(*download, "update download"); !https)
    co_return std::unexpected(https.error());
  update.url = *download;
  update.signature = *signature;
  co_return update;
}

boost::asio::awaitable<std::expected<void, std::string>> Updater::download_and_install(
    Update update, std::filesystem::path install_path,
    std::function<void(const DownloadEvent&)> on_event) const {
  // Checked again because the Update comes from the caller and need not have passed through check.
  if (auto https = require_https(update.url, "update download"); !https)
    co_return std::unexpected(https.error());
  // The key and signature are checked before a byte is downloaded, so a
  // malformed signature fails at once.
  auto made = make_verifier(settings_.pubkey, update.signature);
  if (!made) co_return std::unexpected(made.error());
  std::unique_ptr<Verifier> verifier = std::move(*made);

  auto file = make_temporary_beside(install_path);
  if (!file) co_return std::unexpected(file.error());
  auto temporary = *file;
  // From here on, leaving the coroutine by any path before committed() unlinks the temporary file.
  auto guard = std::make_unique<TemporaryPath>(temporary->path);

  auto response = co_await http_->get(update.url);
  if (!response) co_return std::unexpected(response.error().display());
  if (response->status() != 200)
    co_return std::unexpected(fmt::format("the update download answered {}", response->status()));
  DownloadEvent started{DownloadEvent::Kind::Started};
  // The length is only passed on to the listener. A missing or malformed header leaves it empty,
  // and the size limit below counts received bytes instead.
  if (auto length = response->header("Content-Length")) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (error == std::errc{} && end == length->data() + length->size()) started.content_length = value;
  }
  on_event(started);

  std::uint64_t received = 0;
  while (true) {
    auto chunk = co_await response->read_chunk();
    if (!chunk) co_return std::unexpected(chunk.error().display());
    // An empty optional marks the end of the body, while an error means it broke off.
    if (!*chunk) break;
    // Shared with the write job, so the bytes outlive this coroutine if it is cancelled while the
    // job still runs.
    auto bytes = std::make_shared<const std::string>(std::move(**chunk));
    const std::uint64_t size = bytes->size();
    received += size;
    // Tested before hashing and writing, so the piece that crosses the limit never reaches the
    // disk. With a limit of 100, pieces of 60 and 40 pass and one more byte fails.
    if (received > settings_.max_download_bytes)
      co_return std::unexpected(std::string("the update download is too large"));
    if (auto updated = verifier->update(*bytes); !updated) co_return std::unexpected(updated.error());
    auto write = [temporary, bytes] {
      return platform::write_all(temporary->fd.get(), *bytes, temporary->path);
    };
    // Awaiting each write before reading on keeps the pieces in order and at most one in flight.
    auto written = co_await runtime::spawn_blocking(std::move(write));
    if (!written) co_return std::unexpected(written.error().display());
    on_event(DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, size});
  }
  // Reports the end of the download only; verification and installation can still fail after it.
  on_event(DownloadEvent{DownloadEvent::Kind::Finished});

  // Must come before trusted_comment() is relied on, as the comment counts only once the signature
  // holds.
  if (auto verified = verifier->finish(); !verified) co_return std::unexpected(verified.error());
  // The manifest is not signed, its version could be anything: only the
  // signed comment says which release these bytes are, so an old signed
  // release cannot be offered as a newer one.
  if (auto named = release_version_named(verifier->trusted_comment(), update.version); !named)
    co_return std::unexpected(named.error());
  auto install = [temporary, install_path]() -> std::expected<void, std::string> {
    return install_over(temporary, install_path);
  };
  auto installed = co_await runtime::spawn_blocking(std::move(install));
  // The outer result tells whether the job ran, the inner one what install_over returned. Only
  // inner success disarms the guard.
  if (!installed) co_return std::unexpected(installed.error().display());
  if (*installed) guard->committed();
  co_return *installed;
}

}  // namespace tarnwick::updater
