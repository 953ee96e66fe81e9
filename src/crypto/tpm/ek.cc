/*
 * Describes a TPM's endorsement keys and obtains the certificates that the TPM only names by URL.
 * GetEKs answers from a cache guarded by cacheMu_; without one it reads the EKs and prepares their
 * URLs while the TPM is open, then downloads after it is closed. An error for one EK fails the
 * whole call and leaves the cache as it was. The identity of an EK is the SHA-256 of its encoded
 * public key, from which the fingerprint, its URI and the JSON form are built.
 */
#include "crypto/tpm/ek.h"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/json.h"
#include "crypto/tpm/tpm.h"

namespace klev::tpm {

namespace {

// Unpadded base64url (RFC 4648 section 5 without "=").
base::Result<Bytes> DecodeRawURLBase64(std::string_view text) {
  // Rewritten in the standard alphabet and padded for Base64Decode: "-_8" becomes "+/8=".
  std::string std;
  std.reserve(text.size() + 3);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (std::isalnum(static_cast<unsigned char>(c))) {
      std += c;
    } else if (c == '-') {
      std += '+';
    } else if (c == '_') {
      std += '/';
    } else {
      // "=" ends up here too, so callers must strip any padding first.
      return base::Errorf("illegal base64 data at input byte %d", i);
    }
  }
  // A single leftover character carries 6 bits, less than one byte, so no valid text has a length
  // of 5 or 9. This also keeps the padding below to at most two "=".
  if (std.size() % 4 == 1) return base::Errorf("illegal base64 data at input byte %d", std.size());
  while (std.size() % 4 != 0) std += '=';
  return base::Base64Decode(std);
}

// The last path element of a URL text gets "%3D" for every "=".
std::string EscapeLastElementPadding(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  size_t slash = text.rfind('/');
  std::string head = slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
  std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  std::string escaped;
  for (char c : last) {
    if (c == '=')
      escaped += "%3D";
    else
      escaped += c;
  }
  return head + escaped;
}

// Each search starts again from the front, so a match formed by an erase is removed as well:
// "%3%3DD" becomes "%3D" and then empty. The searched text must not be empty, or the loop would
// not end.
void RemoveAll(std::string& s, std::string_view what) {
  for (size_t pos; (pos = s.find(what)) != std::string::npos;) s.erase(pos, what.size());
}

}  // namespace

std::string keyType(const keys::PublicKey& pub) {
  // An empty key is mapped to kUnknown before its type is asked for, and so ends in the default
  // branch.
  switch (pub ? pub.Type() : keys::KeyType::kUnknown) {
    case keys::KeyType::kRSA:
      // Rounds the size up to whole bytes: a modulus of 2047 bits gives (2047 + 7) / 8 * 8 = 2048,
      // and 2048 stays 2048.
      return base::Sprintf("RSA %d", (pub.Bits() + 7) / 8 * 8);
    case keys::KeyType::kECDSA:
      return base::Sprintf("ECDSA %s", pub.Curve());
    default:
      return base::Sprintf("unsupported public key type: %s", attest::KeyTypeName(pub));
  }
}

std::string EK::Type() const { return keyType(public_); }

base::Result<std::string> EK::Fingerprint() const {
  // An empty key becomes an error here, so that it takes the same path as a failed encoding and no
  // digest is made from it.
  auto der = public_ ? public_.MarshalPKIX() : base::Result<Bytes>(base::New("no public key"));
  if (!der.ok())
    return base::Errorf("failed generating EK public key ID: %w",
                        base::Errorf("failed marshaling public key: %w", der.error()));
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(der->data(), der->size(), digest);
  return "sha256:" + base::Base64Encode(digest);
}

base::Result<x509::URL> EK::FingerprintURI() const {
  KLEV_ASSIGN_OR_RETURN(std::string fp, Fingerprint());
  x509::URL uri;
  uri.Scheme = "urn";
  // Set as the opaque part, since a URN has no host or path; the fingerprint keeps its "sha256:"
  // prefix.
  uri.Opaque = "ek:" + fp;
  return uri;
}

base::Result<std::string> EK::PEM() const {
  if (!certificate_) return base::Errorf("EK %q does not have a certificate", Type());
  auto pem = tlsutil::CertificatePEM(certificate_.get());
  if (!pem.ok()) return base::Errorf("failed encoding EK certificate to PEM: %w", pem.error());
  return pem;
}

