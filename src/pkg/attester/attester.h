// Attesters: the device's identity. An attester holds the key that proves
// which machine the agent runs on, builds certificate requests for it,
// signs with it and, for device attestation, produces the attestation
// object of an ACME "device-attest-01" challenge.
//
//   KLEV_ASSIGN_OR_RETURN(auto a, attester::New("machineid:agent-path=/var/lib/a;...",
//                                               {attester::WithLogger(log)}));
//   if (auto* p = dynamic_cast<attester::PlatformAttester*>(a.get())) chain = p->Identity(ctx);
//
// The kind of an attester follows from the scheme of its key-manager URI
// (GetType). Each kind lives in its own file of this package; the shared
// parts are here: the interfaces, the certificate request every kind
// builds (CreateCertificateRequest), the attestation object (Attest) and
// the readers of the configuration a context carries.
//
// The free functions are safe from any thread. Each attester kind says in
// its own header which of its calls are.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/result.h"
#include "crypto/keys/keys.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/x509/x509.h"
#include "pkg/options/options.h"
#include "slog/logger.h"

namespace klev::attester {

using Bytes = std::vector<uint8_t>;
// A certificate chain, leaf first.
using Chain = std::vector<x509::Certificate>;

// The kind of an attester.
enum class Type : int {
  kTPM = 1,
  kKlev = 2,
  kAWS = 3,
  kGCP = 4,
  kAzure = 5,
  kMachineID = 6,
  kPlatformKMS = 7,
};
// "TPM", "Klev", "AWS", "GCP", "Azure", "MachineID", "PlatformKMS";
// "Type(%d)" for any other value.
std::string String(Type t);
void FormatValue(std::string& out, const base::FormatSpec& spec, Type t);

// No attested key of the endpoint exists; the endpoint manager then runs a
// new order.
inline const base::Error ErrNoResumableEndpointKey = base::New("no resumable endpoint key");

// ---------------------------------------------------------------------------
// Interfaces. An attester is a signer (Public and Sign), so it serves as a
// TLS client key or a token signer wherever one is expected.

class Attester : public keys::Signer {
 public:
  virtual base::Error Close() = 0;
  virtual base::Result<x509::CertificateRequest> CreateCertificateRequest(
      const std::string& common_name, const std::vector<std::string>& sans,
      const std::vector<options::EndpointOption>& opts) = 0;
  virtual std::string PermanentIdentifier() const = 0;
  // The key-manager URI the attester was built from, without secrets.
  virtual std::string URI() const = 0;
};

// Deletes the keys that the attester created.
class CleanupAttester : public virtual Attester {
 public:
  virtual base::Error Cleanup(const base::Context& ctx) = 0;
};

// An attester whose identity key outlives the process: the boot's clean-up
// leaves the key that the stored identity certificate names, and the
// attester signs with it again, so that what the agent signs with its
// identity (one-time tokens of x5c endpoints) goes on while no new
// identity can be had. Storing a new identity removes the kept key.
class IdentityKeyAttester : public virtual CleanupAttester {
 public:
  // Cleanup, but for the keys named in keep.
  virtual base::Error CleanupKeeping(const base::Context& ctx,
                                     const std::vector<std::string>& keep) = 0;
  // Takes up the identity key keyName, which must hold public, as the
  // attester's own signer.
  virtual base::Error ResumeIdentity(const base::Context& ctx, const std::string& keyName,
                                     const keys::PublicKey& public_key) = 0;
};

// A further key of the attester's key store.
class CreateSignerAttester : public virtual Attester {
 public:
  virtual base::Result<std::shared_ptr<keys::Signer>> CreateSigner(const std::string& name) = 0;
  // Deletes the key CreateSigner made under name, once nothing will sign
  // with it (a login the service refused); a key that is gone already is
  // no error.
  virtual base::Error DeleteSigner(const base::Context& ctx, const std::string& name) = 0;
};

class DeviceAttester : public virtual Attester {
 public:
  // The base64url attestation object for an ACME key authorization.
  virtual base::Result<std::string> Attest(const Bytes& key_authorization,
                                           const std::vector<options::EndpointOption>& opts) = 0;
};

// A signer of an endpoint's key and the name of that key.
struct EndpointSigner {
  std::shared_ptr<keys::Signer> signer;
  std::string key_name;
};

// What the endpoint manager asks of a device attester beside Attest.
class EndpointAttester : public virtual DeviceAttester {
 public:
  // The signer that Attest recorded for the endpoint; none and an empty
  // name when there is none.
  virtual EndpointSigner GetEndpointSigner(const std::string& endpoint_id) = 0;
  virtual base::Result<EndpointSigner> ResumeEndpointCredential(
      const base::Context& ctx, const std::string& endpoint_id, const std::string& endpoint_name,
      const keys::PublicKey& public_key) = 0;
  virtual std::string StableEndpointKeyName(const std::string& endpoint_name,
                                            const std::string& endpoint_id) = 0;
};

// An identity whose certificate comes from the platform (a cloud instance
// identity, a machine id with a one-time token).
class PlatformAttester : public virtual Attester {
 public:
  // The identity chain: signed the first time, renewed afterwards.
  virtual base::Result<Chain> Identity(const base::Context& ctx) = 0;
};

// What an attesting key manager must offer: a key manager that also
// answers CreateAttestation.
class KMSAttester {
 public:
  virtual ~KMSAttester() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<apiv1::CreateAttestationResponse> CreateAttestation(
      const apiv1::CreateAttestationRequest& req) = 0;
  virtual base::Result<apiv1::CreateKeyResponse> CreateKey(const apiv1::CreateKeyRequest& req) = 0;
  virtual base::Result<std::shared_ptr<keys::Signer>> CreateSigner(
      const apiv1::CreateSignerRequest& req) = 0;
  virtual base::Result<apiv1::PublicKey> GetPublicKey(const apiv1::GetPublicKeyRequest& req) = 0;
};

// The KMSAttester view of a key manager; null when it does not attest.
std::unique_ptr<KMSAttester> AsKMSAttester(std::shared_ptr<apiv1::KeyManager> km);

// ---------------------------------------------------------------------------
// The factory.

// What New's options set.
struct anchor {
  slog::Logger logger;  // default: the process's logger with "logger"="attester"
  bool skipAttest = false;
  base::Context ctx;    // default: the background context
};
using Option = std::function<void(anchor&)>;

Option WithLogger(slog::Logger logger);
// Builds a TPM attester without repairing or attesting its attestation
// key (reset and registration).
Option WithSkipAttestation();
// The context that bounds the attester's waits for the attestation CA (the
// TPM attester's approval back-off, at construction and in each Attest):
// the agent passes its own, so that a stop ends a wait at once.
Option WithContext(base::Context ctx);

// The attester of the URI's kind. Constructor errors come back unchanged;
// an undeterminable kind fails with "failed determining attester type: %w".
base::Result<std::shared_ptr<Attester>> New(const std::string& kuri,
                                            const std::vector<Option>& opts = {});

// The kind of a key-manager URI by its scheme (any letter case): "tpmkms",
// "yubikey", "aws", "gcp", "azure", "machineid", "kms".
base::Result<Type> GetType(std::string_view kuri);

// The device's permanent identifier as the URI carries it; empty when the
// URI does not parse or names no kind.
std::string PermanentIdentifierFromURI(std::string_view kuri);

// The kinds' constructors, each defined in the kind's own file.
base::Result<std::shared_ptr<Attester>> newTPMAttester(const slog::Logger& logger,
                                                       const std::string& kuri, bool skip_attest,
                                                       const base::Context& ctx = {});
base::Result<std::shared_ptr<Attester>> newKlevAttester(const slog::Logger& logger,
                                                        const std::string& kuri, bool skip_attest);
base::Result<std::shared_ptr<Attester>> newCloudAttester(const slog::Logger& logger,
                                                         const std::string& kuri, Type kind);
base::Result<std::shared_ptr<Attester>> newMachineIDAttester(const slog::Logger& logger,
                                                             const std::string& kuri);
// The TPM attester reached through a "kms" URI.
base::Result<std::shared_ptr<Attester>> newPlatformKMSAttester(const slog::Logger& logger,
                                                               const std::string& kuri,
                                                               bool skip_attest,
                                                               const base::Context& ctx = {});

// ---------------------------------------------------------------------------
// Shared parts of the kinds.

// The request every kind builds: subject CN = common_name; SANs as
// x509util::CreateSANs orders them (DNS, IP, e-mail, URI), then a
// permanentIdentifier equal to the common name; the endpoint extension
// 1.3.6.1.4.1.37476.9000.64.3, SEQUENCE {INTEGER kind, PrintableString id},
// only when the options give both a kind and an id. An empty common name
// fails before anything is signed.
base::Result<x509::CertificateRequest> CreateCertificateRequest(
    const std::string& common_name, const std::vector<std::string>& sans,
    const std::shared_ptr<keys::Signer>& signer,
    const std::vector<options::EndpointOption>& opts = {});

// The attestation object {"fmt", "attStmt"} in CBOR, as base64url without
// padding. Format "tpm" takes the statement from the key's certification
// parameters; any other format signs data with the signer.
base::Result<std::string> Attest(const std::string& format, std::span<const uint8_t> data,
                                 const Chain& chain,
                                 const std::optional<apiv1::CertificationParameters>& params,
                                 const std::shared_ptr<keys::Signer>& signer);

// The COSE algorithm of the attestation key's signature (a TPMT_SIGNATURE)
// over the certify structure: RS1, RS256, PS256 or ES256.
base::Result<int64_t> algFromKeyCertification(
    const std::optional<apiv1::CertificationParameters>& params);

// The configuration's host_id, empty when the context carries none.
std::string hostIDFrom(const base::Context& ctx);
// {"urn:kestrilon:host:<host id>"}, or nothing when the host id is empty.
std::vector<std::string> hostSANFrom(const base::Context& ctx);
// The id of the configuration's agent section, empty without one.
std::string agentIDFrom(const base::Context& ctx);

}  // namespace klev::attester
