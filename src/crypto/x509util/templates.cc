/*
 * Renders certificate templates: it gathers the data a template may read, supplies the template
 * functions, and offers options that execute a template into Options::CertBuffer. TemplateData
 * holds a map in which subject, names and token sit at the top, while user data and the
 * certificate request go under the key Insecure. Model types enter that map as Record objects,
 * which own a copy of the model and answer field lookups and JSON output. When an option runs, it
 * parses the template, adds the request to the data and then executes, so the request is visible
 * to the template. The function map and its registry are shared by the whole process.
 */
#include "crypto/x509util/templates.h"

#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "crypto/x509util/asn1.h"
#include "crypto/x509util/utils.h"
#include "text/texttemplate/template.h"

namespace klev::x509util {

// The address of this object is the mark, not its name: IsTemplateData compares pointers, so a
// second kind with the same text would not match.
const texttemplate::MapKind kTemplateDataKind{"x509util.TemplateData"};

namespace {

using texttemplate::List;
using texttemplate::Record;

// The JSON text of a model value, with <, > and & escaped as the template
// JSON writer escapes them (they only occur inside strings).
std::string Dump(const JSON& j) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  std::string s = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

// Being a free function matters: inside a Record class the name MarshalJSON means the member,
// which hides the model functions. Here the call finds the overload for T, and the records that
// call one directly qualify it with x509util.
template <class T>
base::Result<std::string> ModelJSON(const T& v) {
  KLEV_ASSIGN_OR_RETURN(JSON j, MarshalJSON(v));
  return Dump(j);
}

Value Strings(const std::vector<std::string>& v) {
  // An empty list is given to templates as nil, so it prints and encodes as a missing value, not
  // as an empty list.
  if (v.empty()) return Value(texttemplate::Nil{});
  List l;
  for (const auto& s : v) l.emplace_back(s);
  return Value(std::move(l));
}

template <class T>
Value Texts(const std::vector<T>& v) {
  if (v.empty()) return Value(texttemplate::Nil{});
  List l;
  for (const auto& e : v) l.emplace_back(e.String());
  return Value(std::move(l));
}

Value RecordValue(std::shared_ptr<const Record> r) { return Value(std::move(r)); }

// Field returns true for a name it knows, even when the value is nil, and false for an unknown
// one. The record keeps its own copy of the subject, so later changes to the original don't reach
// the template.
class SubjectRecord final : public Record {
 public:
  explicit SubjectRecord(Subject s) : s_(std::move(s)) {}
  const Subject& subject() const { return s_; }

  bool Field(std::string_view name, Value& out) const override {
    if (name == "CommonName") return out = Value(s_.CommonName), true;
    if (name == "SerialNumber") return out = Value(s_.SerialNumber), true;
    if (name == "Country") return out = Strings(s_.Country), true;
    if (name == "Organization") return out = Strings(s_.Organization), true;
    if (name == "OrganizationalUnit") return out = Strings(s_.OrganizationalUnit), true;
    if (name == "Locality") return out = Strings(s_.Locality), true;
    if (name == "Province") return out = Strings(s_.Province), true;
    if (name == "StreetAddress") return out = Strings(s_.StreetAddress), true;
    if (name == "PostalCode") return out = Strings(s_.PostalCode), true;
    if (name == "ExtraNames") {
      // Takes the detour through JSON so that the template sees the same form as the JSON output.
      // The cast picks the overload for Name. The text is parsed again because FromJSON is given
      // the plain JSON type, not the ordered one. If marshaling fails or the key is absent, the
      // value is nil.
      auto j = x509util::MarshalJSON(static_cast<const Name&>(s_));
      out = j.ok() && j->contains("extraNames")
                ? texttemplate::FromJSON(nlohmann::json::parse(j->at("extraNames").dump()))
                : Value(texttemplate::Nil{});
      return true;
    }
    return false;
  }
  std::string TypeName() const override { return "x509util.Subject"; }
  base::Result<std::string> MarshalJSON() const override { return ModelJSON(s_); }

 private:
  Subject s_;
};

class SANRecord final : public Record {
 public:
  explicit SANRecord(SubjectAlternativeName san) : san_(std::move(san)) {}
  bool Field(std::string_view name, Value& out) const override {
    if (name == "Type") return out = Value(san_.Type), true;
    if (name == "Value") return out = Value(san_.Value), true;
    if (name == "ASN1Value") return out = Value(san_.ASN1Value), true;
    return false;
  }
  std::string TypeName() const override { return "x509util.SubjectAlternativeName"; }
  base::Result<std::string> MarshalJSON() const override { return ModelJSON(san_); }

