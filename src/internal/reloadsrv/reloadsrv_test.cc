// The reload server against the real IPC server (a fake agent behind it),
// the credential store on software keys in a temporary LOCALAPPDATA, real
// gRPC clients over the socket, and the openssl command line for the
// requests and the issued chains.
#include "internal/connserve/testing.h"
#include "internal/platform/cryptoutil/signer.h"
#include "pkg/config/config.h"
#include "internal/ipcsrv/ipcsrv_testing.h"
#include "internal/reloadsrv/reloadsrv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/process.h"
#include "crypto/x509/x509.h"
#include "internal/platform/platform.h"
#include "internal/socket/socket.h"
#include "pkg/ipc/ipc.h"
#include "slog/text_handler.h"
#include "slog/writer.h"
#include "internal/testenv/paths.h"

namespace klev::reloadsrv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using grpc::StatusCode;

// The file is read in binary so that DER bytes come back unchanged. A file that cannot be opened
// gives an empty string rather than an error, so a missing file shows up only in the caller's
// comparison.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// An existing file is replaced. The stream is closed when the function returns, so an openssl
// process started next reads the complete data.
void Spit(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary);
  f << data;
}

// A command that cannot be run is reported here as a test failure, and the caller then gets an
// empty result. A command that ran but failed is not reported: callers compare exitCode
// themselves.
tpmtest::ProcessResult OpenSSL(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = tpmtest::Run(argv);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : tpmtest::ProcessResult{};
}

::corvane::Endpoint X509Endpoint(const std::string& id, const std::string& name,
                                 ::corvane::KeyProtection protection) {
  ::corvane::Endpoint e;
  e.set_id(id);
  e.set_name(name);
  // The protection decides where the key lives in these tests: NONE gives a key file under
  // LOCALAPPDATA, while HARDWARE_WITH_FALLBACK ends up with an in-memory key. Tests about stored
  // keys therefore use e1, and tests about generation alone can use e2.
  e.mutable_key_info()->set_protection(protection);
  e.mutable_key_info()->set_type(::corvane::ECDSA_P256);
  e.mutable_x509_certificate()->set_common_name(name + ".example.com");
  e.mutable_x509_certificate()->add_sans(name + ".example.com");
  e.mutable_x509_certificate()->add_sans("10.0.0.7");
  return e;
}

