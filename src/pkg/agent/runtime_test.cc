/*
 * Checks how a device-wide reloader routes a reload. The id is looked up, and an endpoint with
 * PLATFORM reload and a Wi-Fi or VPN integration goes to the registered user sessions, while other
 * endpoints and workloads go to the in-process callback. With no user registered, the first kind
 * is deferred instead of run. The tests build outward: the bare decision, the reloader with
 * recorded callbacks and fake users, its client stub, then servers on UNIX sockets, and last the
 * reload step that keeps a pending flag for each endpoint. The fixtures share their recorders, so
 * what a test expects depends on the calls and injected faults before it.
 */
#include "pkg/agent/runtime.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "internal/ipcsrv/reloader_client.h"
#include "internal/platform/eventlog/fake_journal.h"
#include "internal/platform/platform.h"
#include "internal/platform/platform_testing.h"
#include "pkg/agent/reload.h"
#include "pkg/clock/clock_testing.h"
#include "pkg/endpoint/endpoint.h"
#include "pkg/endpoint/reloader/reloader.h"
#include "testing/cpp/doubles.h"
#include "vistrolix/grpcware/status.h"
#include "vistrolix/grpcware/testlog.h"

namespace klev::agent {
namespace runtime_test {
namespace {

using grpcware::testing::Capture;
using HI = ::corvane::HostIntegration;

::corvane::Endpoint MakeEndpoint(const std::string& id, ::corvane::ReloadMethod method,
                                 std::vector<HI::Type> integrations) {
  ::corvane::Endpoint ep;
  ep.set_id(id);
  // The name differs from the id, so an expected text such as "name-wifi" proves that the message
  // quotes the endpoint's name and not the id of the request.
  ep.set_name("name-" + id);
  // mutable_reload_info() makes the submessage present whatever the method is, so every endpoint
  // built here has reload information. A test that needs it absent must build its endpoint by
  // hand.
  ep.mutable_reload_info()->set_method(method);
  for (auto t : integrations) ep.add_host_integrations()->set_type(t);
  return ep;
}

// Two conditions must hold together: the method is PLATFORM, and at least one integration is WIFI
// or VPN. {BROWSER, VPN} therefore gives true, {BROWSER, MCP_PROXY} gives false, and WIFI under
// CUSTOM gives false.
TEST(NeedsUserSession, Table) {
  struct Case {
    const char* name;
    // Empty stands for a null pointer argument, which must answer false and not be dereferenced.
    std::optional<::corvane::Endpoint> ep;
    bool want;
  } cases[] = {
      {"wifi", MakeEndpoint("a", ::corvane::PLATFORM, {HI::WIFI}), true},
      {"vpn among others", MakeEndpoint("a", ::corvane::PLATFORM, {HI::BROWSER, HI::VPN}), true},
      {"browser and mcp proxy",
       MakeEndpoint("a", ::corvane::PLATFORM, {HI::BROWSER, HI::MCP_PROXY}), false},
      {"no integrations", MakeEndpoint("a", ::corvane::PLATFORM, {}), false},
      {"wifi, other method", MakeEndpoint("a", ::corvane::CUSTOM, {HI::WIFI}), false},
      {"no endpoint", std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NeedsUserSession(c.ep ? &*c.ep : nullptr), c.want) << c.name;
  ::corvane::Endpoint bare;
  // Setting only the integration leaves reload_info unset. This differs from the "wifi, other
  // method" row, where the submessage is present but holds CUSTOM.
  bare.add_host_integrations()->set_type(HI::WIFI);
  EXPECT_FALSE(NeedsUserSession(&bare));  // no reload information
}

// A user reloader that answers from the test.
class FakeUser final : public ReloaderClient {
 public:
  // The answer applies to Reload alone; the other recorded calls return OK whatever is passed
  // here.
  explicit FakeUser(grpc::Status answer = grpc::Status::OK) : answer_(std::move(answer)) {}
  grpc::Status Reload(const base::Context&, const ::corvane::RequestByEndpointID& req,
                      ::corvane::ReloadResponse*) override {
    // Reload does not go through Called(), because it has to record the id as well and return the
    // configured answer.
    std::lock_guard lock(mu_);
    calls.push_back("Reload " + req.id());
    return answer_;
  }
  grpc::Status Check(const base::Context&, const ::corvane::RequestByEndpointID&,
                     ::corvane::EndpointHealthReportsResponse*) override {
    return Called("Check");
  }
  grpc::Status CreateCertificateRequest(const base::Context&,
                                        const ::corvane::CreateCertificateRequestRequest&,
                                        ::corvane::CreateCertificateRequestResponse*) override {
    return Called("CreateCertificateRequest");
  }
  grpc::Status StoreCertificate(const base::Context&, const ::corvane::StoreCertificateRequest&,
                                ::corvane::StoreCertificateResponse*) override {
    return Called("StoreCertificate");
  }
  grpc::Status ReloadWorkload(const base::Context&, const ::corvane::ReloadWorkloadRequest&,
                              ::corvane::ReloadWorkloadResponse*) override {
    return Called("ReloadWorkload");
  }
  base::Error Close() override { return {}; }
  // Returns a copy made under the lock, so a test can compare it while calls may still be
  // arriving.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls;
  }

 private:
  // Records the bare method name without an id and must be entered with mu_ free, since it takes
  // the lock itself and std::mutex is not recursive.
  grpc::Status Called(const std::string& name) {
    std::lock_guard lock(mu_);
    calls.push_back(name);
    return grpc::Status::OK;
  }
  // Guards calls, which the reloader's side appends to and the test reads.
  std::mutex mu_;
  std::vector<std::string> calls;
  grpc::Status answer_;
};

// The device runtime over a configuration of the test's, with the
// in-process reloads recorded and failing on demand.
class Device : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: later tests take endpoints_[0] as the Wi-Fi endpoint and expect the id
    // "wifi" back. Between them the entries cover both routes: the first two need a user session,
    // the last two do not.
    endpoints_ = {
        MakeEndpoint("wifi", ::corvane::PLATFORM, {HI::WIFI}),
        MakeEndpoint("vpn", ::corvane::PLATFORM, {HI::VPN, HI::BROWSER}),
        MakeEndpoint("browser", ::corvane::PLATFORM, {HI::BROWSER}),
        MakeEndpoint("custom", ::corvane::CUSTOM, {}),
    };
    ::corvane::Workload w;
    w.set_id("wl-1");
    w.set_name("payments");
    w.mutable_reload_info()->set_method(::corvane::PLATFORM);
    // The hook is there to be dropped. The endpoint made from this workload for the in-process
    // reload must carry neither it nor the id, which a later comparison checks.
    w.mutable_hooks()->mutable_renew()->set_shell("/bin/sh");
    workloads_ = {w};
    // The callbacks capture this and read the fixture when they are called, so a test can change
    // inProcessError_ between calls. The two lookups take no lock, so the lists must not be
    // changed while a reload is running. Each lookup returns a copy, or nullopt for an unknown id.
    device_ = std::make_shared<DeviceReloader>(DeviceReloaderOptions{
        .logger = slog::Logger(capture_),
        .lookup = [this](const std::string& id) -> std::optional<::corvane::Endpoint> {
          for (const auto& e : endpoints_)
            if (e.id() == id) return e;
          return std::nullopt;
        },
        .lookupWorkload = [this](const std::string& id) -> std::optional<::corvane::Workload> {
          for (const auto& w : workloads_)
            if (w.id() == id) return w;
          return std::nullopt;
        },
        .reload = [this](const base::Context& ctx, const ::corvane::Endpoint& ep) -> base::Error {
          std::lock_guard lock(mu_);
          inProcess_.push_back(ep);
          // Overwritten by each reload, so the flag describes the latest call only. Tests read it
          // without the lock, which works because they do so after a synchronous call has
          // returned.
          hadDeadline_ = ctx.Deadline().has_value();
          return inProcessError_;
        },
    });
  }
  ::corvane::RequestByEndpointID Req(const std::string& id) {
    ::corvane::RequestByEndpointID r;
    r.set_id(id);
    return r;
  }
  std::vector<::corvane::Endpoint> InProcess() {
    std::lock_guard lock(mu_);
    return inProcess_;
  }

  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  std::vector<::corvane::Endpoint> endpoints_;
  std::vector<::corvane::Workload> workloads_;
  std::mutex mu_;
  std::vector<::corvane::Endpoint> inProcess_;
  // Default-constructed it means success. Once set, it fails every later in-process reload of the
  // same test until it is assigned again.
  base::Error inProcessError_;
  bool hadDeadline_ = false;
  // Declared last and so destroyed first among the members, before the mutex and the vectors its
  // callbacks use.
  std::shared_ptr<DeviceReloader> device_;
};

TEST_F(Device, WifiWithNobodyLoggedOnIsDeferred) {
  // No user has been set at this point, so the Wi-Fi endpoint has nowhere to go. The error value
  // keeps its identity, and the caller can match ErrReloadDeferred with base::Is.
  base::Error err = device_->ReloadInProcess(base::Background(), Req("wifi"));
  EXPECT_TRUE(base::Is(err, ErrReloadDeferred));
  EXPECT_EQ(err.Message(),
            "reload deferred: \"name-wifi\" needs a logged-in user session to apply its host "
            "integrations");
  // The deferral is a plain error and does not wrap a gRPC status, which is why the status form
  // below has only UNKNOWN to offer as its code.
  EXPECT_EQ(base::As<grpcware::StatusError>(err), nullptr);
  // The status form answers what a remote caller would see.
  ::corvane::ReloadResponse resp;
  grpc::Status st = device_->Reload(base::Background(), Req("vpn"), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_NE(st.error_message().find("reload deferred: \"name-vpn\""), std::string::npos);
  // A deferred reload must not fall back to the in-process callback.
  EXPECT_TRUE(InProcess().empty());
}

TEST_F(Device, OtherReloadsRunInProcessWhoeverIsLoggedOn) {
  auto alice = std::make_shared<FakeUser>();
  // Alice is registered so that her empty call list means something: a user was available and was
  // still passed over.
  device_->SetUser("alice", alice);
  for (const char* id : {"browser", "custom"})
    EXPECT_FALSE(device_->ReloadInProcess(base::Background(), Req(id))) << id;
  ::corvane::ReloadWorkloadRequest wreq;
  wreq.set_workload_id("wl-1");
  ::corvane::ReloadWorkloadResponse wresp;
  EXPECT_TRUE(device_->ReloadWorkload(base::Background(), wreq, &wresp).ok());
  EXPECT_TRUE(alice->Calls().empty());
  auto got = InProcess();
  // The callback records in call order: the two endpoints from the loop, then the workload.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id(), "browser");
  EXPECT_EQ(got[1].id(), "custom");
  // The workload's transient endpoint: its name and reload information only.
  ::corvane::Endpoint want;
  want.set_name("payments");
  want.mutable_reload_info()->set_method(::corvane::PLATFORM);
  // Comparing the serialized form covers all fields at once, so an id or a hook carried over from
  // the workload would fail here.
  EXPECT_EQ(got[2].SerializeAsString(), want.SerializeAsString()) << got[2].DebugString();
}

// An in-process error keeps its message and gets its code from what it wraps. The first row wraps
// platform::ErrUnimplemented through %w and becomes UNIMPLEMENTED; the second wraps nothing and
// becomes INTERNAL. Endpoint and workload reloads must agree on the code.
TEST_F(Device, InProcessFailuresAndRefusals) {
  struct Case {
    base::Error err;
    grpc::StatusCode code;
  } cases[] = {
      {base::Errorf("error reloading %q: %w", "name-custom", platform::ErrUnimplemented),
       grpc::StatusCode::UNIMPLEMENTED},
      {base::New("error reloading \"name-custom\": boom"), grpc::StatusCode::INTERNAL},
  };
  for (const auto& c : cases) {
    inProcessError_ = c.err;
    ::corvane::ReloadResponse resp;
    grpc::Status st = device_->Reload(base::Background(), Req("custom"), &resp);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.err.Message());
    ::corvane::ReloadWorkloadRequest wreq;
    wreq.set_workload_id("wl-1");
    ::corvane::ReloadWorkloadResponse wresp;
    st = device_->ReloadWorkload(base::Background(), wreq, &wresp);
    EXPECT_EQ(st.error_code(), c.code);
    // StatusOf has to map the error value to the same code that the status form returned.
    EXPECT_EQ(StatusOf(device_->ReloadInProcess(base::Background(), Req("custom"))).error_code(),
              c.code);
  }

  ::corvane::ReloadResponse resp;
  // inProcessError_ still holds the last row's error, which would show as INTERNAL. NOT_FOUND
  // therefore also proves that the failed lookup ends the call before the callback is reached.
  grpc::Status st = device_->Reload(base::Background(), Req("nope"), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "endpoint \"nope\" not found");
  ::corvane::ReloadWorkloadRequest wreq;
  wreq.set_workload_id("nope");
  ::corvane::ReloadWorkloadResponse wresp;
  st = device_->ReloadWorkload(base::Background(), wreq, &wresp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "workload \"nope\" not found");

  // One id is configured and the other is not, yet both get the same answers, so these calls do
  // not depend on the endpoint being found.
  for (const char* id : {"wifi", "unknown"}) {
    ::corvane::EndpointHealthReportsResponse health;
    // A leftover entry is planted in the response, so the zero size below shows that Check clears
    // it and not merely that it adds nothing.
    health.add_healths();
    EXPECT_TRUE(device_->Check(base::Background(), Req(id), &health).ok());
    EXPECT_EQ(health.healths_size(), 0);

    ::corvane::CreateCertificateRequestRequest creq;
    creq.set_endpoint_id(id);
    ::corvane::CreateCertificateRequestResponse cresp;
    st = device_->CreateCertificateRequest(base::Background(), creq, &cresp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(st.error_message(),
              base::Sprintf("endpoint %q is not hardware attested and cannot be issued by the "
                            "device runtime",
                            id));
    ::corvane::StoreCertificateRequest sreq;
    sreq.set_endpoint_id(id);
    ::corvane::StoreCertificateResponse sresp;
    st = device_->StoreCertificate(base::Background(), sreq, &sresp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(st.error_message(),
              base::Sprintf("endpoint %q is not hardware attested and cannot be stored by the "
                            "device runtime",
                            id));
  }
  auto create = capture_->Named("device runtime asked to create a certificate request");
  auto store = capture_->Named("device runtime asked to store a certificate");
  // One record for each of the two ids in the loop. The size must be asserted before indexing;
  // entry 1 belongs to the second id, "unknown".
  ASSERT_EQ(create.size(), 2u);
  ASSERT_EQ(store.size(), 2u);
  EXPECT_EQ(create[1].level, slog::LevelError.value());
  EXPECT_EQ(create[1].Get("endpointID"), "unknown");
  EXPECT_EQ(create[1].Get("logger"), "device-runtime");
  EXPECT_NE(store[0].Get("error"), "<none>");
}

TEST_F(Device, UsersAreSetReplacedAndDeleted) {
  auto a1 = std::make_shared<FakeUser>(), a2 = std::make_shared<FakeUser>();
  device_->SetUser("alice", a1);
  // The second registration under the same name replaces the first, so from here on a1 must
  // receive nothing. Deleting a name that was never set leaves the others alone.
  device_->SetUser("alice", a2);
  device_->DeleteUser("nobody");
  auto users = device_->SnapshotUsers();
  ASSERT_EQ(users.size(), 1u);
  // Compares pointers, so it tells a2 from a1 although both are fakes of the same kind. The size
  // check comes first because operator[] would add a missing entry.
  EXPECT_EQ(users["alice"], a2);
  EXPECT_FALSE(device_->ReloadInProcess(base::Background(), Req("wifi")));
  EXPECT_TRUE(a1->Calls().empty());
  EXPECT_EQ(a2->Calls(), std::vector<std::string>{"Reload wifi"});
  auto dispatched = capture_->Named("dispatched device endpoint reload to user session");
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0].level, slog::LevelDebug.value());
  EXPECT_EQ(dispatched[0].Get("user"), "alice");
  EXPECT_EQ(dispatched[0].Get("endpointName"), "name-wifi");
  device_->DeleteUser("alice");
  // With the last user gone the endpoint is deferred again; the earlier successful dispatch leaves
  // nothing behind that would change the route.
  EXPECT_TRUE(
      base::Is(device_->ReloadInProcess(base::Background(), Req("wifi")), ErrReloadDeferred));
}

TEST_F(Device, ClientStubForm) {
  auto stub = NewDeviceReloaderStub(device_);
  // The deadline of the client context bounds the call.
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(1));
  ::corvane::ReloadResponse resp;
  EXPECT_TRUE(stub->Reload(&cc, Req("custom"), &resp).ok());
  EXPECT_TRUE(hadDeadline_);
  // gRPC does not allow a ClientContext to be reused, so each call gets its own. This one has no
  // deadline, and the callback must then see none, not some default.
  grpc::ClientContext plain;
  EXPECT_TRUE(stub->Reload(&plain, Req("browser"), &resp).ok());
  EXPECT_FALSE(hadDeadline_);
  grpc::ClientContext c1;
  EXPECT_EQ(stub->Reload(&c1, Req("nope"), &resp).error_code(), grpc::StatusCode::NOT_FOUND);