 private:
  SubjectAlternativeName san_;
};

class KeyRecord final : public Record {
 public:
  explicit KeyRecord(keys::PublicKey key) : key_(std::move(key)) {}
  // A key offers no fields; a template can get its type name or its JSON form.
  bool Field(std::string_view, Value&) const override { return false; }
  std::string TypeName() const override {
    std::string_view name = keys::TypeName(key_.Type());
    return name.empty() ? "crypto.PublicKey" : std::string(name);
  }
  base::Result<std::string> MarshalJSON() const override {
    KLEV_ASSIGN_OR_RETURN(auto der, key_.MarshalPKIX());
    // The quotes can be added by hand because base64 text has no character that JSON must escape.
    return "\"" +
           templatefuncs::Base64Encode(
               std::string_view(reinterpret_cast<const char*>(der.data()), der.size())) +
           "\"";
  }
  std::string String() const override { return TypeName(); }

 private:
  keys::PublicKey key_;
};

class RequestRecord final : public Record {
 public:
  explicit RequestRecord(CertificateRequest cr) : cr_(std::move(cr)) {}
  bool Field(std::string_view name, Value& out) const override {
    if (name == "Subject") return out = SubjectValue(cr_.Subject), true;
    if (name == "DNSNames") return out = Strings(cr_.DNSNames), true;
    if (name == "EmailAddresses") return out = Strings(cr_.EmailAddresses), true;
    if (name == "IPAddresses") return out = Texts(cr_.IPAddresses), true;
    if (name == "URIs") return out = Texts(cr_.URIs), true;
    // An absent key becomes nil through PublicKeyValue, so a template can test for it.
    if (name == "PublicKey") return out = PublicKeyValue(cr_.PublicKey), true;
    if (name == "Version") return out = Value(int64_t{cr_.Version}), true;
    if (name == "RawSubject") return out = Value(texttemplate::Bytes(cr_.RawSubject)), true;
    if (name == "Signature") return out = Value(texttemplate::Bytes(cr_.Signature)), true;
    if (name == "PublicKeyAlgorithm") {
      out = Value(std::string(x509::PublicKeyAlgorithmName(cr_.PublicKeyAlgorithm)));
      return true;
    }
    if (name == "SANs") {
      if (cr_.SANs.empty()) return out = Value(texttemplate::Nil{}), true;
      List l;
      for (const auto& s : cr_.SANs) l.push_back(SANValue(s));
      return out = Value(std::move(l)), true;
    }
    // The remaining fields as their JSON forms.
    static const std::pair<std::string_view, const char*> kJSONFields[] = {
        {"Extensions", "extensions"},
        {"KeyUsage", "keyUsage"},
        {"ExtKeyUsage", "extKeyUsage"},
        {"UnknownExtKeyUsage", "unknownExtKeyUsage"},
        {"BasicConstraints", "basicConstraints"},
        {"SignatureAlgorithm", "signatureAlgorithm"},
    };
    for (const auto& [field, key] : kJSONFields) {
      if (name != field) continue;
      // The complete request is marshaled on each access to one of these fields. A failure
      // anywhere in it, or a key left out, makes the field nil, and the lookup still counts as
      // found.
      auto j = x509util::MarshalJSON(cr_);
      if (j.ok() && j->contains(key))
        out = texttemplate::FromJSON(nlohmann::json::parse(j->at(key).dump()));
      else
        out = Value(texttemplate::Nil{});
      return true;
    }
    return false;
  }
  std::string TypeName() const override { return "*x509util.CertificateRequest"; }
  base::Result<std::string> MarshalJSON() const override { return ModelJSON(cr_); }

 private:
  CertificateRequest cr_;
};

bool IsTemplateData(const Value& v) { return v.IsMap() && v.AsMap().kind == &kTemplateDataKind; }

using internalArgs = std::span<const Value>;

// Encodes one text as base64 DER. The function map demands exactly one argument, so a[0] exists.
// For int:5 the params are int and the value is 5, which gives the bytes 02 01 05 and the result
// AgEF.
base::Result<Value> ASN1Enc(texttemplate::CallContext&, internalArgs a) {
  if (!a[0].IsString()) {
    if (a[0].IsNull()) return base::New("invalid value; expected string");
    return base::Errorf("wrong type for value; expected string; got %s", a[0].TypeName());
  }
  const std::string& s = a[0].AsString();
  std::string params = "printable", value = s;
  // Only the first colon splits. A text with a colon of its own therefore needs a kind in front:
  // printable:a:b encodes a:b, whereas a:b alone would take a for the params.
  if (size_t colon = s.find(':'); colon != std::string::npos) {
    params = s.substr(0, colon);
    value = s.substr(colon + 1);
  }
  KLEV_ASSIGN_OR_RETURN(Bytes der, marshalValue(value, params));
  return Value(templatefuncs::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(der.data()), der.size())));
}

