// The key set of an identity-token issuer (a JSON Web Key Set at an
// address), held in memory and kept fresh.
//
//   KLEV_ASSIGN_OR_RETURN(auto store, environment::newKeyStore(url, client));
//   for (const jose::JSONWebKey& k : store->Get(kid)) ...
//
// The set is refetched in the background on a schedule taken from the
// answer's "cache-control: max-age" (12 hours without one), shortened by a
// random jitter, and at once on the caller's task when a lookup finds it
// past its expiry. Only a successful (2xx) answer replaces the keys: an
// error page never throws away the keys held. The refresh task belongs to
// the store and stops when the store is destroyed, cutting a fetch under
// way short.
//
// Thread-safety: every member is safe from any thread; lookups share a
// reader lock, refreshes replace the whole set under the writer lock.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "crypto/jose/jose.h"
#include "pkg/clock/clock.h"
#include "vistrolix/httpware/httpware.h"

namespace klev::environment {

inline constexpr base::Duration kDefaultCacheAge = std::chrono::hours(12);
inline constexpr base::Duration kMaxJitter = std::chrono::hours(1);
// A max-age beyond a century is taken as a century: expiry and timer
// arithmetic stay far from overflow.
inline constexpr base::Duration kMaxCacheAge = std::chrono::hours(24 * 365 * 100);

struct JSONWebKeySet {
  std::vector<jose::JSONWebKey> keys;  // in the order of the answer
};

// A JSON Web Key Set; any key that does not decode fails the whole set.
base::Result<JSONWebKeySet> decodeKeySet(std::string_view body);

// The cache age that a "cache-control" value gives: the first
// "max-age=<digits>", else 12 hours (also when the number does not fit).
base::Duration getCacheAge(std::string_view cache_control);
// The time truncated to whole seconds plus the cache age.
base::Time getExpirationTime(base::Time now, base::Duration cache_age);
// One third of a cache age in (0, 1h], else one hour.
base::Duration jitterFor(base::Duration cache_age);

struct fetchedKeySet {
  JSONWebKeySet keySet;
  base::Duration cacheAge{0};
};
// GETs the key set; the context bounds the exchange. Errors: "failed
// creating request: %w", "failed to connect to %s: %w", "error reading
// %s: %w" (a status outside 2xx, or a body that is no key set).
base::Result<fetchedKeySet> getKeysFromJWKsURI(const base::Context& ctx, const std::string& uri,
                                               const httpware::TransportPtr& client);

class keyStore {
 public:
  ~keyStore();
  keyStore(const keyStore&) = delete;
  keyStore& operator=(const keyStore&) = delete;

  // The keys whose key id is exactly kid, in key-set order; a lookup after
  // the expiry refreshes first on the caller's task.
  std::vector<jose::JSONWebKey> Get(std::string_view kid);

  // Refetches the set (kept on failure) and re-arms the refresh task.
  void reload();

  // The duration less a random amount below the jitter, as an absolute
  // value.
  base::Duration nextReloadDuration(base::Duration d);

  // The state, for tests and diagnostics.
  base::Time expiry() const;
  base::Duration jitter() const;
  // The interval the refresh task was last armed with.
  base::Duration armedInterval() const;

 private:
  friend base::Result<std::unique_ptr<keyStore>> newKeyStore(std::string uri,
                                                             httpware::TransportPtr client,
                                                             std::shared_ptr<const clock::Clock> clk);
  keyStore(std::string uri, httpware::TransportPtr client, std::shared_ptr<const clock::Clock> clk);
  void arm(base::Duration interval);  // caller holds mu_ exclusively
  base::Duration shorten(base::Duration d, base::Duration bound);
  void run();

  const std::string uri_;
  const httpware::TransportPtr client_;
  const std::shared_ptr<const clock::Clock> clock_;
  // Every refetch runs under it; the destructor cancels it, so that a
  // fetch under way never holds the store's end.
  base::Context ctx_;
  base::CancelFunc cancel_;

  mutable std::shared_mutex mu_;
  JSONWebKeySet keySet_;
  base::Time expiry_{};
  base::Duration jitter_{0};
  base::Duration armed_{0};

  // The refresh task: wakes at the deadline or when stopped or re-armed.
  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool stopping_ = false;
  std::thread thread_;

  std::mutex rand_mu_;
  std::mt19937_64 rand_;
};

// A store over the key set at uri; the first fetch must succeed.
base::Result<std::unique_ptr<keyStore>> newKeyStore(
    std::string uri, httpware::TransportPtr client,
    std::shared_ptr<const clock::Clock> clk = clock::New());

}  // namespace klev::environment
