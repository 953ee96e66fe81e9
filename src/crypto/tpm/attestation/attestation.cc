/*
 * Obtains certificates for an attestation key in two HTTP POSTs to a CA. Attest collects the TPM's
 * details, the EK and the AK parameters, posts them as JSON, lets the key activate the returned
 * challenge and posts the recovered secret for the chain. Each exchange needs the result of the
 * step before it, so the order is fixed, and the first failure ends the call with an error naming
 * its step. Options take effect once, while a client is built; after that the calls only read the
 * base URL and the transport.
 */
#include "crypto/tpm/attestation/attestation.h"

#include "base/base64.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/pathclean.h"
#include "crypto/randutil/randutil.h"
#include "internal/buildinfo/buildinfo.h"

namespace klev::attestation {

namespace {

std::string B64(const Bytes& b) { return base::Base64Encode(b); }

// A byte string member: absent or null is empty, anything but a base64
// text is an error.
base::Error ReadBytes(const nlohmann::json& j, const char* member, Bytes& out) {
  auto it = j.find(member);
  // Leaves out untouched. The parsers pass fields of a freshly made record, so a missing member
  // ends up as an empty field, with no error to tell the two apart.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("%q is not a base64 text", member);
  auto decoded = base::Base64Decode(it->get<std::string>());
  if (!decoded.ok()) return base::Errorf("%q: %w", member, decoded.error());
  out = std::move(*decoded);
  return {};
}

// The first JSON value of a body; what follows it is not looked at.
base::Result<nlohmann::json> FirstValue(std::string_view body) {
  KLEV_ASSIGN_OR_RETURN(nlohmann::json j,
                        base::ParseJSON(body, {.first_value_only = true}));
  // A member lookup on an array or a number finds nothing, so without this check a body such as
  // [1] would pass as an answer whose members are all absent.
  if (!j.is_object()) return base::New("the answer is not a JSON object");
  return j;
}

// An AK of the handle; a close error after a successful operation counts
// as a failure.
class HandleAK final : public AttestationKey {
 public:
  explicit HandleAK(tpm::AK& ak) : ak_(ak) {}
  base::Result<attest::AttestationParameters> AttestationParameters(
      const base::Context& ctx) override {
    auto r = ak_.AttestationParameters(ctx);
    if (!r.ok()) return r.error();
    return std::move(r).value();
  }
  base::Result<Bytes> ActivateCredential(const base::Context& ctx,
                                         const attest::EncryptedCredential& in) override {
    auto r = ak_.ActivateCredential(ctx, in);
    if (!r.ok()) return r.error();
    return std::move(r).value();
  }

