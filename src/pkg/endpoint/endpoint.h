// The endpoint manager: one Manager per configured endpoint, holding what
// signing, file writing, certificate storage and reloading of that
// endpoint need: where its key or certificate request comes from, the
// one-time token builder or the ACME client of a hardware-attested
// endpoint, the credential store and the endpoint's reload service.
//
//   KLEV_TRY(endpoint::SetDefaultPath(base + "/certificates"));   // at boot
//   KLEV_ASSIGN_OR_RETURN(auto m, endpoint::New(ctx, ep, ca, kaCA, att, store, log, reloader));
//   auto info = endpoint::GetCertificateInfo(&ep);   // default file paths filled in
//
// The files (files.cc), the certificate stores (store.cc) and the reuse of
// the chain on disk (reuse.cc) are operations of Manager too; they are
// lower-case and used only by this component's own files.
//
// Thread-safety: a Manager has no lock of its own. The agent core
// serialises the signing, renewal and reload passes of one endpoint, so
// no two tasks use one Manager at once; only the ACME client is built
// under a lock (acmeClient::mu), since its construction may race with a
// concurrent pass of the same manager. The default endpoint directory is
// set once at boot, before any manager is built, and read without a lock.
#pragma once

#include <openssl/x509.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/time.h"
#include "crypto/keys/keys.h"
#include "crypto/sshutil/certificate.h"
#include "crypto/x509/x509.h"
#include "internal/platform/kms/kms.h"
#include "pkg/acme/acme.h"
#include "pkg/attester/attester.h"
#include "pkg/endpoint/contextcalls.h"
#include "pkg/options/options.h"
#include "pkg/token/x5c/x5c.h"
#include "rpc/corvane/corvane.h"
#include "corvane/ipc.grpc.pb.h"
#include "slog/logger.h"

namespace klev::endpoint {

// A certificate chain, leaf first.
using Chain = std::vector<x509::Certificate>;
// The endpoint reload service's client (the schema's stub interface).
using ReloaderClient = ::corvane::EndpointReloader::StubInterface;

// What a reload client offers when it serves one user's session: the SID
// of that user, recorded as the owner of the software keys it makes.
class UserSIDProvider {
 public:
  virtual ~UserSIDProvider() = default;
  virtual std::string UserSID() const = 0;
};

// A reloader stub whose certificate calls take the caller's context (the
// agent's, over its reloader clients; see contextcalls.h).
class ContextReloader : public ContextCertificateCalls {
 public:
  // The reload service behind the stub: the stubs of every endpoint a
  // service serves name the same one.
  virtual const void* Service() const = 0;
};

// How long a reload service has to answer a request, a store or a reload.
// A healthy one answers at once (it makes a key at most); one that
// accepts and never answers must not hold the pass, the reconcile gate
// and the call that started them for minutes.
inline constexpr std::chrono::seconds kReloaderCallTimeout{15};

// The record of one reconcile pass's reload services: one that did not
// answer in time is not asked again in the same pass, so that a service
// that hangs costs the pass its bound once and the other services'
// endpoints go on; the next pass asks it again.
base::Context WithReloaderPass(const base::Context& ctx);

// One call to a reload service within ctx (the pass's: its caller, a stop,
// a give-way end it) and kReloaderCallTimeout. viaContext is used when the
// stub takes contexts (ContextReloader), viaStub with a client context
// otherwise. A service that did not answer in time, or that did not earlier
// in the pass, fails with DEADLINE_EXCEEDED and says so.
grpc::Status callReloader(
    const base::Context& ctx, ReloaderClient* reloader,
    const std::function<grpc::Status(ContextReloader&, const base::Context&)>& viaContext,
    const std::function<grpc::Status(grpc::ClientContext*)>& viaStub);
// The same for a client that takes contexts; service names it for the
// pass's record.
grpc::Status callReloaderWith(const base::Context& ctx, const void* service,
                              const std::function<grpc::Status(const base::Context&)>& call);
// The same for an in-process reloader's reload (an error value, so that a
// deferral stays matchable): one that did not answer in time wraps
// ErrReloaderSilent.
base::Error callReloaderInProcess(const base::Context& ctx, const void* service,
                                  const std::function<base::Error(const base::Context&)>& call);
// What a call to a reload service that did not answer ends with.
inline const base::Error ErrReloaderSilent = base::New("the reload service did not answer");

// The reload could not run now and is to be retried.
// Token signing needs the agent's identity chain, which the management
// service has not handed out yet. The agent core logs such failures as
// warnings.
inline const base::Error ErrAgentIdentityUnavailable =
    base::New("agent identity not yet available; waiting for the control plane");

// Whether a signing failure means the CA could not be reached (sign.cc):
// no name, no connection, a broken or timed-out exchange, an untrusted
// server certificate, an expired deadline or no agent identity yet. A
// cancelled context is not.
bool isUnreachable(const base::Error& err);

inline const base::Error ErrReloadDeferred = base::New("reload deferred");
// The reload service does not implement the reload; retrying is pointless.
inline const base::Error ErrReloadNotSupported =
    base::New("reload not supported on this platform");
// A reload service's failure as the errors above (reload.cc).
base::Error reloadOutcome(const base::Error& err);

// ---------------------------------------------------------------------------
// The ACME glue of one hardware-attested endpoint.

// The order's identifier and request: the device attester's permanent
// identifier and a request the attester builds for its endpoint key.
class finalizer final : public acme::Finalizer {
 public:
  finalizer(std::shared_ptr<attester::Attester> attester,
            std::vector<options::EndpointOption> endpointOptions)
      : attester_(std::move(attester)), endpointOptions_(std::move(endpointOptions)) {}
  // One "permanent-identifier" with the attester's permanent identifier.
  std::vector<acme::Identifier> Identifiers() override;
  // The attester's request for the permanent identifier, no SANs and the
  // endpoint options; its error unchanged.
  base::Result<x509::CertificateRequest> CSR(const base::Context& ctx) override;

