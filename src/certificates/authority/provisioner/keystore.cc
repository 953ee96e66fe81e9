/*
 * Downloads a JSON Web Key Set, keeps it in memory and returns its keys by key id, and also
 * decodes an OpenID configuration. newKeyStore does the first download. After that, Get calls
 * reload once the expiry has passed, and swap replaces keys, jitter and expiry together under mu_.
 * The lifetime comes from the Cache-Control max-age, shortened by a random share.
 */
#include "certificates/authority/provisioner/keystore.h"

#include <re2/re2.h>

#include <limits>
#include <mutex>
#include <random>

#include "base/format.h"
#include "base/json.h"
#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/duration.h"
#include "pkg/environment/keystore.h"

namespace klev::provisioner {

namespace {

base::Result<JSON> ParseBody(const std::string& body) {
  return base::ParseJSON<JSON>(body, {.invalid = "invalid character in JSON body"});
}

// Gives 0 to bound - 1, so bound must be at least 1. Each thread has its own generator, which
// avoids a lock.
int64_t RandomBelow(int64_t bound) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, bound - 1)(rng);
}

}  // namespace

// Decoding accepts absent members, so this check has to follow it to catch a document without an
// issuer or key address.
base::Error openIDConfiguration::Validate() const {
  if (Issuer.empty()) return base::New("issuer cannot be empty");
  if (JWKSetURI.empty()) return base::New("jwks_uri cannot be empty");
  return {};
}

base::Error UnmarshalJSON(const JSON& j, openIDConfiguration& c) {
  if (!j.is_object()) return base::New("cannot decode JSON into openIDConfiguration");
  for (auto [key, member] : {std::pair{"issuer", &c.Issuer}, std::pair{"jwks_uri", &c.JWKSetURI}}) {
    auto it = j.find(key);
    // Absent or null leaves the field as it was.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string())
      return base::Errorf("cannot decode JSON %s into field openIDConfiguration.%s of type string",
                          it->type_name(), key);
    *member = it->get<std::string>();
  }
  return {};
}

base::Error getAndDecode(HTTPClient& client, const std::string& uri, openIDConfiguration& out) {
  auto resp = client.Get(base::Background(), uri);
  if (!resp.ok()) return base::Errorf("failed to connect to %s: %w", uri, resp.error());
  auto j = ParseBody(resp->body);
  if (!j.ok()) return base::Errorf("error reading %s: %w", uri, j.error());
  if (auto err = UnmarshalJSON(*j, out)) return base::Errorf("error reading %s: %w", uri, err);
  return {};
}

base::Duration getCacheAge(std::string_view cacheControl) {
  std::string digits;
  if (!RE2::PartialMatch(cacheControl, maxAgeRegexp(), &digits)) return kDefaultCacheAge;
  // The age is kept in nanoseconds: a count that does not fit is no age.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  int64_t seconds = 0;
  for (char c : digits) {
    int d = c - '0';
    // Tested before multiplying, so seconds cannot overflow. The limit is 9223372036: after
    // 922337203 a digit 6 still fits, while a 7 gives the default age.
    if (seconds > (kMaxSeconds - d) / 10) return kDefaultCacheAge;
    seconds = seconds * 10 + d;
  }
  return std::chrono::seconds(seconds);
}

base::Duration getJitter(base::Duration age) {
  // Up to an hour, a third of the age: 30 minutes gives 10. Beyond that the jitter stays at one
  // hour, which is always less than the age. For an age of zero the result goes unused, because
  // getExpirationTime returns early.
  if (age > base::Duration::zero() && age <= std::chrono::hours(1)) return age / 3;
  return std::chrono::hours(1);
}

base::Time getExpirationTime(base::Duration age, base::Duration jitter) {
  base::Time now = Now();
  if (age <= base::Duration::zero()) return now;
  // Spreads the refreshes of several stores. A max-age of 1800 seconds has a jitter of 600, so the
  // keys last between 1200 and 1800 seconds.
  if (jitter > base::Duration::zero()) age -= base::Duration(RandomBelow(jitter.count()));
  if (age < base::Duration::zero()) age = -age;
  base::Time start = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // A max-age past what a time holds keeps the keys for good.
  if (age > base::Time::max() - start) return base::Time::max();
  return start + age;
}

