// The session helper through the klev-agent executable, as the service
// runs it: a socketpair as standard input and output, gRPC over the
// test's end. Every folder the helper may touch is in the test's folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "corvane/ipc.grpc.pb.h"
#include "internal/platform/certstore/certstore.h"
#include "internal/platform/registry/registry.h"
#include "pkg/config/managed.h"
#include "internal/testenv/paths.h"

// Each test spawns the agent executable with one end of a socketpair as descriptors 0 and 1, then
// drives it as a gRPC client over the other end. The fixture keeps the child's pid, its
// environment and the path of its captured standard error; a test starts the child, makes its
// calls, lets the channel go out of scope, waits for the exit code and only then reads the
// records. Most of the proof lies in the order of those records, with the sweep or its skipping
// before serving and serving before the exit. Where a configuration is needed, an in-process IPC
// server on a Unix socket in the test's folder supplies it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace klev::certstore;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string, so a caller may poll for a record before
// the helper has written anything.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The service's IPC server as the helper sees it: the configuration, and
// how many times it was asked for it.
class ConfigurationDouble final : public ::corvane::AgentIPC::Service {
 public:
  explicit ConfigurationDouble(::corvane::Configuration cfg) : cfg_(std::move(cfg)) {}
  grpc::Status GetConfiguration(grpc::ServerContext*, const ::corvane::GetConfigurationRequest*,
                                ::corvane::Configuration* resp) override {
    // gRPC runs this handler on its own threads while the test thread reads the count, hence the
    // atomic.
    ++calls;
    *resp = cfg_;
    return grpc::Status::OK;
  }
  std::atomic<int> calls{0};

 private:
  ::corvane::Configuration cfg_;
};

// A self-signed P-256 certificate that expired an hour ago, DER.
std::vector<uint8_t> ExpiredCertificate(const std::string& cn) {
  // The certificate is built in place: the subject name is a pointer into it, so adding the CN
  // entry changes the certificate directly, and using that same name as issuer makes it
  // self-signed.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  // The offsets are seconds from now: valid from 7200 s (two hours) ago until 3600 s (one hour)
  // ago, so the certificate is already expired whenever the test runs.
  X509_gmtime_adj(X509_getm_notBefore(x), -7200);
  X509_gmtime_adj(X509_getm_notAfter(x), -3600);
  X509_set_pubkey(x, key);
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it.
  X509_sign(x, key, EVP_sha256());
  // A null pointer makes i2d_X509 allocate the buffer itself, which is why it is released with
  // OPENSSL_free once the bytes are copied out.
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// The DER certificates of the user's personal store.
std::vector<std::vector<uint8_t>> UserStore() {
  std::vector<std::vector<uint8_t>> out;
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"My");
  // A store that does not open gives the same empty list as a store without certificates.
  if (!s) return out;
  PCCERT_CONTEXT c = nullptr;
  // The previous context goes back into the enumeration on each turn and the loop frees none
  // itself; the null that ends the loop leaves nothing held when the store is closed.
  while ((c = CertEnumCertificatesInStore(s, c)) != nullptr)
    out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  CertCloseStore(s, 0);
  return out;
}

// The output of a command line (no shell words in it) and its exit status.
std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string out;
  // Standard error is merged into the pipe, so messages that a tool prints there can be matched as
  // well as its normal output.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  // The status is -1 when the command did not exit by itself, for example when a signal ended it,
  // so it cannot be taken for a real exit code.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// One folder, one environment and at most one live child per test. pid_ is positive only while
