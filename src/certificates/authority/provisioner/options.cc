/*
 * Converts the options of a provisioner to and from JSON, validates webhooks, and turns a
 * configured template into the certificate options of a signing request. The decoders work on a
 * copy of the target and assign it at the end, so a failed decode leaves the record unchanged; a
 * JSON null changes nothing, and absent keys keep their earlier values. Template data is kept as
 * raw JSON text from decoding until CustomTemplateOptions parses and merges it. That function
 * returns a callback which owns copies of all it needs and builds fresh template data on each
 * call.
 */
#include "certificates/authority/provisioner/options.h"

#include <cctype>

#include "base/format.h"
#include "cli-utils/klev/klev.h"
#include "corvanet/provisioners.pb.h"
#include "crypto/jose/jose.h"
#include "crypto/x509/url.h"
#include "rpc/schema/enum.h"
#include "text/texttemplate/value.h"

namespace klev::provisioner {

namespace jsonutil = x509util::jsonutil;

namespace {

// Raw JSON text as a JSON value; an unreadable text is an error.
base::Result<JSON> RawValue(const std::string& raw, std::string_view what) {
  // The text is parsed again so that it nests as a JSON value and not as a quoted string. The name
  // in what only completes the error message.
  auto j = jsonutil::Parse(raw);
  if (!j.ok()) return base::Errorf("json: error calling MarshalJSON for %s: %w", what, j.error());
  return std::move(*j);
}

base::Error ReadRaw(const JSON& obj, const char* key, std::string& out) {
  const JSON* v = jsonutil::Field(obj, key);
  if (!v) return {};
  // The value is stored as text, so a JSON null becomes the four characters "null";
  // CustomTemplateOptions tests for exactly that. An absent key leaves out as it was.
  out = v->dump();
  return {};
}

base::Error ReadText(const JSON& obj, const char* record, const char* key, std::string& out) {
  const JSON* v = jsonutil::Field(obj, key);
  if (!v) return {};
  return jsonutil::ReadString(*v, out, record, key);
}

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  // Blank input has to leave here, because substr with npos as its start would throw.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// A copy of the data whose top-level map and Insecure map are its own, so
// that one rendering's request and user data do not reach another's.
x509util::TemplateData CopyData(const x509util::TemplateData& data) {
  x509util::TemplateData out;
  const texttemplate::Value& v = data.value();
  // Data that holds no map yields an empty result, since AsMap below needs one.
  if (!v.IsMap()) return out;
  for (const auto& [key, value] : v.AsMap().entries) {
    // Only an Insecure map of the template data's own kind is rebuilt; another value under that
    // key is passed on as it is, like the remaining entries.
    if (key == "Insecure" && value.IsMap() && value.AsMap().kind == &x509util::kTemplateDataKind) {
      texttemplate::Value insecure = texttemplate::Value::MakeMap(&x509util::kTemplateDataKind);
      insecure.MutableMap().entries = value.AsMap().entries;
      out.Set(key, insecure);
      continue;
    }
    out.Set(key, value);
  }
  return out;
}

}  // namespace

// --- webhooks ----------------------------------------------------------

base::Error Webhook::Validate() {
  // The first failing check decides the message, and the order matters to the code as well: u may
  // be read only after the parse has succeeded.
  if (Name.empty()) return base::New("webhook name is required");
  auto u = x509::URL::Parse(URL);
  if (!u.ok() || u->Host.empty()) return base::New("webhook url is invalid");
  if (u->Scheme != "https") return base::New("webhook url must use https");
  if (u->HasUser) return base::New("webhook url may not contain username or password");
  if (Kind.empty()) return base::New("webhook kind is required");
  // The kind is upper-cased in the record itself, so Validate changes the webhook: "abc" stays
  // "ABC" afterwards. The cast to unsigned char is needed because toupper is undefined for
  // negative values.
  for (auto& c : Kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The accepted kinds are the names of the protobuf enum, so a value added there is accepted here
  // without a change. NO_KIND is such a name too and is excluded separately.
  const auto& kinds = schema::EnumValues<::corvanet::Webhook_Kind>();
  if (!kinds.contains(Kind) ||
      Kind == schema::EnumString(::corvanet::Webhook_Kind_NO_KIND))
    return base::New("webhook kind is invalid");
  return {};
}

JSON MarshalJSON(const Webhook& w) {
  JSON j = JSON::object();
  j["id"] = w.ID;
  j["name"] = w.Name;
  j["url"] = w.URL;
  j["kind"] = w.Kind;
  // Written only when true, unlike the other members, which appear even when empty.
  if (w.DisableTLSClientAuth) j["disableTLSClientAuth"] = true;
  j["certType"] = w.CertType;
  return j;
}

base::Error UnmarshalJSON(const JSON& j, Webhook& w) {
  if (j.is_null()) return {};
  if (!j.is_object()) return jsonutil::TypeError(j, "provisioner.Webhook");
  Webhook out = w;
  KLEV_TRY(ReadText(j, "Webhook", "id", out.ID));
  KLEV_TRY(ReadText(j, "Webhook", "name", out.Name));
  KLEV_TRY(ReadText(j, "Webhook", "url", out.URL));
  KLEV_TRY(ReadText(j, "Webhook", "kind", out.Kind));
  if (const JSON* v = jsonutil::Field(j, "disableTLSClientAuth"))
    KLEV_TRY(jsonutil::ReadBool(*v, out.DisableTLSClientAuth, "Webhook", "disableTLSClientAuth"));
  KLEV_TRY(ReadText(j, "Webhook", "certType", out.CertType));
  w = std::move(out);
  return {};
}

// --- X.509 and SSH options ----------------------------------------------

bool HasTemplate(const X509Options* o) { return o != nullptr && o->HasTemplate(); }
// Without options wildcard names are allowed; once a record exists, its own flag decides.
bool AreWildcardNamesAllowed(const X509Options* o) { return o == nullptr || o->AllowWildcardNames; }
const authpolicy::X509NameOptions* GetAllowedNameOptions(const X509Options* o) {
  // The pointer leads into *o, so it is valid only while that record lives and keeps its
  // AllowedNames. The accessors below follow the same rule, and null means that no such names are
  // configured.
  return o && o->AllowedNames ? &*o->AllowedNames : nullptr;
}
const authpolicy::X509NameOptions* GetDeniedNameOptions(const X509Options* o) {
  return o && o->DeniedNames ? &*o->DeniedNames : nullptr;
}

bool HasTemplate(const SSHOptions* o) { return o != nullptr && o->HasTemplate(); }
const authpolicy::SSHNameOptions* GetAllowedUserNameOptions(const SSHOptions* o) {
  return o && o->User ? o->User->GetAllowedNameOptions() : nullptr;
}
const authpolicy::SSHNameOptions* GetDeniedUserNameOptions(const SSHOptions* o) {
  return o && o->User ? o->User->GetDeniedNameOptions() : nullptr;
}
const authpolicy::SSHNameOptions* GetAllowedHostNameOptions(const SSHOptions* o) {
  return o && o->Host ? o->Host->GetAllowedNameOptions() : nullptr;
}
const authpolicy::SSHNameOptions* GetDeniedHostNameOptions(const SSHOptions* o) {
  return o && o->Host ? o->Host->GetDeniedNameOptions() : nullptr;
}

namespace {

template <class T>
base::Result<JSON> MarshalTemplateOptions(const T& o, std::string_view what) {
  // Only the three template members pass through JSON; the name rules of the records are neither
  // written here nor read by UnmarshalTemplateOptions. Template data that does not parse fails the
  // whole record.
  JSON j = JSON::object();
  if (!o.Template.empty()) j["template"] = o.Template;
  if (!o.TemplateFile.empty()) j["templateFile"] = o.TemplateFile;
  if (!o.TemplateData.empty()) {
    KLEV_ASSIGN_OR_RETURN(j["templateData"], RawValue(o.TemplateData, what));
  }
  return j;
}

template <class T>
base::Error UnmarshalTemplateOptions(const JSON& j, T& o, const char* type, const char* record) {
  if (j.is_null()) return {};
  if (!j.is_object()) return jsonutil::TypeError(j, type);
  // The two names serve different messages: type describes a value that is no object, record a
  // member of the wrong type.
  T out = o;
  KLEV_TRY(ReadText(j, record, "template", out.Template));
  KLEV_TRY(ReadText(j, record, "templateFile", out.TemplateFile));
  KLEV_TRY(ReadRaw(j, "templateData", out.TemplateData));
  o = std::move(out);
  return {};
}

}  // namespace

base::Result<JSON> MarshalJSON(const X509Options& o) {
  return MarshalTemplateOptions(o, "json.RawMessage");
}
base::Result<JSON> MarshalJSON(const SSHOptions& o) {
  return MarshalTemplateOptions(o, "json.RawMessage");
}
base::Error UnmarshalJSON(const JSON& j, X509Options& o) {
  return UnmarshalTemplateOptions(j, o, "provisioner.X509Options", "X509Options");
}
base::Error UnmarshalJSON(const JSON& j, SSHOptions& o) {
  return UnmarshalTemplateOptions(j, o, "provisioner.SSHOptions", "SSHOptions");
}

// --- Wire options and the whole record ---------------------------------------

JSON MarshalJSON(const WireOptions& w) {
  JSON j = JSON::object();
  // Both members are held as JSON objects and written back without interpretation.
  if (w.OIDC) j["oidc"] = *w.OIDC;
  if (w.DPOP) j["dpop"] = *w.DPOP;
  return j;
}

base::Error UnmarshalJSON(const JSON& j, WireOptions& w) {
  if (j.is_null()) return {};
  if (!j.is_object()) return jsonutil::TypeError(j, "wire.Options");
  WireOptions out = w;
  for (auto [key, member] : {std::pair{"oidc", &out.OIDC}, std::pair{"dpop", &out.DPOP}}) {
    const JSON* v = jsonutil::Field(j, key);
    // A null member counts as absent and keeps the earlier value.
    if (!v || v->is_null()) continue;
    // The key is a C string, so the comparison goes through string_view: plain == would compare
    // addresses and not text.
    if (!v->is_object())
      return jsonutil::FieldTypeError(*v, "Options", key, key == std::string_view("oidc")
                                                              ? "wire.OIDCOptions"
                                                              : "wire.DPOPOptions");
    *member = *v;
  }
  w = std::move(out);
  return {};
}

const X509Options* GetX509Options(const Options* o) { return o && o->X509 ? &*o->X509 : nullptr; }
const SSHOptions* GetSSHOptions(const Options* o) { return o && o->SSH ? &*o->SSH : nullptr; }
// The returned vector is a copy, but its entries are shared with the record, and an entry can be
// null if the JSON list contained null.
std::vector<std::shared_ptr<Webhook>> GetWebhooks(const Options* o) {
  return o ? o->Webhooks : std::vector<std::shared_ptr<Webhook>>{};
}
base::Result<const WireOptions*> GetWireOptions(const Options* o) {
  // Here absence is an error, not a null result, so a successful result points to a real record.
  if (o == nullptr) return base::New("no options available");
  if (!o->Wire) return base::New("no Wire options available");
  return &*o->Wire;
}

base::Result<JSON> MarshalJSON(const Options& o) {
  JSON j = JSON::object();
  if (o.X509) {
    KLEV_ASSIGN_OR_RETURN(j["x509"], MarshalJSON(*o.X509));
  }
  if (o.SSH) {
    KLEV_ASSIGN_OR_RETURN(j["ssh"], MarshalJSON(*o.SSH));
  }
  if (!o.Webhooks.empty()) {
    JSON hooks = JSON::array();
    // A null entry is written as null, which the decoder turns back into a null entry, so
    // positions in the list survive a round trip.
    for (const auto& w : o.Webhooks) hooks.push_back(w ? MarshalJSON(*w) : JSON(nullptr));
    j["webhooks"] = std::move(hooks);
  }
  if (o.Wire) j["wire"] = MarshalJSON(*o.Wire);
  return j;
}

base::Error UnmarshalJSON(const JSON& j, Options& o) {
  if (j.is_null()) return {};
  if (!j.is_object()) return jsonutil::TypeError(j, "provisioner.Options");
  Options out = o;
  if (const JSON* v = jsonutil::Field(j, "x509"); v && !v->is_null()) {
    // Decoding starts from the existing member, so nested keys merge: a record with template "a"
    // that reads {"x509": {"templateFile": "f"}} ends up with both.
    X509Options x = out.X509.value_or(X509Options{});
    KLEV_TRY(UnmarshalJSON(*v, x));
    out.X509 = std::move(x);
  }
  if (const JSON* v = jsonutil::Field(j, "ssh"); v && !v->is_null()) {
    SSHOptions s = out.SSH.value_or(SSHOptions{});
    KLEV_TRY(UnmarshalJSON(*v, s));
    out.SSH = std::move(s);
  }
  // The list does not merge like the other members. An absent key keeps it, null empties it, and
  // an array replaces it with newly made webhooks that take nothing from the old ones.
  if (const JSON* v = jsonutil::Field(j, "webhooks")) {
    if (v->is_null()) {
      out.Webhooks.clear();
    } else if (!v->is_array()) {
      return jsonutil::FieldTypeError(*v, "Options", "webhooks", "[]*provisioner.Webhook");
    } else {
      std::vector<std::shared_ptr<Webhook>> hooks;
      for (const auto& e : *v) {
        if (e.is_null()) {
          hooks.push_back(nullptr);
          continue;
        }
        auto w = std::make_shared<Webhook>();
        KLEV_TRY(UnmarshalJSON(e, *w));
        hooks.push_back(std::move(w));
      }
      out.Webhooks = std::move(hooks);
    }
  }
  if (const JSON* v = jsonutil::Field(j, "wire"); v && !v->is_null()) {
    WireOptions w = out.Wire.value_or(WireOptions{});
    KLEV_TRY(UnmarshalJSON(*v, w));
    out.Wire = std::move(w);
  }
  o = std::move(out);
  return {};
}

// --- templates ---------------------------------------------------------

base::Result<std::shared_ptr<CertificateOptions>> CustomTemplateOptions(
    const Options* o, const x509util::TemplateData* data, std::string defaultTemplate) {
  x509util::TemplateData merged = data ? *data : x509util::TemplateData();
  const X509Options* x = GetX509Options(o);
  // The "null" text is what a JSON null leaves behind after decoding, and it means no data.
  if (x && !x->TemplateData.empty() && x->TemplateData != "null") {
    auto extra = x509util::TemplateData::FromJSON(x->TemplateData);
    if (!extra.ok()) return base::Errorf("error unmarshaling template data: %w", extra.error());
    // The configured entries are set after the caller's, so they win where both have the same key.
    // This happens before the template is chosen, so they reach the default template as well.
    for (const auto& [key, value] : extra->value().AsMap().entries) merged.Set(key, value);
  }
  std::optional<X509Options> own;
  // The options are copied, because the callback may run after the record behind o is gone.
  if (HasTemplate(x)) own = *x;
  auto fn = [merged, own, defaultTemplate = std::move(defaultTemplate)](
                const SignOptions& so) -> std::vector<x509util::Option> {
    // Each call works on its own copy; the user data set below would otherwise remain for the next
    // request.
    x509util::TemplateData data = CopyData(merged);
    // With no template configured the default one is used, and the template data of the request is
    // not read.
    if (!own) return {x509util::WithTemplate(defaultTemplate, data)};
    if (!so.TemplateData.empty()) {
      auto user = texttemplate::ParseJSON(so.TemplateData);
      // User data that does not parse, or is no map, becomes an empty map and does not fail the
      // request.
      data.SetUserData(user.ok() && user->IsMap() ? *user : texttemplate::Value::MakeMap());
    }
    // An inline template wins over a file. Text that begins with "{" after trimming, "{{"
    // included, is taken literally and the rest as base64; the two cannot be confused, because "{"
    // is not in the base64 alphabet.
    if (!own->Template.empty()) {
      std::string text = TrimSpace(own->Template);
      if (text.starts_with("{")) return {x509util::WithTemplate(std::move(text), data)};
      return {x509util::WithTemplateBase64(std::move(text), data)};
    }
    return {x509util::WithTemplateFile(cliutils::Abs(own->TemplateFile), data)};
  };
  return std::shared_ptr<CertificateOptions>(std::make_shared<certificateOptionsFunc>(fn));
}

base::Result<std::map<std::string, JSON>> unsafeParseSigned(std::string_view token) {
  // The signature is not checked, so the claims are only what the sender wrote and nothing may be
  // authorised on them alone.
  KLEV_ASSIGN_OR_RETURN(jose::JSONWebSignature jws, jose::ParseSigned(token));
  auto payload = jsonutil::Parse(jws.UnsafePayloadWithoutVerification());
  if (!payload.ok()) return payload.error();
  // A payload can be valid JSON without being an object, such as [1], and has no claims to return
  // then.
  if (!payload->is_object())
    return jsonutil::TypeError(*payload, "map[string]interface {}");
  std::map<std::string, JSON> claims;
  for (auto it = payload->begin(); it != payload->end(); ++it) claims[it.key()] = it.value();
  return claims;
}

}  // namespace klev::provisioner
