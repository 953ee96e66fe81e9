#include "internal/cli/internal/command/doctor/doctor.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "crypto/pemutil/pemutil.h"
#include "internal/cli/internal/command/doctor/internal.h"
#include "internal/cli/internal/report/report.h"
#include "internal/platform/certstore/certstore.h"
#include "internal/platform/certstore/testing.h"
#include "internal/platform/kms/kms.h"
#include "internal/testenv/shell.h"
#include "testing/cpp/doubles.h"

namespace klev::doctor {
namespace doctor_test {
namespace {

namespace fs = std::filesystem;

std::string Shell(const std::string& command) { return testenv::ShellOutput(command); }

std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void Write(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary);
  f << data;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/klev-doctor-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }
  std::string operator/(const std::string& name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

// A scripted AgentIPC service: configuration, ping, sign and renew answers.
class Agent final : public ::corvane::AgentIPC::Service {
 public:
  ::corvane::Configuration configuration;
  std::map<std::string, std::string> signatures;  // by endpoint id
  std::map<std::string, grpc::Status> renew_errors;

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  grpc::Status Ping(grpc::ServerContext*, const ::corvane::PingRequest*,
                    ::corvane::PingResponse*) override {
    Record("Ping");
    return grpc::Status::OK;
  }
  grpc::Status GetConfiguration(grpc::ServerContext*, const ::corvane::GetConfigurationRequest*,
                                ::corvane::Configuration* out) override {
    Record("GetConfiguration");
    std::lock_guard lock(mu_);
    *out = configuration;
    return grpc::Status::OK;
  }
  grpc::Status Sign(grpc::ServerContext*, const ::corvane::SignRequest* req,
                    ::corvane::SignResponse* out) override {
    Record("Sign:" + req->endpoint_id() + ":" + req->message());
    std::lock_guard lock(mu_);
    out->set_signature(signatures[req->endpoint_id()]);
    return grpc::Status::OK;
  }
  grpc::Status RenewEndpoint(grpc::ServerContext*, const ::corvane::RenewEndpointRequest* req,
                             ::corvane::RenewEndpointResponse*) override {
    Record("RenewEndpoint:" + req->endpoint_id());
    auto it = renew_errors.find(req->endpoint_id());
    if (it != renew_errors.end()) return it->second;
    return grpc::Status::OK;
  }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class AgentServer {
 public:
  explicit AgentServer(Agent* agent) {
    socket_ = dir_ / "ipc.sock";
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket_, grpc::InsecureServerCredentials());
    builder.RegisterService(agent);
    server_ = builder.BuildAndStart();
  }
  ~AgentServer() { server_->Shutdown(); }
  const std::string& socket() const { return socket_; }

 private:
  TempDir dir_;
  std::string socket_;
  std::unique_ptr<grpc::Server> server_;
};

::corvane::Endpoint Endpoint(const std::string& id, const std::string& file,
                             ::corvane::CertType type = ::corvane::X509, bool hardware = false) {
  ::corvane::Endpoint e;
  e.set_id(id);
  e.set_name("name-" + id);
  e.mutable_certificate_info()->set_type(type);
  e.mutable_certificate_info()->set_crt_file(file);
  if (hardware) e.mutable_key_info()->set_protection(::corvane::HARDWARE_ATTESTED);
  return e;
}

// A key and a self-signed certificate by the openssl command line.
void MakeKeyAndCert(const TempDir& d, const std::string& name, const std::string& algorithm) {
  std::string key = d / (name + ".key"), crt = d / (name + ".crt");
  Shell("openssl genpkey " + algorithm + " -out " + key + " 2>/dev/null");
  Shell("openssl req -x509 -new -key " + key + " -subj /CN=" + name + " -days 2 -out " + crt +
        " 2>/dev/null");
}

TEST(FrameworkTest, ClassifiesRunsInOrderAndWritesBothForms) {
  int detailCalls = 0;
  std::vector<std::string> order;
  std::vector<check> checks = {
      {.name = "Zeta passes",
       .key = "zeta",
       .fn = [&](const base::Context&) { order.push_back("zeta"); return base::Error(); },
       .detail = [&](const base::Context&) { ++detailCalls; return std::string("all <good> & fine"); }},
      {.name = "Alpha skips",
       .key = "alpha",
       .fn =
           [&](const base::Context&) {
             order.push_back("alpha");
             return base::Errorf("wrapped: %w", newSkipError("nothing to do"));
           },
       .detail = [&](const base::Context&) { ++detailCalls; return std::string("never"); }},
      {.name = "Mid fails",
       .key = "mid",
       .fn =
           [&](const base::Context&) {
             order.push_back("mid");
             return base::Join(base::New("first"), base::New("second"));
           }},
      {.name = "Off",
       .key = "off",
       .fn = [&](const base::Context&) { order.push_back("off"); return base::Error(); },
       .disabled = [] { return true; }},
  };
  auto json = encodeChecks(base::Background(), checks);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(order, (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_EQ(detailCalls, 1);
  EXPECT_EQ(*json,
            "{\n"
            "\t\"alpha\": {\n\t\t\"State\": \"SKIP\",\n\t\t\"Description\": \"wrapped: nothing to do\"\n\t},\n"
            "\t\"mid\": {\n\t\t\"State\": \"FAIL\",\n\t\t\"Description\": \"first\\nsecond\"\n\t},\n"
            "\t\"zeta\": {\n\t\t\"State\": \"PASS\",\n\t\t\"Description\": \"all \\u003cgood\\u003e \\u0026 fine\"\n\t}\n"
            "}\n");

  colorize::Colors colors{.bold = [](std::string_view s) { return "<b>" + std::string(s); },
                          .red = [](std::string_view s) { return "<red>" + std::string(s) + "</>"; },
                          .green = [](std::string_view s) { return "<green>" + std::string(s) + "</>"; },
                          .grey = [](std::string_view s) { return "<grey>" + std::string(s); }};
  auto table = printChecks(base::Background(), checks, colors);
  ASSERT_TRUE(table.ok());
  EXPECT_NE(table->find("CHECK"), std::string::npos) << *table;
  EXPECT_NE(table->find("DESCRIPTION"), std::string::npos) << *table;
  EXPECT_NE(table->find("<green>PASS</>"), std::string::npos) << *table;
  EXPECT_NE(table->find("<red>FAIL</>"), std::string::npos) << *table;
  EXPECT_EQ(table->find("<grey>"), std::string::npos) << "SKIP stays plain:\n" << *table;
  EXPECT_EQ(table->find("Off"), std::string::npos) << *table;
  // Joined errors take one line each inside the cell.
  size_t first = table->find("first"), second = table->find("second");
  ASSERT_NE(second, std::string::npos);
  EXPECT_NE(table->substr(first, second - first).find('\n'), std::string::npos) << *table;
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    // Colour sequences here are plain text; count columns without them.
    for (auto tag : {"<green>", "<red>", "</>"})
      for (size_t at; (at = line.find(tag)) != std::string::npos;) line.erase(at, strlen(tag));
    EXPECT_LE(report::Width(line), 80) << line;
  }
  auto plain = printChecks(base::Background(), checks, {});
  EXPECT_EQ(plain->find("<green>"), std::string::npos) << *plain;
  EXPECT_EQ(plain->find("<red>"), std::string::npos) << *plain;
}

// The agent's signature over "Hello World!" as the openssl command line
// makes it for each key kind.
struct SignCase {
  std::string name, genpkey, sign;  // sign: openssl arguments with KEY, MSG, SIG
  std::string want;                 // empty: passes; else the description's start
};

class EndpointChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<AgentServer>(&agent);
    Write(dir / "msg", kSignTestText);
  }
  void Configure(std::vector<::corvane::Endpoint> endpoints) {
    agent.configuration.clear_endpoints();
    for (auto& e : endpoints) *agent.configuration.add_endpoints() = std::move(e);
  }
  entry Run(const check& c) { return runCheck(base::Background(), c); }
  std::vector<std::string> Signs() {
    std::vector<std::string> out;
    for (const auto& c : agent.Calls())
      if (c.rfind("Sign:", 0) == 0 || c.rfind("RenewEndpoint:", 0) == 0) out.push_back(c);
    return out;
  }

  TempDir dir;
  Agent agent;
  std::unique_ptr<AgentServer> server;
};

TEST_F(EndpointChecksTest, SignVerifiesEachKeyKindByItsRule) {
  const std::vector<SignCase> cases = {
      {"p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256",
       "dgst -sha256 -sign KEY -out SIG MSG", ""},
      {"p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384",
       "dgst -sha384 -sign KEY -out SIG MSG", ""},
      {"p521", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521",
       "dgst -sha512 -sign KEY -out SIG MSG", ""},
      // A P-384 key signing a SHA-256 digest is not what the rule asks.
      {"p384-wrong-hash", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384",
       "dgst -sha256 -sign KEY -out SIG MSG",
       "signature for \"name-p384-wrong-hash\" does not verify against its certificate: ECDSA "
       "signature verification failed"},
      {"rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:3072", "dgst -sha256 -sign KEY -out SIG MSG",
       ""},
      {"rsa-pss", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048",
       "dgst -sha256 -sigopt rsa_padding_mode:pss -sign KEY -out SIG MSG",
       "signature for \"name-rsa-pss\" does not verify against its certificate: RSA signature "
       "verification failed: "},
      {"ed25519", "-algorithm ED25519", "pkeyutl -sign -rawin -inkey KEY -in MSG -out SIG", ""},
      {"k256", "-algorithm EC -pkeyopt ec_paramgen_curve:secp256k1",
       "dgst -sha256 -sign KEY -out SIG MSG",
       "signature for \"name-k256\" does not verify against its certificate: elliptic curve "
       "secp256k1 is not supported"},
  };
  for (const auto& c : cases) {
    MakeKeyAndCert(dir, c.name, c.genpkey);
    std::string cmd = c.sign;
    auto put = [&](const std::string& from, const std::string& to) {
      cmd.replace(cmd.find(from), from.size(), to);
    };
    put("KEY", dir / (c.name + ".key"));
    put("SIG", dir / (c.name + ".sig"));
    put("MSG", dir / "msg");
    Shell("openssl " + cmd);
    agent.signatures[c.name] = Read(dir / (c.name + ".sig"));
    ASSERT_FALSE(agent.signatures[c.name].empty()) << c.name;
    Configure({Endpoint(c.name, dir / (c.name + ".crt"), ::corvane::X509, true)});
    entry e = Run(newSignCheck(server->socket(), {}));
    if (c.want.empty()) {
      EXPECT_EQ(e.State, "PASS") << c.name << ": " << e.Description;
      EXPECT_EQ(e.Description, "") << c.name;
    } else {
      EXPECT_EQ(e.State, "FAIL") << c.name;
      EXPECT_EQ(e.Description.rfind(c.want, 0), 0u) << c.name << ": " << e.Description;
    }
  }
  // Only hardware-attested keys are asked, with the test text.
  auto signs = Signs();
  ASSERT_EQ(signs.size(), cases.size());
  EXPECT_EQ(signs[0], "Sign:p256:Hello World!");
}

TEST_F(EndpointChecksTest, SignAsksOnlyHardwareAttestedKeysAndSkipsDisabledOnes) {
  MakeKeyAndCert(dir, "soft", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  MakeKeyAndCert(dir, "hw", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  Configure({Endpoint("soft", dir / "soft.crt"), Endpoint("hw", dir / "hw.crt", ::corvane::X509, true)});
  state::State st;
  st.DisableEndpoint("hw");
  EXPECT_EQ(Run(newSignCheck(server->socket(), st)).State, "PASS");
  EXPECT_TRUE(Signs().empty());
  // An empty signature never passes.
  EXPECT_EQ(Run(newSignCheck(server->socket(), {})).State, "FAIL");
  EXPECT_EQ(Signs(), (std::vector<std::string>{"Sign:hw:Hello World!"}));
}

TEST_F(EndpointChecksTest, CertificatesChecksEveryWindow) {
  // An X.509 certificate that ended yesterday, by Python's cryptography.
  Shell("/usr/bin/python3 - " + dir / "old.crt" + R"( <<'PY'
import datetime, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
k = ec.generate_private_key(ec.SECP256R1())
n = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "old")])
now = datetime.datetime.now(datetime.timezone.utc)
c = (x509.CertificateBuilder().subject_name(n).issuer_name(n).public_key(k.public_key())
     .serial_number(7).not_valid_before(now - datetime.timedelta(days=3))
     .not_valid_after(now - datetime.timedelta(days=1)).sign(k, hashes.SHA256()))
open(sys.argv[1], "wb").write(c.public_bytes(serialization.Encoding.PEM))
PY)");
  MakeKeyAndCert(dir, "good", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  // SSH: a CA, a forever certificate, an expired one and a plain key.
  Shell("ssh-keygen -q -t ed25519 -N '' -f " + dir / "ca" + " >/dev/null 2>&1");
  Shell("ssh-keygen -q -t ecdsa -N '' -f " + dir / "host" + " >/dev/null 2>&1");
  Shell("ssh-keygen -q -s " + dir / "ca" + " -h -I host -n host.test -V always:forever " +
        dir / "host.pub" + " >/dev/null 2>&1");
  Shell("cp " + dir / "host-cert.pub" + " " + dir / "forever-cert.pub");
  Shell("ssh-keygen -q -s " + dir / "ca" + " -I user -n alice -V 20200101:20200102 " +
        dir / "host.pub" + " >/dev/null 2>&1");
  ASSERT_NE(Read(dir / "forever-cert.pub").find("cert-v01"), std::string::npos);

  struct Case {
    std::vector<::corvane::Endpoint> endpoints;
    std::string state, description;
  } cases[] = {
      {{}, "PASS", ""},
      {{Endpoint("good", dir / "good.crt"), Endpoint("forever", dir / "forever-cert.pub", ::corvane::SSH_HOST)},
       "PASS", ""},
      {{Endpoint("good", dir / "good.crt"), Endpoint("old", dir / "old.crt")},
       "FAIL", "certificate for 'name-old' not valid"},
      {{Endpoint("expired", dir / "host-cert.pub", ::corvane::SSH_USER)},
       "FAIL", "certificate for 'name-expired' not valid"},
      {{Endpoint("plain", dir / "host.pub", ::corvane::SSH_USER)},
       "FAIL", "ssh key for 'name-plain' is not a certificate"},
      // Other kinds are left out.
      {{Endpoint("other", dir / "missing", ::corvane::CertType(0))}, "PASS", ""},
  };
  for (const auto& c : cases) {
    Configure(c.endpoints);
    entry e = Run(newCertificateCheck(server->socket(), {}));
    EXPECT_EQ(e.State, c.state) << e.Description;
    EXPECT_EQ(e.Description, c.description);
  }
}

TEST_F(EndpointChecksTest, RenewStopsAtTheFirstFailure) {
  Configure({Endpoint("e1", ""), Endpoint("e2", ""), Endpoint("e3", "")});
  agent.renew_errors["e2"] = grpc::Status(grpc::StatusCode::INTERNAL, "the CA refused");
  check renew = newRenewCertificateCheck(server->socket(), {}, true);
  ASSERT_FALSE(renew.disabled());
  entry e = Run(renew);
  EXPECT_EQ(e.State, "FAIL");
  EXPECT_NE(e.Description.find("the CA refused"), std::string::npos) << e.Description;
  EXPECT_EQ(Signs(), (std::vector<std::string>{"RenewEndpoint:e1", "RenewEndpoint:e2"}));
  EXPECT_TRUE(newRenewCertificateCheck(server->socket(), {}, false).disabled());
}

TEST_F(EndpointChecksTest, AStoppedAgentConsidersNoEndpoint) {
  Configure({Endpoint("e1", dir / "missing", ::corvane::X509, true)});
  state::State st;
  st.IsStopped = true;
  for (const auto& c : {newRenewCertificateCheck(server->socket(), st, true),
                        newCertificateCheck(server->socket(), st), newSignCheck(server->socket(), st)}) {
    entry e = Run(c);
    EXPECT_EQ(e.State, "PASS") << c.key << ": " << e.Description;
    EXPECT_EQ(e.Description, "") << c.key;
  }
  EXPECT_TRUE(Signs().empty());
}

TEST_F(EndpointChecksTest, EndpointPublicKeyNamesWhatIsWrong) {
  Shell("ssh-keygen -q -t ed25519 -N '' -f " + dir / "k" + " >/dev/null 2>&1");
  Write(dir / "bad.pem", "not pem");
  struct Case {
    ::corvane::Endpoint endpoint;
    std::string want;
  } cases[] = {
      {Endpoint("a", dir / "none.crt"), "failed reading the certificate for \"name-a\": "},
      {Endpoint("b", dir / "k.pub", ::corvane::SSH_HOST), "ssh key for \"name-b\" is not a certificate"},
      {Endpoint("c", dir / "bad.pem", ::corvane::SSH_USER), "failed parsing the certificate for \"name-c\": "},
      {Endpoint("d", "", ::corvane::CertType(0)),
       "unexpected certificate type \"CERT_TYPE_UNSPECIFIED\" for \"name-d\""},
  };
  for (const auto& c : cases) {
    auto key = endpointPublicKey(c.endpoint);
    ASSERT_FALSE(key.ok()) << c.want;
    EXPECT_EQ(key.error().Message().rfind(c.want, 0), 0u) << key.error().Message();
  }
}

TEST(ProxyTest, ChoosesByTheEnvironment) {
  struct Case {
    std::string https_proxy, https_proxy_lower, no_proxy, target, want;
  } cases[] = {
      {"", "", "", "web.example.com:443", ""},
      {"http://proxy:3128", "", "", "web.example.com:443", "http://proxy:3128"},
      {"proxy:3128", "", "", "web.example.com:443", "http://proxy:3128"},
      {"", "http://lower:1", "", "web.example.com:443", "http://lower:1"},
      {"http://upper:1", "http://lower:1", "", "web.example.com:443", "http://upper:1"},
      {"http://p:1", "", "example.com", "web.example.com:443", ""},
      {"http://p:1", "", ".example.com", "example.com:443", ""},
      {"http://p:1", "", "other.com, example.org", "web.example.com:443", "http://p:1"},
      {"http://p:1", "", "web.example.com:8443", "web.example.com:443", "http://p:1"},
      {"http://p:1", "", "web.example.com:443", "web.example.com:443", ""},
      {"http://p:1", "", "*", "web.example.com:443", ""},
      {"http://p:1", "", "10.0.0.0/8", "10.1.2.3:443", ""},
      {"http://p:1", "", "10.0.0.0/8", "11.1.2.3:443", "http://p:1"},
      {"http://p:1", "", "192.0.2.7", "192.0.2.7:443", ""},
      {"http://p:1", "", "", "localhost:443", ""},
      {"http://p:1", "", "", "127.0.0.2:443", ""},
      {"http://p:1", "", "", "[::1]:443", ""},
  };
  for (const auto& c : cases) {
    auto set = [](const char* name, const std::string& v) {
      if (v.empty()) unsetenv(name); else setenv(name, v.c_str(), 1);
    };
    set("HTTPS_PROXY", c.https_proxy);
    set("https_proxy", c.https_proxy_lower);
    set("NO_PROXY", c.no_proxy);
    unsetenv("no_proxy");
    auto got = proxyForTarget(c.target);
    ASSERT_TRUE(got.ok()) << c.target;
    EXPECT_EQ(*got, c.want) << c.https_proxy << " " << c.no_proxy << " " << c.target;
  }
  for (auto v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY"}) unsetenv(v);
  EXPECT_EQ(redactProxy("http://u:secret@proxy:3128"), "http://u:xxxxx@proxy:3128");
  EXPECT_EQ(redactProxy("http://u@proxy:3128"), "http://u@proxy:3128");
  EXPECT_EQ(redactProxy("http://proxy:3128"), "http://proxy:3128");
}

// A process started with the shell, stopped at the end.
class Process {
 public:
  explicit Process(const std::string& command) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
      _exit(127);
    }
  }
  ~Process() {
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

// Waits until the file exists (a server's ready mark).
bool WaitFor(const fs::path& p) {
  for (int i = 0; i < 300; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Python peers on port 443 of their own loopback addresses: HTTPS servers
// answering HEAD with a chosen status and logging each request, a gRPC TLS
// server, a silent TCP listener, and a CONNECT proxy with Basic
// authentication that maps test host names to those servers.
constexpr const char* kPeers = R"PY(
import base64, concurrent.futures, http.server, os, socket, ssl, sys, threading
import grpc
d = sys.argv[1]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(d + "/server.crt", d + "/server.key")
def https(addr, status):
    class H(http.server.BaseHTTPRequestHandler):
        def do_HEAD(self):
            with open(d + "/requests-" + addr, "a") as f:
                f.write(self.command + " " + self.path + "\n")
            self.send_response(status)
            if status == 302:
                self.send_header("Location", "https://" + addr + "/elsewhere")
            self.send_header("Content-Length", "0")
            self.end_headers()
        def log_message(self, *a): pass
    s = http.server.ThreadingHTTPServer((addr, 443), H)
    s.socket = ctx.wrap_socket(s.socket, server_side=True)
    threading.Thread(target=s.serve_forever, daemon=True).start()
https("127.0.66.1", 404)
https("127.0.66.2", 500)
https("127.0.66.3", 302)
g = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=2))
g.add_secure_port("127.0.66.4:443", grpc.ssl_server_credentials(
    [(open(d + "/server.key", "rb").read(), open(d + "/server.crt", "rb").read())]))
g.start()
silent = socket.socket(); silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
silent.bind(("127.0.66.5", 443)); silent.listen(8)
names = {"web.doctor.test": "127.0.66.1", "telemetry.doctor.test": "127.0.66.4"}
want = "Basic " + base64.b64encode(b"u:s3cret").decode()
class P(http.server.BaseHTTPRequestHandler):
    def do_CONNECT(self):
        host, port = self.path.rsplit(":", 1)
        with open(d + "/proxy-log", "a") as f:
            f.write(self.path + "\n")
        if self.headers.get("Proxy-Authorization") != want:
            self.send_response(407); self.send_header("Content-Length", "0"); self.end_headers(); return
        up = socket.create_connection((names.get(host, host), int(port)))
        self.send_response(200); self.end_headers()
        c = self.connection
        def pump(a, b):
            try:
                while True:
                    data = a.recv(65536)
                    if not data: break
                    b.sendall(data)
            except OSError: pass
            finally:
                try: b.shutdown(socket.SHUT_WR)
                except OSError: pass
        t = threading.Thread(target=pump, args=(up, c), daemon=True); t.start()
        pump(c, up); t.join()
    def log_message(self, *a): pass
p = http.server.ThreadingHTTPServer(("127.0.66.6", 0), P)
threading.Thread(target=p.serve_forever, daemon=True).start()
open(d + "/proxy-port", "w").write(str(p.server_address[1]))
open(d + "/ready", "w").write("1")
threading.Event().wait()
)PY";

class NetworkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    if (geteuid() != 0) return;
    const TempDir& d = *dir_;
    Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=test-ca "
          "-days 2 -keyout " + d / "ca.key" + " -out " + d / "ca.crt" + " 2>/dev/null");
    Write(d / "san.ext",
          "subjectAltName=IP:127.0.66.1,IP:127.0.66.2,IP:127.0.66.3,IP:127.0.66.4,IP:127.0.66.5,"
          "DNS:web.doctor.test,DNS:telemetry.doctor.test\n");
    Shell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=server "
          "-keyout " + d / "server.key" + " -out " + d / "server.csr" + " 2>/dev/null");
    Shell("openssl x509 -req -in " + d / "server.csr" + " -CA " + d / "ca.crt" + " -CAkey " +
          d / "ca.key" + " -set_serial 2 -days 2 -extfile " + d / "san.ext" + " -out " +
          d / "server.crt" + " 2>/dev/null");
    Write(d / "peers.py", kPeers);
    peers_ = new Process("exec /usr/bin/python3 " + d / "peers.py" + " " + d.path().string() +
                         " 2>" + d / "peers.err");
    ready_ = WaitFor(d.path() / "ready");
    setenv("SSL_CERT_FILE", (d / "ca.crt").c_str(), 1);
    setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", (d / "ca.crt").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete peers_;
    delete dir_;
    unsetenv("SSL_CERT_FILE");
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the peers listen on port 443";
    ASSERT_TRUE(ready_) << Read(dir_->path() / "peers.err");
    for (auto v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) unsetenv(v);
  }
  static std::string Proxy(const std::string& credentials) {
    return "http://" + credentials + "@127.0.66.6:" + Read(dir_->path() / "proxy-port");
  }

  static TempDir* dir_;
  static Process* peers_;
  static bool ready_;
};
TempDir* NetworkTest::dir_ = nullptr;
Process* NetworkTest::peers_ = nullptr;
bool NetworkTest::ready_ = false;

