#include "crypto/tlsutil/grpc.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/file.h"
#include "crypto/tlsutil/fakeclock_test.h"
#include "crypto/tlsutil/peer_test.h"
#include "crypto/tlsutil/testpki_test.h"
#include "internal/testenv/paths.h"

namespace klev::tlsutil {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::Process;
using testing::TempDir;

// Debian's interpreter, which has grpcio.
constexpr char kPython[] = "/usr/bin/python3";

class GrpcPeer {
 public:
  GrpcPeer(const TempDir& dir, const testpki::CA& ca) {
    auto server = ca.IssueFor("localhost", 1h, 24h, true);
    auto cert = dir.Write("server.pem", server.cert_pem);
    auto key = dir.Write("server.key", server.key_pem);
    auto roots = dir.Write("ca.pem", ca.pem());
    process_ = Process::Start({kPython, (std::string(KLEV_SOURCE_DIR) + "/src/crypto/tlsutil/testdata/grpc_peer.py"),
                               cert.string(), key.string(), roots.string()},
                              (dir.path() / "grpc_peer.log").string());
    if (process_) {
      if (auto line = process_->ReadLine(20s)) port_ = std::atoi(line->c_str());
    }
  }
  bool ok() const { return port_ > 0; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// The common name the server saw on this call's connection, or the error.
std::string Who(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::CompletionQueue cq;
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1);
  auto call = stub.PrepareUnaryCall(&ctx, "/klevtest.Peer/Who", request, &cq);
  call->StartCall();
  grpc::ByteBuffer response;
  grpc::Status status;
  call->Finish(&response, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  if (!status.ok()) return "error: " + status.error_message();
  std::vector<grpc::Slice> slices;
  (void)response.Dump(&slices);
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Whether path names a memory file (memfd), which no disk holds.
bool InMemory(const std::filesystem::path& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  return !ec && target.string().starts_with("/memfd:");
}

class GrpcFeedTest : public ::testing::Test {
 protected:
  GrpcFeedTest()
      : ca_(testpki::CA::Root("grpc test CA")),
        clock_(std::make_shared<FakeClock>(std::chrono::system_clock::now())) {}

  std::shared_ptr<Config> ClientConfig() {
    auto config = std::make_shared<Config>();
    config->root_cas = ca_.Pool();
    config->server_name = "localhost";
    return config;
  }

  std::shared_ptr<Renewer> MakeRenewer(const std::string& first, base::Duration lifetime,
                                       int* calls) {
    RenewFunc renew = [this, calls]() -> base::Result<Renewal> {
      ++*calls;
      return Renewal{ca_.IssueFor("grpc-client-" + std::to_string(*calls + 1), 1h, 24h).cert,
                     ClientConfig()};
    };
    auto r = NewRenewer(ca_.IssueFor(first, 1h, lifetime).cert, ClientConfig(), renew,
                        {WithClock(clock_)});
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : nullptr;
  }

  TempDir dir_;
  testpki::CA ca_;
  std::shared_ptr<FakeClock> clock_;
};

TEST_F(GrpcFeedTest, ChannelPresentsRenewedCertificate) {
  GrpcPeer peer(dir_, ca_);
  ASSERT_TRUE(peer.ok()) << "gRPC peer did not start";
  int calls = 0;
  auto renewer = MakeRenewer("grpc-client-1", 24h, &calls);
  renewer->Run();

  auto feed = GrpcCertificateFeed::New(renewer, {});
  ASSERT_TRUE(feed.ok()) << feed.error().Message();
  {
    // One channel for the whole test: renewal must not need a new one.
    auto channel = grpc::CreateCustomChannel(peer.target(), (*feed)->ChannelCredentials(),
                                             (*feed)->ChannelArguments());
    EXPECT_EQ(Who(channel), "grpc-client-1");

    clock_->Advance(17h);
    ASSERT_TRUE(clock_->WaitPending(1));
    ASSERT_EQ(calls, 1);
    // The feed and gRPC each pick the file up within a refresh; the server
    // ages connections out, so the channel reconnects with the new one.
    std::string seen;
    for (int i = 0; i < 100 && seen != "grpc-client-2"; ++i) {
      seen = Who(channel);
      if (seen != "grpc-client-2") std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(seen, "grpc-client-2");
    EXPECT_FALSE((*feed)->LastError());
  }
  // Nothing of it is on a disk.
  EXPECT_TRUE(InMemory((*feed)->IdentityPath()));
  EXPECT_TRUE(InMemory((*feed)->RootsPath()));
}

TEST_F(GrpcFeedTest, ServerRefusesChannelWithoutTrustedCertificate) {
  GrpcPeer peer(dir_, ca_);
  ASSERT_TRUE(peer.ok());
  // A client certificate from a CA the server does not trust.
  auto other = testpki::CA::Root("other CA");
  RenewFunc renew = []() -> base::Result<Renewal> { return base::New("unused"); };
  auto r = NewRenewer(other.IssueFor("stranger", 1h, 24h).cert, ClientConfig(), renew,
                      {WithClock(clock_)});
  ASSERT_TRUE(r.ok());
  auto feed = GrpcCertificateFeed::New(*r, {});
  ASSERT_TRUE(feed.ok());
  auto channel = grpc::CreateCustomChannel(peer.target(), (*feed)->ChannelCredentials(),
                                           (*feed)->ChannelArguments());
  EXPECT_EQ(Who(channel).rfind("error: ", 0), 0u);
}

TEST_F(GrpcFeedTest, KeyStaysInMemoryAndSyncRenewsExpiredCertificate) {
  int calls = 0;
  auto renewer = MakeRenewer("grpc-client-1", 2h, &calls);
  auto feed = GrpcCertificateFeed::New(renewer, {.refresh = 3600s});
  ASSERT_TRUE(feed.ok()) << feed.error().Message();
  // The key lives in memory only: no file of any folder holds it.
  ASSERT_TRUE(InMemory((*feed)->IdentityPath())) << (*feed)->IdentityPath();
  EXPECT_EQ((*feed)->KeyPath(), (*feed)->IdentityPath());

  auto read_leaf = [&] {
    auto pem = base::ReadFile((*feed)->IdentityPath());
    EXPECT_TRUE(pem.ok());
    // Key first, then the chain.
    EXPECT_EQ(pem->rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    auto cert = Certificate::FromPEM(*pem, *pem);
    EXPECT_TRUE(cert.ok()) << cert.error().Message();
    return cert.ok() ? testpki::CommonName((*cert)->Leaf()) : "";
  };
  EXPECT_EQ(read_leaf(), "grpc-client-1");
  auto roots = base::ReadFile((*feed)->RootsPath());
  ASSERT_TRUE(roots.ok());
  EXPECT_EQ(*roots, ca_.pem());

  // Nothing changed: nothing renewed, nothing written.
  EXPECT_FALSE((*feed)->Sync());
  EXPECT_EQ(calls, 0);
  // Past the end of validity the feed's check renews, as a handshake would.
  clock_->Set(std::chrono::system_clock::now() + 3h);
  EXPECT_FALSE((*feed)->Sync());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(read_leaf(), "grpc-client-2");
}

// A key that TLS reaches only through its signer, as a TPM key is.
class CountingSigner final : public keys::Signer {
 public:
  explicit CountingSigner(std::shared_ptr<keys::Signer> key) : key_(std::move(key)) {}
  keys::PublicKey Public() const override { return key_->Public(); }
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> digest,
                                 const keys::SignerOpts& opts) override {
    ++calls;
    return key_->Sign(digest, opts);
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<keys::Signer> key_;
};

TEST_F(GrpcFeedTest, SignerHeldKeyReachesGrpcAsEngineText) {
  GrpcPeer peer(dir_, ca_);
  ASSERT_TRUE(peer.ok()) << "gRPC peer did not start";
  std::vector<std::shared_ptr<CountingSigner>> signers;
  auto held = [&](const std::string& cn, base::Duration lifetime) {
    auto issued = ca_.IssueFor(cn, 1h, lifetime).cert;
    signers.push_back(std::make_shared<CountingSigner>(issued->Signer()));
    auto cert = Certificate::New(issued->Chain(), signers.back());
    EXPECT_TRUE(cert.ok()) << cert.error().Message();
    return *cert;
  };
  int calls = 0;
  RenewFunc renew = [&]() -> base::Result<Renewal> {
    ++calls;
    return Renewal{held("held-client-2", 24h), ClientConfig()};
  };
  auto renewer = NewRenewer(held("held-client-1", 24h), ClientConfig(), renew, {WithClock(clock_)});
  ASSERT_TRUE(renewer.ok()) << renewer.error().Message();
  (*renewer)->Run();
  auto feed = GrpcCertificateFeed::New(*renewer, {});
  ASSERT_TRUE(feed.ok()) << feed.error().Message();
  EXPECT_TRUE(InMemory((*feed)->KeyPath()));
  EXPECT_NE((*feed)->KeyPath(), (*feed)->IdentityPath());
  auto key = base::ReadFile((*feed)->KeyPath());
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->rfind("engine:klev-signer:", 0), 0u) << *key;
  auto chain = base::ReadFile((*feed)->IdentityPath());
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(chain->find("PRIVATE KEY"), std::string::npos);

  auto channel = grpc::CreateCustomChannel(peer.target(), (*feed)->ChannelCredentials(),
                                           (*feed)->ChannelArguments());
  EXPECT_EQ(Who(channel), "held-client-1");
  EXPECT_GE(signers[0]->calls.load(), 1);

  clock_->Advance(17h);
  ASSERT_TRUE(clock_->WaitPending(1));
  ASSERT_EQ(calls, 1);
  std::string seen;
  for (int i = 0; i < 100 && seen != "held-client-2"; ++i) {
    seen = Who(channel);
    if (seen != "held-client-2") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(seen, "held-client-2");
  EXPECT_GE(signers[1]->calls.load(), 1);
}

// The folders earlier builds left when killed go at the next start; what is
// not plainly one of them stays.
TEST_F(GrpcFeedTest, SweepRemovesOnlyLeftFeedFolders) {
  namespace fs = std::filesystem;
  const fs::path d = dir_.path();
  auto folder = [&](const std::string& name, std::vector<std::string> files, fs::perms mode) {
    fs::create_directory(d / name);
    for (const auto& f : files) ASSERT_FALSE(base::WriteFileAtomic(d / name / f, "x", 0600));
    fs::permissions(d / name, mode);
  };
  const auto owner = fs::perms::owner_all;
  folder("klev-tls-a1B2c3", {"identity.pem", "roots.pem"}, owner);
  folder("klev-tls-d4E5f6", {"identity.pem", "key.pem", ".key.pem.tmp-0123abcd"}, owner);
  folder("klev-tls-empty0", {}, owner);
  folder("klev-tls-other0", {"identity.pem", "notes.txt"}, owner);
  folder("klev-tls-wide00", {"identity.pem"}, owner | fs::perms::group_read | fs::perms::group_exec);
  folder("klev-tls-long000", {"identity.pem"}, owner);
  folder("klev-other-a1B2c3", {"identity.pem"}, owner);
  fs::create_directory_symlink(d / "klev-tls-other0", d / "klev-tls-link00");

  EXPECT_EQ(SweepCertificateFeedFolders(d), 3);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(d)) left.insert(e.path().filename().string());
  for (const char* gone : {"klev-tls-a1B2c3", "klev-tls-d4E5f6", "klev-tls-empty0"})
    EXPECT_FALSE(left.contains(gone)) << gone;
  for (const char* kept : {"klev-tls-other0", "klev-tls-wide00", "klev-tls-long000",
                           "klev-other-a1B2c3", "klev-tls-link00"})
    EXPECT_TRUE(left.contains(kept)) << kept;
  EXPECT_TRUE(fs::exists(d / "klev-tls-other0" / "identity.pem"));
}

}  // namespace
}  // namespace klev::tlsutil
