// Configuration polling and the status and health pushes over the service
// connection.
#include "base/format.h"
#include "pkg/client/internal.h"

namespace klev::client {

namespace {

base::Error notLoggedIn() { return base::New("control plane client is not logged in"); }

}  // namespace

base::Result<std::shared_ptr<ConfigurationChannel>> clientImpl::GetConfigurationCh(
    const base::Context& ctx, base::Duration interval, std::vector<ErrorCallback> callbacks) {
  auto ch = std::make_shared<ConfigurationChannel>(1);
  auto [pollCtx, cancel] = base::WithCancel(ctx);
  std::lock_guard lock(pollMu_);
  pollers_.push_back({cancel, std::thread([this, pollCtx = pollCtx, interval,
                                           callbacks = std::move(callbacks), ch]() mutable {
                        poll(pollCtx, interval, std::move(callbacks), ch);
                      })});
  return ch;
}

void clientImpl::stopPollers() {
  std::vector<poller> pollers;
  {
    std::lock_guard lock(pollMu_);
    pollers.swap(pollers_);
  }
  for (auto& p : pollers) p.cancel();
  for (auto& p : pollers) {
    if (!p.thread.joinable()) continue;
    // A poller's context may carry this client (a start context does), so
    // the last reference can go with the poller's own end: that thread
    // cannot join itself, and it does nothing more once this returns.
    if (p.thread.get_id() == std::this_thread::get_id())
      p.thread.detach();
    else
      p.thread.join();
  }
}

void clientImpl::poll(const base::Context& ctx, base::Duration interval,
                      std::vector<ErrorCallback> callbacks,
                      std::shared_ptr<ConfigurationChannel> ch) {
  auto report = [&](const base::Error& err) {
    for (const auto& cb : callbacks)
      if (cb) cb(err);
  };
  base::Ticker ticker(interval);
  int failures = 0;
  while (!ctx.IsDone()) {
    if (!ticker.C().Receive(ctx).ok()) break;

    auto resp = std::make_shared<::corvane::Configuration>();
    base::Error err;
    {
      std::shared_lock lock(mu_);
      err = conn_ ? invoke(ctx, [&](grpc::ClientContext* cc) {
        return conn_->stub->GetConfiguration(cc, {}, resp.get());
      })
                  : notLoggedIn();
    }
    // A poll cut short by the end of the polling context is the teardown,
    // not a failure to report or deliver.
    if (ctx.IsDone()) break;
    report(err);

    if (err) {
      if (++failures >= kReconnectAfterFailures) {
        // A failed reconnection keeps the old connection.
        (void)reconnect(ctx);
        failures = 0;
      }
      // The wait for room also ends with the polling context, so that the
      // teardown below always runs.
      if (ch->Send(ctx, config::Configuration{nullptr, err})) break;
      continue;
    }
    failures = 0;
    {
      std::shared_lock lock(mu_);
      if (resp->etag() == etag_) continue;
    }
    std::string etag = resp->etag();
    if (ch->Send(ctx, config::Configuration{std::move(resp), {}})) break;
    std::unique_lock lock(mu_);
    etag_ = std::move(etag);
  }

  // The client is spent: first the connection, then the renewer, then the
  // ticker.
  std::shared_ptr<tlsutil::Renewer> renewer;
  std::shared_ptr<serviceConnection> conn;
  {
    std::unique_lock lock(mu_);
    renewer = std::move(renewer_);
    conn = std::move(conn_);
  }
  if (conn) {
    conn->stub.reset();
    conn->channel.reset();
  }
  releaseConnection(std::move(renewer), std::move(conn));
  ticker.Stop();
}

base::Error clientImpl::PushStatus(const base::Context& ctx,
                                   const ::corvane::PushStatusRequest& req) {
  const auto& agent = req.agent_status();
  std::vector<trace::Attribute> attrs = {
      trace::String("hostID", req.host_id()),
      trace::String("agent.status", agent.ShortDebugString()),
      trace::String("agent.certificate.type",
                    ::corvane::CertType_Name(agent.certificate().type())),
      trace::String("agent.certificate.serialNumber", agent.certificate().serial_number()),
  };
  // The span attributes hold no lists: the names go joined by commas.
  std::string statuses;
  for (const auto& s : req.endpoint_statuses()) {
    if (!statuses.empty()) statuses += ",";
    statuses += ::corvane::Status_Name(s.status());
  }
  attrs.push_back(trace::String("endpoint.statuses", statuses));

  auto tracer = trace::GetTracerProvider()->GetTracer(kTracerName);
  trace::StartOptions opts;
  opts.attributes = std::move(attrs);
  auto [spanCtx, span] = tracer->Start(ctx, "PushStatus", opts);
  base::Error err;
  // Workload hook reports alone are sent as well: they would be lost
  // otherwise.
  if (req.has_agent_status() || req.endpoint_statuses_size() > 0 ||
      req.workload_hook_reports_size() > 0) {
    std::shared_lock lock(mu_);
    err = conn_ ? invoke(spanCtx, [&](grpc::ClientContext* cc) {
      ::corvane::PushStatusResponse resp;
      return conn_->stub->PushStatus(cc, req, &resp);
    })
                : notLoggedIn();
  }
  endSpan(span, err);
  return err;
}

base::Error clientImpl::PushHealth(const base::Context& ctx,
                                   const ::corvane::PushHealthRequest& req) {
  if (req.endpoint_healths_size() == 0) return {};
  std::shared_lock lock(mu_);
  if (!conn_) return notLoggedIn();
  return invoke(ctx, [&](grpc::ClientContext* cc) {
    ::corvane::PushHealthResponse resp;
    return conn_->stub->PushHealth(cc, req, &resp);
  });
}

}  // namespace klev::client
