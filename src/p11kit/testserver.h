// A test server for real PKCS#11 clients: RSA 2048, P-256 and P-384 keys
// with certificates issued by a P-256 CA, all made by the openssl CLI as PEM
// files in a folder, served by a fixed Handler on a UNIX socket there.
//
// Slot 1 "Endpoints" holds, per key, its certificate, public key and
// private key labelled "rsa", "p256" and "p384" (the P-384 certificate has
// no subject key identifier); slot 2 "Issuers" holds the CA certificate.
//
// This header names no p11kit type, so that a client built on pkcs11.h can
// include it: the two spell the PKCS#11 constants differently.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace klev::p11kit::testing {

class FixtureServer {
 public:
  // Makes the keys and certificates in dir and starts serving dir/p11.sock.
  static base::Result<std::unique_ptr<FixtureServer>> Start(const std::filesystem::path& dir);
  ~FixtureServer();

  const std::filesystem::path& dir() const { return dir_; }
  // The value for P11_KIT_SERVER_ADDRESS.
  std::string address() const { return "unix:path=" + (dir_ / "p11.sock").string(); }
  // What Handle returned for each connection that ended so far.
  std::vector<std::string> results() const;

 private:
  struct Impl;
  FixtureServer() = default;
  std::filesystem::path dir_;
  std::unique_ptr<Impl> impl_;
};

// The path of Debian's p11-kit-client.so.
std::string ClientModulePath();

// Runs a program (found on PATH) to its end, with extra environment
// variables; the exit code and what it wrote.
struct Output {
  int exitCode = -1;
  std::string out, err;
};
base::Result<Output> RunProgram(const std::vector<std::string>& argv,
                                const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace klev::p11kit::testing
