// The Platform Crypto Provider: keys made in the TPM under the storage root
// key at 0x81000001, kept as their TPM blobs in files, and loaded, used and
// flushed for each operation over the provider handle's TPM-services
// context.
//
// A key file is named by the key's unique name and ".pcpkey" in
// <scope root>/kestrilon-platform/keys/Microsoft Platform Crypto Provider/.
// It holds the line "kestrilon pcp key", then "field: value" lines: the
// container name (UTF-16LE, base64), the unique name, the algorithm, the
// legacy key spec, the usage, whether the key has a usage authorisation,
// and in base64 the TPM2B_PUBLIC, the TPM2B_PRIVATE (sealed by the TPM) and,
// for an identity key, its TPM2B_CREATION_DATA, TPM2B_ATTEST and
// TPMT_SIGNATURE. The authorisation value itself is never written: a caller
// gives it again with PCP_USAGEAUTH.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <tss2/tss2_mu.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/base64.h"
#include "base/format.h"
#include "crypto/tpm/tpm2/commands.h"
#include "crypto/tpm/tpm2/marshal.h"
#include "crypto/tpm/tpm2/templates.h"
#include "internal/platform/certstore/certstore.h"
#include "internal/platform/certstore/folders.h"
#include "internal/platform/ncrypt/keyfiles.h"
#include "internal/platform/ncrypt/provider.h"
#include "internal/platform/tbs/tbs.h"

