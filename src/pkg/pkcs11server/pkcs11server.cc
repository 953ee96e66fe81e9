#include "pkg/pkcs11server/pkcs11server.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "base/error.h"
#include "base/fold.h"
#include "base/format.h"
#include "base/task.h"
#include "crypto/x509/x509.h"
#include "crypto/x509util/utils.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/connserve/connserve.h"
#include "internal/socket/socket.h"
#include "internal/windows/securityid/securityid.h"
#include "pkg/pkcs11uri/pkcs11uri.h"
#include "vistrolix/logware/budget.h"
#include "vistrolix/logware/logware.h"

namespace klev::pkcs11server {
namespace {

const slog::Logger& packageLogger() {
  static const slog::Logger logger = logware::Logger(logware::WithName("pkcs11"));
  return logger;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16 bytes of a UUID in one of its accepted text forms.
base::Result<std::array<uint8_t, 16>> parseUUID(std::string_view s) {
  const auto invalidLength = [&] {
    return base::Errorf("invalid UUID length: %d", static_cast<int>(s.size()));
  };
  std::string hex;
  if (s.size() == 36 + 9) {
    if (!base::EqualFoldASCII(s.substr(0, 9), "urn:uuid:"))
      return base::Errorf("invalid urn prefix: %q", std::string(s.substr(0, 9)));
    s.remove_prefix(9);
  } else if (s.size() == 36 + 2) {
    s = s.substr(1, 36);
  } else if (s.size() == 32) {
    hex = std::string(s);
  } else if (s.size() != 36) {
    return invalidLength();
  }
  if (hex.empty()) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
      return base::New("invalid UUID format");
    for (size_t i = 0; i < s.size(); ++i)
      if (i != 8 && i != 13 && i != 18 && i != 23) hex.push_back(s[i]);
  }
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::New("invalid UUID format");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// The low 64 bits of the serial's magnitude (0 for a zero serial).
uint64_t serialID(const x509::BigInt& serial) {
  const auto& mag = serial.Magnitude();
  uint64_t v = 0;
  size_t start = mag.size() > 8 ? mag.size() - 8 : 0;
  for (size_t i = start; i < mag.size(); ++i) v = v << 8 | mag[i];
  return v;
}

std::optional<std::string> accountName(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  passwd pw{}, *out = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || !out) return std::nullopt;
  return std::string(out->pw_name);
}


bool hardwareAttested(const ::corvane::ManagedEndpointStatus& s) {
  return s.endpoint().key_info().protection() == ::corvane::HARDWARE_ATTESTED;
}

base::Result<p11kit::Object> certificateObject(const x509::Certificate& cert) {
  KLEV_ASSIGN_OR_RETURN(p11kit::Object obj, p11kit::NewX509CertificateObject(cert));
  obj.SetID(cert.SerialNumber ? serialID(*cert.SerialNumber) : 0);
  obj.SetLabel(cert.SerialNumber ? cert.SerialNumber->String() : "0");
  return obj;
}

base::Result<std::vector<p11kit::Object>> identityObjects(const std::string& endpoint_id,
                                                          const std::string& label,
                                                          const x509::Certificate& leaf,
                                                          std::shared_ptr<keys::Signer> signer) {
  KLEV_ASSIGN_OR_RETURN(uint64_t base, EndpointBaseID(endpoint_id));
  KLEV_ASSIGN_OR_RETURN(p11kit::Object cert, p11kit::NewX509CertificateObject(leaf));
  KLEV_ASSIGN_OR_RETURN(p11kit::Object pub, p11kit::NewPublicKeyObject(signer->Public()));
  KLEV_ASSIGN_OR_RETURN(p11kit::Object priv, p11kit::NewPrivateKeyObject(signer));
  // Every object of the key carries the certificate's CKA_ID, so that a
  // lookup by the id finds the public key too.
  KLEV_TRY(pub.SetCertificate(leaf));
  KLEV_TRY(priv.SetCertificate(leaf));
  cert.SetID(base | 3);
  pub.SetID(base | 1);
  priv.SetID(base | 2);
  for (p11kit::Object* o : {&cert, &pub, &priv}) o->SetLabel(label);
  return std::vector<p11kit::Object>{cert, pub, priv};
}

base::Result<std::vector<p11kit::Object>> sshIdentityObjects(const std::string& endpoint_id,
                                                             const std::string& label,
                                                             std::shared_ptr<keys::Signer> signer) {
  KLEV_ASSIGN_OR_RETURN(uint64_t base, EndpointBaseID(endpoint_id));
  keys::PublicKey key = signer->Public();
  KLEV_ASSIGN_OR_RETURN(p11kit::Object pub, p11kit::NewPublicKeyObject(key));
  KLEV_ASSIGN_OR_RETURN(p11kit::Object priv, p11kit::NewPrivateKeyObject(signer));
  // SHA-1 of the key bits (SHA-256 cut to 20 bytes under FIPS).
  KLEV_ASSIGN_OR_RETURN(auto keyID, x509util::GenerateSubjectKeyID(key));
  pub.SetID(base | 1);
  priv.SetID(base | 2);
  for (p11kit::Object* o : {&pub, &priv}) {
    o->SetLabel(label);
    o->SetKeyIdentifier(keyID);
  }
  return std::vector<p11kit::Object>{pub, priv};
}

// The objects one endpoint added to slot 1: where they sit and the base
// their ids were made from.
struct EndpointObjects {
  std::array<uint8_t, 16> uuid;
  uint64_t base;
  size_t begin, end;
  std::string name;
};

uint64_t baseOf(const uint8_t* bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | bytes[i];
  return v & ~uint64_t{3};
}

// Ids come from the first 8 bytes of the endpoint's UUID, which sequential
// and time-ordered UUIDs share. The first endpoint (in listing order) to
// claim a base keeps it, as does an endpoint listed twice; a later endpoint
// with another UUID on a claimed base moves to a free one: its UUID's last
// 8 bytes, stepped by 4 until free. The same endpoints in the same order
// give the same handles on every connection.
void resolveCollisions(std::vector<EndpointObjects>& built, std::vector<p11kit::Object>& objects,
                       const slog::Logger& logger) {
  std::map<uint64_t, std::array<uint8_t, 16>> owner;
  for (const auto& e : built) owner.try_emplace(e.base, e.uuid);
  std::map<std::array<uint8_t, 16>, uint64_t> moved;
  for (auto& e : built) {
    if (owner.at(e.base) == e.uuid) continue;
    auto [it, fresh] = moved.try_emplace(e.uuid, 0);
    if (fresh) {
      uint64_t base = baseOf(e.uuid.data() + 8);
      while (owner.count(base)) base += 4;
      owner.emplace(base, e.uuid);
      it->second = base;
      logger.Debug(
          "endpoint id shares its object handles with an earlier endpoint; giving it free ones",
          slog::String("endpoint", e.name));
    }
    for (size_t i = e.begin; i < e.end; ++i) objects[i].SetID(it->second | (objects[i].id() & 3));
  }
}

p11kit::Slot makeSlot(uint64_t id, std::string name, const std::string& serial) {
  p11kit::Slot s;
  s.ID = id;
  s.Description = name;
  s.Label = std::move(name);
  s.Manufacturer = "klev-agent";
  s.Model = buildinfo::Version();
  s.Serial = serial;
  s.HardwareVersion = {0, 1};
  s.FirmwareVersion = {0, 1};
  return s;
}

// A connection's socket read along its p11-kit frames (the version byte,
// then a 12-byte header whose last two words are the lengths of the
// options and the buffer), so that a client that stops inside one is
// dropped after the frame time-out.
class framedStream final : public p11kit::Stream {
 public:
  framedStream(int fd, const connserve::Limits& limits)
      : in_(fd,
            {.preamble = 1,
             .header = 12,
             .rest =
                 [](std::span<const uint8_t> h) {
                   auto word = [&](size_t at) {
                     return uint64_t{h[at]} << 24 | uint64_t{h[at + 1]} << 16 |
                            uint64_t{h[at + 2]} << 8 | h[at + 3];
                   };
                   return word(4) + word(8);
                 }},
            limits.frameTimeout, limits.pollBeforeSleep),
        out_(fd) {}

