// A TLS certificate that renews itself.
//
// A Renewer holds the current certificate and TLS configuration, hands them
// to every handshake through the configuration's callbacks, and replaces
// them before the certificate expires by calling the owner's renewal
// function on a timer. The owner builds its connections once from
// GetConfig(); they see every renewed certificate without being rebuilt.
//
//   auto r = tlsutil::NewRenewer(cert, config, [&] { return Login(); });
//   (*r)->RunContext(ctx);                 // stops when ctx ends
//   auto ssl_ctx = tlsutil::NewClientContext((*r)->GetConfig());
//
// Renewal is due when a third of the certificate's lifetime is left, up to
// a twentieth of the lifetime earlier (random, so that many agents do not
// renew at once). A failed renewal keeps the current certificate and is
// retried after between half and all of that jitter; each further failure
// in a row doubles the span, up to kMaxRetryDelay (or the jitter, when that
// is longer). The error is passed to the error handler and kept in
// LastError(). A handshake that finds the certificate expired renews first
// when the schedule's next attempt is due (after a sleep through the
// timer); else it gets the certificate held, so that however often a
// caller asks, attempts keep the back-off.
//
// The renewal function and the error handler run on the renewer's task or
// on a handshake's until the renewer is destroyed; the destructor waits for
// a renewal under way. They must not drop the last reference to the
// renewer themselves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/tlsutil/clock.h"
#include "crypto/tlsutil/tls.h"

namespace klev::tlsutil {

// The shortest certificate lifetime a renewer accepts.
inline constexpr base::Duration kMinCertDuration = std::chrono::minutes(1);
// The shortest wait before another renewal attempt, so that a renewal that
// fails at once (or yields a certificate that is already due) never spins.
inline constexpr base::Duration kMinRetryDelay = std::chrono::seconds(1);
// The longest wait between two failed renewals (unless the jitter is
// longer): failures in a row back off towards it, so that a service that
// refuses for days is asked a few times an hour, not every few seconds.
inline constexpr base::Duration kMaxRetryDelay = std::chrono::minutes(10);

// What a renewal yields: the new certificate and the configuration that
// goes with it. The renewer installs its callbacks into the configuration
// where it has none of its own.
struct Renewal {
  std::shared_ptr<const Certificate> certificate;
  std::shared_ptr<Config> config;
};

using RenewFunc = std::function<base::Result<Renewal>()>;

// What options may change on a new renewer.
struct RenewerSettings {
  // Fixed advance and jitter; when unset they follow each certificate's
  // lifetime (a third and a twentieth of it).
  std::optional<base::Duration> renew_before;
  std::optional<base::Duration> renew_jitter;
  std::shared_ptr<Clock> clock;
  // Called with every failed renewal, outside the renewer's lock.
  std::function<void(const base::Error&)> on_error;
};

using RenewerOption = std::function<base::Error(RenewerSettings&)>;

RenewerOption WithRenewBefore(base::Duration d);
RenewerOption WithRenewJitter(base::Duration d);
RenewerOption WithClock(std::shared_ptr<Clock> clock);
RenewerOption WithErrorHandler(std::function<void(const base::Error&)> fn);

class Renewer;

// Builds a renewer from the current certificate (its leaf is required), the
// TLS configuration (cloned; the renewer owns the clone) and the renewal
// function. Fails when an option fails or the certificate's lifetime is
// below kMinCertDuration.
base::Result<std::shared_ptr<Renewer>> NewRenewer(std::shared_ptr<const Certificate> cert,
                                                  std::shared_ptr<const Config> config,
                                                  RenewFunc renew,
                                                  std::vector<RenewerOption> options = {});

class Renewer : public std::enable_shared_from_this<Renewer> {
 public:
  ~Renewer();
  Renewer(const Renewer&) = delete;
  Renewer& operator=(const Renewer&) = delete;

  // Arms the timer for the current certificate. A stopped renewer stays
  // stopped; a second Run does nothing.
  void Run();
  // Run, and Stop once the context ends.
  void RunContext(const base::Context& ctx);
  // Stops the renewer for good: a pending timer is cancelled and a renewal
  // under way does not arm it again. True when the call stopped a pending
  // timer or there was none yet; false when the timer had already fired or
  // the renewer was already stopped. Does not wait for a renewal under way
  // (the destructor does).
  bool Stop();

  // Handshake callbacks; never fail. A certificate that has expired is
  // renewed first when the next attempt is due and none is under way.
  std::shared_ptr<const Certificate> GetCertificate(const ClientHelloInfo& hello);
  std::shared_ptr<const Certificate> GetClientCertificate(const CertificateRequestInfo& info);
  std::shared_ptr<const Config> GetConfigForClient(const ClientHelloInfo& hello);
  std::shared_ptr<const Config> GetConfig();

  // The error of the latest renewal; none after a success.
  base::Error LastError() const;
  // The advance and jitter in force for the current certificate.
  base::Duration RenewBefore() const;
  base::Duration RenewJitter() const;

  // The renewer's own lock, which guards its certificate, configuration and
  // timer.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  bool TryLock() { return mu_.try_lock(); }
  bool TryRLock() { return mu_.try_lock_shared(); }
  // A lockable (lock/unlock) that takes the read side.
  class ReadLocker {
   public:
    explicit ReadLocker(Renewer* r) : r_(r) {}
    void lock() { r_->RLock(); }
    void unlock() { r_->RUnlock(); }

   private:
    Renewer* r_;
  };
  ReadLocker RLocker() { return ReadLocker(this); }

 private:
  friend base::Result<std::shared_ptr<Renewer>> NewRenewer(std::shared_ptr<const Certificate>,
                                                           std::shared_ptr<const Config>, RenewFunc,
                                                           std::vector<RenewerOption>);
  struct Gate;

  Renewer() = default;

  // Installs the renewer's callbacks where the configuration has none.
  void InstallCallbacks(Config& config);
  bool ExpiredLocked() const;
  // Advance and jitter for a certificate lifetime.
  void SetScheduleLocked(base::Duration lifetime);
  base::Duration NextDelayLocked(base::Time not_after);
  base::Duration RetryDelayLocked();
  void ArmLocked(base::Duration delay);
  // Calls the renewal function and installs its result. onDemand: a
  // handshake's, which runs only for an expired certificate whose next
  // attempt is due. Either kind gives way to a renewal under way.
  void Renew(bool onDemand);
  // An expired certificate's renewal on a caller's thread, when due.
  void RenewIfExpired();
  static void Work(Renewer* r, std::shared_ptr<Gate> gate);

  mutable std::shared_mutex mu_;
  RenewFunc renew_;
  std::shared_ptr<const Certificate> cert_;
  std::shared_ptr<const Config> config_;
  base::Time cert_not_after_{};
  base::Duration renew_before_{};
  base::Duration renew_jitter_{};
  std::optional<base::Duration> fixed_before_;
  std::optional<base::Duration> fixed_jitter_;
  std::shared_ptr<Clock> clock_;
  std::function<void(const base::Error&)> on_error_;
  std::unique_ptr<ClockTimer> timer_;
  bool running_ = false;
  bool stopped_ = false;
  base::Error last_error_;
  // Failed renewals in a row, which lengthen the retry delay.
  int failures_ = 0;
  // When the schedule allows the next attempt (the timer's time); before
  // the first attempt, at once.
  base::Time next_attempt_{};
  bool renewing_ = false;
  std::mt19937_64 rng_{std::random_device{}()};

  std::shared_ptr<Gate> gate_;
  std::thread worker_;
  std::optional<base::Event> done_;
  uint64_t done_sub_ = 0;
};

}  // namespace klev::tlsutil
