/*
 * Fetches a key set over HTTP, keeps it in memory and answers lookups by key id from it.
 * newKeyStore fetches before it builds the store, so a failed first fetch yields no store, and
 * starts the thread last. From then on run sleeps until deadline_ and calls reload, which swaps
 * the keys and arms the next deadline. mu_ guards the keys and their timing, timer_mu_ the
 * deadline and the stop flag; timer_mu_ may be taken under mu_, never the reverse.
 */
#include "pkg/environment/keystore.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <tuple>

#include "base/format.h"
#include "base/context.h"

namespace klev::environment {

base::Result<fetchedKeySet> getKeysFromJWKsURI(const base::Context& ctx, const std::string& uri,
                                               const httpware::TransportPtr& client) {
  if (uri.empty() || !client) return base::Errorf("failed creating request: %w",
                                                  base::New("empty key set address or no client"));
  httpware::Request req;
  req.ctx = ctx;
  req.method = "GET";
  req.url = uri;
  auto res = client->RoundTrip(req);
  if (!res.ok()) return base::Errorf("failed to connect to %s: %w", uri, res.error());
  if (res->status < 200 || res->status > 299)
    return base::Errorf("error reading %s: %w", uri,
                        base::Errorf("unexpected status %d", res->status));
  auto set = decodeKeySet(res->body);
  if (!set.ok()) return base::Errorf("error reading %s: %w", uri, set.error());
  fetchedKeySet out;
  out.keySet = std::move(*set);
  // Without the header, getCacheAge gets an empty text and gives its 12-hour default.
  auto it = res->headers.find("cache-control");
  out.cacheAge = getCacheAge(it != res->headers.end() && !it->second.empty() ? it->second.front()
                                                                              : std::string());
  return out;
}

keyStore::keyStore(std::string uri, httpware::TransportPtr client,
                   std::shared_ptr<const clock::Clock> clk)
    : uri_(std::move(uri)), client_(std::move(client)), clock_(std::move(clk)),
      rand_(std::random_device{}()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

keyStore::~keyStore() {
  {
    // Set under the lock so that run cannot test the flag, miss the notification and then sleep
    // until a distant deadline while join waits.
    std::lock_guard lock(timer_mu_);
    stopping_ = true;
  }
  cancel_();
  timer_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

base::Result<std::unique_ptr<keyStore>> newKeyStore(std::string uri, httpware::TransportPtr client,
                                                    std::shared_ptr<const clock::Clock> clk) {
  if (!clk) clk = clock::New();
  KLEV_ASSIGN_OR_RETURN(fetchedKeySet fetched, getKeysFromJWKsURI(base::Background(), uri, client));
  std::unique_ptr<keyStore> store(new keyStore(std::move(uri), std::move(client), std::move(clk)));
  {
    std::unique_lock lock(store->mu_);
    store->keySet_ = std::move(fetched.keySet);
    store->expiry_ = getExpirationTime(store->clock_->Now(), fetched.cacheAge);
    store->jitter_ = jitterFor(fetched.cacheAge);
    store->arm(store->shorten(fetched.cacheAge, store->jitter_));
  }
  // The raw pointer stays valid because the destructor joins the thread.
  store->thread_ = std::thread([s = store.get()] { s->run(); });
  return store;
}

base::Duration keyStore::nextReloadDuration(base::Duration d) {
  base::Duration bound;
  {
    std::shared_lock lock(mu_);
    bound = jitter_;
  }
  return shorten(d, bound);
}

// Takes the bound as an argument because reload calls it with mu_ held; reading jitter_ through
// nextReloadDuration there would deadlock.
base::Duration keyStore::shorten(base::Duration d, base::Duration bound) {
  int64_t r = 0;
  if (bound.count() > 0) {
    std::lock_guard lock(rand_mu_);
    r = std::uniform_int_distribution<int64_t>(0, bound.count() - 1)(rand_);
  }
  base::Duration out = d - base::Duration(r);
  return out < base::Duration::zero() ? -out : out;
}

void keyStore::arm(base::Duration interval) {
  armed_ = interval;
  {
    std::lock_guard lock(timer_mu_);
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
  }
  timer_cv_.notify_all();
}

void keyStore::run() {
  std::unique_lock lock(timer_mu_);
  while (!stopping_) {
    auto deadline = deadline_;
    if (std::chrono::steady_clock::now() < deadline) {
      timer_cv_.wait_until(lock, deadline);
      continue;
    }
    // Parked before reload, so that the deadline armed there is not overwritten.
    deadline_ = std::chrono::steady_clock::time_point::max();
    lock.unlock();
    reload();
    lock.lock();
  }
}

void keyStore::reload() {
  // Fetches before taking mu_, so lookups go on with the old keys meanwhile.
  auto fetched = getKeysFromJWKsURI(ctx_, uri_, client_);
  std::unique_lock lock(mu_);
  base::Duration next;
  if (!fetched.ok()) {
    // With a jitter of one hour this is 30 minutes less up to an hour, made positive: a retry
    // within 30 minutes. expiry_ stays as it was.
    next = shorten(jitter_ / 2, jitter_);
  } else {
    keySet_ = std::move(fetched->keySet);
    expiry_ = getExpirationTime(clock_->Now(), fetched->cacheAge);
    jitter_ = jitterFor(fetched->cacheAge);
    next = shorten(fetched->cacheAge, jitter_);
  }
  arm(next);
}

std::vector<jose::JSONWebKey> keyStore::Get(std::string_view kid) {
  bool expired;
  {
    // The shared lock must end before reload, which takes mu_ exclusively.
    std::shared_lock lock(mu_);
    expired = clock_->Now() > expiry_;
  }
  if (expired) reload();
  std::shared_lock lock(mu_);
  std::vector<jose::JSONWebKey> out;
  for (const jose::JSONWebKey& k : keySet_.keys)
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

base::Duration keyStore::armedInterval() const {
  std::shared_lock lock(mu_);
  return armed_;
}

}  // namespace klev::environment