// The first argument is the value, of any type, and the others are joined with commas into one
// params text: explicit and tag:1 become explicit,tag:1. The function map demands at least the
// value.
base::Result<Value> ASN1Marshal(texttemplate::CallContext&, internalArgs a) {
  std::string params;
  for (size_t i = 1; i < a.size(); ++i) {
    if (!a[i].IsString())
      return base::Errorf("wrong type for value; expected string; got %s", a[i].TypeName());
    // Index 1 is the first param, so the comma starts with the second.
    if (i > 1) params += ',';
    params += a[i].AsString();
  }
  KLEV_ASSIGN_OR_RETURN(auto der, templatefuncs::ASN1Marshal(a[0], params));
  return Value(templatefuncs::Base64Encode(der));
}

// Makes a function that decodes its base64 arguments, joins the bytes in the order given and wraps
// them under the tag. The results of asn1Enc and asn1Marshal can thus be nested directly. The
// elements are not sorted, not even for a set.
texttemplate::Function Wrapper(uint8_t tag) {
  return {[tag](texttemplate::CallContext& ctx, internalArgs a) -> base::Result<Value> {
            std::string contents;
            for (const auto& item : a) {
              if (!item.IsString())
                return base::Errorf("wrong type for value; expected string; got %s",
                                    item.TypeName());
              KLEV_ASSIGN_OR_RETURN(auto raw, templatefuncs::Base64Decode(item.AsString()));
              contents += raw;
              // Checked after each item, so an error stops the work before the later items are
              // decoded.
              KLEV_TRY(ctx.CheckSize(contents.size()));
            }
            return Value(templatefuncs::Base64Encode(templatefuncs::DERWrap(tag, contents)));
          },
          0, -1};
}

const texttemplate::FuncMap& X509Funcs() {
  static const texttemplate::FuncMap m = [] {
    // Works on a copy, so the shared map of general functions stays as it is. Assigning by key
    // replaces a general function of the same name.
    texttemplate::FuncMap m = *templatefuncs::GetFuncMap();
    m["asn1Enc"] = {ASN1Enc, 1, 1};
    m["asn1Marshal"] = {ASN1Marshal, 1, -1};
    m["asn1Seq"] = Wrapper(0x30);
    m["asn1Set"] = Wrapper(0x31);
    return m;
  }();
  return m;
}

}  // namespace

Value SubjectValue(const Subject& s) { return RecordValue(std::make_shared<SubjectRecord>(s)); }

Value SANValue(const SubjectAlternativeName& san) {
  return RecordValue(std::make_shared<SANRecord>(san));
}

Value RequestValue(const CertificateRequest& cr) {
  return RecordValue(std::make_shared<RequestRecord>(cr));
}

Value PublicKeyValue(const keys::PublicKey& key) {
  // A record around an empty key would count as a value in the template, so nil is returned
  // instead.
  if (!key) return Value(texttemplate::Nil{});
  return RecordValue(std::make_shared<KeyRecord>(key));
}

// --- template data -----------------------------------------------------------

TemplateData::TemplateData() : map_(Value::MakeMap(&kTemplateDataKind)) {}

TemplateData::TemplateData(Value map)
    : map_(map.IsMap() ? std::move(map) : Value::MakeMap(&kTemplateDataKind)) {}

base::Result<TemplateData> TemplateData::FromJSON(std::string_view json) {
  KLEV_ASSIGN_OR_RETURN(Value v, texttemplate::ParseJSON(json));
  if (!v.IsMap()) return base::New("cannot decode JSON into a value of type x509util.TemplateData");
  // The parsed entries move to a new map that carries the template data kind. Nested objects keep
  // the kind the parser gave them, which matters for an Insecure object read from JSON:
  // SetInsecure replaces it unless it has this kind.
  Value top = Value::MakeMap(&kTemplateDataKind);
  top.MutableMap().entries = v.AsMap().entries;
  return TemplateData(top);
}

void TemplateData::Set(std::string key, Value v) { map_.Set(std::move(key), std::move(v)); }

void TemplateData::SetInsecure(std::string key, Value v) {
  Value insecure = map_.Get("Insecure");
  // Anything under Insecure that is not template data is replaced, and its entries are lost.
  if (!IsTemplateData(insecure)) {
    insecure = Value::MakeMap(&kTemplateDataKind);
    map_.Set("Insecure", insecure);
  }
  // This relies on copies of a map Value sharing their entries: the key is set on the local value
  // and must show up in the one stored in map_. SetWebhook depends on the same.
  insecure.Set(std::move(key), std::move(v));
}

void TemplateData::SetSubject(const Subject& s) { Set("Subject", SubjectValue(s)); }

void TemplateData::SetCommonName(std::string name) {
  Subject s;
  // The current subject is read first so that its other fields survive. This works for a
  // SubjectRecord alone; a subject that came from JSON is a plain map and is replaced by one that
  // has just the common name.
  Value cur = map_.Get("Subject");
  if (cur.IsRecord()) {
    if (auto* r = dynamic_cast<const SubjectRecord*>(&cur.AsRecord())) s = r->subject();
  }
  s.CommonName = std::move(name);
  SetSubject(s);
}