namespace klev::ncrypt {
namespace {

using keyfiles::Text;
using keyfiles::U32;
using keyfiles::UniqueName;

// UniqueName plus this suffix is the whole file name, so OpenKey, Finalize, Delete and the listing
// in KeyNames must all build it from this constant. A changed suffix would hide the keys already
// on disk.
constexpr std::string_view kExtension = ".pcpkey";
constexpr std::string_view kFileHeader = "kestrilon pcp key\n";
constexpr size_t kMaxKeyFile = 64 * 1024;
// SetProperty takes an authorisation of exactly this length, so an empty value is refused and
// cannot be used to clear one set before.
constexpr size_t kUsageAuthSize = 20;
constexpr size_t kMaxActivationSecret = 256;
constexpr char16_t kProviderVersion[] = u"1.0 (kestrilon over tpm2-tss)";

// The TCG EK certificate indexes: RSA 2048, and the ECC ones of the low and
// the high range (P-256, P-384, P-521, SM2).
constexpr uint32_t kRSAEKCertIndexes[] = {0x01C00002};
constexpr uint32_t kECCEKCertIndexes[] = {0x01C0000A, 0x01C00014, 0x01C00016, 0x01C00018,
                                          0x01C0001A};

// The curve fields are zero and empty for RSA, which is why code that needs a curve looks at rsa
// first. For a curve, bits is fixed; for RSA it is just the starting value of the key's rsa_bits_,
// which SetProperty may change.
struct Algorithm {
  std::u16string_view name;
  bool rsa;
  int curve_bits;
  std::u16string_view cng_curve;
  uint32_t bits;  // curve size; RSA: the default
};

constexpr Algorithm kAlgorithms[] = {
    {u"RSA", true, 0, u"", 2048},
    {u"ECDSA_P256", false, 256, u"nistP256", 256},
    {u"ECDSA_P384", false, 384, u"nistP384", 384},
    {u"ECDSA_P521", false, 521, u"nistP521", 521},
};

// The match is exact, including case. The pointer leads into the static table, so a KeyFile can
// hold it without owning it; a null result is the sole sign of an unknown name.
const Algorithm* FindAlgorithm(std::u16string_view name) {
  for (const auto& a : kAlgorithms)
    if (a.name == name) return &a;
  return nullptr;
}

// Wire encodings of the TPM structures a key file and the properties carry.
#define KLEV_PCP_MU(T)                                                               \
  Bytes Marshal(const T& v) {                                                        \
    std::vector<uint8_t> buf(sizeof(T) + 16);                                        \
    size_t off = 0;                                                                  \
    if (Tss2_MU_##T##_Marshal(&v, buf.data(), buf.size(), &off) != TSS2_RC_SUCCESS) \
      return {};                                                                     \
    buf.resize(off);                                                                 \
    return buf;                                                                      \
  }                                                                                  \
  bool Unmarshal(std::span<const uint8_t> b, T& v) {                                 \
    v = T{};                                                                         \
    size_t off = 0;                                                                  \
    return !b.empty() &&                                                             \
           Tss2_MU_##T##_Unmarshal(b.data(), b.size(), &off, &v) == TSS2_RC_SUCCESS && \
           off == b.size();                                                          \
  }
// Each use defines an overload pair for one type. Marshal signals failure with an empty vector.
// Unmarshal clears its target first, so callers may pass an uninitialised structure, and it
// demands that the input is used up exactly: an empty, cut or overlong area fails.
KLEV_PCP_MU(TPM2B_PUBLIC)
KLEV_PCP_MU(TPM2B_PRIVATE)
KLEV_PCP_MU(TPM2B_CREATION_DATA)
KLEV_PCP_MU(TPM2B_ATTEST)
KLEV_PCP_MU(TPMT_SIGNATURE)
#undef KLEV_PCP_MU

// What a TPM error means to a caller of the key storage: a TPM that cannot
// be reached is not ready; a wrong authorisation value fails
// authentication; any other answer of the TPM is passed on as its code.
SECURITY_STATUS StatusOf(const base::Error& err) {
  // An error that is no TPMError did not come from the TPM stack with a code, so it counts as a
  // device that could not be used.
  const auto* t = base::As<tpm2::TPMError>(err);
  if (!t) return TPM_E_PCP_DEVICE_NOT_READY;
  TSS2_RC layer = t->rc() & TSS2_RC_LAYER_MASK;
  if (layer == TSS2_TPM_RC_LAYER) {
    // These codes can carry the number of the session, handle or parameter at fault in further
    // bits. Session 1 reports 0x98E where TPM2_RC_AUTH_FAIL is 0x08E, so comparing rc() itself
    // would miss it.
    TSS2_RC base = t->Base();
    if (base == TPM2_RC_AUTH_FAIL || base == TPM2_RC_BAD_AUTH) return TPM_E_PCP_AUTHENTICATION_FAILED;
    return TPM_20_E_BASE | (t->rc() & 0xFFFF);
  }
  if (layer == TSS2_TCTI_RC_LAYER) return TPM_E_PCP_DEVICE_NOT_READY;
  // What remains are errors raised by other layers of the software stack, which say nothing about
  // the TPM being absent or about the authorisation.
  return NTE_FAIL;
}

// Tells a TPM that refused a command from one that could not be asked. Callers read a refusal as
// "this object is not there", so a transport failure must not pass as one: Persistent would go on
// to make a key, and OpenKey would report a key as missing.
bool IsTPMAnswer(const base::Error& err) {
  const auto* t = base::As<tpm2::TPMError>(err);
  return t && (t->rc() & TSS2_RC_LAYER_MASK) == TSS2_TPM_RC_LAYER;
}

// The provider handle's TPM-services context, shared with its keys, and
// the public keys of the key files it read, by their TPM2B_PUBLIC.
struct Platform {
  // Zero means no context was opened, and the destructor then closes nothing. The provider and its
  // keys hold the Platform by shared_ptr, so the context closes when the last of them goes, and a
  // key may outlive its provider.
  tbs::TBS_HCONTEXT context = 0;
  tpm2::ConvertedKeys converted;
  ~Platform() {
    if (context) tbs::Tbsip_Context_Close(context);
  }
};

// One operation's commands, with the TPM kept for them.
struct Operation {
  // Members are built in the order they are declared and destroyed in reverse, so batch begins
  // first and ends last, around the transport and the commands. A Flush on these commands must be
  // declared after the Operation, so that it runs while they still exist.
  explicit Operation(const Platform& p) : batch(p.context), transport(p.context), tpm(transport) {}
  tbs::Batch batch;
  tbs::ContextTransport transport;
  tpm2::Commands tpm;
};

// Flushes a transient object or session when the scope ends.
struct Flush {
  tpm2::Commands& tpm;
  // Zero means there is nothing to flush. Sign and Activate start with zero and fill it in just
  // when they load the key themselves. A failed flush is dropped, since a destructor has no way to
  // report it.
  uint32_t handle = 0;
  ~Flush() {
    if (handle) (void)tpm.FlushContext(handle);
  }
};

// The persistent key at handle; made from the template in the hierarchy
// when the handle holds none.
base::Result<TPMT_PUBLIC> Persistent(tpm2::Commands& tpm, TPM2_HANDLE handle,
                                     TPM2_HANDLE hierarchy, const TPMT_PUBLIC& tmpl) {
  // The handle is read first, so the template matters just when the TPM answers that it has no
  // readable object there. An error from below the TPM is returned before anything is made.
  auto existing = tpm.ReadPublic(handle);
  if (existing.ok()) return existing->outPublic.publicArea;
  if (!IsTPMAnswer(existing.error())) return existing.error();
  KLEV_ASSIGN_OR_RETURN(tpm2::CreateResult created, tpm.CreatePrimary(hierarchy, tmpl));
  // CreatePrimary leaves a transient object, and EvictControl makes a persistent copy of it. The
  // transient one is flushed on both ways out, also when EvictControl fails and KLEV_TRY returns
  // early.
  Flush flush{tpm, created.handle};
  KLEV_TRY(tpm.EvictControl(TPM2_RH_OWNER, created.handle, handle));
  return created.outPublic.publicArea;
}

// Finalize calls this before Create, which needs the parent in place. Opening or signing does not
// call it: a blob loads just under the parent that sealed it, so a newly made parent would not
// help there.
base::Error EnsureSRK(tpm2::Commands& tpm) {
  return Persistent(tpm, tpm2::kSRKHandle, TPM2_RH_OWNER, tpm2::SRKTemplate()).error();
}

base::Result<TPMT_PUBLIC> EnsureEK(tpm2::Commands& tpm) {
  Bytes nonce;
  // A primary key is derived from the hierarchy's seed and the template, so a nonce stored in the
  // TPM must go into the template for the same key to come out. A failed read leaves the nonce
  // empty and is not reported here; a TPM that cannot be reached then fails the commands in
  // Persistent.
  if (auto n = tpm.NVReadAll(TPM2_RH_OWNER, tpm2::kRSAEKNonceIndex); n.ok()) nonce = std::move(*n);
  return Persistent(tpm, tpm2::kRSAEKHandle, TPM2_RH_ENDORSEMENT, tpm2::RSAEKTemplate(nonce));
}

// The areas are kept as the exact bytes the TPM structures marshal to, so they can be written,
// exported and looked up in the converted keys without encoding them again. Before Finalize, a new
// key's copy has just the algorithm, key spec, usage and container. Finalize does not fill in key,
// so PcpKey reads its public_ instead.
struct KeyFile {
  std::u16string container;
  const Algorithm* alg = nullptr;
  uint32_t legacy_key_spec = 0;
  uint32_t usage = 0;
  bool has_auth = false;
  Bytes pub;   // TPM2B_PUBLIC
  Bytes priv;  // TPM2B_PRIVATE
  // An identity key's creation evidence.
  Bytes creation_data;  // TPM2B_CREATION_DATA
  Bytes attest;         // TPM2B_ATTEST
  Bytes signature;      // TPMT_SIGNATURE
  // The public area's key, as Parse checked it.
  keys::PublicKey key;

  bool identity() const { return usage == NCRYPT_PCP_IDENTITY_KEY; }
};

std::string Serialize(const KeyFile& f) {
  Bytes raw = Text(f.container);
  // Text ends the name with a two-byte terminator, which is cut off so that Parse gets back the
  // name alone. The name "ab" becomes six bytes, of which four are encoded. Were the terminator
  // kept, OpenKey's comparison with the requested name would fail.
  raw.resize(raw.size() - 2);
  std::string out(kFileHeader);
  out += "container: " + base::Base64Encode(raw) + "\n";
  out += "unique-name: " + UniqueName(f.container) + "\n";
  out += "algorithm: " + certstore::StringFromUTF16(f.alg->name) + "\n";
  out += "key-spec: " + std::to_string(f.legacy_key_spec) + "\n";
  out += "usage: " + std::to_string(f.usage) + "\n";
  out += std::string("usage-auth: ") + (f.has_auth ? "yes" : "no") + "\n";
  out += "public: " + base::Base64Encode(f.pub) + "\n";
  out += "private: " + base::Base64Encode(f.priv) + "\n";
  // Parse requires all three of these for an identity key, so they must be written whenever
  // identity() holds. For other usages Parse does not decode them as TPM structures.
  if (f.identity()) {
    out += "creation-data: " + base::Base64Encode(f.creation_data) + "\n";
    out += "attest: " + base::Base64Encode(f.attest) + "\n";
    out += "signature: " + base::Base64Encode(f.signature) + "\n";
  }
  return out;
}

// A key file that parses whole, whose areas decode and whose public area
// holds a key of the algorithm it names; a public area converted before is
// taken from converted.
SECURITY_STATUS Parse(std::string_view text, tpm2::ConvertedKeys& converted, KeyFile& out) {
  // After the header, the lines may come in any order. A repeated field takes its last value, and
  // an unknown field is skipped, as is "unique-name", because callers derive that name from the
  // container. Each failure gives NTE_BAD_KEYSET and may leave out partly filled, so callers must
  // drop it.
  if (!text.starts_with(kFileHeader)) return NTE_BAD_KEYSET;
  text.remove_prefix(kFileHeader.size());
  bool have_container = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // The last line needs its newline too, so a file cut off in the middle of a line is refused.
    if (nl == std::string_view::npos) return NTE_BAD_KEYSET;
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return NTE_BAD_KEYSET;
    std::string_view field = line.substr(0, colon), value = line.substr(colon + 2);
    auto bytes = [&](Bytes& into) {
      auto raw = base::Base64Decode(value);
      if (!raw.ok()) return false;
      into = std::move(*raw);
      return true;
    };
    bool ok = true;
    if (field == "container") {
      Bytes raw;
      // An odd number of bytes cannot be UTF-16. The ok in the loop's condition then keeps the
      // loop from reading raw[i + 1] past the end. The low byte comes first: 41 00 becomes U+0041.
      ok = bytes(raw) && raw.size() % 2 == 0;
      out.container.clear();
      for (size_t i = 0; ok && i < raw.size(); i += 2)
        out.container.push_back(static_cast<char16_t>(raw[i] | raw[i + 1] << 8));
      have_container = ok;
    } else if (field == "algorithm") {
      auto name = certstore::UTF16FromString(value);
      // An unknown name is not refused at once: it leaves alg null, which the check after the loop
      // catches together with a file that has no algorithm line.
      out.alg = name.ok() ? FindAlgorithm(*name) : nullptr;
    } else if (field == "key-spec") {
      ok = value == "0" || value == "1" || value == "2";
      if (ok) out.legacy_key_spec = static_cast<uint32_t>(value[0] - '0');
    } else if (field == "usage") {
      // These are the usages a key can have: 0 when no policy was set, and the signature and
      // identity values that PcpKey::SetProperty accepts. All are one digit, which is why value[0]
      // is enough. A usage added there must be added here as well, or its files will not open
      // again.
      ok = value == "0" || value == "1" || value == "8";
      if (ok) out.usage = static_cast<uint32_t>(value[0] - '0');
    } else if (field == "usage-auth") {
      ok = value == "yes" || value == "no";
      out.has_auth = value == "yes";
    } else if (field == "public") {
      ok = bytes(out.pub);
    } else if (field == "private") {
      ok = bytes(out.priv);
    } else if (field == "creation-data") {
      ok = bytes(out.creation_data);
    } else if (field == "attest") {
      ok = bytes(out.attest);
    } else if (field == "signature") {
      ok = bytes(out.signature);
    }
    if (!ok) return NTE_BAD_KEYSET;
  }
  if (!have_container || !out.alg) return NTE_BAD_KEYSET;
  TPM2B_PUBLIC pub;
  TPM2B_PRIVATE priv;
  // A missing "public" or "private" line needs no flag of its own, since Unmarshal refuses empty
  // input.
  if (!Unmarshal(out.pub, pub) || !Unmarshal(out.priv, priv)) return NTE_BAD_KEYSET;
  if (pub.publicArea.type != (out.alg->rsa ? TPM2_ALG_RSA : TPM2_ALG_ECC)) return NTE_BAD_KEYSET;
  if (out.identity()) {
    TPM2B_CREATION_DATA cd;
    TPM2B_ATTEST at;
    TPMT_SIGNATURE sig;
    if (!out.alg->rsa || !Unmarshal(out.creation_data, cd) || !Unmarshal(out.attest, at) ||
        !Unmarshal(out.signature, sig))
      return NTE_BAD_KEYSET;
  }
  // The lookup goes by the bytes of the public area, so files with the same area share one
  // conversion. A key is added just after PublicKeyOf has accepted it.
  std::optional<keys::PublicKey> key = converted.Find(out.pub);
  if (!key) {
    auto made = tpm2::PublicKeyOf(pub.publicArea);
    if (!made.ok()) return NTE_BAD_KEYSET;
    key = std::move(*made);
    converted.Add(out.pub, *key);
  }
  // The type check above lets any ECC key through. A P-384 area under the name ECDSA_P256 is
  // caught here, as 384 is not 256. The test stands after the lookup because a converted key knows
  // nothing of the algorithm this file names.
  if (!out.alg->rsa && key->Bits() != out.alg->curve_bits) return NTE_BAD_KEYSET;
  out.key = std::move(*key);
  return ERROR_SUCCESS;
}

// Finalize alone passes create as true. The others must not make a folder as a side effect, and
// CreatePersistedKey relies on NTE_BAD_KEYSET as the sign of a missing one.
SECURITY_STATUS OpenFolder(bool machine, bool create, base::UniqueFd& out) {
  return keyfiles::OpenFolder(MS_PLATFORM_CRYPTO_PROVIDER, machine, create, out);
}

SECURITY_STATUS ReadKeyFile(Platform& platform, int dir, const std::string& file, KeyFile& out) {
  base::SecretBytes buf;
  size_t size = 0;
  if (SECURITY_STATUS st = keyfiles::ReadFile(dir, file, kMaxKeyFile, buf, size)) return st;
  return Parse(std::string_view(reinterpret_cast<const char*>(buf.data()), size),
               platform.converted, out);
}

// Loads a key's blobs under the storage root key.
base::Result<uint32_t> LoadBlob(tpm2::Commands& tpm, const KeyFile& f) {
  TPM2B_PUBLIC pub;
  TPM2B_PRIVATE priv;
  if (!Unmarshal(f.pub, pub) || !Unmarshal(f.priv, priv)) return base::New("key blob does not decode");
  // The handle belongs to the caller: Sign and Activate give it to a Flush, OpenKey flushes it
  // after its test, and PcpKey::GetProperty keeps it in loaded_.
  return tpm.Load(tpm2::kSRKHandle, priv, pub);
}

struct Hash {
  std::u16string_view name;
  TPM2_ALG_ID alg;
  size_t size;
};
constexpr Hash kHashes[] = {{u"SHA1", TPM2_ALG_SHA1, 20},
                            {u"SHA256", TPM2_ALG_SHA256, 32},
                            {u"SHA384", TPM2_ALG_SHA384, 48},
                            {u"SHA512", TPM2_ALG_SHA512, 64}};

// A null id gives null, the same as an unknown name, so Sign refuses padding information that
// names no hash.
const Hash* FindHash(const char16_t* id) {
  if (!id) return nullptr;
  std::u16string_view name(id);
  for (const auto& h : kHashes)
    if (h.name == name) return &h;
  return nullptr;
}

// The caller must have checked that there are four bytes. The bytes 00 08 00 00 give 0x08 << 8,
// which is 2048. The cast keeps a top byte of 0x80 or more from being shifted into an int's sign
// bit.
uint32_t ReadU32(std::span<const uint8_t> v) {
  return v[0] | v[1] << 8 | v[2] << 16 | static_cast<uint32_t>(v[3]) << 24;
}

// A key goes through two states. Until Finalize, its length and usage may be set and neither the
// TPM nor the disk has anything of it; afterwards these are fixed, and signing, export and
// activation work. A key opened from a file starts in the second state. Without a container the
// key is ephemeral: its blobs live in file_ alone and go with the object.
class PcpKey final : public KeyObject {
 public:
  PcpKey(std::shared_ptr<Platform> platform, const Algorithm* alg,
         std::optional<std::u16string> container, bool machine, uint32_t legacy_key_spec)
      : platform_(std::move(platform)),
        container_(std::move(container)),
        machine_(machine),
        rsa_bits_(alg->bits) {
    file_.alg = alg;
    file_.legacy_key_spec = legacy_key_spec;
    if (container_) file_.container = *container_;
  }

