#include "crypto/tlsutil/renewer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "crypto/tlsutil/fakeclock_test.h"
#include "crypto/tlsutil/testpki_test.h"

namespace klev::tlsutil {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Whole seconds, so that certificate times and the clock agree exactly.
base::Time Start() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::shared_ptr<const Certificate> Cert(const testpki::CA& ca, const std::string& cn,
                                        base::Time not_before, base::Duration lifetime) {
  testpki::IssueOptions o;
  o.common_name = cn;
  o.not_before = not_before;
  o.not_after =
      not_before + std::chrono::duration_cast<std::chrono::system_clock::duration>(lifetime);
  return ca.Issue(o).cert;
}

// A renewal function the test steers: each call hands out the next
// certificate (or error) from a queue and counts the calls; an optional
// gate holds the call until the test opens it.
class Renewals {
 public:
  void Push(std::shared_ptr<const Certificate> cert) {
    std::lock_guard lock(mu_);
    queue_.push_back(base::Result<std::shared_ptr<const Certificate>>(std::move(cert)));
  }
  void PushError(const std::string& text) {
    std::lock_guard lock(mu_);
    queue_.push_back(base::Result<std::shared_ptr<const Certificate>>(base::New(text)));
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  bool WaitEntered(int n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return entered_ >= n; });
  }
  bool WaitCalls(int n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  RenewFunc Func(std::shared_ptr<Config> config = nullptr) {
    return [this, config]() -> base::Result<Renewal> {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
      base::Result<std::shared_ptr<const Certificate>> next = base::New("no renewal queued");
      if (!queue_.empty()) {
        next = queue_.front();
        queue_.erase(queue_.begin());
      }
      ++calls_;
      cv_.notify_all();
      if (!next.ok()) return next.error();
      return Renewal{*next,
                     config ? std::make_shared<Config>(*config) : std::make_shared<Config>()};
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Result<std::shared_ptr<const Certificate>>> queue_;
  bool hold_ = false;
  int entered_ = 0;
  int calls_ = 0;
};

class RenewerTest : public ::testing::Test {
 protected:
  RenewerTest() : ca_(testpki::CA::Root("renewer test CA")), start_(Start()) {
    clock_ = std::make_shared<FakeClock>(start_);
  }

  std::shared_ptr<Renewer> Make(std::shared_ptr<const Certificate> cert,
                                std::vector<RenewerOption> opts = {},
                                std::shared_ptr<Config> config = nullptr) {
    opts.push_back(WithClock(clock_));
    auto r = NewRenewer(cert, config ? config : std::make_shared<Config>(), renewals_.Func(),
                        std::move(opts));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : nullptr;
  }

  // The renewer has one timer set, due in at least lo and less than hi.
  void ExpectOneTimerIn(base::Duration lo, base::Duration hi) {
    auto pending = clock_->Pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_GE(pending[0], lo);
    EXPECT_LT(pending[0], hi);
  }

  testpki::CA ca_;
  base::Time start_;
  std::shared_ptr<FakeClock> clock_;
  Renewals renewals_;
};

TEST_F(RenewerTest, RefusesLifetimeBelowOneMinute) {
  struct Case {
    base::Duration lifetime;
    std::string error;
  } cases[] = {
      {59s, "period must be greater than or equal to 1m0s, but got 59s"},
      {1s, "period must be greater than or equal to 1m0s, but got 1s"},
      {60s, ""},
      {24h, ""},
  };
  for (const auto& c : cases) {
    auto r = NewRenewer(Cert(ca_, "leaf", start_, c.lifetime), std::make_shared<Config>(),
                        renewals_.Func(), {WithClock(clock_)});
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << base::FormatDuration(c.lifetime) << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST_F(RenewerTest, FailingOptionIsWrapped) {
  const base::Error boom = base::New("boom");
  auto r = NewRenewer(Cert(ca_, "leaf", start_, 24h), nullptr, renewals_.Func(),
                      {[&](RenewerSettings&) { return boom; }});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "error applying options: boom");
  EXPECT_TRUE(base::Is(r.error(), boom));
}

TEST_F(RenewerTest, DefaultScheduleFollowsLifetime) {
  auto r = Make(Cert(ca_, "leaf", start_, 24h));
  EXPECT_EQ(r->RenewBefore(), 8h);
  EXPECT_EQ(r->RenewJitter(), 72min);

  r->Run();
  auto pending = clock_->Pending();
  ASSERT_EQ(pending.size(), 1u);
  // Renewal with 8 hours left, up to 72 minutes earlier.
  EXPECT_LE(pending[0], 16h);
  EXPECT_GT(pending[0], 16h - 72min);
}

TEST_F(RenewerTest, OptionsFixTheSchedule) {
  auto r = Make(Cert(ca_, "leaf", start_, 1h), {WithRenewBefore(10min), WithRenewJitter(0s)});
  r->Run();
  auto pending = clock_->Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0], 50min);
}

TEST_F(RenewerTest, RenewsOnTimerAndRearmsForTheNewCertificate) {
  auto first = Cert(ca_, "first", start_, 24h);
  auto r = Make(first);
  r->Run();
  ASSERT_EQ(clock_->Pending().size(), 1u);

  auto second = Cert(ca_, "second", start_ + 16h, 24h);
  renewals_.Push(second);
  clock_->Advance(16h);
  ASSERT_TRUE(renewals_.WaitCalls(1));
  ASSERT_TRUE(clock_->WaitPending(1));

  EXPECT_EQ(r->GetClientCertificate({}), second);
  EXPECT_EQ(r->GetCertificate({}), second);
  EXPECT_FALSE(r->LastError());
  auto pending = clock_->Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_LE(pending[0], 16h);
  EXPECT_GT(pending[0], 16h - 72min);
}

TEST_F(RenewerTest, ShorterLaterCertificateDoesNotRenewInALoop) {
  auto r = Make(Cert(ca_, "day", start_, 24h));
  r->Run();
  // The next certificate lives one hour: with the first certificate's
  // advance of 8 hours it would be due the moment it arrives.
  renewals_.Push(Cert(ca_, "hour", start_ + 16h, 1h));
  clock_->Advance(16h);
  ASSERT_TRUE(renewals_.WaitCalls(1));
  ASSERT_TRUE(clock_->WaitPending(1));

  EXPECT_EQ(r->RenewBefore(), 20min);
  EXPECT_EQ(r->RenewJitter(), 3min);
  auto pending = clock_->Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_LE(pending[0], 40min);
  EXPECT_GT(pending[0], 37min);
  EXPECT_EQ(renewals_.calls(), 1);
}

TEST_F(RenewerTest, CertificateDueOnArrivalWaitsBeforeRenewingAgain) {
  // A fixed advance larger than the new certificate's lifetime.
  auto r = Make(Cert(ca_, "first", start_, 24h), {WithRenewBefore(2h), WithRenewJitter(10min)});
  r->Run();
  renewals_.Push(Cert(ca_, "short", start_ + 22h, 1h));
  clock_->Advance(22h);
  ASSERT_TRUE(renewals_.WaitCalls(1));
  ASSERT_TRUE(clock_->WaitPending(1));
  ASSERT_NO_FATAL_FAILURE(ExpectOneTimerIn(5min, 10min));
}

TEST_F(RenewerTest, FailedRenewalKeepsCertificateAndRetriesWithinJitter) {
  auto first = Cert(ca_, "first", start_, 24h);
  std::vector<base::Error> seen;
  std::mutex seen_mu;
  auto r = Make(first, {WithErrorHandler([&](const base::Error& e) {
                  std::lock_guard lock(seen_mu);
                  seen.push_back(e);
                })});
  r->Run();
  renewals_.PushError("service unavailable");
  clock_->Advance(16h);
  ASSERT_TRUE(renewals_.WaitCalls(1));
  ASSERT_TRUE(clock_->WaitPending(1));

  EXPECT_EQ(r->GetClientCertificate({}), first);
  ASSERT_TRUE(r->LastError());
  EXPECT_EQ(r->LastError().Message(), "service unavailable");
  {
    std::lock_guard lock(seen_mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Message(), "error renewing TLS certificate: service unavailable");
  }
  ASSERT_NO_FATAL_FAILURE(ExpectOneTimerIn(36min, 72min));  // half the jitter of 72 minutes

  // The retry succeeds and clears the error.
  auto second = Cert(ca_, "second", start_ + 17h, 24h);
  renewals_.Push(second);
  clock_->Advance(clock_->Pending()[0]);
  ASSERT_TRUE(renewals_.WaitCalls(2));
  ASSERT_TRUE(clock_->WaitPending(1));
  EXPECT_EQ(r->GetClientCertificate({}), second);
  EXPECT_FALSE(r->LastError());
}

TEST_F(RenewerTest, RenewalWithoutCertificateIsAnError) {
  auto first = Cert(ca_, "first", start_, 24h);
  auto r = Make(first);
  r->Run();
  renewals_.Push(nullptr);
  clock_->Advance(16h);
  ASSERT_TRUE(renewals_.WaitCalls(1));
  ASSERT_TRUE(clock_->WaitPending(1));
  EXPECT_EQ(r->GetClientCertificate({}), first);
  ASSERT_TRUE(r->LastError());
  EXPECT_EQ(r->LastError().Message(), "renewal returned no certificate");
}

TEST_F(RenewerTest, OverdueCertificateRenewsAtOnce) {
  // 24 hours of life, 20 of them gone: renewal was due 4 hours ago.
  auto r = Make(Cert(ca_, "old", start_ - 20h, 24h));
  renewals_.Push(Cert(ca_, "new", start_, 24h));
  r->Run();
  auto pending = clock_->Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0], 0s);
  clock_->Advance(0s);
  ASSERT_TRUE(renewals_.WaitCalls(1));
  ASSERT_TRUE(clock_->WaitPending(1));
  EXPECT_EQ(testpki::CommonName(r->GetClientCertificate({})->Leaf()), "new");
}

