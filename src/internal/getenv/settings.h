// The environment settings of the agent, in one place.
#pragma once

#include "internal/getenv/getenv.h"

namespace klev::getenv {

// KLEV_AGENT_TICKER_DURATION: the period of the agent's run-loop tick,
// default 60 seconds; made once at process start. A period that is zero or
// negative would make a ticker spin, so it falls back to the default and the
// error says why.
const Setting<base::Duration>& AgentTickerDuration();

// KLEV_AGENT_CERT_DURATION: the certificate duration the agent asks for,
// default 0 (no request); made anew for each use, so it sees the current
// environment.
Setting<base::Duration> AgentCertDuration();

// KLEV_AGENT_IGNORE_PLATFORM_LOGGER: true turns the event-log mirror off;
// read at process start, parsed on first use.
const Setting<bool>& IgnorePlatformLogger();

// The check of the ticker setting: a duration greater than zero.
base::Error PositiveDuration(const base::Duration& d);

}  // namespace klev::getenv
