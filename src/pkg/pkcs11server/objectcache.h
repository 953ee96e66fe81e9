// What the provider keeps between connections: the objects of endpoints and
// issuers the last connections built, and which left-out endpoints it has
// already warned about.
//
//   if (auto hit = cache.find(key)) return *hit;  // else build, then put
//   cache.sweep();                                 // after each build
//
// Thread safety: each structure guards itself with its own mutex; every
// member function may be called from any connection's thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/pkcs11server/pkcs11server.h"

namespace klev::pkcs11server {

struct Provider::SkipLog {
  // Whether this is the first time under cfg that the session's endpoint
  // is left out for this reason.
  bool first(const config::ConfigurationPtr& cfg, const std::string& session,
             const std::string& id, std::string_view why) {
    std::lock_guard lock(mu);
    if (cfg != of) {
      of = cfg;
      seen.clear();
    }
    return seen.emplace(session, id, std::string(why)).second;
  }
  std::mutex mu;
  config::ConfigurationPtr of;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
};

// The objects of endpoints and issuers as the last connections had them.
// An endpoint's objects depend only on its id, label, signer and leaf (an
// issuer's on its certificate), so a connection takes them from here when
// all of those are unchanged and builds them only for what changed.
// Entries unused for a while leave, with the signers they hold.
struct Provider::ObjectCache {
  using Key = std::tuple<std::string, std::string, const keys::Signer*, p11kit::Bytes>;
  struct Entry {
    std::shared_ptr<keys::Signer> signer;  // keeps the key's address from being reused
    std::vector<p11kit::Object> objects;
    std::chrono::steady_clock::time_point used;
  };
  struct IssuerEntry {
    p11kit::Object object;
    std::chrono::steady_clock::time_point used;
  };
  static constexpr auto kUnused = std::chrono::minutes(5);

  std::mutex mu;
  std::map<Key, Entry> endpoints;
  std::map<p11kit::Bytes, IssuerEntry> issuers;
  std::chrono::steady_clock::time_point swept;

  std::optional<std::vector<p11kit::Object>> find(const Key& k) {
    std::lock_guard lock(mu);
    auto it = endpoints.find(k);
    if (it == endpoints.end()) return std::nullopt;
    it->second.used = std::chrono::steady_clock::now();
    return it->second.objects;
  }
  void put(Key k, std::shared_ptr<keys::Signer> signer, const std::vector<p11kit::Object>& objs) {
    std::lock_guard lock(mu);
    endpoints[std::move(k)] = {std::move(signer), objs, std::chrono::steady_clock::now()};
  }
  std::optional<p11kit::Object> findIssuer(const p11kit::Bytes& der) {
    std::lock_guard lock(mu);
    auto it = issuers.find(der);
    if (it == issuers.end()) return std::nullopt;
    it->second.used = std::chrono::steady_clock::now();
    return it->second.object;
  }
  void putIssuer(const p11kit::Bytes& der, const p11kit::Object& obj) {
    std::lock_guard lock(mu);
    issuers[der] = {obj, std::chrono::steady_clock::now()};
  }
  void sweep() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    if (now - swept < kUnused / 5) return;
    swept = now;
    std::erase_if(endpoints, [&](const auto& e) { return now - e.second.used > kUnused; });
    std::erase_if(issuers, [&](const auto& e) { return now - e.second.used > kUnused; });
  }
};

}  // namespace klev::pkcs11server