TEST_F(RenewerTest, StopBeforeRunAndTwice) {
  auto r = Make(Cert(ca_, "leaf", start_, 24h));
  EXPECT_TRUE(r->Stop());
  EXPECT_FALSE(r->Stop());
  r->Run();  // a stopped renewer stays stopped
  EXPECT_TRUE(clock_->Pending().empty());

  auto r2 = Make(Cert(ca_, "leaf", start_, 24h));
  r2->Run();
  EXPECT_TRUE(r2->Stop());
  EXPECT_TRUE(clock_->Pending().empty());
  EXPECT_FALSE(r2->Stop());
}

TEST_F(RenewerTest, StopDuringRenewalDoesNotRearm) {
  auto r = Make(Cert(ca_, "first", start_, 24h));
  r->Run();
  renewals_.Hold();
  renewals_.Push(Cert(ca_, "second", start_ + 16h, 24h));
  clock_->Advance(16h);
  ASSERT_TRUE(renewals_.WaitEntered(1));

  EXPECT_FALSE(r->Stop());  // the timer has fired
  renewals_.Release();
  ASSERT_TRUE(renewals_.WaitCalls(1));
  // The renewal that was under way still installs its certificate.
  for (int i = 0; i < 100 && testpki::CommonName(r->GetClientCertificate({})->Leaf()) != "second";
       ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testpki::CommonName(r->GetClientCertificate({})->Leaf()), "second");
  EXPECT_TRUE(clock_->Pending().empty());
  clock_->Advance(48h);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(renewals_.calls(), 1);
}

