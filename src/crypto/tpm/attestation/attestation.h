// The attestation-CA client: has an attestation key (AK) certified by an
// attestation CA through credential activation. The client sends the EK
// with its certificate and the AK's attestation parameters to "attest",
// activates the credential the CA answers (only the TPM holding both keys
// can), and sends the secret to "secret", which answers the AK's
// certificate chain.
//
//   KLEV_ASSIGN_OR_RETURN(auto client, attestation::NewClient(url, {
//       attestation::WithRootsFile(rootsPath)}));
//   KLEV_ASSIGN_OR_RETURN(auto chain, client->Attest(ctx, *tpm, ek, ak));
//
// A Client is immutable once made; several Attest calls may run on it at
// once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "attest/attest.h"
#include "base/context.h"
#include "base/result.h"
#include "crypto/tlsutil/tls.h"
#include "crypto/tpm/ak.h"
#include "crypto/tpm/ek.h"
#include "crypto/tpm/tpm.h"
#include "crypto/x509/url.h"
#include "vistrolix/httpware/httpware.h"

namespace klev::attestation {

using Bytes = std::vector<uint8_t>;

inline constexpr const char* kUserAgent = "klev-attestation-http-client/1.0";
inline constexpr std::chrono::seconds kRequestTimeout{10};

// A request id for both requests of an Attest; without one every request
// gets a new random id.
inline const base::ContextKey<std::string> kRequestIDKey{"attestation.requestID"};

struct Options {
  // None means the system's roots.
  std::shared_ptr<tlsutil::CertPool> rootCAs;
  bool insecure = false;
};
using Option = std::function<base::Error(Options&)>;

// Trusts only the certificates of a PEM file; an empty path changes
// nothing.
Option WithRootsFile(std::string path);
// Leaves the attestation CA's certificate unchecked. Only development
// builds (without a version stamp) accept it: anyone on the path could
// otherwise hand out AK certificates.
Option WithInsecure();
// WithInsecure as a build of the given version sees it.
Option withInsecureFor(std::string_view version);

// What Attest needs of an attestation key: its attestation parameters and
// credential activation, each opening the TPM on its own.
class AttestationKey {
 public:
  virtual ~AttestationKey() = default;
  virtual base::Result<attest::AttestationParameters> AttestationParameters(
      const base::Context& ctx) = 0;
  virtual base::Result<Bytes> ActivateCredential(const base::Context& ctx,
                                                 const attest::EncryptedCredential& credential) = 0;
};

// The wire records.
struct tpmInfo {
  int Version = 2;
  std::string Manufacturer;
  std::string Model;
  std::string FirmwareVersion;
};
struct attestationRequest {
  tpmInfo TPMInfo;
  Bytes EK;
  std::vector<Bytes> EKCerts;
  Bytes AKCert;  // never set
  attest::AttestationParameters Params;
};
struct attestationResponse {
  Bytes Credential;
  Bytes Secret;
};
struct secretRequest {
  Bytes Secret;
};
struct secretResponse {
  std::vector<Bytes> Chain;
};

// Members in their order, empty ones left out, bytes in padded base64.
nlohmann::ordered_json ToJSON(const attestationRequest& r);
nlohmann::ordered_json ToJSON(const secretRequest& r);
// The first JSON value of a body; other members are ignored.
base::Result<attestationResponse> ParseAttestationResponse(std::string_view body);
base::Result<secretResponse> ParseSecretResponse(std::string_view body);

class Client {
 public:
  // The base URL of the attestation CA; the caller refuses an empty one.
  static base::Result<std::shared_ptr<Client>> New(std::string_view baseURL,
                                                   const std::vector<Option>& options = {});

  // The AK's certificate chain, leaf first.
  base::Result<std::vector<attest::Certificate>> Attest(const base::Context& ctx, tpm::TPM& t,
                                                        const tpm::EK& ek, AttestationKey& ak);

  // The same for an AK of the handle.
  base::Result<std::vector<attest::Certificate>> Attest(const base::Context& ctx, tpm::TPM& t,
                                                        const tpm::EK& ek, tpm::AK& ak);

  // The two exchanges.
  base::Result<attestationResponse> attest(const base::Context& ctx,
                                           const attestationRequest& req) const;
  base::Result<secretResponse> secret(const base::Context& ctx, const secretRequest& req) const;

  // The base URL with the path element joined to its path.
  std::string endpoint(std::string_view element) const;

 private:
  Client(x509::URL base, httpware::TransportPtr transport)
      : base_(std::move(base)), transport_(std::move(transport)) {}
  base::Result<httpware::Response> post(const base::Context& ctx, const std::string& url,
                                        const std::string& body) const;

  x509::URL base_;
  httpware::TransportPtr transport_;
};

// Client::New.
inline base::Result<std::shared_ptr<Client>> NewClient(std::string_view baseURL,
                                                       const std::vector<Option>& options = {}) {
  return Client::New(baseURL, options);
}

}  // namespace klev::attestation
