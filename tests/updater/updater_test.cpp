// The updater against a loopback HTTPS update server, with key pairs and
// signatures made by the minisign tool at test time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/unique_fd.hpp"
#include "runtime/runtime.hpp"
#include "support/paths.hpp"
#include "support/shell_output.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"
#include "text/base64.hpp"
#include "updater/build_settings.hpp"
#include "updater/minisign.hpp"
#include "updater/page_plugin.hpp"
#include "updater/updater.hpp"

namespace tarnwick::updater {
namespace {

using test::LoopbackServer;
using test::Reply;
using test::ServerRequest;
using test::TestCertificates;

// A file that cannot be opened gives an empty string, not an error, so a missing file shows up as
// a failed comparison in the test that reads it.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the old content. The stream is a temporary, closed at the end of the statement, so the
// bytes can be read back as soon as this returns.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The command goes through the shell with its output dropped. ASSERT needs a function returning
// void, and a failure leaves just this function: the caller carries on, and has to notice for
// itself that nothing was made. Callers put paths in unquoted, so these must not contain spaces or
// shell characters.
void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A minisign key pair without a password. The secret key file is unlinked as
// soon as it is made and read through the descriptor held open here, which
// minisign inherits: however the test ends, no unencrypted secret key stays
// on disk.
struct KeyPair {
  // The order matters: the key has to exist before it can be opened, and has to be open before its
  // name is removed. The data of an unlinked file stays readable while a descriptor to it is open.
  explicit KeyPair(const std::filesystem::path& dir) : dir(dir) {
    std::filesystem::create_directories(dir);
    const auto made = dir / "key.sec";
    run("minisign -G -W -f -p " + (dir / "key.pub").string() + " -s " + made.string());
    secret = platform::UniqueFd(::open(made.c_str(), O_RDONLY));  // inherited: no O_CLOEXEC
    std::filesystem::remove(made);
  }
  // The public key as the program carries it: base64 of the whole key file.
  std::string pubkey() const { return text::base64_encode(read_file(dir / "key.pub")); }
  // The signature file of `file`'s bytes, as the manifest carries it.
  std::string sign(const std::filesystem::path& file, std::string_view comment = "tarnwick 0.6.0",
                   bool legacy = false) const {
    // The function returns a value, so ASSERT cannot be used here; without a descriptor the
    // signing command below fails too.
    EXPECT_GE(secret.get(), 0);
    // The same file is signed several times with different comments. Without this, a failed run
    // could leave the previous signature in place, and it would be returned as the new one.
    std::filesystem::remove(file.string() + ".minisig");
    // "self" is the minisign process, which inherited the descriptor under the same number.
    // Opening that path starts reading at the beginning, so one key can sign many times. The
    // comment stands in single quotes for the shell, because one test passes parentheses; it must
    // not contain a single quote itself.
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s /proc/self/fd/" + std::to_string(secret.get()) +
        " -t '" + std::string(comment) + "' -m " + file.string());
    return text::base64_encode(read_file(file.string() + ".minisig"));
  }
  std::filesystem::path dir;
  // Has to stay open as long as signatures are needed, since the key no longer has a name on disk
  // to open it by.
  platform::UniqueFd secret;
};

// Sets up an installed "old program", a release to replace it with, and two key pairs: keys_ is
// the one the settings trust, other_keys_ signs what must be refused. Tests combine settings() and
// client() into an Updater aimed at their own loopback server.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() : runtime_(2), keys_(dir_.path() / "keys"), other_keys_(dir_.path() / "other") {
    // A proxy from the environment would stand between the client and the loopback server.
    env_.clear_proxies();
    std::filesystem::create_directories(dir_.path() / "install");
    program_ = dir_.path() / "install" / "tarnwick";
    write_file(program_, "old program");
    ::chmod(program_.c_str(), 0755);
    release_ = dir_.path() / "release.bin";
    // 300,011 bytes in all, large enough to be sent in five pieces of up to 65536 bytes in the
    // chunked download test.
    write_file(release_, std::string(300'000, 'n') + "new program");
  }

  // Trusts the test certificates' issuer, without which the HTTPS requests to the loopback server
  // would fail. value() throws if the client cannot be made, which ends the test there.
  std::shared_ptr<http::HttpClient> client() {
    http::HttpClientOptions options;
    options.extra_ca_file = TestCertificates::shared().ca_file().string();
    return http::HttpClient::create(runtime_.executor(), options).value();
  }

  UpdaterSettings settings(const LoopbackServer& server) {
    UpdaterSettings settings;
    // The placeholders are passed on unfilled; the updater puts in the platform and the current
    // version at each check.
    settings.endpoint = server.url("/api/updater/{{target}}/{{arch}}/{{current_version}}");
    settings.pubkey = keys_.pubkey();
    settings.current_version = "0.5.1";
    return settings;
  }

  // The files of the install directory, so a left-over temporary file shows.
  std::vector<std::string> install_dir_entries() const {
    std::vector<std::string> names;
    // The iteration order is not defined, which is harmless as long as the expected list has a
    // single name.
    for (auto& entry : std::filesystem::directory_iterator(program_.parent_path()))
      names.push_back(entry.path().filename().string());
    return names;
  }

  test::ScopedEnv env_;
  // Comes before the key pairs, whose constructors write into this directory: members are
  // initialised in the order they are declared, not in the order of the constructor's list.
  test::TempDir dir_;
  runtime::Runtime runtime_;
  KeyPair keys_;
  KeyPair other_keys_;
  std::filesystem::path program_;
  std::filesystem::path release_;
};

TEST_F(UpdaterTest, CheckFillsTheEndpointAndReadsBothManifestForms) {
  // The server's handler reads this by reference, so one server can answer each check with another
  // manifest. It is changed between checks, when no request is under way.
  std::string manifest_form;
  LoopbackServer server(
      [&](const ServerRequest&) { return Reply::json(200, manifest_form); },
      TestCertificates::shared().server());
  Updater updater(settings(server), client());

  // The form with a table of platforms. The leading "v" has to be dropped from the version, and
  // the linux-x86_64 entry chosen over the one listed before it.
  manifest_form =
      R"({"version":"v0.6.0","notes":"Faster.","pub_date":"2026-12-01T00:00:00Z",)"
      R"("platforms":{"darwin-aarch64":{"url":"https://x/a","signature":"s1"},)"
      R"("linux-x86_64":{"url":"https://x/l","signature":"s2"}}})";
  auto found = runtime_.block_on(updater.check());
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.6.0");
  EXPECT_EQ((*found)->current_version, "0.5.1");
  EXPECT_EQ((*found)->body, "Faster.");
  EXPECT_EQ((*found)->date, "2026-12-01T00:00:00Z");
  EXPECT_EQ((*found)->url, "https://x/l");
  EXPECT_EQ((*found)->signature, "s2");
  // The target and architecture are those of the machine the tests are built for, so this check
  // and the linux-x86_64 entry above hold on that platform alone.
  EXPECT_EQ(server.requests().at(0).target, "/api/updater/linux/x86_64/0.5.1");

  // The flat form carries the URL and signature at the top level. Its notes are missing, which
  // must give an empty body and not an error.
  manifest_form = R"({"version":"0.6.0","url":"https://x/flat","signature":"s"})";
  found = runtime_.block_on(updater.check());
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->url, "https://x/flat");
  EXPECT_EQ((*found)->body, "");

