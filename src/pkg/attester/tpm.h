// TPMAttester: the device attester of a machine with a TPM 2.0. Its root
// is the agent's attestation key (AK), created by the key manager and
// certified by the attestation CA; every other key it makes (the agent's
// identity key, hardware-attested endpoint keys) lives in the TPM and is
// certified by that AK over the qualifying data of an ACME challenge.
//
//   KLEV_ASSIGN_OR_RETURN(auto a, attester::New("kms:name=klev-agent-ak;ak=true;"
//                                               "storage-directory=/var/lib/.../tpm;..."));
//   auto* dev = dynamic_cast<attester::DeviceAttester*>(a.get());
//   KLEV_ASSIGN_OR_RETURN(std::string attObj, dev->Attest(keyAuthorization, {}));
//
// Key names: the identity key and the bootstrap key get a new name per
// order ("klev-agent-" or "klev-agent-bootstrap-", then 8 hex digits of the
// qualifying data); an endpoint key keeps its stable name (EndpointKeyName)
// and is certified again with each order.
//
// Thread safety: the endpoint signers are guarded by a reader/writer lock,
// the identity signer, its URI, the permanent identifier and the renewer
// by one mutex (taken for the check-and-create of the renewer, so at most
// one ever runs). Attest calls are meant to come from one task at a time
// (the agent's serialised passes); Close takes the key manager under the
// mutex, and a call that begins after it finds the attester closed. Every
// TPM access goes through the TPM handle's own lock.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/time.h"
#include "crypto/tpm/storage/storage.h"
#include "crypto/tpm/tpm.h"
#include "pkg/attester/attester.h"

namespace klev::attester {

// Waits for the given time or until the context ends; the context's error
// when it ended first.
using Sleeper = std::function<base::Error(const base::Context&, std::chrono::nanoseconds)>;

// Who the process runs as, for telling a lost key container from one this
// process cannot see.
struct ProcessIdentity {
  bool localSystem = false;  // uid 0
  bool elevated = false;     // euid 0
};

// Settings a test replaces; the defaults are the real ones.
struct TPMAttesterSettings {
  Sleeper sleep;                                   // default: ctx.Sleep
  std::chrono::nanoseconds attestTimeout = std::chrono::hours(1);
  // What every wait for the attestation CA is derived from (each also ends
  // after attestTimeout): the agent's context, so a stop ends the approval
  // back-off at once. Default: the background context.
  base::Context context;
  // Default: the credential store's process identity (its seam,
  // platformkms::setIdentityLookup, applies).
  std::function<ProcessIdentity()> identity;
};

// The attestation-CA client's answer to a device nobody approved yet.
bool isNotApprovedError(const base::Error& err);

// Asks the key manager for the attestation until it is not a
// not-yet-approved refusal: waits 1, 2, 4 ... 60 s between tries, each
// logged before it starts, and ends with the context's error when the
// context ends. Each request runs under ctx.
base::Result<apiv1::CreateAttestationResponse> WaitForAttestation(
    const base::Context& ctx, const slog::Logger& logger, KMSAttester& km,
    const apiv1::CreateAttestationRequest& req, const Sleeper& sleep = {});

// The key's public key, creating the key when the key manager has none.
base::Error ensureKeyExists(KMSAttester& km, const std::string& keyURI);

// Whether the process would see a key of the record's scope: machine
// scope as uid or euid 0, user scope only as uid 0 (the credential store's
// rule, for an identity given by the caller).
bool RecordedKeysetReachable(bool machineKey, const ProcessIdentity& id);

// Signs a fixed probe text and verifies it with the signer's public key.
base::Error probeSigner(keys::Signer& signer);

// Renews the AK certificate in the background: at NotAfter minus a third
// of the first certificate's lifetime (never sooner than 60 s), 5 minutes
// after a failure. Each renewal's exchange with the attestation CA runs
// under the renewer's own context, which stop cancels.
class akIdentityCertificateRenewer {
 public:
  akIdentityCertificateRenewer(std::string kuri, std::shared_ptr<KMSAttester> km, Chain chain);
  ~akIdentityCertificateRenewer() { stop(); }

  // Starts the renewal task; once.
  void start();
  // Ends the task and joins it, cutting a renewal under way short; safe to
  // call twice.
  void stop();
  // Renews now (the timer's job; tests call it directly).
  void renew();

  base::Duration nextRenewDuration(base::Time notAfter) const;
  base::Duration renewBefore() const { return renewBefore_; }
  Chain chain() const;

