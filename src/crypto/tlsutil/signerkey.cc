// OpenSSL 3 deprecates engines and the legacy key objects. gRPC loads
// private keys from engines only, and an engine's key method is the one
// place where a TLS signature reaches our code as a digest with its
// padding, so the deprecated calls are kept here and nowhere else.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/tlsutil/signerkey.h"

#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "base/format.h"

namespace klev::tlsutil {
namespace {

// Makes an OpenSSL key whose signatures come from a keys::Signer. SignerKey::New rebuilds the
// public key, hangs a SignerRef on the RSA or EC_KEY object as ex data and binds the key to the
// engine, so a signature request on it reaches RSASign or ECSign. These find the SignerRef again,
// turn the context's hash and padding into SignerOpts and hand the digest to SignWith. A registry
// of weak pointers, guarded by registry_mutex, lets LoadKey resolve an id while its SignerKey
// lives. The engine must be registered before a key is bound or loaded, so both New and
// LoadEngineKey register it first.
constexpr char kEngineID[] = "klev-signer";
// The OpenSSL calls need a null-terminated string, which a string_view does not promise, so the id
// is spelled twice and must stay equal.
static_assert(std::string_view(kEngineID) == kSignerEngineID);

// The signer a key holds, with the signings under way. gRPC signs with the
// key on its own threads and frees it on the one that drops the
// credentials, and orders the two by its own means; each signing's end
// releases and the free acquires, so that what a signing read comes before
// the signer goes, for the race checker too.
struct SignerRef {
  std::shared_ptr<keys::Signer> signer;
  std::atomic<int> signing{0};
};

// Marks one signing for its scope. It is taken before the signer is read, and every return path,
// failures included, ends in the destructor's release.
class Signing {
 public:
  explicit Signing(SignerRef& ref) : ref_(ref) {
    // Relaxed is enough: nothing is published at the start, and no code waits for the count to
    // reach a value.
    ref_.signing.fetch_add(1, std::memory_order_relaxed);
  }
  ~Signing() { ref_.signing.fetch_sub(1, std::memory_order_release); }
  Signing(const Signing&) = delete;
  Signing& operator=(const Signing&) = delete;

 private:
  SignerRef& ref_;
};

using SignFunc = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

// OpenSSL calls this for each freed object of the type, with a null ptr where no signer was
// attached. The loaded count is discarded; only its acquire matters, pairing with the release in
// ~Signing.
void FreeSignerRef(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  auto* ref = static_cast<SignerRef*>(ptr);
  if (ref) (void)ref->signing.load(std::memory_order_acquire);
  delete ref;
}

// The index must be allocated just once: a second call would give another slot, and a SignerRef
// stored under the first would not be found there.
int RSAIndex() {
  static const int index = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeSignerRef);
  return index;
}

int ECIndex() {
  static const int index = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeSignerRef);
  return index;
}

// The engine and its key methods live for the whole process.
ENGINE* engine = nullptr;
// Written only inside Register, under call_once, so reading it after call_once returns needs no
// lock.
base::Error engine_error;
EVP_PKEY_METHOD* rsa_method = nullptr;
EVP_PKEY_METHOD* ec_method = nullptr;
// OpenSSL's own signing, for keys of these types that hold no signer.
SignFunc builtin_rsa_sign = nullptr;
SignFunc builtin_ec_sign = nullptr;

std::mutex registry_mutex;
// Allocated and never deleted, so a SignerKey destroyed during static destruction can still erase
// its entry.
std::map<std::string, std::weak_ptr<const SignerKey>>& Registry() {
  static auto* registry = new std::map<std::string, std::weak_ptr<const SignerKey>>();
  return *registry;
}

// Returns 0, OpenSSL's failure value, so callers can return it directly. The text goes through
// "%s" so that a percent sign in it is not read as a format.
int Fail(const std::string& why) {
  ERR_raise_data(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR, "%s", why.c_str());
  return 0;
}

