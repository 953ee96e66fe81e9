// gRPC channel credentials that follow a Renewer.
//
// gRPC's C++ TLS credentials take their key and certificate from a
// certificate provider; the public providers are static data and a file
// watcher. The feed keeps the renewer's current certificate and key in
// anonymous memory files (memfd) that a file-watcher provider rereads
// through /proc/self/fd: nothing reaches a disk, and nothing outlives the
// process, however it ends. Each file is replaced whole by moving a new
// descriptor onto the old one's number (dup3), so a reader sees the old or
// the new text. A key held by a signer (a TPM) is given as its engine text
// ("engine:klev-signer:<id>", see signerkey.h) in a key file of its own,
// beside the chain, so a channel made once from ChannelCredentials()
// presents every renewed certificate on its next connection. The feed also
// asks the renewer for the certificate on every refresh, which renews an
// expired certificate when the renewer's back-off allows an attempt (as a
// handshake would), and otherwise presents what the renewer holds.
//
//   auto feed = tlsutil::GrpcCertificateFeed::New(renewer);
//   auto channel = grpc::CreateCustomChannel(target, (*feed)->ChannelCredentials(),
//                                            (*feed)->ChannelArguments());
//
// Keep the feed alive for as long as channels made from it are used; its
// destructor closes the files.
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
  // How often gRPC rereads the files and the feed checks the renewer.
  std::chrono::seconds refresh{1};
};

// Removes the "klev-tls-XXXXXX" folders that earlier builds of the feed made
// in dir (XDG_RUNTIME_DIR, else the system's temporary folder, when empty)
// and left behind when the process was killed: only this user's, 0700, with
// nothing in them but the feed's own files. Returns how many went.
int SweepCertificateFeedFolders(const std::filesystem::path& dir = {});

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
  // The paths gRPC reads: the key and chain (one file unless the key is
  // held by a signer) and the roots (empty without roots).
  const std::filesystem::path& IdentityPath() const { return identity_.path; }
  const std::filesystem::path& KeyPath() const { return key_->path; }
  const std::filesystem::path& RootsPath() const { return roots_.path; }

 private:
  GrpcCertificateFeed() = default;
  void Loop();

  // One memory file at a fixed descriptor number.
  struct memFile {
    int fd = -1;
    std::filesystem::path path;  // "/proc/self/fd/<fd>"
    ~memFile();
    base::Error Open(const char* name);
    // Replaces the contents whole.
    base::Error Replace(std::string_view data);
  };

  std::shared_ptr<Renewer> renewer_;
  memFile identity_;
  // identity_ itself unless the key is held by a signer.
  memFile ownKey_;
  memFile* key_ = &identity_;
  memFile roots_;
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
