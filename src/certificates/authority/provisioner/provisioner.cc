/*
 * Holds what the provisioner kinds share: authorizations that refuse by default, a registry from
 * kind to factory, JSON forms, an HTTP client and a wrapper that forwards to another provisioner.
 * To read a list, each element's type is looked up, the registered factory makes a blank record,
 * and that record reads its own JSON; kinds must therefore be registered first. The registry is
 * process-wide and guarded by a reader-writer lock. The readers of lists, identities and
 * registration-authority data fill a separate value and assign it last, so an error leaves the
 * target unchanged.
 */
#include "certificates/authority/provisioner/provisioner.h"

#include <re2/re2.h>

#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "base/format.h"
#include "base/strings.h"
#include "certificates/authority/provisioner/cloud.h"
#include "certificates/errs/errors.h"

namespace klev::provisioner {

namespace {

namespace jsonutil = x509util::jsonutil;

// --- Base ----------------------------------------------------------------

base::Error NotImplemented(const char* operation) {
  // An operation that a kind does not supply is thus refused as unauthorized, with a text such as
  // "provisioner.AuthorizeSign not implemented".
  return errs::Unauthorized("provisioner.%s not implemented", operation);
}

// --- the kind registry -------------------------------------------------

struct Registry {
  // Guards kinds: shared for lookups, exclusive for registering and clearing.
  std::shared_mutex mu;
  std::map<Type, KindFactory> kinds;
};

// The function-local static is built on first use, under the language's own locking, so a
// registration made during static initialization finds a ready map.
Registry& Kinds() {
  static Registry r;
  return r;
}

// Returns the factory by value, so the caller runs it after the lock is released and a later
// replacement cannot disturb it. An unregistered kind gives an empty factory, which the caller
// must test for.
KindFactory FactoryOf(Type t) {
  Registry& r = Kinds();
  std::shared_lock lock(r.mu);
  auto it = r.kinds.find(t);
  return it == r.kinds.end() ? KindFactory() : it->second;
}

// --- HTTP client -------------------------------------------------------

class TransportClient final : public HTTPClient {
 public:
  // The transport must not be null, since both calls dereference it unchecked; NewHTTPClient sees
  // to that.
  explicit TransportClient(httpware::TransportPtr transport) : transport_(std::move(transport)) {}

  base::Result<httpware::Response> Do(const httpware::Request& req) override {
    return transport_->RoundTrip(req);
  }

  // Makes a single RoundTrip, like Do, and adds no status or redirect handling of its own.
  base::Result<httpware::Response> Get(const base::Context& ctx, const std::string& url) override {
    httpware::Request req;
    req.ctx = ctx;
    req.method = "GET";
    req.url = url;
    return transport_->RoundTrip(req);
  }

 private:
  httpware::TransportPtr transport_;
};

// --- JSON helpers ------------------------------------------------------

base::Error ReadStringMap(const JSON& v, std::map<std::string, std::string>& out,
                          std::string_view record, std::string_view key) {
  // Null empties the map. An absent key is different: the callers then skip this function and the
  // map keeps its entries.
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return jsonutil::FieldTypeError(v, record, key, "map[string]string");
  // Collected aside so that a bad value halfway leaves out untouched. The result replaces the old
  // map and is not merged: reading {"a":"1"} over an entry b leaves only a.
  std::map<std::string, std::string> m;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it->is_string() && !it->is_null())
      return jsonutil::FieldTypeError(*it, record, key, "string");
    // A null value keeps its key with an empty string.
    m[it.key()] = it->is_string() ? it->get<std::string>() : std::string();
  }
  out = std::move(m);
  return {};
}