// Returns null when the key is absent, is of another type or holds no signer; the sign functions
// then fall back to OpenSSL's own signing.
SignerRef* SignerOf(EVP_PKEY_CTX* ctx, int type) {
  EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
  if (!pkey) return nullptr;
  SignerRef* ref = nullptr;
  if (type == EVP_PKEY_RSA) {
    if (const RSA* rsa = EVP_PKEY_get0_RSA(pkey))
      ref = static_cast<SignerRef*>(RSA_get_ex_data(rsa, RSAIndex()));
  } else if (const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(pkey)) {
    ref = static_cast<SignerRef*>(EC_KEY_get_ex_data(ec, ECIndex()));
  }
  // A lookup on an unsuitable key can leave entries in the thread's error queue, which could later
  // be taken for a failure of the TLS call. This empties the whole queue, earlier entries
  // included.
  ERR_clear_error();
  return ref && ref->signer ? ref : nullptr;
}

// Leaves hash untouched when it returns false. The joined MD5-SHA1 digest of TLS 1.0 and 1.1 is
// among those refused.
bool HashOf(const EVP_MD* md, keys::Hash& hash) {
  switch (EVP_MD_get_type(md)) {
    case NID_sha1: hash = keys::Hash::kSHA1; return true;
    case NID_sha224: hash = keys::Hash::kSHA224; return true;
    case NID_sha256: hash = keys::Hash::kSHA256; return true;
    case NID_sha384: hash = keys::Hash::kSHA384; return true;
    case NID_sha512: hash = keys::Hash::kSHA512; return true;
    default: return false;
  }
}

// Works because the five sizes differ (20, 28, 32, 48 and 64 bytes): 48 gives kSHA384, while 36
// matches none and returns false.
bool HashOfSize(size_t size, keys::Hash& hash) {
  for (auto h : {keys::Hash::kSHA1, keys::Hash::kSHA224, keys::Hash::kSHA256,
                 keys::Hash::kSHA384, keys::Hash::kSHA512}) {
    if (keys::HashSize(h) == size) {
      hash = h;
      return true;
    }
  }
  return false;
}

// Runs the signer; a C++ exception must not unwind through OpenSSL.
int SignWith(keys::Signer& signer, const keys::SignerOpts& opts, unsigned char* sig,
             size_t* siglen, const unsigned char* tbs, size_t tbslen) {
  // Checked before the signer is called, so it gets only digests of the length its hash implies.
  if (tbslen != keys::HashSize(opts.hash))
    return Fail(base::Sprintf("a %s digest has %d bytes, not %d", keys::HashName(opts.hash),
                              keys::HashSize(opts.hash), tbslen));
  try {
    auto out = signer.Sign({tbs, tbslen}, opts);
    if (!out.ok()) return Fail("signer failed: " + out.error().Message());
    // On entry *siglen is the buffer's capacity, on success the bytes written. An ECDSA signature
    // in DER varies in length, so it may be shorter than the size SignatureSize reported.
    if (out->size() > *siglen) return Fail("signature is longer than its buffer");
    std::memcpy(sig, out->data(), out->size());
    *siglen = out->size();
    return 1;
  } catch (const std::exception& e) {
    return Fail(std::string("signer failed: ") + e.what());
  } catch (...) {
    return Fail("signer failed");
  }
}

// Answers the size query OpenSSL makes with a null sig. The result is an upper bound, such as 256
// for a 2048-bit RSA key or 72 for ECDSA on P-256.
int SignatureSize(EVP_PKEY_CTX* ctx, size_t* siglen) {
  int size = EVP_PKEY_get_size(EVP_PKEY_CTX_get0_pkey(ctx));
  if (size <= 0) return Fail("key has no signature size");
  *siglen = static_cast<size_t>(size);
  return 1;
}

