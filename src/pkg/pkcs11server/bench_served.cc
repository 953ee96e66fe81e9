/*
 * Starts a complete server for benchmarks and stops it again. Start builds an Impl, whose
 * constructor goes step by step from folder to key, certificate, fake agent and listening socket
 * and then serves on a thread of its own; ok turns true only at the end, and Start returns null
 * otherwise. Clients connect through address or socketPath, while BuildSlots asks the provider
 * directly without the socket.
 */
#include "pkg/pkcs11server/bench_served.h"

#include <stdlib.h>

#include <filesystem>
#include <future>

#include "base/format.h"
#include "internal/socket/socket.h"
#include "p11kit/testing.h"
#include "pkg/pkcs11server/fake_agent.h"
#include "pkg/pkcs11server/pkcs11server.h"

namespace klev::pkcs11server {

// One provider on a socket in a temporary folder, serving n endpoints that
// share one P-256 key and certificate.
struct Served::Impl {
  std::filesystem::path dir;
  std::unique_ptr<Provider> provider;
  base::CancelFunc cancel;
  std::future<base::Error> done;
  bool ok = false;

  explicit Impl(int endpoints) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "klev-p11srvbench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl then holds the real folder name.
    if (!mkdtemp(tmpl.data())) return;
    dir = tmpl;
    auto key = p11kit::testing::GenerateKey("P-256");
    if (!key.ok()) return;
    auto cert = p11kit::testing::SelfSigned(**key, "bench");
    if (!cert.ok()) return;
    auto leaf = std::make_shared<const x509::Certificate>(std::move(*cert));
    auto agent = std::make_shared<testing::FakeAgent>();
    for (int i = 0; i < endpoints; ++i) {
      testing::FakeAgent::Endpoint e;
      e.status.set_is_enabled(true);
      // Counting from 1 gives each endpoint its own id: the first is
      // 00000001-0000-4000-8000-000000000000.
      e.status.mutable_endpoint()->set_id(base::Sprintf("%08x-0000-4000-8000-000000000000", i + 1));
      e.status.mutable_endpoint()->set_name(i == 0 ? "bench" : base::Sprintf("bench %d", i));
      e.status.mutable_endpoint()->mutable_certificate_info()->set_type(::corvane::X509);
      e.signer = *key;
      e.x509.leaf = leaf;
      agent->endpoints.emplace_back("root", std::move(e));
    }
    provider = std::make_unique<Provider>(agent, std::vector<Option>{WithLogger({})});
    auto ln = localsocket::Listen(base::Background(), (dir / "p11.sock").string(),
                                  {localsocket::WithPublic(true)});
    if (!ln.ok()) return;
    auto [ctx, c] = base::WithCancel(base::Background());
    cancel = c;
    // The thread uses this object, so the destructor must wait for it before provider goes away.
    done = std::async(std::launch::async, [this, ctx = ctx, l = *ln] { return provider->Serve(ctx, l); });
    ok = true;
  }
  ~Impl() {
    // The order matters: cancel asks Serve to stop, get waits for it, and only then is the folder
    // removed. After an early return in the constructor the unset parts are skipped.
    if (cancel) cancel();
    if (done.valid()) done.get();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  std::string address() const { return "unix:path=" + (dir / "p11.sock").string(); }
};


std::unique_ptr<Served> Served::Start(int endpoints) {
  auto s = std::unique_ptr<Served>(new Served());
  s->impl_ = std::make_unique<Impl>(endpoints);
  if (!s->impl_->ok) return nullptr;
  return s;
}
Served::~Served() = default;
std::string Served::address() const { return impl_->address(); }
bool Served::BuildSlots() const { return impl_->provider->Slots(base::Background()).ok(); }
std::string Served::socketPath() const { return (impl_->dir / "p11.sock").string(); }

}  // namespace klev::pkcs11server