TEST_F(NetworkTest, AnyHTTPSAnswerPassesWithOneRequestAndNoRedirect) {
  for (const char* addr : {"127.0.66.1", "127.0.66.2", "127.0.66.3"}) {
    check c = newTLSConnectivityCheck("web", "net-web", std::string(addr) + ":443", "X",
                                      httpConnectivityCheck);
    entry e = runCheck(base::Background(), c);
    EXPECT_EQ(e.State, "PASS") << addr << ": " << e.Description;
    EXPECT_EQ(e.Description, "");
    EXPECT_EQ(Read(dir_->path() / (std::string("requests-") + addr)), "HEAD /\n") << addr;
  }
}

TEST_F(NetworkTest, HTTPSThroughTheProxyNamesItWithoutThePassword) {
  setenv("HTTPS_PROXY", Proxy("u:s3cret").c_str(), 1);
  check c = newTLSConnectivityCheck("web", "net-web", "web.doctor.test:443", "X",
                                    httpConnectivityCheck);
  entry e = runCheck(base::Background(), c);
  EXPECT_EQ(e.State, "PASS") << e.Description;
  EXPECT_EQ(e.Description, "through proxy " + Proxy("u:xxxxx"));
  EXPECT_NE(Read(dir_->path() / "proxy-log").find("web.doctor.test:443"), std::string::npos);

  // A refused proxy fails, and the password stays out of the text.
  setenv("HTTPS_PROXY", Proxy("u:wrong").c_str(), 1);
  e = runCheck(base::Background(), c);
  EXPECT_EQ(e.State, "FAIL");
  EXPECT_EQ(e.Description.rfind("failed reaching web.doctor.test:443 over HTTPS: ", 0), 0u)
      << e.Description;
  EXPECT_EQ(e.Description.find("wrong"), std::string::npos) << e.Description;

  // NO_PROXY: no proxy, and a name that does not resolve fails.
  setenv("HTTPS_PROXY", Proxy("u:s3cret").c_str(), 1);
  setenv("NO_PROXY", "doctor.test", 1);
  EXPECT_EQ(c.detail(base::Background()), "");
}