// there is a child that has not been reaped; Wait and TearDown both rely on that.
class SessionHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep parallel runs and neighbouring tests apart; the removal
    // below clears what an earlier process with the same pid may have left.
    dir_ = fs::path(::testing::TempDir()) /
           ("session-helper-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    env_ = {{"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_CONFIG_DIRS", (dir_ / "cd").string()},
            {"PROGRAMDATA", (dir_ / "pd").string()},
            {"LOCALAPPDATA", (dir_ / "lad").string()},
            {"APPDATA", (dir_ / "ad").string()},
            {"KLEV_AGENT_PATH", (dir_ / "agent").string()},
            {"HOME", dir_.string()},
            // Error records stay out of the machine's journal.
            {"KLEV_AGENT_IGNORE_PLATFORM_LOGGER", "true"}};
    // The managed-settings key that installing the service writes, with no
    // values: a release build refuses to start when it cannot read it.
    auto registry = klev::registry::Registry::New(
        {.machine = dir_ / "pd" / "kestrilon-platform" / "registry",
         .user = dir_ / "lad" / "kestrilon-platform" / "registry"});
    // The registry's two roots lie under the same pd and lad folders that env_ hands the child as
    // PROGRAMDATA and LOCALAPPDATA. Change one side and the other must follow, or the helper looks
    // for the key elsewhere.
    auto key = registry->CreateKey(klev::registry::Hive::kCurrentUser,
                                   klev::config::kUserKeyPath, klev::registry::kSetValue);
    ASSERT_TRUE(key.ok()) << key.error().Message();
    key->Close();
  }
  void TearDown() override {
    // The guard matters beyond tidiness: kill with a pid of -1 signals every process the user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // Starts the helper with one end of a socketpair as descriptors 0 and 1;
  // returns the test's end.
  int Start(std::vector<std::string> args) {
    int sv[2];
    // Both descriptors close on exec, and only the dup2 copies at 0 and 1 survive in the child. If
    // the child also inherited the test's end, closing it here would never show up there as the
    // end of the stream.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    args.insert(args.begin(), {KLEV_AGENT, "session-helper"});
    std::map<std::string, std::string> env;
    // The inherited environment goes into a map first and env_ is laid over it, so each name
    // appears once and the test's folders win. The split is at the first equals sign: "A=b=c"
    // becomes A with the value "b=c".
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env_) env[k] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    // These arrays point into the strings of args and envs, so they are filled only after both
    // vectors have reached their final size; growing either later could leave the pointers
    // dangling.
    std::vector<char*> cargv, cenv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    errPath_ = dir_ / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    // The file is truncated at each start, so a test that starts the helper several times reads
    // only the latest run's messages.
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    // The parent's copy of the child's end is closed next, whether or not the spawn worked. With
    // the helper as its only holder, the helper's exit reads as end of stream on the test's end.
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    if (rc != 0) {
      ::close(sv[0]);
      return -1;
    }
    // The caller now owns this descriptor and must either close it or give it to a channel, which
    // then closes it.
    return sv[0];
  }

  // The exit code, or -1 when the helper is still running after the limit.
  int Wait(std::chrono::seconds limit) {
    // Polls without blocking every 50 ms, so that a helper that hangs fails the test instead of
    // stalling it. After a timeout pid_ stays set and TearDown kills the child.
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the pid may be reused by an unrelated process, so it is forgotten here and
        // TearDown sends it nothing.
        pid_ = -1;
        // A child ended by a signal also gives -1, so a crash cannot pass for a clean exit.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  fs::path dir_, errPath_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
};