  base::ReadResult Read(std::span<uint8_t> buffer) override {
    auto n = in_.Read(buffer);
    if (!n.ok()) return {0, n.error()};
    if (*n == 0) return {0, base::ErrEOF};
    spoke_ = true;
    return {*n, {}};
  }
  base::Error Write(std::span<const uint8_t> data) override { return out_.Write(data); }

  // Whether the client has sent anything yet.
  bool spoke() const { return spoke_; }

 private:
  connserve::FrameReader in_;
  bool spoke_ = false;
  p11kit::FdStream out_;
};

}  // namespace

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

// The open connections of one Serve: their sockets, so that the end of
// Serve can shut them down, and a count to join their tasks.
struct Provider::Connections {
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, int> fds;
  uint64_t next = 0;
  size_t running = 0;
  bool closing = false;

  // Registers a connection; false once Serve is ending.
  std::optional<uint64_t> add(int fd) {
    std::lock_guard lock(mu);
    if (closing) return std::nullopt;
    fds[++next] = fd;
    ++running;
    return next;
  }
  // Forgets the socket before its owner closes it.
  void remove(uint64_t id) {
    std::lock_guard lock(mu);
    fds.erase(id);
  }
  void done() {
    std::lock_guard lock(mu);
    --running;
    cv.notify_all();
  }
  void shutdownAndWait() {
    std::unique_lock lock(mu);
    closing = true;
    for (const auto& [id, fd] : fds) ::shutdown(fd, SHUT_RDWR);
    cv.wait(lock, [&] { return running == 0; });
  }
};

Option WithLogger(slog::Logger logger) {
  return {[logger = std::move(logger)](Provider& p) {
    p.logger_ = logger ? logger : logware::Discard();
  }};
}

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

base::Result<uint64_t> EndpointBaseID(std::string_view endpoint_id) {
  KLEV_ASSIGN_OR_RETURN(auto bytes, parseUUID(endpoint_id));
  return baseOf(bytes.data());
}

Provider::Provider(agent::InterfacePtr agent, std::vector<Option> options)
    : agent_(std::move(agent)), logger_(packageLogger()), cache_(std::make_shared<ObjectCache>()),
      skipped_(std::make_shared<SkipLog>()) {
  for (const auto& o : options)
    if (o.apply) o.apply(*this);
  budget_ = std::make_shared<logware::CallerBudget>(logger_);
}

bool Provider::isReady() const { return !ready_ || ready_->IsSet(); }

Provider::Await Provider::awaitReady(const base::Context& ctx) const {
  if (isReady()) return Await::ready;
  logger_.Info("holding connections until endpoints are initialized");
  base::Notifier n;
  n.Watch(*ready_);
  n.Watch(ctx.Done());
  std::optional<base::SteadyTime> deadline;
  if (readyTimeout_.count() > 0) deadline = std::chrono::steady_clock::now() + readyTimeout_;
  for (;;) {
    uint64_t gen = n.Generation();
    if (ready_->IsSet()) {
      logger_.Info("endpoints initialized; accepting connections");
      return Await::ready;
    }
    if (ctx.IsDone()) return Await::contextEnded;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return Await::timedOut;
    n.WaitChange(gen, deadline);
  }
}

base::Error Provider::Listen(const base::Context& ctx, const std::string& path) {
  auto ln = localsocket::Listen(
      ctx, path, {localsocket::WithLogger(logger_ ? logger_ : logware::Discard()),
                  localsocket::WithPublic(true)});
  if (!ln.ok()) return ln.error();
  return Serve(ctx, *ln);
}

base::Error Provider::Serve(const base::Context& ctx, base::ListenerPtr listener) {
  Connections conns;
  base::Error result;
  {
    base::TaskGroup group(ctx);
    const base::Context& gctx = group.context();
    group.Go([&](const base::Context& c) { return serve(c, listener, conns); });
    // The closer runs on this thread, which would otherwise only wait.
    result = group.RunAndWait([&](const base::Context&) -> base::Error {
      gctx.Done().Wait();
      bool parentEnded = ctx.IsDone();
      drainIfNeverServed(listener);
      base::Error err = listener->Close();
      if (err && !base::Is(err, base::ErrNetClosed))
        logger_.Warn("failed closing listener", logware::Error(err));
      return parentEnded ? ctx.Err() : base::Error();
    });
  }
  // Connections must not outlive the server: end their streams and join.
  conns.shutdownAndWait();
  return result;
}

base::Error Provider::serve(const base::Context& ctx, const base::ListenerPtr& listener,
                            Connections& conns) {
  switch (awaitReady(ctx)) {
    case Await::contextEnded:
      return {};
    case Await::timedOut:
      logger_.Error("endpoints are still not initialized; refusing connections rather than holding them",
                    slog::Duration("waited", readyTimeout_));
      break;
    case Await::ready:
      break;
  }
  connserve::Admission admission(limits_);
  connserve::RefusalLog refusals;
  for (;;) {
    auto conn = connserve::Accept(ctx, *listener, logger_, limits_);
    if (!conn.ok()) {
      if (!base::Is(conn.error(), base::ErrNetClosed))
        logger_.Warn("failed accepting connection", logware::Error(conn.error()));
      if (ctx.IsDone() && base::Is(ctx.Err(), base::Canceled)) return {};
      if (ctx.IsDone() && base::Is(conn.error(), base::ErrNetClosed)) return {};
      return conn.error();
    }
    std::optional<uid_t> uid;
    if (conn->cred) uid = conn->cred->uid;
    slog::Logger log = budget_->Logger(logger_, uid);
    if (!isReady()) {
      log.Warn("refusing connection: endpoints are not initialized");
      continue;  // conn closes here
    }
    auto ticket = admission.Admit(uid);
    if (!ticket) {
      refusals.Refused(logger_, uid);
      continue;
    }
    auto id = conns.add(conn->fd.get());
    if (!id) continue;
    auto owned = std::make_shared<base::Conn>(std::move(*conn));
    auto held = std::make_shared<connserve::Admission::Ticket>(std::move(*ticket));
    connserve::Thread t([this, ctx, owned, held, log, uid, id = *id, &conns] {
      handleConnection(ctx, *owned, Caller{uid}, log);
      conns.remove(id);
      owned->fd.Reset();
      log.Debug("client connection closed");
      conns.done();
    });
    if (!t.joinable()) {
      log.Warn("refusing connection: no thread to serve it");
      conns.remove(*id);
      conns.done();
      continue;
    }
    t.detach();
  }
}

// Closes the connections waiting on the listener. A listener that takes no
// accept deadline (one made by Listen) is accepted from until the drain time
// is up and then closed, which the closer does next anyway.
static int drainQueued(const base::ListenerPtr& listener) {
  if (dynamic_cast<localsocket::DeadlineListener*>(listener.get()))
    return localsocket::Drain(listener);
  std::atomic<int> n{0};
  std::thread acceptor([&] {
    while (listener->Accept().ok()) ++n;  // each closes as it goes
  });
  std::this_thread::sleep_for(localsocket::kDrainTimeout);
  (void)listener->Close();
  acceptor.join();
  return n.load();
}

void Provider::drainIfNeverServed(const base::ListenerPtr& listener) const {
  if (isReady()) return;
  int n = drainQueued(listener);
  if (n > 0)
    logger_.Warn("closing PKCS#11 connections queued behind endpoints that never initialized",
                 slog::Int("connections", n));
}

namespace {

// One connection's objects, built at its first session of either slot and
// kept for both. Used by the connection's thread alone.
class connectionObjects {
 public:
  explicit connectionObjects(std::function<base::Result<std::vector<p11kit::Slot>>()> build)
      : build_(std::move(build)) {}