TEST_F(NetworkTest, GRPCBecomesReadyDirectlyAndThroughTheProxy) {
  EXPECT_EQ(grpcConnectivityCheck(base::Background(), "127.0.66.4:443").Message(), "<nil>");
  setenv("HTTPS_PROXY", Proxy("u:s3cret").c_str(), 1);
  check c = newTLSConnectivityCheck("t", "net-telemetry", "telemetry.doctor.test:443", "X",
                                    grpcConnectivityCheck);
  entry e = runCheck(base::Background(), c);
  EXPECT_EQ(e.State, "PASS") << e.Description;
  EXPECT_EQ(e.Description, "through proxy " + Proxy("u:xxxxx"));
}

TEST_F(NetworkTest, UnansweredTargetsFailOnTheDeadline) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
  auto start = std::chrono::steady_clock::now();
  base::Error err = grpcConnectivityCheck(ctx, "127.0.66.5:443");
  EXPECT_EQ(err.Message(), "failed connecting to 127.0.66.5:443 over gRPC: context deadline exceeded");
  err = httpConnectivityCheck(ctx, "127.0.66.5:443");
  EXPECT_EQ(err.Message().rfind("failed reaching 127.0.66.5:443 over HTTPS: ", 0), 0u) << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  cancel();
  // A target the build does not name is skipped, naming its setting.
  check unset = newTLSConnectivityCheck("w", "net-web", "", "KLEV_AGENT_DASHBOARD_HOST",
                                        httpConnectivityCheck);
  entry e = runCheck(base::Background(), unset);
  EXPECT_EQ(e.State, "SKIP");
  EXPECT_EQ(e.Description,
            "no target host: this build names none and KLEV_AGENT_DASHBOARD_HOST is not set");
  struct Case {
    std::string target, fingerprint, description;
  } cases[] = {
      {"", "00", "no target host: this build names none and KLEV_AGENT_CONTROL_PLANE_HOST is not set"},
      {"127.0.66.5:443", "",
       "no pinned root: this build names none and KLEV_AGENT_CONTROL_PLANE_FINGERPRINT is not set"},
  };
  for (const Case& c : cases) {
    e = runCheck(base::Background(), newControlConnectivityCheck(c.target, c.fingerprint));
    EXPECT_EQ(e.State, "SKIP") << c.description;
    EXPECT_EQ(e.Description, c.description);
  }
}