TEST_F(RenewerTest, DestructionWaitsForRenewalUnderWay) {
  std::atomic<int> errors{0};
  auto r = Make(Cert(ca_, "first", start_, 24h),
                {WithErrorHandler([&](const base::Error&) { ++errors; })});
  r->Run();
  renewals_.Hold();
  renewals_.PushError("slow failure");
  clock_->Advance(16h);
  ASSERT_TRUE(renewals_.WaitEntered(1));

  std::atomic<bool> gone{false};
  std::thread owner([&] {
    r.reset();
    gone = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(gone);  // still renewing
  renewals_.Release();
  owner.join();
  // The error handler ran before the renewer was gone, never after.
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(clock_->Pending().empty());
}

TEST_F(RenewerTest, RunContextStopsWhenContextEnds) {
  auto r = Make(Cert(ca_, "leaf", start_, 24h));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  r->RunContext(ctx);
  EXPECT_EQ(clock_->Pending().size(), 1u);
  cancel();
  EXPECT_TRUE(clock_->WaitPending(0));
  EXPECT_FALSE(r->Stop());
}

TEST_F(RenewerTest, ExpiredCertificateRenewsInHandshake) {
  auto old = Cert(ca_, "old", start_ - 2h, 1h);  // expired an hour ago
  auto r = Make(old);
  auto fresh = Cert(ca_, "fresh", start_, 24h);
  renewals_.Push(fresh);

  // Before Run: the handshake renews, and no timer appears.
  EXPECT_EQ(r->GetClientCertificate({}), fresh);
  EXPECT_EQ(renewals_.calls(), 1);
  EXPECT_TRUE(clock_->Pending().empty());

  // Run arms the timer for the renewed certificate.
  r->Run();
  auto pending = clock_->Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_GT(pending[0], 16h - 72min);
}

// A service that refuses renewals while the certificate has expired (a
// laptop back from a long sleep, offline): the expired certificate is
// served, and however often a handshake or the gRPC feed asks, attempts
// follow the renewer's back-off: the first retry within the jitter, then
// doubling to the cap.
TEST_F(RenewerTest, ExpiredCertificateIsServedWhileRenewalFails) {
  auto old = Cert(ca_, "old", start_ - 2h, 1h);  // a jitter of 3 minutes
  auto r = Make(old);
  r->Run();
  for (int i = 0; i < 7; ++i) renewals_.PushError("down");
  // Valid past the retries below, with the same jitter.
  auto fresh = Cert(ca_, "fresh", start_ + 30min, 1h);
  renewals_.Push(fresh);
  renewals_.PushError("down again");
  // The first handshake renews at once; the others meanwhile do not.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(r->GetClientCertificate({}), old);
    EXPECT_EQ(r->GetConfig(), r->GetConfigForClient({}));
  }
  EXPECT_EQ(renewals_.calls(), 1);
  EXPECT_EQ(r->LastError().Message(), "down");

  // Each retry comes from the timer, and the span doubles to the cap.
  base::Duration span = 3min;
  for (int n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(clock_->WaitPending(1));
    auto pending = clock_->Pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_GE(pending[0], span / 2);
    EXPECT_LT(pending[0], span);
    clock_->Advance(pending[0] - 1s);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(r->GetClientCertificate({}), old);
    EXPECT_EQ(renewals_.calls(), n);
    clock_->Advance(1s);
    ASSERT_TRUE(renewals_.WaitCalls(n + 1));
    span = std::min<base::Duration>(span * 2, kMaxRetryDelay);
  }

  // A success ends the back-off: the next failure is retried within the
  // jitter again.
  ASSERT_TRUE(clock_->WaitPending(1));
  clock_->Advance(clock_->Pending()[0]);
  ASSERT_TRUE(renewals_.WaitCalls(8));
  ASSERT_TRUE(clock_->WaitPending(1));
  EXPECT_EQ(r->GetClientCertificate({}), fresh);
  clock_->Advance(clock_->Pending()[0]);
  ASSERT_TRUE(renewals_.WaitCalls(9));
  ASSERT_TRUE(clock_->WaitPending(1));
  ASSERT_NO_FATAL_FAILURE(ExpectOneTimerIn(90s, 3min));
  EXPECT_EQ(r->LastError().Message(), "down again");
}

// The figure of the back-off: a caller that asks every second, as the gRPC
// feed does, for an hour of a certificate that expired while its service
// refuses. Before the back-off held for every caller that was an attempt a
// second.
TEST_F(RenewerTest, AttemptsPerHourWithAnExpiredCertificate) {
  for (base::Duration lifetime : {base::Duration(1h), base::Duration(24h)}) {
    SCOPED_TRACE(base::FormatDuration(lifetime));
    Renewals refusing;
    for (int i = 0; i < 4000; ++i) refusing.PushError("refused");
    auto clock = std::make_shared<FakeClock>(start_);
    auto made = NewRenewer(Cert(ca_, "old", start_ - lifetime - 1h, lifetime),
                           std::make_shared<Config>(), refusing.Func(), {WithClock(clock)});
    ASSERT_TRUE(made.ok());
    auto r = *made;
    r->Run();
    for (int s = 0; s < 3600; ++s) {
      (void)r->GetClientCertificate({});
      clock->Advance(1s);
      // A timer that fired hands its attempt to the renewer's task, which
      // arms the next one.
      if (clock->Pending().empty()) {
        ASSERT_TRUE(clock->WaitPending(1));
      }
    }
    std::printf("attempts in an hour, expired %s certificate, asked every second: %d\n",
                base::FormatDuration(lifetime).c_str(), refusing.calls());
    // The first at once, then half the span or more each: for a jitter of
    // 3 minutes at worst 0, 1.5, 4.5 and 9.5 minutes and every 5 minutes
    // after; for one of 72 minutes, 0 and 36.
    EXPECT_LE(refusing.calls(), lifetime == 24h ? 2 : 14);
    EXPECT_GE(refusing.calls(), 1);
    r->Stop();
  }
}

TEST_F(RenewerTest, CallbacksInstalledOnlyWhereMissing) {
  auto own = Cert(ca_, "own", start_, 24h);
  auto config = std::make_shared<Config>();
  int own_calls = 0;
  config->get_client_certificate =
      [&](const CertificateRequestInfo&) -> base::Result<std::shared_ptr<const Certificate>> {
    ++own_calls;
    return own;
  };
  config->server_name = "corvane.test";

  auto first = Cert(ca_, "first", start_, 24h);
  auto r = NewRenewer(first, config, renewals_.Func(config), {WithClock(clock_)});
  ASSERT_TRUE(r.ok());
  auto cfg = (*r)->GetConfig();
  ASSERT_NE(cfg, config);  // a clone
  EXPECT_EQ(cfg->server_name, "corvane.test");
  EXPECT_FALSE(config->get_certificate);  // the caller's configuration is untouched

  auto got = cfg->get_client_certificate({});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, own);
  EXPECT_EQ(own_calls, 1);
  ASSERT_TRUE(cfg->get_certificate);
  EXPECT_EQ(*cfg->get_certificate({}), first);
  ASSERT_TRUE(cfg->get_config_for_client);
  EXPECT_EQ(*cfg->get_config_for_client({}), cfg);

  // A configuration from a renewal keeps its own callback too.
  (*r)->Run();
  auto second = Cert(ca_, "second", start_ + 16h, 24h);
  renewals_.Push(second);
  clock_->Advance(16h);
  ASSERT_TRUE(renewals_.WaitCalls(1));
  ASSERT_TRUE(clock_->WaitPending(1));
  auto cfg2 = (*r)->GetConfig();
  ASSERT_NE(cfg2, cfg);
  EXPECT_EQ(*cfg2->get_client_certificate({}), own);
  EXPECT_EQ(*cfg2->get_certificate({}), second);
}

