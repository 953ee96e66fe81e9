// ProxyMCP: one MCP session between a local client on the IPC stream
// (newline-delimited JSON-RPC in the data frames) and an MCP gateway over
// HTTPS, authenticated with an endpoint's certificate.
//
// The call is a callback reactor so that the session can end with its own
// status (a consent refusal, say) while a read of the client's next frame
// is still pending. Its work runs on a task of its own: it opens the
// session, starts one relaying task per direction, takes the first result,
// finishes the call, closes the gateway and joins the relaying tasks.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/io.h"
#include "base/sync.h"
#include "crypto/tlsutil/tls.h"
#include "internal/ipcsrv/ipcsrv.h"
#include "internal/ipcsrv/mcp.h"
#include "vistrolix/grpcware/grpcware.h"
#include "vistrolix/httpware/httpware.h"
#include "vistrolix/logware/logware.h"

namespace klev::ipcsrv {
namespace {

using grpc::Status;
using grpc::StatusCode;

void LogOne(const base::Context& ctx, const slog::Logger& log, const nlohmann::json& m) {
  if (!m.is_object()) return;
  auto it = m.find("method");
  if (it == m.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return;
  const auto& method = it->get_ref<const std::string&>();
  if (method == "tools/call") {
    std::string tool;
    auto p = m.find("params");
    if (p != m.end() && p->is_object()) {
      auto n = p->find("name");
      if (n != p->end() && n->is_string()) tool = n->get<std::string>();
    }
    log.InfoContext(ctx, "mcp tool call", "tool", tool);
    return;
  }
  log.DebugContext(ctx, "mcp request", "method", method);
}

void logMCPRequest(const base::Context& ctx, const slog::Logger& log, const mcp::Message& m) {
  if (m.json.is_array()) {
    for (const auto& e : m.json) LogOne(ctx, log, e);
  } else {
    LogOne(ctx, log, m.json);
  }
}

// How long a session whose client ended its input waits for the answers to
// the requests it still has in flight.
constexpr auto kAnswersAfterInput = std::chrono::seconds(30);

bool MatchesIntegration(const ::corvane::Endpoint& e, const ::corvane::ProxyMCPOpen& open,
                        const std::string& gateway) {
  for (const auto& hi : e.host_integrations()) {
    if (hi.type() != ::corvane::HostIntegration::MCP_PROXY || !hi.has_mcp_proxy()) continue;
    const auto& p = hi.mcp_proxy();
    if (!p.has_mcp_url() || p.mcp_url() != open.upstream()) continue;
    auto configured = mcp::GatewayMCPURL(p.remote_address());
    if (configured.ok() && *configured == gateway) return true;
  }
  return false;
}

}  // namespace

// The client's requests still waiting for the gateway's answer, so that a
// client that writes its requests and then ends its input (a script piping
// one request in) still gets the answers.
class MCPInFlight {
 public:
  // A message (or batch) the client sent.
  void Sent(const nlohmann::json& m) {
    std::lock_guard lock(mu_);
    Each(m, [&](const nlohmann::json& one) {
      if (one.contains("method") && one.contains("id")) ids_.insert(one["id"].dump());
    });
  }
  // A message (or batch) the gateway answered; true exactly once, when the
  // input has ended and nothing is in flight any more.
  bool Answered(const nlohmann::json& m) {
    std::lock_guard lock(mu_);
    Each(m, [&](const nlohmann::json& one) {
      if (!one.contains("method") && one.contains("id")) ids_.erase(one["id"].dump());
    });
    return Drained();
  }
  // The client's input ended; true when nothing is in flight.
  bool EndInput() {
    std::lock_guard lock(mu_);
    ended_ = true;
    return Drained();
  }

 private:
  template <typename F>
  static void Each(const nlohmann::json& m, F&& f) {
    if (m.is_array()) {
      for (const auto& e : m)
        if (e.is_object()) f(e);
    } else if (m.is_object()) {
      f(m);
    }
  }
  bool Drained() {
    if (!ended_ || !ids_.empty() || reported_) return false;
    reported_ = true;
    return true;
  }

  std::mutex mu_;
  std::set<std::string> ids_;
  bool ended_ = false;
  bool reported_ = false;
};

class Service::MCPSession final : public MCPReactor {
  friend class Service;

 public:
  MCPSession(std::shared_ptr<Service> service, grpc::ServerContext* sc, LongCall slot)
      : service_(std::move(service)), caller_(service_->CallerOf(sc)), slot_(std::move(slot)) {
    base::Context serve;
    {
      std::lock_guard lock(service_->serveM_);
      serve = service_->serveCtx_;
    }
    std::tie(ctx_, cancel_) = base::WithCancel(serve);
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(cv_mu_);
    read_ok_ = ok;
    read_done_ = true;
    cv_.notify_all();
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(cv_mu_);
    write_ok_ = ok;
    write_done_ = true;
    cv_.notify_all();
  }
  void OnCancel() override { cancel_(); }
  void OnDone() override { done_.Set(); }

