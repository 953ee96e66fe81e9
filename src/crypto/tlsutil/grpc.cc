#include "crypto/tlsutil/grpc.h"

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/file.h"
#include "base/format.h"

namespace klev::tlsutil {

namespace {

std::filesystem::path DefaultParent() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return run;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : tmp;
}

// Wipes a secret text when it goes out of scope.
struct Wipe {
  std::string& s;
  ~Wipe() {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
};

}  // namespace

base::Result<std::unique_ptr<GrpcCertificateFeed>> GrpcCertificateFeed::New(
    std::shared_ptr<Renewer> renewer, GrpcFeedOptions options) {
  if (!renewer) return base::New("certificate renewer must not be empty");
  if (options.refresh < std::chrono::seconds(1)) options.refresh = std::chrono::seconds(1);
  std::filesystem::path parent = options.parent_dir.empty() ? DefaultParent() : options.parent_dir;

  std::unique_ptr<GrpcCertificateFeed> feed(new GrpcCertificateFeed());
  feed->renewer_ = std::move(renewer);
  feed->refresh_ = options.refresh;

  std::string tmpl = (parent / "klev-tls-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    return base::Errorf("failed creating TLS credentials folder: %w",
                        base::PathErr("mkdir", tmpl, errno));
  }
  feed->dir_ = tmpl;  // 0700 from mkdtemp; removed by the destructor from here on
  feed->identity_path_ = feed->dir_ / "identity.pem";
  // A key held by a signer has no PEM: gRPC gets its engine text, which
  // must stand alone in the key file, so key and chain get a file each.
  // The held key stays the same over renewals of a signer-held
  // certificate, and a text that names a key no longer alive only fails
  // handshakes until gRPC rereads the files.
  if (std::shared_ptr<const Certificate> first = feed->renewer_->GetClientCertificate({});
      first && first->HeldKey()) {
    feed->key_path_ = feed->dir_ / "key.pem";
  } else {
    feed->key_path_ = feed->identity_path_;
  }

  std::shared_ptr<const Config> config = feed->renewer_->GetConfig();
  if (config) feed->server_name_ = config->server_name;
  if (config && config->root_cas && config->root_cas->Size() > 0) {
    KLEV_ASSIGN_OR_RETURN(std::string roots, config->root_cas->PEM());
    feed->roots_path_ = feed->dir_ / "roots.pem";
    if (auto err = base::WriteFileAtomic(feed->roots_path_, roots, 0600))
      return base::Errorf("failed writing TLS roots: %w", err);
  }
  if (auto err = feed->Sync()) return err;

  // Key and chain live in one file so that a reader never pairs a new key
  // with an old certificate.
  auto provider = std::make_shared<grpc::experimental::FileWatcherCertificateProvider>(
      feed->key_path_.string(), feed->identity_path_.string(), feed->roots_path_.string(),
      static_cast<unsigned int>(feed->refresh_.count()));
  grpc::experimental::TlsChannelCredentialsOptions tls;
  tls.set_certificate_provider(provider);
  tls.watch_identity_key_cert_pairs();
  if (!feed->roots_path_.empty()) tls.watch_root_certs();
  tls.set_verify_server_certs(true);
  feed->creds_ = grpc::experimental::TlsCredentials(tls);
  if (!feed->creds_) return base::New("failed creating gRPC TLS credentials");

  feed->thread_ = std::thread(&GrpcCertificateFeed::Loop, feed.get());
  return feed;
}

GrpcCertificateFeed::~GrpcCertificateFeed() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

grpc::ChannelArguments GrpcCertificateFeed::ChannelArguments() const {
  grpc::ChannelArguments args;
  if (!server_name_.empty()) args.SetSslTargetNameOverride(server_name_);
  return args;
}

base::Error GrpcCertificateFeed::Sync() {
  // Asked of the renewer itself, not of the configuration's callback: an
  // owner's callback may log every certificate it presents.
  std::shared_ptr<const Certificate> cert = renewer_->GetClientCertificate({});
  base::Error err;
  {
    std::lock_guard lock(mu_);
    if (cert == written_) return last_error_ = nullptr;
  }
  if (!cert) {
    err = base::New("certificate renewer holds no certificate");
  } else {
    bool split = key_path_ != identity_path_;
    base::Result<std::string> key = cert->HeldKey() ? base::Result<std::string>(
                                                          cert->HeldKey()->EngineKeyText())
                                                    : cert->KeyPEM();
    auto chain = cert->ChainPEM();
    if (!key.ok()) {
      err = key.error();
    } else if (!chain.ok()) {
      err = chain.error();
    } else if (cert->HeldKey() && !split) {
      err = base::New("a signer-held key cannot replace a key kept in software");
    } else if (split) {
      Wipe wipe_key{*key};
      // The chain first: gRPC pairs the files when either changed, and a
      // held key's text stays valid while the previous certificate lives.
      err = base::WriteFileAtomic(identity_path_, *chain, 0600);
      if (!err) err = base::WriteFileAtomic(key_path_, *key, 0600);
    } else {
      Wipe wipe_key{*key};
      std::string pem;
      Wipe wipe{pem};
      pem.reserve(key->size() + chain->size());
      pem.append(*key).append(*chain);
      err = base::WriteFileAtomic(identity_path_, pem, 0600);
    }
    if (err) err = base::Errorf("failed writing TLS certificate for gRPC: %w", err);
  }
  std::lock_guard lock(mu_);
  if (!err) {
    // The previous certificate keeps its held key's engine id alive until
    // gRPC has reread the files.
    previous_ = std::move(written_);
    written_ = cert;
  }
  last_error_ = err;
  return err;
}

base::Error GrpcCertificateFeed::LastError() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

void GrpcCertificateFeed::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    cv_.wait_for(lock, refresh_, [&] { return stop_; });
    if (stop_) return;
    lock.unlock();
    (void)Sync();
    lock.lock();
  }
}

}  // namespace klev::tlsutil