  // Not newer: no update. A download over plain http: refused.
  for (auto [form, outcome] : std::vector<std::pair<std::string, std::string>>{
           {R"({"version":"0.5.1","url":"https://x/a","signature":"s"})", "none"},
           {R"({"version":"0.5.1-rc.1","url":"https://x/a","signature":"s"})", "none"},
           {R"({"version":"0.6.0","url":"http://x/a","signature":"s"})",
            "the update download URL must use https, not http"},
           {R"({"version":"0.6.0","platforms":{"darwin-aarch64":{"url":"https://x","signature":"s"}}})",
            "the update has no build for linux-x86_64"},
           {R"({"version":"banana"})", "invalid update manifest: invalid version \"banana\""},
           {R"([1])", "invalid update manifest: not a JSON object"}}) {
    manifest_form = form;
    found = runtime_.block_on(updater.check());
    // "none" stands for a successful check that finds no update; other entries are the exact
    // error. A pre-release such as 0.5.1-rc.1 comes before 0.5.1 and so counts as none. The last
    // two manifests show that a malformed answer is an error, not a quiet "no update".
    if (outcome == "none") {
      ASSERT_TRUE(found.has_value()) << form;
      EXPECT_FALSE(found->has_value()) << form;
    } else {
      ASSERT_FALSE(found.has_value()) << form;
      EXPECT_EQ(found.error(), outcome);
    }
  }
}

TEST_F(UpdaterTest, NoContentMeansNoUpdateAndPlainHttpIsNeverAsked) {
  LoopbackServer tls([](const ServerRequest&) { return Reply::text(204, ""); },
                     TestCertificates::shared().server());
  // The temporary Updater lives until the end of the full expression, so it is still there while
  // block_on runs its check.
  auto found = runtime_.block_on(Updater(settings(tls), client()).check());
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_FALSE(found->has_value());

  // This server would answer 204, which reads as "no update". An error in its place, and no
  // accepted connection, show that the scheme is judged before anything is sent.
  LoopbackServer plain([](const ServerRequest&) { return Reply::text(204, ""); });
  found = runtime_.block_on(Updater(settings(plain), client()).check());
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), "the update endpoint URL must use https, not http");
  EXPECT_EQ(plain.connections_accepted(), 0u);
}

