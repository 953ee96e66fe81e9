// Cloud instance identities: the identity document or token that the cloud
// provider signs, checked against the provider's keys, reduced to the facts
// the signature vouches for.
//
//   auto id = environment::GetCloudIdentity(metadata->Provider);
//
// AWS: the AWS provisioner kind's token (HMAC-SHA-256 keyed by the
// document's signature) carries the document; the document's RSA
// signature is checked against the carried EC2 certificates. GCP: the
// metadata server's identity token, checked against Google's key set.
// Azure: a managed-identity access token, checked against the key set that
// Microsoft's OpenID configuration names, for the resource of the
// machine's Azure cloud. Neither tokens nor documents are ever logged.
//
// Thread-safety: a CloudIdentityReader is safe from any thread. Each
// preparation (the certificates, each key store) runs once, on first use,
// and keeps its outcome for the reader's life; other callers wait for it.
// GetCloudIdentity uses one process-wide reader built from GetSettings()
// on first use.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "certificates/authority/provisioner/cloud.h"
#include "crypto/jose/jose.h"
#include "crypto/x509/x509.h"
#include "pkg/clock/clock.h"
#include "pkg/environment/keystore.h"
#include "pkg/environment/metadata.h"
#include "pkg/environment/settings.h"

namespace klev::environment {

// Every member empty when the provider does not give it.
struct CloudIdentity {
  std::string AccountID;
  std::string InstanceID;
  std::string Region;
  std::string AzureObjectID;

  friend bool operator==(const CloudIdentity&, const CloudIdentity&) = default;
};

// The member, or empty text without a record.
std::string GetAzureObjectID(const CloudIdentity* id);

// The token records (their JSON forms are the provisioner kinds').
using awsInstanceIdentityDocument = provisioner::awsInstanceIdentityDocument;
using gcpGooglePayload = provisioner::gcpGooglePayload;
using azureInstanceIdentityDocument = provisioner::azurePayload;
using azureIdentityToken = provisioner::azureIdentityToken;

struct openIDConfiguration {
  std::string Issuer;   // "issuer"
  std::string JWKSURI;  // "jwks_uri"
  // "issuer cannot be empty", then "jwks_uri cannot be empty".
  base::Error Validate() const;
};

// Adds the token's offending claim to a claim-validation error: the issuer,
// subject or id quoted, the audience list, or the time that failed.
base::Error contextualizeError(const base::Error& err, const jose::Claims& claims);

class CloudIdentityReader {
 public:
  explicit CloudIdentityReader(Settings settings,
                               std::shared_ptr<const clock::Clock> clk = clock::New());

  // Fails with "cloud provider %q identity document retrieval currently not
  // supported" for DigitalOcean, Hetzner and any other name.
  base::Result<CloudIdentity> GetCloudIdentity(const CloudProvider& provider);

  base::Result<awsInstanceIdentityDocument> getAWSInstanceIdentityDocument();
  base::Result<gcpGooglePayload> getGCPInstanceIdentityDocument();
  base::Result<azureInstanceIdentityDocument> getAzureInstanceIdentityDocument();

  // The environment name kept once read; read from url otherwise.
  base::Result<std::string> getAzureEnvironment(const std::string& url);
  base::Result<std::string> getAzureIdentityToken(const std::string& url,
                                                  const std::string& resource);
  // Tries each issuer pattern in order.
  base::Error validateClaims(const azureInstanceIdentityDocument& doc, const jose::Claims& claims);

  // The kept Azure environment name and chosen resource.
  std::string azureEnvironment() const;
  std::string azureResource() const;

 private:
  base::Error readCertificates();
  base::Error checkSignature(std::span<const uint8_t> document,
                             std::span<const uint8_t> signature) const;
  base::Error prepareGCP();
  base::Error prepareAzure();
  httpware::TransportPtr Client() const;

  const Settings settings_;
  const std::shared_ptr<const clock::Clock> clock_;

  std::once_flag certificates_once_;
  base::Error certificates_err_;
  std::vector<x509::Certificate> certificates_;

  std::once_flag gcp_once_;
  base::Error gcp_err_;
  std::unique_ptr<keyStore> gcp_keys_;

  std::once_flag azure_once_;
  base::Error azure_err_;
  std::unique_ptr<keyStore> azure_keys_;

  mutable std::mutex azure_mu_;
  std::string azure_environment_;
  std::string azure_resource_;
};

// GetCloudIdentity of the process-wide reader.
base::Result<CloudIdentity> GetCloudIdentity(const CloudProvider& provider);

}  // namespace klev::environment
