/*
 * Runs an in-process trace collector behind TLS, so that an exporter can be tested against a real
 * gRPC endpoint. Start has openssl write a self-signed certificate into a temporary directory,
 * then serves on a loopback port. Export stores what arrives under the service's mutex, and the
 * accessors copy it out under the same mutex. The destructor stops the server before it removes
 * the directory.
 */
#include "internal/telemetry/fake_collector.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"

namespace klev::telemetry {
namespace {

namespace collectorpb = opentelemetry::proto::collector::trace::v1;

// Runs argv through the PATH without a shell, so arguments need no quoting. A failed exec ends the
// child with 127, which the parent reports like any other nonzero exit.
base::Error Run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return base::New("fork failed");
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execvp(args[0], args.data());
    // Skips the exit handlers and stdio buffers the child copied from its parent, which exit()
    // would run and flush a second time.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Errorf("%s failed", argv[0]);
  return {};
}

// A file that cannot be opened reads as an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// mu guards requests and auth. token is set before the server starts and only read afterwards, so
// it needs no lock.
struct FakeCollector::Service final : collectorpb::TraceService::Service {
  std::string token;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Request> requests;
  std::vector<std::string> auth;

  grpc::Status Export(grpc::ServerContext* ctx, const Request* req,
                      collectorpb::ExportTraceServiceResponse*) override {
    std::string got;
    auto it = ctx->client_metadata().find("authorization");
    if (it != ctx->client_metadata().end()) got = std::string(it->second.data(), it->second.size());
    std::lock_guard lock(mu);
    // Recorded before the token check, so rejected calls count here but not in requests: one bad
    // and one good call leave two headers and one request. A missing header is stored as an empty
    // string.
    auth.push_back(got);
    if (got != "Bearer " + token)
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad token");
    requests.push_back(*req);
    cv.notify_all();
    return grpc::Status::OK;
  }
};

base::Result<std::unique_ptr<FakeCollector>> FakeCollector::Start(std::string token) {
  // Created before anything else, so an early return below runs the destructor and removes the
  // directory.
  std::unique_ptr<FakeCollector> c(new FakeCollector());
  char tmpl[] = "/tmp/klev-collector-XXXXXX";
  if (!mkdtemp(tmpl)) return base::New("mkdtemp failed");
  c->dir_ = tmpl;
  std::string key = c->dir_ + "/key.pem", cert = c->dir_ + "/cert.pem";
  KLEV_TRY(Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"}));
  c->cert_pem_ = ReadFile(cert);
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({ReadFile(key), c->cert_pem_});
  c->service_ = std::make_unique<Service>();
  c->service_->token = std::move(token);
  grpc::ServerBuilder b;
  // Port 0 lets the system choose; port_ is filled in by BuildAndStart.
  b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl), &c->port_);
  b.RegisterService(c->service_.get());
  c->server_ = b.BuildAndStart();
  if (!c->server_ || c->port_ == 0) return base::New("failed starting the collector");
  return c;
}

FakeCollector::~FakeCollector() {
  // Calls still running after one second are cancelled.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

// Uses a name listed in the certificate, so a client's host name check can pass.
std::string FakeCollector::Address() const { return "localhost:" + std::to_string(port_); }

std::vector<FakeCollector::Request> FakeCollector::Requests() const {
  std::lock_guard lock(service_->mu);
  return service_->requests;
}

std::vector<std::string> FakeCollector::AuthHeaders() const {
  std::lock_guard lock(service_->mu);
  return service_->auth;
}

std::vector<FakeCollector::Span> FakeCollector::Spans() const {
  std::vector<Span> out;
  for (const auto& r : Requests())
    for (const auto& rs : r.resource_spans())
      for (const auto& ss : rs.scope_spans())
        for (const auto& s : ss.spans()) out.push_back(s);
  return out;
}

bool FakeCollector::WaitSpans(size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The count is checked before the deadline, so spans already present succeed even with a zero
  // timeout.
  while (Spans().size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace klev::telemetry