TEST_F(UpdaterTest, AVerifiedUpdateReplacesTheProgramWithProgress) {
  // Runs once with a known length and once with a streamed body, since the two differ in what the
  // Started event can report.
  for (bool chunked : {false, true}) {
    // The previous round has already replaced the program, so without this the second round could
    // pass without installing anything.
    write_file(program_, "old program");
    std::string release = read_file(release_);
    LoopbackServer server(
        [&](const ServerRequest&) {
          if (!chunked) return Reply::text(200, release, "application/octet-stream");
          Reply reply = Reply::event_stream();
          reply.header("Content-Type", "application/octet-stream");
          for (std::size_t at = 0; at < release.size(); at += 65536) reply.send(release.substr(at, 65536));
          return reply;
        },
        TestCertificates::shared().server());
    // Built by hand to test the download apart from check(): version, current version, notes, no
    // date, URL and signature.
    Update update{"0.6.0", "0.5.1", "", std::nullopt, server.url("/release.bin"), keys_.sign(release_)};
    std::vector<DownloadEvent> events;
    auto installed = runtime_.block_on(Updater(settings(server), client())
                                           .download_and_install(update, program_, [&](auto& event) {
                                             events.push_back(event);
                                           }));
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(read_file(program_), release);
    struct stat info {};
    ASSERT_EQ(::stat(program_.c_str(), &info), 0);
    // The release file was not made executable, so the installed program must have been given the
    // old program's mode; without execute permission it could not be restarted.
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"tarnwick"});

    // The least a complete download can give is Started, one Progress and Finished.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, DownloadEvent::Kind::Started);
    // A download of unknown length reports no total, so the page's bar stays
    // empty until Finished.
    if (chunked) {
      EXPECT_FALSE(events.front().content_length.has_value());
    } else {
      EXPECT_EQ(events.front().content_length, release.size());
    }
    EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Finished);
    std::uint64_t total = 0;
    for (auto& event : events)
      if (event.kind == DownloadEvent::Kind::Progress) total += event.chunk_length;
    // The chunk lengths have to add up to the 300,011 bytes of the release, or the progress bar
    // would stop short of the end or run past it.
    EXPECT_EQ(total, release.size());
  }
}

TEST_F(UpdaterTest, AnUpdateThatDoesNotVerifyIsNeverInstalled) {
  std::string release = read_file(release_);
  // Set for each case and read by the server's handler through a reference.
  std::string served;
  LoopbackServer server([&](const ServerRequest&) { return Reply::text(200, served); },
                        TestCertificates::shared().server());
  auto other_bytes = dir_.path() / "other.bin";
  write_file(other_bytes, "some other release");
  std::string good = keys_.sign(release_);
  auto forged_comment = [&] {
    auto file = text::base64_decode(good).value();
    // The newline in front matters: "trusted comment:" also occurs inside the file's first line,
    // "untrusted comment:". Only this text is changed, so the signature over the file still
    // matches, and it is the global signature, which also covers the trusted comment, that must
    // expose the change.
    auto at = file.find("\ntrusted comment: tarnwick 0.6.0");
    file.replace(at, std::string("\ntrusted comment: tarnwick 0.6.0").size(),
                 "\ntrusted comment: tarnwick 9.9.9");
    return text::base64_encode(file);
  }();

  struct Case {
    const char* name;
    std::string bytes;
    std::string signature;
    std::string error;
  };
  std::string tampered = release;
  // Flips the lowest bit of one byte, turning an 'n' into an 'o'. The length stays the same, so a
  // check of the size alone would not notice.
  tampered[1000] ^= 1;
  for (const Case& c : std::vector<Case>{
           {"tampered file", tampered, good,
            "signature verification failed: the file does not match its signature"},
           {"wrong key", release, other_keys_.sign(release_),
            "signature verification failed: signed with another key"},
           {"signature over other bytes", release, keys_.sign(other_bytes),
            "signature verification failed: the file does not match its signature"},
           {"trusted comment changed", release, forged_comment,
            "signature verification failed: the trusted comment does not match"},
           {"not a signature", release, text::base64_encode("hello"),
            "invalid signature: expected four lines: comment, signature, trusted comment, "
            "global signature"}}) {
    served = c.bytes;
    // Goes past check() with a well-formed offer, so what decides the outcome is the pair of bytes
    // and signature.
    Update update{"0.6.0", "0.5.1", "", std::nullopt, server.url("/r"), c.signature};
    auto installed = runtime_.block_on(
        Updater(settings(server), client()).download_and_install(update, program_, [](auto&) {}));
    ASSERT_FALSE(installed.has_value()) << c.name;
    EXPECT_EQ(installed.error(), c.error) << c.name;
    // Besides the error, the old program must be intact and, by the next check, no partly written
    // file may be left beside it.
    EXPECT_EQ(read_file(program_), "old program") << c.name;
    EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"tarnwick"}) << c.name;
  }
}