  // An opened key, whose file has been read and whose blob loads.
  PcpKey(std::shared_ptr<Platform> platform, KeyFile file, bool machine, keys::PublicKey pub)
      : platform_(std::move(platform)),
        container_(file.container),
        machine_(machine),
        rsa_bits_(static_cast<uint32_t>(pub.Bits())),
        file_(std::move(file)),
        public_(std::move(pub)),
        finalized_(true) {}

  ~PcpKey() override {
    // platform_ is still held while this body runs, so the context that owns the handle is still
    // open.
    if (loaded_) {
      Operation op(*platform_);
      (void)op.tpm.FlushContext(loaded_);
    }
  }

  SECURITY_STATUS GetProperty(std::u16string_view name, Bytes& value) override {
    const Algorithm* alg = file_.alg;
    if (name == NCRYPT_ALGORITHM_GROUP_PROPERTY) {
      value = Text(alg->rsa ? u"RSA" : u"ECDSA");
    } else if (name == NCRYPT_ALGORITHM_PROPERTY) {
      value = Text(alg->name);
    } else if (name == NCRYPT_ECC_CURVE_NAME_PROPERTY) {
      if (alg->rsa) return NTE_NOT_SUPPORTED;
      value = Text(alg->cng_curve);
    } else if (name == NCRYPT_LENGTH_PROPERTY) {
      value = U32(alg->rsa ? rsa_bits_ : alg->bits);
    } else if (name == NCRYPT_UNIQUE_NAME_PROPERTY) {
      if (!container_) return NTE_NOT_SUPPORTED;
      std::string unique = UniqueName(*container_);
      value = Text(std::u16string(unique.begin(), unique.end()));
    } else if (name == NCRYPT_PCP_KEY_USAGE_POLICY_PROPERTY) {
      value = U32(file_.usage);
    } else if (name == NCRYPT_PCP_PLATFORMHANDLE_PROPERTY) {
      if (!finalized_) return NTE_BAD_KEY_STATE;
      // The first request loads the key and keeps it loaded, so repeated requests return the same
      // handle. From then on Sign and Activate use it too, until Delete or the destructor flushes
      // it.
      if (!loaded_) {
        Operation op(*platform_);
        auto h = LoadBlob(op.tpm, file_);
        if (!h.ok()) return StatusOf(h.error());
        loaded_ = *h;
      }
      value = U32(loaded_);
    } else if (name == NCRYPT_PCP_TPM12_IDBINDING_PROPERTY) {
      if (!finalized_) return NTE_BAD_KEY_STATE;
      if (!file_.identity()) return NTE_NOT_SUPPORTED;
      // The four structures follow one another without separators. The first three begin with
      // their own sizes, and the signature's algorithm fields tell how it is laid out, so a reader
      // can split them in this order and in no other.
      value = file_.pub;
      value.insert(value.end(), file_.creation_data.begin(), file_.creation_data.end());
      value.insert(value.end(), file_.attest.begin(), file_.attest.end());
      value.insert(value.end(), file_.signature.begin(), file_.signature.end());
    } else if (name == NCRYPT_PCP_TPM12_IDACTIVATION_PROPERTY) {
      // The secret is there to read after a blob has been set under this same property name and
      // Activate has succeeded.
      if (!activated_) return NTE_BAD_KEY_STATE;
      value.assign(secret_.data(), secret_.data() + secret_.size());
    } else {
      return NTE_NOT_SUPPORTED;
    }
    return ERROR_SUCCESS;
  }

