#include "pkg/endpoint/health/health.h"

#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "rpc/schema/format.h"
#include "pkg/endpoint/health/internal.h"
#include "crypto/x509/url.h"
#include "vistrolix/logware/logware.h"

namespace klev::health {

base::Result<base::Duration> ParseTickerDuration(std::string_view value) {
  if (value.empty()) return kDefaultTickerDuration;
  auto d = base::ParseDuration(value);
  if (!d.ok()) return d.error();
  if (*d <= base::Duration::zero()) return base::Errorf("ticker duration must be positive: %q", value);
  return *d;
}

namespace {

std::string TickerEnv() {
  const char* v = std::getenv("KLEV_AGENT_HEALTH_TICKER_DURATION");
  return v ? v : "";
}

}  // namespace

void CheckTickerDuration() {
  std::string v = TickerEnv();
  if (ParseTickerDuration(v).ok()) return;
  std::fputs(base::Sprintf("failed parsing $KLEV_AGENT_HEALTH_TICKER_DURATION (%q)\n", v).c_str(),
             stderr);
  std::exit(1);
}

base::Duration TickerDuration() {
  static const base::Duration period = [] {
    auto d = ParseTickerDuration(TickerEnv());
    return d.ok() ? *d : kDefaultTickerDuration;
  }();
  return period;
}

base::Time TimeFromSeconds(int64_t seconds) {
  using namespace std::chrono;
  constexpr int64_t kMax = duration_cast<std::chrono::seconds>(base::Time::max().time_since_epoch()).count();
  constexpr int64_t kMin = duration_cast<std::chrono::seconds>(base::Time::min().time_since_epoch()).count();
  if (seconds >= kMax) return base::Time::max();
  if (seconds <= kMin) return base::Time::min();
  return base::Time(std::chrono::seconds(seconds));
}

::corvane::EndpointHealth StartReport(const std::string& id, ::corvane::Protocol p, base::Time now) {
  ::corvane::EndpointHealth h;
  auto* r = h.mutable_endpoint();
  r->set_id(id);
  r->set_protocol(p);
  r->set_status(::corvane::OK);
  h.mutable_created_at()->set_seconds(std::chrono::system_clock::to_time_t(now));
  return h;
}

::corvane::EndpointHealth Fail(::corvane::EndpointHealth h, std::string reason) {
  h.mutable_endpoint()->set_status(::corvane::ERROR);
  h.mutable_endpoint()->set_reason(std::move(reason));
  return h;
}

base::Error UnwrapOnce(const base::Error& err) {
  auto causes = err.Unwrap();
  return causes.size() == 1 && causes[0] ? causes[0] : err;
}

base::Error UnsupportedProtocolError(::corvane::Protocol p) {
  return base::Errorf("protocol %q is not supported", p);
}

std::string MaskTarget(const std::string& target) {
  auto u = x509::URL::Parse(target);
  if (!u.ok() || !u->HasUser) return target;
  auto colon = u->User.find(':');
  if (colon == std::string::npos) return target;
  u->User = u->User.substr(0, colon) + ":xxxxx";
  return u->String();
}

Option WithLogger(slog::Logger logger) {
  return [logger = std::move(logger)](Options& o) { o.logger = logger ? logger : logware::Discard(); };
}
Option WithBroadcaster(broadcast::Broadcaster* b) {
  return [b](Options& o) { o.broadcaster = b; };
}
Option WithClock(std::shared_ptr<const clock::Clock> clk) {
  return [clk = std::move(clk)](Options& o) {
    if (clk) o.clk = clk;
  };
}

namespace {

Options DefaultOptions() {
  static const slog::Logger logger = logware::Logger(logware::WithName("health"));
  return Options{logger, nullptr, clock::New()};
}


}  // namespace

Checker::Checker(std::shared_ptr<client::Client> client,
                 std::shared_ptr<const ::corvane::Configuration> cfg,
                 const std::vector<Option>& opts)
    : client_(std::move(client)),
      config_(cfg ? std::move(cfg) : std::make_shared<const ::corvane::Configuration>()),
      options_(DefaultOptions()),
      reports_(std::make_shared<const std::vector<::corvane::EndpointHealthReport>>()),
      period_(TickerDuration()) {
  for (const auto& o : opts)
    if (o) o(options_);
  announcer_ = std::thread([this] {
    while (true) {
      auto fn = announcements_.Receive(base::Background());
      if (!fn.ok()) return;  // closed and drained
      (*fn)();
    }
  });
}

Checker::~Checker() {
  stopLoops();
  announcements_.Close();
  announcer_.join();
}

std::unique_ptr<Checker> New(std::shared_ptr<client::Client> client,
                             std::shared_ptr<const ::corvane::Configuration> cfg,
                             const std::vector<Option>& opts) {
  return std::make_unique<Checker>(std::move(client), std::move(cfg), opts);
}

void Checker::Run() {
  base::Context ctx;
  {
    std::lock_guard lock(runnersMu_);
    auto [c, cancel] = base::WithCancel(base::Background());
    ctx = c;
    runners_.push_back(cancel);
    std::lock_guard wg(wgMu_);
    ++running_;
  }
  const slog::Logger& log = options_.logger;
  log.Info("service started");
  check(ctx);
  base::Ticker ticker(period_.load());
  while (ticker.C().Receive(ctx).ok()) check(ctx);
  ticker.Stop();
  log.Warn("service stopped");
  std::lock_guard wg(wgMu_);
  --running_;
  wgCv_.notify_all();
}

void Checker::Update(std::shared_ptr<const ::corvane::Configuration> cfg) {
  if (!cfg) cfg = std::make_shared<const ::corvane::Configuration>();
  config_.store(std::move(cfg));
  options_.logger.Info("configuration updated");
}

void Checker::Stop() {
  options_.logger.Warn("stop requested");
  stopLoops();
}

void Checker::stopLoops() {
  std::lock_guard lock(runnersMu_);
  for (auto& cancel : runners_) cancel();
  runners_.clear();
  std::unique_lock wg(wgMu_);
  wgCv_.wait(wg, [&] { return running_ == 0; });
}

Reports Checker::GetReports() const {
  std::shared_lock lock(reportsMu_);
  return reports_;
}

void Checker::check(const base::Context& ctx) {
  auto cfg = config_.load();
  auto reports = std::make_shared<std::vector<::corvane::EndpointHealthReport>>();
  std::vector<Option> opts = {WithLogger(options_.logger), WithBroadcaster(options_.broadcaster),
                              WithClock(options_.clk)};
  for (const auto& ep : cfg->endpoints())
    for (const auto& probe : ep.probes())
      reports->push_back(Check(ctx, ep.id(), probe, opts).endpoint());
  for (const auto& w : cfg->workloads())
    for (const auto& ep : w.managed_workload_endpoints())
      for (const auto& probe : ep.probes()) {
        auto report = Check(ctx, ep.managed_endpoint_id(), probe, opts).endpoint();
        report.set_workload_id(w.workload().id());
        reports->push_back(std::move(report));
      }

  ::corvane::PushHealthRequest req;
  req.set_host_id(cfg->host_id());
  for (const auto& r : *reports) *req.add_endpoint_healths() = r;
  base::Error err = client_ ? client_->PushHealth(ctx, req) : base::New("no management client");
  if (err) options_.logger.Warn("failed pushing health status", logware::Error(err));

  std::unique_lock lock(reportsMu_);
  reports_ = std::move(reports);
}

::corvane::EndpointHealth Checker::newHealthReportError(const std::string& id, ::corvane::Protocol p,
                                                        const base::Error& err,
                                                        const Options& o) const {
  return Fail(StartReport(id, p, std::chrono::floor<std::chrono::seconds>(o.clk->Now())), err.Message());
}

void Checker::announce(broadcast::Broadcaster* b, const ::corvane::EndpointHealthReport& report) {
  if (!b) return;
  auto copy = std::make_shared<const ::corvane::EndpointHealthReport>(report);
  (void)announcements_.TrySend([b, copy] {
    b->Broadcast([&]() -> base::Result<broadcast::EventPtr> {
      auto e = std::make_shared<::corvane::Event>();
      e->set_kind(::corvane::Event::ENDPOINT_HEALTH_CHECKED);
      *e->mutable_endpoint_health_report() = *copy;
      return broadcast::EventPtr(std::move(e));
    });
  });
}

::corvane::EndpointHealth Checker::Check(const base::Context& parent, const std::string& id,
                                         const ::corvane::Probe& probe,
                                         const std::vector<Option>& opts) {
  Options o = DefaultOptions();
  for (const auto& opt : opts)
    if (opt) opt(o);
  base::Context ctx = parent;
  base::CancelFunc cancel = [] {};
  if (!parent.Deadline()) std::tie(ctx, cancel) = base::WithTimeout(parent, kCheckTimeout);

  slog::Logger log = o.logger.With("endpoint", id, "protocol", base::Sprintf("%v", probe.protocol()),
                                   "target", MaskTarget(probe.target()));
  log.Debug("checking endpoint ...");
  ::corvane::EndpointHealth h;
  switch (probe.protocol()) {
    case ::corvane::TLS: h = checkTLS(ctx, log, id, probe, o); break;
    case ::corvane::SSH: h = checkSSH(ctx, log, id, probe, o); break;
    default: h = newHealthReportError(id, probe.protocol(), UnsupportedProtocolError(probe.protocol()), o);
  }
  cancel();
  announce(o.broadcaster, h.endpoint());
  if (h.endpoint().status() == ::corvane::OK)
    log.Debug("done checking endpoint", "status", ::corvane::Status_Name(h.endpoint().status()));
  else
    log.Debug("done checking endpoint", "status", ::corvane::Status_Name(h.endpoint().status()),
              "reason", h.endpoint().reason());
  return h;
}

}  // namespace klev::health