// The manifest's version is not signed, the trusted comment is: a release
// installs only under the version its comment names, the version number the
// manifest offers without a leading "v".
TEST_F(UpdaterTest, OnlyAReleaseSignedForTheOfferedVersionInstalls) {
  std::string release = read_file(release_);
  std::string signature;
  std::string manifest_version;
  std::string release_url;
  LoopbackServer server(
      [&](const ServerRequest& request) {
        // One server plays both parts: /r gives the release, and other paths give the manifest.
        // The doubled braces below are how fmt writes a single brace.
        if (request.target == "/r") return Reply::text(200, release, "application/octet-stream");
        return Reply::json(200, fmt::format(R"({{"version":"{}","url":"{}","signature":"{}"}})", manifest_version,
                                            release_url, signature));
      },
      TestCertificates::shared().server());
  // The port is known only once the server exists, so the handler takes the URL by reference and
  // it is filled in here, before the first request.
  release_url = server.url("/r");
  struct Case {
    const char* manifest_version;
    const char* comment;
    bool installs;
  };
  // The comment has to be exactly "tarnwick " followed by the version number. A bare "9.9.9",
  // extra words after it and a "v" in the comment are refused. A "v" in the manifest is dropped
  // first, so "v9.9.9" is satisfied by "tarnwick 9.9.9".
  for (const Case& c : std::vector<Case>{{"9.9.9", "tarnwick 0.1.0", false},
                                         {"9.9.9", "9.9.9", false},
                                         {"9.9.9", "tarnwick 9.9.9 (old build)", false},
                                         {"9.9.9", "tarnwick 9.9.9", true},
                                         {"v9.9.9", "tarnwick v9.9.9", false},
                                         {"v9.9.9", "tarnwick 9.9.9", true}}) {
    SCOPED_TRACE(fmt::format("{} signed as {}", c.manifest_version, c.comment));
    write_file(program_, "old program");
    manifest_version = c.manifest_version;
    // The release bytes and the key stay the same in all rows, so the signature itself is good and
    // the comment alone decides.
    signature = keys_.sign(release_, c.comment);
    Updater updater(settings(server), client());
    auto found = runtime_.block_on(updater.check());
    // The check succeeds even for rows that must not install: the mismatch is found during the
    // install, once the signature has been handled.
    ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "no update" : found.error());
    auto installed = runtime_.block_on(updater.download_and_install(**found, program_, [](auto&) {}));
    if (c.installs) {
      ASSERT_TRUE(installed.has_value()) << installed.error();
      EXPECT_EQ(read_file(program_), release);
    } else {
      ASSERT_FALSE(installed.has_value());
      // The message quotes the comment as signed but gives the offered version without its "v", so
      // one text fits both spellings in the manifest.
      EXPECT_EQ(installed.error(), fmt::format("signature verification failed: the release is signed as \"{}\", "
                                               "not as version 9.9.9",
                                               c.comment));
      EXPECT_EQ(read_file(program_), "old program");
    }
    EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"tarnwick"});
  }
}

