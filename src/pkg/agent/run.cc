// The run loop: the start steps, then one thread that takes whichever of its
// sources is ready and handles it itself, but for the tick's renewal pass
// and the login retry, which run on tasks of their own. The sources are
// looked at from a starting point that moves on by one every round, so none
// has priority and none starves while another keeps firing.
#include <array>

#include "base/format.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/getenv/settings.h"
#include "pkg/agent/agent.h"
#include "pkg/agent/context.h"
#include "pkg/agent/sweep.h"

namespace klev::agent {

using namespace std::chrono_literals;

struct Agent::LoginAttempt {
  std::shared_ptr<client::ConfigurationChannel> updates;
  bool rejected = false;
};

namespace {

// Where a reload request's outcome goes: each request has its own, so an
// answer never reaches a caller that did not ask for it.
using ReplyChannel = base::Channel<base::Error>;
const base::ContextKey<std::shared_ptr<ReplyChannel>> kReloadReplyKey{"agent.reloadReply"};

}  // namespace

base::Duration TickerDuration() { return getenv::AgentTickerDuration().Value(); }

Agent::~Agent() {
  // The agent owns the threads it started; nothing it started outlives it.
  stopHealthChecker();
  std::thread notifier;
  {
    std::lock_guard lock(tasksM_);
    notifier = std::move(notifierThread_);
  }
  if (notifier.joinable()) notifier.join();
}

void Agent::stopHealthChecker() {
  auto h = std::atomic_load(&health_);
  std::thread t;
  {
    std::lock_guard lock(tasksM_);
    t = std::move(healthThread_);
  }
  if (!h || !t.joinable()) return;
  // A checker's Run that begins after its Stop would run on: stop until
  // the thread has been seen to end.
  while (!healthDone_->load()) {
    h->Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
}

void Agent::startNotifier(const base::Context& ctx) {
  std::call_once(runNotifier_, [&] {
    if (!notifier_) notifier_ = notify::Noop();
    std::lock_guard lock(tasksM_);
    notifierThread_ = std::thread([n = notifier_, ctx] { n->Run(ctx); });
  });
}


base::Result<std::shared_ptr<client::ConfigurationChannel>> Agent::connectControlPlane(
    const base::Context& ctx, const std::shared_ptr<client::Client>& c) {
  logger_.DebugContext(ctx, "sending configuration request", "context", "Run");
  // The poller may outlive the agent by a little: it reaches it weakly.
  std::weak_ptr<Agent> weak = weak_from_this();
  client::ErrorCallback observer = [weak, ctx](const base::Error& err) {
    if (auto self = weak.lock()) self->noteConfigurationPoll(ctx, err);
  };
  KLEV_ASSIGN_OR_RETURN(auto updates, c->GetConfigurationCh(ctx, tick_, {observer}));
  SetClient(c);
  std::call_once(runHealthChecker_, [&] {
    auto checker = std::make_shared<health::Checker>(
        c, config::FromContext(ctx),
        std::vector<health::Option>{health::WithLogger(baseLogger_.With("logger", "health")),
                                    health::WithBroadcaster(broadcaster_.get())});
    std::atomic_store(&health_, checker);
    std::lock_guard lock(tasksM_);
    healthThread_ = std::thread([checker, done = healthDone_] {
      checker->Run();
      done->store(true);
    });
  });
  return updates;
}

Agent::LoginAttempt Agent::retryLogin(const base::Context& ctx, const PendingLogin& login) {
  auto c = login(ctx);
  if (!c.ok()) {
    if (isFatalLoginError(c.error())) {
      logger_.ErrorContext(ctx,
                           "the control plane rejected this device; still serving the cached "
                           "configuration",
                           "error", c.error());
      if (identityExpiredAtStart_.load())
        logger_.WarnContext(ctx,
                            "the agent identity certificate expired while the agent was stopped "
                            "and the control plane refuses the spent bootstrap token; write a "
                            "fresh token to the token file: the next login attempt takes it");
      return {nullptr, true};
    }
    if (base::Is(c.error(), ErrNoBootstrapToken)) {
      // A local failure: the service was not asked, so it is not "unreachable".
      logger_.ErrorContext(ctx,
                           "no bootstrap token for the login attempt; continuing with the cached "
                           "configuration",
                           "error", c.error());
      return {};
    }
    logger_.WarnContext(ctx,
                        "control plane still unreachable; continuing with the cached configuration",
                        "error", c.error());
    return {};
  }
  auto updates = connectControlPlane(ctx, *c);
  if (!updates.ok()) {
    logger_.ErrorContext(ctx, "failed subscribing to configuration updates after login", "error",
                         updates.error());
    return {};
  }
  markControlPlaneReachable(ctx);
  identityExpiredAtStart_.store(false);
  logger_.InfoContext(ctx, "logged in to the control plane after booting from the cached configuration");
  return {*updates, false};
}

void Agent::close() {
  notifier_->Notify(notify::State::Stopping);
  stopHealthChecker();
  if (att_)
    if (base::Error err = att_->Close())
      logger_.Error("failed to close attester", "error", err);
}

base::Error Agent::Run(const base::Context& ctx) {
  logger_.InfoContext(ctx, "starting agent");
  base::Defer closeSessions([this] { closeSessionClients(); });
  auto startCfg = config::FromContext(ctx);
  if (!startCfg) return base::New("configuration not found in context");

  broadcast::Broadcast(broadcaster_, [startCfg]() -> base::Result<broadcast::EventPtr> {
    auto ev = std::make_shared<::corvane::Event>();
    ev->set_kind(::corvane::Event::AGENT_BOOTSTRAPPED);
    *ev->mutable_configuration() = *startCfg;
    return broadcast::EventPtr(ev);
  });
  startNotifier(ctx);

  auto [startClient, online] = client::FromContext(ctx);
  online = online && startClient;
  if (online) identityExpiredAtStart_.store(false);
  std::optional<PendingLogin> pending;
  if (!online) {
    if (const auto* p = PendingLoginFromContext(ctx)) pending = *p;
    setOffline(pending.has_value());
  }

  sweepEndpointCertificates(ctx, kms_.get(), startCfg.get(), id_, logger_);

  notifier_->Status("requesting agent identity certificate");
  notifier_->ExtendTimeout(300s);
  if (base::Error err = initialize(ctx)) return err;
  notifier_->Notify(notify::State::Ready);
  notifier_->Status("ready " + buildinfo::Version());

  markReadyIfServable(ctx);
  reconcileUserSessions(ctx);
  logger_.DebugContext(ctx, "reloader tick", "duration", tick_);

  // Everything the loop starts ends with this context: the configuration
  // poller, the login retries and the power monitor.
  auto [loopBase, cancelLoop] = base::WithCancel(ctx);
  base::Defer cancelOnReturn([cancel = cancelLoop] { cancel(); });
  base::Context loopCtx = loopBase;

  std::shared_ptr<client::ConfigurationChannel> updates;
  if (online) {
    auto ch = connectControlPlane(loopBase, startClient);
    if (!ch.ok()) return ch.error();
    updates = *ch;
  } else {
    updates = std::make_shared<client::ConfigurationChannel>(1);  // nothing ever arrives
  }

  base::TaskGroup group(loopBase);
  if (powerMonitor_) {
    pwrmon::PowerMonitor* monitor = powerMonitor_.get();
    group.Go([this, monitor](const base::Context& gctx) -> base::Error {
      base::Error err = monitor->Start(gctx);
      if (err) logger_.ErrorContext(gctx, "power event monitor exited with error", "error", err);
      return err;
    });
  }

  auto power = powerMonitor_ ? powerMonitor_->Events() : nullptr;
  // Taken once: helpers set up later are not signalled.
  std::shared_ptr<base::Channel<std::monostate>> sessions;
  if (auto helpers = sessionHelpers()) sessions = helpers->Events;
  base::Ticker ticker(tick_);
  auto loginResults = std::make_shared<base::Channel<LoginAttempt>>(1);
  bool powerOpen = power != nullptr, sessionsOpen = sessions != nullptr;

  bool asleep = false, inFlight = false;
  base::Duration loginDelay = tick_;
  base::Time nextLogin{};
  std::thread retry;
  // The tick's renewal pass runs on a task of its own, one at a time, so
  // that the loop goes on serving its other sources while the pass waits
  // on the CA; it gives way to the passes the loop starts meanwhile.
  std::thread renewal;
  std::shared_ptr<GiveWay> renewalWay;  // of the pass in flight
  auto renewalDone = std::make_shared<base::Channel<base::Error>>(1);
  auto joinRenewal = [&] {
    if (renewal.joinable()) renewal.join();
    (void)renewalDone->TryReceive();
    renewalWay.reset();
  };

  auto watchAll = [&] {
    auto n = std::make_unique<base::Notifier>();
    n->Watch(stop_);
    n->Watch(ctx.Done());
    n->Watch(*updates);
    n->Watch(*reloadCh_);
    if (power) n->Watch(*power);
    if (sessions) n->Watch(*sessions);
    n->Watch(*loginResults);
    n->Watch(ticker.C());
    n->Watch(*renewalDone);
    n->Watch(*renewSoon_);
    return n;
  };
  auto notifier = watchAll();

  auto finish = [&, &cancelLoop = cancelLoop](const base::Error& result) {
    // The login retry first: one still in flight would log in with the
    // attester that close ends and start a health checker after it.
    cancelLoop();
    if (retry.joinable()) retry.join();
    joinRenewal();
    close();
    (void)group.Wait();
    loopDone_.Set();
    ticker.Stop();
    return result;
  };

  // The tick's renewal pass, on a task of its own: the loop goes on once
  // the pass holds the gate (or was skipped), so the tick takes its turn at
  // the gate before the sources handled after it, as when the loop ran the
  // pass.
  auto startRenewal = [&] {
    renewalWay = std::make_shared<GiveWay>();
    base::Event tried;
    renewal = std::thread([this, rctx = WithGiveWay(loopCtx, renewalWay), renewalDone, tried] {
      (void)renewalDone->TrySend(
          renewCertificates(rctx, /*waitForGate=*/false, [tried] { tried.Set(); }));
    });
    tried.Wait();
  };
  // A pass served a certificate from disk that is already due: a renewal
  // pass follows at once rather than at the next tick, which may come after
  // the certificate's end.
  bool renewDue = false;

  constexpr size_t kSources = 10;
  size_t start = 0;
  while (true) {
    const uint64_t generation = notifier->Generation();
    bool handled = false;
    for (size_t k = 0; k < kSources && !handled; ++k) {
      switch ((start + k) % kSources) {
        case 0:
          if (stop_.IsSet()) {
            logger_.InfoContext(ctx, "stopping agent");
            return finish({});
          }
          break;
        case 1:
          if (ctx.IsDone()) {
            logger_.InfoContext(ctx, "stopping agent", "cause", base::Cause(ctx));
            return finish(ctx.Err());
          }
          break;
        case 2:
          if (auto u = updates->TryReceive()) {
            handled = true;
            if (u->Err()) {
              logger_.ErrorContext(loopCtx, "error updating configuration", "error", u->Err());
              break;
            }
            loopCtx = config::NewContext(loopBase, u->message);
            if (asleep)
              logger_.InfoContext(loopCtx,
                                  "configuration update received while device is asleep, will be "
                                  "applied on wake");
            else
              applyConfiguration(loopCtx);
          }
          break;
        case 3:
          if (auto r = reloadCh_->TryReceive()) {
            handled = true;
            logger_.InfoContext(*r, "reloading agent");
            notifier_->Notify(notify::State::Reloading);
            base::Error err = initialize(*r);
            if (const auto* reply = r->Value(kReloadReplyKey)) (void)(*reply)->TrySend(err);
            notifier_->Notify(notify::State::Ready);
            if (auto h = std::atomic_load(&health_)) h->Update(config::FromContext(*r));
            logger_.DebugContext(*r, "agent reload complete");
          }
          break;
        case 4:
          if (powerOpen) {
            bool closed = false;
            auto ev = power->TryReceive(&closed);
            if (closed) powerOpen = false;  // the monitor ended; nothing more comes
            if (!ev) break;
            handled = true;
            logger_.InfoContext(loopCtx, "power event received", "event", pwrmon::String(*ev));
            if (*ev == pwrmon::Event::Sleep) {
              asleep = true;
            } else if (*ev == pwrmon::Event::Wake) {
              // The restore calls the managers outside the gate: a renewal
              // in flight is called off and ended first.
              if (renewalWay) {
                renewalWay->CallOff();
                joinRenewal();
              }
              loginDelay = tick_;
              nextLogin = base::Time{};
              restoreEndpointsIdentities(loopCtx);
              applyConfiguration(WithSkipClearSSHKey(loopCtx));
              asleep = false;
            }
          }
          break;
        case 5:
          if (sessionsOpen) {
            bool closed = false;
            auto sig = sessions->TryReceive(&closed);
            if (closed) sessionsOpen = false;
            if (!sig) break;
            handled = true;
            if (!asleep) reconcileUserSessions(loopCtx);
          }
          break;
        case 6:
          if (auto attempt = loginResults->TryReceive()) {
            handled = true;
            if (retry.joinable()) retry.join();  // it ends right after its send
            inFlight = false;
            if (attempt->updates) {
              pending.reset();
              notifier.reset();  // it watches the old source
              updates = attempt->updates;
              notifier = watchAll();
            } else if (attempt->rejected) {
              loginDelay = std::min<base::Duration>(kMaxLoginDelay, loginDelay * 2);
              nextLogin = clock_->Now() + std::chrono::duration_cast<base::Time::duration>(loginDelay);
              logger_.DebugContext(loopCtx, "backing off before the next login attempt", "delay",
                                   loginDelay);
            }
          }
          break;
        case 7:
          if (ticker.C().TryReceive()) {
            handled = true;
            if (asleep) {
              logger_.DebugContext(loopCtx, "skipping certificate renewal while device is asleep");
              break;
            }
            if (pending && !inFlight && !(clock_->Now() < nextLogin)) {
              inFlight = true;
              retry = std::thread([this, rctx = loopCtx, login = *pending, loginResults] {
                LoginAttempt attempt = retryLogin(rctx, login);
                if (!rctx.IsDone()) (void)loginResults->TrySend(std::move(attempt));
              });
            }
            if (renewalWay) {
              logger_.DebugContext(loopCtx,
                                   "skipping this tick's renewal pass: the last one is still running");
              break;
            }
            renewDue = false;
            startRenewal();
          }
          break;
        case 8:
          if (auto err = renewalDone->TryReceive()) {
            handled = true;
            if (renewal.joinable()) renewal.join();  // it ends right after its send
            renewalWay.reset();
            if (*err) logger_.ErrorContext(loopCtx, "error renewing certificates", "error", *err);
            // A pass that ended after the device went to sleep: nothing more
            // until the wake.
            if (asleep) break;
            markReadyIfServable(loopCtx);
            reconcileUserSessions(loopCtx);
          }
          break;
        case 9:
          if (renewSoon_->TryReceive()) {
            handled = true;
            renewDue = true;
          }
          // Started once no pass is in flight (its end brings the loop
          // here again), and not while asleep: the wake's pass renews.
          if (renewDue && !renewalWay && !asleep) {
            handled = true;
            renewDue = false;
            logger_.InfoContext(loopCtx, "renewing what the last pass served from disk past its "
                                         "renewal point");
            startRenewal();
          }
          break;
      }
    }
    start = (start + 1) % kSources;
    if (!handled) notifier->WaitChange(generation);
  }
}

base::Error Agent::Reload(const base::Context& ctx) {
  config::ConfigurationPtr cfg;
  if (auto [c, ok] = controlClient(ctx); ok) {
    logger_.DebugContext(ctx, "sending configuration request", "context", "Reload");
    auto fetched = c->GetConfiguration(ctx);
    if (!fetched.ok()) return fetched.error();
    cfg = std::make_shared<const ::corvane::Configuration>(std::move(*fetched));
  } else {
    logger_.DebugContext(ctx, "reloading configuration from file");
    KLEV_ASSIGN_OR_RETURN(cfg, config::Reload());
  }
  auto reply = std::make_shared<ReplyChannel>(1);
  base::Context request = base::WithValue(config::NewContext(ctx, cfg), kReloadReplyKey, reply);

  // A stopped loop takes no more requests and answers none: it says so
  // instead of leaving the caller to believe a reload ran.
  base::Notifier n;
  n.Watch(*reloadCh_);
  n.Watch(*reply);
  n.Watch(ctx.Done());
  n.Watch(loopDone_);
  bool sent = false;
  while (true) {
    const uint64_t g = n.Generation();
    if (sent) {
      if (auto err = reply->TryReceive()) return *err;
    } else {
      sent = reloadCh_->TrySend(request);
      if (sent) continue;
    }
    if (loopDone_.IsSet()) return ErrAgentStopped;
    if (ctx.IsDone()) return ctx.Err();
    n.WaitChange(g);
  }
}

}  // namespace klev::agent