int RSASign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
            size_t tbslen) {
  SignerRef* ref = SignerOf(ctx, EVP_PKEY_RSA);
  if (!ref) return builtin_rsa_sign ? builtin_rsa_sign(ctx, sig, siglen, tbs, tbslen) : 0;
  Signing signing(*ref);
  keys::Signer* signer = ref->signer.get();
  // Answered before the hash and padding checks, and without calling the signer.
  if (!sig) return SignatureSize(ctx, siglen);
  const EVP_MD* md = nullptr;
  keys::SignerOpts opts;
  // PKCS #1 v1.5 padding encodes which hash was used, so without a digest type the input cannot be
  // described to the signer.
  if (EVP_PKEY_CTX_get_signature_md(ctx, &md) <= 0 || !md)
    return Fail("an RSA key held by a signer signs digests only");
  if (!HashOf(md, opts.hash))
    return Fail(std::string("an RSA key held by a signer does not sign ") + EVP_MD_get0_name(md));
  int padding = 0;
  if (EVP_PKEY_CTX_get_rsa_padding(ctx, &padding) <= 0) return Fail("RSA padding is unknown");
  if (padding == RSA_PKCS1_PSS_PADDING) {
    opts.pss = true;
    const EVP_MD* mgf1 = nullptr;
    // SignerOpts is given one hash, so a differing MGF1 hash could not be passed on and is refused
    // rather than dropped.
    if (EVP_PKEY_CTX_get_rsa_mgf1_md(ctx, &mgf1) > 0 && mgf1 &&
        EVP_MD_get_type(mgf1) != EVP_MD_get_type(md))
      return Fail("PSS with an MGF1 hash other than the digest's is not offered by a signer");
    int salt = 0;
    if (EVP_PKEY_CTX_get_rsa_pss_saltlen(ctx, &salt) <= 0) return Fail("PSS salt length is unknown");
    // With SHA-256, both RSA_PSS_SALTLEN_DIGEST and an explicit 32 end here; an explicit 20 is
    // passed on as a number below, and 0 is refused.
    if (salt == RSA_PSS_SALTLEN_DIGEST || salt == static_cast<int>(keys::HashSize(opts.hash))) {
      opts.salt_length = keys::kPSSSaltLengthEqualsHash;
    } else if (salt == RSA_PSS_SALTLEN_MAX || salt == RSA_PSS_SALTLEN_AUTO) {
      opts.salt_length = keys::kPSSSaltLengthAuto;
    } else if (salt > 0) {
      opts.salt_length = salt;
    } else {
      return Fail(base::Sprintf("PSS salt length %d is not offered by a signer", salt));
    }
  } else if (padding != RSA_PKCS1_PADDING) {
    return Fail("raw RSA operations are not offered by a signer");
  }
  return SignWith(*signer, opts, sig, siglen, tbs, tbslen);
}

// Unlike RSA, an ECDSA signature does not encode its hash, so when the context names none the
// digest's length is enough to choose one.
int ECSign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
           size_t tbslen) {
  SignerRef* ref = SignerOf(ctx, EVP_PKEY_EC);
  if (!ref) return builtin_ec_sign ? builtin_ec_sign(ctx, sig, siglen, tbs, tbslen) : 0;
  Signing signing(*ref);
  keys::Signer* signer = ref->signer.get();
  if (!sig) return SignatureSize(ctx, siglen);
  keys::SignerOpts opts;
  const EVP_MD* md = nullptr;
  if (EVP_PKEY_CTX_get_signature_md(ctx, &md) > 0 && md) {
    if (!HashOf(md, opts.hash))
      return Fail(std::string("an ECDSA key held by a signer does not sign ") +
                  EVP_MD_get0_name(md));
  } else if (!HashOfSize(tbslen, opts.hash)) {
    return Fail(base::Sprintf("no digest has %d bytes", tbslen));
  }
  // Asking for a digest type that is not set may have queued an error, which must not outlive a
  // successful signing.
  ERR_clear_error();
  return SignWith(*signer, opts, sig, siglen, tbs, tbslen);
}

// Copies OpenSSL's method for the type and replaces only the signing. Since the context is still
// set up by the standard functions, the saved builtin can run on it when a key holds no signer.
EVP_PKEY_METHOD* NewMethod(int type, SignFunc ours, SignFunc* builtin) {
  const EVP_PKEY_METHOD* standard = EVP_PKEY_meth_find(type);
  if (!standard) return nullptr;
  int flags = 0;
  // The flags are given to EVP_PKEY_meth_new because EVP_PKEY_meth_copy leaves the target's id and
  // flags as they are.
  EVP_PKEY_meth_get0_info(nullptr, &flags, standard);
  EVP_PKEY_METHOD* method = EVP_PKEY_meth_new(type, flags);
  if (!method) return nullptr;
  EVP_PKEY_meth_copy(method, standard);
  int (*init)(EVP_PKEY_CTX*) = nullptr;
  SignFunc sign = nullptr;
  EVP_PKEY_meth_get_sign(standard, &init, &sign);
  *builtin = sign;
  // Sets both functions at once, so the standard init must be handed back or it would be lost.
  EVP_PKEY_meth_set_sign(method, init, ours);
  return method;
}

