/*
 * Builds the data that SSH certificate templates see and renders the templates into a certificate
 * document. TemplateData keeps a map whose kind marks it as template data, while extensions,
 * options and webhooks sit in plain maps without a kind. The request is wrapped in records that
 * expose its fields by name and stored under Insecure. The options built here do their work when
 * called: they obtain the text, parse it, add the request to the data and execute the template.
 */
#include "crypto/sshutil/templates.h"

#include "base/file.h"
#include "base/format.h"
#include "base/jsonescape.h"
#include "text/texttemplate/template.h"

namespace klev::sshutil {

// Maps are matched by the address of this object, not by its name, so a second object with the
// same text would count as a different kind.
const texttemplate::MapKind kTemplateDataKind{"sshutil.TemplateData"};

namespace {

// An SSH public key as templates see it.
class KeyRecord final : public texttemplate::Record {
 public:
  explicit KeyRecord(PublicKey key) : key_(std::move(key)) {}
  // A false result means the field is unknown. The comma expression assigns the value first and
  // then returns true.
  bool Field(std::string_view name, Value& out) const override {
    if (name == "Type") return out = Value(key_.type), true;
    return false;
  }
  std::string TypeName() const override {
    if (key_.type == "ssh-rsa") return "*ssh.rsaPublicKey";
    if (key_.type == "ssh-dss") return "*ssh.dsaPublicKey";
    if (key_.type == "ssh-ed25519") return "ssh.ed25519PublicKey";
    // rfind with position 0 tests for a prefix. The sk-ecdsa type also contains this text, but at
    // index 3, so it passes on to its own line below.
    if (key_.type.rfind("ecdsa-sha2-", 0) == 0) return "*ssh.ecdsaPublicKey";
    if (key_.type == "sk-ssh-ed25519@openssh.com") return "*ssh.skEd25519PublicKey";
    if (key_.type == "sk-ecdsa-sha2-nistp256@openssh.com") return "*ssh.skECDSAPublicKey";
    return "ssh.PublicKey";
  }
  // The JSON form is one string, the authorized_keys line, and not an object with a Type field.
  base::Result<std::string> MarshalJSON() const override {
    std::string out;
    base::AppendJSONString(out, key_.AuthorizedKey());
    return out;
  }
  std::string String() const override { return key_.AuthorizedKey(); }

 private:
  PublicKey key_;
};

// Holds its own copy of the request, so a template value stays valid after the caller's request is
// gone.
class RequestRecord final : public texttemplate::Record {
 public:
  explicit RequestRecord(CertificateRequest cr) : cr_(std::move(cr)) {}
  bool Field(std::string_view name, Value& out) const override {
    if (name == "Key") {
      // A request without a key gives nil, so that templates can test for it. MarshalJSON writes
      // null in the same case.
      out = cr_.key ? Value(std::shared_ptr<const texttemplate::Record>(
                          std::make_shared<KeyRecord>(cr_.key)))
                    : Value(texttemplate::Nil{});
      return true;
    }
    if (name == "Type") return out = Value(cr_.type), true;
    if (name == "KeyID") return out = Value(cr_.key_id), true;
    if (name == "Principals") return out = Principals(), true;
    return false;
  }
  std::string TypeName() const override { return "sshutil.CertificateRequest"; }
  base::Result<std::string> MarshalJSON() const override {
    std::string out = "{\"Key\":";
    if (cr_.key)
      base::AppendJSONString(out, cr_.key.AuthorizedKey());
    else
      out += "null";
    out += ",\"Type\":";
    base::AppendJSONString(out, cr_.type);
    out += ",\"KeyID\":";
    base::AppendJSONString(out, cr_.key_id);
    // The list goes through the general encoder, which can fail. Its error is returned and the
    // partial text is dropped.
    KLEV_ASSIGN_OR_RETURN(auto p, texttemplate::ToJSON(Principals()));
    out += ",\"Principals\":" + p + "}";
    return out;
  }

