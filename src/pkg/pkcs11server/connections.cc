// Connection admission: the readiness gate, the accept loop with its
// bounds, the drain of clients queued behind a gate that never opened, and
// one connection's p11-kit session.
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/task.h"
#include "internal/connserve/connserve.h"
#include "internal/socket/socket.h"
#include "pkg/pkcs11server/objects.h"
#include "pkg/pkcs11server/pkcs11server.h"
#include "pkg/pkcs11uri/pkcs11uri.h"
#include "vistrolix/logware/budget.h"
#include "vistrolix/logware/logware.h"

namespace klev::pkcs11server {
namespace {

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

}  // namespace klev::pkcs11server
