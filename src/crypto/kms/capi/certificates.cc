// The certificate half of the CNG key manager: certificates in the
// certificate stores, linked to their keys, found by thumbprint, key
// identifier, key or issuer, chained, deleted and cleaned up.
#include <cstring>

#include "base/format.h"
#include "base/hex.h"
#include "crypto/fingerprint/fingerprint.h"
#include "crypto/kms/capi/capi.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/x509util/utils.h"
#include "internal/platform/certstore/folders.h"

namespace klev::capi {
namespace {

using certstore::CERT_CONTEXT;
using certstore::HCERTSTORE;
using certstore::PCCERT_CONTEXT;

// Used both for creating contexts and for searching, so that a stored certificate is looked up
// under the same encodings.
constexpr uint32_t kEncoding = certstore::X509_ASN_ENCODING | certstore::PKCS_7_ASN_ENCODING;
// Bounds the walk in LoadCertificateChain, so that issuers pointing at one another cannot keep it
// going. The longest answer is the leaf and ten issuers, eleven certificates.
constexpr int kMaxIssuers = 10;

// Reads the thread's last error, so it has to be called directly after the failed call; another
// system call in between could replace the code.
base::Error LastError() { return certstore::SystemErr(certstore::GetLastError()); }

// A store closed when the value goes.
class Store {
 public:
  explicit Store(HCERTSTORE h) : h_(h) {}
  ~Store() {
    if (h_) certstore::CertCloseStore(h_, 0);
  }
  // A copy would close the same handle twice. Deleting the copy also leaves the class without a
  // move, which is why openCertStore returns it through a unique_ptr.
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  HCERTSTORE get() const { return h_; }

 private:
  HCERTSTORE h_;
};

// A certificate context freed when the value goes, unless released.
class Context {
 public:
  explicit Context(PCCERT_CONTEXT c = nullptr) : c_(c) {}
  ~Context() { reset(); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  PCCERT_CONTEXT get() const { return c_; }
  // Passes ownership to the caller and leaves null behind, so the destructor then has nothing to
  // free.
  PCCERT_CONTEXT release() { return std::exchange(c_, nullptr); }
  // The held context is freed before the new one is taken, so the argument must not be the pointer
  // already held.
  void reset(PCCERT_CONTEXT c = nullptr) {
    if (c_) certstore::CertFreeCertificateContext(c_);
    c_ = c;
  }

 private:
  PCCERT_CONTEXT c_;
};

// The location is matched exactly, so "Machine" is refused. The name is converted before the call
// because the system store provider used here takes UTF-16. Both errors carry the location and the
// name, since a manager works with several stores.
base::Result<std::unique_ptr<Store>> openCertStore(const std::string& location,
                                                   const std::string& name) {
  uint32_t flag = 0;
  if (location == "user") {
    flag = certstore::CERT_SYSTEM_STORE_CURRENT_USER;
  } else if (location == "machine") {
    flag = certstore::CERT_SYSTEM_STORE_LOCAL_MACHINE;
  } else {
    return base::Errorf("invalid cert store location %q", location);
  }
  auto wide = UTF16(name);
  if (!wide.ok())
    return base::Errorf("CertOpenStore for the %q store %q returned: %w", location, name,
                        wide.error());
  // Cleared so that a code left by an earlier call is not reported as the reason for this one.
  certstore::SetLastError(0);
  HCERTSTORE h = certstore::CertOpenStore(certstore::CERT_STORE_PROV_SYSTEM_W, 0, 0, flag,
                                          wide->c_str());
  if (!h)
    return base::Errorf("CertOpenStore for the %q store %q returned: %w", location, name,
                        LastError());
  return std::make_unique<Store>(h);
}

// The next match after prev (which is freed); none at the end.
base::Result<PCCERT_CONTEXT> findCertificateInStore(HCERTSTORE store, uint32_t find_type,
                                                    const void* para, PCCERT_CONTEXT prev) {
  certstore::SetLastError(0);
  PCCERT_CONTEXT c =
      certstore::CertFindCertificateInStore(store, kEncoding, 0, find_type, para, prev);
  if (c) return c;
  uint32_t code = certstore::GetLastError();
  if (code == certstore::CRYPT_E_NOT_FOUND) return PCCERT_CONTEXT{nullptr};
  return certstore::SystemErr(code);
}

// The choice says how the bytes are to be read, as a SHA-1 thumbprint or as a key identifier. No
// previous match is passed, so the answer is the first match, or null, and the caller owns it.
base::Result<PCCERT_CONTEXT> findByCertID(HCERTSTORE store, uint32_t choice,
                                          std::span<const uint8_t> id) {
  // The record wants a pointer to non-const bytes, which the span cannot give. The copy and the
  // record are needed just until the search returns.
  Bytes copy(id.begin(), id.end());
  certstore::CERT_ID cid{};
  cid.dwIdChoice = choice;
  cid.HashId.cbData = static_cast<uint32_t>(copy.size());
  cid.HashId.pbData = copy.data();
  return findCertificateInStore(store, certstore::CERT_FIND_CERT_ID, &cid, nullptr);
}

base::Result<PCCERT_CONTEXT> findCertificateBySubjectKeyID(HCERTSTORE store,
                                                           std::span<const uint8_t> key_id) {
  auto c = findByCertID(store, certstore::CERT_ID_KEY_IDENTIFIER, key_id);
  if (!c.ok()) return base::Errorf("findCertificateInStore failed: %w", c.error());
  // Here the null of the search becomes a NotFound error. getCertContext relies on that kind of
  // error to go on with an issuer search, and LoadCertificateChain to end a chain quietly.
  if (!*c)
    return apiv1::NotFound(
        base::Sprintf("certificate with %s=%s not found", "key-id", base::Hex(key_id)));
  return c;
}

// Enumerates the certificates whose issuer matches the text.
class IssuerMatches {
 public:
  static base::Result<IssuerMatches> Make(HCERTSTORE store, const std::string& issuer) {
    KLEV_ASSIGN_OR_RETURN(std::u16string text, UTF16(issuer));
    return IssuerMatches(store, std::move(text));
  }
  // The next match (the previous one is freed), none at the end.
  base::Result<PCCERT_CONTEXT> Next() {
    // Ownership is released into the call because the search frees the previous context in every
    // outcome; keeping it here would free it twice. With nothing held, the search starts at the
    // beginning, which also happens when Next is called after the end or after Take.
    auto next = findCertificateInStore(store_, certstore::CERT_FIND_ISSUER_STR_W, text_.c_str(),
                                       current_.release());
    if (!next.ok()) return base::Errorf("findCertificateInStore failed: %w", next.error());
    current_.reset(*next);
    return *next;
  }
  // The current match, no longer freed by this enumeration.
  PCCERT_CONTEXT Take() { return current_.release(); }