  SECURITY_STATUS SetProperty(std::u16string_view name, std::span<const uint8_t> value) override {
    if (name == NCRYPT_LENGTH_PROPERTY) {
      if (finalized_) return NTE_BAD_KEY_STATE;
      if (value.size() != 4) return NTE_INVALID_PARAMETER;
      uint32_t bits = ReadU32(value);
      if (file_.alg->rsa) {
        // The upper bound keeps the cast to uint16_t in Finalize lossless. Whether a size within
        // the range can really be made shows in Finalize, from the template or the TPM's answer.
        if (bits < 1024 || bits > 16384) return NTE_INVALID_PARAMETER;
        rsa_bits_ = bits;
      } else if (bits != file_.alg->bits) {
        return NTE_INVALID_PARAMETER;
      }
      return ERROR_SUCCESS;
    }
    if (name == NCRYPT_PCP_KEY_USAGE_POLICY_PROPERTY) {
      if (finalized_) return NTE_BAD_KEY_STATE;
      if (value.size() != 4) return NTE_INVALID_PARAMETER;
      uint32_t usage = ReadU32(value);
      if (usage != NCRYPT_PCP_SIGNATURE_KEY && usage != NCRYPT_PCP_IDENTITY_KEY)
        return NTE_NOT_SUPPORTED;
      // An identity key must also have 2048 bits, but that is left to Finalize, since the length
      // may still be changed after the usage is set.
      if (usage == NCRYPT_PCP_IDENTITY_KEY && !file_.alg->rsa) return NTE_NOT_SUPPORTED;
      file_.usage = usage;
      return ERROR_SUCCESS;
    }
    if (name == NCRYPT_PCP_USAGEAUTH_PROPERTY) {
      if (value.size() != kUsageAuthSize) return NTE_INVALID_PARAMETER;
      // Set before Finalize, this becomes the new key's authorisation; set afterwards, it is the
      // value presented when the key is used. It is not tried here, so a wrong value shows when
      // the TPM refuses the operation.
      auth_ = base::SecretBytes(value);
      return ERROR_SUCCESS;
    }
    if (name == NCRYPT_PCP_TPM12_IDACTIVATION_PROPERTY) return Activate(value);
    return NTE_NOT_SUPPORTED;
  }

