// One hardware-attested endpoint order, end to end: a new ACME account, the
// order, the "device-attest-01" answer (the endpoint key certified by the
// AK in a software TPM), the request, finalize and the chain, against the
// local CA and attestation-CA doubles. The TPM is reached through a relay
// that counts the commands sent to it, reported per order.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "crypto/kms/uri/uri.h"
#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/swtpm.h"
#include "pkg/acme/acme.h"
#include "pkg/attester/tpm.h"
#include "pkg/config/config.h"
#include "testing/cpp/doubles.h"

namespace klev::acme {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  // Exits instead of returning, so the setup code that calls it needs no error path and can use
  // each result right after its check.
  std::fprintf(stderr, "fixture: %s\n", what.c_str());
  std::exit(1);
}

// The path must fit sun_path with its terminating zero, because snprintf cuts a longer one. A
// failed bind or listen ends the process, so the returned descriptor is already listening.
int Listen(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0)
    Fail("relay listen " + path);
  return fd;
}

// Returns -1 on failure instead of ending the process: an upstream that can't be reached costs
// only the one connection, which Serve then closes.
int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A stream socket may hand over fewer bytes than asked, so this loops until n are in. End of
// stream and an error both give false; n = 0 gives true without a read, as for a message that is
// only a header.
bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
bool WriteFull(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Relays whole TPM commands (10-byte header with the size) and answers
// between a client socket and the software TPM, counting the commands.
class CountingRelay {
 public:
  CountingRelay(std::string listenPath, std::string upstream)
      : path_(std::move(listenPath)), upstream_(std::move(upstream)), fd_(Listen(path_)) {
    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns, even if Accept hasn't run yet.
    thread_ = std::thread([this] { Accept(); });
  }
  ~CountingRelay() {
    // Shutting the listening socket down makes the blocked accept fail, which ends Accept; without
    // that the join below could wait forever.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  uint64_t Commands() const { return commands_.load(); }

 private:
  void Accept() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Each connection gets a thread of its own, so an idle client doesn't hold up another.
      std::thread([this, c] { Serve(c); }).detach();
    }
  }
  bool Message(int from, int to) {
    uint8_t head[10];
    if (!ReadFull(from, head, sizeof head)) return false;
    // Bytes 2 to 5 hold the total size, big-endian and including the header: 00 00 00 0C gives 12,
    // so 2 more bytes follow the 10 already read. A size below 10 would make the subtraction below
    // wrap, and the upper bound limits what a bad header can allocate.
    uint32_t size = uint32_t(head[2]) << 24 | uint32_t(head[3]) << 16 | uint32_t(head[4]) << 8 | head[5];
    if (size < 10 || size > 1 << 20) return false;
    std::vector<uint8_t> msg(head, head + 10);
    msg.resize(size);
    return ReadFull(from, msg.data() + 10, size - 10) && WriteFull(to, msg.data(), msg.size());
  }
  // Strictly alternates one command and one answer. A command is counted once it is wholly
  // forwarded, before its answer, so one that gets no answer still counts. A false from either
  // direction ends the connection.
  void Serve(int client) {
    int up = Connect(upstream_);
    while (up >= 0 && Message(client, up)) {
      commands_.fetch_add(1);
      if (!Message(up, client)) break;
    }
    if (up >= 0) close(up);
    close(client);
  }

  std::string path_, upstream_;
  int fd_;
  std::thread thread_;
  std::atomic<uint64_t> commands_{0};
};

