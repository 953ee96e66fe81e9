// A scripted AgentIPC service on a UNIX socket for the report commands'
// tests: each answer is set by the test, each call is recorded with the
// caller id it carried.
#pragma once

#include <grpcpp/grpcpp.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/testenv/shell.h"
#include "rpc/corvane/service.h"

namespace klev::status::testing {

// Answers from public fields that a test fills in before it makes calls. gRPC runs the handlers on
// its own threads and reads most of these fields without a lock, so they must not change while a
// call is in flight. The mutex covers the two things handlers themselves change: the list of calls
// and status_by_id.
class ScriptedAgent final : public ::corvane::AgentIPC::Service {
 public:
  // Answers; a set error replaces the answer.
  std::optional<grpc::Status> status_error, ping_error, device_error, statuses_error,
      configuration_error;
  ::corvane::AgentStatus agent_status;
  ::corvane::PingResponse ping;
  ::corvane::Device device;
  ::corvane::ManagedEndpointStatuses statuses;
  ::corvane::Configuration configuration;
  // By endpoint id; a missing id answers NotFound.
  std::map<std::string, ::corvane::ManagedEndpointStatus> status_by_id;
  // By endpoint id; an id without an entry signs successfully.
  std::map<std::string, grpc::Status> sign_errors;
  std::map<std::string, ::corvane::RenewEndpointResponse> renewals;
  // Looked up before renewals, so an id present in both fails, and a failed renewal leaves
  // status_by_id as it was.
  std::map<std::string, grpc::Status> renew_errors;
  // Applied to status_by_id after each renewal of that id.
  std::map<std::string, ::corvane::ManagedEndpointStatus> status_after_renewal;
  // How long each renewal takes, ended early by the caller's deadline.
  std::chrono::milliseconds renew_delay{0};

