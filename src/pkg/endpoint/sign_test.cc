// Signing and renewal against the CA double: the token's template data,
// the duration cap against the agent's own certificate, renewal and
// signing with the CA stopped, and the unreachable failures of the real
// HTTP and TLS stack (a refused port, an unknown name, openssl s_server
// with an unknown CA or another host name, a silent server).
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "crypto/x509util/certificate_request.h"
#include "internal/platform/kms/testing_test.h"
#include "pkg/endpoint/endpoint.h"
#include "pkg/endpoint/sshagent.h"
#include "pkg/endpoint/testing_test.h"
#include "pkg/klev/klev.h"
#include "testing/cpp/doubles.h"
#include "internal/testenv/ports.h"
#include "vistrolix/httpware/httpware.h"

namespace klev::endpoint {
namespace {

namespace fs = std::filesystem;
namespace pt = platformkms::testing;
using testing::CapturedLog;
using testing::Cmd;
using testing::RecordingAgent;

// Goes through DER like parseChain and keeps the order, so the front of the result is the leaf
// that the tests compare against.
Chain FromOpenSSL(const klevca::Chain& in) {
  Chain out;
  for (const auto& c : in) {
    unsigned char* d = nullptr;
    int n = i2d_X509(c.get(), &d);
    out.push_back(*x509::ParseCertificate({d, static_cast<size_t>(n)}));
    OPENSSL_free(d);
  }
  return out;
}

// Gives each test its own key store, a CA double and a reloader double. A test must call Identity
// before it signs, since identity_ and idKey_ start out empty.
class SignTest : public pt::PlatformTPMTest {
 protected:
  void SetUp() override {
    PlatformTPMTest::SetUp();
    auto k = platformkms::New(base::Background(), StorageURI());
    ASSERT_TRUE(k.ok()) << k.error().Message();
    store_ = *k;
    auto suite = doubles::Suite::Start({.only = {"ca", "reloader"}});
    ASSERT_TRUE(suite.ok()) << suite.error().Message();
    suite_ = std::move(*suite);
    env_ = std::make_unique<testing::ScopedEnv>("KLEV_AGENT_PATH", (dir_ / "agent").string());
    klevca::Init();
    const auto& info = suite_->Info();
    caURL_ = info["ca"]["url"];
    // Bootstrap and SetDefaultPath return an error that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(klevca::Bootstrap(base::Background(), caURL_, info["ca"]["fingerprint"]));
    authority_ = *klevca::GetAuthorityName(caURL_);
    // Endpoint directories then fall under the test's own directory, so no test reads a
    // certificate another one left behind.
    ASSERT_FALSE(SetDefaultPath((dir_ / "certificates").string()));
    auto channel = grpc::CreateChannel("unix:" + info["reloader"]["socket"].get<std::string>(),
                                       grpc::InsecureChannelCredentials());
    reloader_ = ::corvane::EndpointReloader::NewStub(channel);
  }
  void TearDown() override {
    suite_.reset();
    env_.reset();
    // Init runs once more after the scoped variable is gone, in the same order as in SetUp.
    klevca::Init();
    store_.reset();
    PlatformTPMTest::TearDown();
  }

  // The agent's identity: a chain the CA issued, valid for the duration.
  void Identity(const std::string& duration) {
    idKey_ = *keyutil::GenerateSigner("EC", "P-256", 0);
    auto csr = x509util::CreateCertificateRequest("device-1", {}, *idKey_);
    ASSERT_TRUE(csr.ok());
    // The counter makes each token distinct: identity-1, then identity-2. The CA double accepts
    // the plain string because it is registered just below, before the signing.
    std::string token = "identity-" + std::to_string(++tokens_);
    ASSERT_TRUE(suite_->Control({{"op", "register_token"}, {"token", token},
                                 {"provisioner", "jwk"}, {"sub", "device-1"}}).ok());
    auto chain = klevca::Sign(base::Background(), authority_,
                              x509::EncodePEM("CERTIFICATE REQUEST", csr->Raw), token,
                              {klevca::WithX509Duration(duration)});
    ASSERT_TRUE(chain.ok()) << chain.error().Message();
    identity_ = FromOpenSSL(*chain);
    // The identity's own signing is a sign request too. Without this, the tests that expect
    // exactly one record would count two.
    ASSERT_TRUE(suite_->Control({{"op", "clear_records"}, {"server", "ca"}}).ok());
  }