TEST(DoublesTest, ControlPlaneAndAuthoritiesAgainstTheDoubles) {
  auto suite = doubles::Suite::Start({.only = {"mgmt", "ca"}});
  ASSERT_TRUE(suite.ok()) << suite.error().Message();
  const auto& info = (*suite)->Info();
  std::string mgmt = info["mgmt"]["address"], mgmtFP = info["mgmt"]["fingerprint"];
  std::string caURL = info["ca"]["url"], caFP = info["ca"]["fingerprint"];

  entry e = runCheck(base::Background(), newControlConnectivityCheck(mgmt, mgmtFP));
  EXPECT_EQ(e.State, "PASS") << e.Description;
  e = runCheck(base::Background(), newControlConnectivityCheck(mgmt, caFP));
  EXPECT_EQ(e.State, "FAIL");
  EXPECT_EQ(e.Description, "error verifying certificate: SHA256 fingerprint does not match");

  Agent agent;
  AgentServer server(&agent);
  e = runCheck(base::Background(), newAuthoritiesCheck(server.socket()));
  EXPECT_EQ(e.State, "PASS") << e.Description;
  auto* ca = agent.configuration.add_certificate_authorities();
  ca->set_url(caURL);
  ca->set_fingerprint(caFP);
  e = runCheck(base::Background(), newAuthoritiesCheck(server.socket()));
  EXPECT_EQ(e.State, "PASS") << e.Description;
  auto* other = agent.configuration.add_certificate_authorities();
  other->set_url(caURL);
  other->set_fingerprint(mgmtFP);
  e = runCheck(base::Background(), newAuthoritiesCheck(server.socket()));
  EXPECT_EQ(e.State, "FAIL");
  EXPECT_EQ(e.Description.rfind("failed verifying authority \"" + caURL + "\": ", 0), 0u)
      << e.Description;
}

