#include "crypto/tlsutil/grpc.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/file.h"
#include "crypto/tlsutil/fakeclock_test.h"
#include "crypto/tlsutil/peer_test.h"
#include "crypto/tlsutil/testpki_test.h"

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
    process_ = Process::Start({kPython, KLEV_SOURCE_DIR "/src/crypto/tlsutil/testdata/grpc_peer.py",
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

  auto feed = GrpcCertificateFeed::New(renewer, {.parent_dir = dir_.path()});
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
  auto dir = (*feed)->Dir();
  feed->reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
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
  auto feed = GrpcCertificateFeed::New(*r, {.parent_dir = dir_.path()});
  ASSERT_TRUE(feed.ok());
  auto channel = grpc::CreateCustomChannel(peer.target(), (*feed)->ChannelCredentials(),
                                           (*feed)->ChannelArguments());
  EXPECT_EQ(Who(channel).rfind("error: ", 0), 0u);
}

TEST_F(GrpcFeedTest, FilesArePrivateAndSyncRenewsExpiredCertificate) {
  int calls = 0;
  auto renewer = MakeRenewer("grpc-client-1", 2h, &calls);
  auto feed = GrpcCertificateFeed::New(renewer, {.parent_dir = dir_.path(), .refresh = 3600s});
  ASSERT_TRUE(feed.ok()) << feed.error().Message();
  const auto dir = (*feed)->Dir();
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir / "identity.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto read_leaf = [&] {
    auto pem = base::ReadFile(dir / "identity.pem");
    EXPECT_TRUE(pem.ok());
    // Key first, then the chain.
    EXPECT_EQ(pem->rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    auto cert = Certificate::FromPEM(*pem, *pem);
    EXPECT_TRUE(cert.ok()) << cert.error().Message();
    return cert.ok() ? testpki::CommonName((*cert)->Leaf()) : "";
  };
  EXPECT_EQ(read_leaf(), "grpc-client-1");
  auto roots = base::ReadFile(dir / "roots.pem");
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
  auto feed = GrpcCertificateFeed::New(*renewer, {.parent_dir = dir_.path()});
  ASSERT_TRUE(feed.ok()) << feed.error().Message();
  auto key = base::ReadFile((*feed)->Dir() / "key.pem");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->rfind("engine:klev-signer:", 0), 0u) << *key;
  auto chain = base::ReadFile((*feed)->Dir() / "identity.pem");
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

TEST_F(GrpcFeedTest, MissingParentFolderIsAnError) {
  int calls = 0;
  auto renewer = MakeRenewer("grpc-client-1", 24h, &calls);
  auto feed = GrpcCertificateFeed::New(renewer, {.parent_dir = dir_.path() / "missing"});
  ASSERT_FALSE(feed.ok());
  EXPECT_EQ(feed.error().Message().rfind("failed creating TLS credentials folder: mkdir ", 0), 0u);
  EXPECT_TRUE(base::Is(feed.error(), base::ErrNotExist));
}

}  // namespace
}  // namespace klev::tlsutil