  SECURITY_STATUS Finalize() override {
    if (finalized_) return NTE_BAD_KEY_STATE;
    const Algorithm* alg = file_.alg;
    // The result needs some value to start with, so it begins as an error; each branch below
    // replaces it.
    base::Result<TPMT_PUBLIC> tmpl = base::New("");
    if (file_.identity()) {
      if (rsa_bits_ != 2048) return NTE_INVALID_PARAMETER;  // identity keys are RSA 2048
      tmpl = tpm2::IdentityKeyTemplate();
    } else if (alg->rsa) {
      tmpl = tpm2::RSAKeyTemplate(static_cast<uint16_t>(rsa_bits_));
    } else {
      tmpl = tpm2::ECDSAKeyTemplate(alg->curve_bits);
    }
    if (!tmpl.ok()) return NTE_NOT_SUPPORTED;
    base::UniqueFd dir;
    std::string file_name;
    if (container_) {
      if (SECURITY_STATUS st = OpenFolder(machine_, true, dir)) return st;
      file_name = UniqueName(*container_) + std::string(kExtension);
      struct stat sb{};
      // Looking first saves making a TPM key that could not be stored. CreatePersistedKey looked
      // too, but the file may have appeared since. A symbolic link under the name counts as
      // existing, because it is not followed.
      if (::fstatat(dir.get(), file_name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0) return NTE_EXISTS;
    }

    // The work is done on a copy, and file_ and finalized_ change at the very end. After any
    // failure the key is still unfinalised with its settings intact, so the caller may try again.
    // public_ may be set by then, but it is not read before finalized_ is true.
    KeyFile f = file_;
    f.has_auth = !auth_.empty();
    {
      // This scope gives the TPM back before the key file is written.
      Operation op(*platform_);
      if (base::Error err = EnsureSRK(op.tpm)) return StatusOf(err);
      // Create returns the blobs without leaving an object loaded, so a later failure to write the
      // file leaves nothing to remove from the TPM. An empty auth_ makes a key without an
      // authorisation value.
      auto created = op.tpm.Create(tpm2::kSRKHandle, *tmpl, auth_.span());
      if (!created.ok()) return StatusOf(created.error());
      f.pub = Marshal(created->outPublic);
      f.priv = Marshal(created->outPrivate);
      if (f.identity()) {
        // The key certifies its own creation: the evidence a verifier checks
        // before it trusts the key as the TPM's.
        auto h = op.tpm.Load(tpm2::kSRKHandle, created->outPrivate, created->outPublic);
        if (!h.ok()) return StatusOf(h.error());
        Flush flush{op.tpm, *h};
        TPMT_SIG_SCHEME scheme{};
        scheme.scheme = TPM2_ALG_RSASSA;
        scheme.details.rsassa.hashAlg = TPM2_ALG_SHA1;
        TPM2B_DATA qualifying{};
        // The key is both the signer and the object certified, hence the same handle twice. The
        // ticket from Create proves to the TPM that this creation hash is its own; without a
        // matching one it refuses to certify.
        auto att = op.tpm.CertifyCreation(*h, *h, qualifying, created->creationHash, scheme,
                                          created->creationTicket, auth_.span());
        if (!att.ok()) return StatusOf(att.error());
        f.creation_data = Marshal(created->creationData);
        f.attest = Marshal(att->attest);
        f.signature = Marshal(att->signature);
      }
      auto pub = tpm2::PublicKeyOf(created->outPublic.publicArea);
      if (!pub.ok()) return NTE_FAIL;
      public_ = std::move(*pub);
    }
    // This is where a failed Marshal of either area shows. It must come before the write, or the
    // file would hold a key that cannot be parsed.
    if (f.pub.empty() || f.priv.empty()) return NTE_FAIL;
    if (container_) {
      std::string text = Serialize(f);
      if (SECURITY_STATUS st = keyfiles::WriteFile(
              dir.get(), file_name,
              std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())))
        return st;
      // The bytes are the same ones Parse will decode from the file, so opening the key later over
      // this provider finds the conversion made. An ephemeral key is not read from a file and
      // needs no entry.
      platform_->converted.Add(f.pub, public_);
    }
    file_ = std::move(f);
    finalized_ = true;
    return ERROR_SUCCESS;
  }

  SECURITY_STATUS Delete() override {
    if (loaded_) {
      Operation op(*platform_);
      (void)op.tpm.FlushContext(loaded_);
      loaded_ = 0;
    }
    if (!container_ || !finalized_) return ERROR_SUCCESS;  // nothing was written
    // The conversion is dropped before the file is removed. Should the removal fail, the next
    // Parse of the file just converts the key again.
    platform_->converted.Forget(file_.pub);
    base::UniqueFd dir;
    if (SECURITY_STATUS st = OpenFolder(machine_, false, dir)) return st;
    return keyfiles::RemoveFile(dir.get(), UniqueName(*container_) + std::string(kExtension));
  }

  SECURITY_STATUS Export(std::u16string_view blob_type, Bytes& blob) override {
    if (!finalized_) return NTE_BAD_KEY_STATE;
    if (blob_type != NCRYPT_OPAQUETRANSPORT_BLOB)
      return keyfiles::PublicBlob(public_, blob_type, blob);
    // "PCPM": the header's thirteen little-endian sizes, then the areas.
    blob.clear();
    // The header is 52 bytes: six values written one by one and seven zeros make the thirteen.
    // Both sizes count the two-byte length each area starts with, so the blob is 52 bytes plus the
    // two areas, and the private area stays sealed by the TPM.
    constexpr uint32_t kHeaderSize = 13 * 4;
    keyfiles::PutU32(blob, PCP_KEYBLOB_MAGIC);
    keyfiles::PutU32(blob, kHeaderSize);
    keyfiles::PutU32(blob, 2);  // TPM 2.0
    keyfiles::PutU32(blob, 0);  // key flags
    keyfiles::PutU32(blob, static_cast<uint32_t>(file_.pub.size()));
    keyfiles::PutU32(blob, static_cast<uint32_t>(file_.priv.size()));
    for (int i = 0; i < 7; ++i) keyfiles::PutU32(blob, 0);  // migration, policy, PCR, import
    blob.insert(blob.end(), file_.pub.begin(), file_.pub.end());
    blob.insert(blob.end(), file_.priv.begin(), file_.priv.end());
    return ERROR_SUCCESS;
  }