void TemplateData::SetSANs(const std::vector<std::string>& sans) {
  SetSubjectAlternativeNames(CreateSANs(sans));
}

// Replaces the previous names as a whole. No names give an empty list here, not nil as in the
// request's own SANs field.
void TemplateData::SetSubjectAlternativeNames(const std::vector<SubjectAlternativeName>& sans) {
  List l;
  for (const auto& s : sans) l.push_back(SANValue(s));
  Set("SANs", Value(std::move(l)));
}

void TemplateData::SetToken(Value v) { Set("Token", std::move(v)); }
// User data is filed beside the request, so a template has to write .Insecure.User to reach it.
void TemplateData::SetUserData(Value v) { SetInsecure("User", std::move(v)); }
void TemplateData::SetAuthorizationCertificate(Value v) { Set("AuthorizationCrt", std::move(v)); }
void TemplateData::SetAuthorizationCertificateChain(Value v) {
  Set("AuthorizationChain", std::move(v));
}

void TemplateData::SetCertificateRequest(x509::CertificateRequest& cr) {
  SetInsecure("CR", RequestValue(NewCertificateRequestFromX509(cr)));
}

void TemplateData::SetWebhook(std::string name, Value v) {
  Value hooks = map_.Get("Webhooks");
  // Webhook results need a plain map, one without a kind. A value of another type, or a map with a
  // kind, gives way to an empty map; otherwise results under other names are kept.
  if (!hooks.IsMap() || hooks.AsMap().kind != nullptr) {
    hooks = Value::MakeMap();
    map_.Set("Webhooks", hooks);
  }
  hooks.Set(std::move(name), std::move(v));
}

// --- rendering ---------------------------------------------------------------

templatefuncs::Registry& X509Registry() {
  // The registry is never deleted, so code that runs during program exit can still use it. It is
  // given a function that collects the built-in names, not the finished set.
  static auto* r = new templatefuncs::Registry([] {
    std::set<std::string> names;
    for (const auto& [name, fn] : X509Funcs()) names.insert(name);
    return names;
  });
  return *r;
}

std::shared_ptr<const texttemplate::FuncMap> GetFuncMap() {
  static const std::shared_ptr<const texttemplate::FuncMap> base =
      std::make_shared<const texttemplate::FuncMap>(X509Funcs());
  // The base map is built once, but the registry is consulted on each call.
  return templatefuncs::WithRegistry(base, X509Registry());
}

Option WithTemplate(std::string text, TemplateData data) {
  // The lambda is mutable because SetCertificateRequest changes its captured data. Nothing is
  // parsed until the option runs, so a template error shows up then and not where the option is
  // made.
  return [text = std::move(text), data](x509::CertificateRequest& cr,
                                        Options& opts) mutable -> base::Error {
    auto t = texttemplate::ParseCached("template", text, GetFuncMap());
    if (!t.ok()) return base::Errorf("error parsing template: %w", t.error());
    // Must come before Execute, and overwrites a request that the caller had put under the same
    // key.
    data.SetCertificateRequest(cr);
    // Output goes to a local buffer first, so a failed run leaves the CertBuffer of an earlier
    // option untouched.
    std::string buf;
    if (base::Error err = t->Execute(buf, data.value()); err) {
      // An error that FailMessage has a text for becomes a TemplateError with just that text, so
      // callers can tell it by type. Other errors are wrapped with their cause.
      std::string msg = templatefuncs::FailMessage(err);
      if (!msg.empty()) return base::MakeError<TemplateError>(msg);
      return base::Errorf("error executing template: %w", err);
    }
    opts.CertBuffer = std::move(buf);
    return nullptr;
  };
}

Option WithTemplateBase64(std::string b64, TemplateData data) {
  return [b64 = std::move(b64), data](x509::CertificateRequest& cr, Options& opts) -> base::Error {
    // Decoding waits until the option runs, so bad base64 is reported through the option's error.
    auto text = templatefuncs::Base64Decode(b64);
    if (!text.ok()) return base::Errorf("error decoding template: %w", text.error());
    return WithTemplate(*text, data)(cr, opts);
  };
}

Option WithTemplateFile(std::string path, TemplateData data) {
  return
      [path = std::move(path), data](x509::CertificateRequest& cr, Options& opts) -> base::Error {
        // The file is read at each run of the option, so an edited template takes effect without
        // making the option again, and a missing file is reported only at that point.
        auto text = base::ReadFile(path);
        if (!text.ok()) return base::Errorf("error reading %s: %w", path, text.error());
        return WithTemplate(*text, data)(cr, opts);
      };
}

}  // namespace klev::x509util
