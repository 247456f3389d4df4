// A throw-away certificate authority and server certificates, made at run
// time with the openssl command-line tool in a temporary directory.
#pragma once

#include <filesystem>
#include <memory>

#include "support/temp_dir.hpp"

namespace tarnwick::test {

struct CertificatePair {
  std::filesystem::path cert_file;  // PEM
  std::filesystem::path key_file;   // PEM, unencrypted
};

class TestCertificates {
 public:
  // Made once per test process; throws std::runtime_error when openssl fails.
  static const TestCertificates& shared();

  // The CA that signed both server certificates; trust it to accept them.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // Valid for 127.0.0.1 and localhost.
  const CertificatePair& server() const { return server_; }
  // Signed by the same CA but only valid for "elsewhere.test".
  const CertificatePair& wrong_name() const { return wrong_name_; }

 private:
  TestCertificates();
  TempDir dir_;
  std::filesystem::path ca_file_;
  CertificatePair server_;
  CertificatePair wrong_name_;
};

}  // namespace tarnwick::test