  // The deferral as a status, and as an error value for an in-process
  // caller.
  grpc::ClientContext c2;
  EXPECT_EQ(stub->Reload(&c2, Req("wifi"), &resp).error_code(), grpc::StatusCode::UNKNOWN);
  // The object behind the stub interface also implements InProcessReloader. A caller in the same
  // process can thus get the error value and recognise a deferral, which the status with its
  // UNKNOWN code cannot express.
  auto* in = dynamic_cast<InProcessReloader*>(stub.get());
  ASSERT_NE(in, nullptr);
  EXPECT_TRUE(base::Is(in->ReloadInProcess(base::Background(), Req("wifi")), ErrReloadDeferred));

  // Asynchronous calls complete on their queue.
  grpc::CompletionQueue cq;
  grpc::ClientContext c3, c4;
  // AsyncReload starts the call at once, while the PrepareAsync form used below does nothing until
  // StartCall. Both forms are covered here.
  auto reload = stub->AsyncReload(&c3, Req("wifi"), &cq);
  ::corvane::CreateCertificateRequestRequest creq;
  creq.set_endpoint_id("x");
  auto create = stub->PrepareAsyncCreateCertificateRequest(&c4, creq, &cq);
  create->StartCall();
  grpc::Status s1, s2;
  ::corvane::CreateCertificateRequestResponse cresp;
  // The response and status are written before the tag comes out of the queue, so they must stay
  // alive and unread until then. Tags 1 and 2 are mere numbers cast to pointers and are never
  // dereferenced.
  reload->Finish(&resp, &s1, reinterpret_cast<void*>(1));
  create->Finish(&cresp, &s2, reinterpret_cast<void*>(2));
  std::set<intptr_t> seen;
  // The two completions may arrive in either order, so the tags are collected in a set instead of
  // being compared one after the other.
  for (int i = 0; i < 2; ++i) {
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(cq.Next(&tag, &ok));
    // For a client's unary Finish, ok is true even when the call failed; the failure is in the
    // status, checked below.
    EXPECT_TRUE(ok);
    seen.insert(reinterpret_cast<intptr_t>(tag));
  }
  EXPECT_EQ(seen, (std::set<intptr_t>{1, 2}));
  EXPECT_EQ(s1.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s2.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  // A completion queue must be shut down and drained before it is destroyed.
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
}

// With the endpoint reloader's own in-process reload: what it does not
// implement here, or what cannot work here (a method this platform lacks,
// named), is Unimplemented; what it refuses is Internal.
TEST(DeviceWithReloader, InProcessOutcomes) {
  // Captured by reference in the lookup, so it has to be declared before the device and outlive
  // it.
  std::vector<::corvane::Endpoint> eps = {
      MakeEndpoint("browser", ::corvane::PLATFORM, {HI::BROWSER, HI::MCP_PROXY}),
      MakeEndpoint("ethernet", ::corvane::PLATFORM, {HI::ETHERNET}),
      MakeEndpoint("signal", ::corvane::SIGNAL, {}),
      MakeEndpoint("custom", ::corvane::CUSTOM, {}),
  };
  auto capture = std::make_shared<Capture>();
  DeviceReloader device({
      .logger = slog::Logger(capture),
      .lookup = [&](const std::string& id) -> std::optional<::corvane::Endpoint> {
        for (const auto& e : eps)
          if (e.id() == id) return e;
        return std::nullopt;
      },
      .reload = reloader::Reload,
  });
  auto alice = std::make_shared<FakeUser>();
  // None of the endpoints has WIFI or VPN, so even "browser" and "ethernet", which are PLATFORM,
  // must run in process with a user present.
  device.SetUser("alice", alice);
  struct Case {
    const char* id;
    grpc::StatusCode code;
    const char* text;
  } cases[] = {
      {"browser", grpc::StatusCode::OK, ""},
      {"custom", grpc::StatusCode::OK, ""},
      {"ethernet", grpc::StatusCode::UNIMPLEMENTED, "platform: unimplemented"},
      {"signal", grpc::StatusCode::UNIMPLEMENTED,
       "reload method SIGNAL is not supported on this platform"},
  };
  for (const auto& c : cases) {
    ::corvane::RequestByEndpointID req;
    req.set_id(c.id);
    ::corvane::ReloadResponse resp;
    grpc::Status st = device.Reload(base::Background(), req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << c.id << ": " << st.error_message();
    // An empty text is found at position 0, so for the OK rows this check passes for any message.
    EXPECT_NE(st.error_message().find(c.text), std::string::npos) << st.error_message();
  }
  EXPECT_TRUE(alice->Calls().empty());
}

// User reloaders that are real endpoint-reload servers: the reload-service
// doubles on UNIX sockets, reached through the agent's own reloader client.
class DeviceUsers : public Device {
 protected:
  // The two servers are started once and shared by all tests of this fixture. A failed assertion
  // here only leaves this function, which is why SetUp checks both pointers again. release() hands
  // ownership to the raw pointers until TearDownTestSuite deletes them.
  static void SetUpTestSuite() {
    for (auto* s : {&alice_, &bob_}) {
      auto suite = doubles::Suite::Start({.only = {"reloader"}});
      ASSERT_TRUE(suite.ok()) << suite.error().Message();
      *s = std::move(*suite).release();
    }
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete bob_;
    alice_ = bob_ = nullptr;
  }
  void SetUp() override {
    // Must come first, since it creates the device_ that the users are added to below.
    Device::SetUp();
    ASSERT_NE(alice_, nullptr);
    ASSERT_NE(bob_, nullptr);
    for (auto* s : {alice_, bob_}) {
      // The servers outlive a single test, so faults and records left by the previous one have to
      // be cleared before anything is expected of them.
      ASSERT_TRUE(s->Control({{"op", "clear_faults"}, {"server", "reloader"}}).ok());
      ASSERT_TRUE(s->Control({{"op", "clear_records"}, {"server", "reloader"}}).ok());
    }
    device_->SetUser("alice", Dial(alice_));
    device_->SetUser("bob", Dial(bob_));
  }
  static ReloaderClientPtr Dial(doubles::Suite* s) {
    auto c = ipcsrv::DialReloader(s->Info()["reloader"]["socket"].get<std::string>(), ::getuid());
    // ASSERT macros cannot be used in a function that returns a value, so a failed dial throws;
    // googletest reports the exception as a failure of the running test.
    if (!c.ok()) throw std::runtime_error(c.error().Message());
    return *c;
  }
  // "Method id" of each call the server received.
  static std::vector<std::string> Calls(doubles::Suite* s) {
    std::vector<std::string> out;
    auto r = s->Control({{"op", "records"}, {"server", "reloader"}, {"kind", "reloader"}});
    // The failure is returned as an entry of its own, so it breaks both a comparison with expected
    // calls and a check for an empty list, and its text shows in the output.
    if (!r.ok()) return {"records: " + r.error().Message()};
    for (const auto& e : (*r)["records"]) {
      // Endpoint requests carry "id" and workload requests "workload_id". The second is the
      // fallback when the first is missing, so an endpoint reload reads "Reload wifi".
      std::string id = e["request"].value("id", e["request"].value("workload_id", ""));
      out.push_back(e["method"].get<std::string>() + " " + id);
    }
    return out;
  }

  static doubles::Suite* alice_;
  static doubles::Suite* bob_;
};
doubles::Suite* DeviceUsers::alice_ = nullptr;
doubles::Suite* DeviceUsers::bob_ = nullptr;

TEST_F(DeviceUsers, PlatformReloadGoesToEveryUser) {
  ::corvane::ReloadResponse resp;
  EXPECT_TRUE(device_->Reload(base::Background(), Req("wifi"), &resp).ok());
  EXPECT_EQ(Calls(alice_), std::vector<std::string>{"Reload wifi"});
  EXPECT_EQ(Calls(bob_), std::vector<std::string>{"Reload wifi"});
  // One line for each user reached, not one for each request.
  EXPECT_EQ(capture_->Named("dispatched device endpoint reload to user session").size(), 2u);
  EXPECT_TRUE(InProcess().empty());
}

TEST_F(DeviceUsers, OneFailingUserDoesNotStopTheOther) {
  // The map is ordered, so alice is called first: her failure must not
  // keep bob from his reload.
  ASSERT_TRUE(alice_
                  ->Control({{"op", "fault"},
                             {"server", "reloader"},
                             {"name", "call:Reload"},
                             {"value", {{"code", "UNAVAILABLE"}, {"message", "helper gone"}}}})
                  .ok());
  ::corvane::ReloadResponse resp;
  grpc::Status st = device_->Reload(base::Background(), Req("vpn"), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "user \"alice\": rpc error: code = Unavailable desc = helper gone");
  // The server records a call even when a fault makes it fail, so both lists show that the reload
  // arrived.
  EXPECT_EQ(Calls(alice_), std::vector<std::string>{"Reload vpn"});
  EXPECT_EQ(Calls(bob_), std::vector<std::string>{"Reload vpn"});

  // Both failing: one line each.
  for (auto* s : {alice_, bob_})
    ASSERT_TRUE(s->Control({{"op", "fault"},
                            {"server", "reloader"},
                            {"name", "call:Reload"},
                            {"value", {{"code", "INTERNAL"}, {"message", "no profile"}}}})
                    .ok());
  st = device_->Reload(base::Background(), Req("vpn"), &resp);
  // Both users failed with INTERNAL, yet the combined status is UNAVAILABLE again: its code is not
  // taken from the users' answers, and their own codes survive only in the message lines.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(),
            "user \"alice\": rpc error: code = Internal desc = no profile\n"
            "user \"bob\": rpc error: code = Internal desc = no profile");
}

TEST_F(DeviceUsers, WorkloadsAndOtherEndpointsStayInProcess) {
  ::corvane::ReloadWorkloadRequest wreq;
  wreq.set_workload_id("wl-1");
  ::corvane::ReloadWorkloadResponse wresp;
  EXPECT_TRUE(device_->ReloadWorkload(base::Background(), wreq, &wresp).ok());
  ::corvane::ReloadResponse resp;
  EXPECT_TRUE(device_->Reload(base::Background(), Req("browser"), &resp).ok());
  // The workload and the browser endpoint, both run in process although two users are registered.
  EXPECT_EQ(InProcess().size(), 2u);
  EXPECT_TRUE(Calls(alice_).empty());
  EXPECT_TRUE(Calls(bob_).empty());
}

TEST_F(DeviceUsers, DeferredWhileNobodyIsLoggedOnThenAppliedAtLogin) {
  platform::testing::TempDir dir;
  eventlog::testing::FakeJournal journal(dir.Path("journal"));
  std::shared_ptr<osevent::Writer> writer =
      osevent::Open(slog::Logger(std::make_shared<Capture>()),
                    {.journal_socket = dir.Path("journal"), .syslog_socket = dir.Path("none")});
  OSEvents events(writer, std::make_shared<clock::testing::Fake>());
  auto eventIDs = [&] {
    std::vector<std::string> ids;
    for (auto& e : journal.Drain(std::chrono::milliseconds(50))) ids.push_back(e["EVENT_ID"]);
    return ids;
  };

  // SetUp registered both users; removing them gives the state in which nobody is logged on. Their
  // servers keep running and can be dialled again later.
  device_->DeleteUser("alice");
  device_->DeleteUser("bob");
  // Holds a plain pointer to events, so events must be declared earlier and outlive it.
  Reloads reloads({.logger = slog::Logger(capture_), .events = &events});
  // The endpoint manager of a hardware-attested Wi-Fi endpoint holds the
  // device runtime as its reloader.
  auto manager = std::make_shared<endpoint::Manager>();
  manager->endpoint = endpoints_[0];
  manager->reloader = NewDeviceReloaderStub(device_);
  endpoint::LifetimeInfo info;
  info.Service = manager;
  info.Type = ::corvane::X509;
  info.SerialNumber = x509::BigInt::FromInt64(9);

  auto first = reloads.DoReloadEndpoint(base::Background(), false, true, kDeviceReloader, info);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status(), ::corvane::WARNING);
  EXPECT_EQ(first->reason(),
            "reload deferred: \"name-wifi\" needs a logged-in user session to apply its host "
            "integrations");
  // The deferral leaves the endpoint marked as pending, under its id and not its name. The
  // successful retry below must clear the mark.
  EXPECT_TRUE(reloads.IsReloadPending("wifi"));
  EXPECT_EQ(capture_->Named("deferring service reload until a user session is available").size(),
            1u);
  // A deferral is reported to the caller as a WARNING, but it is neither logged as a failed reload
  // nor written to the journal as an event.
  EXPECT_TRUE(capture_->Named("service reload failed").empty());
  EXPECT_TRUE(eventIDs().empty());