  // The object is returned inside a Result and so has to move. Holder's move constructor nulls its
  // source, which keeps a context with one owner, and the text pointer is taken anew on each call
  // to Next, so moving the string does no harm.
  IssuerMatches(IssuerMatches&&) = default;

 private:
  IssuerMatches(HCERTSTORE store, std::u16string text) : store_(store), text_(std::move(text)) {}
  // Borrowed, not closed here: the Store has to outlive the enumeration. The callers declare the
  // store first, so it is destroyed last.
  HCERTSTORE store_;
  std::u16string text_;
  struct Holder {
    PCCERT_CONTEXT c = nullptr;
    Holder() = default;
    Holder(Holder&& o) noexcept : c(std::exchange(o.c, nullptr)) {}
    ~Holder() { reset(); }
    PCCERT_CONTEXT release() { return std::exchange(c, nullptr); }
    void reset(PCCERT_CONTEXT n = nullptr) {
      if (c) certstore::CertFreeCertificateContext(c);
      c = n;
    }
  } current_;
};

// The span looks straight into the context's memory, so the context must stay alive until the
// parse has returned.
base::Result<x509::Certificate> ParseContext(PCCERT_CONTEXT c) {
  return x509::ParseCertificate(std::span<const uint8_t>(c->pbCertEncoded, c->cbCertEncoded));
}

// A text property; empty when absent.
base::Result<std::string> readTextProperty(PCCERT_CONTEXT c, uint32_t prop) {
  uint32_t size = 0;
  certstore::SetLastError(0);
  if (!certstore::CertGetCertificateContextProperty(c, prop, nullptr, &size)) {
    if (certstore::GetLastError() == certstore::CRYPT_E_NOT_FOUND) return std::string();
    return LastError();
  }
  if (size == 0) return std::string();
  Bytes value(size);
  if (!certstore::CertGetCertificateContextProperty(c, prop, value.data(), &size))
    return LastError();
  // The second call writes back how many bytes it filled in. The value is cut to that, but not
  // grown beyond the buffer that was allocated.
  value.resize(std::min<size_t>(size, value.size()));
  return TextFromUTF16LE(value);
}

base::Result<std::string> cryptFindCertificateFriendlyName(PCCERT_CONTEXT c) {
  return readTextProperty(c, certstore::CERT_FRIENDLY_NAME_PROP_ID);
}
base::Result<std::string> cryptFindCertificateDescription(PCCERT_CONTEXT c) {
  return readTextProperty(c, certstore::CERT_DESCRIPTION_PROP_ID);
}

// Writes the UTF-16 text with its terminator, and the size of exactly that.
base::Error setTextProperty(PCCERT_CONTEXT c, uint32_t prop, const std::string& text) {
  KLEV_ASSIGN_OR_RETURN(std::u16string wide, UTF16(text));
  Bytes value;
  // Each unit is split by shifts, low byte first, so the layout does not depend on the host. "CA"
  // becomes 43 00 41 00 and, with the terminator, 43 00 41 00 00 00: the blob's size is 6.
  for (char16_t u : wide) {
    value.push_back(static_cast<uint8_t>(u));
    value.push_back(static_cast<uint8_t>(u >> 8));
  }
  value.push_back(0);
  value.push_back(0);
  certstore::CRYPT_DATA_BLOB blob{static_cast<uint32_t>(value.size()), value.data()};
  if (!certstore::CertSetCertificateContextProperty(c, prop, 0, &blob)) return LastError();
  return nullptr;
}

base::Error cryptSetCertificateFriendlyName(PCCERT_CONTEXT c, const std::string& text) {
  if (auto err = setTextProperty(c, certstore::CERT_FRIENDLY_NAME_PROP_ID, text))
    return base::Errorf("cryptSetCertificateFriendlyName failed: %w", err);
  return nullptr;
}
base::Error cryptSetCertificateDescription(PCCERT_CONTEXT c, const std::string& text) {
  if (auto err = setTextProperty(c, certstore::CERT_DESCRIPTION_PROP_ID, text))
    return base::Errorf("cryptSetCertificateDescription failed: %w", err);
  return nullptr;
}

// Records on the certificate where its private key lies. It writes a reference and does not open
// the key, so a wrong container name is not noticed here. The two converted strings are locals of
// this function because the record holds bare pointers into them until the property is set.
base::Error setCertificateKeyProvInfo(PCCERT_CONTEXT c, const std::string& container,
                                      const std::string& provider, uint32_t flags) {
  auto wide_container = UTF16(container);
  if (!wide_container.ok())
    return base::Errorf("invalid key container name %q: %w", container, wide_container.error());
  auto wide_provider = UTF16(provider);
  if (!wide_provider.ok())
    return base::Errorf("invalid provider name %q: %w", provider, wide_provider.error());
  certstore::CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = wide_container->data();
  // An empty provider is passed as a null pointer, meaning no provider was named, instead of a
  // pointer to an empty name.
  info.pwszProvName = provider.empty() ? nullptr : wide_provider->data();
  // A provider type of 0 marks the container as belonging to a CNG key storage provider rather
  // than to an older cryptographic service provider; the key spec has no use there and stays 0.
  info.dwProvType = 0;
  info.dwFlags = flags;
  info.dwKeySpec = 0;
  if (!certstore::CertSetCertificateContextProperty(c, certstore::CERT_KEY_PROV_INFO_PROP_ID, 0,
                                                    &info))
    return base::Errorf("CertSetCertificateContextProperty(CERT_KEY_PROV_INFO_PROP_ID) failed: %w",
                        LastError());
  return nullptr;
}

// The container name of the key link, read through its pointer into the
// property's own buffer; empty without a key link.
base::Result<std::string> cryptFindCertificateKeyContainerName(PCCERT_CONTEXT c) {
  uint32_t size = 0;
  certstore::SetLastError(0);
  if (!certstore::CertGetCertificateContextProperty(c, certstore::CERT_KEY_PROV_INFO_PROP_ID,
                                                    nullptr, &size)) {
    if (certstore::GetLastError() == certstore::CRYPT_E_NOT_FOUND) return std::string();
    return LastError();
  }
  // The record is copied from the front of the buffer below, so a shorter value has to be refused
  // before that copy.
  if (size < sizeof(certstore::CRYPT_KEY_PROV_INFO))
    return base::Errorf("CERT_KEY_PROV_INFO property size %d smaller than struct", size);
  // Aligned for the record at the front.
  std::vector<uint64_t> storage((size + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  auto* buf = reinterpret_cast<uint8_t*>(storage.data());
  if (!certstore::CertGetCertificateContextProperty(c, certstore::CERT_KEY_PROV_INFO_PROP_ID, buf,
                                                    &size))
    return LastError();
  certstore::CRYPT_KEY_PROV_INFO info;
  std::memcpy(&info, buf, sizeof info);
  if (!info.pwszContainerName) return std::string();
  // The pointer must lie inside the value, at an even offset.
  auto base = reinterpret_cast<uintptr_t>(buf);
  auto p = reinterpret_cast<uintptr_t>(info.pwszContainerName);
  // The address comes from the property data, so it is compared as an integer before it is
  // followed. An offset equal to size is already outside, and an odd offset could not be the start
  // of a UTF-16 unit in this layout.
  if (p < base || p >= base + size || (p - base) % 2 != 0)
    return base::New("string does not point into the property buffer");
  size_t offset = p - base;
  std::u16string name;
  // Reads by index in the buffer and needs both bytes of a unit to lie within size, so a name that
  // lacks its terminator ends in the error below and does not run past the value.
  for (size_t i = offset; i + 1 < size; i += 2) {
    char16_t u = static_cast<char16_t>(buf[i] | buf[i + 1] << 8);
    if (u == 0) return certstore::StringFromUTF16(name);
    name.push_back(u);
  }
  return base::New("unterminated string in the property buffer");
}

// Decides what may go into the intermediate store: a CA certificate with valid basic constraints
// that is not a root. The cheap comparison of key identifiers comes before the signature check. A
// missing subject key identifier counts as empty, so a certificate without either identifier is
// refused as having equal ones.
base::Error validateIntermediateCertificate(const x509::Certificate& cert) {
  std::string serial = cert.SerialNumber ? cert.SerialNumber->String() : "<nil>";
  if (!cert.IsCA) return base::Errorf("certificate with serial %q is not a CA certificate", serial);
  if (!cert.BasicConstraintsValid)
    return base::Errorf("certificate with serial %q has invalid basic constraints", serial);
  if (cert.AuthorityKeyId == cert.SubjectKeyId.value_or(Bytes{}))
    return base::Errorf("certificate with serial %q has equal subject and authority key IDs", serial);
  // Catches a root whose identifiers do not give it away: if its own key verifies its signature,
  // it is self-signed.
  if (cert.CheckSignatureFrom(cert).ok())
    return base::Errorf("certificate with serial %q is self-signed root CA", serial);
  return nullptr;
}

// Deletes the certificate, and its key when asked; the context is consumed.
base::Error deleteCertContextAndMaybeKey(PCCERT_CONTEXT c, bool delete_key) {
  if (delete_key) {
    uintptr_t key = 0;
    uint32_t spec = 0;
    bool must_free = false;
    if (certstore::CryptAcquireCertificatePrivateKey(c, certstore::CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG,
                                                     nullptr, &key, &spec, &must_free)) {
      if (auto err = nCryptDeleteKey(key)) {
        // A successful key deletion also ends the key handle. After a failed one the handle is
        // still open and is freed here, together with the context that the caller gave up.
        nCryptFreeObject(key);
        certstore::CertFreeCertificateContext(c);
        return base::Errorf("failed removing CNG private key: %w", err);
      }
    }
  }
  certstore::SetLastError(0);
  // This call frees the context even when it fails, so neither path after it may free the context
  // again.
  if (!certstore::CertDeleteCertificateFromStore(c))
    return base::Errorf("failed removing certificate: %w", LastError());
  return nullptr;
}

std::string SerialHex(const x509::Certificate& cert) {
  return cert.SerialNumber ? cert.SerialNumber->Hex() : "<nil>";
}

}  // namespace

// ---------------------------------------------------------------------------
// Finding one certificate.

base::Result<PCCERT_CONTEXT> CAPIKMS::findByKey(HCERTSTORE store, const uriAttributes& u) {
  // The key is opened in the scope the name gives it (key-scope, else
  // store-location): Platform Crypto Provider keys have no user scope.
  uriAttributes scope = u;
  // Just the copy is changed, and just for opening the key. The certificate store was opened by
  // the caller under the original location, so a machine key can be matched with a certificate in
  // the user's store.
  if (!u.keyScope.empty()) scope.storeLocation = u.keyScope;
  KLEV_ASSIGN_OR_RETURN(keys::PublicKey pub, publicKeyOf(scope, u.keyContainerName));
  auto ski = x509util::GenerateSubjectKeyID(pub);
  if (!ski.ok()) return base::Errorf("error generating SubjectKeyID: %w", ski.error());
  return findCertificateBySubjectKeyID(store, *ski);
}

// Tries the most exact criterion first: thumbprint, then key identifier or key, then issuer with
// one more attribute. The caller owns the returned context. It remains usable although the store
// is closed on return, because closing with flags 0 keeps the memory of contexts still in use.
base::Result<PCCERT_CONTEXT> CAPIKMS::getCertContext(const uriAttributes& u) {
  // Checked before the store is opened: a SHA-1 thumbprint has 20 bytes, 40 hexadecimal digits,
  // and another length could not match.
  if (!u.hash.empty() && u.hash.size() != 20)
    return base::Errorf("decoded %s has length %d; expected 20 bytes for SHA-1", "sha1",
                        u.hash.size());
  KLEV_ASSIGN_OR_RETURN(auto store, openCertStore(u.storeLocation, u.storeName));
  // An issuer alone is too vague to pick one certificate. Without a serial, common name, friendly
  // name or description it does not count as a search, and the function ends in the error that
  // lists what is required.
  bool issuer_search = !u.issuerName.empty() && (u.serialNumber || !u.subjectCN.empty() ||
                                                 !u.friendlyName.empty() || !u.description.empty());
  if (!u.hash.empty()) {
    auto c = findByCertID(store->get(), certstore::CERT_ID_SHA1_HASH, u.hash);
    if (!c.ok()) return base::Errorf("findCertificateInStore failed: %w", c.error());
    // A thumbprint that is not found ends the lookup, even if the name also gives an issuer.
    if (!*c)
      return apiv1::NotFound(
          base::Sprintf("certificate with %s=%s not found", "sha1", base::Hex(u.hash)));
    return c;
  }
  if (!u.keyID.empty() || !u.keyContainerName.empty()) {
    // The key identifier takes precedence over the key, and the key is then not opened.
    auto c = !u.keyID.empty() ? findCertificateBySubjectKeyID(store->get(), u.keyID)
                              : findByKey(store->get(), u);
    if (c.ok()) return c;
    // Just a NotFound leads on to the issuer search, and just when the name allows one. A key that
    // cannot be opened, for example, is reported unless its error is itself a NotFound.
    if (!issuer_search || !base::Is(c.error(), apiv1::ErrNotFound)) return c.error();
  }
  if (issuer_search) {
    KLEV_ASSIGN_OR_RETURN(IssuerMatches matches, IssuerMatches::Make(store->get(), u.issuerName));
    while (true) {
      KLEV_ASSIGN_OR_RETURN(PCCERT_CONTEXT c, matches.Next());
      if (!c) break;
      auto cert = ParseContext(c);
      if (!cert.ok()) return base::Errorf("could not unmarshal certificate to DER: %w", cert.error());
      bool match = false;
      // One attribute decides, the first one present in this order. With a serial and a common
      // name both given, the common name is not compared.
      if (u.serialNumber) {
        match = cert->SerialNumber && *cert->SerialNumber == *u.serialNumber;
      } else if (!u.subjectCN.empty()) {
        match = cert->Subject.CommonName == u.subjectCN;
      } else if (!u.friendlyName.empty()) {
        auto name = cryptFindCertificateFriendlyName(c);
        if (!name.ok()) return base::Errorf("cryptFindCertificateFriendlyName failed: %w", name.error());
        match = *name == u.friendlyName;
      } else {
        auto text = cryptFindCertificateDescription(c);
        if (!text.ok()) return base::Errorf("cryptFindCertificateDescription failed: %w", text.error());
        match = *text == u.description;
      }
      // Without Take the enumeration would free the context when it goes out of scope, and the
      // caller would get a dangling pointer.
      if (match) return matches.Take();
    }
    return apiv1::NotFound(base::Sprintf("certificate with %s=%q not found", "issuer", u.issuerName));
  }
  return base::Errorf("%q, %q, or %q and one of %q or %q is required to find a certificate", "sha1",
                      "key-id", "issuer", "serial", "cn");
}

// ---------------------------------------------------------------------------
// Operations.

base::Result<x509::Certificate> CAPIKMS::LoadCertificate(const apiv1::LoadCertificateRequest& req) {
  KLEV_ASSIGN_OR_RETURN(uriAttributes u, parseURI(req.Name));
  KLEV_ASSIGN_OR_RETURN(PCCERT_CONTEXT found, getCertContext(u));
  // The guard frees the context on return, whether or not the certificate could be parsed.
  Context c(found);
  return ParseContext(c.get());
}

// The leaf is found through the full name; each issuer is then looked up by the last certificate's
// authority key identifier in the intermediate store. The result starts with the leaf and leaves
// out the root. An issuer that is missing ends the chain without an error, so a caller may receive
// the leaf alone.
base::Result<std::vector<x509::Certificate>> CAPIKMS::LoadCertificateChain(
    const apiv1::LoadCertificateChainRequest& req) {
  KLEV_ASSIGN_OR_RETURN(uriAttributes u, parseURI(req.Name));
  KLEV_ASSIGN_OR_RETURN(x509::Certificate leaf, LoadCertificate({req.Name}));
  std::vector<x509::Certificate> chain{std::move(leaf)};
  for (int i = 0; i < kMaxIssuers; ++i) {
    // This reference points into the vector. The push_back at the end of the loop may move the
    // elements, so current must not be used after it; the next round binds it anew.
    const x509::Certificate& current = chain.back();
    // Without an authority key identifier there is no issuer to look for:
    // the chain found so far is the answer.
    if (current.AuthorityKeyId.empty()) break;
    uri::URI name = uri::New(kScheme, uri::ValueMap{
                                          {"key-id", {base::Hex(current.AuthorityKeyId)}},
                                          {"store-location", {u.intermediateStoreLocation}},
                                          {"store", {u.intermediateStoreName}},
                                      });
    auto issuer = LoadCertificate({name.String()});
    if (!issuer.ok()) {
      if (base::Is(issuer.error(), apiv1::ErrNotFound)) break;
      return base::Errorf(
          "failed loading intermediate CA certificate using the platform cryptography "
          "provider: %w",
          issuer.error());
    }
    if (issuer->CheckSignatureFrom(*issuer).ok()) break;  // a root ends the chain
    // The identifier is just a hint for the search. The signature proves that this issuer made the
    // current certificate, and a mismatch fails the whole call instead of returning a chain that
    // does not verify.
    if (auto err = current.CheckSignatureFrom(*issuer))
      return base::Errorf(
          "failed loading intermediate CA certificate using the platform cryptography "
          "provider: %w",
          err);
    chain.push_back(std::move(*issuer));
  }
  return chain;
}

// Builds a context from the DER, puts the key link and texts on it and adds it to the store last.
// The order matters: adding makes a copy together with the properties, so one set afterwards on
// this context would not reach the stored certificate.
base::Error CAPIKMS::StoreCertificate(const apiv1::StoreCertificateRequest& req) {
  KLEV_ASSIGN_OR_RETURN(uriAttributes u, parseURI(req.Name));
  KLEV_ASSIGN_OR_RETURN(auto store, openCertStore(u.storeLocation, u.storeName));
  if (!req.Certificate || req.Certificate->Raw.empty())
    return base::New("storeCertificateRequest has no certificate DER to store");
  const Bytes& der = req.Certificate->Raw;
  certstore::SetLastError(0);
  Context c(certstore::CertCreateCertificateContext(kEncoding, der.data(),
                                                    static_cast<uint32_t>(der.size())));
  if (!c.get()) return base::Errorf("CertCreateCertificateContext returned: %w", LastError());

  // A key named in the URI is linked as given. Otherwise the system is asked to look for a
  // matching key, unless the name says to skip that.
  if (!u.keyContainerName.empty()) {
    uint32_t flags = u.isMachineKeyset() ? certstore::CRYPT_MACHINE_KEYSET : 0;
    if (auto err = setCertificateKeyProvInfo(c.get(), u.keyContainerName, u.providerName, flags))
      return base::Errorf("failed associating certificate with key %q: %w", u.keyContainerName, err);
  } else if (!u.skipFindCertificateKey) {
    // Prefers a CNG key. The keyset flag added below narrows the search to the scope that
    // key-scope or store-location gives.
    uint32_t flags = certstore::CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG;
    if (u.isUserKeyset()) {
      flags |= certstore::CRYPT_FIND_USER_KEYSET_FLAG;
    } else if (u.isMachineKeyset()) {
      flags |= certstore::CRYPT_FIND_MACHINE_KEYSET_FLAG;
    }
    // A certificate whose key is not found is stored without a key link.
    certstore::CryptFindCertificateKeyProvInfo(c.get(), flags, nullptr);
  }
  // The description marks the agent's own certificates: a failure to set
  // it, or the friendly name, is the caller's to know.
  if (!u.friendlyName.empty())
    if (auto err = cryptSetCertificateFriendlyName(c.get(), u.friendlyName)) return err;
  if (!u.description.empty())
    if (auto err = cryptSetCertificateDescription(c.get(), u.description)) return err;

  certstore::SetLastError(0);
  // ADD_ALWAYS neither replaces nor refuses an existing entry: storing the same certificate twice
  // gives two entries. The null means that the stored copy is not wanted back.
  if (!certstore::CertAddCertificateContextToStore(store->get(), c.get(),
                                                   certstore::CERT_STORE_ADD_ALWAYS, nullptr))
    return base::Errorf("CertAddCertificateContextToStore returned: %w", LastError());
  return nullptr;
}

// Stores the first certificate under the caller's location and the others in the intermediate
// store, each through StoreCertificate with a name built for it. The leaf is not put through the
// CA checks.
base::Error CAPIKMS::StoreCertificateChain(const apiv1::StoreCertificateChainRequest& req) {
  KLEV_ASSIGN_OR_RETURN(uriAttributes u, parseURI(req.Name));
  const auto& chain = req.CertificateChain;
  if (chain.empty()) return base::New("storeCertificateChainRequest has an empty certificate chain");
  // Every further certificate is checked before anything is stored, so that
  // a refused chain leaves nothing behind.
  std::vector<std::string> thumbprints;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) {
      if (auto err = validateIntermediateCertificate(chain[i]))
        return base::Errorf("invalid intermediate certificate provided in chain: %w", err);
    }
    if (chain[i].Raw.empty())
      return base::Errorf("certificate %d of the chain has no DER", i);
    auto fp = fingerprint::New(chain[i].Raw, keys::Hash::kSHA1,
                               fingerprint::Encoding::kHexFingerprint);
    if (!fp.ok()) return base::Errorf("failed calculating certificate SHA1 fingerprint: %w", fp.error());
    thumbprints.push_back(std::move(*fp));
  }

