/*
 * Chooses an attester from the scheme of a key URI, and builds the certificate requests and
 * attestation objects used to prove a key. GetType turns the scheme into a Type, and both New and
 * PermanentIdentifierFromURI switch on that result, so a new kind has to be handled in all three.
 * Attest fills a statement either from a TPM's key certification or by signing the given data,
 * then encodes it as CBOR and unpadded base64url. The helpers at the end read the host and agent
 * IDs from the configuration carried in a context, and give empty results when there is none.
 */
#include "pkg/attester/attester.h"

#include <tss2/tss2_mu.h>
#include <tss2/tss2_tpm2_types.h>

#include <algorithm>
#include <cctype>

#include "base/base64.h"
#include "base/strings.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/tpm/algorithm/algorithm.h"
#include "crypto/tpm/tpm2/marshal.h"
#include "crypto/x509util/certificate_request.h"
#include "crypto/x509util/templates.h"
#include "pkg/attester/cbor.h"
#include "pkg/attester/machineid.h"
#include "pkg/config/config.h"
#include "vistrolix/logware/logware.h"

namespace klev::attester {

std::string String(Type t) {
  switch (t) {
    case Type::kTPM:
      return "TPM";
    case Type::kKlev:
      return "Klev";
    case Type::kAWS:
      return "AWS";
    case Type::kGCP:
      return "GCP";
    case Type::kAzure:
      return "Azure";
    case Type::kMachineID:
      return "MachineID";
    case Type::kPlatformKMS:
      return "PlatformKMS";
  }
  // Reached only for a value outside the enumerators, for example 42, which prints as Type(42).
  return base::Sprintf("Type(%d)", static_cast<int>(t));
}

// Lets a Type be passed straight to the formatting functions, as New does with %v, and print as
// its name.
void FormatValue(std::string& out, const base::FormatSpec& spec, Type t) {
  base::fmtimpl::FormatString(out, spec, String(t));
}

// ---------------------------------------------------------------------------
// The KMSAttester view.

namespace {

// Joins the two interfaces of one object: key operations go through km_, attestation through
// attester_. Both point to the same object, so attester_ needs no ownership and stays valid as
// long as km_ is held.
class kmsAttesterView final : public KMSAttester {
 public:
  kmsAttesterView(std::shared_ptr<apiv1::KeyManager> km, apiv1::Attester* attester)
      : km_(std::move(km)), attester_(attester) {}
  base::Error Close() override { return km_->Close(); }
  base::Result<apiv1::CreateAttestationResponse> CreateAttestation(
      const apiv1::CreateAttestationRequest& req) override {
    return attester_->CreateAttestation(req);
  }
  base::Result<apiv1::CreateKeyResponse> CreateKey(const apiv1::CreateKeyRequest& req) override {
    return km_->CreateKey(req);
  }
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(
      const apiv1::CreateSignerRequest& req) override {
    return km_->CreateSigner(req);
  }
  base::Result<apiv1::PublicKey> GetPublicKey(const apiv1::GetPublicKeyRequest& req) override {
    return km_->GetPublicKey(req);
  }