// "Install & restart" as the window does it: the old program installs the new
// one over itself and restarts; what starts is the new one.
TEST_F(UpdaterTest, TheRestartAfterAnInstallRunsTheNewProgram) {
  const auto probes = test::binary_dir() / "tests/updater";
  // The installed program is now a real executable that prints 0.5.1 and updates itself; the
  // release is the same program built to print 0.6.0.
  std::filesystem::copy_file(probes / "tw_update_probe_0_5_1", program_,
                             std::filesystem::copy_options::overwrite_existing);
  const auto release = dir_.path() / "release-0.6.0";
  std::filesystem::copy_file(probes / "tw_update_probe_0_6_0", release);
  const std::string signature = keys_.sign(release);
  const std::string served = read_file(release);
  // Atomic because the handler's increments are not made by the test's own code, which is blocked
  // in the shell command meanwhile.
  std::atomic<int> checks = 0;
  LoopbackServer server(
      [&](const ServerRequest& request) {
        if (!request.target.starts_with("/api/")) return Reply::text(200, served, "application/octet-stream");
        // Offered once, so that a restart of the old program cannot loop.
        if (checks++ > 0) return Reply::text(204, "");
        // The download URL is built from the Host header of the request, so it names the server
        // with the port the probe has just used.
        return Reply::json(200, R"({"version":"0.6.0","url":"https://)" + request.header("Host").value_or("") +
                                    R"(/release","signature":")" + signature + R"("})");
      },
      TestCertificates::shared().server());

  std::string output;
  // The quotes keep the shell from splitting or expanding the arguments. The probe needs exactly
  // these three after its own name and exits with 2 otherwise.
  const int status =
      test::run_shell(fmt::format("'{}' '{}' '{}' '{}'", program_.string(), settings(server).endpoint, keys_.pubkey(),
                                  TestCertificates::shared().ca_file().string()),
                      output);
  // The old probe returns 1 if its restart call comes back, so 0 means that the restart took over.
  // The new program then asks once more, gets a 204 and ends with 0.
  EXPECT_EQ(status, 0);
  // One line per start, in order: the old program printed its version before updating, and the new
  // one printed its own after the restart.
  EXPECT_EQ(output, "0.5.1\n0.6.0\n");
  EXPECT_EQ(read_file(program_), served);
  EXPECT_EQ(install_dir_entries(), std::vector<std::string>{"tarnwick"});
}

TEST(MinisignTest, LegacySignaturesOverTheBytesVerifyToo) {
  test::TempDir dir;
  KeyPair keys(dir.path() / "keys");
  auto file = dir.path() / "data";
  write_file(file, "legacy signed data");
  auto key = parse_public_key(keys.pubkey()).value();
  // The legacy form signs the file's bytes directly, while the default form signs a hash of them.
  // The parser has to tell the two apart, because verify() must then check the matching input.
  auto signature = parse_signature(keys.sign(file, "tarnwick 0.6.0", /*legacy=*/true)).value();
  EXPECT_FALSE(signature.prehashed);
  EXPECT_TRUE(verify(key, signature, "legacy signed data").has_value());
  // A single changed letter has to fail, which shows that the legacy path really compares the
  // content.
  EXPECT_FALSE(verify(key, signature, "legacy signed datA").has_value());
  // The key file itself (not its base64) is accepted as well.
  EXPECT_TRUE(parse_public_key(read_file(dir.path() / "keys" / "key.pub")).has_value());
  // The outer encoding is accepted and the refusal concerns the key line inside it, so the message
  // tells the two layers apart.
  EXPECT_EQ(parse_public_key("dW50cnVzdGVkIGNvbW1lbnQ6IHgKYWJj").error(),
            "invalid public key: the key line is not base64");
}

TEST(MinisignTest, TheBuiltInKeyAndEndpointAreUsable) {
  EXPECT_TRUE(parse_public_key(kBuildPubkey).has_value());
  EXPECT_EQ(kBuildPubkey.size(), 152u);
  // The updater refuses an endpoint that is not https, so a build with another scheme could not
  // check for updates at all.
  EXPECT_TRUE(kBuildEndpoint.starts_with("https://"));
  // The placeholders have to reach the program unfilled, since they are replaced at each check.
  EXPECT_TRUE(kBuildEndpoint.ends_with("/api/updater/{{target}}/{{arch}}/{{current_version}}"));
}