  std::shared_ptr<Manager> TokenEndpoint(const std::string& id, const std::string& name,
                                         std::optional<int64_t> durationSeconds = std::nullopt) {
    ::corvane::Endpoint ep;
    ep.set_id(id);
    ep.set_name(name);
    ep.set_kind(::corvane::WORKLOAD);
    ep.set_provisioner("x5c");
    ep.mutable_certificate_info()->set_type(::corvane::X509);
    // Left unset, the duration field is absent and not zero, so the endpoint requests no validity.
    if (durationSeconds) ep.mutable_certificate_info()->mutable_duration()->set_seconds(*durationSeconds);
    ep.mutable_key_info()->set_protection(::corvane::HARDWARE);
    ep.mutable_x509_certificate()->set_common_name(name + ".example");
    ep.mutable_x509_certificate()->add_sans(name + ".example");
    // Tells the CA double which names belong to this endpoint id. They match the common name and
    // SAN set on the endpoint above.
    EXPECT_TRUE(suite_->Control({{"op", "describe_endpoint"}, {"endpoint_id", id},
                                 {"common_name", name + ".example"},
                                 {"sans", {name + ".example"}}}).ok());
    ::corvane::CertificateAuthority ca;
    ca.set_url(caURL_);
    auto built = New(base::Background(), ep, &ca, nullptr, nullptr, store_, log_.logger, reloader_);
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. A failure
    // gives null, so callers assert the manager before using it.
    EXPECT_TRUE(built.ok()) << built.error().Message();
    return built.ok() ? *built : nullptr;
  }

  // An SSH endpoint over a software key, certified for an hour for one
  // principal.
  static ::corvane::Endpoint SSHEndpoint(const std::string& name, ::corvane::CertType type,
                                         const std::string& keyID, const std::string& principal) {
    ::corvane::Endpoint ep;
    ep.set_id(name);
    ep.set_name(name);
    ep.set_kind(::corvane::DEVICE);
    ep.set_provisioner("x5c");
    ep.mutable_certificate_info()->set_type(type);
    // One hour, which the SSH test expects to find in the request as 1h0m0s.
    ep.mutable_certificate_info()->mutable_duration()->set_seconds(3600);
    ep.mutable_key_info()->set_protection(::corvane::NONE);
    ep.mutable_ssh_certificate()->set_key_id(keyID);
    ep.mutable_ssh_certificate()->add_principals(principal);
    return ep;
  }

  // The sign requests the CA received, oldest first.
  std::vector<nlohmann::json> SignRecords() {
    std::vector<nlohmann::json> out;
    auto r = suite_->Control({{"op", "records"}, {"server", "ca"}, {"kind", "ca"}});
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return out;
    // Other requests in the log are left out, among them the SSH signings at /ssh/sign.
    for (const auto& e : (*r)["records"])
      if (e["path"] == "/sign" && e.contains("body")) out.push_back(e);
    return out;
  }

