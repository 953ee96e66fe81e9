// The endpoint health checker: runs every TLS and SSH probe of the device
// configuration once at start and then on every tick of a fixed period,
// keeps the latest reports, pushes them to the management service and
// announces each as a local event.
//
//   auto c = health::New(client, cfg, {health::WithLogger(log), health::WithBroadcaster(b)});
//   std::thread t([&] { c->Run(); });
//   c->Update(newCfg);  // used from the next pass on
//   c->Stop();          // ends every loop and waits for it
//
// A probe never fails Check: every failure becomes an ERROR report.
// Thread-safety: every method is safe from any thread. Stop holds the
// runners' lock while it waits, so a Run that starts meanwhile begins only
// after Stop returned.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/time.h"
#include "corvane/admin.pb.h"
#include "corvane/config.pb.h"
#include "corvane/corvane.pb.h"
#include "pkg/broadcast/broadcast.h"
#include "pkg/client/client.h"
#include "pkg/clock/clock.h"
#include "slog/logger.h"

namespace klev::health {

// The pass period when $KLEV_AGENT_HEALTH_TICKER_DURATION is unset or empty.
inline constexpr base::Duration kDefaultTickerDuration = std::chrono::minutes(10);
// A probe whose context has no deadline ends after this long.
inline constexpr base::Duration kCheckTimeout = std::chrono::seconds(15);

// The period a value of $KLEV_AGENT_HEALTH_TICKER_DURATION gives: empty
// means the default; a value that does not parse, zero and negative ones
// (a ticker cannot run on them) are errors.
base::Result<base::Duration> ParseTickerDuration(std::string_view value);
// The process entry's check: a bad value prints
// "failed parsing $KLEV_AGENT_HEALTH_TICKER_DURATION (%q)\n" to standard
// error and ends the process with exit code 1.
void CheckTickerDuration();
// The period read from the environment (the default when it is bad).
base::Duration TickerDuration();

// A dial or connection failure of a probe; unwraps to the cause.
class DialError final : public base::ErrorValue {
 public:
  DialError(std::string message, base::Error err) : message_(std::move(message)), err_(std::move(err)) {}
  std::string Message() const override { return message_; }
  std::vector<base::Error> Unwrap() const override { return {err_}; }
  const base::Error& Err() const { return err_; }

 private:
  std::string message_;
  base::Error err_;
};

// "protocol %q is not supported".
base::Error UnsupportedProtocolError(::corvane::Protocol p);

// The target with a password in it masked, for logs and reasons.
std::string MaskTarget(const std::string& target);

struct Options {
  slog::Logger logger;
  broadcast::Broadcaster* broadcaster = nullptr;
  std::shared_ptr<const clock::Clock> clk;
};
using Option = std::function<void(Options&)>;
// A missing logger discards everything.
Option WithLogger(slog::Logger logger);
// The broadcaster must outlive the checker.
Option WithBroadcaster(broadcast::Broadcaster* b);
Option WithClock(std::shared_ptr<const clock::Clock> clk);

using Reports = std::shared_ptr<const std::vector<::corvane::EndpointHealthReport>>;

class Checker {
 public:
  Checker(std::shared_ptr<client::Client> client, std::shared_ptr<const ::corvane::Configuration> cfg,
          const std::vector<Option>& opts);
  // Stops the loops and waits for the pending broadcasts.
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // One pass at once, then one per tick until Stop; a pass longer than the
  // period is followed by one more at once, not by a backlog.
  void Run();
  void Update(std::shared_ptr<const ::corvane::Configuration> cfg);
  void Stop();
  // The reports of the last finished pass, in probe order; empty before
  // the first.
  Reports GetReports() const;
  // One probe under the checker's options, then the given ones.
  ::corvane::EndpointHealth Check(const base::Context& ctx, const std::string& id,
                                  const ::corvane::Probe& probe, const std::vector<Option>& opts = {});

  // The checker's period; tests shorten it.
  void SetTickerDuration(base::Duration d) { period_ = d; }

 private:
  void check(const base::Context& ctx);
  void stopLoops();
  ::corvane::EndpointHealth newHealthReportError(const std::string& id, ::corvane::Protocol p,
                                                 const base::Error& err, const Options& o) const;
  ::corvane::EndpointHealth checkTLS(const base::Context& ctx, const slog::Logger& log,
                                     const std::string& id, const ::corvane::Probe& probe,
                                     const Options& o) const;
  ::corvane::EndpointHealth checkSSH(const base::Context& ctx, const slog::Logger& log,
                                     const std::string& id, const ::corvane::Probe& probe,
                                     const Options& o) const;
  void announce(broadcast::Broadcaster* b, const ::corvane::EndpointHealthReport& report);

  std::shared_ptr<client::Client> client_;
  std::atomic<std::shared_ptr<const ::corvane::Configuration>> config_;
  Options options_;
  mutable std::shared_mutex reportsMu_;
  Reports reports_;
  std::atomic<base::Duration> period_;

  std::mutex runnersMu_;
  std::vector<base::CancelFunc> runners_;
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int running_ = 0;

  // Broadcasts leave Check at once and run here, one after another.
  base::Channel<std::function<void()>> announcements_{256};
  std::thread announcer_;
};

std::unique_ptr<Checker> New(std::shared_ptr<client::Client> client,
                             std::shared_ptr<const ::corvane::Configuration> cfg,
                             const std::vector<Option>& opts = {});

}  // namespace klev::health
