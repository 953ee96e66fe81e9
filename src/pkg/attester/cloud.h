// The cloud attesters: platform attesters for AWS, GCP and Azure whose
// identity is the software identity under the URI's "agent-path". The first
// certificate is signed with an identity token from the configured CA
// provisioner of the matching cloud kind (which reads the instance's
// identity from the metadata service); later ones are renewals over mutual
// TLS.
//
//   aws:agent-path=/var/lib/klev;instance-id=i-0abc
//   gcp:agent-path=/var/lib/klev;instance-id=4520031799277581759
//   azure:agent-path=/var/lib/klev;instance-id=vm-1;object-id=<oid>
//
// The permanent identifier is "instance-id" (AWS, GCP) or "object-id"
// (Azure). A stored chain whose leaf has expired is signed again with a
// fresh token: renewal over mutual TLS with an expired certificate cannot
// succeed. Identity tokens never reach a log line or a message.
//
// Thread safety: Identity, Public, Sign and CreateCertificateRequest may run
// from several threads (Identity serialises itself, so one instance never
// asks for two tokens at once); Close must not race other calls.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "certificates/authority/provisioner/provisioner.h"
#include "certificates/authority/provisioner/type.h"
#include "pkg/attester/attester.h"
#include "pkg/attester/identity.h"

namespace klev::attester {

// A CA provisioner that issues identity tokens: GetIdentityToken(subject,
// CA URL). Only the AWS, GCP and Azure kinds do.
using identityTokenProvider =
    std::function<base::Result<std::string>(const std::string& subject, const std::string& caURL)>;
std::optional<identityTokenProvider> asIdentityTokenProvider(
    const std::shared_ptr<provisioner::Interface>& p);

class cloudAttester {
 public:
  cloudAttester(slog::Logger logger, std::unique_ptr<softkmsIdentity> km, std::string kms_uri,
                std::string permanent_identifier);

  base::Error Close() { return km_ ? km_->Close() : base::Error(); }
  keys::PublicKey Public() const { return km_->Public(); }
  base::Result<Bytes> Sign(std::span<const uint8_t> digest, const keys::SignerOpts& opts) {
    return km_->Sign(digest, opts);
  }
  base::Result<x509::CertificateRequest> CreateCertificateRequest(
      const std::string& common_name, const std::vector<std::string>& sans) {
    return km_->CreateCertificateRequest(common_name, sans);
  }
  const std::string& PermanentIdentifier() const { return permanent_identifier_; }
  const std::string& URI() const { return kms_uri_; }

  // The shared identity procedure; the context must carry the
  // configuration with its agent section.
  base::Result<Chain> identity(const base::Context& ctx, provisioner::Type expected);

  softkmsIdentity& km() { return *km_; }

 private:
  slog::Logger logger_;
  std::unique_ptr<softkmsIdentity> km_;
  std::string kms_uri_;
  std::string permanent_identifier_;
  std::mutex identity_mu_;  // one Identity at a time
};

// The three kinds: one cloud attester each, with its provisioner kind.
template <provisioner::Type kKind>
class cloudKindAttester final : public PlatformAttester {
 public:
  explicit cloudKindAttester(std::shared_ptr<cloudAttester> a) : a_(std::move(a)) {}

  base::Error Close() override { return a_->Close(); }
  keys::PublicKey Public() const override { return a_->Public(); }
  base::Result<Bytes> Sign(std::span<const uint8_t> digest, const keys::SignerOpts& opts) override {
    return a_->Sign(digest, opts);
  }
  // The endpoint options are not used.
  base::Result<x509::CertificateRequest> CreateCertificateRequest(
      const std::string& common_name, const std::vector<std::string>& sans,
      const std::vector<options::EndpointOption>&) override {
    return a_->CreateCertificateRequest(common_name, sans);
  }
  std::string PermanentIdentifier() const override { return a_->PermanentIdentifier(); }
  std::string URI() const override { return a_->URI(); }
  base::Result<Chain> Identity(const base::Context& ctx) override { return a_->identity(ctx, kKind); }

  cloudAttester& cloud() { return *a_; }

 private:
  std::shared_ptr<cloudAttester> a_;
};

using AWSAttester = cloudKindAttester<provisioner::Type::AWS>;
using GCPAttester = cloudKindAttester<provisioner::Type::GCP>;
using AzureAttester = cloudKindAttester<provisioner::Type::Azure>;

}  // namespace klev::attester