// Lists no key type: making the engine a default (gRPC does so for every
// engine key it loads) must not move other keys onto it. Keys of its own
// carry the engine and find their method by their type.
int KeyMethods(ENGINE*, EVP_PKEY_METHOD** method, const int** nids, int nid) {
  // OpenSSL uses one callback for two questions: a null method asks for the list of supported
  // types and their count, otherwise for the method of nid.
  if (!method) {
    static const int kNone[] = {0};
    *nids = kNone;
    return 0;
  }
  switch (nid) {
    case EVP_PKEY_RSA: *method = rsa_method; return 1;
    case EVP_PKEY_EC: *method = ec_method; return 1;
    default: *method = nullptr; return 0;
  }
}

EVP_PKEY* LoadKey(ENGINE*, const char* id, UI_METHOD*, void*) {
  // If this turns out to be the last reference, ~SignerKey runs and locks registry_mutex itself;
  // releasing it inside the block would deadlock.
  std::shared_ptr<const SignerKey> key;  // released after the lock
  {
    std::lock_guard lock(registry_mutex);
    auto it = Registry().find(id ? id : "");
    if (it != Registry().end()) key = it->second.lock();
  }
  if (!key) {
    ERR_raise_data(ERR_LIB_ENGINE, ENGINE_R_FAILED_LOADING_PRIVATE_KEY, "no signer key %s",
                   id ? id : "");
    return nullptr;
  }
  // The caller gets a reference of its own, so the key stays valid after the SignerKey is gone;
  // its ex data keeps the signer alive.
  EVP_PKEY_up_ref(key->get());
  return key->get();
}

// Runs once per process. A failure is kept in engine_error and returned to every later caller,
// with no second attempt.
void Register() {
  rsa_method = NewMethod(EVP_PKEY_RSA, &RSASign, &builtin_rsa_sign);
  ec_method = NewMethod(EVP_PKEY_EC, &ECSign, &builtin_ec_sign);
  if (!rsa_method || !ec_method) {
    engine_error = base::Errorf("failed creating signer key methods: %s", keys::OpenSSLError());
    return;
  }
  ENGINE* e = ENGINE_new();
  // ENGINE_add comes last, so the engine cannot be found by id before its methods and loader are
  // set.
  if (!e || ENGINE_set_id(e, kEngineID) != 1 ||
      ENGINE_set_name(e, "TLS keys held by the agent's signers") != 1 ||
      ENGINE_set_pkey_meths(e, &KeyMethods) != 1 ||
      ENGINE_set_load_privkey_function(e, &LoadKey) != 1 || ENGINE_add(e) != 1) {
    engine_error = base::Errorf("failed registering the %s engine: %s", kEngineID,
                                keys::OpenSSLError());
    if (e) ENGINE_free(e);
    return;
  }
  engine = e;  // keeps the structural reference for the life of the process
}

}  // namespace

base::Error RegisterSignerEngine() {
  static std::once_flag once;
  std::call_once(once, &Register);
  return engine_error;
}

