/*
 * Makes one reload attempt for an endpoint and turns the outcome into a pending mark, a system
 * event, a log line, a status report, a broadcast and hook runs. ReloadTargetOf adapts a signing
 * record into a target, and DoReloadEndpoint calls its service and branches on the error. The
 * pending marks and the record of unsupported configurations share one mutex. Each helper takes
 * that mutex for itself, so it is not held during the reload, the logging or the hooks, and the
 * helpers must not call each other while holding it.
 */
#include "pkg/agent/reload.h"

#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "corvane/ipc.pb.h"
#include "internal/platform/osevent/osevent.h"

namespace klev::agent {

namespace {

// The endpoint manager: its endpoint, and its reload through the endpoint's
// reloader within the manager's own time limit.
class ManagerService final : public ReloadService {
 public:
  explicit ManagerService(std::shared_ptr<endpoint::Manager> m) : m_(std::move(m)) {}
  const ::corvane::Endpoint& Endpoint() const override { return m_->GetEndpoint(); }
  base::Error Reload(const base::Context& ctx) override { return m_->Reload(ctx); }

 private:
  // Shared ownership keeps the manager alive for as long as a target refers to it.
  std::shared_ptr<endpoint::Manager> m_;
};

// The endpoint's configuration as bytes that change only with it (maps in
// a fixed order).
std::string ConfigurationOf(const ::corvane::Endpoint& endpoint) {
  std::string out;
  {
    // The inner scope matters: both streams finish writing and trim the string in their
    // destructors, so out is complete only once they are gone.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Without this, two equal messages could serialise their map entries in different orders, and
    // an unchanged configuration would look new to NoteUnsupported.
    coded.SetSerializationDeterministic(true);
    endpoint.SerializeToCodedStream(&coded);
  }
  return out;
}

}  // namespace

ReloadTarget ReloadTargetOf(const endpoint::LifetimeInfo& info) {
  ReloadTarget t;
  // A record without a manager leaves service null, which DoReloadEndpoint answers with no report.
  if (info.Service) t.service = std::make_shared<ManagerService>(info.Service);
  t.certificate = info.CertificateReport();
  t.facts = CertificateFacts{info.Type, info.SerialNumber, info.NotBefore, info.NotAfter};
  return t;
}

Reloads::Reloads(ReloadsOptions options)
    : logger_(std::move(options.logger)),
      events_(options.events),
      broadcaster_(std::move(options.broadcaster)),
      hooks_(std::move(options.hooks)) {}

std::optional<::corvane::CertificateStatusReport> Reloads::DoReloadEndpoint(
    const base::Context& ctx, bool retry, bool hookSync, std::string_view session,
    const ReloadTarget& target) {
  if (!target.service) return std::nullopt;
  // A copy: the manager's endpoint may be replaced by a later configuration
  // while hook tasks still run.
  const ::corvane::Endpoint endpoint = target.service->Endpoint();
  const std::string& id = endpoint.id();
  // Points into the local copy, so it is valid only until this function returns. It is null
  // without a renew hook, and the hook runner is then called with null.
  const ::corvane::Hook* renew =
      endpoint.has_hooks() && endpoint.hooks().has_renew() ? &endpoint.hooks().renew() : nullptr;

  base::Error err = target.service->Reload(ctx);

  ::corvane::CertificateStatusReport report;
  report.set_id(id);
  *report.mutable_certificate() = target.certificate;
  std::string message;
  if (err) {
    const bool deferred = base::Is(err, ErrReloadDeferred);
    const bool unsupported = base::Is(err, ErrReloadNotSupported);
    // A reload that cannot work here stays so until the endpoint's
    // configuration changes: its event, error record and on-error commands
    // come once for that configuration, not with every renewal.
    const bool reported = unsupported && !NoteUnsupported(id, ConfigurationOf(endpoint));
    if (unsupported) {
      // Dropping the mark keeps a reload that cannot work from being retried.
      ClearReloadPending(id);
    } else {
      MarkReloadPending(id);
      // Any other failure also ends the run of unsupported answers: unsupported, then a timeout,
      // then unsupported again reports twice for one configuration.
      ForgetUnsupported(id);
    }
    if (!deferred && !reported && events_)
      events_->OSEventEndpoint(osevent::ID::EndpointReloadFailed, endpoint, session,
                               {osevent::Err(err)});
    // The mark and the event are settled by now; a failed retry ends here, before the report, the
    // broadcast and the hooks.
    if (retry) {
      logger_.DebugContext(ctx, "service reload retry failed", "service", endpoint.name(),
                           "endpointID", id, "error", err);
      return std::nullopt;
    }
    if (deferred) {
      logger_.InfoContext(ctx, "deferring service reload until a user session is available",
                          "service", endpoint.name(), "endpointID", id, "error", err);
    } else if (reported) {
      logger_.DebugContext(ctx, "service reload not supported, reported before", "service",
                           endpoint.name(), "endpointID", id, "error", err);
    } else {
      logger_.ErrorContext(ctx, "service reload failed", "service", endpoint.name(), "endpointID",
                           id, "error", err);
      hooks_.RunOnErrorHook(endpoint.name(), renew, err);
    }
    report.set_status(::corvane::WARNING);
    report.set_reason(err.Message());
    message = err.Message();
  } else {
    ClearReloadPending(id);
    ForgetUnsupported(id);
    logger_.InfoContext(ctx, "service reloaded", "service", endpoint.name(), "endpointID", id);
    if (events_) events_->OSEventReloaded(session, endpoint, target.facts);
    report.set_status(::corvane::OK);
    message = "Success";
  }

  // Reached by every first attempt and by a successful retry; message is the error text or
  // "Success".
  Broadcast(id, message);
  if (hookSync)
    hooks_.RunHook(endpoint.name(), renew, HookType::After);
  else
    hooks_.RunAsyncHook(endpoint.name(), renew, HookType::After);
  return report;
}

void Reloads::Broadcast(const std::string& id, const std::string& message) {
  // The lambda captures id and message by reference, so it has to run before this call returns.
  broadcast::Broadcast(broadcaster_, [&]() -> base::Result<broadcast::EventPtr> {
    auto event = std::make_shared<::corvane::Event>();
    event->set_kind(::corvane::Event::ENDPOINT_RELOADED);
    auto* payload = event->mutable_endpoint_reload();
    payload->set_id(id);
    payload->set_message(message);
    return broadcast::EventPtr(std::move(event));
  });
}

void Reloads::MarkReloadPending(const std::string& id) {
  std::lock_guard lock(pendingMu_);
  pending_.insert(id);
}

void Reloads::ClearReloadPending(const std::string& id) {
  std::lock_guard lock(pendingMu_);
  pending_.erase(id);
}

bool Reloads::IsReloadPending(const std::string& id) const {
  std::lock_guard lock(pendingMu_);
  return pending_.count(id) > 0;
}

bool Reloads::NoteUnsupported(const std::string& id, std::string configuration) {
  std::lock_guard lock(pendingMu_);
  // Passing configuration as an lvalue makes the map copy it, so it is still intact for the
  // comparison and the move below.
  auto [it, added] = unsupported_.try_emplace(id, configuration);
  if (added) return true;
  if (it->second == configuration) return false;
  // Only the latest configuration is kept per id: noting A, A, B, A returns true, false, true,
  // true.
  it->second = std::move(configuration);
  return true;
}

void Reloads::ForgetUnsupported(const std::string& id) {
  std::lock_guard lock(pendingMu_);
  unsupported_.erase(id);
}

void Reloads::ResetReloadPending() {
  // Declared before the lock, so it is destroyed after the unlock and the old marks are freed
  // outside the mutex. The unsupported records stay.
  std::set<std::string, std::less<>> fresh;
  std::lock_guard lock(pendingMu_);
  pending_.swap(fresh);
}

}  // namespace klev::agent