// With no IPC server behind --ipc the helper must still come up: it gives up on the configuration,
// skips the sweep, serves, and exits with 0 when the stream closes.
TEST_F(SessionHelperTest, ServesOverTheStreamWithoutIPCAndEndsWhenTheServiceCloses) {
  auto started = Clock::now();
  int fd = Start({"--ipc", (dir_ / "nobody-listens.sock").string(), "--team", "blue",
                  "--attestation-ca-url", "https://attestation.example", "--log-dir",
                  (dir_ / "logs").string(), "--kms", "kms:backend=softkms"});
  ASSERT_GE(fd, 0);
  {
    auto channel = grpc::CreateInsecureChannelFromFd("session-helper", fd);
    auto stub = ::corvane::EndpointReloader::NewStub(channel);
    // The sweep waits about ten seconds for a configuration first; the
    // call waits in the stream meanwhile.
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    ::corvane::RequestByEndpointID req;
    req.set_id("endpoint");
    ::corvane::EndpointHealthReportsResponse resp;
    grpc::Status s = stub->Check(&cc, req, &resp);
    auto answered = Clock::now() - started;
    // Answered by the server over the stream, not a transport failure.
    EXPECT_NE(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
    // Any other status will do, even an error about the unknown endpoint, because it can only have
    // come from the server's own answer.
    EXPECT_NE(s.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << s.error_message();
    // The clock started before the spawn, and nine seconds leaves some slack under the wait of
    // about ten. A faster answer would mean that serving had begun before the sweep gave up.
    EXPECT_GE(answered, std::chrono::seconds(9));
  }
  // The channel owned the descriptor; its end closes the stream.
  EXPECT_EQ(Wait(std::chrono::seconds(60)), 0);
  std::string err = ReadFile(errPath_);
  size_t skip = err.find("skipping endpoint certificate sweep: no configuration available");
  size_t serving = err.find("serving the service's user-scope requests");
  size_t exiting = err.find("session helper exiting");
  // Both positions are checked on their own because npos is the largest size_t: with the serving
  // record absent, the order check below would still hold.
  EXPECT_NE(skip, std::string::npos) << err;
  EXPECT_NE(serving, std::string::npos) << err;
  EXPECT_LT(skip, serving) << err;
  ASSERT_NE(exiting, std::string::npos) << err;
  // The search starts at the exit record, so an empty error field in an earlier record cannot
  // satisfy it.
  EXPECT_NE(err.find("error=\"\"", exiting), std::string::npos) << err;
  // The same records in the user unit's file in the log folder.
  std::string file = ReadFile(dir_ / "logs" / "klev-agent-user.log");
  EXPECT_NE(file.find("build info"), std::string::npos) << file;
  EXPECT_NE(file.find("skipping endpoint certificate sweep: no configuration available"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("session helper exiting"), std::string::npos) << file;
}

// The common name and both alternative names set here are looked for again in the signing request
// that comes back, which shows that the helper fetched the configuration and used it.
TEST_F(SessionHelperTest, SweepsThenAnswersCertificateRequestsFromTheServicesConfiguration) {
  ::corvane::Configuration cfg;
  auto* e = cfg.add_endpoints();
  e->set_id("e1");
  e->set_name("web");
  e->mutable_certificate_info()->set_type(::corvane::X509);
  e->mutable_key_info()->set_protection(::corvane::NONE);
  e->mutable_key_info()->set_type(::corvane::ECDSA_P256);
  e->mutable_x509_certificate()->set_common_name("web.example.com");
  e->mutable_x509_certificate()->add_sans("web.example.com");
  e->mutable_x509_certificate()->add_sans("10.0.0.7");
  ConfigurationDouble ipc(cfg);
  std::string socket = (dir_ / "ipc.sock").string();
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
  builder.RegisterService(&ipc);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server);

  int fd = Start({"--ipc", socket, "--team", "blue", "--attestation-ca-url",
                  "https://attestation.example", "--log-dir", (dir_ / "logs").string(), "--kms",
                  "kms:backend=softkms", "--log-level", "debug"});
  ASSERT_GE(fd, 0);
  std::string csr;
  {
    auto channel = grpc::CreateInsecureChannelFromFd("session-helper", fd);
    auto stub = ::corvane::EndpointReloader::NewStub(channel);
    // The key is made in the background; until it is there the call is
    // answered with "in progress".
    grpc::Status s;
    auto end = Clock::now() + std::chrono::seconds(60);
    // Only FAILED_PRECONDITION, the "in progress" answer, is retried, every 200 ms for up to 60 s;
    // success or any other status ends the loop at once and is judged after it. The client context
    // is made inside the loop because gRPC allows one call per context.
    do {
      grpc::ClientContext cc;
      cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      ::corvane::CreateCertificateRequestRequest req;
      req.set_endpoint_id("e1");
      ::corvane::CreateCertificateRequestResponse resp;
      s = stub->CreateCertificateRequest(&cc, req, &resp);
      if (s.ok()) csr = resp.csr();
      if (s.error_code() != grpc::StatusCode::FAILED_PRECONDITION) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (Clock::now() < end);
    ASSERT_TRUE(s.ok()) << s.error_code() << ": " << s.error_message();
  }
  EXPECT_EQ(Wait(std::chrono::seconds(60)), 0);
  // The IPC server outlives the helper on purpose, since the helper asks it for the configuration
  // while handling requests too.
  server->Shutdown();
  EXPECT_GE(ipc.calls.load(), 2);  // the sweep's and the request's

  fs::path der = dir_ / "request.der";
  {
    // The request is DER, so it is written in binary mode and unchanged for openssl to parse.
    std::ofstream out(der, std::ios::binary);
    out << csr;
  }
  // The -verify option checks the request's signature against the public key inside it, so the
  // helper must have signed with the matching private key.
  auto [rc, text] = Shell("openssl req -inform DER -in " + der.string() + " -verify -noout -subject");
  EXPECT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_NE(text.find("CN = web.example.com"), std::string::npos) << text;
  auto [rc2, sans] = Shell("openssl req -inform DER -in " + der.string() + " -noout -text");
  EXPECT_EQ(rc2, 0) << sans;
  EXPECT_NE(sans.find("DNS:web.example.com"), std::string::npos) << sans;
  EXPECT_NE(sans.find("IP Address:10.0.0.7"), std::string::npos) << sans;

  // The configuration came at once: no skip record, the sweep done before
  // serving.
  std::string err = ReadFile(errPath_);
  EXPECT_EQ(err.find("skipping endpoint certificate sweep: no configuration available"),
            std::string::npos)
      << err;
  size_t swept = err.find("completed endpoint certificate sweep");
  size_t serving = err.find("serving the service's user-scope requests");
  ASSERT_NE(swept, std::string::npos) << err;
  ASSERT_NE(serving, std::string::npos) << err;
  EXPECT_LT(swept, serving) << err;
  EXPECT_NE(err.find("endpoints=1", swept), std::string::npos) << err;
}

// The user's store as the helper's credential store reaches it, planted by
// this process through the same store layer: an expired certificate of a
// software-key endpoint is gone before the first call is served.
TEST_F(SessionHelperTest, SweepsAnExpiredCertificateOutOfTheUserStoreBeforeServing) {
  // The store layer reads the folder once per process; only this test
  // uses it here.
  ::setenv("LOCALAPPDATA", env_["LOCALAPPDATA"].c_str(), 1);
  ::setenv("PROGRAMDATA", env_["PROGRAMDATA"].c_str(), 1);
  // Both folders must exist before this process opens the store, as it plants the certificate
  // before any helper has run.
  fs::create_directories(env_["LOCALAPPDATA"]);
  fs::create_directories(env_["PROGRAMDATA"]);
  {
    std::vector<uint8_t> der = ExpiredCertificate("web.example.com");
    HCERTSTORE s =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"My");
    ASSERT_NE(s, nullptr);
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                    static_cast<uint32_t>(der.size()));
    ASSERT_NE(c, nullptr);
    PCCERT_CONTEXT stored = nullptr;
    // The key information is set on the context the store hands back, not on c, so that it belongs
    // to the stored certificate.
    ASSERT_TRUE(CertAddCertificateContextToStore(s, c, CERT_STORE_ADD_ALWAYS, &stored));
    // The key container carries the name of endpoint e1, "web", and the certificate's common name
    // is that endpoint's as well.
    std::u16string container = u"web", provider = u"Microsoft Software Key Storage Provider";
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = container.data();
    info.pwszProvName = provider.data();
    ASSERT_TRUE(CertSetCertificateContextProperty(stored, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    CertFreeCertificateContext(stored);
    CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
  }
  // Proves that the certificate was planted and can be read back; without this, the zero expected
  // later could hold for a store that never had anything in it.
  ASSERT_EQ(UserStore().size(), 1u);

  ::corvane::Configuration cfg;
  // Two endpoints that differ in key protection: e1 needs none, e2 is hardware attested. The sweep
  // record must then count one endpoint, not two.
  for (auto [id, name, protection] :
       {std::tuple{"e1", "web", ::corvane::NONE},
        std::tuple{"e2", "vpn", ::corvane::HARDWARE_ATTESTED}}) {
    auto* e = cfg.add_endpoints();
    e->set_id(id);
    e->set_name(name);
    e->mutable_certificate_info()->set_type(::corvane::X509);
    e->mutable_key_info()->set_protection(protection);
    e->mutable_key_info()->set_type(::corvane::ECDSA_P256);
    e->mutable_x509_certificate()->set_common_name(std::string(name) + ".example.com");
  }
  ConfigurationDouble ipc(cfg);
  std::string socket = (dir_ / "ipc.sock").string();
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
  builder.RegisterService(&ipc);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server);

  int fd = Start({"--ipc", socket, "--team", "blue", "--attestation-ca-url",
                  "https://attestation.example", "--log-dir", (dir_ / "logs").string(), "--kms",
                  "kms:backend=capi"});
  ASSERT_GE(fd, 0);
  // 99 is a count the store cannot have here, so the check for zero fails unless the store was
  // really read after the call.
  size_t leftAtFirstCall = 99;
  {
    auto channel = grpc::CreateInsecureChannelFromFd("session-helper", fd);
    auto stub = ::corvane::EndpointReloader::NewStub(channel);
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    ::corvane::RequestByEndpointID req;
    req.set_id("e1");
    ::corvane::EndpointHealthReportsResponse resp;
    grpc::Status st = stub->Check(&cc, req, &resp);
    EXPECT_NE(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
    // Read while the channel is still open: the helper has answered but has not been told to exit,
    // so an empty store is the work of the sweep and not of the shutdown.
    leftAtFirstCall = UserStore().size();
  }
  EXPECT_EQ(Wait(std::chrono::seconds(60)), 0);
  server->Shutdown();
  EXPECT_EQ(leftAtFirstCall, 0u);
  std::string err = ReadFile(errPath_);
  size_t swept = err.find("completed endpoint certificate sweep");
  size_t serving = err.find("serving the service's user-scope requests");
  ASSERT_NE(swept, std::string::npos) << err;
  EXPECT_LT(swept, serving) << err;
  // Only the software-key endpoint is swept here.
  EXPECT_NE(err.find("endpoints=1 deleted=1", swept), std::string::npos) << err;
}

// A termination signal ends the root context: the server stops and the
// helper ends with success while the service still holds its end.
TEST_F(SessionHelperTest, ATerminationSignalEndsTheHelperWithSuccess) {
  // An empty configuration is still an answer, so the helper has nothing to wait for and soon gets
  // to serving.
  ConfigurationDouble ipc({});
  std::string socket = (dir_ / "ipc.sock").string();
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
  builder.RegisterService(&ipc);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  int fd = Start({"--ipc", socket, "--team", "blue", "--attestation-ca-url",
                  "https://attestation.example", "--log-dir", (dir_ / "logs").string(), "--kms",
                  "kms:backend=softkms"});
  ASSERT_GE(fd, 0);
  auto end = Clock::now() + std::chrono::seconds(60);
  // The signal must reach a helper that is already serving, so the test polls standard error for
  // that record, for at most 60 s, before sending it.
  while (Clock::now() < end &&
         ReadFile(errPath_).find("serving the service's user-scope requests") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(ReadFile(errPath_).find("serving the service's user-scope requests"),
            std::string::npos);
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  // The test's end is still open at this point, so the exit can only come from the signal and not
  // from the end of the stream.
  EXPECT_EQ(Wait(std::chrono::seconds(60)), 0) << ReadFile(errPath_);
  ::close(fd);
  server->Shutdown();
  std::string err = ReadFile(errPath_);
  size_t exiting = err.find("session helper exiting");
  ASSERT_NE(exiting, std::string::npos) << err;
  EXPECT_NE(err.find("error=\"\"", exiting), std::string::npos) << err;
}

TEST_F(SessionHelperTest, RequiredFlagsInOrder) {
  // Each case satisfies one more flag than the one before and expects the next to be named. The
  // first leaves --team out as well, yet only --ipc is reported, which fixes the order. An empty
  // value counts as missing, and the registry key from SetUp has no values that could preset
  // --team.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--ipc", ""}, "Error: flag --ipc is required\n"},
      {{"--ipc", "x"}, "Error: flag --team is required\n"},
      {{"--ipc", "x", "--team", "blue", "--attestation-ca-url", ""},
       "Error: flag --attestation-ca-url is required\n"},
      {{"--ipc", "x", "--team", "blue", "--attestation-ca-url", "https://a", "--log-dir", ""},
       "Error: flag --log-dir is required\n"},
  };
  for (const auto& c : cases) {
    int fd = Start(c.args);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Wait(std::chrono::seconds(30)), 2);
    // Nothing reached the stream: the message went to standard error.
    char buf[64];
    // The helper has exited and the parent's copy of its end is closed, so the read cannot block;
    // 0 means end of stream with no byte before it.
    EXPECT_EQ(::read(fd, buf, sizeof buf), 0);
    ::close(fd);
    // An exact comparison, so an additional line such as a log record or usage text would fail it
    // too.
    EXPECT_EQ(ReadFile(errPath_), c.err);
  }
}

}  // namespace
