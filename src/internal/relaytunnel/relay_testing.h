// A real relay for tests: nghttpx as an HTTP/2 CONNECT proxy that asks
// for a client certificate from the test CA, forwarding to tinyproxy,
// plus socat echo targets. Certificates come from the openssl CLI. All
// files live in a temporary folder; every process is killed on teardown.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/relaytunnel/relaytunnel.h"
#include "testing/cpp/child.h"
#include "internal/testenv/ports.h"
#include "internal/testenv/paths.h"

namespace klev::relaytesting {

using testenv::FreePort;
using testenv::WaitPort;

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline int Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A test CA, a server certificate for 127.0.0.1 and localhost, and a
// client certificate, in dir.
inline void MakeTestPKI(const std::filesystem::path& dir) {
  std::string d = dir.string();
  auto sh = [&](const std::string& c) { Run("cd " + d + " && " + c); };
  sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
     "-out ca.pem -days 2 -subj /CN=relay-test-ca");
  sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key "
     "-out server.csr -subj /CN=relay");
  std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                        "extendedKeyUsage=serverAuth\n";
  sh("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
     "-extfile server.ext -out server.pem");
  sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout client.key "
     "-out client.csr -subj /CN=device");
  std::ofstream(dir / "client.ext") << "extendedKeyUsage=clientAuth\n";
  sh("openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
     "-extfile client.ext -out client.pem");
}

class Relay {
 public:
  // allowed_port: when non-zero, tinyproxy refuses CONNECT to other ports.
  explicit Relay(int allowed_port = 0) {
    char tmpl[] = "/tmp/relaytest-XXXXXX";
    dir_ = mkdtemp(tmpl);
    MakePKI();
    tinyproxy_port_ = FreePort();
    std::ofstream conf(dir_ / "tinyproxy.conf");
    conf << "Port " << tinyproxy_port_ << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 200\n"
         << "LogLevel Critical\nLogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\n"
         << "Allow 127.0.0.1\n";
    if (allowed_port != 0) conf << "ConnectPort " << allowed_port << "\n";
    conf.close();
    procs_.push_back(std::make_unique<testproc::Child>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()}));
    port_ = FreePort();
    procs_.push_back(std::make_unique<testproc::Child>(std::vector<std::string>{
        "/usr/sbin/nghttpx", "--http2-proxy", "--frontend=127.0.0.1," + std::to_string(port_),
        "--backend=127.0.0.1," + std::to_string(tinyproxy_port_), "--verify-client",
        "--verify-client-cacert=" + Path("ca.pem"), "--workers=1", "--no-ocsp",
        "--log-level=ERROR", "--errorlog-file=" + Path("nghttpx.log"), "--accesslog-file=/dev/null",
        "--frontend-read-timeout=10m", "--backend-read-timeout=10m", "--conf=/dev/null",
        // Room for many tunnels at once: each takes one backend connection.
        "--backend-connections-per-host=256", "--frontend-http2-max-concurrent-streams=256",
        "--pid-file=" + Path("nghttpx.pid"), Path("server.key"), Path("server.pem")}));
    ready_ = WaitPort(tinyproxy_port_) && WaitPort(port_);
  }
  ~Relay() {
    procs_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  int tinyproxy_port() const { return tinyproxy_port_; }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string CA() const { return ReadFile(dir_ / "ca.pem"); }
  std::string ClientCert() const { return ReadFile(dir_ / "client.pem"); }
  std::string ClientKey() const { return ReadFile(dir_ / "client.key"); }

  // A socat echo target on a loopback port.
  int Echo() {
    int port = FreePort();
    procs_.push_back(std::make_unique<testproc::Child>(std::vector<std::string>{
        "/usr/bin/socat", "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
        "EXEC:/bin/cat"}));
    WaitPort(port);
    return port;
  }

 private:
  void MakePKI() { MakeTestPKI(dir_); }

  std::filesystem::path dir_;
  std::vector<std::unique_ptr<testproc::Child>> procs_;
  int port_ = 0;
  int tinyproxy_port_ = 0;
  bool ready_ = false;
};

// The recording relay double (testing/relay/recording_relay.py): one ALPN
// protocol ("h2" or "http/1.1") and one answer ("echo", "407", "empty").
class RecordingRelay {
 public:
  RecordingRelay(const std::string& proto, const std::string& answer) {
    char tmpl[] = "/tmp/recrelay-XXXXXX";
    dir_ = mkdtemp(tmpl);
    MakeTestPKI(dir_);
    child_ = std::make_unique<testproc::Child>(std::vector<std::string>{
        "/usr/bin/python3", (std::string(KLEV_SOURCE_DIR) + "/testing/relay/recording_relay.py"), Path("server.pem"),
        Path("server.key"), Path("ca.pem"), proto, answer});
    std::string line = child_->ReadLine();
    if (line.rfind("ready ", 0) == 0) port_ = std::stoi(line.substr(6));
  }
  ~RecordingRelay() {
    child_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return port_ != 0; }
  std::string URL(const std::string& path = "") const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string CA() const { return ReadFile(dir_ / "ca.pem"); }
  std::string ClientCert() const { return ReadFile(dir_ / "client.pem"); }
  std::string ClientKey() const { return ReadFile(dir_ / "client.key"); }
  // Stops the double; the JSON list of what it recorded.
  std::string Records() {
    child_->CloseInput();
    std::string line = child_->ReadLine();
    child_->Wait();
    return line;
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<testproc::Child> child_;
  int port_ = 0;
};

// A transport that trusts the relay's test CA and presents its client
// certificate.
template <class R>
relaytunnel::Transport TransportFor(const R& relay) {
  auto config = std::make_shared<tlsutil::Config>();
  auto pool = std::make_shared<tlsutil::CertPool>();
  pool->AppendCertsFromPEM(relay.CA());
  config->root_cas = pool;
  config->certificates.push_back(*tlsutil::Certificate::FromPEM(relay.ClientCert(), relay.ClientKey()));
  relaytunnel::Transport t;
  t.tls = config;
  return t;
}

}  // namespace klev::relaytesting