base::Result<std::string> EK::MarshalJSON() const {
  auto fp = Fingerprint();
  if (!fp.ok()) return base::Errorf("failed getting EK fingerprint: %w", fp.error());
  auto uri = FingerprintURI();
  if (!uri.ok()) return base::Errorf("failed getting EK fingerprint URI: %w", uri.error());
  // The ordered type keeps the members in the order they are added below; the plain json type
  // would sort them by name.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = Type();
  j["fingerprint"] = *fp;
  j["fingerprintURI"] = uri->String();
  // "der" and "url" are independent of each other: an EK whose certificate was not downloaded
  // still shows its URL.
  if (certificate_) {
    KLEV_ASSIGN_OR_RETURN(Bytes der, tlsutil::CertificateDER(certificate_.get()));
    j["der"] = base::Base64Encode(der);
  }
  if (!certificateURL_.empty()) j["url"] = certificateURL_;
  return base::DumpJSON(j);
}

EKCertificateDownloader::EKCertificateDownloader(DownloaderConfig config)
    : config_(std::move(config)) {
  auto tls = std::make_shared<tlsutil::Config>();
  tls->root_cas = config_.roots;
  // Built once, so every download of this object shares the configured roots and timeout.
  transport_ = httpware::NewTransport({.tls = tls, .timeout = config_.timeout});
}

base::Result<attest::Certificate> EKCertificateDownloader::downloadEKCertificate(
    const base::Context& ctx, const x509::URL& url) const {
  // Disabled downloads give an empty certificate and no error. fetchEKs then keeps the EK with its
  // URL and without a certificate.
  if (!config_.enabled) return attest::Certificate();
  const std::string text = url.String();
  if (url.Scheme != "https")
    return base::Errorf("failed creating request: %w",
                        base::Errorf("refusing %q: EK certificates are fetched over https only",
                                     text));
  httpware::Request req;
  req.ctx = ctx;
  req.method = "GET";
  req.url = text;
  // An EK certificate is a few KiB; the bound keeps a wrong server from
  // filling memory.
  req.max_body = 1 << 20;
  auto resp = transport_->RoundTrip(req);
  if (!resp.ok()) return base::Errorf("failed retrieving EK certificate from %q: %w", text, resp.error());
  if (resp->status != 200)
    return base::Errorf("http request to %q failed with status %d", text, resp->status);

  Bytes der;
  // The URL text decides how the body is read: this service answers with JSON holding base64url
  // text, while any other body is taken as the certificate itself.
  if (text.find(attest::IntelEKCertServiceHost() + "/ekcertservice") != std::string::npos) {
    auto parsed = base::ParseJSON(resp->body, {.invalid = "the answer is not a JSON object"});
    if (!parsed.ok())
      return base::Errorf("failed decoding EK certificate response: %w", parsed.error());
    const nlohmann::json& j = *parsed;
    if (!j.is_object())
      return base::Errorf("failed decoding EK certificate response: %w",
                          base::New("the answer is not a JSON object"));
    intelEKCertResponse answer;
    // Pairs each member name with the field it fills. A missing or null member leaves its field
    // empty; only a value of another type is an error.
    for (auto [member, field] : {std::pair{"pubhash", &answer.Pubhash},
                                 std::pair{"certificate", &answer.Certificate}}) {
      auto it = j.find(member);
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_string())
        return base::Errorf("failed decoding EK certificate response: %w",
                            base::Errorf("%q is not a text", member));
      *field = it->get<std::string>();
    }
    // The padding arrives in its escaped form, and the decoder accepts neither "%" nor "=".
    RemoveAll(answer.Certificate, "%3D");
    auto decoded = DecodeRawURLBase64(answer.Certificate);
    if (!decoded.ok())
      return base::Errorf("failed base64 decoding EK certificate response: %w", decoded.error());
    der = std::move(*decoded);
  } else {
    der.assign(resp->body.begin(), resp->body.end());
  }
  auto cert = attest::ParseEKCertificate(der);
  if (!cert.ok()) return base::Errorf("failed parsing EK certificate: %w", cert.error());
  return cert;
}