TEST_F(RenewerTest, CallbacksFailOnceRenewerIsGone) {
  auto r = Make(Cert(ca_, "leaf", start_, 24h));
  auto cfg = r->GetConfig();
  r.reset();
  auto got = cfg->get_client_certificate({});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "certificate renewer is gone");
}

TEST_F(RenewerTest, HandshakesDuringRenewals) {
  auto r = Make(Cert(ca_, "c0", start_, 24h));
  r->Run();
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> served{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        auto c = r->GetClientCertificate({});
        if (c && c->Leaf()) ++served;
      }
    });
  }
  base::Time t = start_;
  for (int i = 1; i <= 5; ++i) {
    t += 16h;
    renewals_.Push(Cert(ca_, "c" + std::to_string(i), t, 24h));
    clock_->Set(t);
    ASSERT_TRUE(renewals_.WaitCalls(i));
    ASSERT_TRUE(clock_->WaitPending(1));
  }
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(testpki::CommonName(r->GetClientCertificate({})->Leaf()), "c5");
}

TEST_F(RenewerTest, LocksAreUsable) {
  auto r = Make(Cert(ca_, "leaf", start_, 24h));
  r->RLock();
  EXPECT_TRUE(r->TryRLock());
  EXPECT_FALSE(r->TryLock());
  r->RUnlock();
  r->RUnlock();
  {
    auto reader = r->RLocker();
    std::lock_guard<Renewer::ReadLocker> guard(reader);
    EXPECT_FALSE(r->TryLock());
  }
  EXPECT_TRUE(r->TryLock());
  r->Unlock();
}

}  // namespace
}  // namespace klev::tlsutil