  const std::vector<options::EndpointOption>& endpointOptions() const { return endpointOptions_; }

 private:
  std::shared_ptr<attester::Attester> attester_;
  std::vector<options::EndpointOption> endpointOptions_;
};

// What an attested signing gives: the chain and the endpoint key the
// attestation used.
struct AttestedSign {
  Chain chain;
  std::shared_ptr<keys::Signer> signer;
  std::string keyName;
};

class acmeClient {
 public:
  using SignerFactory =
      std::function<base::Result<std::shared_ptr<acme::Signer>>(const base::Context&)>;

  // The ACME client, built on first use and cached; a failed build is not
  // cached, so the next call tries again. Holds mu for the whole call.
  base::Result<std::shared_ptr<acme::Signer>> signer(const base::Context& ctx);
  // Runs an order through the cached client and asks the attester for the
  // key it attested.
  base::Result<AttestedSign> Sign(const base::Context& ctx, const std::string& endpointID);
  // The device attester; none for an absent client.
  static std::shared_ptr<attester::EndpointAttester> attesterOrNil(const acmeClient* c) {
    return c ? c->deviceAtt : nullptr;
  }

  SignerFactory newSigner;
  std::mutex mu;  // guards client
  std::shared_ptr<acme::Signer> client;
  std::shared_ptr<endpoint::finalizer> finalizer;
  std::shared_ptr<attester::EndpointAttester> deviceAtt;
};

// The ACME client of an attested endpoint with the given ACME server.
base::Result<std::unique_ptr<acmeClient>> newAcmeClient(const ::corvane::Endpoint& endpoint,
                                                        const std::string& acmeURL,
                                                        std::shared_ptr<attester::Attester> att);

// ---------------------------------------------------------------------------
// File attributes and the endpoint files.

// The attributes of every file of one write: the mode, and the owner and
// group ids (-1 leaves that id unchanged).
struct fileInfo {
  uint32_t mode = 0;
  int64_t uid = -1;
  int64_t gid = -1;
};

// The mode (0600 for SSH user certificates, 0640 otherwise, unless set)
// and the ids (uid/gid, else user/group looked up by name, else -1).
base::Result<fileInfo> getFileInfo(const ::corvane::CertificateInfo& info);

// Writes data as the whole file at path with the mode and owner: through a
// temporary file in the same folder, synced and renamed over the path, so
// a reader never sees a partial file and the bytes never land in a file
// that had other permissions. A symbolic link at path is replaced, never
// followed.
base::Error writeFileMode(const std::string& path, std::string_view data, const fileInfo& attrs);
base::Error writeFileMode(const std::string& path, std::string_view data, uint32_t mode);

// One "CERTIFICATE" block per certificate, in chain order.
base::Result<std::string> marshalX509Certificate(const Chain& chain);
// One authorized-keys line: algorithm, base64, comment, line feed.
base::Result<std::string> marshalSSHCertificate(const sshutil::SSHCertificate& cert,
                                                const std::string& comment);
std::string marshalSSHPublicKey(const sshutil::PublicKey& key, const std::string& comment);

// A PKCS #12 bundle of the signer's key, the chain's leaf and the rest of
// the chain followed by the roots, with a fresh 32-character password:
// PKCS12 in the modern profile (PBES2, PBKDF2-HMAC-SHA-256, AES-256-CBC,
// HMAC-SHA-256 MAC), PKCS12_LEGACY in the legacy one (3DES, SHA-1 MAC).
struct pkcs12Bundle {
  std::string bundle;
  base::SecretBytes password;
};
base::Result<pkcs12Bundle> marshalPKCS12Bundle(::corvane::KeyFormat format, const Chain& chain,
                                               const std::shared_ptr<keys::Signer>& signer,
                                               const Chain& roots);

// Writes a chain to one path (the attested SSH path's X.509 chain).
base::Error writeChain(const std::string& path, const Chain& chain, const fileInfo& attrs);

// The earliest NotAfter of the chain and the longest duration that may
// still be requested: that time minus (now in whole seconds plus 60 s).
// An empty chain gives the zero time and the largest duration.
std::pair<x509::Time, base::Duration> getMaximumLifetime(base::Time now, const Chain& chain);

// ---------------------------------------------------------------------------
// Certificate stores.

// What storeTrustAnchors needs of a store.
class rootStorer {
 public:
  virtual ~rootStorer() = default;
  virtual base::Error StoreRootCertificate(const apiv1::StoreCertificateRequest& req) = 0;
};
// The credential store as a rootStorer.
std::unique_ptr<rootStorer> kmsRootStorer(std::shared_ptr<platformkms::KMS> k);

// Stores the root and then every certificate of the PEM chain as trust
// anchors, each under "kms:" with name = its subject common name.
base::Error storeTrustAnchors(rootStorer& store, const x509::Certificate& root,
                              std::string_view chainPEM);

// The user SID of the session whose reload service holds the key, or "".
std::string reloaderOwnerSID(const ReloaderClient* reloader);
// The name of a key the agent makes for an endpoint of a user's session:
// the endpoint's name, "@" and the owner's SID ("ssh-user@S-1-22-1-1001").
std::string UserKeyName(std::string_view endpoint_name, std::string_view owner_sid);

// ---------------------------------------------------------------------------
// Reuse.

// Nil when the leaf may be served again: always with allowExpired;
// otherwise valid now and, unless offline, with at least a third of its
// lifetime left. Refusals are the key managers' not-found errors.
base::Error checkReusable(const x509::Certificate& leaf, bool allowExpired, bool offline,
                          base::Time now = std::chrono::system_clock::now());

// What resumeAttestedKey finds.
struct resumedKey {
  std::shared_ptr<keys::Signer> signer;
  std::string keyName;
  bool found = false;
};

// ---------------------------------------------------------------------------
// The manager.

struct LifetimeInfo;

// The endpoint's own key: created by key protection in the TPM, the
// software key storage or memory, and encoded for the key file when it can
// leave its store (empty otherwise).
struct generatedSigner {
  std::shared_ptr<keys::Signer> signer;
  base::SecretBytes privateKey;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // The configured endpoint; later steps fill in crt_uri and key_uri of
  // its certificate information.
  const ::corvane::Endpoint& GetEndpoint() const { return endpoint; }
  std::shared_ptr<keys::Signer> GetSigner() const { return signer; }
  // The endpoint message's fields, answered by the manager on its behalf.
  const std::string& GetId() const { return endpoint.id(); }
  const std::string& GetName() const { return endpoint.name(); }
  const std::string& GetAuthorityId() const { return endpoint.authority_id(); }
  ::corvane::Endpoint::CertificateDataCase GetCertificateData() const {
    return endpoint.certificate_data_case();
  }
  const ::corvane::CertificateInfo& GetCertificateInfo() const {
    return endpoint.certificate_info();
  }
  const std::string& GetDisplayName() const { return endpoint.display_name(); }
  const ::corvane::ExtendedTypeConfig& GetExtendedTypeConfig() const {
    return endpoint.extended_type_config();
  }
  const ::corvane::Hooks& GetHooks() const { return endpoint.hooks(); }
  const google::protobuf::RepeatedPtrField<::corvane::HostIntegration>& GetHostIntegrations()
      const {
    return endpoint.host_integrations();
  }
  const ::corvane::KeyAttestationAuthority& GetKeyAttestationAuthority() const {
    return endpoint.key_attestation_authority();
  }
  const ::corvane::KeyInfo& GetKeyInfo() const { return endpoint.key_info(); }
  ::corvane::EndpointKind GetKind() const { return endpoint.kind(); }
  const google::protobuf::RepeatedPtrField<::corvane::Probe>& GetProbes() const {
    return endpoint.probes();
  }
  const std::string& GetProvisioner() const { return endpoint.provisioner(); }
  ::corvane::EndpointProvisionerType GetProvisionerType() const {
    return endpoint.provisioner_type();
  }
  const ::corvane::ReloadInfo& GetReloadInfo() const { return endpoint.reload_info(); }
  const ::corvane::SSHCertificateData& GetSshCertificate() const {
    return endpoint.ssh_certificate();
  }
  const google::protobuf::Timestamp& GetUpdatedAt() const { return endpoint.updated_at(); }
  const ::corvane::X509CertificateData& GetX509Certificate() const {
    return endpoint.x509_certificate();
  }
  // The message operations.
  const google::protobuf::Descriptor* Descriptor() const { return endpoint.GetDescriptor(); }
  void Reset() { endpoint.Clear(); }
  std::string String() const { return endpoint.ShortDebugString(); }
  // Nothing to hand out: the endpoint's credentials live in its files.
  void GetCredentials() const {}
  // Refreshes the trust anchors after a wake from sleep; never fails.
  base::Error UpdateEndpointIdentities(const base::Context& ctx, const Chain& chain);
  // Asks the endpoint's reload service to reload the endpoint (reload.cc).
  base::Error Reload(const base::Context& ctx);

