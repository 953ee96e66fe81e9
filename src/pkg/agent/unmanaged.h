// The report of configured endpoints that no reloader manages.
//
// An endpoint served only by user-session runtimes has no entry while
// nobody is logged on, so nothing issues or renews its certificate. The
// renewal pass asks this report, at its end, which enabled endpoints no
// validity list holds; after a grace period they go to the management
// service as ERROR statuses, with a warning in the log now and then.
//
//   UnmanagedReport report;  // one per agent, touched only by the renewal pass
//   auto extra = report.Report(ctx, logger, cfg, st, reloaderNames, validities,
//                              sessionHelpersConfigured, clock->Now());
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "corvane/config.pb.h"
#include "corvane/corvane.pb.h"
#include "pkg/agent/state/state.h"
#include "pkg/endpoint/endpoint.h"
#include "slog/logger.h"

namespace klev::agent {

// Short spells (a user logging out and in again) are not worth a report.
inline constexpr base::Duration kUnmanagedGrace = std::chrono::minutes(5);
inline constexpr base::Duration kUnmanagedWarningInterval = std::chrono::minutes(10);

inline constexpr char kReasonNoUserLoggedOn[] = "endpoint is not being managed: no user is logged on";
inline constexpr char kReasonNoRegisteredReloader[] =
    "endpoint is not being managed by any registered reloader";
inline constexpr char kReasonNoReloader[] =
    "endpoint is not being managed: no endpoint reloader is registered with the agent";

// The two times of the current spell; zero means unset. Not locked: only
// the renewal pass, inside the reconcile gate, calls Report.
class UnmanagedReport {
 public:
  using Validities = std::map<std::string, std::vector<endpoint::LifetimeInfo>>;

  // reloaderNames are the registered names (the device runtime's among
  // them when registered); validities is a snapshot of the validity table.
  std::vector<::corvane::CertificateStatusReport> Report(
      const base::Context& ctx, const slog::Logger& logger, const ::corvane::Configuration& cfg,
      const state::State& st, const std::vector<std::string>& reloaderNames,
      const Validities& validities, bool sessionHelpersConfigured, base::Time now);

  base::Time UnmanagedSince() const { return since_; }
  base::Time LastWarning() const { return lastWarning_; }

 private:
  base::Time since_{};
  base::Time lastWarning_{};
};

}  // namespace klev::agent
