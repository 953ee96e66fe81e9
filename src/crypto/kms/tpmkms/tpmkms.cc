/*
 * Creates, finds, signs with and deletes keys held by a TPM, and builds the manager from a URI or
 * a list of options. Options are applied in order to one options value, and in Windows mode a CNG
 * key manager is attached for certificate work. Key operations first turn the caller's name into
 * keyNameProperties, whose ak flag picks between the TPM's separate AK and key calls. Names
 * returned by CreateKey and the searches parse back into the same properties, so they can be
 * passed to later calls. TSS2 PEM data, from a file or the request, is the other source of
 * signers.
 */
#include "crypto/kms/tpmkms/tpmkms.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <typeinfo>

#include "base/demangle.h"
#include "base/file.h"
#include "base/percent.h"
#include "crypto/kms/capi/capi.h"
#include "crypto/kms/tpmkms/internal.h"
#include "crypto/pemutil/pem.h"
#include "crypto/tpm/ak.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/signer.h"
#include "crypto/tpm/storage/dirstore.h"
#include "internal/buildinfo/buildinfo.h"

namespace klev::tpmkms {

namespace {

using apiv1::SignatureAlgorithm;
using algorithm::Algorithm;

// TPM 2.0 algorithm identifiers. CreateKey checks them against the capabilities reported by the
// device before it asks for a key.
constexpr Algorithm kRSA{0x0001};
constexpr Algorithm kSHA256{0x000B};
constexpr Algorithm kSHA384{0x000C};
constexpr Algorithm kSHA512{0x000D};
constexpr Algorithm kRSAPSS{0x0016};
constexpr Algorithm kECDSA{0x0018};

// Links a signature algorithm to the key type, the curve size and the TPM algorithms it needs. RSA
// entries carry -1 because their size comes from the request, while an ECDSA entry fixes it:
// SHA-512 goes with the 521-bit curve, not 512. An unspecified algorithm means RSA with no
// particular hash.
const std::map<SignatureAlgorithm, algorithmAttributes>& signatureAlgorithmTable() {
  // Allocated once and never freed, so pointers into the table stay valid even while static
  // objects are being destroyed at exit.
  static const auto* table = new std::map<SignatureAlgorithm, algorithmAttributes>{
      {SignatureAlgorithm::kUnspecified, {"RSA", -1, {kRSA}}},
      {SignatureAlgorithm::kSHA256WithRSA, {"RSA", -1, {kRSA, kSHA256}}},
      {SignatureAlgorithm::kSHA384WithRSA, {"RSA", -1, {kRSA, kSHA384}}},
      {SignatureAlgorithm::kSHA512WithRSA, {"RSA", -1, {kRSA, kSHA512}}},
      {SignatureAlgorithm::kSHA256WithRSAPSS, {"RSA", -1, {kRSAPSS, kSHA256}}},
      {SignatureAlgorithm::kSHA384WithRSAPSS, {"RSA", -1, {kRSAPSS, kSHA384}}},
      {SignatureAlgorithm::kSHA512WithRSAPSS, {"RSA", -1, {kRSAPSS, kSHA512}}},
      {SignatureAlgorithm::kECDSAWithSHA256, {"ECDSA", 256, {kECDSA, kSHA256}}},
      {SignatureAlgorithm::kECDSAWithSHA384, {"ECDSA", 384, {kECDSA, kSHA384}}},
      {SignatureAlgorithm::kECDSAWithSHA512, {"ECDSA", 521, {kECDSA, kSHA512}}},
  };
  return *table;
}

using internal::notFoundError;
using internal::parseName;
using internal::shown;
using internal::take;

// Arguments in /proc/self/cmdline end with a NUL byte, so reading up to the first NUL gives
// argv[0]. "/usr/bin/app" becomes "app"; if the file cannot be read, the result is empty.
std::string programName() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string argv0;
  std::getline(in, argv0, '\0');
  return std::filesystem::path(argv0).filename().string();
}

// The CNG key manager seen through the operations this manager needs.
class capiAdapter final : public capiCertificateManager {
 public:
  explicit capiAdapter(std::shared_ptr<capi::CAPIKMS> km) : km_(std::move(km)) {}
  base::Error CleanupCredentials(const apiv1::CleanupCredentialsRequest& req) override {
    return km_->CleanupCredentials(req);
  }
  base::Error DeleteCertificate(const apiv1::DeleteCertificateRequest& req) override {
    return km_->DeleteCertificate(req);
  }
  base::Result<std::vector<x509::Certificate>> FindCertificatesByIssuer(
      const apiv1::LoadCertificateRequest& req, std::span<const uint8_t> rawSubject) override {
    return km_->FindCertificatesByIssuer(req, rawSubject);
  }
  base::Result<std::vector<x509::Certificate>> LoadCertificateChain(
      const apiv1::LoadCertificateChainRequest& req) override {
    return km_->LoadCertificateChain(req);
  }
  base::Result<apiv1::SearchCertificatesResponse> SearchCertificates(
      const apiv1::SearchCertificatesRequest& req) override {
    return km_->SearchCertificates(req);
  }
  base::Error StoreCertificateChain(const apiv1::StoreCertificateChainRequest& req) override {
    return km_->StoreCertificateChain(req);
  }

