/*
 * Holds the agent's settings behind accessors: the ticker and logger settings are single objects
 * made at load, whereas the certificate duration is built from the environment on each call.
 */
#include "internal/getenv/settings.h"

#include "base/format.h"

namespace klev::getenv {

namespace {

using namespace std::chrono_literals;

// Made while the program loads, so the text is the environment at start.
const Setting<base::Duration>& TickerSetting() {
  // The object is never deleted, so references to it stay valid while the program shuts down.
  static const auto* s =
      new Setting<base::Duration>("KLEV_AGENT_TICKER_DURATION", 60s, PositiveDuration);
  return *s;
}

const Setting<bool>& IgnoreSetting() {
  static const auto* s = new Setting<bool>("KLEV_AGENT_IGNORE_PLATFORM_LOGGER", false);
  return *s;
}

// The comma expression builds both settings at load; without it their text would be taken at the
// first accessor call.
[[maybe_unused]] const bool kReadAtStart = (TickerSetting(), IgnoreSetting(), true);

}  // namespace

base::Error PositiveDuration(const base::Duration& d) {
  if (d <= base::Duration::zero())
    return base::Errorf("invalid duration %q: must be greater than zero", base::FormatDuration(d));
  return {};
}

const Setting<base::Duration>& AgentTickerDuration() { return TickerSetting(); }

Setting<base::Duration> AgentCertDuration() {
  return Setting<base::Duration>("KLEV_AGENT_CERT_DURATION", base::Duration(0));
}

const Setting<bool>& IgnorePlatformLogger() { return IgnoreSetting(); }

}  // namespace klev::getenv
