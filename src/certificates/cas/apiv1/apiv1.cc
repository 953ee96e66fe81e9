/*
 * Converts certificate-authority service options to and from JSON and keeps the process-wide table
 * of service constructors. Type::String gives the lower-cased key under which Register stores a
 * constructor and by which the lookup finds it. Options::Validate passes only if that lookup
 * succeeds, so constructors must be registered before options are validated. Decoding works on a
 * copy that replaces the target at the end, so a failed read leaves the target unchanged.
 */
#include "certificates/cas/apiv1/apiv1.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/format.h"
#include "base/strings.h"

namespace klev::casapiv1 {

namespace {

// Keys are the String form of a type, so "SoftCAS" and "softcas" share one entry.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, CertificateAuthorityServiceNewFunc> constructors;
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // never destroyed: used until exit
  return *r;
}

// Reads a text member; absent or null leaves out as it is.
base::Error ReadText(const JSON& j, const char* record, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // Other types are not converted: the number 1 as the options' type fails with "cannot decode
  // JSON number into field Options.type of type string".
  if (!it->is_string())
    return base::Errorf("cannot decode JSON %s into field %s.%s of type string",
                        std::string(it->type_name()), record, key);
  out = it->get<std::string>();
  return {};
}

void WriteText(JSON& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

std::string Type::String() const {
  // The constant's name is returned as it stands, so it must itself be lower-case.
  if (name_.empty()) return kSoftCAS.Name();
  return base::ToLowerASCII(name_);
}

base::Error Options::Validate() const {
  if (!LoadCertificateAuthorityServiceNewFunc(Type))
    return base::Errorf("unsupported cas type %s", Type.String());
  return {};
}

bool Options::Is(const casapiv1::Type& t) const { return Type.String() == t.String(); }

base::Error Validate(const Options* o) {
  if (!o) return Options{}.Validate();
  return o->Validate();
}

bool Is(const Options* o, const Type& t) {
  if (!o) return kSoftCAS.String() == t.String();
  return o->Is(t);
}

JSON MarshalJSON(const CertificateIssuer& ci) {
  JSON j = JSON::object();
  j["type"] = ci.Type;
  WriteText(j, "provisioner", ci.Provisioner);
  WriteText(j, "crt", ci.Certificate);
  WriteText(j, "key", ci.Key);
  WriteText(j, "password", ci.Password);
  return j;
}

base::Error UnmarshalJSON(const JSON& j, CertificateIssuer& ci) {
  if (j.is_null()) return {};
  if (!j.is_object())
    return base::Errorf("cannot decode JSON %s into a value of type apiv1.CertificateIssuer",
                        std::string(j.type_name()));
  // Starting from the current value keeps the members that the JSON does not mention.
  CertificateIssuer out = ci;
  KLEV_TRY(ReadText(j, "CertificateIssuer", "type", out.Type));
  KLEV_TRY(ReadText(j, "CertificateIssuer", "provisioner", out.Provisioner));
  KLEV_TRY(ReadText(j, "CertificateIssuer", "crt", out.Certificate));
  KLEV_TRY(ReadText(j, "CertificateIssuer", "key", out.Key));
  KLEV_TRY(ReadText(j, "CertificateIssuer", "password", out.Password));
  ci = std::move(out);
  return {};
}

base::Result<JSON> MarshalJSON(const Options& o) {
  JSON j = JSON::object();
  // Writes the name as given, not its String form, so an empty name or the spelling "SoftCAS"
  // survives a round trip.
  j["type"] = o.Type.Name();
  WriteText(j, "certificateAuthority", o.CertificateAuthority);
  WriteText(j, "certificateAuthorityFingerprint", o.CertificateAuthorityFingerprint);
  if (o.CertificateIssuer) j["certificateIssuer"] = MarshalJSON(*o.CertificateIssuer);
  WriteText(j, "credentialsFile", o.CredentialsFile);
  if (!o.Config.empty()) {
    // With exceptions switched off, a syntax error yields a discarded value, which is checked
    // next.
    JSON config = JSON::parse(o.Config, nullptr, false);
    if (config.is_discarded())
      return base::New("the CA service's configuration is not valid JSON");
    j["config"] = std::move(config);
  }
  return j;
}

base::Error UnmarshalJSON(const JSON& j, Options& o) {
  if (j.is_null()) return {};
  if (!j.is_object())
    return base::Errorf("cannot decode JSON %s into a value of type apiv1.Options",
                        std::string(j.type_name()));
  Options out = o;
  std::string type = out.Type.Name();
  KLEV_TRY(ReadText(j, "Options", "type", type));
  out.Type = casapiv1::Type(std::move(type));
  KLEV_TRY(ReadText(j, "Options", "certificateAuthority", out.CertificateAuthority));
  KLEV_TRY(ReadText(j, "Options", "certificateAuthorityFingerprint",
                    out.CertificateAuthorityFingerprint));
  if (auto it = j.find("certificateIssuer"); it != j.end() && !it->is_null()) {
    // Starts empty and not from the current issuer: a new issuer replaces the old one as a whole,
    // without merging members.
    CertificateIssuer ci;
    KLEV_TRY(UnmarshalJSON(*it, ci));
    out.CertificateIssuer = std::move(ci);
  }
  KLEV_TRY(ReadText(j, "Options", "credentialsFile", out.CredentialsFile));
  // Null is not skipped here, unlike in the other members: it is stored as the text "null" and
  // written back as null.
  if (auto it = j.find("config"); it != j.end()) {
    // Kept as the JSON text it was; invalid UTF-8 is replaced, not thrown.
    out.Config = it->dump(-1, ' ', false, JSON::error_handler_t::replace);
  }
  o = std::move(out);
  return {};
}

void Register(const Type& t, CertificateAuthorityServiceNewFunc fn) {
  auto& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.constructors[t.String()] = std::move(fn);
}

std::optional<CertificateAuthorityServiceNewFunc> LoadCertificateAuthorityServiceNewFunc(
    const Type& t) {
  auto& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.constructors.find(t.String());
  // An empty function can be registered, but counts as not registered.
  if (it == r.constructors.end() || !it->second) return std::nullopt;
  // The caller gets a copy, so the constructor runs without the registry lock and may itself use
  // the registry.
  return it->second;
}

}  // namespace klev::casapiv1