  // The directory named after the endpoint in the default directory.
  std::string endpointDir() const;
  // The attester's stable key name of this (attested) endpoint.
  std::string stableKeyName() const;
  std::shared_ptr<attester::EndpointAttester> deviceAttester() const {
    return acmeClient::attesterOrNil(acme.get());
  }

  // The CA root as the CA serves it, checked against the stored
  // fingerprint. A signing pass fetches it once and hands it to both
  // storeCertificateChain and writeChain.
  base::Result<x509::Certificate> fetchRoot(const base::Context& ctx) const;

  // Files (files.cc).
  struct x509Paths {
    std::string chain, key, root, combined;
  };
  x509Paths x509FilePaths() const;
  std::string sshCertificatePath() const;
  struct sshPaths {
    std::string certificate, privateKey, publicKey;
  };
  sshPaths sshFilePaths() const;
  struct pkcs12Paths {
    std::string bundle, password;
  };
  pkcs12Paths pkcs12FilePaths() const;
  // Writes chain, key and combined file (when the key is held here), root
  // and, for the PKCS #12 formats, password and bundle. A root of none is
  // fetched from the CA.
  base::Error writeChain(const base::Context& ctx, const Chain& chain,
                         const x509::Certificate* root = nullptr);
  // The SSH certificate on disk, and the public key it certifies.
  base::Result<sshutil::SSHCertificate> diskSSHCertificate() const;
  base::Result<keys::PublicKey> diskSSHCertificateKey() const;