 private:
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  base::Duration renewBefore_{};
  std::string kuri_;
  std::shared_ptr<KMSAttester> km_;
  Chain chain_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::SteadyTime next_{};
  bool stopped_ = false;
  bool started_ = false;
  std::thread thread_;
};

class TPMAttester final : public EndpointAttester,
                          public IdentityKeyAttester,
                          public CreateSignerAttester {
 public:
  TPMAttester(slog::Logger logger, std::string akName, std::shared_ptr<KMSAttester> km,
              std::shared_ptr<tpm::TPM> tpm, std::string kmsURI, std::string storageDir,
              TPMAttesterSettings settings);
  ~TPMAttester() override { (void)Close(); }

  base::Error Close() override;
  // The identity key's public key; none before the first Attest.
  keys::PublicKey Public() const override;
  // "no signer available for signing" before the first Attest.
  base::Result<Bytes> Sign(std::span<const uint8_t> digest, const keys::SignerOpts& opts) override;
  // Names only the permanent identifier: the caller's SANs are not used.
  base::Result<x509::CertificateRequest> CreateCertificateRequest(
      const std::string& common_name, const std::vector<std::string>& sans,
      const std::vector<options::EndpointOption>& opts) override;
  std::string PermanentIdentifier() const override;
  std::string URI() const override { return kmsURI_; }

  base::Result<std::string> Attest(const Bytes& key_authorization,
                                   const std::vector<options::EndpointOption>& opts) override;
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(const std::string& name) override;
  base::Error DeleteSigner(const base::Context& ctx, const std::string& name) override;
  base::Error Cleanup(const base::Context& ctx) override;
  base::Error CleanupKeeping(const base::Context& ctx,
                             const std::vector<std::string>& keep) override;
  base::Error ResumeIdentity(const base::Context& ctx, const std::string& keyName,
                             const keys::PublicKey& public_key) override;

  EndpointSigner GetEndpointSigner(const std::string& endpoint_id) override;
  base::Result<EndpointSigner> ResumeEndpointCredential(const base::Context& ctx,
                                                        const std::string& endpoint_id,
                                                        const std::string& endpoint_name,
                                                        const keys::PublicKey& public_key) override;
  std::string StableEndpointKeyName(const std::string& endpoint_name,
                                    const std::string& endpoint_id) override;

  // Deletes the attested keys named prefix "-" and 8 lower-case hex digits,
  // except keep; the names deleted (or already gone).
  base::Result<std::vector<std::string>> CleanupSupersededAttestedKeys(const base::Context& ctx,
                                                                       const std::string& prefix,
                                                                       const std::string& keep);

  // The key URI of an attested key, and its name.
  struct KeyRef {
    std::string name;
    std::string uri;
  };
  KeyRef attestedKey(const options::EndpointOptions& o, const std::string& qualifyingData) const;

  // Construction steps, in the order the constructor runs them.
  base::Error recoverOrphanedAgentAK(const base::Context& ctx);
  base::Error attestAK(const base::Context& ctx);

  const std::shared_ptr<akIdentityCertificateRenewer>& renewer() const { return renewer_; }
  const std::shared_ptr<tpm::TPM>& tpmHandle() const { return tpm_; }

 private:
  base::Error ensureEndpointKeyExists(const base::Context& ctx, const std::string& keyURI,
                                      const std::string& keyName);
  // The removed record, or none.
  base::Result<std::optional<storage::Key>> recoverMissingEndpointKey(const base::Context& ctx,
                                                                      const std::string& keyName,
                                                                      const base::Error& loadErr);
  base::Error renameEndpointKeyRecord(const std::string& from, const std::string& to);
  void startRenewer(const Chain& chain);
  ProcessIdentity identity() const;
  // The key manager, none once closed.
  std::shared_ptr<KMSAttester> keyManager() const;

  slog::Logger logger_;
  std::string agentAKName_;
  std::shared_ptr<KMSAttester> km_;  // guarded by mu_
  std::shared_ptr<tpm::TPM> tpm_;
  std::string kmsURI_;
  std::string storageDir_;
  TPMAttesterSettings settings_;

  mutable std::mutex mu_;
  std::string keyURI_;                     // guarded by mu_
  std::shared_ptr<keys::Signer> signer_;   // guarded by mu_
  // The key last attested for a bootstrap token; its order's request is
  // signed with it.
  std::shared_ptr<keys::Signer> bootstrapSigner_;  // guarded by mu_
  std::string permanentIdentifier_;        // guarded by mu_
  std::shared_ptr<akIdentityCertificateRenewer> renewer_;  // guarded by mu_

  std::shared_mutex endpointM_;
  std::map<std::string, EndpointSigner> endpointSigners_;  // guarded by endpointM_
};

// The constructor behind New for "kms" URIs, with settings a test replaces.
base::Result<std::shared_ptr<TPMAttester>> newTPMAttesterWithSettings(
    const slog::Logger& logger, const std::string& kuri, bool skipAttest,
    TPMAttesterSettings settings);

}  // namespace klev::attester
