// A TPM vendor's EK certificate service for tests: a Python HTTPS server on
// 127.0.0.1 (an ephemeral port) with a CA of its own, both in a folder the
// test gives. It answers GET requests from a table the test sets (by path,
// "*" for any other) and logs the path of every request it gets.
//
//   auto svc = tpmtest::EKService::Start(dir);
//   (*svc)->Answer("/ekcertservice/abc%3D", 200, R"({"certificate":"..."})");
//   attest::SetIntelEKCertServiceHost((*svc)->Host());
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace klev::tpmtest {

class EKService {
 public:
  static base::Result<std::unique_ptr<EKService>> Start(const std::filesystem::path& dir);
  ~EKService();
  EKService(const EKService&) = delete;
  EKService& operator=(const EKService&) = delete;

  // "127.0.0.1:<port>".
  std::string Host() const;
  // The PEM root that the server's certificate chains to.
  std::filesystem::path RootCA() const { return dir_ / "root.pem"; }

  // What a GET of path answers from now on; no answer is a 404.
  base::Error Answer(const std::string& path, int status, const std::string& body);
  // The request paths, in order, as sent (escapes kept).
  base::Result<std::vector<std::string>> Requests() const;
  // Forgets the answers and the requests.
  base::Error Reset();

 private:
  explicit EKService(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace klev::tpmtest