  device_->SetUser("bob", Dial(bob_));  // bob logs on; the login retries
  // Uses the same reloads object and the same info as the first attempt, so the pending mark set
  // there is the one this attempt settles.
  auto retried = reloads.DoReloadEndpoint(base::Background(), true, false, kDeviceReloader, info);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->status(), ::corvane::OK);
  EXPECT_FALSE(reloads.IsReloadPending("wifi"));
  EXPECT_EQ(Calls(bob_), std::vector<std::string>{"Reload wifi"});
  // Alice's server is still running but is no longer registered with the device, so it must not be
  // contacted.
  EXPECT_TRUE(Calls(alice_).empty());
  EXPECT_EQ(eventIDs(), std::vector<std::string>{"600"});
}

// The whole road of a reload: the reload step, the endpoint manager, the
// reloader client, and a user's endpoint-reload server or the device
// runtime with the users' servers behind it.
TEST_F(DeviceUsers, ThroughTheEndpointManager) {
  Reloads reloads({.logger = slog::Logger(capture_)});
  auto info = [](std::shared_ptr<endpoint::Manager> m) {
    endpoint::LifetimeInfo i;
    i.Service = std::move(m);
    i.Type = ::corvane::X509;
    i.SerialNumber = x509::BigInt::FromInt64(42);
    return i;
  };
  // An assertion that fails in this lambda returns from the lambda only; the test itself
  // continues.
  auto fault = [](doubles::Suite* s, const char* code) {
    ASSERT_TRUE(s->Control({{"op", "fault"},
                            {"server", "reloader"},
                            {"name", "call:Reload"},
                            {"value", {{"code", code}, {"message", "no profile"}}}})
                    .ok());
  };

  // A user's own reloader, reached with the endpoint reloader's client.
  auto userEp = MakeEndpoint("user-ep", ::corvane::CUSTOM, {});
  // Reaches the same kind of server as Dial(), but through the endpoint reloader's client and
  // without the device runtime in between.
  auto client =
      reloader::NewClient(alice_->Info()["reloader"]["socket"].get<std::string>(), ::getuid());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto user = std::make_shared<endpoint::Manager>();
  user->endpoint = userEp;
  user->reloader = *client;
  struct Case {
    const char* code;  // the fault, or none
    std::optional<::corvane::Status> status;
    std::string reason;
    bool pending;
  } cases[] = {
      {nullptr, ::corvane::OK, "", false},
      {"NOT_FOUND", ::corvane::WARNING, "invalid agent configuration", true},
      {"UNIMPLEMENTED", ::corvane::WARNING, "reload not supported on this platform: no profile",
       false},
      {"INTERNAL", ::corvane::WARNING, "no profile", true},
  };
  // The rows share one reloads object, so their order counts. NOT_FOUND leaves the endpoint
  // pending, and the UNIMPLEMENTED row after it expects false, which shows that an unsupported
  // reload clears an existing mark. INTERNAL then sets it again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code ? c.code : "OK");
    if (c.code) fault(alice_, c.code);
    auto report = reloads.DoReloadEndpoint(base::Background(), false, true, "alice", info(user));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->status(), *c.status);
    // The code decides the wording: NOT_FOUND gets a fixed text and drops the server's "no
    // profile", UNIMPLEMENTED puts a prefix before it, and INTERNAL passes it on alone.
    EXPECT_EQ(report->reason(), c.reason);
    EXPECT_EQ(report->certificate().serial_number(), "42");
    EXPECT_EQ(reloads.IsReloadPending("user-ep"), c.pending);
  }

  // A hardware-attested Wi-Fi endpoint: the device runtime forwards to both
  // users; one failing fails the reload with its line.
  auto device = std::make_shared<endpoint::Manager>();
  device->endpoint = endpoints_[0];
  device->reloader = NewDeviceReloaderStub(device_);
  // The rows above went to alice's server as well, so her records are emptied before the Wi-Fi
  // reload is counted. Her faults are not cleared: the OK expected next relies on the last one
  // having been used up by the call it failed.
  ASSERT_TRUE(alice_->Control({{"op", "clear_records"}, {"server", "reloader"}}).ok());
  auto ok =
      reloads.DoReloadEndpoint(base::Background(), false, true, kDeviceReloader, info(device));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status(), ::corvane::OK);
  EXPECT_EQ(Calls(alice_), std::vector<std::string>{"Reload wifi"});
  fault(bob_, "UNAVAILABLE");
  auto failed =
      reloads.DoReloadEndpoint(base::Background(), false, true, kDeviceReloader, info(device));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status(), ::corvane::WARNING);
  EXPECT_EQ(failed->reason(), "user \"bob\": rpc error: code = Unavailable desc = no profile");
  EXPECT_TRUE(reloads.IsReloadPending("wifi"));
  // Two entries, one for the reload that succeeded and one for the reload that failed at bob: his
  // failure does not keep alice from being called.
  EXPECT_EQ(Calls(alice_), (std::vector<std::string>{"Reload wifi", "Reload wifi"}));
}

}  // namespace
}  // namespace runtime_test
}  // namespace klev::agent