  SECURITY_STATUS Sign(const void* padding_info, std::span<const uint8_t> digest, uint32_t flags,
                       bool size_only, Bytes& signature) override {
    if (!finalized_) return NTE_BAD_KEY_STATE;
    // A restricted key signs only digests the TPM made itself.
    if (file_.identity()) return NTE_NOT_SUPPORTED;
    // The padding flags are compared for equality below, so the silent flag has to be taken out
    // first.
    flags &= ~NCRYPT_SILENT_FLAG;
    TPMT_SIG_SCHEME scheme{};
    size_t width = 0;
    if (file_.alg->rsa) {
      if ((flags != BCRYPT_PAD_PKCS1 && flags != BCRYPT_PAD_PSS) || !padding_info)
        return NTE_INVALID_PARAMETER;
      bool pss = flags == BCRYPT_PAD_PSS;
      // The flag alone decides which structure padding_info is read as, so the caller must pass
      // the one that belongs to its flag.
      const char16_t* id = pss ? static_cast<const BCRYPT_PSS_PADDING_INFO*>(padding_info)->pszAlgId
                               : static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(padding_info)->pszAlgId;
      const Hash* hash = FindHash(id);
      if (!hash || digest.size() != hash->size) return NTE_INVALID_PARAMETER;
      // The TPM salts with the hash's length and no other: a signature with
      // another salt than asked must not pass as the one asked for.
      if (pss && static_cast<const BCRYPT_PSS_PADDING_INFO*>(padding_info)->cbSalt != hash->size)
        return NTE_NOT_SUPPORTED;
      scheme.scheme = pss ? TPM2_ALG_RSAPSS : TPM2_ALG_RSASSA;
      scheme.details.any.hashAlg = hash->alg;
      // Rounds up to whole bytes: 2048 bits give 256. A request for the size alone returns before
      // the TPM is touched.
      width = (rsa_bits_ + 7) / 8;
      if (size_only) {
        signature.resize(width);
        return ERROR_SUCCESS;
      }
    } else {
      if (flags != 0) return NTE_INVALID_PARAMETER;
      scheme.scheme = TPM2_ALG_NULL;  // the key's own: ECDSA with its curve's hash
      // P-521 gives (521 + 7) / 8 = 66 bytes for each half, so its signature has 132.
      width = (file_.alg->bits + 7) / 8;
      if (size_only) {
        signature.resize(2 * width);
        return ERROR_SUCCESS;
      }
    }
    TPM2B_DIGEST d{};
    if (file_.alg->rsa) {
      if (tpm2::CopyTo(d, digest, "digest")) return NTE_INVALID_PARAMETER;
    } else {
      // The key's scheme fixes the digest's size. ECDSA signs the leftmost
      // bits of a digest, as many as the curve has: a shorter digest padded
      // with zeros in front, or a longer one cut to the size, is the same
      // number, so the signature holds for the digest as given.
      size_t want = file_.alg->curve_bits == 256 ? 32 : file_.alg->curve_bits == 384 ? 48 : 64;
      d.size = static_cast<uint16_t>(want);
      if (digest.size() >= want) {
        std::memcpy(d.buffer, digest.data(), want);
      } else {
        // d starts zeroed, so only the position has to be right. A 20-byte digest for P-256 is
        // copied to offset 12, behind twelve zero bytes.
        std::memcpy(d.buffer + (want - digest.size()), digest.data(), digest.size());
      }
    }
    // A ticket with the null hierarchy states that the TPM did not make this digest. An
    // unrestricted key signs it all the same; a restricted one would be refused.
    TPMT_TK_HASHCHECK ticket{};
    ticket.tag = TPM2_ST_HASHCHECK;
    ticket.hierarchy = TPM2_RH_NULL;

    Operation op(*platform_);
    uint32_t handle = loaded_;
    // The Flush covers just a handle loaded below. One taken from loaded_ must stay, as the caller
    // may have been given it through the platform handle property.
    Flush flush{op.tpm, 0};
    if (!handle) {
      auto h = LoadBlob(op.tpm, file_);
      if (!h.ok()) return StatusOf(h.error());
      handle = flush.handle = *h;
    }
    auto sig = op.tpm.Sign(handle, d, scheme, ticket, auth_.span());
    if (!sig.ok()) return StatusOf(sig.error());
    // The answer is checked against what was asked before it is handed on.
    if (file_.alg->rsa) {
      const TPM2B_PUBLIC_KEY_RSA& s = sig->signature.rsassa.sig;  // rsapss has the same form
      // The upper limit also protects the next line, where width - s.size would wrap around. A
      // shorter answer is filled with zeros in front: 255 bytes for a 2048-bit key get one.
      if (sig->sigAlg != scheme.scheme || s.size == 0 || s.size > width) return NTE_FAIL;
      signature.assign(width - s.size, 0);
      signature.insert(signature.end(), s.buffer, s.buffer + s.size);
      return ERROR_SUCCESS;
    }
    const TPMS_SIGNATURE_ECDSA& e = sig->signature.ecdsa;
    if (sig->sigAlg != TPM2_ALG_ECDSA || e.signatureR.size > width || e.signatureS.size > width)
      return NTE_FAIL;
    // The result is r and then s at the curve's full width, not a DER structure. Each half is
    // filled in front on its own: for P-521 an r of 65 bytes gets one zero. The size test above
    // keeps both subtractions from wrapping.
    signature.assign(width - e.signatureR.size, 0);
    signature.insert(signature.end(), e.signatureR.buffer, e.signatureR.buffer + e.signatureR.size);
    signature.insert(signature.end(), width - e.signatureS.size, 0);
    signature.insert(signature.end(), e.signatureS.buffer, e.signatureS.buffer + e.signatureS.size);
    return ERROR_SUCCESS;
  }

  base::Result<keys::PublicKey> PublicKey() override {
    if (!finalized_) return base::New("key is not finalized");
    return public_;
  }
  uint32_t LegacyKeySpec() const override { return file_.legacy_key_spec; }
  std::u16string ContainerName() const override { return container_.value_or(u""); }

 private:
  // The credential's TPM2B_ID_OBJECT and the secret's TPM2B_ENCRYPTED_SECRET,
  // back to back, activated with the endorsement key.
  SECURITY_STATUS Activate(std::span<const uint8_t> blob) {
    if (!finalized_) return NTE_BAD_KEY_STATE;
    if (!file_.identity()) return NTE_NOT_SUPPORTED;
    TPM2B_ID_OBJECT credential{};
    TPM2B_ENCRYPTED_SECRET secret{};
    size_t off = 0;
    // Reads one size, high byte first, and then that many bytes: 00 20 takes the next 32. off
    // stays within the blob, so the subtractions cannot wrap, and room keeps the copy inside the
    // fixed buffer of the TPM structure.
    auto part = [&](uint8_t* into, size_t room, uint16_t& size) {
      if (blob.size() - off < 2) return false;
      size_t n = static_cast<size_t>(blob[off] << 8 | blob[off + 1]);
      off += 2;
      if (blob.size() - off < n || n > room) return false;
      std::memcpy(into, blob.data() + off, n);
      size = static_cast<uint16_t>(n);
      off += n;
      return true;
    };
    // The two parts must use up the blob exactly, so trailing bytes are refused like missing ones.
    if (!part(credential.credential, sizeof credential.credential, credential.size) ||
        !part(secret.secret, sizeof secret.secret, secret.size) || off != blob.size())
      return NTE_INVALID_PARAMETER;

    Operation op(*platform_);
    // The public area itself is not used here. The call is made so that the persistent handle
    // given to ActivateCredential below holds a key.
    auto ek = EnsureEK(op.tpm);
    if (!ek.ok()) return StatusOf(ek.error());
    uint32_t handle = loaded_;
    Flush flush_key{op.tpm, 0};
    if (!handle) {
      auto h = LoadBlob(op.tpm, file_);
      if (!h.ok()) return StatusOf(h.error());
      handle = flush_key.handle = *h;
    }
    TPM2B_NONCE nonce{};
    // Sixteen bytes is the shortest caller nonce the TPM accepts for a session.
    nonce.size = 16;
    if (RAND_bytes(nonce.buffer, nonce.size) != 1) return NTE_FAIL;
    TPMT_SYM_DEF sym{};
    sym.algorithm = TPM2_ALG_NULL;
    auto session =
        op.tpm.StartAuthSession(TPM2_RH_NULL, TPM2_RH_NULL, nonce, TPM2_SE_POLICY, sym,
                                TPM2_ALG_SHA256);
    if (!session.ok()) return StatusOf(session.error());
    Flush flush_session{op.tpm, *session};
    // The endorsement key is used by policy and not by a password. PolicySecret on the endorsement
    // hierarchy puts the session into the state that policy asks for, so it must come before
    // ActivateCredential.
    if (base::Error err = op.tpm.PolicySecret(TPM2_RH_ENDORSEMENT, *session)) return StatusOf(err);
    auto out = op.tpm.ActivateCredential(handle, tpm2::kRSAEKHandle, *session, credential, secret,
                                         auth_.span());
    if (!out.ok()) return StatusOf(out.error());
    if (out->size() > kMaxActivationSecret) return NTE_FAIL;
    secret_ = base::SecretBytes(*out);
    activated_ = true;
    return ERROR_SUCCESS;
  }

