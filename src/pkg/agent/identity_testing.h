// For tests of the identity certificate and of the bootstrap: a device
// whose TPM attester runs on a software TPM, reached as the platform's TPM
// with its stores in a temporary folder, beside the CA and attestation CA
// doubles, with the agent's base path in a temporary folder and the CA's
// root installed there.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/kms/uri/uri.h"
#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/swtpm.h"
#include "crypto/x509/testing.h"
#include "pkg/attester/tpm.h"
#include "pkg/klev/klev.h"
#include "testing/cpp/doubles.h"

namespace klev::agent::testing {

class AttestedDevice {
 public:
  // Fails the running test (check HasFatalFailure) when a part cannot start.
  // servers: the doubles to start; the CA and the attestation CA at least.
  explicit AttestedDevice(std::vector<std::string> servers = {"ca", "attca"}) {
    Start(std::move(servers));
  }

  doubles::Suite& Suite() { return *suite_; }
  std::string CAURL() const { return suite_->Info()["ca"]["url"]; }
  std::string Fingerprint() const { return suite_->Info()["ca"]["fingerprint"]; }
  const std::shared_ptr<attester::TPMAttester>& Attester() const { return attester_; }
  // The software TPM's TCTI configuration.
  std::string TCTI() const { return swtpm_->TCTI(); }
  // The folder of the TPM attester's key records.
  std::filesystem::path Records() const { return swtpm_->Dir() / "records"; }

 private:
  void Start(std::vector<std::string> servers) {
    setenv("KLEV_AGENT_PATH", (base_.path() / "agent").c_str(), 1);
    klevca::Init();
    auto tpm = tpmtest::Swtpm::Start({.ekCertificates = false});
    ASSERT_TRUE(tpm.ok()) << tpm.error().Message();
    swtpm_ = std::move(*tpm);
    env_ = std::make_unique<tpmtest::PlatformEnvironment>(*swtpm_, swtpm_->Dir() / "platform");
    auto suite = doubles::Suite::Start({.only = std::move(servers)});
    ASSERT_TRUE(suite.ok()) << suite.error().Message();
    suite_ = std::move(*suite);
    ASSERT_FALSE(klevca::Bootstrap(base::Background(), CAURL(), Fingerprint()));
    uri::ValueMap v{{"name", {"klev-agent-ak"}},
                    {"ak", {"true"}},
                    {"key-scope", {"machine"}},
                    {"attestation-ca-url", {suite_->Info()["attca"]["url"].get<std::string>()}},
                    {"attestation-ca-root", {suite_->Info()["attca"]["root"].get<std::string>()}},
                    {"storage-directory", {Records().string()}}};
    auto a = attester::newTPMAttesterWithSettings({}, uri::New("kms", v).String(), false, {});
    ASSERT_TRUE(a.ok()) << a.error().Message();
    attester_ = *a;
  }

  x509::testing::TempDir base_;
  std::unique_ptr<tpmtest::Swtpm> swtpm_;
  std::unique_ptr<tpmtest::PlatformEnvironment> env_;
  std::unique_ptr<doubles::Suite> suite_;
  std::shared_ptr<attester::TPMAttester> attester_;
};

}  // namespace klev::agent::testing