// A certificate store arranged by the test; keys by certificate key URI.
class FakeStore final : public certificateStore {
 public:
  std::map<std::string, std::pair<std::vector<StoreResult>, base::Error>> locations;
  std::map<std::string, std::shared_ptr<keys::Signer>> signers;
  std::vector<std::string> searches;

  std::pair<std::vector<StoreResult>, base::Error> Search(const std::string& location) override {
    searches.push_back(location);
    return locations[location];
  }
  base::Result<std::shared_ptr<keys::Signer>> CreateSigner(const std::string& keyURI) override {
    auto it = signers.find(keyURI);
    if (it == signers.end()) return base::New("key not found");
    return it->second;
  }
};

std::shared_ptr<keys::Signer> LoadKey(const std::string& file) {
  std::string pem = Read(file);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  auto key = keys::PrivateKey::FromEVP(k);
  EVP_PKEY_free(k);
  return key;
}

x509::Certificate LoadCert(const std::string& file) {
  return pemutil::ReadCertificateBundle(file)->front();
}

// The certificate's key URI, its SHA-1 by the openssl command line.
std::string SHA1URI(const x509::Certificate& c, const std::string& location) {
  TempDir d;
  Write(d / "c.der", std::string(c.Raw.begin(), c.Raw.end()));
  std::string sum = Shell("openssl dgst -sha1 -r " + d / "c.der");
  return "kms:sha1=" + sum.substr(0, 40) + ";store=My;store-location=" + location;
}

