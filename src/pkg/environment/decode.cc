/*
 * Turns the bodies of metadata and key-set answers into records, and a cache-control value into
 * times for refreshing keys. A body that cannot be decoded gives no value, or an error for a key
 * set, while an absent or null member leaves its field empty. The Azure decoder walks JSON through
 * small helpers that tell a missing member from one of the wrong type; the Hetzner decoder reads a
 * flat YAML map. The cache functions chain: the age read from the header feeds both the expiry
 * time and the jitter.
 */
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdint>
#include <limits>

#include "base/json.h"
#include "crypto/x509util/json.h"
#include "pkg/environment/keystore.h"
#include "pkg/environment/metadata.h"

// The decoders of the cloud services' answers, apart from the requests so
// that the fuzz build (which cannot build the request side) reaches them.
namespace klev::environment {

namespace jsonutil = x509util::jsonutil;
using x509util::JSON;

namespace {

// A text member (null or absent leaves out untouched); false for another
// type.
bool ReadText(const JSON& obj, const char* key, std::string& out) {
  const JSON* v = jsonutil::Field(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// An object member, or null; false for another type.
bool ObjectField(const JSON& obj, const char* key, const JSON*& out) {
  out = jsonutil::Field(obj, key);
  if (out && out->is_null()) out = nullptr;
  return !out || out->is_object();
}

// The same contract as ObjectField, for a list: out is null for an absent or null member, and
// false means another type was there.
bool ArrayField(const JSON& obj, const char* key, const JSON*& out) {
  out = jsonutil::Field(obj, key);
  if (out && out->is_null()) out = nullptr;
  return !out || out->is_array();
}

}  // namespace

// A null document counts as an empty record, so the result then carries the provider name alone.
// ReadText calls are joined by ||, so the first member of a wrong type ends the decoding.
std::optional<CloudMetadata> decodeAzureMetadata(std::string_view body) {
  auto parsed = base::ParseJSON<JSON>(body);
  if (!parsed.ok() || !(parsed->is_object() || parsed->is_null())) return std::nullopt;
  const JSON& j = *parsed;

  CloudMetadata m;
  m.Provider = kAzure;
  if (j.is_null()) return m;
  const JSON* compute = nullptr;
  if (!ObjectField(j, "compute", compute)) return std::nullopt;
  if (compute) {
    if (!ReadText(*compute, "location", m.Region) || !ReadText(*compute, "vmID", m.InstanceID) ||
        !ReadText(*compute, "vmSize", m.InstanceType) ||
        !ReadText(*compute, "zone", m.AvailabilityZone) ||
        !ReadText(*compute, "subscriptionId", m.AccountID))
      return std::nullopt;
  }
  const JSON* network = nullptr;
  if (!ObjectField(j, "network", network)) return std::nullopt;
  if (!network) return m;
  const JSON* interfaces = nullptr;
  if (!ArrayField(*network, "interface", interfaces)) return std::nullopt;
  if (!interfaces) return m;
  // The whole record decodes first, as one document: a bad entry anywhere
  // is an undecodable answer.
  std::string local, public_ip;
  // Kept apart from the texts, since the first address may exist and yet hold empty strings.
  bool first_address = false;
  for (size_t i = 0; i < interfaces->size(); ++i) {
    const JSON& iface = (*interfaces)[i];
    if (iface.is_null()) continue;
    if (!iface.is_object()) return std::nullopt;
    const JSON* ipv4 = nullptr;
    if (!ObjectField(iface, "ipv4", ipv4)) return std::nullopt;
    if (!ipv4) continue;
    const JSON* addresses = nullptr;
    if (!ArrayField(*ipv4, "ipAddress", addresses)) return std::nullopt;
    if (!addresses) continue;
    for (size_t k = 0; k < addresses->size(); ++k) {
      const JSON& a = (*addresses)[k];
      std::string priv, pub;
      if (!a.is_null()) {
        if (!a.is_object()) return std::nullopt;
        if (!ReadText(a, "privateIpAddress", priv) || !ReadText(a, "publicIpAddress", pub))
          return std::nullopt;
      }
      // Only entry 0 of interface 0 supplies the addresses; later ones are walked for their types
      // alone. If interface 0 is null or has no addresses, both stay empty even when interface 1
      // lists some.
      if (i == 0 && k == 0) {
        first_address = true;
        local = priv;
        public_ip = pub;
      }
    }
  }
  if (first_address) {
    m.LocalIPv4 = local;
    m.PublicIPv4 = public_ip;
  }
  return m;
}

// An empty or null document gives a record with the provider name alone; a list or a bare scalar
// at the top gives none.
std::optional<CloudMetadata> decodeHetznerMetadata(std::string_view body) {
  CloudMetadata m;
  m.Provider = kHetzner;
  try {
    YAML::Node doc = YAML::Load(std::string(body));
    if (doc.IsNull()) return m;
    if (!doc.IsMap()) return std::nullopt;
    struct Key {
      const char* name;
      std::string CloudMetadata::*field;
    };
    // Pairs the YAML key with the member it fills, so a further text field needs just a row here.
    static constexpr Key kKeys[] = {
        {"availability-zone", &CloudMetadata::AvailabilityZone},
        {"instance-id", &CloudMetadata::InstanceID},
        {"public-ipv4", &CloudMetadata::PublicIPv4},
        {"local-ipv4", &CloudMetadata::LocalIPv4},
        {"region", &CloudMetadata::Region},
    };
    for (const Key& k : kKeys) {
      YAML::Node v = doc[k.name];
      if (!v || v.IsNull()) continue;
      if (!v.IsScalar()) return std::nullopt;
      // A scalar is taken as its text, so an unquoted number such as 42 is stored as "42".
      m.*k.field = v.as<std::string>();
    }
  } catch (const std::exception&) {
    // yaml-cpp reports syntax and conversion failures by throwing; they end here as an undecodable
    // answer and do not reach the caller.
    return std::nullopt;
  }
  return m;
}

// The members are checked before use.
base::Result<JSONWebKeySet> decodeKeySet(std::string_view body) {
  KLEV_ASSIGN_OR_RETURN(nlohmann::json j,
                        base::ParseJSON(body, {.invalid = "invalid character in key set JSON"}));
  if (!j.is_object()) return base::New("key set is not a JSON object");
  JSONWebKeySet set;
  auto it = j.find("keys");
  // A missing or null list is an empty set, not an error.
  if (it == j.end() || it->is_null()) return set;
  if (!it->is_array()) return base::New("key set member \"keys\" is not a list");
  for (const nlohmann::json& k : *it) {
    auto key = jose::JSONWebKey::FromJSON(k);
    // One key that does not decode fails the whole set; no partial set is returned.
    if (!key.ok()) return key.error();
    set.keys.push_back(std::move(*key));
  }
  return set;
}

base::Duration getCacheAge(std::string_view cache_control) {
  static constexpr std::string_view kDirective = "max-age=";
  for (size_t pos = cache_control.find(kDirective); pos != std::string_view::npos;
       pos = cache_control.find(kDirective, pos + 1)) {
    size_t start = pos + kDirective.size();
    size_t end = start;
    while (end < cache_control.size() && std::isdigit(static_cast<unsigned char>(cache_control[end])))
      ++end;
    // Without digits the search goes on one character further: "max-age=, max-age=60" gives 60
    // seconds.
    if (end == start) continue;
    // The first directive with digits decides; a count that does not fit
    // 64 bits does not parse.
    uint64_t seconds = 0;
    for (size_t i = start; i < end; ++i) {
      unsigned d = static_cast<unsigned>(cache_control[i] - '0');
      // Tests seconds * 10 + d against the 64-bit signed limit before computing it. For
      // 9223372036854775807 the last step passes; with a final 8 the bound drops to
      // 922337203685477579, below the 922337203685477580 read so far, and the default is returned.
      if (seconds > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - d) / 10)
        return kDefaultCacheAge;
      seconds = seconds * 10 + d;
    }
    constexpr uint64_t kMaxSeconds =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kMaxCacheAge).count());
    // Capped while still a plain count, before it becomes a duration that a finer unit could
    // overflow.
    if (seconds > kMaxSeconds) return kMaxCacheAge;
    return std::chrono::seconds(static_cast<int64_t>(seconds));
  }
  return kDefaultCacheAge;
}

// The fraction of now is dropped first: 12:00:00.9 with an age of 60 seconds expires at 12:01:00.
base::Time getExpirationTime(base::Time now, base::Duration cache_age) {
  return std::chrono::time_point_cast<std::chrono::seconds>(now) +
         std::chrono::duration_cast<base::Time::duration>(cache_age);
}

// Short ages get a third of themselves, so 30 seconds gives 10 when that is within kMaxJitter.
// Zero, negative and longer ages get kMaxJitter itself.
base::Duration jitterFor(base::Duration cache_age) {
  if (cache_age > base::Duration::zero() && cache_age <= kMaxJitter) return cache_age / 3;
  return kMaxJitter;
}

}  // namespace klev::environment
