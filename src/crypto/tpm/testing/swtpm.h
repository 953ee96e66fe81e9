// A software TPM for tests: swtpm in a temporary folder, optionally
// manufactured by swtpm_setup with an EK certificate (and a platform
// certificate) in NV, issued by a local CA in the same folder. Everything,
// configuration and state included, lives below that folder; stopping the
// TPM removes it.
//
//   auto tpm = tpmtest::Swtpm::Start({});
//   handle = tpm::New({tpm::WithDeviceName((*tpm)->TCTI())});
//   (*tpm)->Tool({"tpm2_getcap", "handles-transient"});
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace klev::tpmtest {

struct SwtpmOptions {
  // Manufacture the TPM with an RSA and an ECC EK, their certificates and a
  // platform certificate.
  bool ekCertificates = true;
  // The PCR banks to activate.
  std::string pcrBanks = "sha1,sha256";
  // Where the TPM listens (its control socket beside it, with ".ctrl"
  // added); empty for "sock" in the TPM's folder. Missing parent folders
  // are made.
  std::string socketPath;
  // Start swtpm at once; when false the TPM is set up and Launch starts it.
  bool launch = true;
};

class Swtpm {
 public:
  static base::Result<std::unique_ptr<Swtpm>> Start(const SwtpmOptions& options);
  ~Swtpm();
  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;

  // The TCTI configuration of the TPM ("swtpm:path=<dir>/sock").
  std::string TCTI() const;
  std::filesystem::path SocketPath() const { return socketPath_.empty() ? dir_ / "sock" : socketPath_; }
  const std::filesystem::path& Dir() const { return dir_; }
  // The local CA's root and the issuer of the EK certificates.
  std::filesystem::path RootCACert() const { return dir_ / "ca" / "swtpm-localca-rootca-cert.pem"; }
  std::filesystem::path IssuerCert() const { return dir_ / "ca" / "issuercert.pem"; }

  // Runs a tpm2-tools program against this TPM; fails when it exits with
  // an error.
  base::Result<std::string> Tool(const std::vector<std::string>& args) const;
  // Transient handles that the TPM holds (tpm2_getcap handles-transient).
  base::Result<std::vector<std::string>> TransientHandles() const;

  // Starts swtpm on the prepared state and waits for its socket.
  base::Error Launch();
  base::Error Stop();

 private:
  explicit Swtpm(std::filesystem::path dir) : dir_(std::move(dir)) {}
  base::Error Setup(const SwtpmOptions& options);

  std::filesystem::path dir_;
  std::filesystem::path socketPath_;
  pid_t pid_ = -1;
};

}  // namespace klev::tpmtest