JSON WriteStringMap(const std::map<std::string, std::string>& m) {
  // An empty map is written as null, not {}; ReadStringMap turns null back into an empty map.
  if (m.empty()) return nullptr;
  JSON j = JSON::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace

// This and the Base methods below ignore their arguments and refuse, so a kind has to define each
// operation that it permits.
base::Error Base::AuthorizeRenew(const base::Context&, const x509::Certificate&) {
  return NotImplemented("AuthorizeRenew");
}
base::Error Base::AuthorizeRevoke(const base::Context&, const std::string&) {
  return NotImplemented("AuthorizeRevoke");
}
base::Result<SSHRekey> Base::AuthorizeSSHRekey(const base::Context&, const std::string&) {
  return NotImplemented("AuthorizeSSHRekey");
}
base::Result<sshutil::SSHCertificate> Base::AuthorizeSSHRenew(const base::Context&,
                                                              const std::string&) {
  return NotImplemented("AuthorizeSSHRenew");
}
base::Error Base::AuthorizeSSHRevoke(const base::Context&, const std::string&) {
  return NotImplemented("AuthorizeSSHRevoke");
}
base::Result<std::vector<SignOptionPtr>> Base::AuthorizeSSHSign(const base::Context&,
                                                                const std::string&) {
  return NotImplemented("AuthorizeSSHSign");
}
base::Result<std::vector<SignOptionPtr>> Base::AuthorizeSign(const base::Context&,
                                                             const std::string&) {
  return NotImplemented("AuthorizeSign");
}

// --- Identity ----------------------------------------------------------

JSON MarshalJSON(const Identity& id) {
  JSON j = JSON::object();
  // Members are written even when empty: a blank identity gives a null usernames and a permissions
  // object holding two nulls.
  j["usernames"] = id.Usernames.empty() ? JSON(nullptr) : JSON(id.Usernames);
  JSON perms = JSON::object();
  perms["extensions"] = WriteStringMap(id.Permissions.Extensions);
  perms["criticalOptions"] = WriteStringMap(id.Permissions.CriticalOptions);
  j["permissions"] = std::move(perms);
  return j;
}

base::Error UnmarshalJSON(const JSON& j, Identity& id) {
  if (j.is_null()) return {};
  if (!j.is_object()) return jsonutil::TypeError(j, "provisioner.Identity");
  // Starts from the current value, so members absent from the JSON keep what they had.
  Identity out = id;
  if (const JSON* v = jsonutil::Field(j, "usernames")) {
    if (v->is_null()) {
      out.Usernames.clear();
    } else if (!v->is_array()) {
      return jsonutil::FieldTypeError(*v, "Identity", "usernames", "[]string");
    } else {
      std::vector<std::string> names;
      for (const auto& e : *v) {
        // Null elements are accepted as empty strings and keep their place: ["a", null] gives "a"
        // and "".
        if (!e.is_string() && !e.is_null())
          return jsonutil::FieldTypeError(e, "Identity", "usernames", "string");
        names.push_back(e.is_string() ? e.get<std::string>() : std::string());
      }
      out.Usernames = std::move(names);
    }
  }
  // A null permissions leaves both maps alone, whereas a null usernames, extensions or
  // criticalOptions clears its own member.
  if (const JSON* v = jsonutil::Field(j, "permissions"); v && !v->is_null()) {
    if (!v->is_object())
      return jsonutil::FieldTypeError(*v, "Identity", "permissions", "provisioner.Permissions");
    // The dotted name serves only the error text; the lookup uses the plain key inside
    // permissions.
    if (const JSON* e = jsonutil::Field(*v, "extensions"))
      KLEV_TRY(ReadStringMap(*e, out.Permissions.Extensions, "Identity", "permissions.extensions"));
    if (const JSON* c = jsonutil::Field(*v, "criticalOptions"))
      KLEV_TRY(ReadStringMap(*c, out.Permissions.CriticalOptions, "Identity",
                             "permissions.criticalOptions"));
  }
  id = std::move(out);
  return {};
}

std::shared_ptr<HTTPClient> NewHTTPClient(httpware::TransportPtr transport) {
  if (!transport) transport = httpware::DefaultTransport();
  return std::make_shared<TransportClient>(std::move(transport));
}

// --- the provisioner list ----------------------------------------------

void RegisterKind(Type type, KindFactory factory) {
  Registry& r = Kinds();
  std::unique_lock lock(r.mu);
  // A second registration of the same type replaces the first.
  r.kinds[type] = std::move(factory);
}

// Until kinds are registered again, a list that names a known kind fails to load.
void ResetKindsForTesting() {
  Registry& r = Kinds();
  std::unique_lock lock(r.mu);
  r.kinds.clear();
}

base::Error UnmarshalJSON(const JSON& j, List& list) {
  // Null gives an empty list, unlike the identity and RAInfo readers, where null changes nothing.
  if (j.is_null()) {
    list.clear();
    return {};
  }
  if (!j.is_array())
    return base::Errorf("error unmarshaling provisioner list: expected a JSON array, got %s",
                        jsonutil::Kind(j));
  List out;
  for (const JSON& element : j) {
    // Stays empty for a null element or a missing or null type, which then goes through the same
    // lookup as a written name.
    std::string type;
    if (!element.is_null()) {
      if (!element.is_object()) return base::New("error unmarshaling provisioner");
      if (const JSON* t = jsonutil::Field(element, "type"); t && !t->is_null()) {
        if (!t->is_string()) return base::New("error unmarshaling provisioner");
        type = t->get<std::string>();
      }
    }
    // Lower-casing first makes the letter case of the type irrelevant: "ACME" and "acme" look up
    // the same name.
    std::optional<Type> kind = TypeFromListName(base::ToLowerASCII(type));
    // An unknown type is skipped without error, so the list can be shorter than the array and
    // positions need not match: three elements with one unknown give two provisioners.
    if (!kind) continue;
    KindFactory factory = FactoryOf(*kind);
    // A known kind without a factory is an error, not a skip, because dropping it would silently
    // lose a configured provisioner.
    if (!factory)
      return base::Errorf("error unmarshaling provisioner: no record is registered for kind %s",
                          *kind);
    // The factory must not return null, as the record is used at once. It receives the whole
    // element, type included.
    std::shared_ptr<Interface> p = factory();
    if (auto err = p->UnmarshalJSON(element))
      return base::Errorf("error unmarshaling provisioner: %w", err);
    out.push_back(std::move(p));
  }
  list = std::move(out);
  return {};
}

base::Error ParseListJSON(std::string_view data, List& list) {
  auto j = jsonutil::Parse(data);
  if (!j.ok()) return base::Errorf("error unmarshaling provisioner list: %w", j.error());
  // Returned without wrapping, because these errors already carry their own prefix.
  return UnmarshalJSON(*j, list);
}

base::Result<JSON> MarshalJSON(const List& list) {
  JSON out = JSON::array();
  for (const auto& p : list) {
    // An empty entry is written as null so that the others keep their positions.
    if (!p) {
      out.push_back(nullptr);
      continue;
    }
    KLEV_ASSIGN_OR_RETURN(JSON j, p->MarshalJSON());
    out.push_back(std::move(j));
  }
  return out;
}

// --- registration-authority provisioners -------------------------------

namespace {

// Ties a JSON key to a member of RAInfo, so that writer and reader share one table and a new
// string field needs just one entry.
struct RAMember {
  const char* key;
  std::string RAInfo::*field;
};
// The table's order is also the order in which members are written and in which the first bad one
// is reported.
constexpr RAMember kRAMembers[] = {
    {"authorityId", &RAInfo::AuthorityID},
    {"endpointId", &RAInfo::EndpointID},
    {"provisionerId", &RAInfo::ProvisionerID},
    {"provisionerType", &RAInfo::ProvisionerType},
    {"provisionerName", &RAInfo::ProvisionerName},
};

}  // namespace

JSON MarshalJSON(const RAInfo& info) {
  JSON j = JSON::object();
  // Empty strings are omitted, so a blank record gives {}. Reading that over a filled record
  // clears nothing, since absent keys keep their values.
  for (const auto& m : kRAMembers)
    if (!(info.*m.field).empty()) j[m.key] = info.*m.field;
  return j;
}

base::Error UnmarshalJSON(const JSON& j, RAInfo& info) {
  if (j.is_null()) return {};
  if (!j.is_object()) return jsonutil::TypeError(j, "provisioner.RAInfo");
  RAInfo out = info;
  // Reads into the copy, so a bad provisionerName does not leave the four earlier members changed.
  for (const auto& m : kRAMembers)
    if (const JSON* v = jsonutil::Field(j, m.key))
      KLEV_TRY(jsonutil::ReadString(*v, out.*m.field, "RAInfo", m.key));
  info = std::move(out);
  return {};
}

// This and the methods below pass arguments and results through unchanged. None of them checks
// provisioner_, so it must be set before the first call.
base::Error raProvisioner::AuthorizeRenew(const base::Context& ctx,
                                          const x509::Certificate& cert) {
  return provisioner_->AuthorizeRenew(ctx, cert);
}
base::Error raProvisioner::AuthorizeRevoke(const base::Context& ctx, const std::string& token) {
  return provisioner_->AuthorizeRevoke(ctx, token);
}
base::Result<SSHRekey> raProvisioner::AuthorizeSSHRekey(const base::Context& ctx,
                                                        const std::string& token) {
  return provisioner_->AuthorizeSSHRekey(ctx, token);
}
base::Result<sshutil::SSHCertificate> raProvisioner::AuthorizeSSHRenew(const base::Context& ctx,
                                                                       const std::string& token) {
  return provisioner_->AuthorizeSSHRenew(ctx, token);
}
base::Error raProvisioner::AuthorizeSSHRevoke(const base::Context& ctx, const std::string& token) {
  return provisioner_->AuthorizeSSHRevoke(ctx, token);
}
base::Result<std::vector<SignOptionPtr>> raProvisioner::AuthorizeSSHSign(
    const base::Context& ctx, const std::string& token) {
  return provisioner_->AuthorizeSSHSign(ctx, token);
}
base::Result<std::vector<SignOptionPtr>> raProvisioner::AuthorizeSign(const base::Context& ctx,
                                                                      const std::string& token) {
  return provisioner_->AuthorizeSign(ctx, token);
}
EncryptedKey raProvisioner::GetEncryptedKey() const { return provisioner_->GetEncryptedKey(); }
std::string raProvisioner::GetID() const { return provisioner_->GetID(); }
std::string raProvisioner::GetIDForToken() const { return provisioner_->GetIDForToken(); }
std::string raProvisioner::GetName() const { return provisioner_->GetName(); }
base::Result<std::string> raProvisioner::GetTokenID(const std::string& token) const {
  return provisioner_->GetTokenID(token);
}
// Reports the wrapped provisioner's type, so the answer does not tell the class of this object; a
// cast based on it would go wrong.
Type raProvisioner::GetType() const { return provisioner_->GetType(); }
// Acts on the wrapped provisioner itself, not on a copy.
base::Error raProvisioner::Init(const Config& config) { return provisioner_->Init(config); }
// Writing and reading concern the wrapped provisioner alone; nothing that the wrapper holds
// besides it enters the JSON.
base::Result<JSON> raProvisioner::MarshalJSON() const { return provisioner_->MarshalJSON(); }
base::Error raProvisioner::UnmarshalJSON(const JSON& j) { return provisioner_->UnmarshalJSON(j); }

// --- package tables ----------------------------------------------------

namespace {

// Captures subscription, resource group, resource type and name, ignoring letter case. For example
// /subscriptions/s1/resourceGroups/g1/providers/Microsoft.Compute/virtualMachines/vm1 gives s1,
// g1, Compute/virtualMachines and vm1. The anchors refuse paths with further segments.
const re2::RE2 kAzureResourceID(
    "(?i)^/subscriptions/([^/]+)/resourceGroups/([^/]+)/providers/"
    "Microsoft.(Compute/virtualMachines|ManagedIdentity/userAssignedIdentities)/([^/]+)$");
// Has no anchors, so a partial match finds it within a longer header: "public, max-age=3600"
// captures 3600. The number of digits is not limited, so a conversion has to allow for overflow.
const re2::RE2 kMaxAge(R"(max-age=(\d+))");

}  // namespace

std::map<std::string, std::string> azureEnvironments() {
  // Settings are fetched on each call, so the map reflects those in force now. Six names share
  // four addresses, as the public and US government clouds have two names each.
  CloudSettings s = GetCloudSettings();
  return {
      {"AzurePublicCloud", s.AzurePublicCloudURL},
      {"AzureCloud", s.AzurePublicCloudURL},
      {"AzureUSGovernmentCloud", s.AzureUSGovernmentURL},
      {"AzureUSGovernment", s.AzureUSGovernmentURL},
      {"AzureChinaCloud", s.AzureChinaURL},
      {"AzureGermanCloud", s.AzureGermanURL},
  };
}
// The reference stays valid until the program ends, but static initializers in other source files
// must not use it, since the pattern may not be built yet.
const re2::RE2& azureResourceIDRegexp() { return kAzureResourceID; }
const re2::RE2& maxAgeRegexp() { return kMaxAge; }

}  // namespace klev::provisioner
