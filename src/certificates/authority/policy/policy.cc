/*
 * Reads and writes the allow and deny name lists of certificate policies as JSON, and builds name
 * policy engines from them. Reading works on a copy that replaces the target only when every
 * member was good, so a failed read leaves the target as it was. The engine builders turn each set
 * that holds names into permitted or excluded rules and hand these to policy::New. With no names
 * at all they succeed with a null pointer, which means that there is no policy, so callers must
 * tell that apart from an error.
 */
#include "certificates/authority/policy/policy.h"

#include "base/format.h"

namespace klev::authpolicy {

namespace jsonutil = x509util::jsonutil;

namespace {

// Leaves an empty list out altogether, so a set without names is written as {}.
void PutList(JSON& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

// An absent or null member leaves out untouched, while [] empties it. A null element becomes an
// empty string: ["a", null] gives {"a", ""}. The new list is gathered aside, so a bad element
// keeps the old one.
base::Error ReadList(const JSON& obj, const char* record, const char* key,
                     std::vector<std::string>& out) {
  const JSON* v = jsonutil::Field(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return jsonutil::FieldTypeError(*v, record, key, "[]string");
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return jsonutil::FieldTypeError(e, record, key, "string");
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

base::Error ReadSet(const JSON& obj, const char* key, std::optional<SSHNameOptions>& out) {
  const JSON* v = jsonutil::Field(obj, key);
  if (!v || v->is_null()) return {};
  // Starts from the set already present, so lists that the JSON does not name survive: reading
  // {"dns": ["x"]} over a set with email addresses keeps those addresses.
  SSHNameOptions o = out.value_or(SSHNameOptions{});
  KLEV_TRY(UnmarshalJSON(*v, o));
  out = std::move(o);
  return {};
}

// Shared by the user and host records, which both have AllowedNames and DeniedNames. A set that is
// present but empty is still written, as {}, so it differs from an absent one.
template <class T>
JSON MarshalSSHCertificateOptions(const T& o) {
  JSON j = JSON::object();
  if (o.AllowedNames) j["allow"] = MarshalJSON(*o.AllowedNames);
  if (o.DeniedNames) j["deny"] = MarshalJSON(*o.DeniedNames);
  return j;
}

template <class T>
base::Error UnmarshalSSHCertificateOptions(const JSON& j, T& o, const char* type) {
  if (j.is_null()) return {};
  if (!j.is_object()) return jsonutil::TypeError(j, type);
  // The copy makes both members take effect together: when "deny" is bad, an "allow" that was read
  // well is dropped too.
  T out = o;
  KLEV_TRY(ReadSet(j, "allow", out.AllowedNames));
  KLEV_TRY(ReadSet(j, "deny", out.DeniedNames));
  o = std::move(out);
  return {};
}

// A missing set and a set without names count as the same thing: no rules.
bool HasSSHNames(const SSHNameOptions* o) { return o != nullptr && o->HasNames(); }
bool HasX509Names(const X509NameOptions* o) { return o != nullptr && o->HasNames(); }

}  // namespace

// The engine builder skips a set for which this is false, so a list added to the struct must be
// tested here too, or a set holding only that list would have no effect.
bool X509NameOptions::HasNames() const {
  return !CommonNames.empty() || !DNSDomains.empty() || !IPRanges.empty() ||
         !EmailAddresses.empty() || !URIDomains.empty();
}

// Principals take the place of the common names and URI domains that the X.509 set has.
bool SSHNameOptions::HasNames() const {
  return !DNSDomains.empty() || !IPRanges.empty() || !EmailAddresses.empty() ||
         !Principals.empty();
}

JSON MarshalJSON(const X509NameOptions& o) {
  JSON j = JSON::object();
  PutList(j, "cn", o.CommonNames);
  PutList(j, "dns", o.DNSDomains);
  PutList(j, "ip", o.IPRanges);
  PutList(j, "email", o.EmailAddresses);
  PutList(j, "uri", o.URIDomains);
  return j;
}

JSON MarshalJSON(const SSHNameOptions& o) {
  JSON j = JSON::object();
  PutList(j, "dns", o.DNSDomains);
  PutList(j, "ip", o.IPRanges);
  PutList(j, "email", o.EmailAddresses);
  PutList(j, "principal", o.Principals);
  return j;
}

JSON MarshalJSON(const SSHUserCertificateOptions& o) { return MarshalSSHCertificateOptions(o); }
JSON MarshalJSON(const SSHHostCertificateOptions& o) { return MarshalSSHCertificateOptions(o); }

// A JSON null changes nothing and succeeds. KLEV_TRY returns at the first bad member, before the
// copy is assigned, so earlier members of the same object are not kept either.
base::Error UnmarshalJSON(const JSON& j, X509NameOptions& o) {
  if (j.is_null()) return {};
  if (!j.is_object()) return jsonutil::TypeError(j, "policy.X509NameOptions");
  X509NameOptions out = o;
  KLEV_TRY(ReadList(j, "X509NameOptions", "cn", out.CommonNames));
  KLEV_TRY(ReadList(j, "X509NameOptions", "dns", out.DNSDomains));
  KLEV_TRY(ReadList(j, "X509NameOptions", "ip", out.IPRanges));
  KLEV_TRY(ReadList(j, "X509NameOptions", "email", out.EmailAddresses));
  KLEV_TRY(ReadList(j, "X509NameOptions", "uri", out.URIDomains));
  o = std::move(out);
  return {};
}

// Works like the X.509 reader, with "principal" as a key and without "cn" and "uri".
base::Error UnmarshalJSON(const JSON& j, SSHNameOptions& o) {
  if (j.is_null()) return {};
  if (!j.is_object()) return jsonutil::TypeError(j, "policy.SSHNameOptions");
  SSHNameOptions out = o;
  KLEV_TRY(ReadList(j, "SSHNameOptions", "dns", out.DNSDomains));
  KLEV_TRY(ReadList(j, "SSHNameOptions", "ip", out.IPRanges));
  KLEV_TRY(ReadList(j, "SSHNameOptions", "email", out.EmailAddresses));
  KLEV_TRY(ReadList(j, "SSHNameOptions", "principal", out.Principals));
  o = std::move(out);
  return {};
}

base::Error UnmarshalJSON(const JSON& j, SSHUserCertificateOptions& o) {
  return UnmarshalSSHCertificateOptions(j, o, "policy.SSHUserCertificateOptions");
}
base::Error UnmarshalJSON(const JSON& j, SSHHostCertificateOptions& o) {
  return UnmarshalSSHCertificateOptions(j, o, "policy.SSHHostCertificateOptions");
}

// Null options and options without names both give a null engine without an error.
base::Result<std::shared_ptr<const X509Policy>> NewX509PolicyEngine(
    const X509PolicyOptionsInterface* options) {
  if (options == nullptr) return std::shared_ptr<const X509Policy>();
  std::vector<policy::NamePolicyOption> opts;
  // Once one list has names, all five are passed on, including the empty ones.
  if (const X509NameOptions* allowed = options->GetAllowedNameOptions(); HasX509Names(allowed)) {
    opts.push_back(policy::WithPermittedCommonNames(allowed->CommonNames));
    opts.push_back(policy::WithPermittedDNSDomains(allowed->DNSDomains));
    opts.push_back(policy::WithPermittedIPsOrCIDRs(allowed->IPRanges));
    opts.push_back(policy::WithPermittedEmailAddresses(allowed->EmailAddresses));
    opts.push_back(policy::WithPermittedURIDomains(allowed->URIDomains));
  }
  if (const X509NameOptions* denied = options->GetDeniedNameOptions(); HasX509Names(denied)) {
    opts.push_back(policy::WithExcludedCommonNames(denied->CommonNames));
    opts.push_back(policy::WithExcludedDNSDomains(denied->DNSDomains));
    opts.push_back(policy::WithExcludedIPsOrCIDRs(denied->IPRanges));
    opts.push_back(policy::WithExcludedEmailAddresses(denied->EmailAddresses));
    opts.push_back(policy::WithExcludedURIDomains(denied->URIDomains));
  }
  // The wildcard switch alone builds nothing.
  if (opts.empty()) return std::shared_ptr<const X509Policy>();
  if (options->AreWildcardNamesAllowed()) opts.push_back(policy::WithAllowLiteralWildcardNames());
  // Added after the emptiness test, as it would otherwise make opts non-empty and build an engine
  // even when no names are configured.
  opts.push_back(policy::WithSubjectCommonNameVerification());
  // An error from policy::New is returned to the caller as it is, and no engine is made.
  KLEV_ASSIGN_OR_RETURN(auto engine, policy::New(opts));
  return std::shared_ptr<const X509Policy>(std::move(engine));
}

// Common body of the two SSH builders; type selects which pair of name sets is read. Null options
// return before the type is looked at, so an unknown type is an error only when there are options.
base::Result<std::shared_ptr<const policy::SSHNamePolicyEngine>> newSSHPolicyEngine(
    const SSHPolicyOptionsInterface* options, sshPolicyEngineType type) {
  using Engine = std::shared_ptr<const policy::SSHNamePolicyEngine>;
  if (options == nullptr) return Engine();
  const SSHNameOptions* allowed = nullptr;
  const SSHNameOptions* denied = nullptr;
  if (type == kSSHHostPolicyEngineType) {
    allowed = options->GetAllowedHostNameOptions();
    denied = options->GetDeniedHostNameOptions();
  } else if (type == kSSHUserPolicyEngineType) {
    allowed = options->GetAllowedUserNameOptions();
    denied = options->GetDeniedUserNameOptions();
  } else {
    return base::Errorf("unknown SSH policy engine type %s provided", std::string(type));
  }
  std::vector<policy::NamePolicyOption> opts;
  if (HasSSHNames(allowed)) {
    opts.push_back(policy::WithPermittedDNSDomains(allowed->DNSDomains));
    opts.push_back(policy::WithPermittedIPsOrCIDRs(allowed->IPRanges));
    opts.push_back(policy::WithPermittedEmailAddresses(allowed->EmailAddresses));
    opts.push_back(policy::WithPermittedPrincipals(allowed->Principals));
  }
  if (HasSSHNames(denied)) {
    opts.push_back(policy::WithExcludedDNSDomains(denied->DNSDomains));
    opts.push_back(policy::WithExcludedIPsOrCIDRs(denied->IPRanges));
    opts.push_back(policy::WithExcludedEmailAddresses(denied->EmailAddresses));
    opts.push_back(policy::WithExcludedPrincipals(denied->Principals));
  }
  // Only the chosen pair counts: options that list names for hosts alone give a null engine when
  // the user type is asked for.
  if (opts.empty()) return Engine();
  // Unlike the X.509 builder, no further switches are added; the engine gets the name rules alone.
  KLEV_ASSIGN_OR_RETURN(auto engine, policy::New(opts));
  return Engine(std::move(engine));
}

// The host and user builders differ only in the type they pass, and both keep the null result for
// "no policy".
base::Result<std::shared_ptr<const HostPolicy>> NewSSHHostPolicyEngine(
    const SSHPolicyOptionsInterface* options) {
  return newSSHPolicyEngine(options, kSSHHostPolicyEngineType);
}

base::Result<std::shared_ptr<const UserPolicy>> NewSSHUserPolicyEngine(
    const SSHPolicyOptionsInterface* options) {
  return newSSHPolicyEngine(options, kSSHUserPolicyEngineType);
}

}  // namespace klev::authpolicy