base::Result<std::shared_ptr<const SignerKey>> SignerKey::New(
    std::shared_ptr<keys::Signer> signer) {
  if (!signer) return base::New("signer must not be empty");
  KLEV_TRY(RegisterSignerEngine());
  keys::PublicKey pub = signer->Public();
  if (!pub) return base::New("signer has no public key");
  KLEV_ASSIGN_OR_RETURN(auto der, pub.MarshalPKIX());
  keys::EVPKeyPtr key(EVP_PKEY_new());
  if (!key) return base::Errorf("failed creating key: %s", keys::OpenSSLError());
  // d2i advances the pointer it is given, so it gets a copy of the start of der.
  const unsigned char* p = der.data();
  const long size = static_cast<long>(der.size());
  switch (pub.Type()) {
    case keys::KeyType::kRSA: {
      RSA* rsa = d2i_RSA_PUBKEY(nullptr, &p, size);
      if (!rsa) return base::Errorf("failed reading RSA public key: %s", keys::OpenSSLError());
      // The SignerRef belongs to this function until RSA_set_ex_data succeeds, hence the delete on
      // failure. After that, freeing the RSA object deletes it through FreeSignerRef.
      auto* ref = new SignerRef{signer};
      if (RSA_set_ex_data(rsa, RSAIndex(), ref) != 1) {
        delete ref;
        RSA_free(rsa);
        return base::Errorf("failed attaching signer: %s", keys::OpenSSLError());
      }
      // On success the key owns rsa. On failure RSA_free is enough, since it takes the attached
      // SignerRef with it.
      if (EVP_PKEY_assign_RSA(key.get(), rsa) != 1) {
        RSA_free(rsa);
        return base::Errorf("failed creating key: %s", keys::OpenSSLError());
      }
      break;
    }
    case keys::KeyType::kECDSA: {
      EC_KEY* ec = d2i_EC_PUBKEY(nullptr, &p, size);
      if (!ec) return base::Errorf("failed reading ECDSA public key: %s", keys::OpenSSLError());
      auto* ref = new SignerRef{signer};
      if (EC_KEY_set_ex_data(ec, ECIndex(), ref) != 1) {
        delete ref;
        EC_KEY_free(ec);
        return base::Errorf("failed attaching signer: %s", keys::OpenSSLError());
      }
      // Ownership passes as in the RSA case: EC_KEY_free also deletes the attached SignerRef.
      if (EVP_PKEY_assign_EC_KEY(key.get(), ec) != 1) {
        EC_KEY_free(ec);
        return base::Errorf("failed creating key: %s", keys::OpenSSLError());
      }
      break;
    }
    default:
      return base::New("a TLS key held by a signer must be RSA or ECDSA");
  }
  // Must follow the assignment above, because OpenSSL asks the engine for a method of the key's
  // type. From here on, contexts made for this key use RSASign or ECSign.
  if (EVP_PKEY_set1_engine(key.get(), engine) != 1)
    return base::Errorf("failed attaching the %s engine: %s", kEngineID, keys::OpenSSLError());

  // Ids count up across the process, so the text of a destroyed key does not come to name a newer
  // one. The first is "key-1", with the text "engine:klev-signer:key-1".
  static std::atomic<uint64_t> next_id{1};
  std::shared_ptr<SignerKey> out(new SignerKey());
  out->signer_ = std::move(signer);
  out->key_ = std::move(key);
  out->id_ = "key-" + std::to_string(next_id.fetch_add(1));
  std::lock_guard lock(registry_mutex);
  // Stored as a weak pointer, so the registry does not keep the key alive.
  Registry()[out->id_] = out;
  return std::shared_ptr<const SignerKey>(std::move(out));
}

SignerKey::~SignerKey() {
  // An object that never got its id was never registered, so there is nothing to erase.
  if (id_.empty()) return;
  // The lock ends with this body, before the members are destroyed, so the signer's own destructor
  // does not run under it.
  std::lock_guard lock(registry_mutex);
  Registry().erase(id_);
}

// Splits at the first colon after the prefix: "engine:klev-signer:key-1" gives the engine
// "klev-signer" and the key "key-1". Further colons stay in the key id.
base::Result<keys::EVPKeyPtr> LoadEngineKey(std::string_view key_text) {
  KLEV_TRY(RegisterSignerEngine());
  constexpr std::string_view kPrefix = "engine:";
  if (key_text.substr(0, kPrefix.size()) != kPrefix)
    return base::Errorf("key text %q does not name an engine", key_text);
  std::string_view rest = key_text.substr(kPrefix.size());
  auto colon = rest.find(':');
  if (colon == std::string_view::npos)
    return base::Errorf("key text %q names no key", key_text);
  std::string engine_id(rest.substr(0, colon));
  std::string key_id(rest.substr(colon + 1));
  ENGINE* e = ENGINE_by_id(engine_id.c_str());
  if (!e) return base::Errorf("no engine %s: %s", engine_id, keys::OpenSSLError());
  EVP_PKEY* key = nullptr;
  // ENGINE_by_id gave a structural reference and ENGINE_init adds a functional one, which loading
  // a key requires. ENGINE_finish returns the second only if it was taken; ENGINE_free returns the
  // first on both paths.
  if (ENGINE_set_default(e, ENGINE_METHOD_ALL) == 1 && ENGINE_init(e) == 1) {
    key = ENGINE_load_private_key(e, key_id.c_str(), nullptr, nullptr);
    ENGINE_finish(e);
  }
  ENGINE_free(e);
  if (!key) return base::Errorf("failed loading key %s: %s", key_text, keys::OpenSSLError());
  return keys::EVPKeyPtr(key);
}

std::string SignerKey::EngineKeyText() const {
  return "engine:" + std::string(kSignerEngineID) + ":" + id_;
}

}  // namespace klev::tlsutil
