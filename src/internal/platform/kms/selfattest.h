// The self-attestation client: gets a certificate chain for a key that its
// key store cannot attest by itself. It makes a self-signed certificate for
// the key, sends it with a fresh key name to the attestation service over
// HTTPS, receives a credential sealed to the key in the TPM 2.0 credential
// protection form, unseals it with the key, and trades the secret for the
// chain. The credential store makes it only for the macOS key back end,
// which this platform's key manager never offers; it is ready for it.
//
//   KLEV_ASSIGN_OR_RETURN(auto client, newSelfAttestationClient(ctx, uri));
//   auto chain = client->Attest(apiv1::NewAttestSignerContext(ctx, signer));
//
// The client holds no mutable state; concurrent Attest calls share only the
// transport, which is safe for that.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "crypto/keys/keys.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/x509/url.h"
#include "crypto/x509/x509.h"
#include "vistrolix/httpware/httpware.h"

namespace klev::platformkms {

// The maker's attestation service.
inline constexpr std::string_view kDefaultAttestationCAURL = "https://attestation.kestrilon.com/1.0";
inline constexpr uint8_t kSelfAttestVersion = 1;

// What the service answers to a self-attestation request: a TPM2B that
// holds an ID object, and a TPM2B with the encrypted seed.
struct selfAttestationResponse {
  keys::Bytes Credential;
  keys::Bytes Secret;
};

class selfAttestationClient final : public apiv1::AttestationClient {
 public:
  selfAttestationClient(x509::URL base, httpware::TransportPtr client)
      : attestationCABaseURL(std::move(base)), client(std::move(client)) {}

  // The chain, leaf first, for the signer the context carries
  // (apiv1::NewAttestSignerContext).
  base::Result<std::vector<x509::Certificate>> Attest(const base::Context& ctx) override;

  base::Result<selfAttestationResponse> attest(const base::Context& ctx,
                                               const x509::Certificate& cert,
                                               const keys::Bytes& akName) const;
  base::Result<std::vector<x509::Certificate>> secret(const base::Context& ctx,
                                                      const keys::Bytes& secret) const;
  // The base URL with the path element appended.
  std::string endpoint(std::string_view element) const;

  const x509::URL attestationCABaseURL;
  const httpware::TransportPtr client;
};

// From the key-manager URI: "attestation-ca-url" (else the maker's
// service), "attestation-ca-root" (a PEM file whose certificates are the
// only trusted roots; else the system's) and "attestation-ca-insecure"
// (no verification of the service; development builds only, with a
// warning each time). TLS 1.2 at least.
base::Result<std::shared_ptr<selfAttestationClient>> newSelfAttestationClient(
    const base::Context& ctx, const uri::URI& u);
// The same for a build of the given version.
base::Result<std::shared_ptr<selfAttestationClient>> newSelfAttestationClientFor(
    const base::Context& ctx, const uri::URI& u, std::string_view version);

// The request bodies: HTML-escaped JSON ending in a line feed.
std::string selfAttestationRequestBody(const keys::Bytes& akCert, const keys::Bytes& akName);
std::string selfAttestationSecretRequestBody(const keys::Bytes& secret);

// "urn:ak:sha256:" and the base64 SHA-256 of the key's PKIX DER.
base::Result<x509::URL> generatePermanentIdentifier(const keys::PublicKey& pub);
// 0x000B and the SHA-256 of 64 random bytes.
base::Result<keys::Bytes> createAKName();
// Unseals the credential with the signer's key: the seed by RSA-OAEP or
// ECDH and KDFe, then the HMAC checked before AES-128-CFB decryption.
base::Result<keys::Bytes> parseSelfAttestationResponse(const selfAttestationResponse& resp,
                                                       keys::Signer& signer,
                                                       const keys::Bytes& akName);

}  // namespace klev::platformkms