class Fixture {
 public:
  Fixture() {
    // mkdtemp writes the final name into this buffer, so it must be a mutable array.
    char tmpl[] = "/tmp/klev-acme-bench-XXXXXX";
    if (!mkdtemp(tmpl)) Fail("mkdtemp");
    dir_ = tmpl;
    setenv("KLEV_AGENT_PATH", (dir_ / "agent").c_str(), 1);
    klevca::Init();
    auto tpm = tpmtest::Swtpm::Start({.ekCertificates = false});
    if (!tpm.ok()) Fail(tpm.error().Message());
    swtpm_ = std::move(*tpm);
    env_ = std::make_unique<tpmtest::PlatformEnvironment>(*swtpm_, dir_ / "platform");
    std::string relay = (dir_ / "relay.sock").string();
    relay_ = std::make_unique<CountingRelay>(relay, swtpm_->SocketPath().string());
    // Gives the relay's path a ".ctrl" neighbour that leads to the software TPM's own control
    // socket. What goes through it bypasses the relay and isn't counted.
    std::filesystem::create_symlink(swtpm_->SocketPath().string() + ".ctrl", relay + ".ctrl");
    // Set before the attester is created below, so that a device path looked up from then on leads
    // through the relay.
    setenv("KLEV_PLATFORM_TPM_DEVICE", relay.c_str(), 1);

    auto suite = doubles::Suite::Start({.only = {"ca", "attca"}});
    if (!suite.ok()) Fail(suite.error().Message());
    suite_ = std::move(*suite);
    caURL_ = suite_->Info()["ca"]["url"].get<std::string>();
    if (base::Error err = klevca::Bootstrap(base::Background(), caURL_,
                                            suite_->Info()["ca"]["fingerprint"].get<std::string>()))
      Fail(err.Message());
    uri::ValueMap v{{"name", {"klev-agent-ak"}},
                    {"ak", {"true"}},
                    {"key-scope", {"machine"}},
                    {"attestation-ca-url", {suite_->Info()["attca"]["url"].get<std::string>()}},
                    {"attestation-ca-root", {suite_->Info()["attca"]["root"].get<std::string>()}},
                    {"storage-directory", {(dir_ / "records").string()}}};
    auto a = attester::newTPMAttesterWithSettings({}, uri::New("kms", v).String(), false, {});
    if (!a.ok()) Fail(a.error().Message());
    attester_ = *a;
    auto cfg = std::make_shared<corvane::Configuration>();
    auto* ca = cfg->add_certificate_authorities();
    ca->set_id("ca-1");
    ca->set_url(caURL_);
    // Must equal the id given to the authority above, the entry that carries the local CA's URL.
    cfg->mutable_agent()->set_authority_id("ca-1");
    cfg->mutable_agent()->set_provisioner("acme");
    ctx_ = config::NewContext(base::Background(), cfg);
  }
  ~Fixture() {
    // The attester goes first, while the services and the TPM it was set up with still exist; the
    // environment goes before the TPM it was built on.
    attester_.reset();
    suite_.reset();
    env_.reset();
    swtpm_.reset();
    relay_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }

  std::shared_ptr<attester::TPMAttester> attester_;
  std::unique_ptr<CountingRelay> relay_;
  base::Context ctx_;
  std::string caURL_;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<tpmtest::Swtpm> swtpm_;
  std::unique_ptr<tpmtest::PlatformEnvironment> env_;
  std::unique_ptr<doubles::Suite> suite_;
};

class EndpointOrder final : public Finalizer {
 public:
  EndpointOrder(std::shared_ptr<attester::TPMAttester> a, std::vector<options::EndpointOption> o)
      : a_(std::move(a)), o_(std::move(o)) {}
  base::Result<x509::CertificateRequest> CSR(const base::Context&) override {
    // Uses the same permanent identifier as Identifiers, so the request and the order name the
    // same device.
    return a_->CreateCertificateRequest(a_->PermanentIdentifier(), {}, o_);
  }
  std::vector<Identifier> Identifiers() override {
    return {{"permanent-identifier", a_->PermanentIdentifier()}};
  }

 private:
  std::shared_ptr<attester::TPMAttester> a_;
  std::vector<options::EndpointOption> o_;
};

void BM_EndpointOrder(benchmark::State& state) {
  // Built on the first call and kept for later ones, so the setup cost stays outside the timed
  // loop.
  static Fixture* f = new Fixture();
  std::vector<options::EndpointOption> opts{options::WithEndpointID("5e5e5e5e-1"),
                                            options::WithEndpointName("bench"),
                                            options::WithEndpointKind(corvane::DEVICE)};
  // Taken after the fixture is up, so the commands spent on setup are left out of the count.
  uint64_t start = f->relay_->Commands();
  for (auto _ : state) {
    auto s = std::make_shared<solver::DeviceAttestation>(f->attester_, opts);
    auto c = New(f->ctx_, s, {WithCAURL(f->caURL_), WithProvisioner("acme")});
    if (!c.ok()) {
      // SkipWithError doesn't leave the loop by itself, hence the break.
      state.SkipWithError(c.error().Message().c_str());
      break;
    }
    EndpointOrder order(f->attester_, opts);
    auto chain = (*c)->Sign(f->ctx_, order);
    if (!chain.ok()) {
      state.SkipWithError(chain.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(chain->size());
  }
  // kAvgIterations divides the total by the iterations: 200 commands over 5 orders would report
  // 40.
  state.counters["tpm_commands_per_order"] = benchmark::Counter(
      static_cast<double>(f->relay_->Commands() - start), benchmark::Counter::kAvgIterations);
}
// Real time is measured because much of an order is spent waiting on sockets and other threads,
// which this thread's CPU time would miss.
BENCHMARK(BM_EndpointOrder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace klev::acme

BENCHMARK_MAIN();