 private:
  std::shared_ptr<apiv1::KeyManager> km_;
  apiv1::Attester* attester_;  // km_ itself
};

}  // namespace

// Returns null if the key manager can't attest, and also for a null km, since a dynamic_cast of
// null gives null. Callers have to check the result.
std::unique_ptr<KMSAttester> AsKMSAttester(std::shared_ptr<apiv1::KeyManager> km) {
  auto* attester = dynamic_cast<apiv1::Attester*>(km.get());
  if (!attester) return nullptr;
  // Moving the shared pointer doesn't move the object it owns, so the attester pointer taken
  // before is still good.
  return std::make_unique<kmsAttesterView>(std::move(km), attester);
}

// ---------------------------------------------------------------------------
// The factory.

Option WithLogger(slog::Logger logger) {
  // The logger is copied into the anchor, not moved, so one Option can be applied to several New
  // calls.
  return [logger = std::move(logger)](anchor& a) { a.logger = logger; };
}

Option WithSkipAttestation() {
  return [](anchor& a) { a.skipAttest = true; };
}

Option WithContext(base::Context ctx) {
  return [ctx = std::move(ctx)](anchor& a) { a.ctx = ctx; };
}

// Options run in order over the defaults, so a later one overrides an earlier one, and null
// options are skipped. Not every kind uses them all: the TPM and platform KMS attesters get both
// the skip flag and the context, Klev gets only the flag, and the cloud and machine ID attesters
// get neither.
base::Result<std::shared_ptr<Attester>> New(const std::string& kuri,
                                            const std::vector<Option>& opts) {
  anchor a{logware::Logger(logware::WithName("attester")), false, base::Background()};
  for (const auto& opt : opts) {
    if (opt) opt(a);
  }
  auto kind = GetType(kuri);
  if (!kind.ok()) return base::Errorf("failed determining attester type: %w", kind.error());
  switch (*kind) {
    case Type::kTPM:
      return newTPMAttester(a.logger, kuri, a.skipAttest, a.ctx);
    case Type::kKlev:
      return newKlevAttester(a.logger, kuri, a.skipAttest);
    case Type::kAWS:
    case Type::kGCP:
    case Type::kAzure:
      // The three clouds share one constructor, which needs the kind to tell them apart.
      return newCloudAttester(a.logger, kuri, *kind);
    case Type::kMachineID:
      return newMachineIDAttester(a.logger, kuri);
    case Type::kPlatformKMS:
      return newPlatformKMSAttester(a.logger, kuri, a.skipAttest, a.ctx);
  }
  return base::Errorf("unsupported attester type %v", *kind);
}

// Requires the kms scheme, then hands the URI, written out again by the parser, to the TPM
// attester. There is no separate platform implementation behind this type. The error quotes the
// redacted URI.
base::Result<std::shared_ptr<Attester>> newPlatformKMSAttester(const slog::Logger& logger,
                                                               const std::string& kuri,
                                                               bool skip_attest,
                                                               const base::Context& ctx) {
  auto u = uri::ParseWithScheme("kms", kuri);
  if (!u.ok()) return base::Errorf("failed to parse %q: %w", uri::Redact(kuri), u.error());
  return newTPMAttester(logger, u->String(), skip_attest, ctx);
}

base::Result<Type> GetType(std::string_view kuri) {
  if (kuri.empty()) return base::New("empty kuri not supported");
  auto u = uri::Parse(kuri);
  // The parser repeats the text, which may carry a one-time token.
  if (!u.ok()) return base::Errorf("failed parsing kuri: %w", redactOTTError(u.error(), kuri));
  std::string scheme = u->Scheme();
  // Schemes match in any letter case, so TPMKMS and tpmkms both give kTPM. The error for an
  // unsupported scheme shows the lower-cased form.
  scheme = base::ToLowerASCII(scheme);
  if (scheme == "tpmkms") return Type::kTPM;
  // The scheme and the type have different names here: yubikey is what selects kKlev.
  if (scheme == "yubikey") return Type::kKlev;
  if (scheme == "aws") return Type::kAWS;
  if (scheme == "gcp") return Type::kGCP;
  if (scheme == "azure") return Type::kAzure;
  if (scheme == "machineid") return Type::kMachineID;
  if (scheme == "kms") return Type::kPlatformKMS;
  return base::Errorf("unsupported type %q", scheme);
}

// Reads the identifier from the URI alone, without contacting a device or service. The attribute
// that holds it depends on the kind. A URI that can't be parsed or has an unsupported scheme gives
// an empty string, so callers can't tell a bad URI from one that carries no identifier.
std::string PermanentIdentifierFromURI(std::string_view kuri) {
  auto u = uri::Parse(kuri);
  if (!u.ok()) return "";
  auto kind = GetType(kuri);
  if (!kind.ok()) return "";
  switch (*kind) {
    case Type::kTPM:
      return u->Get("ek");
    case Type::kKlev:
      return u->Get("serial");
    case Type::kAWS:
    case Type::kGCP:
      return u->Get("instance-id");
    case Type::kAzure:
      return u->Get("object-id");
    case Type::kMachineID:
      return u->Get("machine-id");
    case Type::kPlatformKMS: {
      // An ek value wins over everything else. Without it, the digest counts only when ak or hw is
      // set too: ak=true with sha256=ab12 gives urn:ak:sha256:ab12, while sha256=ab12 alone gives
      // an empty string.
      if (std::string ek = u->Get("ek"); !ek.empty()) return ek;
      std::string sum = u->Get("sha256");
      if ((!u->Get("ak").empty() || !u->Get("hw").empty()) && !sum.empty())
        return "urn:ak:sha256:" + sum;
      return "";
    }
  }
  return "";
}

// ---------------------------------------------------------------------------
// Certificate requests.

base::Result<x509::CertificateRequest> CreateCertificateRequest(
    const std::string& common_name, const std::vector<std::string>& sans,
    const std::shared_ptr<keys::Signer>& signer,
    const std::vector<options::EndpointOption>& opts) {
  // Both inputs are checked before any template work, so a request never gets as far as signing
  // without a name or a key.
  if (common_name.empty()) return base::New("subject common name cannot be empty");
  if (!signer) return base::New("missing signer");
  options::EndpointOptions o = options::NewEndpointOptions(opts);

  x509util::TemplateData data;
  data.SetCommonName(common_name);
  data.SetSANs(sans);
  // The kind goes in as its integer value, not as a name, so a template that tests it has to
  // compare numbers.
  data.Set("kind", texttemplate::Value(static_cast<int64_t>(o.Kind)));
  data.Set("endpointID", texttemplate::Value(o.ID));

  KLEV_ASSIGN_OR_RETURN(
      auto cr, x509util::NewCertificateRequest(
                   signer, {x509util::WithTemplate(
                               std::string(x509util::DefaultAttesterRequestTemplate), data)}));
  return cr.GetCertificateRequest();
}

// ---------------------------------------------------------------------------
// Attestation objects.

namespace {

// COSE algorithm numbers.
constexpr int64_t kCOSEEdDSA = -8;
constexpr int64_t kCOSEES256 = -7;
constexpr int64_t kCOSEPS256 = -37;
constexpr int64_t kCOSERS256 = -257;
// RSA PKCS #1 v1.5 with SHA-1. Only a signature made by a TPM can lead to this number; the signing
// path in Attest uses SHA-256 for RSA.
constexpr int64_t kCOSERS1 = -65535;

// The kind of a public key as messages print it.
std::string KeyTypeName(const keys::PublicKey& key) {
  // Attest passes an empty key when it has no signer, so this is tested before the type is read.
  if (!key) return "(none)";
  switch (key.Type()) {
    case keys::KeyType::kRSA:
      return "RSA";
    case keys::KeyType::kECDSA:
      return "ECDSA";
    case keys::KeyType::kEd25519:
      return "Ed25519";
    case keys::KeyType::kX25519:
      return "X25519";
    case keys::KeyType::kUnknown:
      break;
  }
  return "unknown";
}

// kNone is how the lookup reports an algorithm it doesn't map. It becomes an error here so that
// callers never carry on without a hash.
base::Result<keys::Hash> HashFromTPM(uint16_t alg) {
  keys::Hash h = tpm2::HashOf(alg);
  if (h == keys::Hash::kNone)
    return base::Errorf("hash algorithm %v (0x%x) is not supported",
                        algorithm::Algorithm{alg}, alg);
  return h;
}

// Drops the padding that the encoder adds: the single byte 0xff encodes as _w== and comes back as
// _w.
std::string Base64RawURL(std::span<const uint8_t> data) {
  std::string s = base::Base64URLEncode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

}  // namespace

// Finds the COSE number for the signature a TPM made when it certified a key. The signature
// structure names both its scheme and its hash, and the pair decides the result: RSASSA with
// SHA-256 gives -257, RSAPSS with SHA-256 gives -37, and ECDSA with SHA-256 gives -7. SHA-1 is
// accepted for RSASSA only, and other pairs are errors.
base::Result<int64_t> algFromKeyCertification(
    const std::optional<apiv1::CertificationParameters>& params) {
  if (!params) return base::New("key certification parameters must not be nil");
  TPMT_SIGNATURE sig{};
  size_t offset = 0;
  const Bytes& raw = params->CreateSignature;
  TSS2_RC rc = Tss2_MU_TPMT_SIGNATURE_Unmarshal(raw.data(), raw.size(), &offset, &sig);
  if (rc != TSS2_RC_SUCCESS) {
    return base::Errorf("failed decoding key attestation signature: %w",
                        base::Errorf("malformed TPMT_SIGNATURE (0x%x)", rc));
  }
  const uint16_t sig_alg = sig.sigAlg;
  const algorithm::Algorithm name{sig_alg};
  uint16_t hash_alg;
  // The signature body is a union, and sigAlg says which member is filled in, so the hash has to
  // be read from the matching one.
  switch (sig_alg) {
    case TPM2_ALG_RSASSA:
      hash_alg = sig.signature.rsassa.hash;
      break;
    case TPM2_ALG_RSAPSS:
      hash_alg = sig.signature.rsapss.hash;
      break;
    case TPM2_ALG_ECDSA:
      hash_alg = sig.signature.ecdsa.hash;
      break;
    default:
      return base::Errorf("unsupported algorithm %q (0x%x)", algorithm::String(name), sig_alg);
  }
  // Checked ahead of the lookup so that a missing hash gets its own message and isn't reported as
  // an unsupported algorithm.
  if (hash_alg == 0 || hash_alg == TPM2_ALG_NULL)
    return base::Errorf("hash algorithm for %q (0x%x) not set", algorithm::String(name), sig_alg);
  auto hash = HashFromTPM(hash_alg);
  if (!hash.ok()) {
    return base::Errorf("failed obtaining hash for %q (0x%x): %w", algorithm::String(name),
                        sig_alg, hash.error());
  }
  switch (sig_alg) {
    case TPM2_ALG_RSASSA:
      if (*hash == keys::Hash::kSHA1) return kCOSERS1;
      if (*hash == keys::Hash::kSHA256) return kCOSERS256;
      return base::Errorf("unsupported RSA-SSA hash algorithm %s", keys::HashName(*hash));
    case TPM2_ALG_RSAPSS:
      if (*hash == keys::Hash::kSHA256) return kCOSEPS256;
      return base::Errorf("unsupported RSA-PSS hash algorithm %s", keys::HashName(*hash));
    // Only ECDSA can arrive here, because the first switch has returned for every other scheme. A
    // scheme added there needs its own case here too, or it would be given the ECDSA number.
    default:
      if (*hash == keys::Hash::kSHA256) return kCOSEES256;
      return base::Errorf("unsupported ECDSA hash algorithm %s", keys::HashName(*hash));
  }
}

// Builds the attestation object for one key. With the tpm format the proof is the TPM's own
// certification in params, and data and signer are not used. With any other format the proof is a
// fresh signature over data, and params is not used. The chain is added in both cases.
base::Result<std::string> Attest(const std::string& format, std::span<const uint8_t> data,
                                 const Chain& chain,
                                 const std::optional<apiv1::CertificationParameters>& params,
                                 const std::shared_ptr<keys::Signer>& signer) {
  cbor::Map statement;
  if (format == "tpm") {
    auto alg = algFromKeyCertification(params);
    if (!alg.ok()) {
      return base::Errorf("failed obtaining hash algorithm from key certification: %w",
                          alg.error());
    }
    statement.emplace_back("alg", *alg);
    statement.emplace_back("ver", "2.0");
    // params can be dereferenced from here on, because algFromKeyCertification has already turned
    // a missing value into an error.
    statement.emplace_back("sig", params->CreateSignature);
    statement.emplace_back("certInfo", params->CreateAttestation);
    statement.emplace_back("pubArea", params->Public);
  } else {
    // A missing signer becomes an empty key, which the switch below treats as an unknown type and
    // rejects. That is why signer can be used without a check once the switch is done.
    keys::PublicKey pub = signer ? signer->Public() : keys::PublicKey();
    int64_t alg;
    Bytes to_sign;
    keys::SignerOpts opts;
    switch (pub ? pub.Type() : keys::KeyType::kUnknown) {
      case keys::KeyType::kEd25519:
        alg = kCOSEEdDSA;
        // Ed25519 signs the message itself, not a digest of it, so the data goes in whole and the
        // hash is set to none.
        to_sign.assign(data.begin(), data.end());
        opts.hash = keys::Hash::kNone;
        break;
      case keys::KeyType::kECDSA: {
        // ES256 is used here with P-256 and SHA-256 only, so a key on another curve, such as
        // P-384, is refused instead of being labelled with the wrong algorithm.
        if (pub.Curve() != "P-256")
          return base::Errorf("unsupported elliptic curve %s", pub.Curve());
        alg = kCOSEES256;
        KLEV_ASSIGN_OR_RETURN(to_sign, keys::Digest(keys::Hash::kSHA256, data));
        opts.hash = keys::Hash::kSHA256;
        break;
      }
      case keys::KeyType::kRSA: {
        alg = kCOSERS256;
        KLEV_ASSIGN_OR_RETURN(to_sign, keys::Digest(keys::Hash::kSHA256, data));
        opts.hash = keys::Hash::kSHA256;
        // RS256 means PKCS #1 v1.5 padding. A PSS signature would not verify under the number
        // declared above.
        opts.pss = false;
        break;
      }
      case keys::KeyType::kX25519:
      case keys::KeyType::kUnknown:
        return base::Errorf("unsupported public key type %s", KeyTypeName(pub));
    }
    auto sig = signer->Sign(to_sign, opts);
    if (!sig.ok()) return base::Errorf("failed to sign key authorization: %w", sig.error());
    statement.emplace_back("alg", alg);
    // The signature travels as a CBOR byte string inside the byte string.
    statement.emplace_back("sig", cbor::Encode(cbor::Value(std::move(*sig))));
  }
  // Without a chain the x5c entry is left out altogether, not sent as an empty array. The
  // certificates keep the order of the chain.
  if (!chain.empty()) {
    cbor::Array x5c;
    for (const auto& cert : chain) x5c.emplace_back(cert.Raw);
    statement.emplace_back("x5c", std::move(x5c));
  }
  cbor::Map object;
  object.emplace_back("fmt", format);
  if (!statement.empty()) object.emplace_back("attStmt", std::move(statement));
  return Base64RawURL(cbor::Encode(cbor::Value(std::move(object))));
}

// ---------------------------------------------------------------------------
// The configuration in a context.

std::string hostIDFrom(const base::Context& ctx) {
  config::ConfigurationPtr c = config::FromContext(ctx);
  return c ? c->host_id() : std::string();
}

// An ID of abc gives the single name urn:kestrilon:host:abc. With no ID the list is empty, so a
// bare prefix never ends up as a name.
std::vector<std::string> hostSANFrom(const base::Context& ctx) {
  std::string id = hostIDFrom(ctx);
  if (id.empty()) return {};
  return {"urn:kestrilon:host:" + id};
}

// Empty when the context has no configuration, when the configuration has no agent section, or
// when the ID itself is empty; callers can't tell these apart.
std::string agentIDFrom(const base::Context& ctx) {
  config::ConfigurationPtr c = config::FromContext(ctx);
  if (!c || !c->has_agent()) return "";
  return c->agent().id();
}

}  // namespace klev::attester
