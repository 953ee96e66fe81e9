/*
 * Checks Reload, which acts on an endpoint's reload method, and platformReloader, which runs a
 * setup for the host integrations of a PLATFORM endpoint. The table test calls Reload and compares
 * whole messages. The platformReloader tests pass lambdas for the wifi and VPN setups, so they can
 * record the calls, their order and the endpoint handed over, and see how failures are combined.
 * WithMethod builds the endpoints, and RootPEM supplies certificates for the test that works on
 * files under a temporary default path.
 */
#include "pkg/endpoint/reloader/reloader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "crypto/keyutil/keyutil.h"
#include "crypto/x509/x509.h"

#include "internal/platform/platform.h"
#include "internal/platform/platform_testing.h"
#include "pkg/endpoint/endpoint.h"

namespace klev::reloader {
namespace {

// The certificate is self-signed: the template serves as both subject and parent, and one key
// gives the public half and the signature. Each call generates a new key, so two results never
// belong together.
std::string RootPEM() {
  auto key = keyutil::GenerateSigner("EC", "P-256", 0);
  EXPECT_TRUE(key.ok());
  x509::Certificate t;
  t.SerialNumber = x509::BigInt::FromInt64(1);
  t.Subject.CommonName = "Endpoint Root";
  t.NotBefore = x509::Time::FromCivil(2024, 1, 1, 0, 0, 0);
  t.NotAfter = x509::Time::FromCivil(2060, 1, 1, 0, 0, 0);
  auto der = x509::CreateCertificate(t, t, (*key)->Public(), **key);
  EXPECT_TRUE(der.ok());
  return x509::EncodePEM("CERTIFICATE", *der);
}

::corvane::Endpoint WithMethod(int method, std::vector<::corvane::HostIntegration::Type> types = {}) {
  ::corvane::Endpoint ep;
  ep.set_id("ep-1");
  ep.set_name("corp");
  // The cast lets a test pass a number that has no named method, as the "unknown" row does with 99
  // to reach the unhandled-method error.
  ep.mutable_reload_info()->set_method(static_cast<::corvane::ReloadMethod>(method));
  // Integrations are added in the order of the list, so a test can fill in the account of its n-th
  // type through mutable_host_integrations(n).
  for (auto t : types) ep.add_host_integrations()->set_type(t);
  return ep;
}

// Every failing row uses the name "corp", which the messages quote. The expected texts also fix
// the prefix that wraps each cause, whether the method itself fails or a single integration does.
TEST(Reload, ByMethod) {
  using HI = ::corvane::HostIntegration;
  // A default error tests false, so rows that carry it skip the sentinel check at the end of the
  // loop.
  const base::Error none;
  struct {
    std::string name;
    ::corvane::Endpoint endpoint;
    std::string text;        // empty: success
    base::Error sentinel;    // matched through the ReloadError
  } cases[] = {
      {"no reload info", ::corvane::Endpoint(), "", none},
      {"unspecified", WithMethod(0), "", none},
      {"automatic", WithMethod(::corvane::AUTOMATIC), "", none},
      {"custom", WithMethod(::corvane::CUSTOM), "", none},
      {"signal", WithMethod(::corvane::SIGNAL), "error reloading \"corp\": platform: unsupported",
       platform::ErrUnsupported},
      {"dbus", WithMethod(::corvane::DBUS), "error reloading \"corp\": platform: unsupported",
       platform::ErrUnsupported},
      {"unknown", WithMethod(99), "error reloading \"corp\": unhandled reload method: \"99\"", none},
      {"platform without integrations", WithMethod(::corvane::PLATFORM), "", none},
      {"browser and MCP proxy", WithMethod(::corvane::PLATFORM, {HI::BROWSER, HI::MCP_PROXY}), "", none},
      {"ethernet", WithMethod(::corvane::PLATFORM, {HI::ETHERNET}),
       "error reloading \"corp\": platform: unimplemented", platform::ErrUnimplemented},
      {"proxy", WithMethod(::corvane::PLATFORM, {HI::PROXY}),
       "error reloading \"corp\": platform reloader for \"corp\" is not supported", none},
      {"AWS roles", WithMethod(::corvane::PLATFORM, {HI::AWS_IAM_ROLES_ANYWHERE}),
       "error reloading \"corp\": platform reloader for \"corp\" is not supported", none},
      {"unspecified integration", WithMethod(::corvane::PLATFORM, {HI::UNSPECIFIED}),
       "error reloading \"corp\": platform reloader for \"corp\" is not supported", none},
      {"wifi without account", WithMethod(::corvane::PLATFORM, {HI::WIFI}),
       "error reloading \"corp\": wifi integration of \"corp\" has no wifi account", none},
      {"vpn without account", WithMethod(::corvane::PLATFORM, {HI::VPN}),
       "error reloading \"corp\": vpn integration of \"corp\" has no vpn account", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No setups are injected here, so the wifi and vpn rows run the real ones. Those rows leave
    // the account unset and expect the refusal that names it.
    base::Error err = Reload(base::Background(), c.endpoint);
    if (c.text.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    // This ends the whole test when a failing row returns no error, because the checks below read
    // the error.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.text);
    // The wrapper is expected on every failure, including rows such as "unknown" that have no
    // sentinel to look for.
    EXPECT_NE(base::As<ReloadError>(err), nullptr);
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(err, c.sentinel));
    }
  }
}

TEST(Reload, ReloadErrorUnwrapsToTheCause) {
  base::Error cause = base::New("cause");
  base::Error inner = base::Errorf("error reloading %q: %w", "x", cause);
  // The wrapper takes over the text of inner but unwraps past it: the single entry is cause, not
  // inner.
  base::Error err = base::MakeError<ReloadError>(inner);
  EXPECT_EQ(err.Message(), inner.Message());
  ASSERT_EQ(err.Unwrap().size(), 1u);
  EXPECT_EQ(err.Unwrap()[0], cause);
  // An error that wraps nothing leaves nothing to unwrap to; cause is not offered as its own
  // cause.
  EXPECT_TRUE(base::MakeError<ReloadError>(cause).Unwrap().empty());
}

TEST(PlatformReloader, RunsEverySetupAndReportsOnlyFailures) {
  using HI = ::corvane::HostIntegration;
  // VPN comes first here although the constructor takes the wifi setup first, so the recorded
  // calls show that the order of the integrations decides.
  auto ep = WithMethod(::corvane::PLATFORM, {HI::VPN, HI::WIFI, HI::BROWSER});
  ep.mutable_host_integrations(0)->mutable_vpn_account()->set_remote_address("gw1");
  ep.mutable_host_integrations(1)->mutable_wifi_account()->set_ssid("Corp");
  std::vector<std::string> calls;
  base::Error vpnFailure = base::New("vpn failed");
  platformReloader r(
      ep,
      [&](const base::Context&, const ::corvane::Endpoint&, const ::corvane::WifiAccount* a) {
        calls.push_back("wifi " + (a ? a->ssid() : "none"));
        return base::Error();
      },
      [&](const base::Context&, const ::corvane::Endpoint&, const ::corvane::VPNAccount* a) {
        calls.push_back("vpn " + (a ? a->remote_address() : "none"));
        return vpnFailure;
      });
  // A lone failure comes back equal to the setup's own error, without the prefix that the free
  // Reload function adds.
  EXPECT_EQ(r.Reload(base::Background()), vpnFailure);
  // The VPN failure did not keep the wifi setup from running, and BROWSER led to no call. Each
  // setup received the account of its own integration.
  EXPECT_EQ(calls, (std::vector<std::string>{"vpn gw1", "wifi Corp"}));
}

TEST(PlatformReloader, JoinsSeveralFailures) {
  using HI = ::corvane::HostIntegration;
  // ETHERNET has no setup to inject; its ErrUnimplemented comes from the reloader itself and sits
  // between the two injected results.
  auto ep = WithMethod(::corvane::PLATFORM, {HI::WIFI, HI::ETHERNET, HI::VPN});
  base::Error wifiFailure = base::New("wifi failed");
  base::Error vpnNoop = platform::ErrNoop;
  // The no-op error is wrapped in other text, so it has to be recognised through the chain and not
  // by comparing it directly.
  platformReloader r(
      ep, [&](auto&&...) { return wifiFailure; },
      [&](auto&&...) { return base::Errorf("nothing to do: %w", vpnNoop); });
  base::Error err = r.Reload(base::Background());
  EXPECT_TRUE(base::Is(err, wifiFailure));
  EXPECT_TRUE(base::Is(err, platform::ErrUnimplemented));
  EXPECT_FALSE(base::Is(err, platform::ErrNoop));
  // The joined text has one line per failure in integration order, wifi then ethernet. The VPN
  // no-op leaves no line behind.
  EXPECT_EQ(err.Message(), "wifi failed\nplatform: unimplemented");
}

TEST(PlatformReloader, ProfilesGetTheDefaultFilePaths) {
  platform::testing::TempDir dir;
  // The default path must be set before any reload, since the file paths expected below are all
  // under this directory.
  ASSERT_FALSE(endpoint::SetDefaultPath(dir.path()));
  auto ep = WithMethod(::corvane::PLATFORM, {::corvane::HostIntegration::VPN});
  ep.mutable_certificate_info()->set_type(::corvane::X509);
  auto* vpn = ep.mutable_host_integrations(0)->mutable_vpn_account();
  vpn->set_connection_type(::corvane::IKE_V2_IPSEC);
  vpn->set_remote_address("gw1");
  vpn->mutable_ike()->set_eap(true);
  std::vector<std::string> seen;
  platformReloader r(
      ep, [](auto&&...) { return base::Error(); },
      [&](const base::Context&, const ::corvane::Endpoint& e, const ::corvane::VPNAccount*) {
        // The endpoint above names no files, so what the callback sees here was filled in by the
        // reloader before it called the setup.
        seen = {e.certificate_info().crt_file(), e.certificate_info().key_file(),
                e.certificate_info().root_file()};
        return base::Error();
      });
  EXPECT_FALSE(r.Reload(base::Background()));
  EXPECT_EQ(seen, (std::vector<std::string>{dir.Path("corp/service.crt"), dir.Path("corp/service.key"),
                                            dir.Path("corp/root_ca.crt")}));
  // The real setup reads the default root, which was never written.
  base::Error err = Reload(base::Background(), ep);
  EXPECT_NE(err.Message().find(dir.Path("corp/root_ca.crt")), std::string::npos) << err.Message();

  // The manager wrote the chain and the root but no key (the key stays in
  // a key store): no profile may name the default key file.
  std::filesystem::create_directories(dir.Path("corp"));
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before Reload reads them.
  std::ofstream(dir.Path("corp/root_ca.crt")) << RootPEM();
  std::ofstream(dir.Path("corp/service.crt")) << RootPEM();
  err = Reload(base::Background(), ep);
  // With both certificates readable the failure moves on from the root to the missing key file,
  // and the message ends with the result of looking it up.
  EXPECT_EQ(err.Message(),
            "error reloading \"corp\": failed saving the VPN connection's settings: the key of "
            "\"corp\" is in no key file and not on the agent's PKCS#11 token: stat " +
                dir.Path("corp/service.key") + ": no such file or directory");
}

TEST(IsUserScoped, WifiAndVPNOnly) {
  EXPECT_FALSE(IsUserScoped(nullptr));
  // Going through plain numbers also covers integration types that the other tests never name; the
  // trailing output tells which number failed.
  for (int t = 0; t <= 8; ++t) {
    ::corvane::HostIntegration hi;
    hi.set_type(static_cast<::corvane::HostIntegration::Type>(t));
    EXPECT_EQ(IsUserScoped(&hi), t == ::corvane::HostIntegration::WIFI || t == ::corvane::HostIntegration::VPN)
        << t;
  }
}

}  // namespace
}  // namespace klev::reloader