base::Result<x509::URL> TPM::prepareEKCertificateURL(const base::Context& ctx,
                                                     const std::string& text) {
  auto url = x509::URL::Parse(text);
  if (!url.ok()) return base::Errorf("failed parsing EK certificate URL %q: %w", text, url.error());
  auto info = Info(ctx);
  if (!info.ok()) return base::Errorf("failed getting TPM info: %w", info.error());
  // Only for this manufacturer is the padding in the last path element escaped; for others the
  // parsed URL is returned as it is.
  if (info->Manufacturer.ASCII != "INTC") return url;
  std::string escaped = EscapeLastElementPadding(url->String());
  auto out = x509::URL::Parse(escaped);
  if (!out.ok())
    return base::Errorf("failed parsing EK certificate URL %q: %w", escaped, out.error());
  return out;
}

base::Result<std::vector<preparedEK>> TPM::prepareEKs(const base::Context& ctx,
                                                      const std::vector<attest::EK>& eks) {
  // Checked whether or not anything would be downloaded.
  if (static_cast<int64_t>(eks.size()) > downloader_.maxDownloads)
    return base::Errorf(
        "number of EKs (%d) bigger than the maximum allowed number (%d) of downloads",
        eks.size(), downloader_.maxDownloads);
  std::vector<preparedEK> out;
  for (const attest::EK& ek : eks) {
    // Without a URL there is nothing to download. One is set only if the TPM holds no certificate
    // for the EK but names an address for it.
    preparedEK p{ek, std::nullopt};
    if (!ek.Certificate && !ek.CertificateURL.empty()) {
      auto url = prepareEKCertificateURL(ctx, ek.CertificateURL);
      if (!url.ok()) return base::Errorf("failed preparing EK certificate URL: %w", url.error());
      p.url = std::move(*url);
    }
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<std::vector<EK>> TPM::fetchEKs(const base::Context& ctx,
                                            const std::vector<preparedEK>& eks) {
  // The pointer is copied under the lock and used after it is released, so a slow download does
  // not block calls that only read the cache.
  std::shared_ptr<EKCertificateDownloader> downloader;
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    if (!ekDownloader_) ekDownloader_ = std::make_shared<EKCertificateDownloader>(downloader_);
    downloader = ekDownloader_;
  }
  std::vector<EK> out;
  for (const preparedEK& p : eks) {
    // The certificate and URL text from the TPM are passed on unchanged.
    if (!p.url) {
      out.emplace_back(p.ek.Public, p.ek.Certificate, p.ek.CertificateURL);
      continue;
    }
    auto cert = downloader->downloadEKCertificate(ctx, *p.url);
    if (!cert.ok()) return base::Errorf("failed downloading EK certificate: %w", cert.error());
    if (*cert) {
      // A service may answer with anything; only this EK's certificate is
      // taken.
      EVP_PKEY* raw = X509_get0_pubkey(cert->get());
      // A certificate whose key cannot be read gives an empty key and is refused below like one
      // for another key.
      keys::PublicKey certKey = raw ? keys::PublicKey::FromEVP(raw) : keys::PublicKey();
      if (!certKey || !certKey.Equal(p.ek.Public))
        return base::Errorf("failed downloading EK certificate: %w",
                            base::Errorf("the certificate from %q is not for this EK",
                                         p.url->String()));
    }
    // Stores the prepared URL, which may contain "%3D" where the TPM's own text has "=".
    out.emplace_back(p.ek.Public, *cert, p.url->String());
  }
  return out;
}

base::Result<std::vector<EK>> TPM::GetEKs(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(cacheMu_);
    // An empty list does not count as cached, so the TPM is asked again on the next call. The
    // caller gets a copy.
    if (eks_ && !eks_->empty()) return *eks_;
  }
  std::vector<preparedEK> prepared;
  KLEV_TRY(RunAttest(ctx, false, [&](const base::Context& inner, attest::TPM& t) -> base::Error {
    auto eks = t.EKs();
    if (!eks.ok()) return base::Errorf("failed getting EKs: %w", eks.error());
    // Passes on the callback's context, as preparing a URL calls Info while the TPM is still open
    // here.
    KLEV_ASSIGN_OR_RETURN(prepared, prepareEKs(inner, *eks));
    return {};
  }));
  // The vendor's service is asked with the TPM closed, so a slow service
  // holds up no other operation of the handle.
  KLEV_ASSIGN_OR_RETURN(std::vector<EK> out, fetchEKs(ctx, prepared));
  // The lock was not held during the download, so two calls may both get this far. The list stored
  // first is kept, and both callers receive it.
  std::lock_guard<std::mutex> lock(cacheMu_);
  if (eks_ && !eks_->empty()) return *eks_;  // another call was first
  eks_ = out;
  return out;
}

}  // namespace klev::tpm
