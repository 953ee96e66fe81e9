// The endpoint-reload server: the EndpointReloader service that does an
// endpoint's user-scope work where it runs (a session helper, or the
// foreground agent itself): endpoint keys in the user's key scope, their
// certificate requests, stored chains with the sweep of stale
// certificates, and reloads of endpoints and workloads. It keeps no
// configuration: each call asks the agent over IPC for its endpoint.
//
//   reloadsrv::Serve(ctx, ipcClient, store, "@klev-agent-reload",
//                    {reloadsrv::WithLogger(log.With("logger", "reloadsrv"))});
//
// Serve retries a failed clean-up or listen with a back-off until its
// context ends; ServeListener serves one listener (the helper's standard
// streams) until it is closed. The socket is owner-only, and a caller whose
// uid is neither the server's nor root is refused.
//
// Every call runs on its own gRPC task. One key generation runs per
// endpoint key; its result is kept for the server's life (a failure is
// dropped so that the next call tries again), unless the key storage no
// longer holds that key when it is asked for again: then a new one is made. Generations outlive the
// calls that started them; finished ones are joined when the next one
// starts, the rest when the server ends.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <list>
#include <thread>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "base/result.h"
#include "base/sync.h"
#include "corvane/config.pb.h"
#include "crypto/keys/keys.h"
#include "internal/platform/cryptoutil/signer.h"
#include "internal/platform/kms/kms.h"
#include "rpc/corvane/service.h"
#include "slog/logger.h"

namespace klev::reloadsrv {

// The back-off between failed listens.
struct Backoff {
  std::chrono::milliseconds initial{500};
  double randomization = 0.5;
  double multiplier = 1.5;
  std::chrono::milliseconds max{60000};
};

// The next wait and the interval after it: the wait is drawn uniformly from
// interval ± randomization·interval, the interval grows by the multiplier
// up to max.
class BackoffState {
 public:
  BackoffState(Backoff b, std::function<double()> uniform01);
  std::chrono::nanoseconds Next();
  void Reset();

 private:
  Backoff b_;
  std::function<double()> uniform01_;
  double interval_ns_;
};

using ReloadFunc = std::function<base::Error(const base::Context&, const ::corvane::Endpoint&)>;
using CreateSignerFunc = std::function<base::Result<std::shared_ptr<keys::Signer>>(
    const base::Context&, const ::corvane::Endpoint&)>;

// Whether the key storage still holds the key of a kept signer.
using KeyHoldsFunc = std::function<base::Result<bool>(
    const base::Context&, const ::corvane::Endpoint&, const keys::PublicKey&)>;

struct config {
  slog::Logger logger;  // the default logger unless WithLogger sets one
  ReloadFunc reload;    // reloader::Reload unless set
  CreateSignerFunc createSigner;  // cryptoutil::CreateSigner unless set
  KeyHoldsFunc keyHolds;          // cryptoutil::StoreKeyHolds unless set
  std::chrono::nanoseconds generationWait{std::chrono::seconds(45)};
  Backoff backoff;
  std::function<double()> uniform01;  // the jitter's source; a seeded engine unless set
};

struct Option {
  std::function<void(config&)> apply;
};

Option WithLogger(slog::Logger logger);
// For tests: the reload operation, the key factory, the check that a kept
// signer's key is still stored, the wait for a running key generation, the back-off and its random source (values in [0, 1)).
Option WithReload(ReloadFunc reload);
Option WithCreateSigner(CreateSignerFunc create);
Option WithKeyHolds(KeyHoldsFunc holds);
Option WithGenerationWait(std::chrono::nanoseconds wait);
Option WithBackoff(Backoff backoff);
Option WithRandom(std::function<double()> uniform01);

using AgentClientPtr = std::shared_ptr<corvane::AgentIPCClient>;
using KMSPtr = std::shared_ptr<platformkms::KMS>;

// Serves on the local address until ctx ends; see the header comment.
void Serve(const base::Context& ctx, AgentClientPtr agent, KMSPtr kms, const std::string& address,
           std::vector<Option> options = {});
// Serves on the listener; no error when the listener was closed.
base::Error ServeListener(const base::Context& ctx, AgentClientPtr agent, KMSPtr kms,
                          const base::ListenerPtr& listener, std::vector<Option> options = {});

inline constexpr const char* kKeyGenerationInProgress = "key generation is in progress";

// The service object; exposed for tests that call it in process.
class service final : public corvane::UnimplementedEndpointReloaderServer {
 public:
  service(const config& cfg, AgentClientPtr agent, KMSPtr kms);
  ~service() override;

  grpc::Status Reload(grpc::ServerContext*, const ::corvane::RequestByEndpointID*,
                      ::corvane::ReloadResponse*) override;
  grpc::Status CreateCertificateRequest(grpc::ServerContext*,
                                        const ::corvane::CreateCertificateRequestRequest*,
                                        ::corvane::CreateCertificateRequestResponse*) override;
  grpc::Status StoreCertificate(grpc::ServerContext*, const ::corvane::StoreCertificateRequest*,
                                ::corvane::StoreCertificateResponse*) override;
  grpc::Status ReloadWorkload(grpc::ServerContext*, const ::corvane::ReloadWorkloadRequest*,
                              ::corvane::ReloadWorkloadResponse*) override;

 private:
  struct signerSlot {
    base::Event ready;
    std::shared_ptr<keys::Signer> signer;
    base::Error err;
  };

  base::Result<::corvane::Endpoint> fetchEndpoint(const base::Context& ctx, const std::string& id);
  // The slot's signer, made again when its key is no longer stored.
  base::Result<std::shared_ptr<keys::Signer>> signerFor(const base::Context& ctx,
                                                        const ::corvane::Endpoint& endpoint);
  base::Result<std::shared_ptr<keys::Signer>> slotSigner(const base::Context& ctx,
                                                         const ::corvane::Endpoint& endpoint);
  void generate(const base::Context& ctx, std::string key, std::shared_ptr<signerSlot> slot,
                ::corvane::Endpoint endpoint);
  void sweepStaleEndpointCertificates(const base::Context& ctx, const std::string& name,
                                      const x509::Certificate& leaf);

  config cfg_;
  AgentClientPtr agent_;
  KMSPtr kms_;
  std::shared_ptr<tpm::TPM> tpm_;
  // A generation's thread; done once it no longer needs joining for long.
  struct generation {
    std::thread thread;
    bool done = false;
  };

  std::mutex mu_;  // guards endpoints_ and generations_
  std::map<std::string, std::shared_ptr<signerSlot>> endpoints_;
  // Finished ones are joined when the next starts, so a key that keeps
  // failing does not pile up threads.
  std::list<generation> generations_;
};

// The key of an endpoint's signer slot: its id and the settings that
// choose its key, so that a changed configuration gets a new key.
std::string slotKey(const ::corvane::Endpoint& endpoint);

}  // namespace klev::reloadsrv