 private:
  // One pending read at a time, from one task.
  bool ReadFrame(::corvane::ProxyMCPRequest* out) {
    {
      std::lock_guard lock(cv_mu_);
      read_done_ = false;
    }
    {
      std::lock_guard lock(ops_mu_);
      if (finished_) return false;
      StartRead(out);
    }
    std::unique_lock lock(cv_mu_);
    cv_.wait(lock, [&] { return read_done_; });
    return read_ok_;
  }
  bool WriteFrame(const ::corvane::ProxyMCPResponse& r) {
    {
      std::lock_guard lock(cv_mu_);
      write_done_ = false;
    }
    {
      std::lock_guard lock(ops_mu_);
      if (finished_) return false;
      StartWrite(&r);
    }
    std::unique_lock lock(cv_mu_);
    cv_.wait(lock, [&] { return write_done_; });
    return write_ok_;
  }
  void End(const Status& st) {
    std::lock_guard lock(ops_mu_);
    if (finished_) return;
    finished_ = true;
    Finish(st);
  }

  // The client's next message, from the byte stream of its data frames.
  base::Result<mcp::Message> ReadClient() {
    while (true) {
      KLEV_ASSIGN_OR_RETURN(auto m, decoder_.Next());
      if (m) return std::move(*m);
      ::corvane::ProxyMCPRequest frame;
      if (!ReadFrame(&frame)) {
        if (ctx_.IsDone()) return base::Canceled;
        return decoder_.Pending() ? base::ErrUnexpectedEOF : base::ErrEOF;
      }
      if (frame.frame_case() == ::corvane::ProxyMCPRequest::kData) decoder_.Feed(frame.data());
    }
  }
  base::Error WriteClient(const mcp::Message& m) {
    ::corvane::ProxyMCPResponse r;
    r.set_data(m.text + "\n");
    if (!WriteFrame(r)) return base::New("the client's stream is closed");
    return {};
  }

  Status Open() {
    ::corvane::ProxyMCPRequest first;
    if (!ReadFrame(&first))
      return ctx_.IsDone() ? Status(StatusCode::CANCELLED, base::Canceled.Message())
                           : Status(StatusCode::UNKNOWN, base::ErrEOF.Message());
    if (!first.has_open())
      return {StatusCode::INVALID_ARGUMENT, "first ProxyMCP frame must set open"};
    auto agent = service_->getAgent();
    if (!agent.ok()) return {StatusCode::FAILED_PRECONDITION, "agent is not ready"};
    const auto& open = first.open();
    if (open.upstream().empty()) return {StatusCode::INVALID_ARGUMENT, "open.upstream is required"};
    if (open.endpoint_id().empty())
      return {StatusCode::INVALID_ARGUMENT, "open.endpoint_id is required"};
    if (open.gateway_url().empty())
      return {StatusCode::INVALID_ARGUMENT, "open.gateway_url is required"};
    auto endpoint = (*agent)->GetEndpoint(open.endpoint_id());
    if (!endpoint)
      return {StatusCode::NOT_FOUND,
              base::Sprintf("no endpoint with id %q", Quotable(open.endpoint_id()))};
    auto gateway = mcp::GatewayMCPURL(open.gateway_url());
    auto access = service_->EndpointAccess(*agent, caller_, endpoint->id());
    if (!caller_.admin) {
      // Machine identities are presented only to the gateways and upstreams
      // that the endpoint's configuration names.
      if (!access.visible || !gateway.ok() || !MatchesIntegration(*endpoint, open, *gateway))
        return {StatusCode::PERMISSION_DENIED,
                base::Sprintf("endpoint %q has no MCP proxy for this upstream and gateway",
                              Quotable(open.endpoint_id()))};
    }
    // The caller's own session's certificate and key, as Sign uses them:
    // never the machine's for a user, nor another user's for anyone.
    auto tls = mcpClientTLSConfig(*agent, endpoint->id(), open.endpoint_id(),
                                  service_->SignerSessions(*agent, caller_, &*endpoint, access));
    if (!tls.ok()) return {StatusCode::FAILED_PRECONDITION, tls.error().Message()};
    if (!gateway.ok()) return {StatusCode::FAILED_PRECONDITION, gateway.error().Message()};

    capture_ = std::make_shared<mcp::ConsentCapture>();
    httpware::TransportOptions to;
    to.tls = *tls;
    to.no_proxy = true;  // an HTTP transport of its own: no proxy, no time limits
    auto transport = std::make_shared<mcp::ConsentCapturingTransport>(
        httpware::RoundTripper(httpware::NewTransport(std::move(to))), capture_, open.upstream());
    gateway_ = mcp::GatewayConn::New(*gateway, transport, service_->logger_);
    if (!gateway_)
      return {StatusCode::UNAVAILABLE,
              base::Sprintf("connecting to MCP gateway %q: %v", *gateway, "no connection")};
    service_->logger_.InfoContext(ctx_, "proxying MCP session", "upstream", open.upstream(),
                                  "gateway", *gateway, "endpoint", open.endpoint_id());
    return Status::OK;
  }