  // Stores (store.cc).
  // Trust anchors, then the machine store (attested) or the reload
  // service (every other endpoint), then the software-key record. A root
  // of none is fetched from the CA.
  base::Error storeCertificateChain(const base::Context& ctx, const std::string& keyName,
                                    const Chain& chain, const x509::Certificate* root = nullptr);
  void recordSoftwareKey(const base::Context& ctx);
  // Asks the reload service again for the request of a key it made: a
  // renewal signs the key it holds now, a new one when the old one's file
  // was deleted or damaged since. Nothing for other keys.
  base::Error refreshReloaderCertificateRequest(const base::Context& ctx);
  base::Error updateEndpointIdentities(const base::Context& ctx, const Chain& chain);
  // The server CA chain of the endpoint's network profile, PEM.
  std::string serverCAChain() const;
  void updateEndpointURIs(const std::string& keyName);

  // Reuse (reuse.cc).
  base::Result<Chain> loadActiveCertificateChain(const base::Context& ctx);
  base::Result<Chain> loadStaleCertificateChain(const base::Context& ctx);
  base::Result<Chain> loadCertificateChainFromDisk(const base::Context& ctx, bool allowExpired);
  // A software-key endpoint's chain on disk, valid now, beside the key
  // file that holds its key: served while the CA cannot be reached at
  // initialization, without taking that key on.
  base::Result<Chain> loadStaleSoftwareChain(const base::Context& ctx);
  // A not-found error unless the chain's last certificate is signed by the
  // authority's local root.
  base::Error chainsToLocalRoot(const Chain& chain) const;
  base::Result<Chain> diskCertificateChain() const;
  base::Error adoptSigner(const base::Context& ctx, std::shared_ptr<keys::Signer> s);
  base::Result<std::pair<std::shared_ptr<keys::Signer>, std::string>> resumeEndpointSigner(
      const base::Context& ctx, const x509::Certificate& cert);
  base::Error confirmStoredCertificate(const base::Context& ctx, const x509::Certificate& cert);
  resumedKey resumeAttestedKey(const base::Context& ctx, const keys::PublicKey* pub);

