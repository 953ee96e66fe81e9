// The CA's ACME answers as the client reads them: the directory, the new
// account, the order, its authorizations and challenges, the finalize
// answer, the polls and the certificate chains. The input is the list of
// answers the transport gives in turn, each a status byte, a header byte
// (nonce, location, JSON or PEM, Retry-After, alternate link), a two-byte
// big-endian length and the body. The context has ended, so no poll waits.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "crypto/keyutil/keyutil.h"
#include "pkg/acme/acme.h"

namespace {

using namespace klev;

constexpr int kStatuses[] = {200, 201, 204, 400, 403, 404, 429, 500};

class Script final : public httpware::Transport {
 public:
  Script(const uint8_t* data, size_t size) {
    while (size >= 4) {
      size_t n = std::min<size_t>((size_t{data[2]} << 8) | data[3], size - 4);
      answers_.push_back({data[0], data[1], std::string(reinterpret_cast<const char*>(data) + 4, n)});
      data += 4 + n;
      size -= 4 + n;
    }
  }
  base::Result<httpware::Response> RoundTrip(const httpware::Request&) override {
    if (answers_.empty()) return base::New("no more answers");
    Answer a = std::move(answers_.front());
    answers_.pop_front();
    httpware::Response r;
    r.status = kStatuses[a.status % std::size(kStatuses)];
    if (a.flags & 1) r.headers["Replay-Nonce"] = {"nonce-" + std::to_string(++nonce_)};
    if (a.flags & 2) r.headers["Location"] = {"https://ca.example/acme/p/order/1"};
    r.headers["Content-Type"] = {(a.flags & 4) ? "application/pem-certificate-chain"
                                               : "application/json"};
    if (a.flags & 8) r.headers["Retry-After"] = {"0"};
    if (a.flags & 16)
      r.headers["Link"] = {"<https://ca.example/acme/p/cert/alt>;rel=\"alternate\""};
    r.body = std::move(a.body);
    return r;
  }

 private:
  struct Answer {
    uint8_t status, flags;
    std::string body;
  };
  std::deque<Answer> answers_;
  int nonce_ = 0;
};

class Solver final : public solver::Solver {
 public:
  std::string ChallengeType() const override { return "device-attest-01"; }
  base::Error CleanUp(const base::Context&, const solver::Challenge&) override { return nullptr; }
  base::Error Present(const base::Context&, const solver::Challenge&) override { return nullptr; }
};

class Finalizer final : public acme::Finalizer {
 public:
  base::Result<x509::CertificateRequest> CSR(const base::Context&) override {
    static const base::Result<x509::CertificateRequest> csr = [] {
      auto key = keyutil::GenerateSigner("EC", "P-256", 0);
      if (!key.ok()) return base::Result<x509::CertificateRequest>(key.error());
      x509::CertificateRequest t;
      t.Subject.CommonName = "device.example";
      t.DNSNames = {"device.example"};
      auto der = x509::CreateCertificateRequest(t, **key);
      if (!der.ok()) return base::Result<x509::CertificateRequest>(der.error());
      return x509::ParseCertificateRequest(*der);
    }();
    return csr;
  }
  std::vector<acme::Identifier> Identifiers() override { return {{"dns", "device.example"}}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  acme::Client c(klevca::HTTPClient(std::make_shared<Script>(data, size)),
                 "https://ca.example/acme/p/directory", std::make_shared<Solver>());
  if (c.newAccount(ctx, {"mailto:fuzz@example.com"})) return 0;
  Finalizer f;
  (void)c.Sign(ctx, f);
  return 0;
}