 private:
  // Borrowed, not owned: the AK must outlive this adapter, which Attest keeps on its stack for a
  // single call.
  tpm::AK& ak_;
};

}  // namespace

Option WithRootsFile(std::string path) {
  // The file is read when Client::New applies the option, not when the option is made, so a bad
  // path shows up as an error of New.
  return [path = std::move(path)](Options& o) -> base::Error {
    if (path.empty()) return {};
    auto text = base::ReadFile(path);
    if (!text.ok()) return base::Errorf("failed reading %q: %w", path, text.error());
    auto pool = std::make_shared<tlsutil::CertPool>();
    if (!pool->AppendCertsFromPEM(*text))
      return base::Errorf("failed parsing %q: no certificates found", path);
    // Set only after the whole file was read and parsed, so a failure leaves the earlier roots in
    // place. A second WithRootsFile with a path replaces this pool instead of adding to it.
    o.rootCAs = std::move(pool);
    return {};
  };
}

Option withInsecureFor(std::string_view version) {
  // Compared right away because version is only a view: the returned function may run after its
  // text is gone, so it captures the bool alone.
  bool development = version == buildinfo::kDevVersion;
  return [development](Options& o) -> base::Error {
    // Refusing with an error means a release build gets no client at all, rather than one that
    // silently verifies although the caller asked for the opposite.
    if (!development)
      return base::New(
          "an unverified attestation CA connection is only allowed in development builds");
    o.insecure = true;
    return {};
  };
}

Option WithInsecure() { return withInsecureFor(buildinfo::Version()); }

nlohmann::ordered_json ToJSON(const attestationRequest& r) {
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  // Written in every case, as is "params" further down, even when that object is empty. A record
  // with nothing set but the default version gives {"tpmInfo":{"version":2},"params":{}}.
  info["version"] = r.TPMInfo.Version;
  if (!r.TPMInfo.Manufacturer.empty()) info["manufacturer"] = r.TPMInfo.Manufacturer;
  if (!r.TPMInfo.Model.empty()) info["model"] = r.TPMInfo.Model;
  if (!r.TPMInfo.FirmwareVersion.empty()) info["firmwareVersion"] = r.TPMInfo.FirmwareVersion;

  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  const attest::AttestationParameters& p = r.Params;
  if (!p.Public.empty()) params["public"] = B64(p.Public);
  // False counts as empty and is left out, so the member is either true or absent.
  if (p.UseTCSDActivationFormat) params["useTCSDActivationFormat"] = true;
  if (!p.CreateData.empty()) params["createData"] = B64(p.CreateData);
  if (!p.CreateAttestation.empty()) params["createAttestation"] = B64(p.CreateAttestation);
  if (!p.CreateSignature.empty()) params["createSignature"] = B64(p.CreateSignature);

  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["tpmInfo"] = std::move(info);
  if (!r.EK.empty()) j["ek"] = B64(r.EK);
  if (!r.EKCerts.empty()) {
    nlohmann::ordered_json certs = nlohmann::ordered_json::array();
    for (const Bytes& c : r.EKCerts) certs.push_back(B64(c));
    j["ekCerts"] = std::move(certs);
  }
  if (!r.AKCert.empty()) j["akCert"] = B64(r.AKCert);
  j["params"] = std::move(params);
  return j;
}

nlohmann::ordered_json ToJSON(const secretRequest& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // An empty secret gives {}, not a member holding an empty string.
  if (!r.Secret.empty()) j["secret"] = B64(r.Secret);
  return j;
}

base::Result<attestationResponse> ParseAttestationResponse(std::string_view body) {
  KLEV_ASSIGN_OR_RETURN(nlohmann::json j, FirstValue(body));
  attestationResponse out;
  KLEV_TRY(ReadBytes(j, "credential", out.Credential));
  KLEV_TRY(ReadBytes(j, "secret", out.Secret));
  return out;
}

base::Result<secretResponse> ParseSecretResponse(std::string_view body) {
  KLEV_ASSIGN_OR_RETURN(nlohmann::json j, FirstValue(body));
  secretResponse out;
  auto it = j.find("chain");
  // An absent or null chain is a successful, empty answer; Attest then returns an empty vector,
  // which its callers have to expect.
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return base::New("\"chain\" is not a list");
  // The entries keep the order of the answer. One bad entry fails the whole parse, so a partly
  // decoded chain is never handed on.
  for (const nlohmann::json& entry : *it) {
    if (!entry.is_string()) return base::New("a \"chain\" entry is not a base64 text");
    auto der = base::Base64Decode(entry.get<std::string>());
    if (!der.ok()) return base::Errorf("\"chain\": %w", der.error());
    out.Chain.push_back(std::move(*der));
  }
  return out;
}

base::Result<std::shared_ptr<Client>> Client::New(std::string_view baseURL,
                                                  const std::vector<Option>& options) {
  auto base = x509::URL::Parse(baseURL);
  if (!base.ok()) return base::Errorf("failed parsing attestation CA base URL: %w", base.error());
  Options o;
  // Options run in the order given and share one record, so a later one can overwrite what an
  // earlier one set. The first error stops the loop before a transport is made.
  for (const Option& opt : options) {
    if (base::Error err = opt(o))
      return base::Errorf("failed applying option to attestation client: %w", err);
  }
  auto tls = std::make_shared<tlsutil::Config>();
  tls->root_cas = o.rootCAs;
  // The platform's usual connection settings, with the proxies of the
  // environment; each request, reply body included, within 10 seconds.
  httpware::TransportOptions t{.tls = tls,
                               .insecure_skip_verify = o.insecure,
                               .timeout = kRequestTimeout,
                               .connect_timeout = std::chrono::seconds(30),
                               .idle_timeout = std::chrono::seconds(90),
                               .max_idle_connections = 100};
  // The constructor is private, which std::make_shared could not reach, hence the plain new inside
  // a member function.
  return std::shared_ptr<Client>(new Client(std::move(*base), httpware::NewTransport(std::move(t))));
}

std::string Client::endpoint(std::string_view element) const {
  // Works on a copy, since base_ is shared by calls that may run at the same time and must stay
  // the plain base for the next endpoint.
  x509::URL u = base_;
  std::string path = base::JoinPath(u.Path, element);
  // With a base path of "/v1" the element "attest" gives "/v1/attest". Should the join yield a
  // relative path such as "attest", the slash is put in front so that host and path stay apart in
  // the URL.
  if (path.empty() || path[0] != '/') path = "/" + path;
  u.Path = path;
  return u.String();
}

base::Result<httpware::Response> Client::post(const base::Context& ctx, const std::string& url,
                                              const std::string& body) const {
  httpware::Request req;
  req.ctx = ctx;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers["User-Agent"] = {kUserAgent};
  std::string id;
  // The caller's id wins, and an empty one counts as none. If generating a random id fails as
  // well, id stays empty and the request is sent anyway: the id is no reason to fail an
  // attestation.
  if (const std::string* v = ctx.Value(kRequestIDKey); v && !v->empty()) {
    id = *v;
  } else if (auto uuid = randutil::UUIDv4(); uuid.ok()) {
    id = *uuid;
  }
  req.headers["X-Request-Id"] = {id};
  // An empty value keeps the transport from adding a type of its own; the
  // length goes as Content-Length.
  req.headers["Content-Type"] = {""};
  // Answers carry a credential challenge or a chain: small.
  req.max_body = 4 << 20;
  // The HTTP status is not judged here; attest and secret check it themselves so their errors can
  // name the URL.
  return transport_->RoundTrip(req);
}

base::Result<attestationResponse> Client::attest(const base::Context& ctx,
                                                 const attestationRequest& req) const {
  std::string body = base::DumpJSON(ToJSON(req));
  std::string url = endpoint("attest");
  auto resp = post(ctx, url, body);
  if (!resp.ok())
    return base::Errorf("failed performing attestation request with Attestation CA %q: %w", url,
                        resp.error());
  // Checked before parsing, so that an error page in some other format is reported by its status
  // and not as a decoding failure. Anything below 400 goes on to the parser.
  if (resp->status >= 400)
    return base::Errorf("POST %q failed with HTTP status %q", url, resp->status_text);
  auto out = ParseAttestationResponse(resp->body);
  if (!out.ok()) return base::Errorf("failed decoding attestation response: %w", out.error());
  return out;
}

base::Result<secretResponse> Client::secret(const base::Context& ctx,
                                            const secretRequest& req) const {
  std::string body = base::DumpJSON(ToJSON(req));
  std::string url = endpoint("secret");
  auto resp = post(ctx, url, body);
  if (!resp.ok())
    return base::Errorf("failed performing secret request with attestation CA %q: %w", url,
                        resp.error());
  if (resp->status >= 400)
    return base::Errorf("POST %q failed with HTTP status %q", url, resp->status_text);
  auto out = ParseSecretResponse(resp->body);
  if (!out.ok()) return base::Errorf("failed decoding secret response: %w", out.error());
  return out;
}

base::Result<std::vector<attest::Certificate>> Client::Attest(const base::Context& ctx,
                                                              tpm::TPM& t, const tpm::EK& ek,
                                                              AttestationKey& ak) {
  auto info = t.Info(ctx);
  if (!info.ok()) return base::Errorf("failed retrieving info from TPM: %w", info.error());
  // Both reads from the TPM side come before the first request, so a failure there leaves the CA
  // uncontacted.
  auto params = ak.AttestationParameters(ctx);
  if (!params.ok())
    return base::Errorf("failed getting AK attestation parameters: %w", params.error());

  attestationRequest req;
  // The manufacturer goes out as its numeric ID in decimal text, not as a name: an ID of 0x100 is
  // sent as "256". The firmware version below joins two numbers, so major 7 and minor 2 become
  // "7.2".
  req.TPMInfo.Manufacturer = std::to_string(static_cast<uint32_t>(info->Manufacturer.ID));
  req.TPMInfo.Model = info->VendorInfo;
  req.TPMInfo.FirmwareVersion =
      base::Sprintf("%d.%d", info->FirmwareVersion.Major, info->FirmwareVersion.Minor);
  // An EK without a public key becomes an ordinary error result here, so that MarshalPKIX is not
  // called on it and both cases share the check below.
  auto ekDER = ek.Public() ? ek.Public().MarshalPKIX()
                           : base::Result<Bytes>(base::New("the EK has no public key"));
  if (!ekDER.ok())
    return base::Errorf("failed attesting AK: %w",
                        base::Errorf("failed marshaling public key: %w", ekDER.error()));
  req.EK = std::move(*ekDER);
  // The EK certificate is optional. Without one EKCerts stays empty, ToJSON drops "ekCerts", and
  // the CA receives the public key alone.
  if (ek.Certificate()) {
    auto der = tlsutil::CertificateDER(ek.Certificate().get());
    if (!der.ok())
      return base::Errorf("failed attesting AK: %w",
                          base::Errorf("failed marshaling attestation request: %w", der.error()));
    req.EKCerts.push_back(std::move(*der));
  }
  req.Params = std::move(*params);
  auto challenge = attest(ctx, req);
  if (!challenge.ok()) return base::Errorf("failed attesting AK: %w", challenge.error());

  // The challenge answers the parameters sent above, so it must go to the same ak that supplied
  // them.
  auto secretBytes = ak.ActivateCredential(
      ctx, attest::EncryptedCredential{challenge->Credential, challenge->Secret});
  if (!secretBytes.ok())
    return base::Errorf("failed activating credential: %w", secretBytes.error());

  auto chain = secret(ctx, secretRequest{std::move(*secretBytes)});
  if (!chain.ok()) return base::Errorf("failed validating secret: %w", chain.error());

  std::vector<attest::Certificate> out;
  // The order of the answer is kept, so leaf first depends on the CA sending it that way. A single
  // certificate that does not parse fails the call, and those already parsed are dropped.
  for (const Bytes& der : chain->Chain) {
    auto cert = tlsutil::ParseCertificateDER(der);
    if (!cert.ok()) return base::Errorf("failed parsing certificate: %w", cert.error());
    out.push_back(std::move(*cert));
  }
  return out;
}

base::Result<std::vector<attest::Certificate>> Client::Attest(const base::Context& ctx,
                                                              tpm::TPM& t, const tpm::EK& ek,
                                                              tpm::AK& ak) {
  HandleAK key(ak);
  // The cast names the AttestationKey overload above, which does the work, so the call cannot come
  // back to this one.
  return Attest(ctx, t, ek, static_cast<AttestationKey&>(key));
}

}  // namespace klev::attestation
