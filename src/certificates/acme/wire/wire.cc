/*
 * Converts Wire user and device identifiers between JSON text and structs. Both parsers pass
 * Decode a list of keys and target strings and then require every field to be non-empty; both
 * writers build an object through Put and dump it.
 */
#include "certificates/acme/wire/wire.h"

#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"

namespace klev::acmewire {

namespace {

using Member = std::pair<const char*, std::string*>;

// Writes straight into the caller's strings. Absent and null members leave their target untouched,
// so they surface later as the "must not be empty" errors, while a member of another type fails
// here. Keys outside the list are ignored.
base::Error Decode(std::string_view value, std::initializer_list<Member> members) {
  KLEV_ASSIGN_OR_RETURN(nlohmann::json j,
                        base::ParseJSON(value, {.invalid = "invalid character in JSON value"}));
  if (!j.is_object())
    return base::Errorf("cannot decode JSON %s into a Wire identifier", j.type_name());
  for (const auto& [key, out] : members) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string())
      return base::Errorf("cannot decode JSON %s into field %s of type string", it->type_name(),
                          key);
    *out = it->get<std::string>();
  }
  return {};
}

void Put(nlohmann::json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

base::Result<UserID> ParseUserID(std::string_view value) {
  UserID id;
  KLEV_TRY(Decode(value, {{"name", &id.Name}, {"domain", &id.Domain}, {"handle", &id.Handle}}));
  // The order of these checks decides which error is reported when several fields are empty: "{}"
  // gives the handle error.
  if (id.Handle.empty()) return base::New("handle must not be empty");
  if (id.Name.empty()) return base::New("name must not be empty");
  if (id.Domain.empty()) return base::New("domain must not be empty");
  return id;
}

base::Result<DeviceID> ParseDeviceID(std::string_view value) {
  DeviceID id;
  KLEV_TRY(Decode(value, {{"name", &id.Name},
                          {"domain", &id.Domain},
                          {"client-id", &id.ClientID},
                          {"handle", &id.Handle}}));
  if (id.Handle.empty()) return base::New("handle must not be empty");
  if (id.Name.empty()) return base::New("name must not be empty");
  if (id.Domain.empty()) return base::New("domain must not be empty");
  if (id.ClientID.empty()) return base::New("client-id must not be empty");
  return id;
}

std::string MarshalJSON(const UserID& id) {
  // Starting from an explicit object makes an identifier with no fields set an empty object rather
  // than null. The library's default object type sorts its keys, so the order of the Put calls
  // does not set the output order.
  nlohmann::json j = nlohmann::json::object();
  Put(j, "name", id.Name);
  Put(j, "domain", id.Domain);
  Put(j, "handle", id.Handle);
  return base::DumpJSON(j);
}

std::string MarshalJSON(const DeviceID& id) {
  nlohmann::json j = nlohmann::json::object();
  Put(j, "name", id.Name);
  Put(j, "domain", id.Domain);
  Put(j, "client-id", id.ClientID);
  Put(j, "handle", id.Handle);
  return base::DumpJSON(j);
}

}  // namespace klev::acmewire