 private:
  Value Principals() const {
    texttemplate::List l;
    for (const auto& p : cr_.principals) l.emplace_back(p);
    return Value(std::move(l));
  }
  CertificateRequest cr_;
};

Value StringMap(const std::map<std::string, std::string>& m) {
  Value v = Value::MakeMap();
  for (const auto& [k, s] : m) v.Set(k, Value(s));
  return v;
}

// Splits maps by kind. SetInsecure and AddToPlainMap use these tests to decide whether an existing
// value can be extended or must be replaced.
bool IsTemplateData(const Value& v) { return v.IsMap() && v.AsMap().kind == &kTemplateDataKind; }
bool IsPlainMap(const Value& v) { return v.IsMap() && v.AsMap().kind == nullptr; }

}  // namespace

Value RequestValue(const CertificateRequest& cr) {
  return Value(std::shared_ptr<const texttemplate::Record>(std::make_shared<RequestRecord>(cr)));
}

TemplateData::TemplateData() : map_(Value::MakeMap(&kTemplateDataKind)) {}

// A value that is not a map is replaced by an empty template data map, so map_ holds a map after
// construction. A plain map is adopted with its kind unchanged.
TemplateData::TemplateData(Value map)
    : map_(map.IsMap() ? std::move(map) : Value::MakeMap(&kTemplateDataKind)) {}

base::Result<TemplateData> TemplateData::FromJSON(std::string_view json) {
  KLEV_ASSIGN_OR_RETURN(Value v, texttemplate::ParseJSON(json));
  // Valid JSON such as [1] or "x" parses but cannot be template data, so it fails here.
  if (!v.IsMap()) return base::New("cannot decode JSON into a value of type sshutil.TemplateData");
  // The top level is template data; nested objects stay plain maps.
  Value top = Value::MakeMap(&kTemplateDataKind);
  top.MutableMap().entries = v.AsMap().entries;
  return TemplateData(top);
}

void TemplateData::Set(std::string key, Value v) { map_.Set(std::move(key), std::move(v)); }

// If Insecure is missing or is not template data, a new map takes its place and the old entries
// go. After FromJSON with {"Insecure":{"a":1}}, setting CR leaves CR alone there, because nested
// JSON objects are plain maps.
void TemplateData::SetInsecure(std::string key, Value v) {
  Value insecure = map_.Get("Insecure");
  if (!IsTemplateData(insecure)) {
    insecure = Value::MakeMap(&kTemplateDataKind);
    map_.Set("Insecure", insecure);
  }
  // The local value and the one stored in map_ share one map, so this write is visible through
  // map_ without storing it again.
  insecure.Set(std::move(key), std::move(v));
}

void TemplateData::SetType(CertType t) { Set("Type", Value(t.String())); }
void TemplateData::SetKeyID(std::string id) { Set("KeyID", Value(std::move(id))); }

void TemplateData::SetPrincipals(std::vector<std::string> p) {
  texttemplate::List l;
  for (auto& s : p) l.emplace_back(std::move(s));
  Set("Principals", Value(std::move(l)));
}

// Replaces all extensions at once, while AddExtension keeps the existing ones and adds or
// overwrites one name.
void TemplateData::SetExtensions(std::map<std::string, std::string> m) {
  Set("Extensions", StringMap(m));
}

void TemplateData::SetCriticalOptions(std::map<std::string, std::string> m) {
  Set("CriticalOptions", StringMap(m));
}

// Adds one entry under key, creating the map when it is absent. A value there that is not a plain
// map is replaced.
void TemplateData::AddToPlainMap(const char* key, std::string name, Value v) {
  Value m = map_.Get(key);
  if (!IsPlainMap(m)) {
    m = Value::MakeMap();
    map_.Set(key, m);
  }
  m.Set(std::move(name), std::move(v));
}

void TemplateData::AddExtension(std::string key, std::string value) {
  AddToPlainMap("Extensions", std::move(key), Value(std::move(value)));
}

void TemplateData::AddCriticalOption(std::string key, std::string value) {
  AddToPlainMap("CriticalOptions", std::move(key), Value(std::move(value)));
}

void TemplateData::SetToken(Value v) { Set("Token", std::move(v)); }
void TemplateData::SetUserData(Value v) { SetInsecure("User", std::move(v)); }
void TemplateData::SetAuthorizationCertificate(Value v) { Set("AuthorizationCrt", std::move(v)); }
void TemplateData::SetAuthorizationCertificateChain(Value v) {
  Set("AuthorizationChain", std::move(v));
}
void TemplateData::SetCertificateRequest(const CertificateRequest& cr) {
  SetInsecure("CR", RequestValue(cr));
}
void TemplateData::SetWebhook(std::string name, Value v) {
  AddToPlainMap("Webhooks", std::move(name), std::move(v));
}

templatefuncs::Registry& SSHRegistry() {
  // Created on first use and never deleted, so it stays usable while other static objects are
  // destroyed at exit. The lambda supplies the names of the shared functions as reserved names.
  static templatefuncs::Registry* r = new templatefuncs::Registry([] {
    std::set<std::string> names;
    for (const auto& [name, fn] : *templatefuncs::GetFuncMap()) names.insert(name);
    return names;
  });
  return *r;
}

Option WithTemplate(std::string text, TemplateData data) {
  // The captured data is a handle to the caller's map, so the request stored by a call stays
  // visible in that map, and the next call replaces it. The lambda is mutable because storing the
  // request is a non-const call.
  return [text = std::move(text), data](const CertificateRequest& cr,
                                        Options& opts) mutable -> base::Error {
    auto funcs = templatefuncs::WithRegistry(templatefuncs::GetFuncMap(), SSHRegistry());
    auto t = texttemplate::ParseCached("template", text, funcs);
    if (!t.ok()) return base::Errorf("error parsing template: %w", t.error());
    // Comes after parsing, so a template that does not parse leaves the data unchanged.
    data.SetCertificateRequest(cr);
    // Rendering goes to a local buffer that is moved into opts on success. A failed execution
    // leaves cert_buffer as it was.
    std::string buf;
    if (base::Error err = t->Execute(buf, data.value()); err) {
      // The message is empty unless the template itself called fail with one. Such a message is
      // returned without the usual prefix, so the template's author controls the whole text.
      std::string msg = templatefuncs::FailMessage(err);
      if (!msg.empty()) return base::MakeError<TemplateError>(msg);
      return base::Errorf("error executing template: %w", err);
    }
    opts.cert_buffer = std::move(buf);
    return nullptr;
  };
}

Option WithTemplateBase64(std::string b64, TemplateData data) {
  // Decoding happens when the option is called, so bad Base64 is reported then and not when the
  // option is built.
  return [b64 = std::move(b64), data](const CertificateRequest& cr, Options& opts) -> base::Error {
    auto text = templatefuncs::Base64Decode(b64);
    if (!text.ok()) return base::Errorf("error decoding template: %w", text.error());
    return WithTemplate(*text, data)(cr, opts);
  };
}

Option WithTemplateFile(std::string path, TemplateData data) {
  return
      [path = std::move(path), data](const CertificateRequest& cr, Options& opts) -> base::Error {
        // The file is read on each call, so a changed template takes effect without building a new
        // option.
        auto text = base::ReadFile(path);
        if (!text.ok()) return base::Errorf("error reading %s: %w", path, text.error());
        return WithTemplate(*text, data)(cr, opts);
      };
}

}  // namespace klev::sshutil