// Runs two servers on sockets in one temporary folder. A test's call goes from client_ to the
// reload server, which asks the IPC server through ipcClient_, which answers from agent_->config.
// The IPC server runs from SetUp to TearDown; the reload server starts only when a test calls
// StartServer, since its options differ per test.
class ReloadServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/reloadsrv-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::permissions(dir_, fs::perms(0755));
    // Both variables must be set before the store is opened further down, because the key files
    // and the user's certificate store are then created under this test's folder and not in the
    // real user's.
    Env("LOCALAPPDATA", (dir_ / "localappdata").string());
    Env("PROGRAMDATA", (dir_ / "programdata").string());
    fs::create_directories(dir_ / "localappdata");
    fs::create_directories(dir_ / "programdata");

    // The real IPC server with a fake agent.
    ipcsrv::Dependencies deps;
    deps.default_path = [] { return std::string("/srv/endpoints"); };
    deps.host_info = [] { return base::Result<ipcsrv::HostInfo>(ipcsrv::HostInfo{}); };
    ipcLog_ = std::make_shared<slog::BufferWriter>();
    ipc_ = ipcsrv::Service::New("urn:test:device",
                                slog::Logger(slog::NewTextHandler(ipcLog_, {.no_color = true})),
                                std::make_shared<ipcsrv::testing::FakeBroadcaster>(),
                                memslog::New({memslog::WithMaxRecords(100)}), deps);
    agent_ = std::make_shared<ipcsrv::testing::FakeAgent>();
    auto cfg = std::make_shared<::corvane::Configuration>();
    *cfg->add_endpoints() = X509Endpoint("e1", "web", ::corvane::NONE);
    *cfg->add_endpoints() = X509Endpoint("e2", "mem", ::corvane::HARDWARE_WITH_FALLBACK);
    // An endpoint with an SSH certificate and no X.509 data: it can be looked up, so a certificate
    // request for it gets past the lookup and fails in the validation after it.
    auto ssh = X509Endpoint("e3", "ssh", ::corvane::HARDWARE_WITH_FALLBACK);
    ssh.clear_x509_certificate();
    ssh.mutable_ssh_certificate()->set_key_id("ssh");
    *cfg->add_endpoints() = ssh;
    auto* w = cfg->add_workloads();
    w->mutable_workload()->set_id("w1");
    w->mutable_workload()->set_name("workload-one");
    agent_->config = cfg;
    ipc_->SetAgent(agent_);
    auto [ictx, icancel] = base::WithCancel(base::Background());
    // Kept before the thread starts: a failed ASSERT further down still leads to TearDown, which
    // needs the cancel function to end the thread before joining it.
    ipcCancel_ = icancel;
    ipcSocket_ = (dir_ / "ipc.sock").string();
    // The lambda holds its own copy of the context, since the local one is gone when SetUp returns
    // while the thread runs on until TearDown.
    ipcThread_ = std::thread([this, c = ictx] { (void)ipc_->Serve(c, ipcSocket_); });
    // Waits at most 500 × 10 ms = 5 s for the socket's file to appear.
    for (int i = 0; i < 500 && !fs::exists(ipcSocket_); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(ipcSocket_));
    auto client = ipc::NewClient(ipcSocket_);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    ipcClient_ = std::shared_ptr<corvane::AgentIPCClient>(std::move(*client));

    auto store = platformkms::New(base::Background(), "kms:backend=softkms");
    ASSERT_TRUE(store.ok()) << store.error().Message();
    store_ = *store;
  }

  // The order matters. The reload server stops first because its calls need the IPC server; the
  // IPC server's thread is joined next; the store is released while its folder and environment are
  // still in place; only then are the variables restored and the files removed.
  void TearDown() override {
    StopServer();
    ipcCancel_();
    if (ipcThread_.joinable()) ipcThread_.join();
    store_.reset();
    // An empty optional means the variable was not set before the test, so it is unset again.
    // Setting it to an empty string would leave a different environment behind.
    for (auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    fs::remove_all(dir_);
  }

  // Only the first call for a name records the old value. A second call for the same name must
  // not, or TearDown would restore the test's own value instead of the original.
  void Env(const std::string& name, const std::string& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  // Starts the reload server with the fixture's logger placed ahead of the test's own options, and
  // connects client_ to it. Each start gets a fresh log_, so a search in the log sees only this
  // server's lines.
  void StartServer(std::vector<Option> options = {}) {
    log_ = std::make_shared<slog::BufferWriter>();
    options.insert(options.begin(),
                   WithLogger(slog::Logger(slog::NewTextHandler(log_, {.no_color = true}))
                                  .With("logger", "reloadsrv")));
    socket_ = (dir_ / "reload.sock").string();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, c = ctx, options] { Serve(c, ipcClient_, store_, socket_, options); });
    // Until the socket answers, not only until its file is there.
    ASSERT_TRUE(connserve::testing::WaitListening(socket_, 5s));
    auto ch = localsocket::NewClient(socket_, grpc::InsecureChannelCredentials());
    ASSERT_TRUE(ch.ok()) << ch.error().Message();
    client_ = corvane::NewEndpointReloaderClient(*ch);
  }
  // May be called more than once: after the first call there is no cancel function and no joinable
  // thread left. A test can thus stop the server itself, and TearDown's call then does nothing.
  // Joining waits until Serve has returned.
  void StopServer() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    cancel_ = nullptr;
  }

  // Each call makes a new ClientContext, as gRPC does not allow one to be reused. The default
  // timeout of 60 s is longer than the server's default generation wait of 45 s, so a slow key is
  // answered by the server before the client gives up. On failure der becomes empty.
  grpc::Status CSR(const std::string& id, std::string* der = nullptr,
                   std::chrono::milliseconds timeout = 60s) {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + timeout);
    ::corvane::CreateCertificateRequestRequest req;
    req.set_endpoint_id(id);
    ::corvane::CreateCertificateRequestResponse resp;
    auto st = client_->CreateCertificateRequest(&cc, req, &resp);
    if (der) *der = resp.csr();
    return st;
  }
  grpc::Status Store(const std::string& id, const std::vector<std::string>& chain) {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 60s);
    ::corvane::StoreCertificateRequest req;
    req.set_endpoint_id(id);
    // An empty chain adds nothing, so the server sees a request without certificates; the tests
    // use this to reach the errors for a missing chain.
    for (const auto& c : chain) req.add_certificate_chain(c);
    ::corvane::StoreCertificateResponse resp;
    return client_->StoreCertificate(&cc, req, &resp);
  }
  grpc::Status ReloadCall(const std::string& id, std::chrono::milliseconds timeout = 60s) {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + timeout);
    ::corvane::RequestByEndpointID req;
    req.set_id(id);
    ::corvane::ReloadResponse resp;
    return client_->Reload(&cc, req, &resp);
  }

  // The request's public key as PEM, after openssl checked its signature.
  std::string VerifiedKey(const std::string& der, const std::string& tag) {
    // The tag names the file, which stays in the test's folder: a later step can read the request
    // with the tag "a" again as a.csr.der. Two requests compared in one test need different tags
    // only if their files are used afterwards.
    fs::path in = dir_ / (tag + ".csr.der");
    Spit(in, der);
    auto v = OpenSSL({"req", "-inform", "DER", "-in", in.string(), "-verify", "-noout"});
    EXPECT_EQ(v.exitCode, 0) << v.out;
    auto k = OpenSSL({"req", "-inform", "DER", "-in", in.string(), "-pubkey", "-noout"});
    EXPECT_EQ(k.exitCode, 0);
    return k.out;
  }

  fs::path dir_;
  std::map<std::string, std::optional<std::string>> saved_;
  // A member rather than a local of SetUp, so it is in place before the store is opened and stays
  // until after TearDown.
  tpmtest::NoPlatformTPM noTPM_;
  std::shared_ptr<slog::BufferWriter> ipcLog_, log_;
  std::shared_ptr<ipcsrv::Service> ipc_;
  std::shared_ptr<ipcsrv::testing::FakeAgent> agent_;
  base::CancelFunc ipcCancel_, cancel_;
  std::thread ipcThread_, thread_;
  std::string ipcSocket_, socket_;
  std::shared_ptr<corvane::AgentIPCClient> ipcClient_;
  std::shared_ptr<platformkms::KMS> store_;
  std::unique_ptr<corvane::EndpointReloaderClient> client_;
};

