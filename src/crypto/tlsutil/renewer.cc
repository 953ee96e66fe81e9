#include "crypto/tlsutil/renewer.h"

#include <algorithm>
#include <exception>

#include "base/format.h"

namespace klev::tlsutil {

// Hands timer expiries to the renewer's worker. The timer callback only
// touches this record, which it keeps alive, so a timer that fires while
// the renewer goes away is harmless.
struct Renewer::Gate {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t next = 0;   // last generation handed out
  uint64_t armed = 0;  // generation of the timer in force
  bool fired = false;  // the timer in force has fired
  bool stop = false;
};

RenewerOption WithRenewBefore(base::Duration d) {
  return [d](RenewerSettings& s) -> base::Error {
    if (d < base::Duration::zero()) return base::Errorf("renew before must not be negative: %v", d);
    s.renew_before = d;
    return {};
  };
}

RenewerOption WithRenewJitter(base::Duration d) {
  return [d](RenewerSettings& s) -> base::Error {
    if (d < base::Duration::zero()) return base::Errorf("renew jitter must not be negative: %v", d);
    s.renew_jitter = d;
    return {};
  };
}

RenewerOption WithClock(std::shared_ptr<Clock> clock) {
  return [clock = std::move(clock)](RenewerSettings& s) -> base::Error {
    if (!clock) return base::New("clock must not be empty");
    s.clock = clock;
    return {};
  };
}

RenewerOption WithErrorHandler(std::function<void(const base::Error&)> fn) {
  return [fn = std::move(fn)](RenewerSettings& s) -> base::Error {
    s.on_error = fn;
    return {};
  };
}

base::Result<std::shared_ptr<Renewer>> NewRenewer(std::shared_ptr<const Certificate> cert,
                                                  std::shared_ptr<const Config> config,
                                                  RenewFunc renew,
                                                  std::vector<RenewerOption> options) {
  if (!cert) return base::New("certificate must not be empty");
  if (!renew) return base::New("renewal function must not be empty");
  auto clone = config ? std::make_shared<Config>(*config) : std::make_shared<Config>();

  std::shared_ptr<Renewer> r(new Renewer());
  r->renew_ = std::move(renew);
  r->cert_ = cert;
  r->cert_not_after_ = cert->NotAfter();
  r->InstallCallbacks(*clone);
  r->config_ = std::move(clone);

  RenewerSettings settings;
  for (const auto& opt : options) {
    if (!opt) continue;
    if (auto err = opt(settings)) return base::Errorf("error applying options: %w", err);
  }

  const base::Duration lifetime = cert->NotAfter() - cert->NotBefore();
  if (lifetime < kMinCertDuration)
    return base::Errorf("period must be greater than or equal to %s, but got %v",
                        base::FormatDuration(kMinCertDuration), lifetime);

  r->fixed_before_ = settings.renew_before;
  r->fixed_jitter_ = settings.renew_jitter;
  r->clock_ = settings.clock ? settings.clock : SystemClock();
  r->on_error_ = std::move(settings.on_error);
  r->gate_ = std::make_shared<Renewer::Gate>();
  r->SetScheduleLocked(lifetime);
  return r;
}

Renewer::~Renewer() {
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    if (timer_) timer_->Stop();
  }
  if (gate_) {
    {
      std::lock_guard lock(gate_->mu);
      gate_->stop = true;
    }
    gate_->cv.notify_all();
  }
  if (done_) done_->Unsubscribe(done_sub_);
  // Waits for a renewal under way, so that no callback of the owner's runs
  // once the renewer is gone.
  if (worker_.joinable()) worker_.join();
}