  // The argument is the endpoint id, for Sign the id and message joined by a colon, and empty for
  // calls that take neither.
  struct Call {
    std::string method;
    std::string caller_id;
    std::string argument;
  };
  // Returns a copy made under the lock, so a test can walk it while handlers go on recording.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  grpc::Status GetAgentStatus(grpc::ServerContext* cc, const ::corvane::GetAgentStatusRequest*,
                              ::corvane::AgentStatus* out) override {
    // Recording comes before the scripted error here and in the other handlers, so failed calls
    // are in the list too.
    Record(cc, "GetAgentStatus");
    if (status_error) return *status_error;
    *out = agent_status;
    return grpc::Status::OK;
  }
  grpc::Status Ping(grpc::ServerContext* cc, const ::corvane::PingRequest*,
                    ::corvane::PingResponse* out) override {
    Record(cc, "Ping");
    if (ping_error) return *ping_error;
    *out = ping;
    return grpc::Status::OK;
  }
  grpc::Status GetDevice(grpc::ServerContext* cc, const ::corvane::GetDeviceRequest*,
                         ::corvane::Device* out) override {
    Record(cc, "GetDevice");
    if (device_error) return *device_error;
    *out = device;
    return grpc::Status::OK;
  }
  grpc::Status GetConfiguration(grpc::ServerContext* cc, const ::corvane::GetConfigurationRequest*,
                                ::corvane::Configuration* out) override {
    Record(cc, "GetConfiguration");
    if (configuration_error) return *configuration_error;
    *out = configuration;
    return grpc::Status::OK;
  }
  grpc::Status GetManagedEndpointStatuses(grpc::ServerContext* cc,
                                          const ::corvane::GetManagedEndpointStatusesRequest*,
                                          ::corvane::ManagedEndpointStatuses* out) override {
    Record(cc, "GetManagedEndpointStatuses");
    if (statuses_error) return *statuses_error;
    *out = statuses;
    return grpc::Status::OK;
  }
  grpc::Status GetManagedEndpointStatus(grpc::ServerContext* cc,
                                        const ::corvane::RequestByEndpointID* req,
                                        ::corvane::ManagedEndpointStatus* out) override {
    Record(cc, "GetManagedEndpointStatus", req->id());
    // Taken after Record, which locks the same mutex and releases it on return. The mutex is not
    // recursive, so locking before that call would deadlock.
    std::lock_guard lock(mu_);
    auto it = status_by_id.find(req->id());
    if (it == status_by_id.end()) return {grpc::StatusCode::NOT_FOUND, "endpoint not found"};
    *out = it->second;
    return grpc::Status::OK;
  }
  grpc::Status Sign(grpc::ServerContext* cc, const ::corvane::SignRequest* req,
                    ::corvane::SignResponse*) override {
    // Joins id and message into one argument, such as "m:klev-agent status key check". The
    // response stays empty, so callers can judge a signature only by the call's status.
    Record(cc, "Sign", req->endpoint_id() + ":" + req->message());
    auto it = sign_errors.find(req->endpoint_id());
    if (it != sign_errors.end()) return it->second;
    return grpc::Status::OK;
  }
  // Waits out the delay, then fails or answers, and on success swaps in the status that later
  // GetManagedEndpointStatus calls will see. This lets a test script an endpoint that changes
  // through its renewal.
  grpc::Status RenewEndpoint(grpc::ServerContext* cc, const ::corvane::RenewEndpointRequest* req,
                             ::corvane::RenewEndpointResponse* out) override {
    Record(cc, "RenewEndpoint", req->endpoint_id());
    auto until = std::chrono::steady_clock::now() + renew_delay;
    while (std::chrono::steady_clock::now() < until) {
      // Also true once the caller's deadline has passed. Polling every 10 ms frees the thread soon
      // after the caller gives up, however long the delay; a delay of zero skips the loop.
      if (cc->IsCancelled()) return {grpc::StatusCode::CANCELLED, "renewal cancelled"};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto err = renew_errors.find(req->endpoint_id());
    if (err != renew_errors.end()) return err->second;
    auto it = renewals.find(req->endpoint_id());
    if (it != renewals.end()) *out = it->second;
    // Locked only after the wait, so a slow renewal does not block Calls or the other handlers.
    std::lock_guard lock(mu_);
    auto after = status_after_renewal.find(req->endpoint_id());
    // Adds the id if it was unknown before, so an endpoint can also first appear through its
    // renewal.
    if (after != status_after_renewal.end()) status_by_id[req->endpoint_id()] = after->second;
    return grpc::Status::OK;
  }

 private:
  // Metadata keys are lower case in gRPC, so the lookup must be too. The value is not
  // null-terminated and is copied by its length. A call without the header is recorded with an
  // empty caller id, which a test can then notice.
  void Record(grpc::ServerContext* cc, std::string method, std::string argument = {}) {
    std::string caller;
    auto md = cc->client_metadata().find("x-klev-agent-caller-id");
    if (md != cc->client_metadata().end()) caller.assign(md->second.data(), md->second.size());
    std::lock_guard lock(mu_);
    calls_.push_back({std::move(method), std::move(caller), std::move(argument)});
  }
  std::mutex mu_;
  std::vector<Call> calls_;
};

// A shell command's standard output, without its last line ends.
inline std::string Shell(const std::string& command) { return testenv::ShellOutput(command); }

// The service on a socket in a fresh temporary folder.
class Server {
 public:
  // Borrows the agent, which must outlive this object. mkdtemp writes the final name into its
  // argument, hence the local array in place of a literal.
  explicit Server(ScriptedAgent* agent) {
    char tmpl[] = "/tmp/klev-status-XXXXXX";
    dir_ = mkdtemp(tmpl);
    socket_ = dir_ + "/ipc.sock";
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket_, grpc::InsecureServerCredentials());
    builder.RegisterService(agent);
    server_ = builder.BuildAndStart();
  }
  // Shutdown waits for the calls in flight, so no handler touches the agent afterwards, and the
  // folder goes only once the server is done. BuildAndStart yields null on failure, hence the
  // check; the error code overload keeps the removal from throwing in a destructor.
  ~Server() {
    if (server_) server_->Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& socket() const { return socket_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, socket_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace klev::status::testing
