#include "crypto/tlsutil/grpc.h"

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>
#include <system_error>

#include "base/file.h"
#include "base/format.h"
#include "base/net.h"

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

// mkdtemp's name: the prefix and six letters or digits.
bool IsFeedFolderName(std::string_view name) {
  constexpr std::string_view kPrefix = "klev-tls-";
  if (name.size() != kPrefix.size() + 6 || !name.starts_with(kPrefix)) return false;
  for (char c : name.substr(kPrefix.size()))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

bool IsFeedFileName(std::string_view name) {
  for (std::string_view own : {"identity.pem", "key.pem", "roots.pem"})
    if (name == own || base::IsTemporaryOf(name, own)) return true;
  return false;
}

// Removes one left-behind feed folder of this user when it holds nothing but
// the feed's own regular files.
bool RemoveFeedFolder(int parent, const char* name) {
  base::UniqueFd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return false;
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700)
    return false;
  int dup = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
  if (!d) {
    if (dup >= 0) ::close(dup);
    return false;
  }
  std::vector<std::string> files;
  bool ours = true;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat fst{};
    if (!IsFeedFileName(n) || ::fstatat(dir.get(), e->d_name, &fst, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(fst.st_mode)) {
      ours = false;
      break;
    }
    files.emplace_back(n);
  }
  ::closedir(d);
  if (!ours) return false;
  for (const auto& f : files) ::unlinkat(dir.get(), f.c_str(), 0);
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

}  // namespace

int SweepCertificateFeedFolders(const std::filesystem::path& dir) {
  std::filesystem::path parent = dir.empty() ? DefaultParent() : dir;
  base::UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return 0;
  int dup = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
  if (!d) {
    if (dup >= 0) ::close(dup);
    return 0;
  }
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(d))
    if (IsFeedFolderName(e->d_name)) candidates.emplace_back(e->d_name);
  ::closedir(d);
  int removed = 0;
  for (const auto& c : candidates) removed += RemoveFeedFolder(fd.get(), c.c_str()) ? 1 : 0;
  return removed;
}

GrpcCertificateFeed::memFile::~memFile() {
  if (fd >= 0) ::close(fd);
}

base::Error GrpcCertificateFeed::memFile::Open(const char* name) {
  fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return base::Errorf("memfd_create %s: %w", name, base::ErrnoErr(errno));
  path = "/proc/self/fd/" + std::to_string(fd);
  return nullptr;
}

base::Error GrpcCertificateFeed::memFile::Replace(std::string_view data) {
  base::UniqueFd next(::memfd_create("klev-tls", MFD_CLOEXEC));
  if (!next) return base::Errorf("memfd_create: %w", base::ErrnoErr(errno));
  while (!data.empty()) {
    ssize_t n = ::write(next.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("write %s: %w", path.string(), base::ErrnoErr(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // One step: a reader opening the path meets the old file or the new one.
  if (::dup3(next.get(), fd, O_CLOEXEC) < 0)
    return base::Errorf("dup3 %s: %w", path.string(), base::ErrnoErr(errno));
  return nullptr;
}

base::Result<std::unique_ptr<GrpcCertificateFeed>> GrpcCertificateFeed::New(
    std::shared_ptr<Renewer> renewer, GrpcFeedOptions options) {
  if (!renewer) return base::New("certificate renewer must not be empty");
  if (options.refresh < std::chrono::seconds(1)) options.refresh = std::chrono::seconds(1);

  std::unique_ptr<GrpcCertificateFeed> feed(new GrpcCertificateFeed());
  feed->renewer_ = std::move(renewer);
  feed->refresh_ = options.refresh;

  if (auto err = feed->identity_.Open("klev-tls-identity"))
    return base::Errorf("failed creating TLS credentials: %w", err);
  // A key held by a signer has no PEM: gRPC gets its engine text, which
  // must stand alone in the key file, so key and chain get a file each.
  // The held key stays the same over renewals of a signer-held
  // certificate, and a text that names a key no longer alive only fails
  // handshakes until gRPC rereads the files.
  if (std::shared_ptr<const Certificate> first = feed->renewer_->GetClientCertificate({});
      first && first->HeldKey()) {
    if (auto err = feed->ownKey_.Open("klev-tls-key"))
      return base::Errorf("failed creating TLS credentials: %w", err);
    feed->key_ = &feed->ownKey_;
  }

  std::shared_ptr<const Config> config = feed->renewer_->GetConfig();
  if (config) feed->server_name_ = config->server_name;
  if (config && config->root_cas && config->root_cas->Size() > 0) {
    KLEV_ASSIGN_OR_RETURN(std::string roots, config->root_cas->PEM());
    if (auto err = feed->roots_.Open("klev-tls-roots"))
      return base::Errorf("failed creating TLS credentials: %w", err);
    if (auto err = feed->roots_.Replace(roots))
      return base::Errorf("failed writing TLS roots: %w", err);
  }
  if (auto err = feed->Sync()) return err;

  // Key and chain live in one file so that a reader never pairs a new key
  // with an old certificate.
  auto provider = std::make_shared<grpc::experimental::FileWatcherCertificateProvider>(
      feed->key_->path.string(), feed->identity_.path.string(), feed->roots_.path.string(),
      static_cast<unsigned int>(feed->refresh_.count()));
  grpc::experimental::TlsChannelCredentialsOptions tls;
  tls.set_certificate_provider(provider);
  tls.watch_identity_key_cert_pairs();
  if (!feed->roots_.path.empty()) tls.watch_root_certs();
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
    bool split = key_ != &identity_;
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
      err = identity_.Replace(*chain);
      if (!err) err = key_->Replace(*key);
    } else {
      Wipe wipe_key{*key};
      std::string pem;
      Wipe wipe{pem};
      pem.reserve(key->size() + chain->size());
      pem.append(*key).append(*chain);
      err = identity_.Replace(pem);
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
