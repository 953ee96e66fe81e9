// The provider's options and the two slots a caller is shown, built from
// the visible endpoints (visibility.cc) with cached objects (objectcache.h)
// on handles that do not collide (handles.h). Connections: connections.cc.
#include "pkg/pkcs11server/pkcs11server.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/error.h"
#include "base/fold.h"
#include "base/format.h"
#include "pkg/pkcs11server/handles.h"
#include "pkg/pkcs11server/objectcache.h"
#include "pkg/pkcs11server/objects.h"
#include "pkg/pkcs11server/uuid.h"
#include "pkg/pkcs11uri/pkcs11uri.h"
#include "vistrolix/logware/budget.h"
#include "vistrolix/logware/logware.h"

namespace klev::pkcs11server {
namespace {

const slog::Logger& packageLogger() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; C++ makes this initialization thread-safe.
  static const slog::Logger logger = logware::Logger(logware::WithName("pkcs11"));
  return logger;
}

}  // namespace

Option WithLogger(slog::Logger logger) {
  return {[logger = std::move(logger)](Provider& p) {
    // An empty logger turns logging off rather than falling back to the package logger.
    p.logger_ = logger ? logger : logware::Discard();
  }};
}

// Holds connections until ready is set. A timeout of zero or less sets no deadline; after a
// positive one runs out, connections are accepted but refused until the gate opens.
Option WithReadyGate(base::Event ready, std::chrono::nanoseconds timeout) {
  return {[ready, timeout](Provider& p) {
    p.ready_ = ready;
    p.readyTimeout_ = timeout;
  }};
}

Option WithLimits(const connserve::Limits& limits) {
  return {[limits](Provider& p) { p.limits_ = limits; }};
}

slog::Attr LoggerNameAttr() { return slog::String("logger", "pkcs11"); }

Provider::Provider(agent::InterfacePtr agent, std::vector<Option> options)
    : agent_(std::move(agent)), logger_(packageLogger()), cache_(std::make_shared<ObjectCache>()),
      skipped_(std::make_shared<SkipLog>()) {
  // Applied in order, so of two options that set the same field the later one wins.
  for (const auto& o : options)
    if (o.apply) o.apply(*this);
  // Made after the options have run, so that it gets the logger WithLogger chose and not the
  // package default.
  budget_ = std::make_shared<logware::CallerBudget>(logger_);
}

base::Result<std::vector<p11kit::Slot>> Provider::Slots(const base::Context& ctx) {
  // Shows what a caller with this process's own real uid would see.
  return Slots(ctx, Caller{::getuid()});
}

base::Result<std::vector<p11kit::Slot>> Provider::Slots(const base::Context& ctx,
                                                        const Caller& caller) {
  return slots(ctx, caller, logger_);
}

