/*
 * Holds the OIDC and DPoP options of a provisioner, from JSON text to per-device use. FromJSON
 * reads members and checks their JSON types; Validate then requires both parts, parses the key and
 * compiles the templates. After that, EvaluateTarget renders a target for a device and Transform
 * reshapes token claims. Before validation EvaluateTarget fails, while Transform hands the claims
 * back unchanged. GetVerifier builds the token verifier on first use and keeps it under a mutex.
 */
#include "certificates/authority/provisioner/wire/wire.h"

#include <algorithm>
#include <cctype>

#include "base/base64.h"
#include "base/fold.h"
#include "base/format.h"
#include "base/json.h"
#include "crypto/pemutil/pemutil.h"
#include "crypto/x509/url.h"
#include "crypto/x509util/templates.h"
#include "text/texttemplate/value.h"

namespace klev::provisionerwire {

namespace {

// The member of an object whose key equals name in any letter case (an
// exact match first); null when absent.
const JSON* Find(const JSON& j, std::string_view name) {
  if (!j.is_object()) return nullptr;
  // The exact key wins over one that differs in case: with both "clientid" and "clientId" present,
  // a search for "clientId" takes the latter.
  if (auto it = j.find(std::string(name)); it != j.end()) return &*it;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if (base::EqualFoldASCII(k, name)) return &*it;
  }
  return nullptr;
}

// An absent or null member is no error and leaves out as it was, so the caller's default survives.
// Required members are checked later, by Validate.
base::Error Text(const JSON& j, std::string_view key, std::string& out) {
  const JSON* v = Find(j, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return base::Errorf("json: %s must be a string", key);
  out = v->get<std::string>();
  return {};
}

base::Error Texts(const JSON& j, std::string_view key, std::vector<std::string>& out) {
  const JSON* v = Find(j, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return base::Errorf("json: %s must be a list of strings", key);
  // Collected apart, so that a wrong element halfway through leaves out untouched.
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) return base::Errorf("json: %s must be a list of strings", key);
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

base::Error Object(const JSON& j, std::string_view what) {
  if (!j.is_object()) return base::Errorf("json: %s must be an object", what);
  return {};
}

// Reads without judging completeness: a missing "provider" leaves Provider unset for
// validateAndInitialize to refuse, and a missing "config" makes GetVerifier use an empty Config.
base::Result<std::shared_ptr<OIDCOptions>> ReadOIDC(const JSON& j) {
  KLEV_TRY(Object(j, "oidc"));
  auto o = std::make_shared<OIDCOptions>();
  if (const JSON* p = Find(j, "provider"); p && !p->is_null()) {
    KLEV_TRY(Object(*p, "provider"));
    // Filled in full before it is assigned, so an error in one member does not leave a half-read
    // provider.
    Provider pr;
    KLEV_TRY(Text(*p, "discoveryBaseUrl", pr.DiscoveryBaseURL));
    KLEV_TRY(Text(*p, "issuerUrl", pr.IssuerURL));
    KLEV_TRY(Text(*p, "authorizationUrl", pr.AuthURL));
    KLEV_TRY(Text(*p, "tokenUrl", pr.TokenURL));
    KLEV_TRY(Text(*p, "jwksUrl", pr.JWKSURL));
    KLEV_TRY(Text(*p, "userInfoUrl", pr.UserInfoURL));
    KLEV_TRY(Texts(*p, "signatureAlgorithms", pr.Algorithms));
    o->Provider = std::move(pr);
  }
  if (const JSON* c = Find(j, "config"); c && !c->is_null()) {
    KLEV_TRY(Object(*c, "config"));
    provisionerwire::Config cfg;
    KLEV_TRY(Text(*c, "clientId", cfg.ClientID));
    KLEV_TRY(Texts(*c, "signatureAlgorithms", cfg.SignatureAlgorithms));
    o->Config = std::move(cfg);
  }
  KLEV_TRY(Text(j, "transform", o->TransformTemplate));
  return o;
}

// The "key" text is base64 around the key's own encoding. It is unwrapped here, and the bytes are
// parsed as a key in validateAndInitialize.
base::Result<std::shared_ptr<DPOPOptions>> ReadDPOP(const JSON& j) {
  KLEV_TRY(Object(j, "dpop"));
  auto o = std::make_shared<DPOPOptions>();
  std::string key;
  KLEV_TRY(Text(j, "key", key));
  if (!key.empty()) {
    auto bytes = base::Base64Decode(key);
    if (!bytes.ok()) return base::Errorf("json: key: %w", bytes.error());
    o->SigningKey = std::move(*bytes);
  }
  KLEV_TRY(Text(j, "target", o->Target));
  return o;
}

// The data of both target templates: they reach the device as {{ .DeviceID }}.
texttemplate::Value DeviceData(const std::string& deviceID) {
  JSON j = JSON::object();
  j["DeviceID"] = deviceID;
  return texttemplate::FromJSON(j);
}

}  // namespace

// A part that is absent or null stays a null pointer. That is accepted here and refused by
// Validate.
base::Result<std::shared_ptr<Options>> Options::FromJSON(const std::optional<JSON>& oidc,
                                                         const std::optional<JSON>& dpop) {
  auto o = std::make_shared<Options>();
  if (oidc && !oidc->is_null()) {
    KLEV_ASSIGN_OR_RETURN(o->OIDC, ReadOIDC(*oidc));
  }
  if (dpop && !dpop->is_null()) {
    KLEV_ASSIGN_OR_RETURN(o->DPOP, ReadDPOP(*dpop));
  }
  return o;
}

base::Error Options::Validate() { return provisionerwire::Validate(this); }

// Stops at the first problem, OIDC before DPoP. The OIDC part therefore stays initialized when the
// DPoP part fails.
base::Error Validate(Options* o) {
  if (!o || !o->OIDC) return base::New("no OIDC options available");
  if (auto err = o->OIDC->validateAndInitialize())
    return base::Errorf("failed initializing OIDC options: %w", err);
  if (!o->DPOP) return base::New("no DPoP options available");
  if (auto err = o->DPOP->validateAndInitialize())
    return base::Errorf("failed initializing DPoP options: %w", err);
  return {};
}

base::Error OIDCOptions::validateAndInitialize() {
  if (!Provider) return base::New("provider not set");
  if (Provider->IssuerURL.empty() && Provider->DiscoveryBaseURL.empty())
    return base::New("either OIDC discovery or issuer URL must be set");
  // With a discovery URL the endpoints come from discovery in GetVerifier, so no fixed
  // configuration is built and the issuer URL is not parsed here.
  if (Provider->DiscoveryBaseURL.empty()) {
    auto issuer = x509::URL::Parse(Provider->IssuerURL);
    if (!issuer.ok())
      return base::Errorf("failed creationg OIDC provider config: %w",
                          base::Errorf("failed parsing issuer URL: %w", issuer.error()));
    // The issuer's query and fragment may carry template text for the target; the provider needs
    // the bare issuer. "…/dex?id={{ .DeviceID }}" becomes "…/dex". ForceQuery is reset too, or a
    // lone "?" could remain.
    issuer->RawQuery.clear();
    issuer->ForceQuery = false;
    issuer->Fragment.clear();
    issuer->HasFragment = false;
    providerConfig_ = ProviderConfig{
        .IssuerURL = issuer->String(),
        .AuthURL = Provider->AuthURL,
        .TokenURL = Provider->TokenURL,
        .UserInfoURL = Provider->UserInfoURL,
        .JWKSURL = Provider->JWKSURL,
        .Algorithms = Provider->Algorithms,
    };
  }
  // Parses the issuer URL as written, with its query, because EvaluateTarget fills in the device
  // there: "…/dex?id={{ .DeviceID }}" gives "…/dex?id=d1" for device "d1".
  auto target = texttemplate::Template::Parse("DeviceID", Provider->IssuerURL);
  if (!target.ok()) return base::Errorf("failed parsing OIDC template: %w", target.error());
  // The default keeps the two display claims; each is written as a JSON
  // text so that a claim's own quotes cannot add members.
  std::string transform = TransformTemplate.empty()
                              ? R"({"name": {{ toJson .name }}, "preferred_username": {{ toJson .preferred_username }}})"
                              : TransformTemplate;
  auto tr = texttemplate::Template::Parse("transform", transform, x509util::GetFuncMap());
  if (!tr.ok())
    return base::Errorf("failed parsing OIDC transformation template: %w", tr.error());
  // Stored after both have parsed, so a bad transform does not leave a new target beside an old
  // transform.
  target_ = std::move(*target);
  transform_ = std::move(*tr);
  return {};
}

base::Result<std::string> OIDCOptions::EvaluateTarget(const std::string& deviceID) const {
  if (!target_) return base::New("failed executing OIDC template: options are not validated");
  auto out = target_->Execute(DeviceData(deviceID));
  if (!out.ok()) return base::Errorf("failed executing OIDC template: %w", out.error());
  return out;
}

// Renders the claims through the template, parses the result as JSON and fills in the claims that
// the template left out.
base::Result<JSON> OIDCOptions::Transform(const JSON& claims) const {
  // With no template, or nothing to transform, the claims pass through unchanged.
  if (!transform_ || claims.is_null() || (claims.is_object() && claims.empty())) return claims;
  auto rendered = transform_->Execute(texttemplate::FromJSON(claims));
  if (!rendered.ok())
    return base::Errorf("failed executing OIDC transformation: %w", rendered.error());
  // The rendered text carries the token's claims.
  auto parsed = base::ParseJSON<JSON>(*rendered, {.invalid = "invalid JSON"});
  if (!parsed.ok())
    return base::Errorf("failed unmarshaling transformed OIDC token: %w", parsed.error());
  JSON out = std::move(parsed).value();
  // Needed before the merge below, which adds members by key; a list or a plain string cannot take
  // them.
  if (!out.is_object())
    return base::Errorf("failed unmarshaling transformed OIDC token: %w",
                        base::New("the result is not a JSON object"));
  // The template's members win and the missing ones are copied. Claims {"name":"A","sub":"1"} with
  // a result of {"name":"B"} give {"name":"B","sub":"1"}.
  if (claims.is_object())
    for (auto it = claims.begin(); it != claims.end(); ++it)
      if (!out.contains(it.key())) out[it.key()] = it.value();
  return out;
}

// Builds the provider once, then the verifier from it, and returns the kept verifier on later
// calls.
base::Result<std::shared_ptr<IDTokenVerifier>> OIDCOptions::GetVerifier(const base::Context& ctx) {
  // Held during discovery as well, so callers arriving meanwhile wait and then use the same
  // verifier instead of starting their own discovery.
  std::lock_guard lock(mu_);
  if (verifier_) return verifier_;
  if (!provider_) {
    if (Provider && !Provider->DiscoveryBaseURL.empty()) {
      if (!client_)
        return base::Errorf("failed creating new OIDC provider using discovery: %w",
                            base::New("no OpenID Connect client"));
      // A failure is returned without being stored, so the next call runs discovery again.
      auto p = client_->Discover(ctx, Provider->DiscoveryBaseURL);
      if (!p.ok())
        return base::Errorf("failed creating new OIDC provider using discovery: %w", p.error());
      provider_ = *p;
    } else if (providerConfig_ && client_) {
      // Say why there is none; the next call tries again.
      auto p = client_->FromConfig(*providerConfig_);
      if (!p.ok()) return base::Errorf("no OIDC provider available: %w", p.error());
      provider_ = *p;
    }
  }
  // Reached without a provider when there is no discovery URL and either the fixed configuration,
  // which validation sets, or the client is absent.
  if (!provider_) return base::New("no OIDC provider available");
  // The member Config hides the type of that name here, hence the qualified name for the empty
  // default.
  verifier_ = provider_->Verifier(Config ? *Config : provisionerwire::Config{});
  return verifier_;
}

// Parses the signing key and the target template, and stores the two together once both are good.
base::Error DPOPOptions::validateAndInitialize() {
  auto key = pemutil::ParseKey(
      std::string_view(reinterpret_cast<const char*>(SigningKey.data()), SigningKey.size()));
  if (!key.ok()) return base::Errorf("failed parsing key: %w", key.error());
  auto target = texttemplate::Template::Parse("DeviceID", Target);
  if (!target.ok()) return base::Errorf("failed parsing DPoP template: %w", target.error());
  key_ = std::move(*key);
  target_ = std::move(*target);
  return {};
}

base::Result<std::string> DPOPOptions::EvaluateTarget(const std::string& deviceID) const {
  // Refused before rendering, since an empty id would yield a target that names no device.
  // OIDCOptions::EvaluateTarget has no such check.
  if (deviceID.empty()) return base::New("deviceID must not be empty");
  if (!target_) return base::New("failed executing DPoP template: options are not validated");
  auto out = target_->Execute(DeviceData(deviceID));
  if (!out.ok()) return base::Errorf("failed executing DPoP template: %w", out.error());
  return out;
}

}  // namespace klev::provisionerwire
