/*
 * Gets a host certificate from the CA and trades it for a token over mutual TLS. Certificate
 * collects its options in a local tokenOptions, switches on the type of the provisioner that
 * Bootstrap found, and hands over to x5cChain, jwkChain or attestationChain. The first two build a
 * signing request and a token and meet again in sign; the third goes through the agent's
 * certificate call. The DER chain comes back to Certificate, which checks the leaf and joins it to
 * the key. Token takes that certificate as an argument and reads just apiURL_ and options_, so it
 * needs no Bootstrap.
 */
#include "pkg/bootstrap/bootstrap.h"

#include <openssl/crypto.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/json.h"
#include "base/jsonescape.h"
#include "certificates/authority/provisioner/type.h"
#include "crypto/jose/jose.h"
#include "crypto/keyutil/keyutil.h"
#include "crypto/pemutil/pem.h"
#include "crypto/randutil/randutil.h"
#include "pkg/agent/identity.h"
#include "pkg/config/config.h"
#include "pkg/httputil/httputil.h"
#include "pkg/klev/klev.h"
#include "pkg/options/options.h"
#include "pkg/token/jwk/jwk.h"
#include "pkg/token/x5c/x5c.h"
#include "slog/handler.h"
#include "vistrolix/httpware/httpware.h"

namespace klev::bootstrap {
namespace {

constexpr std::string_view kBootstrapSubject = "klev-agent";
// Same text as kBootstrapSubject but a separate value: this one is the "audience" member of the
// token request, the other is the common name of the CSR and the Subject of the CA tokens.
constexpr std::string_view kTokenAudience = "klev-agent";

// Wraps a lambda as a TokenOption. Since apply is const, the lambda must be callable as const; the
// setters below therefore copy their captures into o, and one option can serve several Certificate
// calls.
template <class F>
class funcOption final : public TokenOption {
 public:
  explicit funcOption(F f) : f_(std::move(f)) {}
  void apply(tokenOptions& o) const override { f_(o); }

