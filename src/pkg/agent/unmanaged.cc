/*
 * Compares the enabled endpoints of the configuration with those in the validity lists and turns
 * the difference into ERROR statuses. Two times carry the state from call to call: since_ starts
 * the grace period, lastWarning_ spaces the warnings. Both are cleared as soon as nothing is
 * unmanaged, so the next spell gets a full grace period again.
 */
#include "pkg/agent/unmanaged.h"

#include <algorithm>
#include <set>

#include "pkg/agent/interface.h"

namespace klev::agent {

std::vector<::corvane::CertificateStatusReport> UnmanagedReport::Report(
    const base::Context& ctx, const slog::Logger& logger, const ::corvane::Configuration& cfg,
    const state::State& st, const std::vector<std::string>& reloaderNames,
    const Validities& validities, bool sessionHelpersConfigured, base::Time now) {
  // The device runtime is left out of the count, so {"*device*"} gives 0 others and {"*device*",
  // "root"} gives 1.
  const bool hasDevice = std::find(reloaderNames.begin(), reloaderNames.end(),
                                   std::string(kDeviceReloader)) != reloaderNames.end();
  const int64_t others = static_cast<int64_t>(reloaderNames.size()) - (hasDevice ? 1 : 0);

  std::set<std::string> managed;
  for (const auto& [session, list] : validities) {
    for (const auto& info : list) {
      // One entry in any session's list is enough. An entry with neither a service nor an endpoint
      // marks nothing as managed.
      if (info.Service) {
        managed.insert(info.Service->GetId());
      } else if (info.Endpoint) {
        managed.insert(info.Endpoint->id());
      }
    }
  }

  std::vector<const ::corvane::Endpoint*> unmanaged;
  for (const auto& ep : cfg.endpoints()) {
    if (st.IsEndpointDisabled(ep.id()) || managed.count(ep.id()) > 0) continue;
    unmanaged.push_back(&ep);
  }

  if (unmanaged.empty()) {
    // A set lastWarning_ means this spell was warned about; a spell that ended within the grace
    // period ends silently.
    if (lastWarning_ != base::Time{}) {
      logger.InfoContext(ctx, "all configured endpoints are managed again");
    }
    since_ = base::Time{};
    lastWarning_ = base::Time{};
    return {};
  }
  if (since_ == base::Time{}) since_ = now;
  // The comparison is strict, so a pass exactly five minutes after the first already reports.
  if (now - since_ < kUnmanagedGrace) return {};

  const char* reason = others > 0                  ? kReasonNoRegisteredReloader
                       : sessionHelpersConfigured ? kReasonNoUserLoggedOn
                                                  : kReasonNoReloader;

  // This limits the log line alone; the statuses below are returned on every pass after the grace
  // period.
  if (lastWarning_ == base::Time{} || now - lastWarning_ >= kUnmanagedWarningInterval) {
    std::string names;
    for (const auto* ep : unmanaged) {
      if (!names.empty()) names += ",";
      names += ep->name();
    }
    logger.WarnContext(
        ctx, "endpoints are configured but not managed; their certificates are not being issued or renewed",
        slog::String("endpoints", names), slog::Int("reloaders", others),
        slog::Duration("unmanagedFor", now - since_));
    lastWarning_ = now;
  }

  std::vector<::corvane::CertificateStatusReport> out;
  out.reserve(unmanaged.size());
  for (const auto* ep : unmanaged) {
    ::corvane::CertificateStatusReport r;
    r.set_id(ep->id());
    r.set_status(::corvane::ERROR);
    r.set_reason(reason);
    r.mutable_certificate()->set_type(ep->has_certificate_info() ? ep->certificate_info().type()
                                                                 : ::corvane::CertType{});
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace klev::agent