base::Result<fetchedKeys> getKeysFromJWKsURI(HTTPClient& client, const std::string& uri) {
  auto resp = client.Get(base::Background(), uri);
  if (!resp.ok()) return base::Errorf("failed to connect to %s: %w", uri, resp.error());
  auto set = environment::decodeKeySet(resp->body);
  if (!set.ok()) return base::Errorf("error reading %s: %w", uri, set.error());
  fetchedKeys out;
  out.keys = std::move(set->keys);
  // Passed on without being judged; reload uses it to turn down answers outside 200 to 299.
  out.status = resp->status;
  auto it = resp->headers.find("Cache-Control");
  out.age = getCacheAge(it != resp->headers.end() && !it->second.empty() ? it->second.front()
                                                                          : std::string());
  return out;
}

base::Result<std::shared_ptr<keyStore>> newKeyStore(std::shared_ptr<HTTPClient> client,
                                                    std::string uri) {
  if (!client) client = NewDefaultHTTPClient();
  // Uses client and uri, so it must run before both are moved into the store.
  KLEV_ASSIGN_OR_RETURN(fetchedKeys fetched, getKeysFromJWKsURI(*client, uri));
  std::shared_ptr<keyStore> store(new keyStore(std::move(client), std::move(uri)));
  // No lock is needed yet, since no other thread can reach the store before it is returned.
  store->keys_ = std::move(fetched.keys);
  store->jitter_ = getJitter(fetched.age);
  store->expiry_ = getExpirationTime(fetched.age, store->jitter_);
  return store;
}

void keyStore::swap(fetchedKeys&& fetched) {
  base::Duration jitter = getJitter(fetched.age);
  base::Time expiry = getExpirationTime(fetched.age, jitter);
  // Taken only after the new times are worked out, which keeps the exclusive section short. The
  // fields change under one lock, so a reader never sees new keys with an old expiry.
  std::unique_lock lock(mu_);
  ++writeLocks_;
  keys_ = std::move(fetched.keys);
  jitter_ = jitter;
  expiry_ = expiry;
}

void keyStore::reload() {
  // The fetch runs without the lock: lookups go on with the old keys.
  auto fetched = getKeysFromJWKsURI(*client_, uri_);
  // On failure the old keys and the old expiry both stay, so lookups keep working and the next Get
  // tries again.
  if (!fetched.ok() || fetched->status < 200 || fetched->status > 299) return;
  swap(std::move(*fetched));
}

std::vector<jose::JSONWebKey> keyStore::Get(std::string_view kid) {
  std::shared_lock lock(mu_);
  if (Now() > expiry_) {
    // The shared lock must go first: swap takes mu_ exclusively, and waiting for it while holding
    // a shared lock would never end.
    lock.unlock();
    reload();
    lock.lock();
  }
  // Holds copies, so the result stays valid after a later swap. All keys with this id are
  // returned, and none gives an empty vector.
  std::vector<jose::JSONWebKey> out;
  for (const jose::JSONWebKey& k : keys_)
    if (k.key_id == kid) out.push_back(k);
  return out;
}

base::Time keyStore::expiry() const {
  std::shared_lock lock(mu_);
  return expiry_;
}
base::Duration keyStore::jitter() const {
  std::shared_lock lock(mu_);
  return jitter_;
}
size_t keyStore::size() const {
  std::shared_lock lock(mu_);
  return keys_.size();
}
uint64_t keyStore::writeLocks() const {
  std::shared_lock lock(mu_);
  return writeLocks_;
}

// Reduces a private key to its public half and keeps the other fields, such as the key id. A null
// signer, or a key that is neither a signer nor a public key, gives nullopt.
std::optional<jose::JSONWebKey> verificationKey(const jose::JSONWebKey& key) {
  jose::JSONWebKey out = key;
  if (const auto* signer = std::get_if<std::shared_ptr<keys::Signer>>(&key.key)) {
    if (!*signer) return std::nullopt;
    out.key = (*signer)->Public();
  }
  const auto* pub = std::get_if<keys::PublicKey>(&out.key);
  if (!pub) return std::nullopt;
  switch (pub->Type()) {
    case keys::KeyType::kRSA:
    case keys::KeyType::kECDSA:
    case keys::KeyType::kEd25519:
      return out;
    default:
      return std::nullopt;
  }
}

}  // namespace klev::provisioner