  std::shared_ptr<platformkms::KMS> store_;
  std::unique_ptr<doubles::Suite> suite_;
  std::unique_ptr<testing::ScopedEnv> env_;
  std::shared_ptr<ReloaderClient> reloader_;
  std::string caURL_, authority_;
  std::shared_ptr<keys::Signer> idKey_;
  Chain identity_;
  int tokens_ = 0;
  // Its logger is handed to every manager the tests build, so their records can be searched by
  // message.
  CapturedLog log_;
};

TEST_F(SignTest, TokenEndpointSignsWithTemplateDataAndWritesItsFiles) {
  Identity("240h");
  auto m = TokenEndpoint("e1", "api");
  ASSERT_TRUE(m);
  auto info = m->SignCertificate(base::Background(), identity_, idKey_);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_FALSE(info->Reused);
  EXPECT_FALSE(info->Stale);
  EXPECT_FALSE(info->LegacyKey);
  // The info must point back at this very manager, which holds only while a shared_ptr owns it.
  EXPECT_EQ(info->Service, m);
  ASSERT_TRUE(info->X509Certificate);

  auto records = SignRecords();
  ASSERT_EQ(records.size(), 1u);
  const auto& td = records[0]["templateData"];
  ASSERT_TRUE(td.is_object()) << records[0].dump();
  EXPECT_EQ(td["endpointId"], "e1");
  // Checked apart from the value, so that a kind sent by its name fails with the template data
  // shown.
  EXPECT_TRUE(td["kind"].is_number()) << td.dump();
  EXPECT_EQ(td["kind"], static_cast<int>(::corvane::WORKLOAD));
  auto body = nlohmann::json::parse(records[0]["body"].get<std::string>());
  EXPECT_EQ(body.value("notAfter", ""), "") << "no duration sends no validity";

  std::string dir = m->endpointDir();
  // openssl verify checks the first certificate of service.crt, the leaf. Passing the same file as
  // untrusted supplies the intermediates, so this shows that the written file holds a chain
  // leading to the written root.
  auto verified = Cmd({"openssl", "verify", "-CAfile", dir + "/root_ca.crt", "-untrusted",
                       dir + "/service.crt", dir + "/service.crt"});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  // A token endpoint is published under its own name; attested ones use their key's name.
  EXPECT_EQ(m->endpoint.certificate_info().crt_uri(), "kms:name=api");
  EXPECT_EQ(log_.WithMessage("signed endpoint certificate").size(), 1u);
  auto signedRec = log_.WithMessage("signed endpoint certificate")[0];
  EXPECT_EQ(signedRec["protocol"], "X5C");
  EXPECT_EQ(signedRec["certificate.reused"], false);
}

TEST_F(SignTest, DurationIsCappedByTheAgentCertificate) {
  Identity("240h");
  const x509::Certificate& leaf = identity_.front();
  // The seconds the agent certificate still has, a little under 864000 for 240 hours. The third
  // case is built from this, because a fixed number would drift with the time the setup takes.
  int64_t left = leaf.NotAfter.Unix() - std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count();
  struct Case {
    std::string name;
    std::optional<int64_t> seconds;
    std::string wantNotAfter;  // "" none, "rel" relative, "abs" the agent's NotAfter
    // Expected only when the request exceeds the maximum by more than 60 seconds. Thirty days is
    // about 20 days over and warns; the case at left - 30 must be capped as well, but within that
    // tolerance.
    bool warn;
  } cases[] = {
      {"24 hours", 24 * 3600, "rel", false},
      {"30 days", 30 * 86400, "abs", true},
      {"just over the maximum", left - 30, "abs", false},
      {"zero", 0, "", false},
      {"negative", -60, "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so the count of warnings below belongs to this case alone.
    log_.buffer->Reset();
    ASSERT_TRUE(suite_->Control({{"op", "clear_records"}, {"server", "ca"}}).ok());
    // A new id and name per case give each a directory of its own, so no chain from an earlier
    // case can be reused.
    auto m = TokenEndpoint("d" + std::to_string(n), "dur" + std::to_string(n), c.seconds);
    ++n;
    ASSERT_TRUE(m);
    auto info = m->SignCertificate(base::Background(), identity_, idKey_);
    ASSERT_TRUE(info.ok()) << info.error().Message();
    auto records = SignRecords();
    ASSERT_EQ(records.size(), 1u);
    auto body = nlohmann::json::parse(records[0]["body"].get<std::string>());
    if (c.wantNotAfter.empty()) {
      EXPECT_EQ(body.value("notAfter", ""), "") << body.dump();
    } else if (c.wantNotAfter == "rel") {
      ASSERT_TRUE(body.contains("notAfter")) << body.dump();
      EXPECT_EQ(body["notAfter"], "24h0m0s");
      // Up to 120 seconds beyond the 86400 asked for are allowed, since the issued validity may
      // start a little before the request.
      EXPECT_EQ(info->NotAfter.Unix() - info->NotBefore.Unix() <= 24 * 3600 + 120, true);
    } else {
      ASSERT_TRUE(body.contains("notAfter")) << body.dump();
      auto asked = x509::Time::ParseRFC3339(body["notAfter"].get<std::string>());
      ASSERT_TRUE(asked.ok()) << body.dump();
      // The end asked for must equal the agent certificate's to the second, and the issued
      // certificate must end there too.
      EXPECT_EQ(asked->Unix(), leaf.NotAfter.Unix());
      EXPECT_EQ(info->NotAfter.Unix(), leaf.NotAfter.Unix());
    }
    auto warned = log_.WithMessage("cannot request certificate duration");
    EXPECT_EQ(warned.size(), c.warn ? 1u : 0u);
    // The records are looked at only when there are some; the count above has already reported a
    // missing one.
    if (c.warn && !warned.empty()) {
      EXPECT_EQ(warned[0]["service"], m->GetName());
      EXPECT_TRUE(warned[0]["notAfter"].contains("want")) << warned[0].dump();
      EXPECT_TRUE(warned[0]["notAfter"].contains("ask")) << warned[0].dump();
    }
  }
}

// The first signing leaves a chain on disk. With the CA gone, both a renewal and a new signing
// must still fail, and the stale warning must not appear.
TEST_F(SignTest, WithTheCAStoppedNothingIsServed) {
  Identity("240h");
  auto m = TokenEndpoint("s1", "stopped");
  ASSERT_TRUE(m);
  auto first = m->SignCertificate(base::Background(), identity_, idKey_);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(suite_->Control({{"op", "stop"}, {"server", "ca"}}).ok());

  auto renewed = m->RenewCertificate(base::Background(), identity_, idKey_);
  ASSERT_FALSE(renewed.ok());
  EXPECT_TRUE(isUnreachable(renewed.error())) << renewed.error().Message();
  // This asks the CA again instead of reusing the first chain. It also runs through the stale
  // fallback, which must find nothing to serve for a token endpoint.
  auto signedAgain = m->SignCertificate(base::Background(), identity_, idKey_);
  ASSERT_FALSE(signedAgain.ok()) << "a token endpoint is never served stale";
  EXPECT_TRUE(isUnreachable(signedAgain.error())) << signedAgain.error().Message();
  EXPECT_TRUE(log_.WithMessage("serving an expired certificate: it could not be renewed and "
                               "withholding it would leave clients unable to recover")
                  .empty());

  // No agent identity yet: the token cannot be made, and that counts as
  // unreachable.
  auto noIdentity = m->SignCertificate(base::Background(), {}, idKey_);
  ASSERT_FALSE(noIdentity.ok());
  // The whole message is compared: the error comes up from generateToken with no prefix added on
  // the way.
  EXPECT_EQ(noIdentity.error().Message(),
            "agent identity not yet available; waiting for the control plane");
  EXPECT_TRUE(base::Is(noIdentity.error(), ErrAgentIdentityUnavailable));
}

// A renewal whose caller refuses its commit point (the agent's renewal
// pass, called off while it waited on the CA) changes nothing the endpoint
// keeps: its files, the SSH agent and the manager's key stay as the last
// signing left them. The guard is asked once the CA has signed; a guard
// that agrees lets the renewal write.
TEST_F(SignTest, ARenewalWhoseCommitIsRefusedChangesNothing) {
  Identity("240h");
  auto agent = std::make_shared<RecordingAgent>();
  const base::Context ctx = WithSSHAgent(base::Background(), agent);
  ::corvane::CertificateAuthority ca;
  ca.set_url(caURL_);
  // Maps each file name to its contents, so comparing two snapshots shows added, removed and
  // rewritten files alike.
  auto files = [](const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) out[e.path().filename().string()] = testing::ReadText(e.path());
    return out;
  };
  // Counts the requests to one path by adding each comparison as 0 or 1. The log is not cleared
  // between cases, so callers compare counts taken before and after.
  auto signs = [&](const std::string& path) {
    size_t n = 0;
    auto r = suite_->Control({{"op", "records"}, {"server", "ca"}, {"kind", "ca"}});
    if (r.ok())
      for (const auto& e : (*r)["records"]) n += e["path"] == path;
    return n;
  };
  struct Case {
    std::string name;
    std::string path;  // of the CA's sign endpoint
  } cases[] = {{"x509", "/sign"}, {"ssh", "/ssh/sign"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Manager> m;
    if (c.name == "x509") {
      m = TokenEndpoint("commit-x509", "commit-x509");
    } else {
      auto built = New(ctx, SSHEndpoint("commit-ssh", ::corvane::SSH_USER, "alice-id", "alice"),
                       &ca, nullptr, nullptr, store_, log_.logger, reloader_);
      ASSERT_TRUE(built.ok()) << built.error().Message();
      m = *built;
    }
    ASSERT_TRUE(m);
    // Signed without a guard, which must go through; it sets up the state that the refused renewal
    // is measured against.
    ASSERT_TRUE(m->SignCertificate(ctx, identity_, idKey_).ok());
    const auto before = files(m->endpointDir());
    ASSERT_FALSE(before.empty());
    const size_t added = agent->added.size();
    const auto signer = m->signer;
    const size_t signedBefore = signs(c.path);

    int asked = 0;
    size_t signedWhenAsked = 0;
    auto refused = m->RenewCertificate(WithCommitGuard(ctx, [&] {
                                         ++asked;
                                         // Counted inside the guard, since a count taken after the
                                         // renewal could not tell whether the CA had signed before
                                         // or after the question.
                                         signedWhenAsked = signs(c.path);
                                         return base::New("called off");
                                       }),
                                       identity_, idKey_);
    ASSERT_FALSE(refused.ok());
    // The guard's own error reaches the caller without a prefix.
    EXPECT_EQ(refused.error().Message(), "called off");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(signedWhenAsked, signedBefore + 1) << "asked before the CA signed";
    EXPECT_EQ(files(m->endpointDir()), before);
    EXPECT_EQ(agent->added.size(), added);
    // Compares the pointers, so even an equal key in a new object would fail.
    EXPECT_EQ(m->signer, signer);

    auto renewed = m->RenewCertificate(WithCommitGuard(ctx, [&] {
                                         ++asked;
                                         // An empty error is the guard's consent.
                                         return base::Error();
                                       }),
                                       identity_, idKey_);
    ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
    // The counter runs on from the refused renewal, so 2 means the guard was asked once in each.
    EXPECT_EQ(asked, 2);
    EXPECT_NE(files(m->endpointDir()), before);
  }
}

// ---------------------------------------------------------------------------
// isUnreachable over real failures.

using testenv::FreePort;

// openssl s_server with a self-signed certificate for another.example.
class SServer {
 public:
  // Returns once the server accepts connections, so requests made afterwards do not meet a refused
  // port. It waits about 10 seconds at most: 200 tries, 50 milliseconds apart.
  explicit SServer(const fs::path& dir) : dir_(dir) {
    auto gen = Cmd({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", (dir / "s.key").string(),
                    "-out", (dir / "s.pem").string(), "-subj", "/CN=another.example", "-days", "2",
                    "-addext", "subjectAltName=DNS:another.example"});
    EXPECT_EQ(gen.exitCode, 0) << gen.err;
    port_ = FreePort();
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::string cert = (dir / "s.pem").string(), key = (dir / "s.key").string();
      std::string accept = std::to_string(port_);
      execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-cert", cert.c_str(), "-key",
             key.c_str(), "-accept", accept.c_str(), static_cast<char*>(nullptr));
      // Reached only when openssl could not be started. _exit ends the child without running the
      // test program's exit handlers a second time.
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port_);
      bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (ok) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~SServer() {
    // A failed fork leaves -1 here, and kill with -1 would signal every process the user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child, so that it is gone, and does not linger as a zombie, when the test goes
      // on.
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string certPEM() const { return testing::ReadText(dir_ / "s.pem"); }

 private:
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(IsUnreachableTest, RealFailures) {
  testing::TempDir dir;
  SServer server(dir.path());

  // A listening socket that never accepts: the exchange runs into the
  // context's deadline.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes the handshake for a listening socket even when accept is never called.
  // The client therefore connects, sends its request and waits for an answer until its deadline.
  ASSERT_EQ(listen(silent, 1), 0);
  socklen_t len = sizeof a;
  // The socket was bound to port 0, so the kernel chose the port and it has to be read back.
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  int silentPort = ntohs(a.sin_port);

  auto trusting = std::make_shared<tlsutil::Config>();
  auto pool = std::make_shared<tlsutil::CertPool>();
  ASSERT_TRUE(pool->AppendCertsFromPEM(server.certPEM()));
  trusting->root_cas = pool;

  // Returns the error alone, and an empty one when the exchange succeeds. Proxies are switched off
  // so that one set up on the machine cannot change which failure occurs.
  auto get = [](const std::string& url, std::shared_ptr<const tlsutil::Config> tls,
                base::Context ctx) {
    auto t = httpware::NewTransport({.tls = std::move(tls), .no_proxy = true});
    httpware::Request req;
    req.ctx = std::move(ctx);
    req.url = url;
    auto r = t->RoundTrip(req);
    return r.ok() ? base::Error() : r.error();
  };
  auto cancelled = base::WithCancel(base::Background());
  // Cancelled before the request starts, so that case does not depend on timing.
  cancelled.second();

  std::string https = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  // The errors are produced while this table is being built, so each exchange has already run when
  // the loop starts.
  struct Case {
    std::string name;
    base::Error err;
    bool want;
  } cases[] = {
      {"connection refused", get("http://127.0.0.1:" + std::to_string(FreePort()) + "/", nullptr,
                                 base::Background()),
       true},
      {"unknown host", get("http://nonexistent.invalid/", nullptr, base::Background()), true},
      {"unknown certificate authority", get(https, nullptr, base::Background()), true},
      {"host name mismatch", get(https, trusting, base::Background()), true},
      {"deadline expired",
       get("http://127.0.0.1:" + std::to_string(silentPort) + "/", nullptr,
           base::WithTimeout(base::Background(), std::chrono::milliseconds(300)).first),
       true},
      {"cancelled context", get(https, trusting, cancelled.first), false},
      {"wrapped agent identity", base::Errorf("signing: %w", ErrAgentIdentityUnavailable), true},
      {"a refusal of the CA", base::New("the CA refused the token"), false},
      {"no error", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.err.Message());
    if (c.name != "no error") {
      // Without this check, a request that unexpectedly succeeded would pass the cases that want
      // false.
      EXPECT_TRUE(c.err);
    }
    EXPECT_EQ(isUnreachable(c.err), c.want);
  }
  close(silent);
}

TEST_F(SignTest, ATokenTheCARefusesIsNotUnreachable) {
  Identity("240h");
  auto m = TokenEndpoint("r1", "refused");
  ASSERT_TRUE(m);
  // A token signed with another key than the identity's.
  auto other = *keyutil::GenerateSigner("EC", "P-256", 0);
  auto refused = m->SignCertificate(base::Background(), identity_, other);
  ASSERT_FALSE(refused.ok());
  // The CA was there and said no, so the failure must not open the way to a stale certificate.
  EXPECT_FALSE(isUnreachable(refused.error())) << refused.error().Message();
}

// ---------------------------------------------------------------------------
// SSH endpoints.

TEST_F(SignTest, SSHEndpointsUserHostAndPubFile) {
  Identity("240h");
  auto agent = std::make_shared<RecordingAgent>();
  base::Context ctx = WithSSHAgent(base::Background(), agent);
  ::corvane::CertificateAuthority ca;
  ca.set_url(caURL_);

  struct Case {
    std::string name;
    ::corvane::CertType type;
    // True when the endpoint is given only a public key file. The manager then has no signer, so
    // nothing goes to the SSH agent and no private key file is written.
    bool pubFile;
    std::string certType;
    fs::perms mode;
  } cases[] = {
      {"user", ::corvane::SSH_USER, false, "user", fs::perms(0600)},
      {"host", ::corvane::SSH_HOST, false, "host", fs::perms(0640)},
      {"pubfile", ::corvane::SSH_USER, true, "user", fs::perms(0600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Agent and CA records start empty for each case, so the counts of one added key and one
    // signing are this case's own.
    agent->added.clear();
    ASSERT_TRUE(suite_->Control({{"op", "clear_records"}, {"server", "ca"}}).ok());
    ::corvane::Endpoint ep = SSHEndpoint("ssh-" + c.name, c.type, c.name + "-id", c.name);
    fs::path ownKey = dir_ / ("own-" + c.name);
    if (c.pubFile) {
      auto gen = Cmd({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ownKey.string()});
      ASSERT_EQ(gen.exitCode, 0) << gen.err;
      // ssh-keygen writes the public half beside the key with .pub added; only that path is given
      // to the endpoint.
      ep.mutable_key_info()->set_pub_file(ownKey.string() + ".pub");
    }
    auto built = New(ctx, ep, &ca, nullptr, nullptr, store_, log_.logger, reloader_);
    ASSERT_TRUE(built.ok()) << built.error().Message();
    auto m = *built;
    auto info = m->SignCertificate(ctx, identity_, idKey_);
    ASSERT_TRUE(info.ok()) << info.error().Message();
    ASSERT_TRUE(info->SSHCertificate);
    EXPECT_EQ(info->Type, c.type);

    auto records = suite_->Control({{"op", "records"}, {"server", "ca"}, {"kind", "ca"}});
    ASSERT_TRUE(records.ok());
    int signs = 0;
    for (const auto& r : (*records)["records"]) {
      // The CA's log holds other requests too. Only the SSH signings are checked, and their count
      // must come to one.
      if (r["path"] != "/ssh/sign") continue;
      ++signs;
      EXPECT_EQ(r["certType"], c.certType);
      EXPECT_EQ(r["templateData"]["endpointId"], ep.id());
      EXPECT_EQ(r["templateData"]["kind"], static_cast<int>(::corvane::DEVICE));
      auto body = nlohmann::json::parse(r["body"].get<std::string>());
      EXPECT_EQ(body.value("validBefore", ""), "1h0m0s") << body.dump();
    }
    EXPECT_EQ(signs, 1);

    auto paths = m->sshFilePaths();
    // The mask drops the file type and leaves the permission bits for comparison with 0600 or
    // 0640.
    EXPECT_EQ(fs::status(paths.certificate).permissions() & fs::perms::all, c.mode);
    EXPECT_EQ(fs::status(paths.publicKey).permissions() & fs::perms::all, c.mode);
    auto show = Cmd({"ssh-keygen", "-L", "-f", paths.certificate});
    EXPECT_EQ(show.exitCode, 0) << show.err;
    EXPECT_NE(show.out.find(c.certType + " certificate"), std::string::npos) << show.out;
    // The key id must end the certificate's line as its comment, as in " user-id" followed by a
    // newline.
    EXPECT_NE(testing::ReadText(paths.certificate).find(" " + c.name + "-id\n"), std::string::npos);
    if (c.pubFile) {
      EXPECT_TRUE(agent->added.empty()) << "no signer, nothing for the agent";
      EXPECT_FALSE(fs::exists(paths.privateKey));
      EXPECT_EQ(m->endpoint.certificate_info().key_uri(), "kms:name=" + ep.name());
    } else {
      ASSERT_EQ(agent->added.size(), 1u);
      EXPECT_EQ(agent->added[0].service, ep.name());
      // A key that can leave its store is written beside the
      // certificate; one that cannot is published by its URI.
      EXPECT_EQ(fs::exists(paths.privateKey), !m->privateKey.empty());
      if (m->privateKey.empty()) {
        EXPECT_EQ(m->endpoint.certificate_info().key_uri(), "kms:name=" + ep.name());
      } else {
        EXPECT_EQ(fs::status(paths.privateKey).permissions() & fs::perms::all, c.mode);
      }
      // Turned into its SSH form, the agent's signer can be compared with the key inside the
      // certificate. A mismatch would leave the agent holding a certificate it cannot prove.
      auto certified = sshutil::NewPublicKey(agent->added[0].signer->Public());
      ASSERT_TRUE(certified.ok());
      EXPECT_EQ(*certified, info->SSHCertificate->key) << "the agent holds the certified key";
    }
  }

  // An agent that refuses fails the signing with its error.
  agent->refuse = base::New("agent: locked");
  ::corvane::Endpoint ep;
  ep.set_id("ssh-locked");
  ep.set_name("ssh-locked");
  ep.set_provisioner("x5c");
  ep.mutable_certificate_info()->set_type(::corvane::SSH_USER);
  ep.mutable_key_info()->set_protection(::corvane::NONE);
  ep.mutable_ssh_certificate()->set_key_id("locked");
  ep.mutable_ssh_certificate()->add_principals("locked");
  auto built = New(ctx, ep, &ca, nullptr, nullptr, store_, log_.logger, reloader_);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  auto locked = (*built)->SignCertificate(ctx, identity_, idKey_);
  ASSERT_FALSE(locked.ok());
  // The agent's error comes back wrapped and fails the whole signing. The agent for VPN keys is
  // treated otherwise in the X.509 path, where a refused key is only logged.
  EXPECT_EQ(locked.error().Message(), "failed to add ssh certificate to agent: agent: locked");
}

}  // namespace
}  // namespace klev::endpoint