  // Signing (sign.cc, sshsign.cc). SignCertificate initialises the
  // endpoint: it may reuse the chain on disk and, for a hardware-attested
  // endpoint whose CA cannot be reached, serve that chain stale.
  // RenewCertificate always asks the CA and reports its failure.
  base::Result<LifetimeInfo> SignCertificate(const base::Context& ctx, const Chain& agentChain,
                                             std::shared_ptr<keys::Signer> agentSigner);
  base::Result<LifetimeInfo> RenewCertificate(const base::Context& ctx, const Chain& agentChain,
                                              std::shared_ptr<keys::Signer> agentSigner);
  base::Result<LifetimeInfo> signCertificateImpl(const base::Context& ctx, const Chain& agentChain,
                                                 std::shared_ptr<keys::Signer> agentSigner,
                                                 bool renew);
  // The chain and whether it was reused from disk.
  base::Result<std::pair<Chain, bool>> signX509Certificate(
      const base::Context& ctx, const Chain& agentChain,
      std::shared_ptr<keys::Signer> agentSigner, bool renew);
  base::Result<std::string> generateToken(const Chain& agentChain,
                                          std::shared_ptr<keys::Signer> agentSigner) const;
  base::Result<Chain> signAttestedTPM(const base::Context& ctx);
  base::Result<Chain> signAttestedOther(const base::Context& ctx);
  base::Error finishAttested(const base::Context& ctx, const AttestedSign& res);
  // An attested order whose chain becomes the endpoint's "service.crt";
  // the manager is left unchanged, the caller adopts the signer.
  base::Result<std::pair<std::shared_ptr<keys::Signer>, std::string>> orderAttestedKey(
      const base::Context& ctx, const fileInfo& attrs);
  void sweepSupersededEndpointKeys(const base::Context& ctx, const std::string& keyName);
  void logStaleCertificate(const base::Context& ctx, const Chain& chain) const;
  // A new SSH key when the key storage no longer holds the one the manager
  // signs with (its file damaged or removed): the damaged file is set aside
  // by the key storage as the new key is made. None while the key is there,
  // or when the storage cannot be asked (the held key is tried then).
  base::Result<std::optional<generatedSigner>> remakeLostSSHKey(const base::Context& ctx);
  base::Result<sshutil::SSHCertificate> signSSHCertificate(
      const base::Context& ctx, const Chain& agentChain,
      std::shared_ptr<keys::Signer> agentSigner);
  // The SSH certificate on disk with the key it certifies, taken on as the
  // endpoint's (and handed to the built-in SSH agent) while the CA cannot
  // be reached at initialization: only one valid now, whose key is at hand.
  base::Result<sshutil::SSHCertificate> loadStaleSSHCertificate(const base::Context& ctx);
  // The sign request's template data {"endpointId": text, "kind": number}.
  nlohmann::json templateData() const;
  // The certificate information's duration when it is valid and longer
  // than zero.
  std::optional<base::Duration> requestedDuration() const;
  // What a sign request asks of the requested duration: the duration when
  // it ends before the agent's own certificate, else that certificate's
  // NotAfter, with a warning (the group named `bound`) when that cuts more
  // than a minute off. Nothing without a requested duration.
  struct RequestedValidity {
    std::optional<base::Duration> duration;
    base::Time notAfter;
  };
  std::optional<RequestedValidity> requestedValidity(const base::Context& ctx,
                                                     const Chain& agentChain,
                                                     const char* bound) const;
  slog::Logger log() const;