  std::shared_ptr<Platform> platform_;
  std::optional<std::u16string> container_;  // none: ephemeral
  bool machine_;
  // For an RSA key this is the size in force: the algorithm's default, then what SetProperty
  // chose, or the size of the public key read from a file. GetProperty and Sign take a curve's
  // size from the algorithm instead.
  uint32_t rsa_bits_;
  KeyFile file_;  // the areas once finalized
  // Holds a key just once finalized_ is true; PublicKey and Export test that first.
  keys::PublicKey public_;
  bool finalized_ = false;
  base::SecretBytes auth_;  // the usage authorisation; empty when none
  uint32_t loaded_ = 0;     // loaded on the provider's context for its handle
  base::SecretBytes secret_;
  bool activated_ = false;
};

// The DER certificate at the start of an NV index, without the padding
// some manufacturers leave after it.
Bytes TrimDER(Bytes b) {
  // Data that does not start with a DER SEQUENCE, or whose length cannot be read, is returned as
  // it came, and making the certificate context then decides about it.
  if (b.size() < 2 || b[0] != 0x30) return b;
  size_t len = 0, head = 2;
  if (b[1] < 0x80) {
    len = b[1];
  } else {
    // In the long form the low seven bits count the length bytes. From 30 82 03 A0 come n = 2, a
    // length of 928 and a head of 4, so an index of 1024 bytes is cut to 932. A count of zero has
    // no length to read and leaves the data whole.
    size_t n = b[1] & 0x7F;
    if (n == 0 || n > 4 || b.size() < 2 + n) return b;
    for (size_t i = 0; i < n; ++i) len = len << 8 | b[2 + i];
    head += n;
  }
  // A length that reaches past the data is left alone, so the buffer is cut but not extended.
  if (head + len < b.size()) b.resize(head + len);
  return b;
}

// Holds no state but the shared Platform, which it hands to each key it makes or opens. All of
// them therefore use one TPM context and one set of converted public keys.
class PcpProvider final : public ProviderObject {
 public:
  explicit PcpProvider(std::shared_ptr<Platform> platform) : platform_(std::move(platform)) {}

  SECURITY_STATUS GetProperty(std::u16string_view name, Bytes& value) override {
    if (name == NCRYPT_PCP_PLATFORM_TYPE_PROPERTY) return PlatformType(value);
    if (name == NCRYPT_PCP_PROVIDER_VERSION_PROPERTY) {
      value = Text(kProviderVersion);
      return ERROR_SUCCESS;
    }
    if (name == NCRYPT_PCP_PLATFORMHANDLE_PROPERTY) {
      value.clear();
      // The provider's handle goes out as eight bytes, low byte first, while a key's property of
      // the same name gives a four-byte TPM handle.
      uint64_t h = platform_->context;
      for (int i = 0; i < 8; ++i) value.push_back(static_cast<uint8_t>(h >> (8 * i)));
      return ERROR_SUCCESS;
    }
    if (name == NCRYPT_PCP_EKPUB_PROPERTY) {
      Operation op(*platform_);
      // Reading this property can write to the TPM: when the handle holds no endorsement key, one
      // is made and made persistent.
      auto ek = EnsureEK(op.tpm);
      if (!ek.ok()) return StatusOf(ek.error());
      auto key = tpm2::PublicKeyOf(*ek);
      if (!key.ok() || key->Type() != keys::KeyType::kRSA) return NTE_BAD_KEYSET;
      return keyfiles::PublicBlob(*key, BCRYPT_RSAPUBLIC_BLOB, value);
    }
    if (name == NCRYPT_PCP_RSA_EKNVCERT_PROPERTY) return EKCertStore(true, false, value);
    if (name == NCRYPT_PCP_ECC_EKNVCERT_PROPERTY) return EKCertStore(false, true, value);
    if (name == NCRYPT_PCP_EKNVCERT_PROPERTY) return EKCertStore(true, true, value);
    return NTE_NOT_SUPPORTED;
  }

  SECURITY_STATUS SetProperty(std::u16string_view, std::span<const uint8_t>) override {
    return NTE_NOT_SUPPORTED;
  }