 private:
  std::shared_ptr<capi::CAPIKMS> km_;
};

}  // namespace

// Consulted by CreateKey for ordinary keys when the request names no algorithm. Order matters: the
// first entry the device supports is taken. While the list is empty, such requests get an RSA key.
std::vector<apiv1::SignatureAlgorithm> PreferredSignatureAlgorithms;

// Returns null for an algorithm outside the table, so callers must test before use. A non-null
// pointer stays valid for the life of the process.
const algorithmAttributes* signatureAlgorithmAttributes(apiv1::SignatureAlgorithm alg) {
  const auto& table = signatureAlgorithmTable();
  auto it = table.find(alg);
  return it == table.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// Options.

Option WithAttestationCA(std::string baseURL, std::string rootFile, bool insecure) {
  // The values are captured by copy, so the option can outlive its arguments and be applied more
  // than once.
  return [=](options& o) {
    o.attestationCABaseURL = baseURL;
    o.attestationCARootFile = rootFile;
    o.attestationCAInsecure = insecure;
    return base::Error();
  };
}

Option WithPermanentIdentifier(std::string id) {
  return [=](options& o) {
    o.permanentIdentifier = id;
    return base::Error();
  };
}

// Writes the same two fields as WithIdentityEarlyRenewalPercentage, so if both are given the one
// applied last decides.
Option WithDisableIdentityEarlyRenewal() {
  return [](options& o) {
    o.identityEarlyRenewalEnabled = false;
    o.identityRenewalPeriodPercentage = 0;
    return base::Error();
  };
}

Option WithIdentityEarlyRenewalPercentage(int64_t percentage) {
  return [=](options& o) {
    // The range is checked when the option is applied, not when it is made, so a bad value
    // surfaces as an error from NewWithTPM. 1 and 100 are accepted, 0 and 101 are not.
    if (percentage < 1 || percentage > 100)
      return base::Errorf("renewal percentage must be between 1 and 100; got %d", percentage);
    o.identityEarlyRenewalEnabled = true;
    o.identityRenewalPeriodPercentage = percentage;
    return base::Error();
  };
}

Option WithWindowsCertificateStore(std::string store, std::string location) {
  return [=](options& o) {
    // Choosing a store also switches Windows mode on, so applying this option makes NewWithTPM
    // require the CNG key manager. Empty arguments become "My" and "user".
    o.windowsCNG = true;
    o.windowsCertificateStore = store.empty() ? "My" : store;
    o.windowsCertificateStoreLocation = location.empty() ? "user" : location;
    return base::Error();
  };
}

Option WithWindowsIntermediateStore(std::string store, std::string location) {
  return [=](options& o) {
    o.windowsCNG = true;
    o.windowsIntermediateStore = store.empty() ? "CA" : store;
    o.windowsIntermediateStoreLocation = location.empty() ? "user" : location;
    return base::Error();
  };
}

Option WithClock(std::function<base::Time()> now) {
  return [now = std::move(now)](options& o) {
    o.now = now;
    return base::Error();
  };
}

// Turns the URI's settings into options without validating them; errors appear when the options
// are applied.
std::vector<Option> ParseOptions(const uri::URI& u) {
  std::vector<Option> steps;
  steps.push_back(WithAttestationCA(u.Get("attestation-ca-url"), u.Get("attestation-ca-root"),
                                    u.GetBool("attestation-ca-insecure")));
  steps.push_back(WithPermanentIdentifier(u.Get("permanent-identifier")));
  // Disabling takes precedence: with disable-early-renewal=true a renewal-percentage in the same
  // URI is not looked at.
  if (u.GetBool("disable-early-renewal")) {
    steps.push_back(WithDisableIdentityEarlyRenewal());
  } else if (auto p = u.GetInt("renewal-percentage")) {
    steps.push_back(WithIdentityEarlyRenewalPercentage(*p));
  }
  // The store options enable Windows mode by themselves, so they are added only on request.
  // Without enable-cng, store settings in the URI have no effect on the manager's options.
  if (u.GetBool("enable-cng")) {
    steps.push_back(WithWindowsCertificateStore(u.Get("store"), u.Get("store-location")));
    steps.push_back(
        WithWindowsIntermediateStore(u.Get("intermediate-store"), u.Get("intermediate-store-location")));
  }
  return steps;
}

// Chooses the device and the key store for the TPM. A null URI means the default directory alone;
// a storage-directory in the URI replaces that default. If the directory ends up empty, no store
// option is added, and a cache size is then ignored too.
std::vector<tpm::NewTPMOption> tpmOptionsForURI(const uri::URI* u,
                                                const std::string& defaultStorageDirectory) {
  std::vector<tpm::NewTPMOption> out;
  std::string dir = defaultStorageDirectory;
  std::optional<int64_t> cacheSize;
  if (u != nullptr) {
    if (std::string device = u->Get("device"); !device.empty())
      out.push_back(tpm::WithDeviceName(device));
    if (std::string d = u->Get("storage-directory"); !d.empty()) dir = d;
    cacheSize = u->GetInt("storage-cache-size");
  }
  if (!dir.empty()) {
    std::vector<storage::DirstoreOption> storeOpts;
    // A negative size is clamped to 0, since converting -1 to uint64_t would give
    // 18446744073709551615.
    if (cacheSize) storeOpts.push_back(storage::WithCacheSize(*cacheSize < 0 ? 0 : static_cast<uint64_t>(*cacheSize)));
    out.push_back(tpm::WithStore(storage::NewDirstore(dir, storeOpts)));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Names.

bool keyNameProperties::machineKey() const {
  // An explicit key-scope wins over the store location. store-location=machine alone gives a
  // machine key, but together with key-scope=user it does not.
  if (keyScope == "machine") return true;
  return keyScope.empty() && storeLocation == "machine";
}

// Accepts a "tpmkms:" URI or a bare name. "mykey" becomes the name with all other fields at their
// defaults, while text that parses as a URI of another scheme is refused, so that a name meant for
// a different key manager is not taken for a TPM key.
base::Result<keyNameProperties> parseNameURI(std::string_view text) {
  if (text.empty()) return base::New("empty URI not supported");
  keyNameProperties p;
  auto parsed = uri::ParseWithScheme(kScheme, text);
  if (!parsed.ok()) {
    auto other = uri::Parse(text);
    if (other.ok() && !other->Scheme().empty())
      return base::Errorf("URI scheme %q is not supported", other->Scheme());
    p.name = std::string(text);
    return p;
  }
  const uri::URI& u = *parsed;
  p.name = u.Get("name");
  p.path = u.Get("path");
  // Neither name nor path was given, so the name may stand on its own in the URI.
  if (p.name.empty() && p.path.empty()) {
    const uri::ValueMap& values = u.values();
    if (values.size() == 1) {
      // One key: the whole opaque part is the name ('tpmkms:mykey').
      p.name = u.Opaque().empty() ? values.begin()->first : u.Opaque();
    } else {
      // With several parts, the first one without a value is the name: "tpmkms:mykey;ak=true"
      // gives the name "mykey" and sets ak.
      for (const auto& [key, vals] : values) {
        if (vals.size() == 1 && vals[0].empty()) {
          p.name = key;
          break;
        }
      }
    }
  }
  p.ak = u.GetBool("ak");
  p.tss2 = u.GetBool("tss2");
  p.attestBy = u.Get("attest-by");
  // Data that is absent leaves the field empty.
  if (auto q = u.GetEncoded("qualifying-data")) p.qualifyingData = std::move(*q);
  p.storeLocation = u.Get("store-location");
  p.store = u.Get("store");
  p.friendlyName = u.Get("friendly-name");
  p.description = u.Get("description");
  p.intermediateStoreLocation = u.Get("intermediate-store-location");
  p.intermediateStore = u.Get("intermediate-store");
  p.skipFindCertificateKey = u.GetBool("skip-find-certificate-key");
  p.keyID = u.Get("key-id");
  p.sha1 = u.Get("sha1");
  p.serial = u.Get("serial");
  p.issuer = u.Get("issuer");
  p.deleteKey = u.GetBool("delete-key");
  p.keyScope = u.Get("key-scope");
  // An AK is created by a call that takes no attesting key, so a request for both could not be met
  // and is refused here.
  if (p.ak && !p.attestBy.empty())
    return base::New("\"ak\" and \"attest-by\" are mutually exclusive");
  // Other scopes are rejected, because machineKey would otherwise treat a misspelt "machine" as a
  // user key.
  if (!p.keyScope.empty() && p.keyScope != "machine" && p.keyScope != "user")
    return base::Errorf("\"key-scope\" must be \"machine\" or \"user\", got %q", p.keyScope);
  return p;
}

// ---------------------------------------------------------------------------
// Construction.

base::Result<std::shared_ptr<TPMKMS>> New(const base::Context& ctx, const apiv1::Options& opts) {
  std::optional<uri::URI> u;
  std::vector<Option> steps;
  if (!opts.URI.empty()) {
    auto parsed = uri::ParseWithScheme(kScheme, opts.URI);
    if (!parsed.ok())
      return base::Errorf("failed parsing %q as URI: %w", shown(opts.URI), parsed.error());
    u = *parsed;
    steps = ParseOptions(*u);
  }
  // The URI's storage-directory still overrides this value. The fallback "tpm" is a relative path,
  // so it depends on the working directory.
  std::string dir = opts.StorageDirectory.empty() ? "tpm" : opts.StorageDirectory;
  auto t = tpm::TPM::New(tpmOptionsForURI(u ? &*u : nullptr, dir));
  if (!t.ok()) return base::Errorf("failed creating new TPM: %w", t.error());
  // The options parsed from the URI are applied only now, after the TPM object exists, so an
  // invalid option is reported after a failure to create the TPM would be.
  return NewWithTPM(ctx, *t, steps);
}

base::Result<std::shared_ptr<TPMKMS>> NewWithTPM(const base::Context& ctx,
                                                 std::shared_ptr<tpm::TPM> t,
                                                 const std::vector<Option>& steps) {
  options o;
  // Options run in order on one value: a later one can overwrite an earlier one, and the first
  // error ends construction.
  for (const Option& step : steps) KLEV_TRY(step(o));
  // Checked after the last option, so the decision rests on the final setting and not on one that
  // a later option replaced.
  if (o.attestationCAInsecure) KLEV_TRY(insecureAllowedFor(buildinfo::Version()));
  std::shared_ptr<capiCertificateManager> windows;
  if (o.windowsCNG) {
    // The CNG key manager is obtained through the registry, so it has to be registered before a
    // manager in Windows mode is built.
    auto fn = apiv1::LoadKeyManagerNewFunc(apiv1::kCAPIKMS);
    if (!fn)
      return base::Errorf(
          "unsupported KMS type \"capi\": %s is compiled without Microsoft CryptoAPI Next "
          "Generation (CNG) support",
          programName());
    uri::ValueMap values{{"provider", {capi::kPlatformProvider}}};
    auto km = (*fn)(ctx, {.Type = apiv1::kCAPIKMS, .URI = uri::New("capi", values).String()});
    if (!km.ok()) return base::Errorf("failed creating CAPIKMS instance: %w", km.error());
    // The registry returns the general key manager interface, while the certificate calls exist on
    // CAPIKMS only, hence the cast. The message handles a null manager separately, because typeid
    // on a null object would throw.
    auto cm = std::dynamic_pointer_cast<capi::CAPIKMS>(*km);
    if (!cm) {
      const apiv1::KeyManager* raw = km->get();
      return base::Errorf("unexpected type %s; expected capiCertificateManager",
                          raw ? base::PointerTypeName(typeid(*raw)) : std::string("<nil>"));
    }
    windows = std::make_shared<capiAdapter>(std::move(cm));
  }
  return std::make_shared<TPMKMS>(std::move(t), std::move(windows), std::move(o));
}

void Register() {
  apiv1::Register(apiv1::kTPMKMS, [](const base::Context& ctx, const apiv1::Options& opts)
                                      -> base::Result<std::shared_ptr<apiv1::KeyManager>> {
    KLEV_ASSIGN_OR_RETURN(auto km, New(ctx, opts));
    return std::shared_ptr<apiv1::KeyManager>(std::move(km));
  });
}

// ---------------------------------------------------------------------------
// Keys.

base::Result<apiv1::CreateKeyResponse> TPMKMS::CreateKey(const apiv1::CreateKeyRequest& req) {
  // Creates an AK, a plain key or a key attested by an AK. It proceeds by settling the algorithm,
  // then the size, then creating the key, and last exporting it and getting its signer, removing
  // the new key if one of these final steps fails.
  if (req.Name.empty()) return base::New("createKeyRequest 'name' cannot be empty");
  if (req.Bits < 0) return base::New("createKeyRequest 'bits' cannot be negative");
  KLEV_ASSIGN_OR_RETURN(keyNameProperties p, parseName(req.Name));
  base::Context ctx = base::Background();
  auto caps = tpm_->GetCapabilities(ctx);
  if (!caps.ok()) return base::Errorf("could not get TPM capabilities: %w", caps.error());

  const algorithmAttributes* attrs = nullptr;
  // An AK skips the preference list, which could otherwise pick ECDSA and have the request refused
  // below. With no algorithm given, the lookup finds the RSA entry.
  if (p.ak || req.SignatureAlgorithm != SignatureAlgorithm::kUnspecified ||
      PreferredSignatureAlgorithms.empty()) {
    attrs = signatureAlgorithmAttributes(req.SignatureAlgorithm);
    if (attrs == nullptr)
      return base::Errorf("TPMKMS does not support signature algorithm %q",
                          apiv1::String(req.SignatureAlgorithm));
    for (Algorithm a : attrs->Requires)
      if (!caps->SupportsAlgorithm(a))
        return base::Errorf("signature algorithm %q not supported by the TPM device",
                            apiv1::String(req.SignatureAlgorithm));
  } else {
    // With ECDSA P-256 listed before RSA, a device without ECDSA fails the first check and gets
    // the RSA entry. An entry missing from the table is an error as soon as it is reached, but
    // entries after the chosen one are not examined.
    for (SignatureAlgorithm alg : PreferredSignatureAlgorithms) {
      attrs = signatureAlgorithmAttributes(alg);
      if (attrs == nullptr)
        return base::Errorf("TPMKMS does not support signature algorithm %q", apiv1::String(alg));
      if (caps->SupportsAlgorithms(attrs->Requires)) break;
    }
    // None supported: the last entry stays, and the TPM decides.
  }

  bool machine = p.machineKey();
  if (p.ak) {
    if (attrs->Type == "ECDSA") return base::New("AKs must be RSA keys");
    // The requested size is only checked here; it is not passed on when the AK is created. 0 means
    // the caller leaves the choice open.
    if (req.Bits != 0 && req.Bits != 2048)
      return base::Errorf("creating %d bit AKs is not supported; AKs must be RSA 2048 bits",
                          req.Bits);
  }
  // RSA without a size gets 2048 bits. For ECDSA the curve decides and the request's bits are
  // ignored: P-256 with Bits set to 2048 still gives 256.
  int size = req.Bits == 0 ? 2048 : req.Bits;
  if (attrs->Type == "ECDSA") size = attrs->Curve;

  // A name clash becomes the key managers' own AlreadyExists error, so callers can tell it from
  // other failures without knowing the TPM layer's errors.
  auto creationError = [](const base::Error& err, std::string_view what) {
    if (base::Is(err, tpm::ErrExists)) return apiv1::AlreadyExists(err.Message());
    return base::Errorf("failed creating %s: %w", what, err);
  };

  apiv1::CreateKeyResponse resp;
  if (p.ak) {
    auto created = take(tpm_->CreateAKWithConfig(ctx, p.name, {.MachineKey = machine}));
    if (!created.ok()) return creationError(created.error(), "AK");
    std::shared_ptr<tpm::AK> ak = *created;
    std::shared_ptr<tss2::TPMKey> exported;
    if (p.tss2) {
      auto t = take(ak->ToTSS2(ctx));
      if (!t.ok()) {
        // Remove the AK again, so that its name is not blocked by a key
        // the caller never received.
        base::Error err = base::Errorf("failed exporting AK to TSS2: %w", t.error());
        return base::Join(err, tpm_->DeleteAK(ctx, ak->Name()));
      }
      exported = std::make_shared<tss2::TPMKey>(std::move(*t));
    }
    // The name is escaped so that characters such as ";" or "=" in it do not split the URI.
    // ak=true has to be part of it, or later calls would look for an ordinary key.
    resp.Name = "tpmkms:name=" + base::QueryEscape(ak->Name()) + ";ak=true";
    // Recorded so that parsing the returned name gives machineKey() as true again, even when the
    // scope came from store-location.
    if (machine) resp.Name += ";key-scope=machine";
    keys::PublicKey pub = ak->Public();
    if (pub) resp.PublicKey = pub;
    // The AK's private key object gets no signer, so its Sign method returns an error; it serves
    // to carry the exported data.
    if (exported) resp.PrivateKey = std::make_shared<TSS2PrivateKey>(*exported, pub, nullptr);
    return resp;
  }

  // A non-empty attest-by names the AK that certifies the new key. Qualifying data is used in that
  // case only.
  tpm::Outcome<std::shared_ptr<tpm::Key>> made =
      p.attestBy.empty()
          ? tpm_->CreateKey(ctx, p.name,
                            {.Algorithm = attrs->Type, .Size = size, .MachineKey = machine})
          : tpm_->AttestKey(ctx, p.attestBy, p.name,
                            {.Algorithm = attrs->Type,
                             .Size = size,
                             .QualifyingData = p.qualifyingData,
                             .MachineKey = machine});
  auto created = take(std::move(made));
  if (!created.ok())
    return creationError(created.error(), p.attestBy.empty() ? "key" : "attested key");
  std::shared_ptr<tpm::Key> key = *created;
  // A key the caller cannot use is removed again, so that its name is free.
  auto undo = [&](base::Error err) { return base::Join(err, tpm_->DeleteKey(ctx, key->Name())); };
  std::optional<tss2::TPMKey> exported;
  if (p.tss2) {
    auto t = take(key->ToTSS2(ctx));
    if (!t.ok()) return undo(base::Errorf("failed exporting key to TSS2: %w", t.error()));
    exported = std::move(*t);
  }
  auto s = take(tpm_->GetSigner(ctx, key->Name()));
  if (!s.ok()) return undo(base::Errorf("failed getting signer for key: %w", s.error()));
  std::shared_ptr<keys::Signer> signer = *s;

  resp.Name = "tpmkms:name=" + base::QueryEscape(key->Name());
  if (!key->AttestedBy().empty()) resp.Name += ";attest-by=" + base::QueryEscape(key->AttestedBy());
  if (machine) resp.Name += ";key-scope=machine";
  resp.PublicKey = signer->Public();
  if (exported) resp.PrivateKey = std::make_shared<TSS2PrivateKey>(*exported, signer->Public(), signer);
  // The caller can use the live signer directly or keep the name and open the key again later, as
  // CreateSigner accepts both and prefers the signer.
  resp.CreateSignerRequest.Signer = signer;
  resp.CreateSignerRequest.SigningKey = resp.Name;
  return resp;
}

base::Result<Bytes> TSS2PrivateKey::Sign(std::span<const uint8_t> digest,
                                         const keys::SignerOpts& opts) {
  if (!signer_) return base::New("signing with an AK currently not supported");
  return signer_->Sign(digest, opts);
}

// Walks through the PEM blocks and skips those of other types, so a certificate placed before the
// key does no harm. The first "TSS2 PRIVATE KEY" block decides: if it does not parse, later blocks
// are not tried.
base::Result<tss2::TPMKey> parseTSS2(std::span<const uint8_t> pemBytes) {
  // A view over the caller's bytes, not a copy, so the input must stay alive during the loop.
  std::string_view rest(reinterpret_cast<const char*>(pemBytes.data()), pemBytes.size());
  while (true) {
    auto [block, next] = pemutil::Decode(rest);
    if (!block) break;
    if (block->type == "TSS2 PRIVATE KEY") {
      auto key = tss2::ParsePrivateKey(block->bytes.span());
      if (!key.ok()) return base::Errorf("failed parsing TSS2 PEM: %w", key.error());
      return key;
    }
    rest = next;
  }
  return base::New("failed parsing TSS2 PEM: block not found");
}

// The key is handed over as a shared constant object together with the TPM. It is not looked up in
// or added to the key store here.
base::Result<std::shared_ptr<keys::Signer>> TPMKMS::signerFromTSS2(
    std::span<const uint8_t> pemBytes) {
  KLEV_ASSIGN_OR_RETURN(tss2::TPMKey key, parseTSS2(pemBytes));
  auto s = take(tpm::CreateTSS2Signer(base::Background(), tpm_,
                                      std::make_shared<const tss2::TPMKey>(std::move(key))));
  if (!s.ok()) return base::Errorf("failed getting signer for TSS2 PEM: %w", s.error());
  return std::shared_ptr<keys::Signer>(*s);
}

namespace {

base::Result<Bytes> readKeyFile(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) return base::Errorf("failed reading key from %q: %w", path, data.error());
  return Bytes(data->begin(), data->end());
}

}  // namespace

// Sources are tried in a fixed order: a ready signer, then the named key, then the key file, then
// PEM data in the request. The first one present decides, so a failing key name does not fall
// through to the PEM data.
base::Result<std::shared_ptr<keys::Signer>> TPMKMS::CreateSigner(
    const apiv1::CreateSignerRequest& req) {
  if (req.Signer) return req.Signer;
  base::Context ctx = base::Background();
  Bytes pemBytes;
  if (!req.SigningKey.empty()) {
    KLEV_ASSIGN_OR_RETURN(keyNameProperties p, parseName(req.SigningKey));
    if (p.ak) return base::New("signing with an AK currently not supported");
    if (!p.name.empty()) {
      // The key is fetched first only to see that it exists, so a missing key is reported as not
      // found before a signer is attempted.
      auto key = take(tpm_->GetKey(ctx, p.name));
      if (!key.ok()) return notFoundError(key.error());
      auto s = take(tpm_->GetSigner(ctx, p.name));
      if (!s.ok())
        return notFoundError(
            base::Errorf("failed getting signer for key %q: %w", shown(p.name), s.error()));
      return std::shared_ptr<keys::Signer>(*s);
    }
    if (p.path.empty())
      return base::Errorf("failed parsing %q: name and path cannot be empty",
                          shown(req.SigningKey));
    KLEV_ASSIGN_OR_RETURN(pemBytes, readKeyFile(p.path));
  } else {
    if (req.SigningKeyPEM.empty())
      return base::New("createSignerRequest 'signingKey' and 'signingKeyPEM' cannot be empty");
    pemBytes = req.SigningKeyPEM;
  }
  return signerFromTSS2(pemBytes);
}

// Reads the public half of an AK, a stored key or a TSS2 file, with a name taking precedence over
// a path. LoadCertificateChain and DeleteCertificate use it to find certificates by key.
base::Result<apiv1::PublicKey> TPMKMS::GetPublicKey(const apiv1::GetPublicKeyRequest& req) {
  if (req.Name.empty()) return base::New("getPublicKeyRequest 'name' cannot be empty");
  KLEV_ASSIGN_OR_RETURN(keyNameProperties p, parseName(req.Name));
  base::Context ctx = base::Background();
  if (!p.name.empty() && p.ak) {
    auto ak = take(tpm_->GetAK(ctx, p.name));
    if (!ak.ok()) return notFoundError(ak.error());
    keys::PublicKey pub = (*ak)->Public();
    // An AK without a readable public key is an error here; otherwise the caller would get a null
    // key marked as success.
    if (!pub) return base::New("failed getting AK public key");
    return apiv1::PublicKey(pub);
  }
  if (!p.name.empty()) {
    auto key = take(tpm_->GetKey(ctx, p.name));
    if (!key.ok()) return notFoundError(key.error());
    auto s = take(tpm_->GetSigner(ctx, p.name));
    if (!s.ok())
      return notFoundError(
          base::Errorf("failed getting signer for key %q: %w", shown(p.name), s.error()));
    return apiv1::PublicKey((*s)->Public());
  }
  if (!p.path.empty()) {
    KLEV_ASSIGN_OR_RETURN(Bytes pemBytes, readKeyFile(p.path));
    auto key = parseTSS2(pemBytes);
    if (!key.ok()) return base::Errorf("error decoding public key from %q: %w", p.path, key.error());
    auto pub = key->Public();
    if (!pub.ok()) return base::Errorf("error decoding public key from %q: %w", p.path, pub.error());
    return apiv1::PublicKey(*pub);
  }
  return base::Errorf("failed parsing %q: name and path cannot be empty", shown(req.Name));
}

base::Error TPMKMS::DeleteKey(const apiv1::DeleteKeyRequest& req) {
  if (req.Name.empty()) return base::New("deleteKeyRequest 'name' cannot be empty");
  KLEV_ASSIGN_OR_RETURN(keyNameProperties p, parseName(req.Name));
  base::Context ctx = base::Background();
  // AKs and keys are deleted through separate calls, so a name without ak=true does not remove an
  // AK. CleanupCredentials inspects the error that comes back to decide on its fallback.
  base::Error err = p.ak ? tpm_->DeleteAK(ctx, p.name) : tpm_->DeleteKey(ctx, p.name);
  return notFoundError(err);
}

// Returns what could be found together with what went wrong, so one unusable key does not hide the
// others. keyNamesBySubjectKeyID builds on this, while SearchKeys discards partial results.
std::pair<apiv1::SearchKeysResponse, base::Error> TPMKMS::SearchKeysWithErrors(
    const apiv1::SearchKeysRequest& req) {
  apiv1::SearchKeysResponse resp;
  if (req.Query.empty()) return {resp, base::New("searchKeysRequest 'query' cannot be empty")};
  auto q = uri::ParseWithScheme(kScheme, req.Query);
  if (!q.ok()) return {resp, base::Errorf("searchKeysRequest failed: %w", q.error())};
  std::string name = q->Get("name");
  // Whether ak is present matters as well as its value: without it both kinds are listed, ak=true
  // gives AKs only and ak=false gives ordinary keys only.
  bool akSet = q->Has("ak");
  bool akOnly = q->GetBool("ak");
  bool listAKs = akOnly || !akSet;
  bool listKeys = !akOnly;

  base::Context ctx = base::Background();
  std::vector<base::Error> listErrors, signerErrors;
  if (listAKs) {
    auto aks = take(tpm_->ListAKs(ctx));
    if (!aks.ok()) {
      listErrors.push_back(base::Errorf("failed listing attestation keys: %w", aks.error()));
    } else {
      for (const auto& ak : *aks) {
        // The name filter is an exact match, and without a name in the query all entries pass.
        if (!name.empty() && ak->Name() != name) continue;
        std::string n = uri::New(kScheme, uri::ValueMap{{"ak", {"true"}}, {"name", {ak->Name()}}})
                            .String();
        // No signing request is filled in for an AK, as CreateSigner refuses to sign with one.
        apiv1::SearchKeyResult r;
        r.Name = n;
        r.PublicKey = ak->Public();
        resp.Results.push_back(std::move(r));
      }
    }
  }
  if (listKeys) {
    auto list = take(tpm_->ListKeys(ctx));
    if (!list.ok()) {
      listErrors.push_back(base::Errorf("failed listing keys: %w", list.error()));
    } else {
      for (const auto& key : *list) {
        if (!name.empty() && key->Name() != name) continue;
        uri::ValueMap values{{"name", {key->Name()}}};
        if (!key->AttestedBy().empty()) values["attest-by"] = {key->AttestedBy()};
        std::string n = uri::New(kScheme, values).String();
        // The public key is taken from the signer, so a key whose signer cannot be made is left
        // out of the results and reported in the error instead.
        auto s = take(tpm_->GetSigner(ctx, key->Name()));
        if (!s.ok()) {
          signerErrors.push_back(base::Errorf("failed to create a signer for %q: %w", n, s.error()));
          continue;
        }
        apiv1::SearchKeyResult r;
        r.Name = n;
        r.PublicKey = (*s)->Public();
        r.CreateSignerRequest.SigningKey = n;
        resp.Results.push_back(std::move(r));
      }
    }
  }
  // Listing failures come before failures of single keys in the joined error, whatever order they
  // occurred in.
  listErrors.insert(listErrors.end(), signerErrors.begin(), signerErrors.end());
  return {std::move(resp), base::Join(listErrors)};
}

base::Result<apiv1::SearchKeysResponse> TPMKMS::SearchKeys(const apiv1::SearchKeysRequest& req) {
  // All or nothing: if a single key has no signer the whole search fails, even though other keys
  // were found.
  auto [resp, err] = SearchKeysWithErrors(req);
  if (err) return err;
  return resp;
}

}  // namespace klev::tpmkms