  // The fields, in the order of the design. Only this component's files
  // touch them.
  ::corvane::Endpoint endpoint;
  std::string authority;
  std::optional<::corvane::X509CertificateData> x509Details;
  std::optional<::corvane::SSHCertificateData> sshDetails;
  std::shared_ptr<platformkms::KMS> kms;
  std::shared_ptr<keys::Signer> signer;
  base::SecretBytes privateKey;
  std::optional<x509::CertificateRequest> csr;
  bool keyURIResolved = false;
  bool resumedLegacyKey = false;
  sshutil::PublicKey pub;
  std::optional<x5c::Token> x5c;
  bool attest = false;
  bool usePlatformStore = true;
  bool useReloaderStore = true;
  bool keyCreatedByReloader = false;
  // The SSH key is the agent's own (made by key protection at New), under
  // sshKeyName when a user's session gives it one of its own.
  bool sshKeyMadeByAgent = false;
  std::string sshKeyName;
  std::unique_ptr<acmeClient> acme;
  slog::Logger logger;
  std::shared_ptr<ReloaderClient> reloader;
  // The default endpoint directory when the manager was built.
  std::string defaultPath;
  // Where software keys are recorded; empty means the platform's state
  // folder (tests point it elsewhere).
  std::string stateDir;
  // Opens the credential store that one store call uses; empty means
  // platformkms::New (tests hand in a store over a failing back end).
  std::function<base::Result<std::shared_ptr<platformkms::KMS>>(const base::Context&,
                                                                 std::string_view)>
      openKMS;
};

// Builds the manager of an endpoint; see the header comment. ca is the
// endpoint's CA, kaCA the key-attestation CA (none when the endpoint has
// none); both must outlive the call only. Every validation and key step
// runs before the endpoint directory is created, the last step.
base::Result<std::shared_ptr<Manager>> New(const base::Context& ctx,
                                           const ::corvane::Endpoint& endpoint,
                                           const ::corvane::CertificateAuthority* ca,
                                           const ::corvane::CertificateAuthority* kaCA,
                                           std::shared_ptr<attester::Attester> att,
                                           std::shared_ptr<platformkms::KMS> kms,
                                           slog::Logger logger,
                                           std::shared_ptr<ReloaderClient> reloader);

base::Result<generatedSigner> generateSigner(const base::Context& ctx,
                                             const std::shared_ptr<platformkms::KMS>& kms,
                                             const ::corvane::Endpoint& endpoint,
                                             const slog::Logger& logger);
// The context key creation reads: the store's TPM handle, the logger and
// the store itself.
base::Context generateSignerContext(const base::Context& ctx,
                                    const std::shared_ptr<platformkms::KMS>& kms,
                                    const slog::Logger& logger);

// ---------------------------------------------------------------------------
// The default endpoint directory and certificate information.

// Sets the default endpoint directory, creating it (0755) when missing; a
// path that exists and is no directory fails and keeps the old default.
base::Error SetDefaultPath(const std::string& dir);
// The default endpoint directory ("" before SetDefaultPath).
std::string DefaultPath();

struct infoOptions {
  std::string defaultPath;
};
using InfoOption = std::function<void(infoOptions&)>;
InfoOption WithDefaultPath(std::string dir);

// A copy of the endpoint's certificate information with the default file
// paths filled in; empty for an absent endpoint or information.
::corvane::CertificateInfo GetCertificateInfo(const ::corvane::Endpoint* endpoint,
                                              const std::vector<InfoOption>& opts = {});

// The key protection is exactly HARDWARE_ATTESTED.
bool IsHardwareAttested(const ::corvane::Endpoint* endpoint);

// The offline marker: work done while the agent booted without reaching
// the management service.
base::Context NewOfflineContext(const base::Context& ctx);
bool OfflineFromContext(const base::Context& ctx);

// The commit point of a signing: the CA has answered, and what comes next
// changes what the endpoint keeps (its stores, trust anchors, files, the
// SSH agent, the manager's own key). A caller that may call a signing off
// while it waits on the CA puts a guard into the context; the signing asks
// it at that point and changes nothing when the guard refuses. A guard
// that agreed keeps agreeing: a signing may ask again further on, and then
// it finishes. Without a guard there is nothing to ask.
using CommitGuard = std::function<base::Error()>;
base::Context WithCommitGuard(const base::Context& ctx, CommitGuard guard);
base::Error Commit(const base::Context& ctx);

// The parsed form of an OpenSSL certificate (the CA calls give those).
base::Result<x509::Certificate> fromOpenSSL(X509* cert);

// Whether an endpoint name may become a folder: not empty, ".", "..", and
// without "/", "\" or NUL (an absolute name holds "/").
bool validEndpointName(std::string_view name);

// ---------------------------------------------------------------------------
// The outcome of one signing.

struct LifetimeInfo {
  // Set only by the agent core for an endpoint whose manager could not be
  // built.
  std::shared_ptr<const ::corvane::Endpoint> Endpoint;
  std::shared_ptr<Manager> Service;
  ::corvane::CertType Type = ::corvane::CERT_TYPE_UNSPECIFIED;
  std::optional<x509::BigInt> SerialNumber;
  x509::Time NotBefore, NotAfter;
  std::optional<x509::Certificate> X509Certificate;
  std::optional<sshutil::SSHCertificate> SSHCertificate;
  Chain Issuers;
  bool Reused = false;
  bool Stale = false;
  base::Error StaleCause;
  bool LegacyKey = false;

  // True exactly for an outcome that holds an endpoint and no manager.
  bool NeedsInitialization() const { return !Service && Endpoint; }
  // Serial in decimal digits, "<nil>" without one.
  ::corvane::CertificateReport CertificateReport() const;
};

base::Result<LifetimeInfo> newLifeTimeInfo(std::shared_ptr<Manager> m,
                                           const sshutil::SSHCertificate& cert);
// The chain must not be empty.
base::Result<LifetimeInfo> newLifeTimeInfo(std::shared_ptr<Manager> m, const Chain& chain);

// None for an absent manager.
inline const ::corvane::Endpoint* GetEndpoint(const Manager* m) {
  return m ? &m->endpoint : nullptr;
}
inline std::shared_ptr<keys::Signer> GetSigner(const Manager* m) {
  return m ? m->signer : nullptr;
}

}  // namespace klev::endpoint
