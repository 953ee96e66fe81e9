#include <gtest/gtest.h>
#include <unistd.h>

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
