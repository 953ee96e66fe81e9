/*
 * Implements a key manager on top of the NCrypt key storage providers. New opens one provider, and
 * the manager keeps that handle for its lifetime; requests name their key by a URI, which parseURI
 * turns into attributes and getKeyFlags checks against the provider. Key handles sit in a
 * KeyHandle while a request runs, so early returns free them, and pass to a CAPISigner once its
 * public key and algorithm group have been read. Public keys arrive as binary blobs and ECDSA
 * signatures as raw number pairs, which are converted here to the forms the rest of the program
 * uses.
 */
#include "crypto/kms/capi/capi.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/io.h"
#include "crypto/keys/raw.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/randutil/randutil.h"
#include "internal/platform/ncrypt/ncrypt.h"
#include "internal/platform/tbs/tbs.h"

namespace klev::capi {
namespace {

using ncrypt::NCRYPT_ALGORITHM_GROUP_PROPERTY;
using ncrypt::NCRYPT_ALGORITHM_PROPERTY;
using ncrypt::NCRYPT_ECC_CURVE_NAME_PROPERTY;
using ncrypt::NCRYPT_LENGTH_PROPERTY;
using ncrypt::NCRYPT_UNIQUE_NAME_PROPERTY;

// Both properties are set by applyPin: this one takes the PIN as text for the smart card provider,
// the next one takes a digest of it for the platform provider.
constexpr char16_t kPinProperty[] = u"SmartCardPin";
constexpr char16_t kUsageAuthProperty[] = u"PCP_USAGEAUTH";

// Callers must have checked that four bytes exist at off. The bytes 20 00 00 00 give 32. The top
// byte is widened to unsigned before the shift, since 0x80 or more shifted by 24 would run into
// the sign bit of an int.
uint32_t LE32(std::span<const uint8_t> b, size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

// The key-storage algorithm of a signature algorithm.
const char16_t* AlgorithmFor(apiv1::SignatureAlgorithm a) {
  using SA = apiv1::SignatureAlgorithm;
  switch (a) {
    // A request that names no algorithm gets a P-256 key.
    case SA::kUnspecified:
    case SA::kECDSAWithSHA256:
      return ncrypt::NCRYPT_ECDSA_P256_ALGORITHM;
    case SA::kSHA256WithRSA:
    case SA::kSHA384WithRSA:
    case SA::kSHA512WithRSA:
      // The hash is not part of a stored RSA key, so the three algorithms share one name here;
      // Sign receives the hash with each call.
      return ncrypt::NCRYPT_RSA_ALGORITHM;
    case SA::kECDSAWithSHA384:
      return ncrypt::NCRYPT_ECDSA_P384_ALGORITHM;
    case SA::kECDSAWithSHA512:
      return ncrypt::NCRYPT_ECDSA_P521_ALGORITHM;
    // The RSA-PSS values, Ed25519 and ML-DSA end here, and CreateKey reports them as unsupported.
    // PSS is instead chosen per signature, through the signer options.
    default:
      return nullptr;
  }
}

// "P-256", ... of a curve or algorithm name of the key storage.
std::string CurveOf(std::string_view name) {
  // Two spellings are accepted because getPublicKey asks for the curve name first (nistP256) and
  // falls back to the algorithm name (ECDSA_P256). An unknown name gives an empty string.
  if (name == "ECDSA_P256" || name == "nistP256") return "P-256";
  if (name == "ECDSA_P384" || name == "nistP384") return "P-384";
  if (name == "ECDSA_P521" || name == "nistP521") return "P-521";
  return {};
}

// The result points to a string literal, so it stays valid inside the padding records that Sign
// passes on. Hashes without a name here give nullptr, which Sign must test before use.
const char16_t* HashID(keys::Hash h) {
  switch (h) {
    case keys::Hash::kSHA1:
      return u"SHA1";
    case keys::Hash::kSHA256:
      return u"SHA256";
    case keys::Hash::kSHA384:
      return u"SHA384";
    case keys::Hash::kSHA512:
      return u"SHA512";
    default:
      return nullptr;
  }
}

// A key handle freed when the value goes, unless released.
class KeyHandle {
 public:
  explicit KeyHandle(NCRYPT_KEY_HANDLE h) : h_(h) {}
  ~KeyHandle() {
    if (h_) nCryptFreeObject(h_);
  }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  NCRYPT_KEY_HANDLE get() const { return h_; }
  // Hands the handle to the caller and leaves 0 behind, which the destructor skips.
  NCRYPT_KEY_HANDLE release() { return std::exchange(h_, 0); }

 private:
  NCRYPT_KEY_HANDLE h_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Names.

bool uriAttributes::isMachineKeyset() const {
  // An explicit key-scope decides alone: "user" together with store-location=machine is not a
  // machine keyset. The store location counts only when the scope is empty.
  return keyScope == "machine" || (keyScope.empty() && storeLocation == "machine");
}

base::Result<uriAttributes> parseURI(std::string_view text) {
  auto parsed = uri::ParseWithScheme(kScheme, text);
  if (!parsed.ok()) return base::Errorf("failed to parse URI: %w", parsed.error());
  const uri::URI& u = *parsed;
  // The URI may carry a PIN, so error texts quote only its redacted form.
  auto failed = [&](std::string_view key, const base::Error& err) {
    return base::Errorf("failed getting %s from URI %q: %w", std::string(key), uri::Redact(text),
                        err);
  };
  uriAttributes a;
  if (u.Has("sha1")) {
    auto h = u.GetHexEncoded("sha1");
    if (!h.ok()) return failed("sha1", h.error());
    // The getter may succeed without a value; the attribute then stays empty.
    if (*h) a.hash = std::move(**h);
  }
  if (u.Has("key-id")) {
    auto h = u.GetHexEncoded("key-id");
    if (!h.ok()) return failed("key-id", h.error());
    if (*h) a.keyID = std::move(**h);
  }
  auto serial = u.GetBigInt("serial");
  if (!serial.ok()) return failed("serial", serial.error());
  a.serialNumber = std::move(*serial);

  // Only the store attributes have defaults. The others stay empty when absent, which lets later
  // code tell "not given" from a value.
  auto or_default = [](std::string v, const char* def) { return v.empty() ? std::string(def) : v; };
  a.keyContainerName = u.Get("key");
  a.providerName = u.Get("provider");
  a.storeLocation = or_default(u.Get("store-location"), "user");
  a.storeName = or_default(u.Get("store"), "My");
  a.intermediateStoreLocation = or_default(u.Get("intermediate-store-location"), "user");
  a.intermediateStoreName = or_default(u.Get("intermediate-store"), "CA");
  a.subjectCN = u.Get("cn");
  a.issuerName = u.Get("issuer");
  a.friendlyName = u.Get("friendly-name");
  a.description = u.Get("description");
  a.keySpec = u.Get("key-spec");
  a.skipFindCertificateKey = u.GetBool("skip-find-certificate-key");
  a.deleteKey = u.GetBool("delete-key");
  // Left without a default on purpose of isMachineKeyset, which falls back to the store location
  // when this is empty.
  a.keyScope = u.Get("key-scope");
  a.pin = u.Pin();
  return a;
}

// Turns the store location into the flag for opening or creating a key, and refuses pairs that
// cannot work. Since parseURI fills in "user", a URI for the platform provider has to say
// store-location=machine explicitly. The comparison is exact, so "Machine" is an invalid location.
base::Result<uint32_t> getKeyFlags(std::string_view provider, const uriAttributes& u) {
  if (u.storeLocation == "user") {
    if (provider == kPlatformProvider)
      return base::Errorf("user store cannot be used with the %s", std::string(provider));
    return uint32_t{0};
  }
  if (u.storeLocation == "machine") {
    if (provider == kSmartCardProvider)
      return base::Errorf("machine store cannot be used with the %s", std::string(provider));
    return ncrypt::NCRYPT_MACHINE_KEY_FLAG;
  }
  return base::Errorf("invalid storeLocation %v", u.storeLocation);
}

// Case and underscores are dropped before comparing, so "AT_KEYEXCHANGE", "AtKeyExchange" and "1"
// mean the same. An empty value, "0", "none" and "null" select no legacy key spec.
base::Result<uint32_t> setKeySpec(std::string_view value) {
  std::string v;
  for (char c : value)
    if (c != '_') v.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (v.empty() || v == "0" || v == "none" || v == "null") return uint32_t{0};
  if (v == "1" || v == "atkeyexchange") return ncrypt::AT_KEYEXCHANGE;
  if (v == "2" || v == "atsignature") return ncrypt::AT_SIGNATURE;
  return base::Errorf("invalid value set for key-spec: %q", std::string(value));
}

// Computes the SHA-1 of the PIN as UTF-16 in little-endian order, without a terminating zero. The
// PIN "12" is hashed as the bytes 31 00 32 00. The byte order is written out by hand so that it
// does not depend on the host, and text that UTF16 rejects fails here.
base::Result<Bytes> hashPasswordUTF16(std::string_view pin) {
  KLEV_ASSIGN_OR_RETURN(std::u16string units, UTF16(pin));
  Bytes le;
  le.reserve(units.size() * 2);
  for (char16_t u : units) {
    le.push_back(static_cast<uint8_t>(u));
    le.push_back(static_cast<uint8_t>(u >> 8));
  }
  Bytes digest(SHA_DIGEST_LENGTH);
  SHA1(le.data(), le.size(), digest.data());
  return digest;
}

// ---------------------------------------------------------------------------
// Public-key blobs.

base::Result<keys::PublicKey> unmarshalRSA(std::span<const uint8_t> blob) {
  // The header is six 32-bit little-endian fields; the magic is at offset 0, the exponent length
  // at 8 and the modulus length at 12. The exponent and then the modulus follow it, both
  // big-endian.
  constexpr size_t kHeader = 24;
  // An empty blob and a cut-off header are told apart: ErrEOF for the first, ErrUnexpectedEOF for
  // the second.
  if (blob.size() < kHeader) return blob.empty() ? base::ErrEOF : base::ErrUnexpectedEOF;
  uint32_t magic = LE32(blob, 0);
  uint32_t exp_size = LE32(blob, 8), mod_size = LE32(blob, 12);
  if (magic != ncrypt::BCRYPT_RSAPUBLIC_MAGIC) return base::Errorf("invalid header magic %x", magic);
  // Eight bytes are the most the 64-bit accumulator below can hold without losing high bits.
  if (exp_size > 8)
    return base::Errorf("unsupported public exponent size (%d bits)", uint64_t{exp_size} * 8);
  std::span<const uint8_t> rest = blob.subspan(kHeader);
  if (exp_size > 0 && rest.empty())
    return base::Errorf("failed to read public exponent %w", base::ErrEOF);
  if (rest.size() < exp_size)
    return base::Errorf("failed to read correct public exponent size, read %d expected %d",
                        rest.size(), exp_size);
  uint64_t e = 0;
  // The bytes 01 00 01 give 1, then 256, then 65537.
  for (size_t i = 0; i < exp_size; ++i) e = e << 8 | rest[i];
  rest = rest.subspan(exp_size);
  if (mod_size > 0 && rest.empty()) return base::Errorf("failed to read modulus %w", base::ErrEOF);
  // The lengths come from the blob itself, so each is compared with the bytes left before anything
  // is cut out of it.
  if (rest.size() < mod_size)
    return base::Errorf("failed to read correct modulus size, read %d expected %d", rest.size(),
                        mod_size);
  // Zero lengths pass the checks above, an absent exponent reading as 0, and are stopped here
  // before a key is built.
  if (mod_size == 0 || e < 3) return base::New("invalid RSA public key: empty modulus or exponent");
  return keys::RSAPublicKeyFromRaw(rest.first(mod_size), e);
}

// Converts a blob of magic, coordinate size, X and Y into a key. The curve is given by the caller,
// and the magic must agree with it, so a blob of another curve is refused.
base::Result<keys::PublicKey> unmarshalECC(std::span<const uint8_t> blob, std::string_view curve) {
  uint32_t want = 0;
  const char* group = nullptr;
  if (curve == "P-256") {
    want = ncrypt::BCRYPT_ECDSA_PUBLIC_P256_MAGIC, group = "prime256v1";
  } else if (curve == "P-384") {
    want = ncrypt::BCRYPT_ECDSA_PUBLIC_P384_MAGIC, group = "secp384r1";
  } else if (curve == "P-521") {
    want = ncrypt::BCRYPT_ECDSA_PUBLIC_P521_MAGIC, group = "secp521r1";
  } else {
    return base::Errorf("unsupported curve %s", std::string(curve));
  }
  if (blob.size() < 8) return blob.empty() ? base::ErrEOF : base::ErrUnexpectedEOF;
  if (LE32(blob, 0) != want) return base::New("elliptic curve blob did not contain expected magic");
  // The size of one coordinate in bytes, taken from the blob; the loop checks it against the
  // remaining bytes for X and again for Y.
  size_t key_size = LE32(blob, 4);
  std::span<const uint8_t> rest = blob.subspan(8);
  // 0x04 marks an uncompressed point, X followed by Y. With 32-byte coordinates the result is 65
  // bytes long.
  Bytes point{0x04};
  for (const char* coord : {"X", "Y"}) {
    if (key_size > 0 && rest.empty()) return base::Errorf("failed to read key %s %w", coord, base::ErrEOF);
    if (rest.size() < key_size)
      return base::Errorf("failed to read key %s size, read %d expected %d", coord, rest.size(),
                          key_size);
    point.insert(point.end(), rest.begin(), rest.begin() + static_cast<ptrdiff_t>(key_size));
    rest = rest.subspan(key_size);
  }
  return keys::ECPublicKeyFromPoint(group, point);
}

// Reads the public half of an open key and leaves the handle with the caller. The algorithm group
// picks the blob type and the parser; groups other than RSA and ECDSA are an error.
base::Result<keys::PublicKey> getPublicKey(NCRYPT_KEY_HANDLE key) {
  auto group = nCryptGetPropertyStr(key, NCRYPT_ALGORITHM_GROUP_PROPERTY);
  if (!group.ok())
    return base::Errorf("unable to get NCRYPT_ALGORITHM_GROUP_PROPERTY: %w", group.error());
  if (*group == "RSA") {
    auto blob = nCryptExportKey(key, ncrypt::BCRYPT_RSAPUBLIC_BLOB);
    if (!blob.ok()) return base::Errorf("failed to export %v public key: %w", *group, blob.error());
    auto pub = unmarshalRSA(*blob);
    if (!pub.ok()) return base::Errorf("failed to unmarshal %v public key: %w", *group, pub.error());
    return pub;
  }
  if (*group == "ECDSA") {
    auto blob = nCryptExportKey(key, ncrypt::BCRYPT_ECCPUBLIC_BLOB);
    if (!blob.ok()) return base::Errorf("failed to export ECC public key: %w", blob.error());
    auto name = nCryptGetPropertyStr(key, NCRYPT_ECC_CURVE_NAME_PROPERTY);
    // A key without a readable curve name is identified by its algorithm name instead, which
    // CurveOf also understands. Only when both properties fail is the error reported.
    if (!name.ok()) {
      name = nCryptGetPropertyStr(key, NCRYPT_ALGORITHM_PROPERTY);
      if (!name.ok()) return base::Errorf("failed to retrieve ECC curve name: %w", name.error());
    }
    std::string curve = CurveOf(*name);
    if (curve.empty()) return base::Errorf("curveName %s not found in curvenames map", *name);
    auto pub = unmarshalECC(*blob, curve);
    if (!pub.ok()) return base::Errorf("failed to unmarshal ECC public key: %w", pub.error());
    return pub;
  }
  return base::Errorf("unhandled algorithm group %v retrieved from key", *group);
}

// The provider returns r and s side by side at equal width, so a 64-byte signature splits into 32
// and 32. The length must be even, or the halves would be cut in the wrong place; Sign checks this
// first.
base::Result<Bytes> ecdsaDER(std::span<const uint8_t> rs) {
  size_t half = rs.size() / 2;
  auto der = keys::ECDSASignatureDER(rs.first(half), rs.subspan(half));
  if (!der.ok()) return base::Errorf("encoding ECDSA signature: %v", der.error());
  return der;
}

// ---------------------------------------------------------------------------
// The signer.

CAPISigner::CAPISigner(NCRYPT_KEY_HANDLE key, std::string container, std::string algorithm_group,
                       keys::PublicKey pub)
    : PublicKey(std::move(pub)),
      algorithmGroup_(std::move(algorithm_group)),
      keyHandle_(key),
      containerName_(std::move(container)) {}

// The signer owns its key handle from construction on; newCAPISigner has released it from its
// KeyHandle by then.
CAPISigner::~CAPISigner() {
  if (keyHandle_) nCryptFreeObject(keyHandle_);
}

// Takes a finished digest, not the message. RSA signatures come back as the provider made them,
// while ECDSA ones are re-encoded in DER. For ECDSA the hash in the options is not consulted.
base::Result<Bytes> CAPISigner::Sign(std::span<const uint8_t> digest, const keys::SignerOpts& opts) {
  if (digest.empty()) return base::New("cannot sign an empty digest");
  if (algorithmGroup_ == "RSA") {
    const char16_t* hash = HashID(opts.hash);
    if (!hash) return base::Errorf("unsupported RSA hash algorithm %v", keys::HashName(opts.hash));
    // A placeholder, since the result type needs a value; both branches below overwrite it.
    base::Result<Bytes> sig = base::New("unreachable");
    if (opts.pss) {
      int64_t salt = opts.salt_length;
      auto hash_size = static_cast<int64_t>(keys::HashSize(opts.hash));
      // The special salt lengths are resolved to byte counts first, so that the range check below
      // sees a real length.
      if (salt == keys::kPSSSaltLengthEqualsHash) {
        salt = hash_size;
      } else if (salt == keys::kPSSSaltLengthZero) {
        salt = 0;
      } else if (salt == keys::kPSSSaltLengthAuto) {
        if (PublicKey.Type() != keys::KeyType::kRSA)
          return base::Errorf("unexpected RSA key type %s", "non-RSA public key");
        // The longest salt that fits: the encoded message has (bits + 6) / 8 bytes, less the hash
        // and two fixed bytes. A 2048-bit key with SHA-256 gives 256 - 32 - 2 = 222. A 512-bit key
        // with SHA-512 gives 64 - 64 - 2 = -2, which the check below refuses.
        salt = (PublicKey.Bits() + 6) / 8 - hash_size - 2;
      }
      // A negative salt has no meaning; passed on it would turn into a huge one.
      if (salt < 0) return base::Errorf("invalid RSA-PSS salt length %d", salt);
      ncrypt::BCRYPT_PSS_PADDING_INFO info{hash, static_cast<uint32_t>(salt)};
      sig = nCryptSignHash(keyHandle_, &info, digest, ncrypt::BCRYPT_PAD_PSS);
    } else {
      ncrypt::BCRYPT_PKCS1_PADDING_INFO info{hash};
      sig = nCryptSignHash(keyHandle_, &info, digest, ncrypt::BCRYPT_PAD_PKCS1);
    }
    if (!sig.ok()) return base::Errorf("NCryptSignHash failed: %w", sig.error());
    return sig;
  }
  if (algorithmGroup_ == "ECDSA") {
    // ECDSA has no padding, hence the null record and zero flags.
    KLEV_ASSIGN_OR_RETURN(Bytes rs, nCryptSignHash(keyHandle_, nullptr, digest, 0));
    if (rs.size() % 2 != 0)
      return base::Errorf("NCryptSignHash returned an ECDSA signature of odd size %d", rs.size());
    return ecdsaDER(rs);
  }
  return base::Errorf("unsupported algorithm group %v", algorithmGroup_);
}

namespace {

// Builds the signer over an open key; the key is freed on failure.
base::Result<std::shared_ptr<keys::Signer>> newCAPISigner(KeyHandle& key, std::string container) {
  auto pub = getPublicKey(key.get());
  if (!pub.ok()) return base::Errorf("unable to get public key: %w", pub.error());
  auto group = nCryptGetPropertyStr(key.get(), NCRYPT_ALGORITHM_GROUP_PROPERTY);
  if (!group.ok())
    return base::Errorf("unable to get NCRYPT_ALGORITHM_GROUP_PROPERTY: %w", group.error());
  // The release comes last, after everything that can return an error; until then the caller's
  // KeyHandle still owns the key and frees it.
  return std::shared_ptr<keys::Signer>(std::make_shared<CAPISigner>(
      key.release(), std::move(container), std::move(*group), std::move(*pub)));
}

}  // namespace

// ---------------------------------------------------------------------------
// The manager.

CAPIKMS::CAPIKMS(std::string provider, NCRYPT_PROV_HANDLE handle, std::string pin)
    : providerName_(std::move(provider)), providerHandle_(handle), pin_(std::move(pin)) {}

CAPIKMS::~CAPIKMS() {
  if (providerHandle_) nCryptFreeObject(providerHandle_);
}

base::Error CAPIKMS::Close() {
  if (!providerHandle_) return nullptr;
  // The member is cleared before the result of the free is known, so neither a second Close nor
  // the destructor frees the handle again, even after a failure.
  return nCryptFreeObject(std::exchange(providerHandle_, 0));
}

// Opens the provider named in the URI, or the software provider when none is named. The PIN found
// in the URI becomes the default for keys whose own URI has none.
base::Result<std::shared_ptr<CAPIKMS>> New(const base::Context& /*ctx*/,
                                           const apiv1::Options& opts) {
  std::string provider, pin;
  if (!opts.URI.empty()) {
    KLEV_ASSIGN_OR_RETURN(uri::URI u, uri::ParseWithScheme(kScheme, opts.URI));
    provider = u.Get("provider");
    pin = u.Pin();
  }
  if (provider.empty()) provider = kSoftwareProvider;
  auto handle = nCryptOpenStorageProvider(provider);
  if (!handle.ok()) {
    // The Platform Crypto Provider stands in for the TPM: its status says
    // nothing to whoever runs the agent, the TPM it tried does.
    const auto* status = base::As<StatusError>(handle.error());
    // The replacement message does not wrap the status, so callers cannot find a StatusError in
    // it; other failures keep theirs in the chain.
    if (provider == kPlatformProvider && status &&
        status->status() == ncrypt::TPM_E_PCP_DEVICE_NOT_READY)
      return base::Errorf("could not open nCrypt provider: no TPM answers at the TPM device %q",
                          tbs::DeviceName());
    return base::Errorf("could not open nCrypt provider: %w", handle.error());
  }
  return std::make_shared<CAPIKMS>(std::move(provider), *handle, std::move(pin));
}

// Has to run before the registry can find a constructor under "capi". Calling it again merely
// replaces the entry with an equal one.
void Register() {
  apiv1::Register(apiv1::kCAPIKMS,
                  [](const base::Context& ctx, const apiv1::Options& opts)
                      -> base::Result<std::shared_ptr<apiv1::KeyManager>> {
                    KLEV_ASSIGN_OR_RETURN(auto km, New(ctx, opts));
                    return std::shared_ptr<apiv1::KeyManager>(std::move(km));
                  });
}

// Sets the PIN in the form the provider expects: as text for the smart card provider, as a SHA-1
// digest for the platform provider. CreateKey calls it before finalizing the key, CreateSigner
// before the handle reaches a signer. The creating flag changes only the error texts.
base::Error CAPIKMS::applyPin(NCRYPT_KEY_HANDLE key, const std::string& pin, bool creating) const {
  // Without a PIN no property is touched, so the key is used as it is.
  if (pin.empty()) return nullptr;
  if (providerName_ == kSmartCardProvider) {
    if (auto err = nCryptSetProperty(key, kPinProperty, pin))
      return base::Errorf("unable to set key NCRYPT_PIN_PROPERTY: %w", err);
    return nullptr;
  }
  if (providerName_ == kPlatformProvider) {
    auto digest = hashPasswordUTF16(pin);
    if (!digest.ok())
      return base::Errorf(creating ? "unable to hash pin: %w" : "unable to hash password: %w",
                          digest.error());
    if (auto err = nCryptSetProperty(key, kUsageAuthProperty, *digest)) {
      return base::Errorf(creating ? "unable to set key NCRYPT_PIN_PROPERTY: %w"
                                   : "unable to set key NCRYPT_PCP_USAGE_AUTH_PROPERTY: %w",
                          err);
    }
  }
  return nullptr;  // the other providers do not use a PIN
}

// Validates the whole request before asking the provider for anything, then creates the key, sets
// its properties and finalizes it. Properties have to precede the finalizing step, which fixes the
// key and stores it.
base::Result<apiv1::CreateKeyResponse> CAPIKMS::CreateKey(const apiv1::CreateKeyRequest& req) {
  if (req.Name.empty()) return base::New("createKeyRequest 'name' cannot be empty");
  if (providerName_ == kSmartCardProvider)
    return base::Errorf("cannot create keys on %s", providerName_);
  KLEV_ASSIGN_OR_RETURN(uriAttributes u, parseURI(req.Name));
  std::string container = u.keyContainerName;
  if (container.empty()) {
    // A URI without a key name gets a random one, so that unnamed keys do not collide.
    auto id = randutil::UUIDv4();
    if (!id.ok()) return base::Errorf("failed to generate uuid: %w", id.error());
    container = *id;
  }
  const char16_t* alg = AlgorithmFor(req.SignatureAlgorithm);
  if (!alg) return base::Errorf("unsupported algorithm %v", req.SignatureAlgorithm);
  auto spec = setKeySpec(u.keySpec);
  if (!spec.ok()) return base::Errorf("failed determining KeySpec to use: %w", spec.error());
  KLEV_ASSIGN_OR_RETURN(uint32_t flags, getKeyFlags(providerName_, u));

  auto created = nCryptCreatePersistedKey(providerHandle_, alg, container, *spec, flags);
  if (!created.ok()) return base::Errorf("unable to create persisted key: %w", created.error());
  // From here every early return frees the handle. Until the key is finalized nothing has been
  // stored, so freeing is enough.
  KeyHandle key(*created);
  // Compares the text, not the pointers. Only RSA needs a length, since the elliptic-curve
  // algorithm names already fix the size.
  if (std::u16string_view(alg) == ncrypt::NCRYPT_RSA_ALGORITHM) {
    // Bits goes as it is: a negative size becomes a number the provider refuses.
    if (auto err = nCryptSetProperty(key.get(), NCRYPT_LENGTH_PROPERTY,
                                     static_cast<uint32_t>(req.Bits)))
      return base::Errorf("unable to set key NCRYPT_LENGTH_PROPERTY: %w", err);
  }
  // A PIN in the key's own URI takes precedence over the manager's.
  if (auto err = applyPin(key.get(), u.pin.empty() ? pin_ : u.pin, true)) return err;
  if (auto err = nCryptFinalizeKey(key.get())) return base::Errorf("unable to finalize key: %w", err);

  // The key is persisted from here on: a failure removes it again, so that
  // no key is left that nobody can name.
  auto discard = [&](base::Error err) -> base::Error {
    // A successful deletion consumes the handle, so it must not be freed again; after a failed one
    // KeyHandle still frees it. Either way the caller gets the original error, not that of the
    // deletion.
    if (nCryptDeleteKey(key.get()).ok()) key.release();
    return err;
  };
  auto unique = nCryptGetPropertyStr(key.get(), NCRYPT_UNIQUE_NAME_PROPERTY);
  if (!unique.ok())
    return discard(base::Errorf("unable to retrieve NCRYPT_UNIQUE_NAME_PROPERTY: %w", unique.error()));
  auto pub = getPublicKey(key.get());
  if (!pub.ok()) return discard(base::Errorf("unable to retrieve public key: %w", pub.error()));

  apiv1::CreateKeyResponse resp;
  resp.Name = base::Sprintf("%s:%s=%s;%s=%s", kScheme, "provider", providerName_, "key", *unique);
  resp.PublicKey = std::move(*pub);
  resp.CreateSignerRequest.SigningKey = resp.Name;
  return resp;
}

// Opens the key by its name when the URI has one, and otherwise through a certificate that the
// URI's other attributes select. Both ways end in one handle, which then gets the PIN and goes to
// the signer.
base::Result<std::shared_ptr<keys::Signer>> CAPIKMS::CreateSigner(
    const apiv1::CreateSignerRequest& req) {
  KLEV_ASSIGN_OR_RETURN(uriAttributes u, parseURI(req.SigningKey));
  NCRYPT_KEY_HANDLE opened = 0;
  if (!u.keyContainerName.empty()) {
    KLEV_ASSIGN_OR_RETURN(uint32_t flags, getKeyFlags(providerName_, u));
    // The 0 is the legacy key spec: the key-spec attribute is applied only when a key is created.
    auto k = nCryptOpenKey(providerHandle_, u.keyContainerName, 0, flags);
    if (!k.ok())
      return base::Errorf("unable to open key using %q=%q: %w", "key", u.keyContainerName, k.error());
    opened = *k;
  } else {
    // The certificate context is needed only to reach the private key and is freed below on
    // success and failure alike.
    auto ctx = getCertContext(u);
    if (!ctx.ok()) return base::Errorf("%v not specified: %w", "key", ctx.error());
    uintptr_t handle = 0;
    uint32_t spec = 0;
    bool must_free = false;
    // The flag restricts the result to NCrypt handles, the only kind that KeyHandle and the signer
    // can free and use.
    bool ok = certstore::CryptAcquireCertificatePrivateKey(
        *ctx, certstore::CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG, nullptr, &handle, &spec, &must_free);
    // Read before the context is freed, because that call may overwrite the thread's last error.
    uint32_t code = certstore::GetLastError();
    certstore::CertFreeCertificateContext(*ctx);
    if (!ok) return base::Errorf("unable to open key: %w", certstore::SystemErr(code));
    opened = handle;
  }
  KeyHandle key(opened);
  if (auto err = applyPin(key.get(), u.pin.empty() ? pin_ : u.pin, false)) return err;
  // For a key found through a certificate the container name passed here is empty.
  return newCAPISigner(key, u.keyContainerName);
}

base::Result<apiv1::PublicKey> CAPIKMS::GetPublicKey(const apiv1::GetPublicKeyRequest& req) {
  KLEV_ASSIGN_OR_RETURN(uriAttributes u, parseURI(req.Name));
  // Unlike CreateSigner, this does not search certificates; the URI has to name the key.
  if (u.keyContainerName.empty()) return base::Errorf("%v not specified", "key");
  KLEV_ASSIGN_OR_RETURN(keys::PublicKey pub, publicKeyOf(u, u.keyContainerName));
  return apiv1::PublicKey(std::move(pub));
}

// Opens the named key just long enough to export its public half. No PIN is applied on this path.
base::Result<keys::PublicKey> CAPIKMS::publicKeyOf(const uriAttributes& u,
                                                   std::string_view container) {
  KLEV_ASSIGN_OR_RETURN(uint32_t flags, getKeyFlags(providerName_, u));
  auto k = nCryptOpenKey(providerHandle_, container, 0, flags);
  if (!k.ok()) return base::Errorf("unable to open key: %w", k.error());
  KeyHandle key(*k);
  return getPublicKey(key.get());
}

// Needs an explicit key name, so a URI that only describes a certificate never deletes a key. The
// store location has to match the one the key was created in, since it decides the flags used to
// open it.
base::Error CAPIKMS::DeleteKey(const apiv1::DeleteKeyRequest& req) {
  KLEV_ASSIGN_OR_RETURN(uriAttributes u, parseURI(req.Name));
  if (u.keyContainerName.empty()) return base::Errorf("%v not specified", "key");
  KLEV_ASSIGN_OR_RETURN(uint32_t flags, getKeyFlags(providerName_, u));
  auto k = nCryptOpenKey(providerHandle_, u.keyContainerName, 0, flags);
  if (!k.ok()) return base::Errorf("unable to open key: %w", k.error());
  KeyHandle key(*k);
  if (auto err = nCryptDeleteKey(key.get())) return err;  // the handle is freed below
  key.release();  // consumed by the deletion
  return nullptr;
}

}  // namespace klev::capi