  // The leaf's name is rebuilt from the parsed attributes, so just those listed here reach
  // StoreCertificate; a new attribute that matters for storing has to be added to this map. Empty
  // values do no harm: an empty store, for instance, takes its default again.
  uri::URI leaf = uri::New(kScheme, uri::ValueMap{
                                        {"sha1", {thumbprints[0]}},
                                        {"store-location", {u.storeLocation}},
                                        {"store", {u.storeName}},
                                        {"friendly-name", {u.friendlyName}},
                                        {"description", {u.description}},
                                        {"skip-find-certificate-key",
                                         {u.skipFindCertificateKey ? "true" : "false"}},
                                        {"key", {u.keyContainerName}},
                                        {"provider", {u.providerName}},
                                        {"key-scope", {u.keyScope}},
                                    });
  apiv1::StoreCertificateRequest leaf_req;
  leaf_req.Name = leaf.String();
  leaf_req.Certificate = chain[0];
  if (auto err = StoreCertificate(leaf_req))
    return base::Errorf("failed storing certificate using the platform cryptography provider: %w",
                        err);
  // By now the leaf is stored. If one of these fails, the leaf and the intermediates before it
  // remain in their stores.
  for (size_t i = 1; i < chain.size(); ++i) {
    uri::URI name = uri::New(kScheme, uri::ValueMap{
                                          {"sha1", {thumbprints[i]}},
                                          {"store-location", {u.intermediateStoreLocation}},
                                          {"store", {u.intermediateStoreName}},
                                          {"skip-find-certificate-key", {"true"}},
                                      });
    apiv1::StoreCertificateRequest r;
    r.Name = name.String();
    r.Certificate = chain[i];
    if (auto err = StoreCertificate(r)) return err;
  }
  return nullptr;
}

// Lists the whole store without a filter. A certificate that does not parse is passed over, and a
// key link that cannot be read is noted in that entry's Err, so one odd entry does not spoil the
// rest of the list.
base::Result<apiv1::SearchCertificatesResponse> CAPIKMS::SearchCertificates(
    const apiv1::SearchCertificatesRequest& req) {
  if (req.Name.empty()) return base::New("searchCertificatesRequest.Name cannot be empty");
  KLEV_ASSIGN_OR_RETURN(uriAttributes u, parseURI(req.Name));
  KLEV_ASSIGN_OR_RETURN(auto store, openCertStore(u.storeLocation, u.storeName));
  apiv1::SearchCertificatesResponse resp;
  PCCERT_CONTEXT c = nullptr;
  while (true) {
    certstore::SetLastError(0);
    // Each call frees the context it is given, so c needs no guard; that includes the entries
    // skipped with continue, which are freed on the next round. At the end c is null.
    c = certstore::CertEnumCertificatesInStore(store->get(), c);
    if (!c) {
      uint32_t code = certstore::GetLastError();
      // This code is the regular end of the enumeration and also the answer for an empty store;
      // another code is a real failure.
      if (code == certstore::CRYPT_E_NOT_FOUND) break;
      return base::Errorf("CertEnumCertificatesInStore failed: %w", certstore::SystemErr(code));
    }
    auto cert = ParseContext(c);
    if (!cert.ok()) continue;  // not a certificate this system reads
    apiv1::SearchCertificateResult r;
    r.Certificate = std::move(*cert);
    auto key = cryptFindCertificateKeyContainerName(c);
    if (key.ok()) {
      r.KeyName = std::move(*key);
    } else {
      r.Err = key.error();
    }
    resp.Results.push_back(std::move(r));
  }
  return resp;
}

// Returns the certificates whose issuer contains the text, narrowed by the subject when one is
// given. No match gives an empty vector and not a NotFound. A certificate that does not parse
// fails the call, unlike in SearchCertificates.
base::Result<std::vector<x509::Certificate>> CAPIKMS::FindCertificatesByIssuer(
    const apiv1::LoadCertificateRequest& req, std::span<const uint8_t> raw_subject) {
  KLEV_ASSIGN_OR_RETURN(uriAttributes u, parseURI(req.Name));
  if (u.issuerName.empty()) return base::Errorf("%q is required", "issuer");
  KLEV_ASSIGN_OR_RETURN(auto store, openCertStore(u.storeLocation, u.storeName));
  KLEV_ASSIGN_OR_RETURN(IssuerMatches matches, IssuerMatches::Make(store->get(), u.issuerName));
  std::vector<x509::Certificate> out;
  while (true) {
    KLEV_ASSIGN_OR_RETURN(PCCERT_CONTEXT c, matches.Next());
    if (!c) break;
    auto cert = ParseContext(c);
    if (!cert.ok()) return base::Errorf("could not unmarshal certificate: %w", cert.error());
    // The subjects are compared as encoded bytes, so the same name in a different encoding does
    // not match. The four-iterator form also compares the lengths.
    if (raw_subject.empty() || std::equal(raw_subject.begin(), raw_subject.end(),
                                          cert->RawSubject.begin(), cert->RawSubject.end()))
      out.push_back(std::move(*cert));
  }
  return out;
}

// The criteria are tried as thumbprint, key identifier, issuer with serial, then key, and the
// first one present is the only one used. Missing certificates differ by path: for a thumbprint or
// a serial, deleting nothing is a success, while for a key identifier or a key NotFound is
// returned.
base::Error CAPIKMS::DeleteCertificate(const apiv1::DeleteCertificateRequest& req) {
  KLEV_ASSIGN_OR_RETURN(uriAttributes u, parseURI(req.Name));
  KLEV_ASSIGN_OR_RETURN(auto store, openCertStore(u.storeLocation, u.storeName));
  if (!u.hash.empty() && u.hash.size() != 20)
    return base::Errorf("decoded %s has length %d; expected 20 bytes for SHA-1", "sha1",
                        u.hash.size());
  PCCERT_CONTEXT found = nullptr;
  if (!u.hash.empty()) {
    auto c = findByCertID(store->get(), certstore::CERT_ID_SHA1_HASH, u.hash);
    if (!c.ok()) return base::Errorf("findCertificateInStore failed: %w", c.error());
    if (!*c) return nullptr;  // nothing to delete
    found = *c;
  } else if (!u.keyID.empty()) {
    KLEV_ASSIGN_OR_RETURN(found, findCertificateBySubjectKeyID(store->get(), u.keyID));
  } else if (!u.issuerName.empty() && u.serialNumber) {
    KLEV_ASSIGN_OR_RETURN(IssuerMatches matches, IssuerMatches::Make(store->get(), u.issuerName));
    // The loop ends when Take fills found. The taken context is no longer tied to matches, which
    // goes out of scope before the deletion below.
    while (!found) {
      KLEV_ASSIGN_OR_RETURN(PCCERT_CONTEXT c, matches.Next());
      if (!c) return nullptr;  // nothing to delete
      auto cert = ParseContext(c);
      if (!cert.ok()) return base::Errorf("could not unmarshal certificate to DER: %w", cert.error());
      // The magnitudes are compared, so the sign of the serial plays no part here, whereas
      // getCertContext compares the whole numbers.
      if (cert->SerialNumber && cert->SerialNumber->Magnitude() == u.serialNumber->Magnitude())
        found = matches.Take();
    }
  } else if (!u.keyContainerName.empty()) {
    KLEV_ASSIGN_OR_RETURN(found, findByKey(store->get(), u));
  } else {
    return base::Errorf("%q, %q, or %q and %q is required to find a certificate", "sha1", "key-id",
                        "issuer", "serial");
  }
  return deleteCertContextAndMaybeKey(found, u.deleteKey);
}

// Deletes expired certificates of one issuer, with their keys if the name asks for it. Each pass
// that returns true has removed one entry, so the loop ends: three expired certificates take four
// passes, the last of which finds nothing. A failure stops the cleanup, and what was deleted
// before stays deleted.
base::Error CAPIKMS::CleanupCredentials(const apiv1::CleanupCredentialsRequest& req) {
  KLEV_ASSIGN_OR_RETURN(uriAttributes u, parseURI(req.Name));
  if (u.issuerName.empty()) return base::Errorf("%q is required", "issuer");
  KLEV_ASSIGN_OR_RETURN(auto store, openCertStore(u.storeLocation, u.storeName));
  // Taken once, so that each pass judges by the same moment and a certificate expiring during the
  // cleanup is left for a later run.
  const x509::Time now = x509::Time::From(now_());
  // One pass deletes the first expired certificate; the next pass starts
  // from the beginning, so no enumeration runs over a deleted entry.
  auto cleanupOnePass = [&]() -> base::Result<bool> {
    KLEV_ASSIGN_OR_RETURN(IssuerMatches matches, IssuerMatches::Make(store->get(), u.issuerName));
    while (true) {
      KLEV_ASSIGN_OR_RETURN(PCCERT_CONTEXT c, matches.Next());
      if (!c) return false;
      auto cert = ParseContext(c);
      if (!cert.ok()) return base::Errorf("could not unmarshal certificate: %w", cert.error());
      // Strictly before: a certificate whose last valid moment equals now is kept.
      if (!(cert->NotAfter < now)) continue;
      // A subject in the request limits the cleanup to certificates with exactly these encoded
      // bytes; an empty one lets each expired match through.
      if (!req.RawSubject.empty() && cert->RawSubject != req.RawSubject) continue;
      // The deletion consumes the context, so it has to be taken out of matches first; otherwise
      // the enumeration would free it a second time at the end of the pass.
      if (auto err = deleteCertContextAndMaybeKey(matches.Take(), u.deleteKey))
        return base::Errorf("failed deleting expired certificate (serial %s): %w", SerialHex(*cert),
                            err);
      return true;
    }
  };
  while (true) {
    KLEV_ASSIGN_OR_RETURN(bool deleted, cleanupOnePass());
    if (!deleted) return nullptr;
  }
}

}  // namespace klev::capi