// Goes through the caller's visible endpoints, adding each one's objects to slot 1 and its issuers
// to slot 2. Trouble with one endpoint leaves out that endpoint alone; only missing statuses or a
// missing configuration fail the whole call.
base::Result<std::vector<p11kit::Slot>> Provider::slots(const base::Context&, const Caller& caller,
                                                        const slog::Logger& connLog) {
  ObjectCache& cache = *cache_;
  // A failed build is not stored, so the next connection tries again. On success put moves key
  // away, so callers must not use it afterwards.
  const auto cachedObjects = [&](ObjectCache::Key& key, const std::shared_ptr<keys::Signer>& signer,
                                 const auto& build) -> base::Result<std::vector<p11kit::Object>> {
    if (auto hit = cache.find(key)) return std::move(*hit);
    auto objs = build();
    if (objs.ok()) cache.put(std::move(key), signer, *objs);
    return objs;
  };
  const auto cachedIssuer = [&](const x509::Certificate& issuer) -> base::Result<p11kit::Object> {
    if (auto hit = cache.findIssuer(issuer.Raw)) return std::move(*hit);
    auto obj = certificateObject(issuer);
    if (obj.ok()) cache.putIssuer(issuer.Raw, *obj);
    return obj;
  };
  auto statuses = visibleStatuses(caller);
  if (!statuses.ok()) {
    connLog.Error("failed getting endpoint statuses", logware::Error(statuses.error()));
    return base::Errorf("failed getting endpoint statuses: %w", statuses.error());
  }
  auto cfg = agent_->Configuration();
  if (!cfg) {
    connLog.Error("failed getting agent configuration");
    return base::New("failed getting agent configuration");
  }

  p11kit::Slot endpoints = makeSlot(1, std::string(pkcs11uri::kTokenName), cfg->host_id());
  p11kit::Slot issuers = makeSlot(2, "Issuers", cfg->host_id());
  // An issuer is one certificate: its issuer's name and its serial.
  std::set<std::pair<std::vector<uint8_t>, std::string>> seenIssuers;
  // Holds index ranges into endpoints.Objects, not pointers, as the vector may reallocate while it
  // grows.
  std::vector<EndpointObjects> built;
  // Objects are made only for endpoints whose id parsed as a UUID.
  const auto added = [&](const ::corvane::Endpoint& ep, std::vector<p11kit::Object>& objs) {
    auto uuid = *parseUUID(ep.id());
    size_t begin = endpoints.Objects.size();
    for (auto& o : objs) endpoints.Objects.push_back(std::move(o));
    // The range is half open: an X.509 endpoint added first covers 0 to 3, and an SSH endpoint
    // after it 3 to 5.
    built.push_back({uuid, baseOf(uuid.data()), begin, endpoints.Objects.size(), ep.name()});
  };

  for (const auto& [session, st] : *statuses) {
    const auto& ep = st.endpoint();
    slog::Logger log = connLog.With("endpoint", ep.name());
    if (!st.is_enabled()) {
      log.Debug("will not generate object for disabled endpoint");
      continue;
    }
    std::string label = pkcs11uri::Label(ep.name());
    auto certType = ep.has_certificate_info() ? ep.certificate_info().type()
                                              : ::corvane::CERT_TYPE_UNSPECIFIED;
    auto signer = agent_->GetSessionSigner(session, ep.id());
    // The key store is asked only when the agent has no signer, and keyStoreSigner returns null
    // for any session but the machine's.
    if (!signer) signer = keyStoreSigner(session, ep);
    // Warns the first time a session's endpoint is left out for a given reason under this
    // configuration, then logs at debug level, so frequent connections do not repeat the warning.
    const auto skip = [&, &session = session](std::string_view why) {
      log.Log(base::Background(),
              skipped_->first(cfg, session, ep.id(), why) ? slog::LevelWarn : slog::LevelDebug,
              why);
    };
    if (!signer) {
      skip("will not generate object for endpoint without signer");
      continue;
    }
    // An endpoint whose objects cannot be made (id not a UUID, a key type
    // PKCS#11 clients cannot use here) is left out; the others are served.
    if (certType == ::corvane::SSH_HOST || certType == ::corvane::SSH_USER) {
      // SSH endpoints have no leaf, so that part of the key stays empty and a changed signer or
      // label is what causes a rebuild.
      ObjectCache::Key key{ep.id(), label, signer.get(), {}};
      auto objs = cachedObjects(key, signer, [&] { return sshIdentityObjects(ep.id(), label, signer); });
      if (!objs.ok()) {
        log.Warn("failed creating objects for endpoint; leaving it out",
                 logware::Error(base::Errorf("failed creating objects for %q: %w", ep.name(),
                                             objs.error())));
        continue;
      }
      added(ep, *objs);
      continue;
    }
    auto x = agent_->GetSessionX509Certificate(session, ep.id());
    if (!x.leaf) {
      skip("will not generate object for endpoint without x509 certificate");
      continue;
    }
    // The leaf's bytes are part of the key, so a certificate renewed on the same signer misses the
    // cache and is built anew.
    ObjectCache::Key key{ep.id(), label, signer.get(), x.leaf->Raw};
    auto objs = cachedObjects(key, signer,
                              [&] { return identityObjects(ep.id(), label, *x.leaf, signer); });
    if (!objs.ok()) {
      log.Warn("failed creating objects for endpoint; leaving it out",
               logware::Error(
                   base::Errorf("failed creating objects for %q: %w", ep.name(), objs.error())));
      continue;
    }
    // Issuers wait in these lists until the whole chain has been built, so an endpoint that fails
    // on its last issuer leaves nothing behind in either slot.
    std::vector<p11kit::Object> newIssuers;
    std::vector<std::pair<std::vector<uint8_t>, std::string>> newKeys;
    bool issuerFailed = false;
    for (const auto& issuer : x.issuers) {
      if (!issuer) continue;
      auto obj = cachedIssuer(*issuer);
      if (!obj.ok()) {
        log.Warn("failed creating x509 certificate object for intermediate; leaving the endpoint out",
                 logware::Error(base::Errorf(
                     "failed creating x509 certificate object for intermediate of %q: %w",
                     ep.name(), obj.error())));
        issuerFailed = true;
        break;
      }
      std::pair key{issuer->RawIssuer, issuer->SerialNumber ? issuer->SerialNumber->String() : ""};
      // Both lists are checked: seenIssuers covers earlier endpoints, newKeys a certificate
      // repeated within this chain. Two endpoints under one issuer thus give a single object in
      // slot 2.
      if (seenIssuers.count(key) ||
          std::find(newKeys.begin(), newKeys.end(), key) != newKeys.end())
        continue;
      newKeys.push_back(std::move(key));
      newIssuers.push_back(std::move(*obj));
    }
    // The break above leaves only the issuer loop; this skips the endpoint itself.
    if (issuerFailed) continue;
    added(ep, *objs);
    for (auto& o : newIssuers) issuers.Objects.push_back(std::move(o));
    for (auto& k : newKeys) seenIssuers.insert(std::move(k));
  }
  // Has to wait for the end of the loop, since bases are claimed across the full list, and to come
  // before endpoints is moved into the result.
  resolveCollisions(built, endpoints.Objects, connLog);
  // Runs after the lookups have renewed the entries used here. It does nothing if the last sweep
  // was under a minute ago, a fifth of the five minutes an entry may stay unused.
  cache_->sweep();
  // The order is fixed: connectionObjects picks a slot by index, and handleConnection lists its
  // shells the same way, endpoints at 0 and issuers at 1.
  return std::vector<p11kit::Slot>{std::move(endpoints), std::move(issuers)};
}

}  // namespace klev::pkcs11server
