#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/endpoint/endpoint.h"

#include "pkg/agent/runtime.h"
#include "pkg/endpoint/reloader/reloader.h"
#include "testing/cpp/doubles.h"
#include "vistrolix/grpcware/status.h"

namespace klev::endpoint {
namespace {

using namespace std::chrono_literals;

TEST(ManagerReload, AnswersOfTheReloadService) {
  auto suite = doubles::Suite::Start({.only = {"reloader"}});
  ASSERT_TRUE(suite.ok()) << suite.error().Message();
  auto client = reloader::NewClient((*suite)->Info()["reloader"]["socket"].get<std::string>(), getuid());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  Manager m;
  m.endpoint.set_id("ep-42");
  m.endpoint.set_name("web");
  m.reloader = *client;

  struct {
    std::string code, message;  // code empty: the service succeeds
    std::string text;           // empty: success
    bool notSupported = false;
  } cases[] = {
      {"", "", ""},
      {"NOT_FOUND", "endpoint ep-42 not known", "invalid agent configuration"},
      {"UNIMPLEMENTED", "platform: unimplemented", "reload not supported on this platform: platform: unimplemented",
       true},
      {"INTERNAL", "error reloading \"web\": wifi failed", "error reloading \"web\": wifi failed"},
      {"UNAVAILABLE", "user \"alice\": no reloader", "user \"alice\": no reloader"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    if (!c.code.empty()) {
      ASSERT_TRUE((*suite)
                      ->Control({{"op", "fault"}, {"server", "reloader"}, {"name", "call:Reload"},
                                 {"value", {{"code", c.code}, {"message", c.message}}}})
                      .ok());
    }
    base::Error err = m.Reload(base::Background());
    if (c.text.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.text);
      EXPECT_EQ(base::Is(err, ErrReloadNotSupported), c.notSupported);
      EXPECT_FALSE(base::Is(err, ErrReloadDeferred));
    }
  }
  auto records = (*suite)->Control({{"op", "records"}, {"server", "reloader"}, {"kind", "reloader"}});
  ASSERT_TRUE(records.ok());
  ASSERT_EQ((*records)["records"].size(), 5u);
  for (const auto& r : (*records)["records"]) EXPECT_EQ(r["request"]["id"], "ep-42");

  // The caller's deadline bounds the call; the service's status passes on.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 0s);
  base::Error err = m.Reload(ctx);
  cancel();
  EXPECT_EQ(err.Message(), "Deadline Exceeded");
}

TEST(ManagerReload, WithoutAReloadServiceSucceeds) {
  Manager m;
  EXPECT_FALSE(m.Reload(base::Background()));
}

TEST(ManagerReload, DeviceRuntimeDeferralKeepsItsIdentity) {
  ::corvane::Endpoint wifi;
  wifi.set_id("ep-wifi");
  wifi.set_name("corp-wifi");
  wifi.mutable_reload_info()->set_method(::corvane::PLATFORM);
  wifi.add_host_integrations()->set_type(::corvane::HostIntegration::WIFI);
  ::corvane::Endpoint web = wifi;
  web.set_id("ep-web");
  web.mutable_reload_info()->set_method(::corvane::AUTOMATIC);
  web.clear_host_integrations();
  auto device = std::make_shared<agent::DeviceReloader>(agent::DeviceReloaderOptions{
      .lookup = [&](const std::string& id) -> std::optional<::corvane::Endpoint> {
        if (id == wifi.id()) return wifi;
        if (id == web.id()) return web;
        return std::nullopt;
      },
      .reload = reloader::Reload});
  Manager m;
  m.endpoint = wifi;
  m.reloader = agent::NewDeviceReloaderStub(device);
  base::Error err = m.Reload(base::Background());
  EXPECT_TRUE(base::Is(err, ErrReloadDeferred)) << err.Message();
  m.endpoint = web;
  EXPECT_FALSE(m.Reload(base::Background()));
  m.endpoint.set_id("ep-gone");
  EXPECT_EQ(m.Reload(base::Background()).Message(), "invalid agent configuration");
}

// A reload service that accepts and never answers: a socket whose
// connections are held and never read.
class SilentService {
 public:
  SilentService() {
    char tmpl[] = "/tmp/klev-silent-XXXXXX";
    dir_ = ::mkdtemp(tmpl) ? tmpl : "";
    path_ = dir_ + "/reloader.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, 64) == 0;
    accepter_ = std::thread([this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~SilentService() {
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  bool ok_ = false;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> held_;
};

// A reloader client of the agent's kind (it takes contexts) that answers
// nothing: each call waits for its context to end.
class WaitingClient final : public agent::ReloaderClient {
 public:
  grpc::Status Reload(const base::Context& ctx, const ::corvane::RequestByEndpointID&,
                      ::corvane::ReloadResponse*) override {
    return Wait(ctx);
  }
  grpc::Status Check(const base::Context& ctx, const ::corvane::RequestByEndpointID&,
                     ::corvane::EndpointHealthReportsResponse*) override {
    return Wait(ctx);
  }
  grpc::Status CreateCertificateRequest(const base::Context& ctx,
                                        const ::corvane::CreateCertificateRequestRequest&,
                                        ::corvane::CreateCertificateRequestResponse*) override {
    return Wait(ctx);
  }
  grpc::Status StoreCertificate(const base::Context& ctx, const ::corvane::StoreCertificateRequest&,
                                ::corvane::StoreCertificateResponse*) override {
    return Wait(ctx);
  }
  grpc::Status ReloadWorkload(const base::Context& ctx, const ::corvane::ReloadWorkloadRequest&,
                              ::corvane::ReloadWorkloadResponse*) override {
    return Wait(ctx);
  }
  base::Error Close() override { return {}; }

 private:
  static grpc::Status Wait(const base::Context& ctx) {
    ctx.Done().Wait();
    if (base::Is(ctx.Err(), base::DeadlineExceeded))
      return {grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"};
    return {grpc::StatusCode::CANCELLED, "Cancelled"};
  }
};

double SecondsOf(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// How long call takes with a context its caller cancels after 300 ms; its
// error in err.
double SecondsCancelledAfterAWhile(const std::function<base::Error(const base::Context&)>& call,
                                   base::Error* err) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  double took = SecondsOf([&, ctx = ctx] { *err = call(ctx); });
  canceller.join();
  return took;
}

// A reload service that never answers holds a pass only as long as the
// pass lasts (its caller cancels, the agent stops) and at most the bound
// of seconds; once it did not answer, the same pass asks it nothing more,
// and the next pass asks again. Over a gRPC channel and through the
// agent's stub over a client that takes contexts alike (the stub used to
// run every call without the caller's context, for up to two minutes).
TEST(ReloaderCalls, ASilentServiceEndsWithThePassAndItsBound) {
  SilentService silent;
  ASSERT_TRUE(silent.ok());
  auto channel = reloader::NewClient(silent.path(), getuid());
  ASSERT_TRUE(channel.ok()) << channel.error().Message();
  struct Kind {
    const char* name;
    std::shared_ptr<ReloaderClient> stub;
  } kinds[] = {{"gRPC channel", *channel},
               {"agent stub", agent::NewReloaderStub(std::make_shared<WaitingClient>())}};

  auto manager = [](const std::shared_ptr<ReloaderClient>& stub) {
    auto m = std::make_shared<Manager>();
    m->endpoint.set_id("ep-7");
    m->endpoint.set_name("web");
    m->reloader = stub;
    m->keyCreatedByReloader = true;
    return m;
  };

  // The caller goes away: the request and the reload end with it (the
  // store's call goes the same way, callReloader).
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    auto m = manager(k.stub);
    base::Error err;
    double took = SecondsCancelledAfterAWhile(
        [&](const base::Context& ctx) { return m->refreshReloaderCertificateRequest(ctx); }, &err);
    EXPECT_TRUE(err);
    EXPECT_LT(took, 5.0) << err.Message();
    took = SecondsCancelledAfterAWhile([&](const base::Context& ctx) { return m->Reload(ctx); }, &err);
    EXPECT_TRUE(err);
    EXPECT_LT(took, 5.0) << err.Message();
  }

  // Nobody cancels: the bound ends the first call of the pass, the next
  // call of the same pass fails at once, and the next pass asks again.
  std::vector<std::thread> runs;
  std::mutex mu;
  std::vector<std::string> failures;
  for (const Kind& k : kinds) {
    runs.emplace_back([&, k] {
      auto fail = [&](const std::string& what) {
        std::lock_guard lock(mu);
        failures.push_back(std::string(k.name) + ": " + what);
      };
      auto m = manager(k.stub);
      base::Context pass = WithReloaderPass(base::Background());
      base::Error err;
      double took = SecondsOf([&] { err = m->Reload(pass); });
      const double bound = std::chrono::duration<double>(kReloaderCallTimeout).count();
      if (took < bound - 1 || took > bound + 5) fail("the reload took " + std::to_string(took) + " s");
      if (!err || err.Message() != "the reload service did not answer within 15s; it is asked again at "
                           "the next pass")
        fail("the reload's error: " + (err ? err.Message() : std::string("none")));
      took = SecondsOf([&] { err = m->refreshReloaderCertificateRequest(pass); });
      if (took > 1) fail("the request in the same pass took " + std::to_string(took) + " s");
      if (!err || err.Message().find("did not answer earlier in this pass") == std::string::npos)
        fail("the request's error: " + (err ? err.Message() : std::string("none")));
      // Another manager of the same service, in the same pass: asked nothing.
      auto other = manager(k.stub);
      other->endpoint.set_id("ep-8");
      took = SecondsOf([&] { err = other->Reload(pass); });
      if (took > 1) fail("the other endpoint's reload took " + std::to_string(took) + " s");
      // The next pass asks again (and its own caller ends the call).
      auto [next, cancel] = base::WithTimeout(WithReloaderPass(base::Background()), 500ms);
      took = SecondsOf([&, next = next] { err = m->refreshReloaderCertificateRequest(next); });
      cancel();
      if (took < 0.4) fail("the next pass did not ask the service again");
    });
  }
  for (auto& t : runs) t.join();
  for (const auto& f : failures) ADD_FAILURE() << f;
}

TEST(ReloadOutcome, ErrorValues) {
  base::Error deferred = base::Errorf("%w: \"web\" needs a logged-in user session", ErrReloadDeferred);
  EXPECT_EQ(reloadOutcome(deferred), deferred);

  base::Error plain = base::New("socket closed");
  base::Error unexpected = reloadOutcome(plain);
  EXPECT_EQ(unexpected.Message(), "unexpected error occurred: socket closed");
  EXPECT_TRUE(base::Is(unexpected, plain));

  base::Error wrapped = base::Errorf(
      "user %q: %w", "bob",
      base::MakeError<grpcware::StatusError>(grpc::StatusCode::UNIMPLEMENTED, "platform: unimplemented"));
  base::Error notSupported = reloadOutcome(wrapped);
  EXPECT_TRUE(base::Is(notSupported, ErrReloadNotSupported));
  EXPECT_EQ(notSupported.Message(),
            "reload not supported on this platform: " + wrapped.Message());
  EXPECT_FALSE(reloadOutcome(nullptr));
}

}  // namespace
}  // namespace klev::endpoint