void Renewer::InstallCallbacks(Config& config) {
  std::weak_ptr<Renewer> weak = weak_from_this();
  const base::Error gone = base::New("certificate renewer is gone");
  if (!config.get_certificate) {
    config.get_certificate =
        [weak,
         gone](const ClientHelloInfo& hello) -> base::Result<std::shared_ptr<const Certificate>> {
      if (auto r = weak.lock()) return r->GetCertificate(hello);
      return gone;
    };
  }
  if (!config.get_client_certificate) {
    config.get_client_certificate = [weak, gone](const CertificateRequestInfo& info)
        -> base::Result<std::shared_ptr<const Certificate>> {
      if (auto r = weak.lock()) return r->GetClientCertificate(info);
      return gone;
    };
  }
  if (!config.get_config_for_client) {
    config.get_config_for_client =
        [weak, gone](const ClientHelloInfo& hello) -> base::Result<std::shared_ptr<const Config>> {
      if (auto r = weak.lock()) return r->GetConfigForClient(hello);
      return gone;
    };
  }
}

void Renewer::SetScheduleLocked(base::Duration lifetime) {
  if (lifetime < base::Duration::zero()) lifetime = base::Duration::zero();
  renew_before_ = fixed_before_.value_or(lifetime / 3);
  renew_jitter_ = fixed_jitter_.value_or(lifetime / 20);
}

base::Duration Renewer::NextDelayLocked(base::Time not_after) {
  base::Duration r{};
  if (renew_jitter_ > base::Duration::zero()) {
    std::uniform_int_distribution<int64_t> dist(0, renew_jitter_.count() - 1);
    r = base::Duration(dist(rng_));
  }
  base::Duration d =
      std::chrono::duration_cast<base::Duration>(not_after - clock_->Now()) - renew_before_ - r;
  return d < base::Duration::zero() ? base::Duration::zero() : d;
}

base::Duration Renewer::RetryDelayLocked() {
  // The first retry waits between half and all of the jitter; each failure
  // in a row after it doubles the span, up to the cap.
  const base::Duration cap = std::max(renew_jitter_, kMaxRetryDelay);
  base::Duration span = renew_jitter_;
  if (failures_ > 1) {
    span = std::max(span, kMinRetryDelay);
    for (int i = 1; i < failures_ && span < cap; ++i) span *= 2;
    span = std::min(span, cap);
  }
  const base::Duration half = span / 2;
  base::Duration d = half;
  if (half > base::Duration::zero()) {
    std::uniform_int_distribution<int64_t> dist(0, half.count() - 1);
    d += base::Duration(dist(rng_));
  }
  return d < kMinRetryDelay ? kMinRetryDelay : d;
}

bool Renewer::ExpiredLocked() const { return clock_->Now() > cert_not_after_; }

void Renewer::ArmLocked(base::Duration delay) {
  if (timer_) timer_->Stop();
  uint64_t gen;
  {
    std::lock_guard lock(gate_->mu);
    gen = ++gate_->next;
    gate_->armed = gen;
    gate_->fired = false;
  }
  std::shared_ptr<Gate> gate = gate_;
  timer_ = clock_->AfterFunc(delay, [gate, gen] {
    {
      std::lock_guard lock(gate->mu);
      if (gate->armed != gen) return;
      gate->fired = true;
    }
    gate->cv.notify_all();
  });
}

void Renewer::Work(Renewer* r, std::shared_ptr<Gate> gate) {
  while (true) {
    {
      std::unique_lock lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->stop || gate->fired; });
      if (gate->stop) return;
      gate->fired = false;
    }
    // The destructor stops the gate and joins this task before the
    // renewer goes, so r stays valid here.
    r->Renew(/*onDemand=*/false);
  }
}

void Renewer::Run() {
  std::unique_lock lock(mu_);
  if (running_ || stopped_) return;
  running_ = true;
  worker_ = std::thread(&Renewer::Work, this, gate_);
  ArmLocked(NextDelayLocked(cert_not_after_));
}

void Renewer::RunContext(const base::Context& ctx) {
  Run();
  base::Event done = ctx.Done();
  std::weak_ptr<Renewer> weak = weak_from_this();
  uint64_t id = done.Subscribe([weak] {
    if (auto r = weak.lock()) r->Stop();
  });
  std::optional<base::Event> old;
  uint64_t old_id = 0;
  {
    std::unique_lock lock(mu_);
    old = std::move(done_);
    old_id = done_sub_;
    done_ = done;
    done_sub_ = id;
  }
  if (old) old->Unsubscribe(old_id);
}

