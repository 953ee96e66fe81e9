/*
 * Translates between "kms:" names and the names of three back ends, and forwards key and
 * certificate calls through that translation. New settles the back end from the type and the URI,
 * builds it, and hands KMS a matching pair of rewrite functions plus a certificate deleter. Each
 * operation then rewrites the incoming name, finds out by dynamic_cast whether the back end has
 * the needed interface, and answers NotImplemented when it does not. Names in created keys and key
 * search results go back through patchName, so callers can pass them to later calls.
 */
#include "crypto/kms/platform/platform.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/strings.h"
#include "crypto/kms/capi/capi.h"
#include "crypto/kms/platform/softadapter.h"
#include "crypto/kms/softkms/softkms.h"
#include "crypto/kms/tpmkms/tpmkms.h"

namespace klev::kmsplatform {

namespace {

// transformToCAPI writes this value for hw=true and transformFromCAPI compares against it, so both
// directions must share it.
constexpr std::string_view kPlatformCryptoProvider = capi::kPlatformProvider;

// Tests for the key's presence, not its value: a caller's skip-find-certificate-key=false is kept.
void setDefaultSkip(uri::ValueMap& v, const uri::ValueMap& extra) {
  if (!extra.contains("skip-find-certificate-key")) v["skip-find-certificate-key"] = {"true"};
}

// Replaces keys already in v. It runs after the defaults are set, so the caller's own values win.
void copyExtra(uri::ValueMap& v, const uri::ValueMap& extra) {
  for (const auto& [k, vals] : extra) v[k] = vals;
}

}  // namespace

// Takes name, hw and backend out of extraValues because they steer this layer; whatever remains is
// passed to the back end as it stands. Fails on a scheme other than "kms".
base::Result<kmsURI> parseURI(std::string_view text) {
  KLEV_ASSIGN_OR_RETURN(uri::URI u, uri::ParseWithScheme("kms", text));
  kmsURI out;
  out.uri = u;
  out.name = u.Get("name");
  out.hw = u.GetBool("hw");
  out.extraValues = u.Values();
  for (const char* k : {"name", "hw", "backend"}) out.extraValues.erase(k);
  return out;
}

// hw is dropped here, as the TPM is hardware already: "kms:name=k;hw=true" gives
// "tpmkms:name=k;skip-find-certificate-key=true".
base::Result<std::string> transformToTPMKMS(std::string_view name) {
  KLEV_ASSIGN_OR_RETURN(kmsURI u, parseURI(name));
  uri::ValueMap v;
  if (!u.name.empty()) v["name"] = {u.name};
  setDefaultSkip(v, u.extraValues);
  copyExtra(v, u.extraValues);
  return uri::New("tpmkms", v).String();
}

// Changes the scheme and keeps the keys, so a name such as "tpmkms:attest-by=ak1;name=k" comes
// back as "kms:attest-by=ak1;name=k". Defaults that transformToTPMKMS added are not stripped if
// the back end returns them.
base::Result<std::string> transformFromTPMKMS(std::string_view name) {
  KLEV_ASSIGN_OR_RETURN(uri::URI u, uri::ParseWithScheme("tpmkms", name));
  uri::ValueMap v;
  if (u.Has("name")) v["name"] = {u.Get("name")};
  for (const auto& [k, vals] : u.Values())
    if (k != "name") v[k] = vals;
  return uri::New("kms", v).String();
}

// The CNG key manager calls the name "key". Without a name no key entry is written, which leaves a
// URI that can still carry a provider or search terms.
base::Result<std::string> transformToCAPI(std::string_view name) {
  KLEV_ASSIGN_OR_RETURN(kmsURI u, parseURI(name));
  uri::ValueMap v;
  if (!u.name.empty()) v["key"] = {u.name};
  setDefaultSkip(v, u.extraValues);
  // An explicit provider outranks hw: "kms:hw=true;provider=X" stays on provider X.
  if (u.hw && !u.extraValues.contains("provider"))
    v["provider"] = {std::string(kPlatformCryptoProvider)};
  copyExtra(v, u.extraValues);
  return uri::New("capi", v).String();
}

base::Result<std::string> transformFromCAPI(std::string_view name) {
  KLEV_ASSIGN_OR_RETURN(uri::URI u, uri::ParseWithScheme("capi", name));
  uri::ValueMap v;
  if (u.Has("key")) v["name"] = {u.Get("key")};
  // The provider stays in the result beside hw=true. When such a name comes back in,
  // transformToCAPI finds the explicit provider and hw adds nothing.
  if (u.Get("provider") == kPlatformCryptoProvider) v["hw"] = {"true"};
  for (const auto& [k, vals] : u.Values())
    if (k != "key") v[k] = vals;
  return uri::New("kms", v).String();
}

// Yields a plain file path, not a URI. The first form present wins: the name key, the path key,
// the URI's path, then its opaque part. "kms:" therefore gives an empty string, which is left for
// the back end to judge. Other keys are ignored, except hw=true, which is refused because a file
// cannot honour it.
base::Result<std::string> transformToSoftKMS(std::string_view name) {
  KLEV_ASSIGN_OR_RETURN(kmsURI u, parseURI(name));
  if (u.hw) return base::New("error parsing uri: hw is not supported");
  if (u.uri.Has("name")) return u.uri.Get("name");
  if (u.uri.Has("path")) return u.uri.Get("path");
  if (std::string p = u.uri.Path(); !p.empty()) return p;
  return u.uri.Opaque();
}

// Writes the path as an escaped name: "/keys/a b.pem" becomes "kms:name=%2Fkeys%2Fa+b.pem", which
// transformToSoftKMS turns back into the same path.
base::Result<std::string> transformFromSoftKMS(std::string_view name) {
  if (name.empty()) return std::string("kms:");
  return uri::New("kms", uri::ValueMap{{"name", {std::string(name)}}}).String();
}

// ---------------------------------------------------------------------------
// Construction.

base::Result<std::shared_ptr<KMS>> New(const base::Context& ctx, const apiv1::Options& opts) {
  // The type is compared as written, while the URI's backend is lower-cased below; "backend=CAPI"
  // selects the CNG manager but a type of "TPMKMS" is refused.
  std::string choice = opts.Type.String();
  if (!opts.URI.empty()) {
    // Parsing comes first, so a URI of another scheme fails before a back end is chosen.
    KLEV_ASSIGN_OR_RETURN(uri::URI u, uri::ParseWithScheme("kms", opts.URI));
    if (std::string backend = base::ToLowerASCII(u.Get("backend")); !backend.empty()) {
      // When both are given they must be equal. A type of "kms" counts as a choice of its own
      // here, so it conflicts with "backend=capi".
      if (!choice.empty() && choice != backend)
        return base::Errorf("options type %q and URI backend %q do not match", choice, backend);
      choice = backend;
    }
  }

  if (choice.empty() || choice == "kms" || choice == "tpmkms") {
    // The TPM back end finds the CNG key manager in the registry; make sure
    // it is there even when the front's registrations did not run.
    static std::once_flag registerCAPI;
    std::call_once(registerCAPI, [] {
      // An entry already in the registry is kept.
      if (!apiv1::LoadKeyManagerNewFunc(apiv1::kCAPIKMS)) capi::Register();
    });
    std::string text = "kms:enable-cng=true";
    if (!opts.URI.empty()) {
      KLEV_ASSIGN_OR_RETURN(uri::URI u, uri::ParseWithScheme("kms", opts.URI));
      // Turns the certificate stores on by default but respects a caller's enable-cng=false. With
      // no URI the back end receives "tpmkms:enable-cng=true;skip-find-certificate-key=true".
      if (!u.Has("enable-cng")) u.values()["enable-cng"].push_back("true");
      text = u.String();
    }
    KLEV_ASSIGN_OR_RETURN(std::string tpmURI, transformToTPMKMS(text));
    // The copy carries the remaining options, such as the storage directory, through unchanged.
    apiv1::Options o = opts;
    o.URI = tpmURI;
    KLEV_ASSIGN_OR_RETURN(auto km, tpmkms::New(ctx, o));
    // The deleter captures the back end under the type New returned, so it calls DeleteCertificate
    // without the interface lookup that other operations do. The shared pointer keeps the back end
    // alive as long as the KMS.
    auto raw = km;
    return std::make_shared<KMS>(
        "tpmkms", km,
        [raw](const apiv1::DeleteCertificateRequest& r) { return raw->DeleteCertificate(r); },
        transformToTPMKMS, transformFromTPMKMS);
  }
  if (choice == "capi") {
    apiv1::Options o = opts;
    // An empty URI would fail the scheme check in transformToCAPI, so it is passed on empty.
    if (!o.URI.empty()) {
      KLEV_ASSIGN_OR_RETURN(o.URI, transformToCAPI(opts.URI));
    }
    KLEV_ASSIGN_OR_RETURN(auto km, capi::New(ctx, o));
    auto raw = km;
    return std::make_shared<KMS>(
        "capi", km,
        [raw](const apiv1::DeleteCertificateRequest& r) { return raw->DeleteCertificate(r); },
        transformToCAPI, transformFromCAPI);
  }
  if (choice == "softkms") {
    // Takes nothing from ctx or opts beyond the choice itself. The adapter, not the bare SoftKMS,
    // is what KMS queries for interfaces.
    auto adapter = std::make_shared<softAdapter>(std::make_shared<softkms::SoftKMS>());
    auto raw = adapter;
    return std::make_shared<KMS>(
        "softkms", adapter,
        [raw](const apiv1::DeleteCertificateRequest& r) { return raw->DeleteCertificate(r); },
        transformToSoftKMS, transformFromSoftKMS);
  }
  return base::Errorf("failed parsing options: unsupported backend %q", choice);
}

void Register() {
  apiv1::Register(apiv1::kPlatformKMS, [](const base::Context& ctx, const apiv1::Options& opts)
                                           -> base::Result<std::shared_ptr<apiv1::KeyManager>> {
    // The typed result is unwrapped first because the registry's signature wants a pointer to the
    // base class.
    KLEV_ASSIGN_OR_RETURN(auto km, New(ctx, opts));
    return std::shared_ptr<apiv1::KeyManager>(std::move(km));
  });
}

// ---------------------------------------------------------------------------
// Operations.

base::Error KMS::patchName(std::string& name, std::string& signingKey) const {
  // The rewrite finishes before either string is touched, so on failure both keep the back end's
  // form. A non-empty signingKey receives the rewritten name, not a rewrite of its own text; an
  // empty one stays empty.
  KLEV_ASSIGN_OR_RETURN(std::string patched, transformFromURI_(name));
  name = patched;
  if (!signingKey.empty()) signingKey = patched;
  return nullptr;
}

base::Result<apiv1::CreateKeyResponse> KMS::CreateKey(const apiv1::CreateKeyRequest& req) {
  KLEV_ASSIGN_OR_RETURN(std::string name, transformToURI_(req.Name));
  // Copied whole so that the algorithm and other fields reach the back end; the name alone
  // differs.
  apiv1::CreateKeyRequest r = req;
  r.Name = name;
  KLEV_ASSIGN_OR_RETURN(apiv1::CreateKeyResponse resp, backend_->CreateKey(r));
  KLEV_TRY(patchName(resp.Name, resp.CreateSignerRequest.SigningKey));
  return resp;
}

base::Result<std::shared_ptr<keys::Signer>> KMS::CreateSigner(const apiv1::CreateSignerRequest& req) {
  // A ready signer is returned before SigningKey is looked at, so that field may then hold
  // anything, even text that is no URI.
  if (req.Signer) return req.Signer;
  KLEV_ASSIGN_OR_RETURN(std::string name, transformToURI_(req.SigningKey));
  apiv1::CreateSignerRequest r = req;
  r.SigningKey = name;
  return backend_->CreateSigner(r);
}

base::Result<apiv1::PublicKey> KMS::GetPublicKey(const apiv1::GetPublicKeyRequest& req) {
  KLEV_ASSIGN_OR_RETURN(std::string name, transformToURI_(req.Name));
  return backend_->GetPublicKey({.Name = name});
}

base::Error KMS::DeleteKey(const apiv1::DeleteKeyRequest& req) {
  // The name is rewritten before the interface check, so a malformed name reports its parse error
  // even where deletion is not implemented.
  KLEV_ASSIGN_OR_RETURN(std::string name, transformToURI_(req.Name));
  auto* d = dynamic_cast<apiv1::KeyDeleter*>(backend_.get());
  if (d == nullptr) return apiv1::NotImplemented();
  return d->DeleteKey({.Name = name});
}

// Both halves of the pair can be filled: keys found alongside the back end's error. A missing
// interface, a bad query or a failed name rewrite gives an empty response with the error.
std::pair<apiv1::SearchKeysResponse, base::Error> KMS::SearchKeysWithErrors(
    const apiv1::SearchKeysRequest& req) {
  auto* s = dynamic_cast<apiv1::SearchableKeyManager*>(backend_.get());
  if (s == nullptr) return {{}, apiv1::NotImplemented()};
  auto query = transformToURI_(req.Query);
  if (!query.ok()) return {{}, query.error()};
  apiv1::SearchKeysResponse resp;
  base::Error backendErr;
  // The concrete type is needed here, because the plain SearchKeys result holds either keys or an
  // error.
  if (auto* t = dynamic_cast<tpmkms::TPMKMS*>(backend_.get())) {
    // The TPM back end gives the keys it found with the errors it met.
    std::tie(resp, backendErr) = t->SearchKeysWithErrors({.Query = *query});
  } else {
    auto r = s->SearchKeys({.Query = *query});
    if (!r.ok()) return {{}, r.error()};
    resp = std::move(*r);
  }
  for (auto& r : resp.Results) {
    // One name that cannot be rewritten discards the whole response, so callers do not receive a
    // mix of name forms.
    if (base::Error err = patchName(r.Name, r.CreateSignerRequest.SigningKey)) return {{}, err};
  }
  return {std::move(resp), backendErr};
}

base::Result<apiv1::SearchKeysResponse> KMS::SearchKeys(const apiv1::SearchKeysRequest& req) {
  auto [resp, err] = SearchKeysWithErrors(req);
  // Partial results are dropped here; callers that want them use SearchKeysWithErrors.
  if (err) return err;
  return resp;
}

base::Result<x509::Certificate> KMS::LoadCertificate(const apiv1::LoadCertificateRequest& req) {
  KLEV_ASSIGN_OR_RETURN(std::string name, transformToURI_(req.Name));
  auto* c = dynamic_cast<apiv1::CertificateManager*>(backend_.get());
  if (c == nullptr) return apiv1::NotImplemented();
  return c->LoadCertificate({.Name = name});
}

base::Error KMS::StoreCertificate(const apiv1::StoreCertificateRequest& req) {
  KLEV_ASSIGN_OR_RETURN(std::string name, transformToURI_(req.Name));
  auto* c = dynamic_cast<apiv1::CertificateManager*>(backend_.get());
  if (c == nullptr) return apiv1::NotImplemented();
  apiv1::StoreCertificateRequest r = req;
  r.Name = name;
  return c->StoreCertificate(r);
}

base::Result<std::vector<x509::Certificate>> KMS::LoadCertificateChain(
    const apiv1::LoadCertificateChainRequest& req) {
  KLEV_ASSIGN_OR_RETURN(std::string name, transformToURI_(req.Name));
  auto* c = dynamic_cast<apiv1::CertificateChainManager*>(backend_.get());
  if (c == nullptr) return apiv1::NotImplemented();
  return c->LoadCertificateChain({.Name = name});
}

base::Error KMS::StoreCertificateChain(const apiv1::StoreCertificateChainRequest& req) {
  KLEV_ASSIGN_OR_RETURN(std::string name, transformToURI_(req.Name));
  auto* c = dynamic_cast<apiv1::CertificateChainManager*>(backend_.get());
  if (c == nullptr) return apiv1::NotImplemented();
  return c->StoreCertificateChain({.Name = name, .CertificateChain = req.CertificateChain});
}

base::Error KMS::DeleteCertificate(const apiv1::DeleteCertificateRequest& req) {
  KLEV_ASSIGN_OR_RETURN(std::string name, transformToURI_(req.Name));
  // The deleter given at construction decides support here, in place of an interface on the back
  // end; an empty function means not implemented.
  if (!deleteCertificate_) return apiv1::NotImplemented();
  return deleteCertificate_({.Name = name});
}

base::Result<apiv1::SearchCertificatesResponse> KMS::SearchCertificates(
    const apiv1::SearchCertificatesRequest& req) {
  // Forwards to the pointer overload, which holds the logic and the null check.
  return SearchCertificates(&req);
}

base::Result<apiv1::SearchCertificatesResponse> KMS::SearchCertificates(
    const apiv1::SearchCertificatesRequest* req) {
  if (req == nullptr) return base::New("searchCertificatesRequest cannot be nil");
  // Unlike the load and store calls, the interface is checked before the name, so a back end
  // without search answers NotImplemented even for a malformed name.
  auto* s = dynamic_cast<apiv1::SearchableCertificateManager*>(backend_.get());
  if (s == nullptr) return apiv1::NotImplemented();
  KLEV_ASSIGN_OR_RETURN(std::string name, transformToURI_(req->Name));
  return s->SearchCertificates({.Name = name});
}

base::Error KMS::CleanupCredentials(const apiv1::CleanupCredentialsRequest& req) {
  auto* c = dynamic_cast<apiv1::CredentialsCleaner*>(backend_.get());
  if (c == nullptr) return apiv1::NotImplemented();
  KLEV_ASSIGN_OR_RETURN(std::string name, transformToURI_(req.Name));
  return c->CleanupCredentials({.Name = name, .RawSubject = req.RawSubject});
}

// There are two routes. A back end that is an Attester does the work itself, even when a client is
// supplied. Otherwise the client attests: it receives a context carrying a signer for the key and
// returns a certificate chain, leaf first, from which the response is built.
base::Result<apiv1::CreateAttestationResponse> KMS::CreateAttestation(
    const apiv1::CreateAttestationRequest& req) {
  if (req.Name.empty()) return base::New("createAttestationRequest 'name' cannot be empty");
  KLEV_ASSIGN_OR_RETURN(std::string name, transformToURI_(req.Name));
  if (auto* a = dynamic_cast<apiv1::Attester*>(backend_.get()))
    return a->CreateAttestation(
        {.Name = name, .AttestationClient = req.AttestationClient, .Context = req.Context});
  if (!req.AttestationClient) return apiv1::NotImplemented();
  KLEV_ASSIGN_OR_RETURN(auto signer, backend_->CreateSigner({.SigningKey = name}));
  base::Context ctx = apiv1::NewAttestSignerContext(req.Context, signer);
  KLEV_ASSIGN_OR_RETURN(std::vector<x509::Certificate> chain, req.AttestationClient->Attest(ctx));
  // Guards the front() calls below, which are undefined on an empty vector.
  if (chain.empty()) return base::New("attestation client returned no certificates");
  apiv1::CreateAttestationResponse resp;
  resp.Certificate = chain.front();
  resp.PublicKey = signer->Public();
  // The leaf's first URI serves as the identifier, for example "urn:ek:sha256:abc"; without URIs
  // the field keeps its default.
  if (!chain.front().URIs.empty()) resp.PermanentIdentifier = chain.front().URIs.front().String();
  // Moved last, since the lines above still read the leaf from chain.
  resp.CertificateChain = std::move(chain);
  return resp;
}

}  // namespace klev::kmsplatform