TEST(VersionTest, NewerFollowsSemanticVersioning) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // Parts are compared as numbers, not as text: 0.10.0 is above 0.9.9, and rc.10 is above rc.9. A
  // pre-release ranks below its release, alpha below beta, and build data after "+" is ignored,
  // which makes 0.5.1+build.7 equal to 0.5.1 and so not newer.
  for (auto c : std::vector<Case>{{"0.5.2", "0.5.1", true},
                                  {"0.10.0", "0.9.9", true},
                                  {"v1.0.0", "0.5.1", true},
                                  {"0.5.1", "0.5.1", false},
                                  {"0.5.0", "0.5.1", false},
                                  {"0.5.1-rc.1", "0.5.1", false},
                                  {"0.5.1", "0.5.1-rc.1", true},
                                  {"0.5.1-rc.10", "0.5.1-rc.9", true},
                                  {"0.5.1-beta", "0.5.1-alpha", true},
                                  {"0.5.1+build.7", "0.5.1", false}}) {
    EXPECT_EQ(is_newer_version(c.candidate, c.current).value(), c.newer)
        << c.candidate << " vs " << c.current;
  }
  // An incomplete or non-numeric version is an error, kept apart from "not newer", so a malformed
  // version is not mistaken for being up to date.
  EXPECT_FALSE(is_newer_version("1.2", "0.5.1").has_value());
  EXPECT_FALSE(is_newer_version("1.2.x", "0.5.1").has_value());
}

// The page's calls: the update record with its handle, progress as the events
// the dialog reads, and failures as texts with the program left alone.
TEST_F(UpdaterTest, ThePagePluginAnswersByHandleAndReportsProgressAsEvents) {
  std::string release = read_file(release_);
  std::string signature = keys_.sign(release_);
  std::string served = release;
  std::string base;  // the server's own URL, known once it listens
  LoopbackServer server(
      [&](const ServerRequest& request) {
        if (request.target.starts_with("/api/"))
          return Reply::json(200, R"({"version":"0.6.0","notes":"Faster.","url":")" + base +
                                      R"(/release.bin","signature":")" + signature + R"("})");
        return Reply::text(200, served, "application/octet-stream");
      },
      TestCertificates::shared().server());
  // Filled in after the server has started and before the first check; the handler reads it by
  // reference.
  base = server.url("");
  auto made = make_page_plugin(runtime_.executor(), settings(server), program_,
                               TestCertificates::shared().ca_file().string());
  ASSERT_TRUE(made.has_value()) << made.error();
  // Refers into the object that made owns, so made has to outlive its use.
  PagePlugin& plugin = **made;

  auto found = runtime_.block_on(plugin.check());
  ASSERT_TRUE(found.has_value()) << found.error();
  // The manifest gave no date, which must appear as null and not be left out. The first update
  // found gets handle 1, which the calls below pass back.
  EXPECT_EQ(json::write(*found),
            R"({"version":"0.6.0","currentVersion":"0.5.1","body":"Faster.","date":null,"rid":1})");

  std::vector<std::string> events;
  // The event name is the same for each call; the kind of event is inside the payload, which
  // arrives as written JSON.
  auto emit = [&](std::string_view name, std::string payload) {
    EXPECT_EQ(name, "updater:download");
    events.push_back(std::move(payload));
  };
  // Both are refused before an update is looked up or downloaded: the first has no handle, and the
  // second has one that no check gave out.
  for (auto [args, text] : std::vector<std::pair<nlohmann::ordered_json, std::string>>{
           {nlohmann::ordered_json::object(), "missing required key rid"},
           {{{"rid", 7}}, "no such update: check for updates again"}}) {
    auto refused = runtime_.block_on(plugin.download_and_install(args, emit));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), text);
  }

  // The bytes change after the check, while the signature kept under handle 1 is still the one for
  // the untouched release.
  served = "tampered" + release;
  auto tampered = runtime_.block_on(plugin.download_and_install({{"rid", 1}}, emit));
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(read_file(program_), "old program");

  // The same handle is used again without a new check: a failed install must not use it up.
  served = release;
  // The failed attempt may have reported progress before it was refused, and those events would
  // upset the checks on the first one below.
  events.clear();
  auto installed = runtime_.block_on(plugin.download_and_install({{"rid", 1}}, emit));
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(read_file(program_), release);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), R"({"event":"Started","data":{"contentLength":)" + std::to_string(release.size()) + "}}");
  // How the body is split into chunks is not fixed, so the comparison stops before the number.
  EXPECT_TRUE(events[1].starts_with(R"({"event":"Progress","data":{"chunkLength":)")) << events[1];
  EXPECT_EQ(events.back(), R"({"event":"Finished","data":null})");
}

}  // namespace
}  // namespace tarnwick::updater