bool Renewer::Stop() {
  bool stopped_timer = true;
  {
    std::unique_lock lock(mu_);
    if (stopped_) return false;
    stopped_ = true;
    if (timer_) stopped_timer = timer_->Stop();
  }
  {
    std::lock_guard lock(gate_->mu);
    gate_->stop = true;
  }
  gate_->cv.notify_all();
  return stopped_timer;
}

void Renewer::Renew(bool onDemand) {
  {
    std::unique_lock lock(mu_);
    // One attempt at a time: whoever asks meanwhile gets the certificate
    // held, and the attempt under way arms the next one. A handshake's
    // waits for the schedule, so that a caller that asks every second (the
    // gRPC feed) or every handshake cannot turn a refusing service's
    // back-off into a loop.
    if (renewing_) return;
    if (onDemand && (!ExpiredLocked() || clock_->Now() < next_attempt_)) return;
    renewing_ = true;
  }
  base::Result<Renewal> result = base::New("renewal did not run");
  try {
    result = renew_();
  } catch (const std::exception& e) {
    result = base::Errorf("renewal failed: panic: %s", e.what());
  } catch (...) {
    result = base::New("renewal failed: panic");
  }

  base::Error err;
  base::Duration delay{};
  {
    std::unique_lock lock(mu_);
    if (result.ok() && !result->certificate)
      err = base::New("renewal returned no certificate");
    else if (result.ok() && !result->config)
      err = base::New("renewal returned no TLS configuration");
    else if (!result.ok())
      err = result.error();

    if (!err) {
      InstallCallbacks(*result->config);
      cert_ = result->certificate;
      config_ = result->config;
      cert_not_after_ = cert_->NotAfter();
      SetScheduleLocked(cert_->NotAfter() - cert_->NotBefore());
      last_error_ = nullptr;
      failures_ = 0;
      delay = NextDelayLocked(cert_not_after_);
      // A certificate that is due the moment it arrives would be renewed
      // again at once, over and over.
      if (delay == base::Duration::zero()) delay = RetryDelayLocked();
    } else {
      last_error_ = err;
      ++failures_;
      delay = RetryDelayLocked();
    }
    next_attempt_ = clock_->Now() + std::chrono::duration_cast<base::Time::duration>(delay);
  }

  // Reported before the timer is armed again, so that whoever sees the
  // next attempt scheduled has seen this one's error.
  if (err && on_error_) on_error_(base::Errorf("error renewing TLS certificate: %w", err));

  std::unique_lock lock(mu_);
  renewing_ = false;
  // Before Run there is no timer to arm (Run arms it for the certificate in
  // force); after Stop none is armed again.
  if (running_ && !stopped_) ArmLocked(delay);
}

void Renewer::RenewIfExpired() { Renew(/*onDemand=*/true); }

std::shared_ptr<const Certificate> Renewer::GetCertificate(const ClientHelloInfo&) {
  {
    std::shared_lock lock(mu_);
    if (!ExpiredLocked()) return cert_;
  }
  RenewIfExpired();
  std::shared_lock lock(mu_);
  return cert_;
}

std::shared_ptr<const Certificate> Renewer::GetClientCertificate(const CertificateRequestInfo&) {
  {
    std::shared_lock lock(mu_);
    if (!ExpiredLocked()) return cert_;
  }
  RenewIfExpired();
  std::shared_lock lock(mu_);
  return cert_;
}

std::shared_ptr<const Config> Renewer::GetConfigForClient(const ClientHelloInfo&) {
  return GetConfig();
}

std::shared_ptr<const Config> Renewer::GetConfig() {
  {
    std::shared_lock lock(mu_);
    if (!ExpiredLocked()) return config_;
  }
  RenewIfExpired();
  std::shared_lock lock(mu_);
  return config_;
}

base::Error Renewer::LastError() const {
  std::shared_lock lock(mu_);
  return last_error_;
}

base::Duration Renewer::RenewBefore() const {
  std::shared_lock lock(mu_);
  return renew_before_;
}

base::Duration Renewer::RenewJitter() const {
  std::shared_lock lock(mu_);
  return renew_jitter_;
}

}  // namespace klev::tlsutil
