/*
 * Carries out an endpoint's reload method under a time limit and wraps a failure in a ReloadError.
 * Only the PLATFORM method does work here: it builds a platformReloader, which walks the
 * endpoint's host integrations and passes Wi-Fi and VPN ones to their profile setups. Outcomes
 * matching ErrNoop are filtered out on the way back, while other errors stay matchable through the
 * wrapping.
 */
#include "pkg/endpoint/reloader/reloader.h"

#include <chrono>
#include <vector>

#include "base/format.h"
#include "internal/platform/platform.h"
#include "internal/platform/vpn/vpn.h"
#include "internal/platform/wifi/wifi.h"
#include "pkg/endpoint/endpoint.h"

namespace klev::reloader {
namespace {

// One budget for the whole reload, shared by all integrations rather than granted to each.
constexpr std::chrono::seconds kReloadTimeout{10};

std::string MethodName(int method) {
  const std::string& name = ::corvane::ReloadMethod_Name(static_cast<::corvane::ReloadMethod>(method));
  // Protobuf returns an empty name for a number outside the enum, so an unknown value such as 42
  // is shown as "42".
  return name.empty() ? std::to_string(method) : name;
}

base::Error notSupported(const ::corvane::Endpoint& endpoint) {
  return base::MakeError<ReloadError>(
      base::Errorf("platform reloader for %q is not supported", endpoint.name()));
}

base::Error reloadByMethod(const base::Context& ctx, const ::corvane::Endpoint& endpoint) {
  const int method = endpoint.reload_info().method();
  switch (method) {
    case ::corvane::AUTOMATIC:
    case ::corvane::CUSTOM:
      return {};
    case ::corvane::SIGNAL:
    case ::corvane::DBUS:
      // Returned bare so that %w in Reload keeps it matchable; UnsupportedMethodReason supplies
      // the text for this case.
      return platform::ErrUnsupported;
    case ::corvane::PLATFORM:
      return platformReloader(endpoint).Reload(ctx);
    default:
      return base::Errorf("unhandled reload method: %q", MethodName(method));
  }
}

}  // namespace

base::Error Reload(const base::Context& ctx, const ::corvane::Endpoint& endpoint) {
  if (!endpoint.has_reload_info() ||
      endpoint.reload_info().method() == ::corvane::RELOAD_METHOD_UNSPECIFIED)
    return {};
  auto [reloadCtx, cancel] = base::WithTimeout(ctx, kReloadTimeout);
  base::Error err = reloadByMethod(reloadCtx, endpoint);
  cancel();
  if (!err) return {};
  // ReloadError unwraps to what this formatted error wraps, so base::Is still finds err and its
  // sentinels.
  return base::MakeError<ReloadError>(base::Errorf("error reloading %q: %w", endpoint.name(), err));
}

bool IsUserScoped(const ::corvane::HostIntegration* integration) {
  if (!integration) return false;
  return integration->type() == ::corvane::HostIntegration::WIFI ||
         integration->type() == ::corvane::HostIntegration::VPN;
}

platformReloader::platformReloader(::corvane::Endpoint endpoint)
    : platformReloader(std::move(endpoint), wifi::Setup, vpn::Setup) {}

platformReloader::platformReloader(::corvane::Endpoint endpoint,
                                   SetupFunc<::corvane::WifiAccount> wifi,
                                   SetupFunc<::corvane::VPNAccount> vpn)
    : endpoint_(std::move(endpoint)), wifi_(std::move(wifi)), vpn_(std::move(vpn)) {
  // The profiles name the endpoint's files where the endpoint manager
  // writes them.
  if (endpoint_.has_certificate_info())
    *endpoint_.mutable_certificate_info() = endpoint::GetCertificateInfo(&endpoint_);
}

base::Error platformReloader::Reload(const base::Context& ctx) const {
  std::vector<base::Error> failures;
  for (const auto& integration : endpoint_.host_integrations()) {
    base::Error err = setup(ctx, integration);
    // With a failing Wi-Fi setup, a browser and an Ethernet integration, two errors are kept: the
    // Wi-Fi one and ErrUnimplemented. The browser's ErrNoop is dropped.
    if (err && !base::Is(err, platform::ErrNoop)) failures.push_back(err);
  }
  if (failures.empty()) return {};
  if (failures.size() == 1) return failures.front();
  return base::Join(failures);
}

base::Error platformReloader::setup(const base::Context& ctx,
                                    const ::corvane::HostIntegration& integration) const {
  switch (integration.type()) {
    case ::corvane::HostIntegration::WIFI:
      // The type and the account are separate fields, so a WIFI integration may carry no Wi-Fi
      // account. The setup then receives null instead of an empty default account.
      return wifi_(ctx, endpoint_, integration.has_wifi_account() ? &integration.wifi_account() : nullptr);
    case ::corvane::HostIntegration::VPN:
      return vpn_(ctx, endpoint_, integration.has_vpn_account() ? &integration.vpn_account() : nullptr);
    case ::corvane::HostIntegration::BROWSER:
    case ::corvane::HostIntegration::MCP_PROXY:
      return platform::ErrNoop;
    case ::corvane::HostIntegration::ETHERNET:
      // Unlike ErrNoop this counts as a failure, so an Ethernet integration makes the reload
      // report an error.
      return platform::ErrUnimplemented;
    default:
      return notSupported(endpoint_);
  }
}

}  // namespace klev::reloader
