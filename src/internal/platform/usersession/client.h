// The endpoint reloader of one logged-on user, served by session helpers.
//
// To the agent core a Client is that user's endpoint reloader. Behind the
// calls it starts a helper on demand (the launch function), talks gRPC to it
// over the helper's standard input and output, keeps it while calls come,
// retires it after a minute without calls (five minutes after the helper
// answered FailedPrecondition, that is "still working"), replaces it when it
// dies or stops answering, and after a failure holds back new starts for a
// delay that doubles with each consecutive failure: 60 s, 120 s, ... at
// most 15 minutes.
//
//   auto client = usersession::Client::New(sid, usersession::NewLauncher(sid, opts),
//                                          {usersession::WithLogger(log)});
//   corvane::ReloadResponse resp;
//   grpc::Status st = client->Reload(ctx, req, &resp);   // the helper's answer
//   client->Close();
//
// The client's own failures are Unavailable statuses. Every call is safe
// from any thread; calls share one helper and run their RPCs concurrently.
// A launch (and the connection to the new helper) happens under the
// client's lock, so concurrent first calls start one helper. Closing and
// killing helpers runs on tasks of the client, which Close joins.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "base/time.h"
#include "internal/platform/usersession/background.h"
#include "internal/platform/usersession/usersession.h"
#include "rpc/corvane/service.h"
#include "slog/logger.h"

namespace klev::usersession {

inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::chrono::seconds kWorkingExtension{300};
inline constexpr std::chrono::seconds kHoldBackBase{60};
inline constexpr std::chrono::seconds kHoldBackMax{900};
inline constexpr const char* kHelperTarget = "passthrough:///session-helper";

// The client's time source; tests drive a fake one. Safe from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual base::SteadyTime Now() const = 0;
  // Runs fn once after d unless the returned stop function runs first (it
  // answers whether it stopped the timer before it fired). fn must not
  // block.
  virtual std::function<bool()> AfterFunc(base::Duration d, std::function<void()> fn) const = 0;
};

std::shared_ptr<const Clock> SystemClock();

// Applied to each call's client context after the deadline of the call's
// base::Context.
using CallOption = std::function<void(grpc::ClientContext&)>;

struct ClientOptions {
  slog::Logger logger;
  std::shared_ptr<const Clock> clock;
};
using ClientOption = std::function<void(ClientOptions&)>;

// An empty logger changes nothing.
ClientOption WithLogger(slog::Logger logger);
ClientOption WithClock(std::shared_ptr<const Clock> clock);

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(std::string sid, LaunchFunc launch,
                                     std::vector<ClientOption> options = {});
  // Closes the client.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& UserSID() const { return sid_; }

  // Each runs the call on the current helper with the context's deadline
  // and cancellation and returns the helper's answer unchanged.
  grpc::Status Reload(const base::Context& ctx, const ::corvane::RequestByEndpointID& req,
                      ::corvane::ReloadResponse* resp, const std::vector<CallOption>& opts = {});
  grpc::Status CreateCertificateRequest(const base::Context& ctx,
                                        const ::corvane::CreateCertificateRequestRequest& req,
                                        ::corvane::CreateCertificateRequestResponse* resp,
                                        const std::vector<CallOption>& opts = {});
  grpc::Status StoreCertificate(const base::Context& ctx,
                                const ::corvane::StoreCertificateRequest& req,
                                ::corvane::StoreCertificateResponse* resp,
                                const std::vector<CallOption>& opts = {});
  grpc::Status ReloadWorkload(const base::Context& ctx, const ::corvane::ReloadWorkloadRequest& req,
                              ::corvane::ReloadWorkloadResponse* resp,
                              const std::vector<CallOption>& opts = {});
  // An empty answer; no helper is started or asked.
  grpc::Status Check(const base::Context& ctx, const ::corvane::RequestByEndpointID& req,
                     ::corvane::EndpointHealthReportsResponse* resp,
                     const std::vector<CallOption>& opts = {});

  // Marks the client closed (later calls fail) and closes the current
  // helper; waits for the client's background closes. Its result is that
  // of closing the current helper.
  base::Error Close();

 private:
  struct Instance;
  using InstancePtr = std::shared_ptr<Instance>;

  Client(std::string sid, LaunchFunc launch, ClientOptions options);

  template <class Call>
  grpc::Status Do(const base::Context& ctx, const std::vector<CallOption>& opts, Call call);
  grpc::Status Acquire(const base::Context& ctx, InstancePtr* out);
  base::Result<InstancePtr> NewInstance(const HelperPtr& helper);
  void Release(const InstancePtr& inst, const grpc::Status& status);
  void Discard(const InstancePtr& inst, const char* reason, const base::Error& err);
  void HoldBack(const char* reason, const base::Error& err);
  void ArmIdle(const InstancePtr& inst, base::Duration d);
  void StopIdle(Instance& inst);
  void RetireIfIdle(const InstancePtr& inst, uint64_t generation);
  static base::Error CloseInstance(const InstancePtr& inst);
  static void KillInstance(const InstancePtr& inst);
  void Go(std::function<void()> task);
  void JoinBackground();

  const std::string sid_;
  const LaunchFunc launch_;
  const slog::Logger log_;
  const std::shared_ptr<const Clock> clock_;

  std::mutex mu_;  // guards what follows
  InstancePtr cur_;
  bool closed_ = false;
  int failures_ = 0;
  base::SteadyTime held_until_{};

  BackgroundTasks background_;
};

}  // namespace klev::usersession
