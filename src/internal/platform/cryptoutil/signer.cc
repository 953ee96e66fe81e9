/*
 * Finds or makes an endpoint's private key and returns it as a signer. CreateSigner chooses by key
 * protection between an in-memory key, a key behind a TPM key manager and a software key in the
 * key storage; the last two go through getOrCreateKey, which reuses a matching key and replaces
 * one of another type. The TPM, key manager, scope, name, device and directory travel in the
 * context, so they are put there first and the resulting context is passed on. StoreKeyHolds
 * derives the same key URI as the software key path to compare the stored key with a given public
 * key.
 */
#include "internal/platform/cryptoutil/signer.h"

#include "base/format.h"
#include "crypto/keyutil/keyutil.h"
#include "crypto/kms/capi/capi.h"
#include "crypto/kms/tpmkms/tpmkms.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/tpm/ak.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/storage/dirstore.h"
#include "crypto/tpm/tpm.h"
#include "internal/logctx/logctx.h"
#include "internal/platform/kms/kms.h"
#include "internal/platform/kms/naming.h"
#include "internal/platform/kms/softwarekey.h"
#include "internal/platform/platform.h"
#include "slog/value.h"
#include "vistrolix/logware/logware.h"

namespace klev::cryptoutil {
namespace {

using apiv1::SignatureAlgorithm;

// Each key is shared by one setter and one reader further down. An entry that was set to null or
// to an empty string still reads back as present, so code that needs a usable value tests the
// value as well as the flag.
const base::ContextKey<std::shared_ptr<tpm::TPM>> kTPMKey{"cryptoutil.tpm"};
const base::ContextKey<std::shared_ptr<apiv1::KeyManager>> kKeyManagerKey{"cryptoutil.kms"};
const base::ContextKey<KeyScope> kKeyScopeKey{"cryptoutil.key-scope"};
const base::ContextKey<std::string> kKeyNameKey{"cryptoutil.key-name"};
const base::ContextKey<std::string> kTPMDeviceKey{"cryptoutil.tpm-device"};
const base::ContextKey<std::string> kTPMStorageDirectoryKey{"cryptoutil.tpm-storage-directory"};

constexpr const char* kPlatformCryptoProvider = "Microsoft Platform Crypto Provider";

// The defaults ask for ECDSA on P-256. For elliptic curve and Ed25519 keys the algorithm alone
// fixes the key and bits stays 0; only RSA uses bits.
struct keyRequest {
  SignatureAlgorithm alg = SignatureAlgorithm::kECDSAWithSHA256;
  int bits = 0;
};

// The signature hash stands for the curve: SHA-384 asks for P-384 and SHA-512 for P-521, while RSA
// uses SHA-256 at each size. Only an unspecified type depends on tpm, giving RSA 2048 for a TPM
// and P-256 otherwise.
keyRequest requestOf(corvane::KeyType type, bool tpm) {
  switch (type) {
    case corvane::KEY_TYPE_UNSPECIFIED:
      return tpm ? keyRequest{SignatureAlgorithm::kSHA256WithRSA, 2048} : keyRequest{};
    case corvane::ECDSA_P256:
      return {};
    case corvane::ECDSA_P384:
      return {SignatureAlgorithm::kECDSAWithSHA384, 0};
    case corvane::ECDSA_P521:
      return {SignatureAlgorithm::kECDSAWithSHA512, 0};
    case corvane::RSA_2048:
      return {SignatureAlgorithm::kSHA256WithRSA, 2048};
    case corvane::RSA_3072:
      return {SignatureAlgorithm::kSHA256WithRSA, 3072};
    case corvane::RSA_4096:
      return {SignatureAlgorithm::kSHA256WithRSA, 4096};
    case corvane::ED25519:
      return {SignatureAlgorithm::kPureEd25519, 0};
    default:
      return {};
  }
}

// RSA sizes in whole bytes, as the key storage reports them.
int rsaBits(const keys::PublicKey& key) { return (key.Bits() + 7) / 8 * 8; }

// Feeds log fields only; whether a key is reused is decided by keyMatches. The labels agree with
// those of describeRequest, so that wanted and found values can be compared in a log line.
std::pair<std::string, int> describeKey(const keys::PublicKey& key) {
  switch (key.Type()) {
    case keys::KeyType::kECDSA:
      return {"ECDSA", key.Bits()};
    case keys::KeyType::kRSA:
      return {"RSA", rsaBits(key)};
    case keys::KeyType::kEd25519:
      return {"Ed25519", 256};
    default:
      return {std::string(keys::TypeName(key.Type())), 0};
  }
}

// Curve sizes are spelled out because such requests carry 0 bits. P-521 is really 521 bits,
// although its hash is SHA-512.
std::pair<std::string, int> describeRequest(SignatureAlgorithm alg, int bits) {
  switch (alg) {
    case SignatureAlgorithm::kSHA256WithRSA:
      return {"RSA", bits};
    case SignatureAlgorithm::kECDSAWithSHA256:
      return {"ECDSA", 256};
    case SignatureAlgorithm::kECDSAWithSHA384:
      return {"ECDSA", 384};
    case SignatureAlgorithm::kECDSAWithSHA512:
      return {"ECDSA", 521};
    case SignatureAlgorithm::kPureEd25519:
      return {"Ed25519", 256};
    default:
      return {apiv1::String(alg), bits};
  }
}

// Another kind of public key becomes an empty one, which keyMatches reports as no match.
keys::PublicKey standardKey(const apiv1::PublicKey& pub) {
  auto* k = std::get_if<keys::PublicKey>(&pub);
  return k ? *k : keys::PublicKey();
}

using Guard = std::function<base::Error()>;

base::Error refuseAttestedKeyReplace(const base::Context& ctx, const std::shared_ptr<tpm::TPM>& t,
                                     const std::string& name) {
  auto key = t->GetKey(ctx, name);
  // No record means there is nothing to protect, so replacing is allowed. Other read failures
  // refuse, because the unreadable record might be that of an attested key.
  if (!key.ok() && base::Is(key.error(), tpm::ErrNotFound)) return nullptr;
  if (!key.has_value() || !*key) {
    return base::Errorf("platform: refusing to replace key %q: failed reading whether it was attested: %w",
                        name, key.error());
  }
  if ((*key)->WasAttested()) {
    return base::Errorf("platform: refusing to replace key %q: the name is held by an attested key",
                        name);
  }
  return nullptr;
}

std::string tpmStorageDirectory(const base::Context& ctx, apiv1::KeyManager* km) {
  // A directory in the context wins over the one in the key manager's URI. Key managers of another
  // class than platformkms::KMS give an empty string, which recordedKeyScope takes as no record.
  if (auto [dir, ok] = TPMStorageDirectoryFromContext(ctx); ok && !dir.empty()) return dir;
  if (auto* store = dynamic_cast<platformkms::KMS*>(km)) {
    if (auto u = uri::Parse(store->URI()); u.ok()) return u->Get("storage-directory");
  }
  return "";
}

// The scope the TPM key records give for the key name, and whether a
// record was found.
std::pair<KeyScope, bool> recordedKeyScope(const base::Context& ctx, apiv1::KeyManager* km,
                                           const std::string& name) {
  std::string dir = tpmStorageDirectory(ctx, km);
  if (dir.empty() || name.empty()) return {"", false};
  auto record = storage::NewDirstore(dir)->GetKey(name);
  // The reason for a failed read is dropped: to the callers an unreadable record is the same as
  // none, and both of them then avoid drawing conclusions about the scope.
  if (!record.ok()) return {"", false};
  return {record->MachineKey ? "machine" : "user", true};
}

void warnKeyScopeMismatch(const base::Context& ctx, apiv1::KeyManager* km, const std::string& name,
                          const KeyScope& want) {
  // Scope is not part of keyMatches, so a key made earlier in the other keyset is reused. This
  // only reports the difference: a wanted "machine" against a recorded "user" logs a warning, and
  // the signer is still created from the key as it is. Without a record there is nothing to
  // compare.
  auto [got, found] = recordedKeyScope(ctx, km, name);
  if (!found || got == want) return;
  logctx::FromContext(ctx, "cryptoutil")
      .WarnContext(ctx,
                   "endpoint key is in a different keyset than this process asked for; its "
                   "certificate and its key are in different scopes, and renewals will not move "
                   "it. A reset re-creates the key in the right keyset",
                   slog::String("endpoint.name", name), slog::String("want", want),
                   slog::String("got", got));
}

bool isPartialDelete(const base::Error& err) { return base::As<tpm::PartialDeleteError>(err); }

base::Result<std::string> createKey(apiv1::KeyManager& km, const std::string& keyURI,
                                    const keyRequest& req) {
  // The name to sign with is taken from the key manager's answer, not assumed to equal keyURI, and
  // callers hand it to CreateSigner.
  auto created = km.CreateKey({.Name = keyURI, .SignatureAlgorithm = req.alg, .Bits = req.bits});
  if (!created.ok()) return created.error();
  return created->CreateSignerRequest.SigningKey;
}

// The orphaned Platform Crypto Provider container of a key that has no TPM
// key record goes before a new key is made under its name.
base::Error probePlatformCryptoProvider(const base::Context& ctx, const slog::Logger& log,
                                        const std::string& keyURI, const keyRequest& req) {
  auto u = uri::Parse(keyURI);
  if (!u.ok()) return u.error();
  std::string name = u->Get("name");
  // Key "web" is looked for as container "app-web", whereas a name that already starts with "ak-"
  // is used unchanged.
  std::string container = name.starts_with("ak-") ? name : "app-" + name;
  auto [alg, bits] = describeRequest(req.alg, req.bits);

  auto pcp = capi::New(ctx, {.Type = apiv1::kCAPIKMS,
                             .URI = uri::New("capi", uri::ValueMap{{"provider", {kPlatformCryptoProvider}}})
                                        .String()});
  if (!pcp.ok()) return pcp.error();
  struct Closer {
    std::shared_ptr<capi::CAPIKMS> km;
    ~Closer() { km->Close(); }
  } closer{*pcp};
  // The key manager keeps Platform Crypto Provider keys in the machine
  // keyset only and refuses the user keyset it assumes by default, so a
  // probe without a location could never find an orphan. A user-scope key
  // is not probed in the machine keyset: that container is another key's.
  uri::ValueMap probeValues{{"key", {container}}};
  // Only an explicit user scope leaves the location out; a URI without key-scope is probed in the
  // machine keyset too.
  if (u->Get("key-scope") != "user") probeValues["store-location"] = {"machine"};
  std::string probe = uri::New("capi", probeValues).String();
  auto pub = (*pcp)->GetPublicKey({.Name = probe});
  if (!pub.ok()) {
    // The key storage answers a missing container with a bad keyset.
    if (base::Is(pub.error(), apiv1::ErrNotFound) ||
        pub.error().Message().find("NTE_BAD_KEYSET") != std::string::npos) {
      log.InfoContext(ctx, "creating key; no existing key found", slog::String("name", keyURI),
                      slog::String("want.algorithm", alg), slog::Int("want.bits", bits));
    } else {
      log.InfoContext(ctx, "creating key; PCP could not be queried", slog::String("name", keyURI),
                      slog::String("want.algorithm", alg), slog::Int("want.bits", bits),
                      slog::String("pcp.key", container), logware::Error(pub.error()));
    }
    // A failed lookup does not hold up key creation, whether the container is missing or the
    // provider could not be asked; the two differ only in what is logged.
    return nullptr;
  }
  log.InfoContext(ctx, "deleting PCP key with no TPM storage record", slog::String("name", keyURI),
                  slog::String("pcp.key", container));
  // A failed delete is returned, and getOrCreateKey then stops before it makes a key under that
  // name.
  return (*pcp)->DeleteKey({.Name = probe});
}

// Returns the name to sign with: keyURI itself when the key is reused, else the one createKey
// reports. The read of the existing key decides the path: a match is kept, a mismatch replaced, a
// record without its container removed under conditions, and a missing key created after a probe
// for a leftover container. The guard may be empty.
base::Result<std::string> getOrCreateKey(const base::Context& ctx, apiv1::KeyManager& km,
                                         const std::string& keyURI, const keyRequest& req,
                                         const Guard& guard) {
  auto log = logctx::FromContext(ctx, "cryptoutil");
  auto [wantAlg, wantBits] = describeRequest(req.alg, req.bits);
  // Null for a key manager that cannot delete. The mismatch path then goes straight to createKey,
  // while the path for a lost container gives back the read error.
  auto* deleter = dynamic_cast<apiv1::KeyDeleter*>(&km);

  auto pub = km.GetPublicKey({.Name = keyURI});
  if (pub.ok()) {
    keys::PublicKey key = standardKey(*pub);
    if (keyMatches(key, req.alg, req.bits)) {
      log.DebugContext(ctx, "reusing existing key", slog::String("name", keyURI));
      return keyURI;
    }
    auto [gotAlg, gotBits] = describeKey(key);
    // Asked only when an existing key is about to be replaced, and before the delete, since a
    // refusal afterwards would come too late. The TPM path passes the check for attested keys; the
    // key storage path passes none.
    if (guard) {
      if (auto err = guard()) {
        log.WarnContext(ctx, "refusing to recreate key; existing key does not match the requested type",
                        slog::String("name", keyURI), slog::String("want.algorithm", wantAlg),
                        slog::Int("want.bits", wantBits), slog::String("got.algorithm", gotAlg),
                        slog::Int("got.bits", gotBits), logware::Error(err));
        return err;
      }
    }
    log.WarnContext(ctx, "recreating key; existing key does not match the requested type",
                    slog::String("name", keyURI), slog::String("want.algorithm", wantAlg),
                    slog::Int("want.bits", wantBits), slog::String("got.algorithm", gotAlg),
                    slog::Int("got.bits", gotBits));
    if (deleter) {
      // A key that is already gone counts as deleted. Other delete errors are logged and the
      // replacement goes on, leaving the outcome to createKey.
      if (auto err = deleter->DeleteKey({.Name = keyURI}); err && !base::Is(err, apiv1::ErrNotFound)) {
        log.WarnContext(ctx, "error deleting key", slog::String("name", keyURI),
                        slog::String("action", "continue"));
      }
    }
    return createKey(km, keyURI, req);
  }

  const base::Error& readErr = pub.error();
  // Handled apart from a missing key: here a record still names the key although its container
  // cannot be found, so the record has to be removed before a new key is made.
  if (platformkms::HardwareKeyMissing(readErr)) {
    std::string name;
    if (auto u = uri::Parse(keyURI); u.ok()) name = u->Get("name");
    auto [scope, found] = recordedKeyScope(ctx, &km, name);
    // Both conditions must hold before anything is deleted. With a "machine" record, or with none
    // found, the record stays and the caller gets the original read error.
    if (!found || scope != "user") {
      log.WarnContext(ctx,
                      "endpoint key container is gone, and the record naming it is not one this "
                      "process can prove gone; leaving it in place",
                      slog::String("name", keyURI), slog::String("want.algorithm", wantAlg),
                      slog::Int("want.bits", wantBits), slog::String("record.scope", scope),
                      slog::Bool("record.found", found), logware::Error(readErr));
      return readErr;
    }
    log.WarnContext(ctx,
                    "endpoint key record exists but its container is gone; removing the record and "
                    "minting a new key under the same name, which re-issues the endpoint's certificate",
                    slog::String("name", keyURI), slog::String("want.algorithm", wantAlg),
                    slog::Int("want.bits", wantBits), logware::Error(readErr));
    if (!deleter) return readErr;
    // Stricter than the mismatch path: a delete error ends the attempt unless it says that the key
    // was not found or was deleted in part.
    if (auto err = deleter->DeleteKey({.Name = keyURI});
        err && !base::Is(err, apiv1::ErrNotFound) && !isPartialDelete(err)) {
      return base::Errorf("failed removing the record of key %q whose container is gone: %w", name,
                          err);
    }
    return createKey(km, keyURI, req);
  }

  if (base::Is(readErr, apiv1::ErrNotFound)) {
    // Has to precede createKey, since it clears a leftover container under the name the new key
    // will take. Its error ends the attempt.
    KLEV_TRY(probePlatformCryptoProvider(ctx, log, keyURI, req));
    return createKey(km, keyURI, req);
  }

  log.InfoContext(ctx, "creating key; existing key could not be read", slog::String("name", keyURI),
                  slog::String("want.algorithm", wantAlg), slog::Int("want.bits", wantBits),
                  logware::Error(readErr));
  return createKey(km, keyURI, req);
}

// Makes a fresh key on each call and stores it nowhere; keeping it is up to the caller, who can
// write it out through the marshaller. Types without a case of their own, the unspecified one
// included, give P-256.
base::Result<std::shared_ptr<keys::Signer>> createGoSigner(corvane::KeyType type) {
  std::string kty = "EC", crv = "P-256";
  int size = 2048;
  switch (type) {
    case corvane::ECDSA_P384:
      crv = "P-384";
      break;
    case corvane::ECDSA_P521:
      crv = "P-521";
      break;
    case corvane::RSA_2048:
    case corvane::RSA_3072:
    case corvane::RSA_4096:
      kty = "RSA";
      crv = "";
      size = type == corvane::RSA_2048 ? 2048 : type == corvane::RSA_3072 ? 3072 : 4096;
      break;
    case corvane::ED25519:
      kty = "OKP";
      crv = "Ed25519";
      break;
    default:
      break;
  }
  auto signer = keyutil::GenerateSigner(kty, crv, size);
  if (!signer.ok()) return base::Errorf("platform: error creating signer: %w", signer.error());
  // signerMarshaler needs a PrivateKey, so the cast checks that the generated signer is one.
  // Wrapping it here means the result can already write its key file.
  auto key = std::dynamic_pointer_cast<keys::PrivateKey>(*signer);
  if (!key) return base::New("platform: error creating signer: not a software key");
  return std::shared_ptr<keys::Signer>(std::make_shared<signerMarshaler>(key));
}

base::Result<std::shared_ptr<keys::Signer>> createTPMSigner(const base::Context& ctx,
                                                            const std::shared_ptr<tpm::TPM>& t,
                                                            const corvane::Endpoint& endpoint) {
  // Tested before requestOf, which would accept the type and turn it into an Ed25519 request for
  // the key manager.
  if (endpoint.key_info().type() == corvane::ED25519) {
    return base::New("platform: tpm does not support Ed25519 keys");
  }
  keyRequest req = requestOf(endpoint.key_info().type(), true);

  auto [km, haveKM] = KeyManagerFromContext(ctx);
  std::string scheme = "kms";
  std::shared_ptr<apiv1::KeyManager> own;
  // With no key manager in the context, one is opened from the directory and device found there.
  // The scheme changes along with it, because the key URI must suit the key manager that will read
  // it: "kms" for the given one, "tpmkms" for its own.
  if (!haveKM || !km) {
    uri::ValueMap values;
    if (auto [dir, ok] = TPMStorageDirectoryFromContext(ctx); ok) values["storage-directory"] = {dir};
    if (auto [dev, ok] = TPMDeviceFromContext(ctx); ok) values["device"] = {dev};
    auto opened = tpmkms::New(ctx, {.Type = apiv1::kTPMKMS, .URI = uri::New("tpmkms", values).String()});
    if (!opened.ok()) return base::Errorf("platform: error initializing tpmkms: %w", opened.error());
    own = *opened;
    km = own;
    scheme = "tpmkms";
  }
  struct Closer {
    std::shared_ptr<apiv1::KeyManager> km;
    ~Closer() {
      // own is null when the key manager came from the context, so a borrowed one is not closed
      // here.
      if (km) km->Close();
    }
  } closer{own};

  auto [keyName, named] = KeyNameFromContext(ctx);
  // A name from the context replaces the endpoint's in the key URI, in the guard and in the record
  // lookup alike. All three have to use this variable, or the guard would check one key while
  // another is replaced.
  const std::string& name = named ? keyName : endpoint.name();
  uri::ValueMap values{{"name", {name}}};
  // Three cases: the scope from the context, "machine" for the system user, or none. With none,
  // the URI has no key-scope entry and the scope comparison below is skipped.
  std::optional<KeyScope> scope;
  if (auto [s, ok] = KeyScopeFromContext(ctx); ok) {
    scope = s;
  } else if (platform::IsSystemUser()) {
    scope = "machine";
  }
  if (scope) values["key-scope"] = {*scope};
  std::string keyURI = uri::New(scheme, values).String();

  // The lambda borrows ctx, t and name by reference, which works because getOrCreateKey runs it
  // before returning and does not keep it.
  KLEV_ASSIGN_OR_RETURN(std::string signingKey,
                        getOrCreateKey(ctx, *km, keyURI, req,
                                       [&] { return refuseAttestedKeyReplace(ctx, t, name); }));
  if (scope) warnKeyScopeMismatch(ctx, km.get(), name, *scope);

  KLEV_ASSIGN_OR_RETURN(auto signer, km->CreateSigner({.SigningKey = signingKey}));
  // Read after the key exists, so the record belongs to the key just reused or made. The
  // marshaller writes this record as the endpoint's key file.
  auto record = t->GetKey(ctx, name);
  if (!record.ok()) return record.error();
  return std::shared_ptr<keys::Signer>(std::make_shared<tpmSignerMarshaller>(signer, *record));
}

base::Result<std::shared_ptr<keys::Signer>> createStoreSigner(const base::Context& ctx,
                                                              const corvane::Endpoint& endpoint) {
  // Passing false makes an unspecified type P-256 here, where the TPM path would ask for RSA 2048.
  keyRequest req = requestOf(endpoint.key_info().type(), false);
  windowsStoreKey key = windowsStoreKeyOf(&endpoint);
  // StoreKeyHolds builds its URI by the same steps. A change to one has to be made in the other,
  // or it would look at a different container.
  if (auto [name, named] = KeyNameFromContext(ctx); named) key.Container = name;
  std::string keyURI = capiURI(key);
  auto km = capi::New(ctx, {.Type = apiv1::kCAPIKMS, .URI = keyURI});
  if (!km.ok()) return base::Errorf("error initializing capi kms: %w", km.error());
  KLEV_ASSIGN_OR_RETURN(std::string signingKey, getOrCreateKey(ctx, **km, keyURI, req, nullptr));
  return (*km)->CreateSigner({.SigningKey = signingKey});
}

base::Result<std::shared_ptr<keys::Signer>> createSigner(const base::Context& ctx,
                                                         const corvane::Endpoint& endpoint) {
  auto [t, haveTPM] = TPMFromContext(ctx);
  // A context entry that holds a null TPM counts as no TPM.
  haveTPM = haveTPM && t;
  switch (endpoint.key_info().protection()) {
    case corvane::KEY_PROTECTION_UNSPECIFIED:
    case corvane::HARDWARE_WITH_FALLBACK:
      // Falling back depends only on whether a TPM is present. When there is one, an error from
      // createTPMSigner is returned and does not lead to an in-memory key.
      if (!haveTPM) return createGoSigner(endpoint.key_info().type());
      return createTPMSigner(ctx, t, endpoint);
    case corvane::NONE:
      return createStoreSigner(ctx, endpoint);
    case corvane::HARDWARE:
      // Explicit hardware protection has no fallback: without a TPM it is an error, not an
      // in-memory key.
      if (!haveTPM) return base::New("platform: tpm is not configured");
      return createTPMSigner(ctx, t, endpoint);
    case corvane::HARDWARE_ATTESTED:
    case corvane::HARDWARE_ATTESTED_WITH_FALLBACK:
      return base::New("platform: hardware attested keys not implemented");
    default:
      // Hardware with software fallback included: an in-memory key keeps
      // the key file that consumers read.
      return createGoSigner(endpoint.key_info().type());
  }
}

}  // namespace

// Like the setters after it, this returns a context that carries the value; the one passed in does
// not gain it, so callers must go on with the result.
base::Context NewTPMContext(const base::Context& ctx, std::shared_ptr<tpm::TPM> t) {
  return base::WithValue(ctx, kTPMKey, std::move(t));
}
base::Context NewKeyManagerContext(const base::Context& ctx, std::shared_ptr<apiv1::KeyManager> km) {
  return base::WithValue(ctx, kKeyManagerKey, std::move(km));
}
base::Context NewKeyScopeContext(const base::Context& ctx, KeyScope scope) {
  return base::WithValue(ctx, kKeyScopeKey, std::move(scope));
}
// Overrides the endpoint's name wherever a key is looked up. A key created under such a name is
// found by StoreKeyHolds only when its context carries the same name.
base::Context NewKeyNameContext(const base::Context& ctx, std::string name) {
  return base::WithValue(ctx, kKeyNameKey, std::move(name));
}
// Takes effect only when createTPMSigner opens its own key manager; one already in the context is
// used as it is.
base::Context newTPMDeviceContext(const base::Context& ctx, std::string device) {
  return base::WithValue(ctx, kTPMDeviceKey, std::move(device));
}
base::Context newTPMStorageDirectoryContext(const base::Context& ctx, std::string dir) {
  return base::WithValue(ctx, kTPMStorageDirectoryKey, std::move(dir));
}

// Value gives null for an entry that was not set. The shared pointer is copied out, so the
// caller's copy keeps the TPM alive independently of the context.
std::pair<std::shared_ptr<tpm::TPM>, bool> TPMFromContext(const base::Context& ctx) {
  auto* v = ctx.Value(kTPMKey);
  return v ? std::make_pair(*v, true) : std::make_pair(std::shared_ptr<tpm::TPM>(), false);
}
std::pair<std::shared_ptr<apiv1::KeyManager>, bool> KeyManagerFromContext(const base::Context& ctx) {
  auto* v = ctx.Value(kKeyManagerKey);
  return v ? std::make_pair(*v, true) : std::make_pair(std::shared_ptr<apiv1::KeyManager>(), false);
}
std::pair<KeyScope, bool> KeyScopeFromContext(const base::Context& ctx) {
  auto* v = ctx.Value(kKeyScopeKey);
  return v ? std::make_pair(*v, true) : std::make_pair(KeyScope(), false);
}
std::pair<std::string, bool> KeyNameFromContext(const base::Context& ctx) {
  auto* v = ctx.Value(kKeyNameKey);
  return v ? std::make_pair(*v, true) : std::make_pair(std::string(), false);
}
std::pair<std::string, bool> TPMDeviceFromContext(const base::Context& ctx) {
  auto* v = ctx.Value(kTPMDeviceKey);
  return v ? std::make_pair(*v, true) : std::make_pair(std::string(), false);
}
std::pair<std::string, bool> TPMStorageDirectoryFromContext(const base::Context& ctx) {
  auto* v = ctx.Value(kTPMStorageDirectoryKey);
  return v ? std::make_pair(*v, true) : std::make_pair(std::string(), false);
}

bool keyMatches(const keys::PublicKey& key, SignatureAlgorithm alg, int bits) {
  // An empty key, such as standardKey gives for an unsupported kind, matches no request and is
  // therefore replaced.
  if (!key) return false;
  switch (key.Type()) {
    case keys::KeyType::kECDSA: {
      std::string curve = key.Curve();
      // The requested hash stands for the curve, as in requestOf: a P-384 key matches
      // kECDSAWithSHA384 only, and bits is not looked at.
      return (alg == SignatureAlgorithm::kECDSAWithSHA256 && curve == "P-256") ||
             (alg == SignatureAlgorithm::kECDSAWithSHA384 && curve == "P-384") ||
             (alg == SignatureAlgorithm::kECDSAWithSHA512 && curve == "P-521");
    }
    case keys::KeyType::kRSA:
      // Rounding lets a modulus that is slightly short still match: 2047 bits gives (2047 + 7) / 8
      // * 8 = 2048. Comparing the raw count would recreate such a key.
      return alg == SignatureAlgorithm::kSHA256WithRSA && rsaBits(key) == bits;
    case keys::KeyType::kEd25519:
      return alg == SignatureAlgorithm::kPureEd25519;
    default:
      return false;
  }
}

base::Result<std::shared_ptr<keys::Signer>> CreateSigner(const base::Context& ctx,
                                                         const corvane::Endpoint& endpoint) {
  return createSigner(ctx, endpoint);
}

base::Result<bool> StoreKeyHolds(const base::Context& ctx, const corvane::Endpoint& endpoint,
                                 const keys::PublicKey& pub) {
  // Keys under another protection are not kept in this storage, so the answer is true without
  // looking and says nothing about them.
  if (endpoint.key_info().protection() != corvane::NONE) return true;
  windowsStoreKey key = windowsStoreKeyOf(&endpoint);
  if (auto [name, named] = KeyNameFromContext(ctx); named) key.Container = name;
  std::string keyURI = capiURI(key);
  auto km = capi::New(ctx, {.Type = apiv1::kCAPIKMS, .URI = keyURI});
  if (!km.ok()) return base::Errorf("error initializing capi kms: %w", km.error());
  // The result is held in got, so the key manager can be closed at once, ahead of the returns that
  // follow.
  auto got = (*km)->GetPublicKey({.Name = keyURI});
  (void)(*km)->Close();
  if (!got.ok()) {
    // A damaged file reads as a missing container.
    if (platformkms::isBadKeyset(got.error()) || base::Is(got.error(), apiv1::ErrNotFound))
      return false;
    // Other failures stay errors and do not become false, so that a storage that could not be read
    // is not mistaken for one that has lost the key.
    return got.error();
  }
  return standardKey(*got).Equal(pub);
}

}  // namespace klev::cryptoutil