class CertStoreTest : public EndpointChecksTest {
 protected:
  void SetUp() override {
    EndpointChecksTest::SetUp();
    for (const char* n : {"a", "b", "old"})
      MakeKeyAndCert(dir, n, "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    // "renewed": a later certificate for the key of "old".
    Shell("openssl req -x509 -new -key " + dir / "old.key" + " -subj /CN=old -set_serial 99 -days 2 -out " +
          dir / "renewed.crt" + " 2>/dev/null");
  }
  ::corvane::Endpoint Machine(const std::string& id, const std::string& file,
                              const std::string& crtURI) {
    auto e = Endpoint(id, file, ::corvane::X509, true);
    e.mutable_certificate_info()->set_crt_uri(crtURI);
    return e;
  }
  entry Run(bool system = false) {
    return runCheck(base::Background(),
                    newCertStoreCheck(server->socket(), st,
                                      {.open = [this](const base::Context&)
                                           -> base::Result<std::shared_ptr<certificateStore>> {
                                         return std::static_pointer_cast<certificateStore>(store);
                                       },
                                       .isSystemUser = [system] { return system; }}));
  }
  void Put(const std::string& location, const std::string& name, const std::string& container,
           const std::string& keyFile) {
    auto c = LoadCert(dir / (name + ".crt"));
    store->locations[location].first.push_back({c, container});
    store->signers[SHA1URI(c, location)] = LoadKey(dir / (keyFile + ".key"));
  }

  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  state::State st;
};

TEST_F(CertStoreTest, PassesWhenEveryCertificateIsStoredWithItsKey) {
  Configure({Machine("a", dir / "a.crt", "kms:name=ka"), Endpoint("b", dir / "b.crt")});
  Put("machine", "a", "app-ka", "a");
  Put("user", "b", "app-name-b", "b");
  entry e = Run();
  EXPECT_EQ(e.State, "PASS") << e.Description;
  EXPECT_EQ(store->searches, (std::vector<std::string>{"machine", "user"}));
}

TEST_F(CertStoreTest, FailsNamingWhatIsWrong) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string description;
  } cases[] = {
      {"previous certificate under the container",
       [&] {
         Configure({Machine("old", dir / "renewed.crt", "kms:name=kold")});
         Put("machine", "old", "app-kold", "old");
       },
       "certificate for \"name-old\" in the machine's certificate store is not the one on "
       "disk: store has serial " + LoadCert(dir / "old.crt").SerialNumber->String() +
           ", file has serial 99"},
      {"exact certificate bound to another key",
       [&] {
         Configure({Machine("a", dir / "a.crt", "kms:name=ka")});
         Put("machine", "a", "app-ka", "b");
       },
       "the private key bound to the certificate for \"name-a\" is not the key the certificate "
       "was issued for"},
      {"no name in crt_uri",
       [&] {
         Configure({Machine("old", dir / "renewed.crt", "kms:store=My")});
         Put("machine", "old", "app-", "old");
       },
       "certificate for \"name-old\" is not in the machine's certificate store"},
      {"no certificate file",
       [&] { Configure({Endpoint("b", "")}); },
       "endpoint \"name-b\" does not have a certificate"},
  };
  for (auto& c : cases) {
    store = std::make_shared<FakeStore>();
    c.arrange();
    entry e = Run();
    EXPECT_EQ(e.State, "FAIL") << c.name;
    EXPECT_EQ(e.Description, c.description) << c.name;
  }
}