TEST_F(ReloadServerTest, RefusesBlankAndUnknownIDsAndLeavesCheckUnimplemented) {
  StartServer();
  struct Case {
    const char* what;
    std::function<grpc::Status()> call;
    StatusCode code;
    std::string message;
  };
  // The table also fixes the order of the server's checks. A blank id is refused before any
  // lookup, and the unknown id in "store unknown" wins over the empty chain sent with it, so the
  // endpoint is fetched before the chain is looked at.
  std::vector<Case> cases = {
      {"csr blank", [&] { return CSR(""); }, StatusCode::INVALID_ARGUMENT,
       "endpointId may not be blank"},
      {"store blank", [&] { return Store("", {}); }, StatusCode::INVALID_ARGUMENT,
       "endpointId may not be blank"},
      {"reload blank", [&] { return ReloadCall(""); }, StatusCode::INVALID_ARGUMENT,
       "id may not be blank"},
      {"workload blank",
       [&] {
         grpc::ClientContext cc;
         ::corvane::ReloadWorkloadRequest req;
         ::corvane::ReloadWorkloadResponse resp;
         return client_->ReloadWorkload(&cc, req, &resp);
       },
       StatusCode::INVALID_ARGUMENT, "id may not be blank"},
      {"csr unknown", [&] { return CSR("nope"); }, StatusCode::NOT_FOUND, "endpoint not found"},
      {"store unknown", [&] { return Store("nope", {}); }, StatusCode::NOT_FOUND,
       "endpoint not found"},
      {"reload unknown", [&] { return ReloadCall("nope"); }, StatusCode::NOT_FOUND,
       "endpoint not found"},
      {"csr without x509 data", [&] { return CSR("e3"); }, StatusCode::INTERNAL,
       "failed validating endpoint: x509 certificate not found"},
      {"check",
       [&] {
         grpc::ClientContext cc;
         ::corvane::RequestByEndpointID req;
         req.set_id("e1");
         ::corvane::EndpointHealthReportsResponse resp;
         return client_->Check(&cc, req, &resp);
       },
       StatusCode::UNIMPLEMENTED, "method Check not implemented"},
  };
  for (const auto& c : cases) {
    auto st = c.call();
    EXPECT_EQ(st.error_code(), c.code) << c.what << ": " << st.error_message();
    EXPECT_EQ(st.error_message(), c.message) << c.what;
  }
  // The socket is the owner's alone.
  struct stat sb {};
  ASSERT_EQ(::stat(socket_.c_str(), &sb), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only the permissions to
  // compare.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// A NotFound that concerns the whole configuration must not reach the caller as NOT_FOUND, which
// is the answer for an unknown endpoint. It becomes INTERNAL, with the IPC server's code and text
// kept in the message.
TEST_F(ReloadServerTest, FetchFailureIsInternal) {
  StartServer();
  // The IPC server answers NotFound "configuration not found". Its threads
  // read the fake's configuration under its lock.
  agent_->Locked([&] { agent_->config.reset(); });
  auto st = CSR("e1");
  EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(),
            "failed retrieving endpoint: rpc error: code = NotFound desc = configuration not found");
  EXPECT_NE(log_->String().find("failed fetching endpoint"), std::string::npos) << log_->String();
}

// Two concurrent requests make one key in the user's software key storage,
// and both requests carry it; a later request reuses it; the chain issued
// for it is stored in the user's store.
TEST_F(ReloadServerTest, OneKeyPerEndpointAndTheChainIsStored) {
  // Atomic because the factory runs on a generation's thread while the test thread reads the
  // count.
  std::atomic<int> generated{0};
  StartServer({WithCreateSigner([&](const base::Context& ctx, const ::corvane::Endpoint& e) {
    generated++;
    // Holds the first generation open long enough for the second request to arrive while it runs.
    // Without the pause, the second request could find a finished signer, and the sharing of a
    // running generation would go untested.
    std::this_thread::sleep_for(300ms);
    // The configuration sets neither of these: the server itself puts the user key scope into the
    // context and the user store into the endpoint before it calls the factory.
    auto scope = cryptoutil::KeyScopeFromContext(ctx);
    EXPECT_TRUE(scope.second);
    EXPECT_EQ(scope.first, "user");
    EXPECT_EQ(e.certificate_info().store(), ::corvane::USER_STORE);
    return cryptoutil::CreateSigner(ctx, e);
  })});
  std::string a, b;
  grpc::Status sa, sb;
  std::thread ta([&] { sa = CSR("e1", &a); });
  std::thread tb([&] { sb = CSR("e1", &b); });
  ta.join();
  tb.join();
  ASSERT_TRUE(sa.ok()) << sa.error_message();
  ASSERT_TRUE(sb.ok()) << sb.error_message();
  EXPECT_EQ(generated.load(), 1);
  std::string ka = VerifiedKey(a, "a"), kb = VerifiedKey(b, "b");
  EXPECT_FALSE(ka.empty());
  EXPECT_EQ(ka, kb);
  // This request comes after the generation has ended, so it covers the other path: the kept
  // signer is checked against the key storage and used again, and the count stays at 1.
  std::string c;
  ASSERT_TRUE(CSR("e1", &c).ok());
  EXPECT_EQ(VerifiedKey(c, "c"), ka);
  EXPECT_EQ(generated.load(), 1);

  auto text = OpenSSL({"req", "-inform", "DER", "-in", (dir_ / "a.csr.der").string(), "-noout",
                       "-text"});
  EXPECT_NE(text.out.find("Subject: CN = web.example.com"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("DNS:web.example.com"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("IP Address:10.0.0.7"), std::string::npos) << text.out;

  // Issue a chain for the request with openssl and store it.
  fs::path pki = dir_ / "pki";
  fs::create_directories(pki);
  auto P = [&](const char* f) { return (pki / f).string(); };
  // A throwaway root with its own unencrypted key. It is valid for 3 days and the leaf for 2, so
  // the leaf lies within its issuer's lifetime.
  ASSERT_EQ(OpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", P("root.key"), "-out", P("root.pem"), "-subj",
                     "/CN=Reload Test Root", "-days", "3"})
                .exitCode,
            0);
  // The server returns the request as DER, while the signing command below reads PEM by default,
  // hence the conversion.
  ASSERT_EQ(OpenSSL({"req", "-inform", "DER", "-in", (dir_ / "a.csr.der").string(), "-out",
                     P("leaf.csr")})
                .exitCode,
            0);
  // The leaf takes its public key from the request, which ties it to the endpoint's key in the
  // storage. The request's alternative names are not copied without a further option, which does
  // no harm here, as only the key and the exact bytes matter.
  ASSERT_EQ(OpenSSL({"x509", "-req", "-in", P("leaf.csr"), "-CA", P("root.pem"), "-CAkey",
                     P("root.key"), "-CAcreateserial", "-days", "2", "-out", P("leaf.pem")})
                .exitCode,
            0);
  ASSERT_EQ(OpenSSL({"x509", "-in", P("leaf.pem"), "-outform", "DER", "-out", P("leaf.der")})
                .exitCode,
            0);
  std::string leaf = Slurp(P("leaf.der"));
  auto st = Store("e1", {leaf});
  ASSERT_TRUE(st.ok()) << st.error_message() << "\n" << log_->String();

  // The user's store now gives the chain back for the endpoint's key.
  auto back = platformkms::New(base::Background(), cryptoutil::CertificateStoreURI(&agent_->config->endpoints(0)));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Read through a KMS opened for this check, not through store_, so the certificate must really
  // be in the user's store and not just in an object the server shares with the test.
  auto loaded = (*back)->LoadCertificate(
      {.Name = cryptoutil::CertificateStoreURI(&agent_->config->endpoints(0))});
  (void)(*back)->Close();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(std::string(loaded->Raw.begin(), loaded->Raw.end()), leaf);

  // Garbage and an empty chain fail without touching the store.
  st = Store("e1", {"not a certificate"});
  EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The parser's own text after it is left open.
  EXPECT_EQ(st.error_message().rfind("failed parsing certificate chain: ", 0), 0u)
      << st.error_message();
  // An empty chain gets through parsing, as there is nothing to parse, and is refused only when it
  // is written; hence the different prefix.
  st = Store("e1", {});
  EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message().rfind("failed writing certificate chain: ", 0), 0u)
      << st.error_message();
}

