/*
 * Attests keys held in a TPM through an attestation key (AK) whose certificate a background thread
 * renews. newTPMAttesterWithSettings opens the key manager and a second TPM handle on one storage
 * directory, then repairs and attests the AK unless told to skip it. Attest creates a key, waits
 * for its attestation and files the signer by endpoint ID, as the bootstrap signer or as the
 * agent's own, where the request and signing methods find it. mu_ guards the key manager, renewer
 * and agent signers, endpointM_ the endpoint signers. Close stops the renewer before it closes the
 * key manager.
 */
#include "pkg/attester/tpm.h"

#include <algorithm>
#include <tuple>

#include "base/hex.h"
#include "crypto/kms/kms.h"
#include "crypto/kms/tpmkms/tpmkms.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/signer.h"
#include "internal/platform/kms/naming.h"
#include "internal/platform/kms/softwarekey.h"
#include "vistrolix/logware/logware.h"

namespace klev::attester {

namespace {

// The key authorization of a certificate request made before any order:
// the identity key it creates is certified over its digest like any other.
constexpr std::string_view kLazyKeyAuthorization = "klev-agent certificate request";

// Caps the doubling in WaitForAttestation: the waits are 1, 2, 4, 8, 16 and 32 s, then 60 s each
// time because 64 exceeds the cap.
constexpr auto kMaxApprovalDelay = std::chrono::seconds(60);
// Used after a failed renewal and also when there is no chain whose expiry could set the pace.
constexpr auto kRenewRetry = std::chrono::minutes(5);
// A certificate already inside its renewal window would give a zero or negative delay; this floor
// keeps the renewal thread from spinning.
constexpr auto kMinRenewDelay = std::chrono::seconds(60);

// Set once, before any key is created: new TPM keys prefer ECDSA.
const bool kPreferredAlgorithmsSet = [] {
  using apiv1::SignatureAlgorithm;
  tpmkms::PreferredSignatureAlgorithms = {
      SignatureAlgorithm::kECDSAWithSHA256, SignatureAlgorithm::kECDSAWithSHA384,
      SignatureAlgorithm::kECDSAWithSHA512, SignatureAlgorithm::kSHA256WithRSA,
      SignatureAlgorithm::kSHA384WithRSA,   SignatureAlgorithm::kSHA512WithRSA,
      SignatureAlgorithm::kSHA256WithRSAPSS, SignatureAlgorithm::kSHA384WithRSAPSS,
      SignatureAlgorithm::kSHA512WithRSAPSS};
  return true;
}();

base::Error DefaultSleep(const base::Context& ctx, std::chrono::nanoseconds d) {
  return ctx.Sleep(d);
}

std::string KeyURI(const std::string& name, uri::ValueMap extra) {
  extra["name"] = {name};
  return uri::New("kms", std::move(extra)).String();
}

// The chain is taken whole when present and the single certificate is only the fallback; the two
// are not joined. An empty result means the response carried neither, which the renewer treats as
// a reason to retry.
Chain ResponseChain(const apiv1::CreateAttestationResponse& r) {
  if (!r.CertificateChain.empty()) return r.CertificateChain;
  if (r.Certificate) return {*r.Certificate};
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Free helpers.

bool isNotApprovedError(const base::Error& err) {
  if (!err) return false;
  std::string text = err.Message();
  // A pending approval is recognised by text alone: the quoted "403 Forbidden" must come after the
  // HTTP status phrase, so a 403 mentioned earlier in the message does not count. A change to that
  // wording would turn the wait in WaitForAttestation into an immediate failure.
  size_t at = text.find("failed with HTTP status");
  return at != std::string::npos && text.find("\"403 Forbidden\"", at) != std::string::npos;
}

base::Result<apiv1::CreateAttestationResponse> WaitForAttestation(
    const base::Context& ctx, const slog::Logger& logger, KMSAttester& km,
    const apiv1::CreateAttestationRequest& req, const Sleeper& sleep) {
  const Sleeper& wait = sleep ? sleep : Sleeper(DefaultSleep);
  std::chrono::nanoseconds delay = std::chrono::seconds(1);
  for (;;) {
    // Checked on each round so that a cancelled or expired context ends the loop before another
    // request goes out.
    if (base::Error err = ctx.Err()) return err;
    logger.Debug("creating attestation", "kmsURI", uri::Redact(req.Name));
    // The request is copied so that it can carry this call's context; without it the caller's
    // timeout would not reach into the attestation itself.
    apiv1::CreateAttestationRequest bounded = req;
    bounded.Context = ctx;
    auto resp = km.CreateAttestation(bounded);
    if (resp.ok() && resp->RenewalFailure)
      logger.Warn("could not renew the AK certificate ahead of its expiry; attesting with the "
                  "stored one, which is still valid, and trying again at the next attestation",
                  "kmsURI", uri::Redact(req.Name),
                  slog::Time("notAfter", resp->Certificate ? resp->Certificate->NotAfter.ToBase()
                                                           : base::Time{}),
                  "error", resp->RenewalFailure);
    if (resp.ok() || !isNotApprovedError(resp.error())) return resp;
    logger.Warn("device is not yet approved; will try again after delay", "delay",
                std::chrono::duration_cast<std::chrono::seconds>(delay), "kmsURI",
                uri::Redact(req.Name));
    if (base::Error err = wait(ctx, delay)) return err;
    delay = std::min<std::chrono::nanoseconds>(delay * 2, kMaxApprovalDelay);
  }
}

base::Error ensureKeyExists(KMSAttester& km, const std::string& keyURI) {
  auto pub = km.GetPublicKey({.Name = keyURI});
  if (pub.ok()) return nullptr;
  // Not-found can come from the key manager, the TPM layer or its storage, each with its own
  // sentinel. Any other error is returned as it is, because it does not show that the key is
  // absent and so gives no ground for creating one.
  if (!base::Is(pub.error(), apiv1::ErrNotFound) && !base::Is(pub.error(), tpm::ErrNotFound) &&
      !base::Is(pub.error(), storage::ErrNotFound))
    return pub.error();
  auto created = km.CreateKey({.Name = keyURI});
  return created.ok() ? nullptr : created.error();
}

// A machine key is reachable for the system user and for an elevated process, while a key outside
// machine scope needs the system user. Elevation alone therefore yields true for the first kind
// and false for the second.
bool RecordedKeysetReachable(bool machineKey, const ProcessIdentity& id) {
  return machineKey ? (id.localSystem || id.elevated) : id.localSystem;
}

// ---------------------------------------------------------------------------
// The AK certificate renewer.

akIdentityCertificateRenewer::akIdentityCertificateRenewer(std::string kuri,
                                                           std::shared_ptr<KMSAttester> km,
                                                           Chain chain)
    : kuri_(std::move(kuri)), km_(std::move(km)), chain_(std::move(chain)) {
  // Renewal is due with a third of the lifetime left: a 90-day certificate gives 30 days, so a
  // fresh one is renewed after about 60.
  if (!chain_.empty()) renewBefore_ = (chain_.front().NotAfter.ToBase() - chain_.front().NotBefore.ToBase()) / 3;
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

base::Duration akIdentityCertificateRenewer::nextRenewDuration(base::Time notAfter) const {
  base::Duration d = (notAfter - std::chrono::system_clock::now()) - renewBefore_;
  return std::max<base::Duration>(d, kMinRenewDelay);
}

Chain akIdentityCertificateRenewer::chain() const {
  std::lock_guard lock(mu_);
  return chain_;
}

void akIdentityCertificateRenewer::start() {
  std::lock_guard lock(mu_);
  // A second start would assign over a joinable std::thread, which terminates the process; and a
  // renewer stopped before its start must stay idle.
  if (started_ || stopped_) return;
  started_ = true;
  base::Duration first =
      chain_.empty() ? base::Duration(kRenewRetry) : nextRenewDuration(chain_.front().NotAfter.ToBase());
  next_ = std::chrono::steady_clock::now() + first;
  thread_ = std::thread([this] { run(); });
}

void akIdentityCertificateRenewer::stop() {
  {
    // The flag is set under the lock, so run cannot check it, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cancel_();
  cv_.notify_all();
  // A thread cannot join itself, so a stop that arrives on the renewal thread skips the join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void akIdentityCertificateRenewer::run() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    // True means stop was called; false means the deadline passed and a renewal is due. The lock
    // is released for the renewal because renew takes mu_ itself.
    if (cv_.wait_until(lock, next_, [this] { return stopped_; })) break;
    lock.unlock();
    renew();
    lock.lock();
  }
}

void akIdentityCertificateRenewer::renew() {
  // The key manager call runs without the lock, and stop cancels its
  // context, so that stop never waits on an attestation-CA exchange; only
  // one renewal task exists.
  auto logger = logware::Logger();
  auto resp = km_->CreateAttestation({.Name = kuri_, .Context = ctx_});
  base::Duration after;
  std::lock_guard lock(mu_);
  // A stop during the call wins: the outcome is dropped and nothing more is scheduled.
  if (stopped_) return;
  if (!resp.ok()) {
    logger.Error("failed to renew AK attestation certificate", "error", resp.error());
    after = kRenewRetry;
  } else if (resp->RenewalFailure) {
    // The stored chain still attests; it is renewed on the retry's pace,
    // not every minute of what is left of it.
    logger.Warn("failed to renew AK attestation certificate; the stored one is still valid",
                "error", resp->RenewalFailure);
    after = kRenewRetry;
  } else if (Chain c = ResponseChain(*resp); !c.empty()) {
    chain_ = std::move(c);
    after = nextRenewDuration(chain_.front().NotAfter.ToBase());
  } else {
    after = kRenewRetry;
  }
  logger.Debug("scheduled renewal of AK attestation certificate", "after", after);
  next_ = std::chrono::steady_clock::now() + after;
}

// ---------------------------------------------------------------------------
// The attester.

TPMAttester::TPMAttester(slog::Logger logger, std::string akName, std::shared_ptr<KMSAttester> km,
                         std::shared_ptr<tpm::TPM> tpm, std::string kmsURI, std::string storageDir,
                         TPMAttesterSettings settings)
    : logger_(std::move(logger)),
      agentAKName_(std::move(akName)),
      km_(std::move(km)),
      tpm_(std::move(tpm)),
      kmsURI_(std::move(kmsURI)),
      storageDir_(std::move(storageDir)),
      settings_(std::move(settings)) {
  if (!settings_.sleep) settings_.sleep = DefaultSleep;
}

ProcessIdentity TPMAttester::identity() const {
  if (settings_.identity) return settings_.identity();
  // The credential store's identity, looked up once per process.
  keyscope::Identity id = platformkms::currentIdentity();
  return {.localSystem = id.IsLocalSystem, .elevated = id.IsElevated};
}

base::Error TPMAttester::Close() {
  std::shared_ptr<akIdentityCertificateRenewer> renewer;
  {
    std::lock_guard lock(mu_);
    // The renewer is moved out under the lock but stopped outside it, since stop joins a thread
    // and would hold up every method that needs mu_. It goes before the key manager because its
    // thread still calls into that. A second Close finds both pointers empty and returns no error.
    renewer = std::move(renewer_);
  }
  if (renewer) renewer->stop();
  std::shared_ptr<KMSAttester> km;
  {
    std::lock_guard lock(mu_);
    km = std::move(km_);
  }
  if (!km) return nullptr;
  return km->Close();
}

keys::PublicKey TPMAttester::Public() const {
  std::lock_guard lock(mu_);
  return signer_ ? signer_->Public() : keys::PublicKey();
}

base::Result<Bytes> TPMAttester::Sign(std::span<const uint8_t> digest,
                                      const keys::SignerOpts& opts) {
  std::shared_ptr<keys::Signer> signer;
  {
    std::lock_guard lock(mu_);
    signer = signer_;
  }
  if (!signer) return base::New("no signer available for signing");
  // opts belongs to the caller, so the salt length is resolved in a copy; with SHA-256 it becomes
  // 32.
  keys::SignerOpts o = opts;
  // The TPM signs PSS with an explicit salt length only.
  if (o.pss && o.salt_length == keys::kPSSSaltLengthEqualsHash)
    o.salt_length = static_cast<int>(keys::HashSize(o.hash));
  return signer->Sign(digest, o);
}

std::string TPMAttester::PermanentIdentifier() const {
  std::lock_guard lock(mu_);
  return permanentIdentifier_;
}

std::string TPMAttester::StableEndpointKeyName(const std::string& endpoint_name,
                                               const std::string& endpoint_id) {
  return platformkms::EndpointKeyName(endpoint_name, endpoint_id);
}

TPMAttester::KeyRef TPMAttester::attestedKey(const options::EndpointOptions& o,
                                             const std::string& qualifyingData) const {
  uri::ValueMap extra{{"attest-by", {agentAKName_}},
                      {"key-scope", {"machine"}},
                      {"qualifying-data", {qualifyingData}},
                      {"store-location", {"machine"}}};
  std::string name;
  // With both ID and name, the key name is built from those two alone and does not depend on the
  // key authorization. Otherwise it ends in the first 8 of the digest's 64 hex digits, so a
  // different key authorization normally leads to a different key: "klev-agent-" plus those digits
  // when no name is given.
  if (!o.ID.empty() && !o.Name.empty() && !o.IsBootstrapToken) {
    name = platformkms::EndpointKeyName(o.Name, o.ID);
  } else {
    name = (o.Name.empty() ? std::string("klev-agent") : o.Name) + "-" + qualifyingData.substr(0, 8);
  }
  return {name, KeyURI(name, std::move(extra))};
}

void TPMAttester::startRenewer(const Chain& chain) {
  std::lock_guard lock(mu_);
  // One renewer per attester: later chains are ignored here because the running renewer fetches
  // its own. With the key manager gone, nothing is started.
  if (renewer_ || !km_) return;
  renewer_ = std::make_shared<akIdentityCertificateRenewer>(kmsURI_, km_, chain);
  renewer_->start();
}

std::shared_ptr<KMSAttester> TPMAttester::keyManager() const {
  std::lock_guard lock(mu_);
  return km_;
}

base::Error TPMAttester::attestAK(const base::Context& ctx) {
  auto km = keyManager();
  if (!km) return base::New("failed to attest: attester is closed");
  if (base::Error err = ensureKeyExists(*km, kmsURI_))
    return base::Errorf("failed creating agent AK: %w", err);
  // The timeout covers the whole wait for approval, retries included, and not each attempt on its
  // own.
  auto [actx, cancel] = base::WithTimeout(ctx, settings_.attestTimeout);
  auto resp = WaitForAttestation(actx, logger_, *km, {.Name = kmsURI_}, settings_.sleep);
  cancel();
  if (!resp.ok()) return base::Errorf("failed to attest: %w", resp.error());
  {
    std::lock_guard lock(mu_);
    // Unlike Attest, which fills only an empty identifier, attesting the AK overwrites it.
    permanentIdentifier_ = resp->PermanentIdentifier;
  }
  startRenewer(ResponseChain(*resp));
  return nullptr;
}

base::Result<std::string> TPMAttester::Attest(const Bytes& key_authorization,
                                              const std::vector<options::EndpointOption>& opts) {
  auto km = keyManager();
  if (!km) return base::New("failed to attest: attester is closed");
  options::EndpointOptions o = options::NewEndpointOptions(opts);
  KLEV_ASSIGN_OR_RETURN(Bytes digest, keys::Digest(keys::Hash::kSHA256, key_authorization));
  std::string qualifyingData = base::Hex(digest);
  // The same test as in attestedKey. The two must stay in step, because this one picks how the key
  // is created and that one picks its name.
  bool endpointKey = !o.ID.empty() && !o.Name.empty() && !o.IsBootstrapToken;
  KeyRef key = attestedKey(o, qualifyingData);

  auto [ctx, cancel] = base::WithTimeout(settings_.context, settings_.attestTimeout);
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnReturn{cancel};

  if (o.IsBootstrapToken) {
    auto swept = CleanupSupersededAttestedKeys(ctx, options::kBootstrapTokenName, key.name);
    // Sweeping is housekeeping: a failure is logged and the attestation goes on.
    if (!swept.ok()) {
      logger_.Warn("failed sweeping superseded bootstrap keys", "error", swept.error());
    } else if (!swept->empty()) {
      std::string names;
      for (const auto& n : *swept) names += (names.empty() ? "" : ",") + n;
      logger_.Info("removed superseded bootstrap keys", "names", names);
    }
  }

  base::Error exists = endpointKey ? ensureEndpointKeyExists(ctx, key.uri, key.name)
                                   : ensureKeyExists(*km, key.uri);
  if (exists) return base::Errorf("failed creating key %q: %w", uri::Redact(key.uri), exists);

  auto signer = km->CreateSigner({.SigningKey = key.uri});
  if (!signer.ok()) return base::Errorf("failed to get a signer: %w", signer.error());

  // Signers are recorded only after this succeeds, so a failed attestation leaves the earlier ones
  // in place.
  auto resp = WaitForAttestation(ctx, logger_, *km, {.Name = key.uri}, settings_.sleep);
  if (!resp.ok()) return base::Errorf("failed to attest: %w", resp.error());

  {
    std::lock_guard lock(mu_);
    if (permanentIdentifier_.empty()) permanentIdentifier_ = resp->PermanentIdentifier;
  }
  if (o.IsBootstrapToken) {
    std::lock_guard lock(mu_);
    // Kept apart from signer_, so a bootstrap attestation does not change the key that Public and
    // Sign use.
    bootstrapSigner_ = *signer;
  } else {
    if (!o.ID.empty()) {
      std::unique_lock lock(endpointM_);
      endpointSigners_[o.ID] = EndpointSigner{*signer, key.name};
    } else {
      std::lock_guard lock(mu_);
      signer_ = *signer;
      keyURI_ = key.uri;
    }
  }
  Chain chain = ResponseChain(*resp);
  startRenewer(chain);
  return attester::Attest("tpm", {}, chain, resp->CertificationParameters, nullptr);
}

base::Result<x509::CertificateRequest> TPMAttester::CreateCertificateRequest(
    const std::string& common_name, const std::vector<std::string>&,
    const std::vector<options::EndpointOption>& opts) {
  options::EndpointOptions o = options::NewEndpointOptions(opts);
  // A bootstrap request never falls back to another key: without a bootstrap attestation it fails.
  if (o.IsBootstrapToken) {
    std::shared_ptr<keys::Signer> signer;
    {
      std::lock_guard lock(mu_);
      signer = bootstrapSigner_;
    }
    if (!signer) return base::New("no bootstrap key attested for creating certificate request");
    return attester::CreateCertificateRequest(common_name, {}, signer, opts);
  }
  bool haveSigner;
  {
    std::lock_guard lock(mu_);
    haveSigner = signer_ != nullptr;
  }
  if (!haveSigner) {
    // Attest with no options files its key as signer_, which is how this call supplies the signer
    // found missing above.
    Bytes ka(kLazyKeyAuthorization.begin(), kLazyKeyAuthorization.end());
    if (!Attest(ka, {}).ok()) return base::New("failed attesting for new certificate request");
  }
  std::shared_ptr<keys::Signer> signer;
  {
    std::shared_lock lock(endpointM_);
    // An endpoint's own key is preferred; an unknown ID falls back to the agent's key.
    if (auto it = endpointSigners_.find(o.ID); it != endpointSigners_.end())
      signer = it->second.signer;
  }
  if (!signer) {
    std::lock_guard lock(mu_);
    signer = signer_;
  }
  if (!signer) return base::New("no signer available for creating certificate request");
  return attester::CreateCertificateRequest(common_name, {}, signer, opts);
}

base::Result<std::shared_ptr<keys::Signer>> TPMAttester::CreateSigner(const std::string& name) {
  auto km = keyManager();
  if (!km) return base::New("failed creating signer: attester is closed");
  uri::ValueMap extra;
  // Machine scope only for uid 0, as the credential store decides the
  // system user; the scope follows the process identity seam.
  if (identity().localSystem) extra["key-scope"] = {"machine"};
  std::string keyURI = KeyURI(name, std::move(extra));
  if (base::Error err = ensureKeyExists(*km, keyURI))
    return base::Errorf("failed creating key: %w", err);
  auto signer = km->CreateSigner({.SigningKey = keyURI});
  if (!signer.ok()) return base::Errorf("failed creating signer: %w", signer.error());
  return *signer;
}

base::Error TPMAttester::DeleteSigner(const base::Context& ctx, const std::string& name) {
  if (!tpm_) return base::New("failed deleting signer: attester is closed");
  base::Error err = tpm_->DeleteKey(ctx, name);
  // A key that is already gone counts as deleted, so the call can be repeated.
  if (err && !base::Is(err, tpm::ErrNotFound))
    return base::Errorf("failed deleting key %q: %w", name, err);
  return {};
}

EndpointSigner TPMAttester::GetEndpointSigner(const std::string& endpoint_id) {
  std::shared_lock lock(endpointM_);
  auto it = endpointSigners_.find(endpoint_id);
  if (it == endpointSigners_.end()) return {};
  // Returned by value, so the result holds after the lock is released and after a later Attest
  // replaces the entry.
  return it->second;
}

// ---------------------------------------------------------------------------
// Construction.

base::Result<std::shared_ptr<TPMAttester>> newTPMAttesterWithSettings(
    const slog::Logger& logger, const std::string& kuri, bool skipAttest,
    TPMAttesterSettings settings) {
  (void)kPreferredAlgorithmsSet;
  auto u = uri::ParseWithScheme("kms", kuri);
  if (!u.ok()) return base::Errorf("failed to parse %q: %w", uri::Redact(kuri), u.error());
  if (!u->GetBool("ak")) return base::New("TPM attester must be initialized with an AK");
  std::string akName = u->Get("name");
  if (akName.empty()) return base::Errorf("no AK name found in %q", uri::Redact(kuri));
  std::string storageDir = u->Get("storage-directory");
  if (storageDir.empty())
    return base::New("TPM attester must be initialized with a storage directory");

  // Both the key manager and the attester's own handle read the records
  // afresh on every access: they share the directory.
  u->Set("storage-cache-size", "0");
  // The manager is opened with the changed URI, while the attester further down keeps the caller's
  // own text as the AK's key URI.
  KLEV_ASSIGN_OR_RETURN(auto km, kms::New(base::Background(), apiv1::Options{.URI = u->String()}));
  std::unique_ptr<KMSAttester> view = AsKMSAttester(km);
  if (!view) {
    (void)km->Close();
    return base::Errorf("%q does not implement the Attester interface", uri::Redact(kuri));
  }
  km.reset();
  std::shared_ptr<KMSAttester> shared(std::move(view));

  auto handle = tpm::TPM::New(tpmkms::tpmOptionsForURI(&*u, storageDir));
  // The key manager is already open at this point and no attester owns it yet, so this path closes
  // it by hand.
  if (!handle.ok()) {
    (void)shared->Close();
    return base::Errorf("error initializing TPM: %w", handle.error());
  }
  // The repair runs to its end; only the wait for the attestation CA ends
  // with the caller's context.
  const base::Context waits = settings.context;
  auto a = std::make_shared<TPMAttester>(logger, akName, shared, *handle, kuri, storageDir,
                                         std::move(settings));
  if (!skipAttest) {
    // The repair comes before attestAK, which creates an AK when it finds none.
    if (base::Error err = a->recoverOrphanedAgentAK(base::Background()))
      return base::Errorf("failed creating agent AK: %w", err);
    if (base::Error err = a->attestAK(waits)) return err;
  }
  return a;
}

base::Result<std::shared_ptr<Attester>> newTPMAttester(const slog::Logger& logger,
                                                       const std::string& kuri, bool skip_attest,
                                                       const base::Context& ctx) {
  TPMAttesterSettings settings;
  // This context bounds more than construction: every later Attest derives its timeout from it, so
  // cancelling it ends the waits of those attestations as well.
  settings.context = ctx;
  KLEV_ASSIGN_OR_RETURN(auto a, newTPMAttesterWithSettings(logger, kuri, skip_attest, std::move(settings)));
  return std::shared_ptr<Attester>(std::move(a));
}

}  // namespace klev::attester