 private:
  F f_;
};
template <class F>
TokenOptionPtr MakeOption(F f) {
  return std::make_shared<funcOption<F>>(std::move(f));
}

base::Error Required(std::string_view what) {
  return base::Errorf("error creating a bootstrap certificate: %s is required", what);
}

std::string HostURN(const std::string& hostID) { return std::string(kHostURNPrefix) + hostID; }

// The request of the JWK and X5C procedures: common name "klev-agent"
// and the host URN as the one alternative name.
base::Result<std::string> BootstrapCSR(const std::string& hostID, keys::Signer& key) {
  x509::CertificateRequest tmpl;
  tmpl.Subject.CommonName = std::string(kBootstrapSubject);
  // A host id that does not form a URL fails here, before a request is signed. The length of the
  // id is not looked at until HasHostURN sees the issued leaf.
  KLEV_ASSIGN_OR_RETURN(auto urn, x509::URL::Parse(HostURN(hostID)));
  tmpl.URIs.push_back(std::move(urn));
  // The signature ties the request to this key, so Certificate must join the issued chain to the
  // same signer.
  KLEV_ASSIGN_OR_RETURN(auto der, x509::CreateCertificateRequest(tmpl, key));
  pemutil::Block b;
  b.type = "CERTIFICATE REQUEST";
  b.bytes = base::SecretBytes(std::span<const uint8_t>(der));
  return pemutil::Encode(b);
}

// Compares the form alone, a total of 55 characters with the prefix in front, and not the id
// itself. The attestation route may run without a host id in the options, so there may be nothing
// to compare with.
bool HasHostURN(const x509::Certificate& leaf) {
  for (const auto& u : leaf.URIs) {
    std::string text = u.String();
    if (text.size() == kHostURNLength && text.starts_with(kHostURNPrefix)) return true;
  }
  return false;
}

}  // namespace

TokenOptionPtr WithHostID(std::string hostID) {
  return MakeOption([hostID = std::move(hostID)](tokenOptions& o) { o.hostID = hostID; });
}
TokenOptionPtr WithAttester(std::shared_ptr<attester::Attester> a) {
  return MakeOption([a = std::move(a)](tokenOptions& o) { o.attester = a; });
}
TokenOptionPtr WithKMS(std::shared_ptr<platformkms::KMS> kms) {
  return MakeOption([kms = std::move(kms)](tokenOptions& o) { o.kms = kms; });
}
TokenOptionPtr WithPassword(base::SecretBytes password) {
  // The lambda holds a shared pointer, so moving the option about makes no further copies of the
  // secret. Each apply gives its call a copy of its own, and that copy is what jwkChain clears.
  auto held = std::make_shared<const base::SecretBytes>(std::move(password));
  return MakeOption([held](tokenOptions& o) { o.password = *held; });
}
TokenOptionPtr WithX5C(std::vector<x509::Certificate> chain, std::shared_ptr<keys::Signer> signer) {
  return MakeOption([chain = std::move(chain), signer = std::move(signer)](tokenOptions& o) {
    o.x5cChain = chain;
    o.x5cSigner = signer;
  });
}

ClientOption WithRootCAs(std::shared_ptr<const tlsutil::CertPool> pool) {
  return [pool = std::move(pool)](clientOptions& o) { o.rootCAs = pool; };
}

base::Result<std::shared_ptr<Client>> New(const std::string& apiURL, const std::string& caURL,
                                          std::string fingerprint, std::string provisionerName,
                                          const std::vector<ClientOption>& opts) {
  // The constructor is private and New is a friend, which std::make_shared is not; hence the plain
  // new.
  auto c = std::shared_ptr<Client>(new Client());
  KLEV_ASSIGN_OR_RETURN(c->apiURL_, x509::URL::Parse(apiURL));
  KLEV_ASSIGN_OR_RETURN(c->caURL_, x509::URL::Parse(caURL));
  // The text is kept beside the parsed URL because the klevca calls take it as given, while
  // signAudience works on the parsed form.
  c->caURLText_ = caURL;
  c->fingerprint_ = std::move(fingerprint);
  c->provisionerName_ = std::move(provisionerName);
  for (const auto& o : opts)
    if (o) o(c->options_);
  return c;
}

base::Error Client::Bootstrap(const base::Context& ctx) {
  // A callable that returns normally counts as done for call_once, even when it has recorded an
  // error. So the error is stored and handed to later callers too, and the work runs under the ctx
  // of whichever caller came first.
  std::call_once(once_, [&] {
    if (auto err = klevca::Bootstrap(ctx, caURLText_, fingerprint_)) {
      bootstrapErr_ = err;
      return;
    }
    auto authority = klevca::GetAuthorityName(caURLText_);
    if (!authority.ok()) {
      bootstrapErr_ = authority.error();
      return;
    }
    auto p = klevca::Provisioner(ctx, *authority, provisionerName_);
    if (!p.ok()) {
      bootstrapErr_ = p.error();
      return;
    }
    // Reached only when the three calls above succeeded, which is why callers test the error from
    // Bootstrap before they touch provisioner_.
    provisioner_ = *p;
  });
  return bootstrapErr_;
}

base::Result<std::shared_ptr<provisioner::Interface>> Client::Provisioner(const base::Context& ctx) {
  if (auto err = Bootstrap(ctx)) return err;
  return provisioner_;
}

base::Result<std::shared_ptr<const tlsutil::Certificate>> Client::Certificate(
    const base::Context& ctx, const std::vector<TokenOptionPtr>& opts) {
  // Must come first: the provisioner's type decides which options are required, so a failed
  // bootstrap is reported ahead of a missing option.
  if (auto err = Bootstrap(ctx)) return err;
  tokenOptions o;
  // Options apply in the order given, so a later one overwrites an earlier one of the same kind.
  // Null entries are skipped.
  for (const auto& opt : opts)
    if (opt) opt->apply(o);

  std::shared_ptr<keys::Signer> key;
  // A Result needs a value or an error from the start; the cases that reach the end of the switch
  // replace this one.
  base::Result<std::vector<keys::Bytes>> chain = base::New("no chain");
  switch (provisioner_->GetType()) {
    case provisioner::Type::X5C:
      if (o.hostID.empty()) return Required("host-id");
      if (o.x5cChain.empty()) return Required("x5c-cert");
      if (!o.x5cSigner) return Required("x5c-key");
      // The caller's key is used again, so the new certificate carries the same public key as the
      // one the caller holds.
      key = o.x5cSigner;
      chain = x5cChain(ctx, o);
      break;
    case provisioner::Type::JWK: {
      if (o.hostID.empty()) return Required("host-id");
      if (!o.password) return Required("password");
      // A new key for each call. It signs the request and ends up in the certificate, while the
      // provisioner's decrypted key signs just the token.
      KLEV_ASSIGN_OR_RETURN(key, keyutil::GenerateSigner("EC", "P-256", 0));
      chain = jwkChain(ctx, o, key);
      break;
    }
    case provisioner::Type::AWS:
    case provisioner::Type::GCP:
    case provisioner::Type::Azure:
    case provisioner::Type::ACME:
      // No host id is demanded on this route. It is passed on as given, and the leaf check after
      // the switch refuses a certificate that names no host.
      if (!o.attester) return Required("attester");
      key = o.attester;
      chain = attestationChain(ctx, o);
      break;
    default:
      return base::Errorf("error creating a bootstrap certificate: unsupported provisioner type %q",
                          provisioner::String(provisioner_->GetType()));
  }
  if (!chain.ok()) return chain.error();
  // Guards front() below, which is undefined on an empty vector.
  if (chain->empty()) return base::New("error creating a bootstrap certificate: empty certificate chain");
  KLEV_ASSIGN_OR_RETURN(auto leaf, x509::ParseCertificate(chain->front()));
  // Runs after the CA has issued. An id of 35 characters gives a URN of 19 + 35 = 54, not 55, and
  // ends here with the same text as an absent id.
  if (!HasHostURN(leaf)) return Required("host-id");
  return tlsutil::Certificate::New(std::move(*chain), key);
}

std::string signAudience(const x509::URL& caURL, const std::string& fragment) {
  x509::URL u = caURL;
  u.Path = "/1.0/sign";
  u.RawQuery.clear();
  u.ForceQuery = false;
  u.Fragment = fragment;
  u.HasFragment = !fragment.empty();
  return u.String();
}

base::Result<std::vector<keys::Bytes>> Client::sign(const base::Context& ctx,
                                                    const std::string& csrPEM,
                                                    const std::string& token) {
  KLEV_ASSIGN_OR_RETURN(auto authority, klevca::GetAuthorityName(caURLText_));
  KLEV_ASSIGN_OR_RETURN(auto chain, klevca::Sign(ctx, authority, csrPEM, token));
  std::vector<keys::Bytes> out;
  for (const auto& c : chain) {
    // One null entry fails the whole call, so a shortened chain is not returned.
    if (!c) return base::New("error creating a bootstrap certificate: empty certificate in chain");
    KLEV_ASSIGN_OR_RETURN(auto der, tlsutil::CertificateDER(c.get()));
    out.push_back(std::move(der));
  }
  return out;
}

base::Result<std::vector<keys::Bytes>> Client::x5cChain(const base::Context& ctx,
                                                        const tokenOptions& o) {
  // Relies on Certificate having checked that x5cSigner is set. The same signer signs the request
  // here and the token below.
  KLEV_ASSIGN_OR_RETURN(std::string csr, BootstrapCSR(o.hostID, *o.x5cSigner));
  x5c::Token t;
  t.Issuer = provisioner_->GetName();
  t.Subject = std::string(kBootstrapSubject);
  // The provisioner's name goes in twice, as the issuer and in the audience's fragment: a
  // provisioner called "x5c" yields "#x5c/x5c".
  t.Audience = signAudience(caURL_, "x5c/" + provisioner_->GetName());
  auto token = t.GenerateX509Token({HostURN(o.hostID)}, o.x5cChain, o.x5cSigner);
  if (!token.ok()) return base::Errorf("error generating token: %w", token.error());
  return sign(ctx, csr, *token);
}

base::Result<std::vector<keys::Bytes>> Client::jwkChain(const base::Context& ctx, tokenOptions& o,
                                                        const std::shared_ptr<keys::Signer>& key) {
  KLEV_ASSIGN_OR_RETURN(std::string csr, BootstrapCSR(o.hostID, *key));
  auto jwe = jose::ParseEncrypted(provisioner_->GetEncryptedKey().key);
  if (!jwe.ok()) return base::Errorf("error parsing encrypted key: %w", jwe.error());
  auto plain = jwe->Decrypt(o.password->span());
  // Cleared before the result is tested, so a failed decryption wipes the password as well. This
  // is why o is not const here, and why Certificate must have checked that a password is present.
  o.password->clear();
  if (!plain.ok()) return base::Errorf("error decrypting encrypted key: %w", plain.error());
  auto parsed = base::ParseJSON(plain->view(), {.invalid = "invalid JSON web key"});
  if (!parsed.ok()) return base::Errorf("error unmarshaling encrypted key: %w", parsed.error());
  nlohmann::json& j = *parsed;
  // The result is tested only after the loop below, so that the wipe also happens when the key
  // cannot be read.
  auto jwk = jose::JSONWebKey::FromJSON(j);
  // The decoded members hold the private key too.
  for (auto& member : j.items()) {
    // get_ref throws when the stored type differs, so members that are not strings are passed
    // over.
    if (!member.value().is_string()) continue;
    // A reference to the stored text is needed; cleansing a copy would leave the original in
    // memory.
    auto& text = member.value().get_ref<std::string&>();
    OPENSSL_cleanse(text.data(), text.size());
  }
  if (!jwk.ok()) return base::Errorf("error unmarshaling encrypted key: %w", jwk.error());
  // get_if yields null when the variant holds another kind of key; the second test catches a
  // signer pointer that is itself null.
  const auto* signer = std::get_if<std::shared_ptr<keys::Signer>>(&jwk->key);
  if (!signer || !*signer) return base::New("error using encrypted key: key is not a signer");
  jwk::Token t;
  t.Issuer = provisioner_->GetName();
  t.Subject = std::string(kBootstrapSubject);
  t.Audience = signAudience(caURL_, "");
  auto token = t.GenerateX509Token({HostURN(o.hostID)}, *signer);
  if (!token.ok()) return base::Errorf("error generating token: %w", token.error());
  return sign(ctx, csr, *token);
}

base::Result<std::vector<keys::Bytes>> Client::attestationChain(const base::Context& ctx,
                                                                const tokenOptions& o) {
  auto conf = std::make_shared<corvane::Configuration>();
  conf->set_host_id(o.hostID);
  auto* ca = conf->add_certificate_authorities();
  KLEV_ASSIGN_OR_RETURN(std::string id, randutil::UUIDv4());
  // This random id is what links the agent's authority_id, set below, to the single CA entry.
  ca->set_id(id);
  ca->set_url(caURLText_);
  ca->set_fingerprint(fingerprint_);
  conf->mutable_agent()->set_authority_id(ca->id());
  conf->mutable_agent()->set_provisioner(provisionerName_);
  // Read before the certificate call, so an attester without an identifier fails before that call
  // starts.
  std::string permanentID = o.attester->PermanentIdentifier();
  if (permanentID.empty()) return Required("permanent-identifier");
  slog::Logger discard(slog::DiscardHandler());
  KLEV_ASSIGN_OR_RETURN(auto chain,
                        agent::WaitForCertificate(config::NewContext(ctx, conf), discard,
                                                  o.attester, o.kms, permanentID,
                                                  {options::WithBootstrapToken()}));
  std::vector<keys::Bytes> out;
  for (auto& c : chain) out.push_back(std::move(c.Raw));
  return out;
}

std::string tokenRequestBody(const std::string& teamID, const std::string& teamSlug,
                             const std::vector<keys::Bytes>& bundle) {
  // ordered_json keeps the order of insertion, whereas plain json would sort the keys and put
  // "audience" first.
  nlohmann::ordered_json j;
  j["teamID"] = teamID;
  j["teamSlug"] = teamSlug;
  // Set explicitly so that an empty bundle is written as [] and not as null.
  j["bundle"] = nlohmann::ordered_json::array();
  for (const auto& der : bundle) j["bundle"].push_back(base::Base64Encode(der));
  j["audience"] = std::string(kTokenAudience);
  // The team's names are what a user typed: a byte that is not UTF-8 is
  // sent as U+FFFD, for the service to refuse the name it does not know.
  std::string out = base::EscapeJSONText(base::DumpJSON(j));
  out += '\n';
  return out;
}

base::Result<std::string> Client::Token(const base::Context& ctx,
                                        const std::shared_ptr<const tlsutil::Certificate>& cert,
                                        const std::string& teamID, const std::string& teamSlug) {
  if (!cert) return base::New("a bootstrap certificate is required");
  auto tls = std::make_shared<tlsutil::Config>();
  tls->min_version = tlsutil::kVersionTLS12;
  tls->root_cas = options_.rootCAs;
  tls->certificates = {cert};
  httpware::TransportOptions topts;
  topts.tls = tls;
  auto transport = httpware::RoundTripper(httpware::NewTransport(std::move(topts)));

  // A copy, so concurrent calls do not write to apiURL_. Scheme, host and port stay; whatever path
  // and query the configured URL had are dropped.
  x509::URL u = apiURL_;
  u.Path = "/api/auth";
  u.RawQuery.clear();
  u.ForceQuery = false;
  u.Fragment.clear();
  u.HasFragment = false;
  KLEV_ASSIGN_OR_RETURN(auto req,
                        httputil::New(ctx, "POST", u.String(),
                                      tokenRequestBody(teamID, teamSlug, cert->Chain())));
  req.headers["Content-Type"] = {"application/json"};
  KLEV_ASSIGN_OR_RETURN(auto resp, transport->RoundTrip(req));
  // Comes before decoding because an error body need not be JSON; for such a status, a message in
  // the body is not read.
  if (resp.status >= 400) return base::Errorf("token endpoint returned status %d", resp.status);
  auto parsed = base::ParseJSON(resp.body, {.invalid = "invalid JSON object"});
  if (!parsed.ok()) return base::Errorf("error decoding token response: %w", parsed.error());
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return base::New("error decoding token response: invalid JSON object");
  // Yields an empty string for a missing member or one that is not a string, where a bare get
  // would throw on the wrong type.
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Only 201 counts as success. A 200 carrying a token falls through to the error below, and a 202
  // with a message returns that message as the error.
  if (resp.status == 201) return text("token");
  if (std::string message = text("message"); !message.empty()) return base::New(message);
  return base::Errorf("failed to create token: %d", resp.status);
}

}  // namespace klev::bootstrap
