/*
 * Runs a local HTTPS server, a Python script in a child process, that gives tests canned answers
 * and logs what was asked. The two processes share only the files in one directory: Start waits
 * for the port file, Answer edits answers.json, and Requests reads requests.log. Start must
 * succeed before Host gives a usable address, while answers can be changed at any time because the
 * server rereads them for every request. Destroying the object ends the child.
 */
#include "crypto/tpm/testing/ekservice.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/file.h"
#include "base/format.h"
#include "crypto/tpm/testing/process.h"

namespace klev::tpmtest {

namespace fs = std::filesystem;

namespace {

// The server: answers from answers.json (read for every request), appends
// each request's path to requests.log, and ends when its parent does.
constexpr const char* kScript = R"PY(
import base64, datetime, http.server, ipaddress, json, os, ssl, sys, threading, time
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

d = sys.argv[1]
now = datetime.datetime.now(datetime.timezone.utc)
def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
ca_key = ec.generate_private_key(ec.SECP256R1())
ca = (x509.CertificateBuilder().subject_name(name("EK service test root"))
      .issuer_name(name("EK service test root")).public_key(ca_key.public_key())
      .serial_number(x509.random_serial_number())
      .not_valid_before(now - datetime.timedelta(minutes=5))
      .not_valid_after(now + datetime.timedelta(days=1))
      .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
      .sign(ca_key, hashes.SHA256()))
key = ec.generate_private_key(ec.SECP256R1())
leaf = (x509.CertificateBuilder().subject_name(name("127.0.0.1")).issuer_name(ca.subject)
        .public_key(key.public_key()).serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName(
            [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
        .sign(ca_key, hashes.SHA256()))
def write(path, data, mode=0o600):
    fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)
write(os.path.join(d, "root.pem"), ca.public_bytes(serialization.Encoding.PEM), 0o644)
write(os.path.join(d, "server.pem"), leaf.public_bytes(serialization.Encoding.PEM) +
      key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                        serialization.NoEncryption()))
lock = threading.Lock()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_GET(self):
        with lock:
            with open(os.path.join(d, "requests.log"), "a") as f:
                f.write(json.dumps(self.path) + "\n")
        try:
            with open(os.path.join(d, "answers.json")) as f:
                answers = json.load(f)
        except FileNotFoundError:
            answers = {}
        a = answers.get(self.path) or answers.get("*")
        status, body = (404, b"not found") if a is None else (a["status"], base64.b64decode(a["body"]))
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
srv.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(os.path.join(d, "server.pem"))
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
parent = os.getppid()
def watch():
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)
threading.Thread(target=watch, daemon=True).start()
write(os.path.join(d, "port"), str(srv.server_address[1]).encode(), 0o644)
srv.serve_forever()
)PY";

}  // namespace

base::Result<std::unique_ptr<EKService>> EKService::Start(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Errorf("failed creating %q: %s", dir.string(), ec.message());
  // The object exists before the child does, so each later return that drops it also stops the
  // child through the destructor.
  std::unique_ptr<EKService> svc(new EKService(dir));
  KLEV_TRY(base::WriteFileAtomic(dir / "ekservice.py", kScript, 0600));
  KLEV_ASSIGN_OR_RETURN(svc->pid_, Spawn({"/usr/bin/python3", (dir / "ekservice.py").string(),
                                          dir.string()},
                                         {{"PYTHONDONTWRITEBYTECODE", "1"}},
                                         (dir / "ekservice.log").string()));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // The script writes the port file last, after root.pem and after its socket is listening, and
    // moves it into place by rename, so the number is never seen half written.
    if (auto port = base::ReadFile(dir / "port"); port.ok() && !port->empty()) {
      svc->port_ = std::stoi(*port);
      return svc;
    }
    int status = 0;
    // WNOHANG makes waitpid return 0 at once while the child still runs. A return equal to the pid
    // means the child has ended and been reaped, so waiting for the deadline would be pointless.
    if (waitpid(svc->pid_, &status, WNOHANG) == svc->pid_) {
      // The reaped pid may be given to another process, so it is cleared to keep the destructor
      // from signalling it.
      svc->pid_ = -1;
      auto log = base::ReadFile(dir / "ekservice.log");
      return base::Errorf("EK service exited: %s", log.ok() ? *log : std::string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::New("EK service did not start within 20 seconds");
}

EKService::~EKService() {
  // The guard matters because kill with -1 would signal every process this one may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits until the child is gone, so no zombie stays behind; a wait interrupted by a signal is
    // repeated, and any other failure ends the loop.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string EKService::Host() const { return "127.0.0.1:" + std::to_string(port_); }

// Sets the answer for one path and keeps those of the others; a second call for a path replaces
// the first. The path must equal the request target, query string included, and "*" serves any
// path without an entry of its own. With neither, the server answers 404. This is a read, change
// and write without a lock, so calls must not overlap.
base::Error EKService::Answer(const std::string& path, int status, const std::string& body) {
  nlohmann::json answers = nlohmann::json::object();
  if (auto text = base::ReadFile(dir_ / "answers.json"); text.ok())
    answers = nlohmann::json::parse(*text, nullptr, false);
  if (!answers.is_object()) answers = nlohmann::json::object();
  answers[path] = {{"status", status},
                   {"body", base::Base64Encode({reinterpret_cast<const uint8_t*>(body.data()),
                                                body.size()})}};
  // The atomic write matters because the server may open the file at any moment.
  return base::WriteFileAtomic(dir_ / "answers.json", answers.dump(), 0600);
}

// Gives the requested paths in log order. The server logs a path before it answers, so a client
// that has its reply will find its request here.
base::Result<std::vector<std::string>> EKService::Requests() const {
  std::vector<std::string> out;
  auto text = base::ReadFile(dir_ / "requests.log");
  if (!text.ok()) return out;  // nothing requested yet
  size_t start = 0;
  // Each line is one JSON string, with any newline in it escaped. For "/a" and "/b" the newlines
  // sit at offsets 4 and 9, so the pieces start at 0 and 5. A last line still lacking its newline
  // is left out.
  for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
    nlohmann::json j = nlohmann::json::parse(text->substr(start, nl - start), nullptr, false);
    if (j.is_string()) out.push_back(j.get<std::string>());
  }
  return out;
}

// Forgets answers and logged requests while the server keeps running on the same port. Removing a
// file that does not exist is no error, so this also works before the first Answer or request.
base::Error EKService::Reset() {
  std::error_code ec;
  fs::remove(dir_ / "answers.json", ec);
  // Runs only after a clean first removal, as a second call would overwrite the error in ec.
  if (!ec) fs::remove(dir_ / "requests.log", ec);
  if (ec) return base::Errorf("failed resetting the EK service: %s", ec.message());
  return {};
}

}  // namespace klev::tpmtest
