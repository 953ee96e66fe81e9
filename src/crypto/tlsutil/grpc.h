// gRPC channel credentials that follow a Renewer.
//
// gRPC's C++ TLS credentials take their key and certificate from a
// certificate provider; the public providers are static data and a file
// watcher. The feed keeps the renewer's current certificate and key in one
// PEM file in a private folder (0700, file 0600, replaced atomically) that
// a file-watcher provider rereads; a key held by a signer (a TPM) is
// written as its engine text ("engine:klev-signer:<id>", see signerkey.h)
// in a key file of its own, beside the chain, so a channel made once from
// ChannelCredentials() presents every renewed certificate on its next
// connection. The feed also asks the renewer for the certificate on every
// refresh, which renews an expired certificate (as a handshake would).
//
//   auto feed = tlsutil::GrpcCertificateFeed::New(renewer, {.parent_dir = run_dir});
//   auto channel = grpc::CreateCustomChannel(target, (*feed)->ChannelCredentials(),
//                                            (*feed)->ChannelArguments());
//
// Keep the feed alive for as long as channels made from it are used; its
// destructor removes the files.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"
#include "crypto/tlsutil/renewer.h"

namespace klev::tlsutil {

struct GrpcFeedOptions {
  // The folder in which the feed makes its private folder; XDG_RUNTIME_DIR,
  // else the system's temporary folder, when empty.
  std::filesystem::path parent_dir;
  // How often gRPC rereads the files and the feed checks the renewer.
  std::chrono::seconds refresh{1};
};

class GrpcCertificateFeed {
 public:
  // Writes the renewer's current certificate and builds the credentials.
  // The roots and server name come from the renewer's configuration at
  // this point; no roots means the system's roots.
  static base::Result<std::unique_ptr<GrpcCertificateFeed>> New(std::shared_ptr<Renewer> renewer,
                                                                GrpcFeedOptions options = {});
  ~GrpcCertificateFeed();
  GrpcCertificateFeed(const GrpcCertificateFeed&) = delete;
  GrpcCertificateFeed& operator=(const GrpcCertificateFeed&) = delete;

  std::shared_ptr<grpc::ChannelCredentials> ChannelCredentials() const { return creds_; }
  // Arguments that check the server against the configuration's server
  // name when it has one.
  grpc::ChannelArguments ChannelArguments() const;

  // Writes the renewer's current certificate when it differs from the one
  // written last. Runs on the feed's own task every refresh.
  base::Error Sync();
  // The error of the latest Sync; none after a success.
  base::Error LastError() const;
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  GrpcCertificateFeed() = default;
  void Loop();

  std::shared_ptr<Renewer> renewer_;
  std::filesystem::path dir_;
  std::filesystem::path identity_path_;
  // identity_path_ itself unless the key is held by a signer.
  std::filesystem::path key_path_;
  std::filesystem::path roots_path_;
  std::string server_name_;
  std::chrono::seconds refresh_{1};
  std::shared_ptr<grpc::ChannelCredentials> creds_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::shared_ptr<const Certificate> written_;
  std::shared_ptr<const Certificate> previous_;
  base::Error last_error_;
  std::thread thread_;
};

}  // namespace klev::tlsutil