  // asked is the id as the client wrote it, for the message.
  base::Result<std::shared_ptr<const tlsutil::Config>> mcpClientTLSConfig(
      const agent::InterfacePtr& agent, const std::string& id, const std::string& asked,
      const std::vector<std::string>& sessions) {
    agent::X509Certificate cert;
    std::shared_ptr<keys::Signer> signer;
    for (const auto& session : sessions) {
      cert = agent->GetSessionX509Certificate(session, id);
      signer = agent->GetSessionSigner(session, id);
      if (cert.leaf && signer) break;
    }
    if (!cert.leaf || !signer)
      return base::New(base::Sprintf("endpoint %q has no usable certificate", Quotable(asked)));
    std::vector<keys::Bytes> chain{cert.leaf->Raw};
    for (const auto& c : cert.issuers)
      if (c) chain.push_back(c->Raw);
    KLEV_ASSIGN_OR_RETURN(auto tc, tlsutil::Certificate::New(std::move(chain), signer));
    auto cfg = std::make_shared<tlsutil::Config>();
    cfg->certificates = {tc};
    cfg->min_version = tlsutil::kVersionTLS12;
    cfg->root_cas = service_->deps_.mcp_root_cas;
    return std::shared_ptr<const tlsutil::Config>(std::move(cfg));
  }

  void Run() {
    Status st = Open();
    if (st.ok()) st = Relay();
    // The gateway's session is closed before the client's call.
    if (gateway_) gateway_->Close();
    End(st);
    for (auto& t : tasks_) t.join();
    done_.Wait();
    cancel_();
    delete this;
  }

  Status Relay() {
    struct Outcome {
      base::Error err;
      // The client ended its input with requests still unanswered.
      bool awaitAnswers = false;
    };
    // Outlive this function: the second task reports after it returned.
    auto results = std::make_shared<base::Channel<Outcome>>(3);
    auto inflight = std::make_shared<MCPInFlight>();
    auto log = service_->logger_;
    tasks_.emplace_back([this, log, results, inflight] {
      base::Error err;
      while (true) {
        auto m = ReadClient();
        if (!m.ok()) {
          err = m.error();
          break;
        }
        logMCPRequest(ctx_, log, *m);
        inflight->Sent(m->json);
        if ((err = gateway_->Write(ctx_, *m))) break;
      }
      const bool awaiting = base::Is(err, base::ErrEOF) && !inflight->EndInput();
      (void)results->TrySend(Outcome{err, awaiting});
    });
    tasks_.emplace_back([this, log, results, inflight] {
      base::Error err;
      while (true) {
        auto m = gateway_->Read(ctx_);
        if (!m.ok()) {
          err = m.error();
          break;
        }
        logMCPRequest(ctx_, log, *m);
        if ((err = WriteClient(*m))) break;
        // The last answer the ended input waited for.
        if (inflight->Answered(m->json)) (void)results->TrySend(Outcome{});
      }
      (void)results->TrySend(Outcome{err});
    });
    auto first = results->Receive(base::Background());
    base::Error err = first.ok() ? first->err : first.error();
    if (first.ok() && first->awaitAnswers) {
      // The end of the client's input is the session's end once the
      // gateway has answered what it asked, or the gateway ended first.
      auto [wait, stop] = base::WithTimeout(ctx_, kAnswersAfterInput);
      auto second = results->Receive(wait);
      stop();
      if (second.ok() && second->err && !base::Is(second->err, base::ErrEOF)) err = second->err;
    }
    // Ends both directions: the gateway's reads and writes fail, and so do
    // the client's once the call has finished.
    cancel_();
    if (auto uri = capture_->uri(); !uri.empty())
      return {StatusCode::FAILED_PRECONDITION,
              base::Sprintf("consent required: open %s to authorize this upstream", uri)};
    if (!err || base::Is(err, base::ErrEOF) || base::Is(err, base::Canceled) ||
        base::Is(err, base::DeadlineExceeded))
      return Status::OK;
    return {StatusCode::UNKNOWN, err.Message()};
  }

  std::shared_ptr<Service> service_;
  const Caller caller_;
  LongCall slot_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Event done_;

  std::mutex ops_mu_;
  bool finished_ = false;
  std::mutex cv_mu_;
  std::condition_variable cv_;
  bool read_done_ = false, read_ok_ = false, write_done_ = false, write_ok_ = false;

  mcp::StreamDecoder decoder_;
  std::shared_ptr<mcp::ConsentCapture> capture_;
  std::shared_ptr<mcp::GatewayConn> gateway_;
  std::vector<std::thread> tasks_;
};

Service::MCPReactor* Service::ProxyMCP(grpc::ServerContext* sc, MCPReactor::Stream* stream,
                                       LongCall slot, queue::Workers& workers) {
  auto* session = new MCPSession(shared_from_this(), sc, std::move(slot));
  session->Bind(stream);
  workers.Spawn([session] { session->Run(); });
  return session;
}

}  // namespace klev::ipcsrv
