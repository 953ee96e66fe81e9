// The machine-id attester: a platform attester whose identity is the
// software identity under the URI's "agent-path", first certified with the
// one-time token the URI carries ("ott"), renewed afterwards; its permanent
// identifier is the URI's "machine-id".
//
//   machineid:agent-path=/var/lib/klev;machine-id=<id>;ott=<token>
//
// The token is a secret: it is kept apart, URI() and every message show the
// URI without it, and it is sent only while the identity has no chain.
//
// Thread safety: Identity, Public, Sign and CreateCertificateRequest may
// run from several threads (Identity serialises itself, so one token is
// never sent twice); Close must not race other calls.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/attester/attester.h"
#include "pkg/attester/identity.h"

namespace klev::attester {

class machineIDAttester final : public PlatformAttester {
 public:
  machineIDAttester(std::unique_ptr<softkmsIdentity> km, std::string kms_uri,
                    std::string permanent_identifier, std::string ott);

  base::Error Close() override { return km_->Close(); }
  keys::PublicKey Public() const override { return km_->Public(); }
  base::Result<Bytes> Sign(std::span<const uint8_t> digest, const keys::SignerOpts& opts) override {
    return km_->Sign(digest, opts);
  }
  // The common name and SANs; the endpoint options are not used.
  base::Result<x509::CertificateRequest> CreateCertificateRequest(
      const std::string& common_name, const std::vector<std::string>& sans,
      const std::vector<options::EndpointOption>& opts) override;
  std::string PermanentIdentifier() const override { return permanent_identifier_; }
  std::string URI() const override { return kms_uri_; }

  // Renews the chain when the identity holds one; otherwise has a request
  // for the machine id (with the context's host SAN) signed with the token.
  // The context must carry the configuration with its agent section.
  base::Result<Chain> Identity(const base::Context& ctx) override;

  softkmsIdentity& identity() { return *km_; }

 private:
  std::unique_ptr<softkmsIdentity> km_;
  std::string kms_uri_;  // without the token
  std::string permanent_identifier_;
  std::string ott_;
  std::mutex identity_mu_;  // one Identity at a time
};

// The URI text without its "ott" pairs and query values.
std::string redactOTT(std::string_view kuri);
// The error with every copy of kuri in its text shown redacted; the cause
// stays reachable for matching.
base::Error redactOTTError(const base::Error& err, std::string_view kuri);

}  // namespace klev::attester
