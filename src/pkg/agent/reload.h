// Endpoint reloads: the one step that has an endpoint's consumers pick up
// its certificate through the endpoint's reloader, with everything that
// follows from the outcome (log line, system event, status report, local
// event, the renew hook's commands), and the set of endpoints whose reload
// is to be tried again.
//
//   agent::Reloads reloads({.logger = log, .events = &osEvents,
//                           .broadcaster = bc, .hooks = hookRunner});
//   auto report = reloads.DoReloadEndpoint(ctx, /*retry=*/false, /*hookSync=*/true,
//                                          session, target);
//   if (reloads.IsReloadPending(id)) ...
//
// Outcomes: a success clears the pending mark, writes event 600 when the
// certificate changed (or a failure was outstanding) and reports OK; a
// deferral (nobody logged on) sets the mark, writes no event and reports
// WARNING; a reload the platform does not support clears the mark (it would
// never work) and any other failure sets it; both write event 601, report
// WARNING and start the renew hook's on-error commands, a not-supported
// answer only once for the endpoint's configuration (later ones report
// WARNING and log at debug level, until the configuration changes or a
// reload succeeds). The renew hook's
// after commands follow every outcome of a first attempt. A retry that fails
// only keeps the mark and the event: no report, no local event, no hook.
//
// Reloads runs inside the agent's serialised passes; the pending set may be
// read and changed from any thread: it sits behind a leaf mutex held for one
// set operation.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "corvane/config.pb.h"
#include "corvane/corvane.pb.h"
#include "pkg/agent/hooks.h"
#include "pkg/agent/osevents.h"
#include "pkg/broadcast/broadcast.h"
#include "pkg/endpoint/endpoint.h"
#include "slog/logger.h"

namespace klev::agent {

// The endpoint manager's reload errors, matched through the wrap chain: a
// reload that needs a logged-on user and found none, and one the reloader
// cannot do on this platform.
inline const base::Error& ErrReloadDeferred = endpoint::ErrReloadDeferred;
inline const base::Error& ErrReloadNotSupported = endpoint::ErrReloadNotSupported;

// What the reload step needs of an endpoint's credential manager.
class ReloadService {
 public:
  virtual ~ReloadService() = default;
  // The configured endpoint the manager serves.
  virtual const ::corvane::Endpoint& Endpoint() const = 0;
  // Asks the endpoint's reloader to reload it, within the manager's own
  // time limit. A deferral wraps ErrReloadDeferred, an unsupported reload
  // ErrReloadNotSupported.
  virtual base::Error Reload(const base::Context& ctx) = 0;
};

// The record of one signing as the reload step reads it: the manager, the
// certificate report made from the record and the facts the event log
// takes.
struct ReloadTarget {
  std::shared_ptr<ReloadService> service;
  ::corvane::CertificateReport certificate;
  CertificateFacts facts;
};

// The target of one signing record: its manager, its certificate report
// and its facts. A record without a manager gives a target without one.
ReloadTarget ReloadTargetOf(const endpoint::LifetimeInfo& info);

struct ReloadsOptions {
  slog::Logger logger;
  // The system event log's bookkeeping; may be null (no events).
  OSEvents* events = nullptr;
  // May be null (no local events).
  std::shared_ptr<broadcast::Broadcaster> broadcaster;
  HookRunner hooks;
};

class Reloads {
 public:
  explicit Reloads(ReloadsOptions options);
  Reloads(const Reloads&) = delete;
  Reloads& operator=(const Reloads&) = delete;

  // Reloads the target's endpoint through its manager and acts on the
  // outcome as above. session is the reloader name the endpoint is served
  // under. hookSync runs the renew hook's after commands on this task,
  // else on one of their own. No report for a failed retry, or for a
  // target without a manager.
  std::optional<::corvane::CertificateStatusReport> DoReloadEndpoint(const base::Context& ctx,
                                                                     bool retry, bool hookSync,
                                                                     std::string_view session,
                                                                     const ReloadTarget& target);
  std::optional<::corvane::CertificateStatusReport> DoReloadEndpoint(
      const base::Context& ctx, bool retry, bool hookSync, std::string_view session,
      const endpoint::LifetimeInfo& info) {
    return DoReloadEndpoint(ctx, retry, hookSync, session, ReloadTargetOf(info));
  }

  void MarkReloadPending(const std::string& id);
  // An absent id changes nothing.
  void ClearReloadPending(const std::string& id);
  bool IsReloadPending(const std::string& id) const;
  // Drops every mark.
  void ResetReloadPending();

 private:
  void Broadcast(const std::string& id, const std::string& message);

  const slog::Logger logger_;
  OSEvents* const events_;
  const std::shared_ptr<broadcast::Broadcaster> broadcaster_;
  const HookRunner hooks_;

  // Records a not-supported answer for the endpoint's configuration;
  // false when that configuration's was recorded already.
  bool NoteUnsupported(const std::string& id, std::string configuration);
  void ForgetUnsupported(const std::string& id);

  mutable std::mutex pendingMu_;  // pendingReloadsM: a leaf lock
  std::set<std::string, std::less<>> pending_;
  // Endpoint id -> the configuration whose reload was answered "not
  // supported" and reported; under pendingMu_.
  std::map<std::string, std::string, std::less<>> unsupported_;
};

}  // namespace klev::agent