  SECURITY_STATUS CreatePersistedKey(std::u16string_view algorithm, const std::u16string* name,
                                     uint32_t legacy_key_spec, bool machine,
                                     std::unique_ptr<KeyObject>& key) override {
    const Algorithm* alg = FindAlgorithm(algorithm);
    if (!alg) return NTE_NOT_SUPPORTED;
    std::optional<std::u16string> container;
    if (name) {
      base::UniqueFd dir;
      SECURITY_STATUS st = OpenFolder(machine, false, dir);
      if (st == ERROR_SUCCESS) {
        struct stat sb{};
        std::string file = UniqueName(*name) + std::string(kExtension);
        if (::fstatat(dir.get(), file.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0) return NTE_EXISTS;
        // The name is free just when the lookup failed because there is no such file. Other
        // failures, such as a denied search, leave that open and are reported.
        if (errno != ENOENT) return keyfiles::StatusForErrno(errno);
      } else if (st != NTE_BAD_KEYSET) {  // a missing folder holds no key yet
        return st;
      }
      container = *name;
    }
    // Nothing is made in the TPM or on disk yet; both happen in Finalize, after the caller has set
    // the properties. A null name has left container empty, which makes the key ephemeral.
    key = std::make_unique<PcpKey>(platform_, alg, std::move(container), machine, legacy_key_spec);
    return ERROR_SUCCESS;
  }

  SECURITY_STATUS OpenKey(std::u16string_view name, bool machine,
                          std::unique_ptr<KeyObject>& key) override {
    base::UniqueFd dir;
    if (SECURITY_STATUS st = OpenFolder(machine, false, dir)) return st;
    KeyFile file;
    SECURITY_STATUS st =
        ReadKeyFile(*platform_, dir.get(), UniqueName(name) + std::string(kExtension), file);
    // The file name is derived from the container, so a file that records another one was renamed
    // or copied and is not the key asked for. Such a mismatch still goes on to the attempt by
    // unique name.
    if (st == ERROR_SUCCESS && file.container != name) st = NTE_BAD_KEYSET;
    if (st == NTE_BAD_KEYSET && keyfiles::IsUniqueName(name)) {
      // The unique name: the file's own name, which must follow from the
      // container it records.
      KeyFile by_unique;
      std::string unique = certstore::StringFromUTF16(name);
      st = ReadKeyFile(*platform_, dir.get(), unique + std::string(kExtension), by_unique);
      if (st == ERROR_SUCCESS && UniqueName(by_unique.container) != unique) st = NTE_BAD_KEYSET;
      if (st == ERROR_SUCCESS) file = std::move(by_unique);
    }
    if (st != ERROR_SUCCESS) return st;
    // A blob that no longer loads (the TPM was cleared, the storage root
    // key is another) is a key this TPM does not have.
    {
      Operation op(*platform_);
      auto h = LoadBlob(op.tpm, file);
      if (!h.ok()) return IsTPMAnswer(h.error()) ? NTE_BAD_KEYSET : StatusOf(h.error());
      (void)op.tpm.FlushContext(*h);
    }
    // The public key is copied out first because function arguments have no fixed order of
    // evaluation: inside the call, file might already have been moved from.
    keys::PublicKey public_key = file.key;
    key = std::make_unique<PcpKey>(platform_, std::move(file), machine, std::move(public_key));
    return ERROR_SUCCESS;
  }

  std::vector<std::u16string> KeyNames(bool machine) override {
    std::vector<std::u16string> names;
    base::UniqueFd dir;
    if (OpenFolder(machine, false, dir) != ERROR_SUCCESS) return names;
    for (const auto& f : keyfiles::ListKeyFiles(dir.get(), kExtension)) {
      KeyFile file;
      // Unreadable files and files under a name that does not follow from their container are left
      // out. The TPM is not asked, so a listed key may still fail to open when its blob no longer
      // loads.
      if (ReadKeyFile(*platform_, dir.get(), f, file) == ERROR_SUCCESS &&
          UniqueName(file.container) + std::string(kExtension) == f)
        names.push_back(std::move(file.container));
    }
    return names;
  }

 private:
  // The TPM's own description, in the form "TPM-Version:2.0 -Level:0-
  // Revision:1.59-VendorID:'IBM '-Firmware:8217.4131".
  SECURITY_STATUS PlatformType(Bytes& value) {
    Operation op(*platform_);
    auto get = [&](TPM2_PT p) { return op.tpm.GetProperty(p); };
    auto level = get(TPM2_PT_LEVEL);
    auto revision = get(TPM2_PT_REVISION);
    auto vendor = get(TPM2_PT_MANUFACTURER);
    auto fw1 = get(TPM2_PT_FIRMWARE_VERSION_1);
    auto fw2 = get(TPM2_PT_FIRMWARE_VERSION_2);
    // One missing value fails the whole property, so no partial description is returned.
    for (const auto* r : {&level, &revision, &vendor, &fw1, &fw2})
      if (!r->ok()) return StatusOf(r->error());
    std::string id;
    // The identifier packs four characters, the first in the top byte: 0x49424D20 gives "IBM" and
    // a space. Bytes that are not printable ASCII become spaces.
    for (int shift = 24; shift >= 0; shift -= 8) {
      char c = static_cast<char>(*vendor >> shift);
      id += (c >= 0x20 && c < 0x7F) ? c : ' ';
    }
    // The TPM reports its revision times a hundred, so 159 prints as 1.59; the two-digit format
    // turns 103 into 1.03 and not 1.3.
    std::string text = base::Sprintf("TPM-Version:2.0 -Level:%d-Revision:%d.%02d-VendorID:'%s'-Firmware:%d.%d",
                                     *level, *revision / 100, *revision % 100, id, *fw1, *fw2);
    value = Text(std::u16string(text.begin(), text.end()));
    return ERROR_SUCCESS;
  }

  // A memory store of the certificate-store layer with the EK certificates
  // of the NV indexes asked for; the caller closes it.
  SECURITY_STATUS EKCertStore(bool rsa, bool ecc, Bytes& value) {
    // With both kinds asked for, the RSA index comes first, and the certificates are added to the
    // store in the same order.
    std::vector<uint32_t> indexes;
    if (rsa) indexes.insert(indexes.end(), std::begin(kRSAEKCertIndexes), std::end(kRSAEKCertIndexes));
    if (ecc) indexes.insert(indexes.end(), std::begin(kECCEKCertIndexes), std::end(kECCEKCertIndexes));
    std::vector<Bytes> certs;
    {
      Operation op(*platform_);
      for (uint32_t index : indexes) {
        auto data = op.tpm.NVReadAll(index, index);
        if (data.ok()) {
          certs.push_back(TrimDER(std::move(*data)));
        } else if (!IsTPMAnswer(data.error())) {
          // A TPM that cannot be reached fails the request, so that an empty store means the TPM
          // was asked and no certificate was found.
          return StatusOf(data.error());
        }  // an index the TPM does not have holds no certificate
      }
    }
    // The key storage leaves the thread's last error as it was.
    uint32_t last_error = certstore::GetLastError();
    certstore::HCERTSTORE store =
        certstore::CertOpenStore(certstore::CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!store) {
      certstore::SetLastError(last_error);
      return NTE_NO_MEMORY;
    }
    for (const Bytes& der : certs) {
      certstore::PCCERT_CONTEXT c = certstore::CertCreateCertificateContext(
          certstore::X509_ASN_ENCODING, der.data(), static_cast<uint32_t>(der.size()));
      if (!c) continue;  // what an index holds is not always a certificate
      // The store takes its own copy, so the context made here is freed right after.
      certstore::CertAddCertificateContextToStore(store, c, certstore::CERT_STORE_ADD_ALWAYS,
                                                  nullptr);
      certstore::CertFreeCertificateContext(c);
    }
    certstore::SetLastError(last_error);
    value.clear();
    // The store's handle itself is the property's value, as eight bytes with the low one first. It
    // is written after the last step that can fail, so an error hands out no open store.
    uint64_t h = reinterpret_cast<uintptr_t>(store);
    for (int i = 0; i < 8; ++i) value.push_back(static_cast<uint8_t>(h >> (8 * i)));
    return ERROR_SUCCESS;
  }

  std::shared_ptr<Platform> platform_;
};

}  // namespace

SECURITY_STATUS NewPlatformCryptoProvider(std::unique_ptr<ProviderObject>& out) {
  tbs::TPM_DEVICE_INFO info{};
  // Refusing any other TPM version here lets the rest rely on TPM 2.0, down to the fixed version
  // text in PlatformType.
  if (tbs::Tbsi_GetDeviceInfo(sizeof info, &info) != tbs::TBS_SUCCESS ||
      info.tpmVersion != tbs::TPM_VERSION_20)
    return TPM_E_PCP_DEVICE_NOT_READY;
  tbs::TBS_CONTEXT_PARAMS2 params{tbs::TPM_VERSION_20, tbs::TBS_CONTEXT_PARAMS2::kIncludeTPM20};
  // The Platform is made first so that the context has an owner from the moment it is opened. out
  // is assigned just after everything has succeeded.
  auto platform = std::make_shared<Platform>();
  if (tbs::Tbsi_Context_Create(reinterpret_cast<const tbs::TBS_CONTEXT_PARAMS*>(&params),
                               &platform->context) != tbs::TBS_SUCCESS)
    return TPM_E_PCP_DEVICE_NOT_READY;
  out = std::make_unique<PcpProvider>(std::move(platform));
  return ERROR_SUCCESS;
}

}  // namespace klev::ncrypt