  base::Result<std::vector<p11kit::Object>> slot(size_t i) {
    if (!built_) built_ = build_();
    if (!built_->ok()) return built_->error();
    return (**built_)[i].Objects;
  }

 private:
  std::function<base::Result<std::vector<p11kit::Slot>>()> build_;
  std::optional<base::Result<std::vector<p11kit::Slot>>> built_;
};

class slotObjects final : public p11kit::ObjectSource {
 public:
  slotObjects(std::shared_ptr<connectionObjects> all, size_t i) : all_(std::move(all)), i_(i) {}
  base::Result<std::vector<p11kit::Object>> GetObjects() override { return all_->slot(i_); }

 private:
  std::shared_ptr<connectionObjects> all_;
  size_t i_;
};

}  // namespace

void Provider::handleConnection(const base::Context& ctx, base::Conn& conn, const Caller& caller,
                                const slog::Logger& log) {
  log.Debug("client connected");
  auto cfg = agent_->Configuration();
  if (!cfg) {
    log.Error("failed getting agent configuration");
    return;
  }
  auto objects = std::make_shared<connectionObjects>(
      [this, ctx, caller, log] { return slots(ctx, caller, log); });
  std::vector<p11kit::Slot> shells{makeSlot(1, std::string(pkcs11uri::kTokenName), cfg->host_id()),
                                   makeSlot(2, "Issuers", cfg->host_id())};
  for (size_t i = 0; i < shells.size(); ++i)
    shells[i].LoadObjects = std::make_shared<slotObjects>(objects, i);
  p11kit::Handler h{.Manufacturer = "Kestrilon",
                    .Library = "Klev Agent",
                    .LibraryVersion = {0, 1},
                    .Slots = std::move(shells),
                    .Logger = log};
  framedStream stream(conn.fd.get(), limits_);
  base::Error err = h.Handle(stream);
  if (err) {
    // Another protocol version, or a client that left before it said
    // anything (a probe, or a connect loop), is no fault of the agent's.
    if (base::As<p11kit::ProtocolVersionError>(err) ||
        (!stream.spoke() && base::Is(err, base::ErrEOF)))
      log.Debug("failed handling connection", logware::Error(err));
    else
      log.Error("failed handling connection", logware::Error(err));
  }
}

base::Result<std::vector<Provider::Served>> Provider::visibleStatuses(const Caller& caller) {
  // Every session holds a key and certificate of its own for the endpoints
  // it serves, so each endpoint is offered once, with the caller's own:
  // root and the agent's own uid get the machine's (the device runtime's
  // for a hardware-attested endpoint, else "root"'s) before those of
  // sessions they logged in themselves; another user gets the device's for
  // a hardware-attested endpoint and its own runtimes' (a reloader whose SID
  // is the caller's, or named after its account) for the rest. Nobody gets
  // another user's.
  bool admin = caller.uid && (*caller.uid == 0 || *caller.uid == ::getuid());
  KLEV_ASSIGN_OR_RETURN(auto bySession, agent_->GetEndpointStatusesBySession());
  std::vector<std::string> own;
  if (caller.uid) {
    std::string sid = securityid::FromUID(*caller.uid).String();
    for (const auto& [name, s] : agent_->UserSessionSIDs())
      if (securityid::EqualText(s, sid)) own.push_back(name);
    if (auto account = accountName(*caller.uid);
        account && std::find(own.begin(), own.end(), *account) == own.end())
      own.push_back(*account);
  }
  std::erase_if(own, [](const std::string& name) {
    return name == agent::kDeviceReloader || name == agent::kRootReloader;
  });
  const auto sessionsFor = [&](bool attested) {
    std::vector<std::string> out;
    if (attested) out.push_back(agent::kDeviceReloader);
    if (attested && !admin) return out;
    if (!attested && admin) out.push_back(agent::kRootReloader);
    out.insert(out.end(), own.begin(), own.end());
    return out;
  };
  const auto held = [&](const std::string& session,
                        const std::string& id) -> const ::corvane::ManagedEndpointStatus* {
    auto it = bySession.find(session);
    if (it == bySession.end()) return nullptr;
    for (const auto& s : it->second)
      if (s.endpoint().id() == id) return &s;
    return nullptr;
  };
  // The endpoints in the agent's order; for a user the machine's first.
  std::vector<const ::corvane::ManagedEndpointStatus*> order;
  std::vector<::corvane::ManagedEndpointStatus> all;
  if (admin) {
    KLEV_ASSIGN_OR_RETURN(all, agent_->GetEndpointStatuses());
    for (const auto& s : all) order.push_back(&s);
  } else {
    for (bool attested : {true, false})
      for (const auto& [name, statuses] : bySession)
        for (const auto& s : statuses)
          if (hardwareAttested(s) == attested) order.push_back(&s);
  }
  std::vector<Served> out;
  std::set<std::string> seen;
  for (const auto* s : order) {
    const std::string& id = s->endpoint().id();
    if (seen.count(id)) continue;
    for (const auto& session : sessionsFor(hardwareAttested(*s))) {
      if (const auto* found = held(session, id)) {
        seen.insert(id);
        out.push_back({session, *found});
        break;
      }
    }
  }
  return out;
}

base::Result<std::vector<p11kit::Slot>> Provider::Slots(const base::Context& ctx) {
  return Slots(ctx, Caller{::getuid()});
}

base::Result<std::vector<p11kit::Slot>> Provider::Slots(const base::Context& ctx,
                                                        const Caller& caller) {
  return slots(ctx, caller, logger_);
}

base::Result<std::vector<p11kit::Slot>> Provider::slots(const base::Context&, const Caller& caller,
                                                        const slog::Logger& connLog) {
  ObjectCache& cache = *cache_;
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
  std::vector<EndpointObjects> built;
  // Objects are made only for endpoints whose id parsed as a UUID.
  const auto added = [&](const ::corvane::Endpoint& ep, std::vector<p11kit::Object>& objs) {
    auto uuid = *parseUUID(ep.id());
    size_t begin = endpoints.Objects.size();
    for (auto& o : objs) endpoints.Objects.push_back(std::move(o));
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
    if (!signer) signer = keyStoreSigner(session, ep);
    const auto skip = [&](std::string_view why) {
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
    ObjectCache::Key key{ep.id(), label, signer.get(), x.leaf->Raw};
    auto objs = cachedObjects(key, signer,
                              [&] { return identityObjects(ep.id(), label, *x.leaf, signer); });
    if (!objs.ok()) {
      log.Warn("failed creating objects for endpoint; leaving it out",
               logware::Error(
                   base::Errorf("failed creating objects for %q: %w", ep.name(), objs.error())));
      continue;
    }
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
      if (seenIssuers.count(key) ||
          std::find(newKeys.begin(), newKeys.end(), key) != newKeys.end())
        continue;
      newKeys.push_back(std::move(key));
      newIssuers.push_back(std::move(*obj));
    }
    if (issuerFailed) continue;
    added(ep, *objs);
    for (auto& o : newIssuers) issuers.Objects.push_back(std::move(o));
    for (auto& k : newKeys) seenIssuers.insert(std::move(k));
  }
  resolveCollisions(built, endpoints.Objects, connLog);
  cache_->sweep();
  return std::vector<p11kit::Slot>{std::move(endpoints), std::move(issuers)};
}

}  // namespace klev::pkcs11server
