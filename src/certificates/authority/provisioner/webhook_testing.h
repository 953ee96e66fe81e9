// A Python HTTPS webhook server for the provisioner tests: it checks the
// HMAC signature, records each call (headers, whether a client certificate
// came, the body) and answers by path: "/deny" refuses, "/denyerr" refuses
// with an error, "/status/<codes>" answers the listed statuses in turn.
#pragma once

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "certificates/authority/provisioner/webhook_controller.h"
#include "crypto/tlsutil/peer_test.h"

namespace klev::provisioner::webhooktest {

using tlsutil::testing::Process;
using tlsutil::testing::TempDir;

// Arguments are the certificate, its key, the base64 secret and the log path. A call is logged and
// flushed before it is answered, so the count for "/status/" includes the current one: for
// "/status/503,200" the first call has n = 1 and gets 503, the second gets 200, and a third, past
// the list, gets 200 as well. The count runs over the whole log, so repeating a path within a test
// continues its script. Client certificates are optional, so a call without one is still served
// and logged with "cert" false.
inline const char* kServer = R"PY(
import hmac, hashlib, json, ssl, sys, base64
from http.server import HTTPServer, BaseHTTPRequestHandler
key = base64.b64decode(sys.argv[3])
script = []  # statuses to answer, then 200
log = open(sys.argv[4], "a")
class H(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        good = hmac.compare_digest(hmac.new(key, body, hashlib.sha256).hexdigest(),
                                   self.headers.get("X-Kestrilon-Signature", ""))
        cert = self.connection.getpeercert()
        rec = {"path": self.path, "good": good, "sig": self.headers.get("X-Kestrilon-Signature"),
               "auth": self.headers.get("Authorization"), "id": self.headers.get("X-Kestrilon-Webhook-ID"),
               "cert": bool(cert), "body": json.loads(body)}
        log.write(json.dumps(rec) + "\n"); log.flush()
        status = 200
        if self.path.startswith("/status/"):
            codes = self.path.split("/")[2].split(",")
            n = sum(1 for l in open(sys.argv[4]) if json.loads(l)["path"] == self.path)
            status = int(codes[min(n, len(codes)) - 1]) if n <= len(codes) else 200
        allow = "/deny" not in self.path
        out = {"allow": allow, "data": {"role": "ops"}}
        if "/denyerr" in self.path: out["error"] = {"code": "x", "message": "denied"}
        data = json.dumps(out).encode()
        self.send_response(status); self.send_header("Content-Length", str(len(data))); self.end_headers()
        self.wfile.write(data)
    def log_message(self, *a): pass
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
ctx.verify_mode = ssl.CERT_OPTIONAL
ctx.load_verify_locations(sys.argv[1])
srv = HTTPServer(("127.0.0.1", 0), H)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("PORT", srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

// Starts a server, log and client anew for each test, as googletest builds a fresh fixture every
// time.
class WebhookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = dir_.path().string();
    // One self-signed certificate serves as the server's identity, the client's identity and the
    // trusted root on both sides. The IP entry in subjectAltName lets the client match it to the
    // address in base_.
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 1 -keyout " +
                      d + "/k.pem -out " + d + "/c.pem 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    dir_.Write("server.py", kServer);
    log_ = d + "/log.jsonl";
    // After the script path, the order must match sys.argv[1] to sys.argv[4] in kServer.
    server_ = Process::Start({"/usr/bin/python3", d + "/server.py", d + "/c.pem", d + "/k.pem",
                              kSecret, log_},
                             d + "/server.err");
    ASSERT_TRUE(server_);
    // The script prints its port after binding the socket, so reading this line also waits until
    // the server can take connections.
    auto line = server_->ReadLine();
    ASSERT_TRUE(line && line->rfind("PORT ", 0) == 0);
    // Drops the 5 characters of "PORT ": "PORT 40123" leaves "40123".
    base_ = "https://127.0.0.1:" + line->substr(5);
    auto read = [&](const char* n) {
      std::ifstream in(dir_.path() / n);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto opts = WebhookTransportOptions();
    auto tls = std::make_shared<tlsutil::Config>();
    auto roots = std::make_shared<tlsutil::CertPool>();
    roots->AppendCertsFromPEM(read("c.pem"));
    tls->root_cas = roots;
    // The client presents this certificate unless a webhook sets DisableTLSClientAuth.
    tls->certificates = {tlsutil::Certificate::FromPEM(read("c.pem"), read("k.pem")).value()};
    opts.tls = tls;
    client_ = NewWebhookHTTPClient(opts, nullptr);
  }

  // Returns the calls since the start of the test, not since the last Log. An entry is written
  // before its answer goes out, so a finished call is already in the file.
  std::vector<nlohmann::json> Log() {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
    return out;
  }

  // CertType stays empty, which lets the webhook take part for each certificate type until a test
  // sets it.
  Webhook Hook(const std::string& path, const std::string& kind = "AUTHORIZING") {
    Webhook w;
    w.ID = "wh-1";
    w.Name = "hook";
    w.URL = base_ + path;
    w.Kind = kind;
    w.Secret = base::SecretBytes(std::string_view(kSecret));
    return w;
  }

  // Goes straight to DoWithContext with a fresh body and a background context, so the time limit
  // set in RunKind does not apply.
  base::Result<webhook::ResponseBody> Call(const Webhook& w, const texttemplate::Value& data = {}) {
    webhook::RequestBody body;
    body.ProvisionerName = "prov";
    return DoWithContext(w, base::Background(), client_, nullptr, body, data);
  }

  // Given in the same base64 form to the server and to the webhook; both sides decode it to get
  // the HMAC key.
  static constexpr const char* kSecret = "c2EagyO6ZUrhjF==";
  // Declared before server_ and so destroyed after it: the process object goes while its directory
  // still exists.
  TempDir dir_;
  std::string log_, base_;
  std::unique_ptr<Process> server_;
  std::shared_ptr<HTTPClient> client_;
};

}  // namespace klev::provisioner::webhooktest