TEST_F(CertStoreTest, SkipsAndHintsAsTheStoresAllow) {
  const base::Error denied = certstore::SystemErr(certstore::ERROR_ACCESS_DENIED);
  // No X.509 endpoint.
  Configure({Endpoint("s", dir / "x", ::corvane::SSH_HOST)});
  entry e = Run();
  EXPECT_EQ(e.State, "SKIP");
  EXPECT_EQ(e.Description, "no endpoints to verify");

  // The machine store refused, one endpoint and then two.
  Configure({Machine("a", dir / "a.crt", "kms:name=ka")});
  store->locations["machine"] = {{}, base::Errorf("open: %w", denied)};
  e = Run();
  EXPECT_EQ(e.State, "SKIP");
  EXPECT_EQ(e.Description,
            "the machine's certificate store requires root privileges: endpoint \"name-a\" not verified; "
            "re-run the doctor command as root (sudo)");
  store->searches.clear();
  Configure({Machine("a", dir / "a.crt", "kms:name=ka"), Machine("b", dir / "b.crt", "kms:name=kb")});
  e = Run();
  EXPECT_EQ(e.Description,
            "the machine's certificate store requires root privileges: 2 endpoints (name-a, name-b) not "
            "verified; re-run the doctor command as root (sudo)");
  EXPECT_EQ(store->searches, (std::vector<std::string>{"machine"})) << "one search per location";

  // With an endpoint error in the user store the hint comes last; EPERM
  // counts as refused too.
  store->locations["machine"] = {{}, base::ErrnoErr(EPERM)};
  Configure({Machine("a", dir / "a.crt", "kms:name=ka"), Endpoint("b", dir / "b.crt")});
  e = Run();
  EXPECT_EQ(e.State, "FAIL");
  EXPECT_EQ(e.Description,
            "certificate for \"name-b\" is not in the user's certificate store\n"
            "the machine's certificate store requires root privileges: endpoint \"name-a\" not verified; "
            "re-run the doctor command as root (sudo)");

  // Another read failure is a failure of its own.
  store->locations["machine"] = {{}, base::New("disk on fire")};
  Configure({Machine("a", dir / "a.crt", "kms:name=ka")});
  e = Run();
  EXPECT_EQ(e.State, "FAIL");
  EXPECT_EQ(e.Description,
            "failed reading the machine's certificate store: disk on fire (endpoint "
            "\"name-a\" not verified)");

  // Not implemented stops the check at once.
  store->locations["machine"] = {{}, apiv1::NotImplemented()};
  e = Run();
  EXPECT_EQ(e.State, "SKIP");
  EXPECT_EQ(e.Description, "the platform KMS cannot enumerate the certificate store");

  // The system user cannot read user stores.
  Configure({Endpoint("b", dir / "b.crt"), Endpoint("c", dir / "b.crt")});
  e = Run(/*system=*/true);
  EXPECT_EQ(e.State, "SKIP");
  EXPECT_EQ(e.Description,
            "2 endpoint(s) store their certificate in the console user's certificate store, which "
            "is not readable as root");
}

// The certificate-store check over the platform key manager and the
// certificate stores of a temporary folder, as the agent leaves them.
class StandInTest : public EndpointChecksTest {
 protected:
  // A key of the location's key storage and a certificate for it, issued
  // by the openssl command line and stored under the key's name.
  x509::Certificate StoreFor(const std::string& key, const std::string& location, int serial,
                             bool store = true) {
    auto km = platformkms::New(base::Background(), "kms:backend=capi");
    EXPECT_TRUE(km.ok()) << km.error().Message();
    std::string name = "kms:name=" + key + ";store-location=" + location;
    auto pub = (*km)->GetPublicKey({.Name = name});
    if (!pub.ok()) {
      auto created = (*km)->CreateKey({.Name = name});
      EXPECT_TRUE(created.ok()) << created.error().Message();
      pub = created->PublicKey;
    }
    auto* k = std::get_if<keys::PublicKey>(&*pub);
    EXPECT_TRUE(k);
    auto der = k->MarshalPKIX();
    Write(dir / "pub.der", std::string(der->begin(), der->end()));
    if (!fs::exists(dir / "ca.crt")) {
      Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=ca "
            "-days 2 -keyout " + dir / "ca.key" + " -out " + dir / "ca.crt" + " 2>/dev/null");
      Shell("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=leaf "
            "-keyout " + dir / "csr.key" + " -out " + dir / "leaf.csr" + " 2>/dev/null");
    }
    Shell("openssl pkey -pubin -inform DER -in " + dir / "pub.der" + " -out " + dir / "pub.pem");
    std::string crt = dir / (key + "-" + std::to_string(serial) + ".crt");
    Shell("openssl x509 -req -in " + dir / "leaf.csr" + " -CA " + dir / "ca.crt" + " -CAkey " +
          dir / "ca.key" + " -force_pubkey " + dir / "pub.pem" + " -set_serial " +
          std::to_string(serial) + " -days 2 -out " + crt + " 2>/dev/null");
    auto cert = LoadCert(crt);
    if (store) {
      base::Error err = (*km)->StoreCertificateChain(
          {.Name = name + ";store=My", .CertificateChain = {cert}});
      EXPECT_FALSE(err) << err.Message();
    }
    (*km)->Close();
    return cert;
  }

  certstore::testing::TempFolders folders;
};