TEST_F(ReloadServerTest, SlowAndFailedGenerations) {
  std::atomic<int> calls{0};
  base::Event release;
  // The event by value: the generation may still be returning from its
  // wait when the test ends, and a copy holds the event's state.
  StartServer({WithGenerationWait(500ms),
               WithCreateSigner([&calls, release](const base::Context& ctx,
                                                  const ::corvane::Endpoint& e)
                                    -> base::Result<std::shared_ptr<keys::Signer>> {
                 // The first call fails at once, and later ones block until the test sets the
                 // event. This lets the test decide how long the second generation lasts.
                 int n = ++calls;
                 if (n == 1) return base::New("no entropy today");
                 release.Wait();
                 return cryptoutil::CreateSigner(ctx, e);
               })});
  // A failed generation is not kept: the next call tries again.
  auto st = CSR("e2");
  EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "failed generating endpoint signer: no entropy today");
  // A generation longer than the wait answers "in progress" ...
  st = CSR("e2");
  EXPECT_EQ(st.error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "key generation is in progress");
  EXPECT_EQ(calls.load(), 2);
  // ... and a caller whose own deadline runs out first keeps DeadlineExceeded.
  st = CSR("e2", nullptr, 200ms);
  // The client's 200 ms end before the server's 500 ms wait, so the client's own deadline decides
  // the code. With a timeout above 500 ms this would be FAILED_PRECONDITION again.
  EXPECT_EQ(st.error_code(), StatusCode::DEADLINE_EXCEEDED) << st.error_message();
  // Once the generation is done, the request comes at once.
  release.Set();
  std::string der;
  auto start = std::chrono::steady_clock::now();
  // Setting the event only lets the factory go on; the key must still be made. A call may
  // therefore meet \"in progress\" again, and the loop retries up to 50 times with 50 ms between.
  for (int i = 0; i < 50; ++i) {
    st = CSR("e2", &der);
    if (st.ok()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(VerifiedKey(der, "e2").empty());
  // The timed-out call and all retries waited on the generation that was already running. A third
  // count would mean that a caller who gave up had discarded it.
  EXPECT_EQ(calls.load(), 2);
}

// Lines of /proc/self/maps: a thread that ended but was never joined keeps
// its stack mapped (it no longer shows in /proc/self/task).
size_t Mappings() {
  std::ifstream in("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Counts the threads that are still running. It complements Mappings, which also notices those
// that ended without being joined.
size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// An endpoint whose key keeps failing starts a generation per call; the
// finished ones are joined rather than kept until the server ends.
TEST_F(ReloadServerTest, FailingGenerationsLeaveNoThreadsBehind) {
  std::atomic<int> calls{0};
  StartServer({WithCreateSigner([&](const base::Context&, const ::corvane::Endpoint&)
                                    -> base::Result<std::shared_ptr<keys::Signer>> {
    ++calls;
    return base::New("no entropy today");
  })});
  // Twenty calls first, so that threads and memory the process sets up on early use are already in
  // the baseline and not counted as growth.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(CSR("e2").error_code(), StatusCode::INTERNAL);
  size_t maps = Mappings(), threads = Threads();
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) {
    auto st = CSR("e2");
    ASSERT_EQ(st.error_code(), StatusCode::INTERNAL) << st.error_message();
  }
  EXPECT_EQ(calls.load(), 20 + kRounds);
  // The limit is 300 / 4 = 75 new lines. If each round left an unjoined thread, its stack would
  // add at least one mapping per round, around 300 or more, so the limit separates a leak from
  // ordinary variation.
  EXPECT_LT(Mappings(), maps + kRounds / 4) << "finished generations are kept";
  EXPECT_LT(Threads(), threads + 10);
}

// A kept signer whose key file was damaged (or removed) since is made
// again at the next request, so that the request's certificate can be
// stored; a kept key still on disk is reused, and a key that is not a
// store key is not looked up.
TEST_F(ReloadServerTest, AKeyNoLongerStoredIsMadeAgain) {
  std::atomic<int> generated{0};
  StartServer({WithCreateSigner([&](const base::Context& ctx, const ::corvane::Endpoint& e) {
    generated++;
    return cryptoutil::CreateSigner(ctx, e);
  })});
  std::string a, b, c, d;
  ASSERT_TRUE(CSR("e1", &a).ok());
  ASSERT_TRUE(CSR("e1", &b).ok());
  EXPECT_EQ(generated.load(), 1);
  EXPECT_EQ(VerifiedKey(a, "a"), VerifiedKey(b, "b"));

  const fs::path keys = dir_ / "localappdata" / "kestrilon-platform" / "keys" /
                        "Microsoft Software Key Storage Provider";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(keys))
    if (e.path().extension() == ".key") files.push_back(e.path());
  // Exactly one key file must exist, because the steps below damage files[0] and a folder's
  // listing has no fixed order.
  ASSERT_EQ(files.size(), 1u);
  // Cutting the file in half leaves it present but unreadable as a key, so a check that merely
  // looked for the file would wrongly keep the old signer.
  fs::resize_file(files[0], fs::file_size(files[0]) / 2);
  auto st = CSR("e1", &c);
  ASSERT_TRUE(st.ok()) << st.error_message() << log_->String();
  EXPECT_EQ(generated.load(), 2);
  EXPECT_NE(VerifiedKey(c, "c"), VerifiedKey(a, "a"));
  EXPECT_NE(log_->String().find("the endpoint key is no longer in the key storage; making a new one"),
            std::string::npos)
      << log_->String();

  // The remade key was written under the same file name: removing this path loses the current key,
  // which is why the next request brings the count to 3.
  fs::remove(files[0]);
  ASSERT_TRUE(CSR("e1", &d).ok());
  EXPECT_EQ(generated.load(), 3);
  EXPECT_NE(VerifiedKey(d, "d"), VerifiedKey(c, "c"));

  // An in-memory key has nothing in the key storage to lose.
  ASSERT_TRUE(CSR("e2").ok());
  ASSERT_TRUE(CSR("e2").ok());
  // The two requests for e2 add one generation, not two: the first makes the key, and the second
  // reuses it although no file for it exists.
  EXPECT_EQ(generated.load(), 4);
}

TEST_F(ReloadServerTest, KeySettingsChangeGivesANewKey) {
  std::atomic<int> calls{0};
  StartServer({WithCreateSigner([&](const base::Context& ctx, const ::corvane::Endpoint& e) {
    ++calls;
    return cryptoutil::CreateSigner(ctx, e);
  })});
  std::string a, b;
  auto first = CSR("e2", &a);
  ASSERT_TRUE(first.ok()) << first.error_message();
  // The change is made on a copy and only the pointer is swapped under the lock. The IPC server's
  // threads may still be reading the old configuration, which therefore must not be edited in
  // place.
  auto cfg = std::make_shared<::corvane::Configuration>(*agent_->config);
  // Index 1 is e2, by the order in SetUp. The id stays the same and only the key type changes, so
  // a slot chosen by id alone would return the old P-256 key.
  cfg->mutable_endpoints(1)->mutable_key_info()->set_type(::corvane::ECDSA_P384);
  {
    std::lock_guard lock(agent_->mu);
    agent_->config = cfg;
  }
  auto second = CSR("e2", &b);
  ASSERT_TRUE(second.ok()) << second.error_message();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_NE(VerifiedKey(a, "a"), VerifiedKey(b, "b"));
}

TEST_F(ReloadServerTest, ReloadsAndTheirErrors) {
  std::vector<std::string> reloaded;
  std::mutex mu;
  // Set by the test thread and read on the server's threads; it picks the outcome of the next
  // reload. The list of names is guarded by the mutex for the same reason.
  std::atomic<int> mode{0};
  StartServer({WithReload([&](const base::Context& ctx, const ::corvane::Endpoint& e) -> base::Error {
    {
      std::lock_guard lock(mu);
      reloaded.push_back(e.name());
    }
    switch (mode.load()) {
      // %w keeps the platform error inside the new one, so the server can recognise it and answer
      // UNIMPLEMENTED while the message keeps the added text.
      case 1: return base::Errorf("error reloading %q: %w", e.name(), platform::ErrUnimplemented);
      case 2: {
        // A time limit of the reload's own.
        auto [c, cancel] = base::WithTimeout(ctx, 50ms);
        (void)c.Sleep(5s);
        // The inner context has expired after 50 ms, but the caller's 60 s have not. The server
        // must tell the two apart: a limit of the reload's own is INTERNAL with the method's name
        // in front, not DEADLINE_EXCEEDED.
        auto err = base::Errorf("error reloading %q: %w", e.name(), c.Err());
        cancel();
        return err;
      }
      case 3: return base::New("plain failure");
      // Returns early only if the caller's deadline reaches this context; otherwise it sleeps for
      // the full 30 s, which the time check at the end would notice.
      case 4: (void)ctx.Sleep(30s); return ctx.Err();
      default: return {};
    }
  })});
  EXPECT_TRUE(ReloadCall("e1").ok());
  {
    grpc::ClientContext cc;
    ::corvane::ReloadWorkloadRequest req;
    req.set_workload_id("w1");
    ::corvane::ReloadWorkloadResponse resp;
    auto st = client_->ReloadWorkload(&cc, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    grpc::ClientContext cc2;
    req.set_workload_id("w-missing");
    st = client_->ReloadWorkload(&cc2, req, &resp);
    EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(st.error_message(), "failed retrieving workload: rpc error: code = NotFound desc = "
                                  "workload \"w-missing\" not found");
  }
  {
    std::lock_guard lock(mu);
    // A workload goes through the same reload function as an endpoint, carrying the workload's
    // name. The missing workload is absent from the list because its lookup failed before any
    // reload.
    EXPECT_EQ(reloaded, (std::vector<std::string>{"web", "workload-one"}));
  }
  mode = 1;
  auto st = ReloadCall("e1");
  EXPECT_EQ(st.error_code(), StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "error reloading \"web\": platform: unimplemented");
  mode = 2;
  st = ReloadCall("e1");
  EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message().rfind("/corvane.EndpointReloader/Reload: ", 0), 0u)
      << st.error_message();
  EXPECT_NE(st.error_message().find("context deadline exceeded"), std::string::npos);
  mode = 3;
  st = ReloadCall("e1");
  EXPECT_EQ(st.error_code(), StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "plain failure");
  mode = 4;
  auto start = std::chrono::steady_clock::now();
  st = ReloadCall("e1", 300ms);
  EXPECT_EQ(st.error_code(), StatusCode::DEADLINE_EXCEEDED) << st.error_message();
  // The caller's deadline also ended the reload in the server.
  StopServer();
  // Stopping the server waits for the running call. A reload that ignored the 300 ms deadline
  // would hold it for about 30 s, beyond the 20 s allowed here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// A method this platform lacks is Unimplemented, with the method named: the
// agent then does not retry it.
TEST_F(ReloadServerTest, AMethodThisPlatformLacksIsUnimplemented) {
  StartServer();
  auto cfg = std::make_shared<::corvane::Configuration>(*agent_->config);
  // Index 0 is e1. No WithReload option is given, so the call goes through the default reload
  // operation and its choice by method.
  cfg->mutable_endpoints(0)->mutable_reload_info()->set_method(::corvane::DBUS);
  {
    std::lock_guard lock(agent_->mu);
    agent_->config = cfg;
  }
  auto st = ReloadCall("e1");
  EXPECT_EQ(st.error_code(), StatusCode::UNIMPLEMENTED) << st.error_message();
  EXPECT_EQ(st.error_message(), "reload method DBUS is not supported on this platform");
}

// e1 has no reload settings at all, so its method reads as the schema's default value. That counts
// as success, not as an error or an unsupported method.
TEST_F(ReloadServerTest, DefaultReloadOfAnUnspecifiedMethodDoesNothing) {
  StartServer();
  auto st = ReloadCall("e1");
  EXPECT_TRUE(st.ok()) << st.error_message();
}

TEST_F(ReloadServerTest, ServeRetriesUntilTheAddressCanBeBound) {
  // A folder in the socket's place cannot be cleaned up; Serve retries.
  socket_ = (dir_ / "blocked.sock").string();
  fs::create_directories(socket_);
  log_ = std::make_shared<slog::BufferWriter>();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Serve is started by hand because StartServer requires the socket to answer within 5 s, which
  // it cannot do while the folder is in the way. The short back-off gives waits between 10 ms and
  // 150 ms: 20 ms less half, up to 100 ms plus half.
  std::thread t([&, c = ctx] {
    Serve(c, ipcClient_, store_, socket_,
          {WithLogger(slog::Logger(slog::NewTextHandler(log_, {.no_color = true}))),
           WithBackoff({.initial = 20ms, .randomization = 0.5, .multiplier = 1.5, .max = 100ms})});
  });
  // The folder may be removed only after a failure was logged; otherwise the first attempt could
  // succeed and no retry would be tested.
  for (int i = 0; i < 500 && log_->String().find("failed cleaning up existing socket") ==
                                 std::string::npos;
       ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(log_->String().find("failed cleaning up existing socket"), std::string::npos);
  fs::remove(socket_);
  (void)connserve::testing::WaitListening(socket_, 5s);
  auto ch = localsocket::NewClient(socket_, grpc::InsecureChannelCredentials());
  ASSERT_TRUE(ch.ok());
  client_ = corvane::NewEndpointReloaderClient(*ch);
  // A blank id is refused without the agent or the key storage, so this answer shows just that the
  // server now listens at the address.
  auto st = CSR("");
  EXPECT_EQ(st.error_code(), StatusCode::INVALID_ARGUMENT);
  // The thread uses the fixture's members through references, so it must end before the test does.
  cancel();
  t.join();
}

// Python's gRPC, with stubs generated from the schema files, against the
// server: a request whose CSR openssl verifies, and a refusal.
TEST_F(ReloadServerTest, PythonGRPCClient) {
  StartServer();
  fs::path stubs = dir_ / "py";
  fs::create_directories(stubs);
  std::vector<std::string> protoc = {KLEV_PROTOC, (std::string("-I") + KLEV_SOURCE_DIR + "/src/rpc/proto"),
                                     "--python_out=" + stubs.string(),
                                     "--grpc_python_out=" + stubs.string(),
                                     std::string("--plugin=protoc-gen-grpc_python=") +
                                         KLEV_GRPC_PYTHON_PLUGIN};
  // protoc writes stubs only for the files named on its command line, and the Python modules
  // import those of their dependencies, so the imported schemas are listed too.
  for (const char* f : {"buf/validate/validate.proto", "pagination/pagination.proto",
                        "inventory/platforms.proto", "inventory/inventory.proto",
                        "corvane/config.proto", "corvane/corvane.proto", "corvane/admin.proto",
                        "corvane/ipc.proto", "memslog/memslog.proto"})
    protoc.push_back(f);
  auto gen = tpmtest::Run(protoc);
  ASSERT_TRUE(gen.ok() && gen->exitCode == 0) << (gen.ok() ? gen->out : gen.error().Message());
  auto call = [&](const std::string& method, const std::string& req) {
    auto r = tpmtest::Run({"/usr/bin/python3", (std::string(KLEV_SOURCE_DIR) + "/src/internal/reloadsrv/testdata/reload_client.py"),
                           stubs.string(), socket_, method, req});
    EXPECT_TRUE(r.ok());
    // With exceptions turned off, bad output gives a discarded value, which the next line reports
    // together with the text the client printed.
    auto j = nlohmann::json::parse(r.ok() ? r->out : "", nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << (r.ok() ? r->out : "");
    return j;
  };
  auto ok = call("CreateCertificateRequest", R"({"endpoint_id": "e2"})");
  ASSERT_EQ(ok.value("code", ""), "OK") << ok.dump();
  std::string b64 = ok["resp"]["csr"];
  // The client prints the request's bytes as base64. That alphabet has no single quote, so the
  // text can stand between quotes in the shell command.
  auto der = tpmtest::Run({"sh", "-c", "printf %s '" + b64 + "' | base64 -d"});
  ASSERT_TRUE(der.ok());
  EXPECT_FALSE(VerifiedKey(der->out, "py").empty());
  auto refused = call("StoreCertificate", R"({"endpoint_id": ""})");
  EXPECT_EQ(refused.value("code", ""), "INVALID_ARGUMENT");
  EXPECT_EQ(refused.value("details", ""), "endpointId may not be blank");
}

TEST(Backoff, SequenceWithASeededSource) {
  struct Case {
    double draw;
    std::vector<double> want_ms;
  };
  // With a randomization of 0.5 the wait is interval × (0.5 + draw). For the second interval, 750
  // ms, a draw of 0.5 gives 750, a draw of 0 gives 375 and a draw just below 1 gives 1125. The
  // interval itself grows by 1.5 whatever the draw was.
  for (const Case& c : std::vector<Case>{
           {0.5, {500, 750, 1125, 1687.5, 2531.25}},
           {0.0, {250, 375, 562.5}},
           {1.0 - 1e-12, {750, 1125, 1687.5}}
       }) {
    BackoffState b({}, [&] { return c.draw; });
    for (double want : c.want_ms) {
      double got = std::chrono::duration<double, std::milli>(b.Next()).count();
      EXPECT_NEAR(got, want, 0.01);
    }
    // After a reset the next wait is drawn from the initial 500 ms again, so it must equal the
    // first one of the sequence.
    b.Reset();
    double first = std::chrono::duration<double, std::milli>(b.Next()).count();
    EXPECT_NEAR(first, c.want_ms[0], 0.01);
  }
  // The interval stops at 60 s: the waits stay within 30 s .. 90 s.
  std::mt19937_64 engine(42);
  BackoffState b({}, [&] { return std::uniform_real_distribution<double>(0, 1)(engine); });
  // The interval reaches its limit after 12 steps: 500 ms × 1.5^11 is about 43 s, and the next
  // step would give about 65 s and is cut to 60 s. Forty draws are therefore well past the growth.
  for (int i = 0; i < 40; ++i) (void)b.Next();
  for (int i = 0; i < 20; ++i) {
    auto w = b.Next();
    EXPECT_GE(w, 30s);
    EXPECT_LE(w, 90s);
  }
}

}  // namespace
}  // namespace klev::reloadsrv
