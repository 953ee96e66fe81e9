// The key set of an identity provider, cached for as long as the
// provider's "Cache-Control: max-age" allows, and the provider's OpenID
// configuration document. The OIDC, GCP and Azure kinds verify tokens
// with the keys of a store:
//
//   KLEV_ASSIGN_OR_RETURN(auto store, newKeyStore(client, jwksURI));
//   for (const jose::JSONWebKey& k : store->Get(kid)) ...
//
// A store past its expiry is refreshed by the next Get, on the caller's
// thread; a refresh that fails (transport error, undecodable body, or an
// answer outside 2xx) keeps the old keys and leaves the store stale, so
// the next lookup tries again.
//
// Thread-safety: Get and reload are safe from any thread. Lookups share the
// reader lock; a refresh fetches with no lock held and swaps the keys under
// the writer lock.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "certificates/authority/provisioner/provisioner.h"
#include "crypto/jose/jose.h"

namespace klev::provisioner {

inline constexpr base::Duration kDefaultCacheAge = std::chrono::hours(12);

// The members of a provider's configuration document that the kinds use;
// other keys are ignored.
struct openIDConfiguration {
  std::string Issuer;     // "issuer"
  std::string JWKSetURI;  // "jwks_uri"

  // "issuer cannot be empty", then "jwks_uri cannot be empty".
  base::Error Validate() const;
};
base::Error UnmarshalJSON(const JSON& j, openIDConfiguration& c);

// GETs the address and decodes its JSON body into the configuration, whatever
// the status: "failed to connect to %s: …", "error reading %s: …".
base::Error getAndDecode(HTTPClient& client, const std::string& uri, openIDConfiguration& out);

// The age that a Cache-Control value gives: the first "max-age=<digits>"
// (letter case counts; 0 is an age), else 12 hours. A count of seconds
// whose nanoseconds do not fit 64 bits counts as no match.
base::Duration getCacheAge(std::string_view cacheControl);
// A third of the age when it lies in (0, 1h], else an hour.
base::Duration getJitter(base::Duration age);
// Age 0: now. Otherwise now truncated to seconds plus |age - r| for a
// uniformly random r in [0, jitter).
base::Time getExpirationTime(base::Duration age, base::Duration jitter);

struct fetchedKeys {
  std::vector<jose::JSONWebKey> keys;
  base::Duration age{0};
  int status = 0;
};
// GETs the key set: "failed to connect to %s: …" on a transport failure,
// "error reading %s: …" for a body that is no key set. The status is
// reported, not judged.
base::Result<fetchedKeys> getKeysFromJWKsURI(HTTPClient& client, const std::string& uri);

class keyStore {
 public:
  keyStore(const keyStore&) = delete;
  keyStore& operator=(const keyStore&) = delete;

  // The keys whose key id equals kid (an empty id matches keys without
  // one), in the order of the set; a stale store is refreshed first.
  std::vector<jose::JSONWebKey> Get(std::string_view kid);
  // Fetches the set again; only a 2xx answer that decodes replaces the
  // keys, the jitter and the expiry.
  void reload();

  // The state, for tests.
  base::Time expiry() const;
  base::Duration jitter() const;
  size_t size() const;
  // How often a lookup took the writer lock (only a refresh's swap does).
  uint64_t writeLocks() const;

 private:
  friend base::Result<std::shared_ptr<keyStore>> newKeyStore(std::shared_ptr<HTTPClient> client,
                                                             std::string uri);
  keyStore(std::shared_ptr<HTTPClient> client, std::string uri)
      : client_(std::move(client)), uri_(std::move(uri)) {}
  void swap(fetchedKeys&& fetched);

  const std::shared_ptr<HTTPClient> client_;
  const std::string uri_;
  mutable std::shared_mutex mu_;
  std::vector<jose::JSONWebKey> keys_;
  base::Time expiry_{};
  base::Duration jitter_{0};
  uint64_t writeLocks_ = 0;
};

// A store over the key set at uri. The first fetch must reach the provider
// and decode; its status is not judged.
base::Result<std::shared_ptr<keyStore>> newKeyStore(std::shared_ptr<HTTPClient> client,
                                                    std::string uri);

// The key as a public key for verification: a private ECDSA, RSA or
// Ed25519 key gives its public key; other keys cannot verify and give none.
std::optional<jose::JSONWebKey> verificationKey(const jose::JSONWebKey& key);

}  // namespace klev::provisioner