TEST_F(StandInTest, FindsWhatWasStoredAndSignsWithItsKey) {
  // Run as uid 0 the user store counts as unreadable and is left out;
  // otherwise it is checked as well.
  StoreFor("app-web", "user", 11);
  auto machine = StoreFor("app-hw", "machine", 12);
  auto web = Endpoint("web", dir / "app-web-11.crt");
  web.set_name("web");
  auto hw = Endpoint("hw", dir / "app-hw-12.crt", ::corvane::X509, true);
  hw.mutable_certificate_info()->set_crt_uri("kms:name=hw");
  Configure({web, hw});
  entry e = runCheck(base::Background(), newCertStoreCheck(server->socket(), {}));
  EXPECT_EQ(e.State, "PASS") << e.Description;

  // A renewal on disk that did not reach the store.
  StoreFor("app-hw", "machine", 13, /*store=*/false);
  hw.mutable_certificate_info()->set_crt_file(dir / "app-hw-13.crt");
  Configure({hw});
  e = runCheck(base::Background(), newCertStoreCheck(server->socket(), {}));
  EXPECT_EQ(e.State, "FAIL");
  EXPECT_EQ(e.Description,
            "certificate for \"name-hw\" in the machine's certificate store is not the one "
            "on disk: store has serial 12, file has serial 13");
}

// The command itself, on the scripted agent.
class CommandTest : public EndpointChecksTest {
 protected:
  void SetUp() override {
    EndpointChecksTest::SetUp();
    for (auto v : {"KLEV_AGENT_DASHBOARD_HOST", "KLEV_AGENT_ATTESTATION_HOST",
                   "KLEV_AGENT_GATEWAY_HOST", "KLEV_AGENT_TELEMETRY_HOST",
                   "KLEV_AGENT_CONTROL_PLANE_HOST"})
      unsetenv(v);
  }
  std::pair<std::string, std::string> Command(std::vector<std::string> args) {
    auto cmd = New();
    std::ostringstream out;
    cmd->SetOut(&out);
    cmd->SetErr(&out);
    args.insert(args.end(), {"--agent-path", dir.path().string(), "--tpm-device", dir / "no-tpm"});
    base::Error err = cmd->Execute(base::Background(), args);
    return {err ? err.Message() : "", out.str()};
  }
};

TEST_F(CommandTest, RequiredFlagsAndExclusiveFormatsFailBeforeAnyCheck) {
  auto [err, out] = Command({"--ipc", ""});
  EXPECT_EQ(err, "flag --ipc is required");
  std::tie(err, out) = Command({"--ipc", server->socket(), "--json", "--no-color"});
  EXPECT_NE(err, "");
  EXPECT_TRUE(agent.Calls().empty());
  EXPECT_EQ(out, "");
}

TEST_F(CommandTest, JSONHasElevenSortedKeysAndTwelveWithRenew) {
  Configure({Endpoint("e1", "")});
  for (bool renew : {false, true}) {
    std::vector<std::string> args = {"--ipc", server->socket(), "--json"};
    if (renew) args.push_back("--renew");
    auto [err, out] = Command(args);
    ASSERT_EQ(err, "");
    auto j = nlohmann::ordered_json::parse(out);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> want = {"authorities", "certificates", "certstore", "net-attestation",
                                     "net-control", "net-gateway", "net-telemetry", "net-web",
                                     "ping", "preflight", "sign"};
    if (renew) want.insert(want.begin() + 8, "renew");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want);
    EXPECT_EQ(j["ping"]["State"], "PASS");
    EXPECT_EQ(j["net-web"]["State"], "SKIP");
    EXPECT_EQ(j["net-web"]["Description"],
              "no target host: this build names none and KLEV_AGENT_DASHBOARD_HOST is not set");
    EXPECT_EQ(j.begin().value().begin().key(), "State");
  }
}

TEST_F(CommandTest, AStoppedAgentFailsOnlyTheAgentRows) {
  // No agent at this address: ping fails with the IPC text, exit is 0.
  auto [err, out] = Command({"--ipc", dir / "nobody.sock", "--no-color"});
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("Ping the agent"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b["), std::string::npos) << out;
  std::tie(err, out) = Command({"--ipc", dir / "nobody.sock", "--json"});
  auto j = nlohmann::ordered_json::parse(out);
  EXPECT_EQ(j["ping"]["State"], "FAIL");
  EXPECT_EQ(j["ping"]["Description"], "the agent is not running (no socket at " +
                                          (dir / "nobody.sock") + ")")
      << j["ping"];
  EXPECT_EQ(j["net-web"]["State"], "SKIP");

  // "is_stopped": the endpoint checks consider nothing.
  Write(dir / "state.json", R"({"is_stopped": true})");
  Configure({Endpoint("e1", dir / "missing", ::corvane::X509, true)});
  std::tie(err, out) = Command({"--ipc", server->socket(), "--json"});
  j = nlohmann::ordered_json::parse(out);
  EXPECT_EQ(j["certificates"]["State"], "PASS");
  EXPECT_EQ(j["sign"]["State"], "PASS");
  EXPECT_EQ(j["certstore"]["State"], "SKIP") << j["certstore"];
  EXPECT_EQ(j["certstore"]["Description"], "no endpoints to verify");
}

TEST_F(CommandTest, RunDiagnosticsNeverRenews) {
  Configure({Endpoint("e1", "")});
  std::ostringstream out;
  RunDiagnostics(base::Background(), out, server->socket(), dir.path().string(), dir / "no-tpm", "",
                 dir / "p11.sock", "");
  auto j = nlohmann::ordered_json::parse(out.str());
  EXPECT_FALSE(j.contains("renew"));
  EXPECT_FALSE(j.contains("pkcs11"));
  EXPECT_EQ(j.size(), 11u);
  for (const auto& c : agent.Calls()) EXPECT_EQ(c.rfind("RenewEndpoint", 0), std::string::npos);
}

}  // namespace
}  // namespace doctor_test
}  // namespace klev::doctor
