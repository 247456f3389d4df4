/*
 * Drives the openssl command line to build a small certificate authority and two server
 * certificates, then keeps their paths. The authority has to exist first, because each server
 * certificate is signed with its key. The files live in dir_, so the paths are valid as long as
 * the shared object, which lasts until the process exits.
 */
#include "support/test_certificates.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tarnwick::test {
namespace {

void run(const std::string& command, const std::filesystem::path& log) {
  std::string line = command + " >>'" + log.string() + "' 2>&1";
  // Output of every command is appended to one log, so a failure can be read together with the
  // steps before it.
  if (std::system(line.c_str()) != 0) {
    throw std::runtime_error("openssl failed: " + command + " (see " + log.string() + ")");
  }
}

}  // namespace

const TestCertificates& TestCertificates::shared() {
  // Built on the first call; if the constructor throws, the next call tries again.
  static const TestCertificates certificates;
  return certificates;
}

TestCertificates::TestCertificates() {
  const auto& dir = dir_.path();
  auto log = dir / "openssl.log";
  auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
  constexpr const char* kKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

  ca_file_ = dir / "ca.pem";
  run(fmt::format("openssl req -x509 {} -keyout {} -out {}"
                  " -days 2 -subj '/CN=Tarnwick Test CA' -addext 'basicConstraints=critical,CA:TRUE'"
                  " -addext 'keyUsage=critical,keyCertSign,cRLSign'",
                  kKey, q(dir / "ca.key"), q(ca_file_)),
      log);

  // Makes a key and a signing request, then has the authority sign it. The names go into an
  // extension file handed to the signing step, because `openssl x509 -req` does not copy
  // extensions from the request by default.
  auto issue = [&](const std::string& name, const std::string& common_name,
                   const std::string& alt_names) {
    CertificatePair pair{dir / (name + ".pem"), dir / (name + ".key")};
    auto extensions = dir / (name + ".ext");
    std::ofstream(extensions) << "subjectAltName=" << alt_names
                              << "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                 "extendedKeyUsage=serverAuth\n";
    run(fmt::format("openssl req {} -keyout {} -out {} -subj '/CN={}'", kKey, q(pair.key_file),
                    q(dir / (name + ".csr")), common_name),
        log);
    run("openssl x509 -req -in " + q(dir / (name + ".csr")) + " -CA " + q(ca_file_) + " -CAkey " +
            q(dir / "ca.key") + " -CAcreateserial -days 2 -out " + q(pair.cert_file) +
            " -extfile " + q(extensions),
        log);
    return pair;
  };
  server_ = issue("server", "127.0.0.1", "IP:127.0.0.1,DNS:localhost");
  wrong_name_ = issue("wrong-name", "elsewhere.test", "DNS:elsewhere.test");
}

}  // namespace tarnwick::test
