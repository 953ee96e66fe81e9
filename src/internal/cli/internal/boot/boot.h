// The boot of the running agent: the start settings turned into a running
// agent that runs until its context ends.
//
//   KLEV_TRY(boot::FromStartFlags(ctx, &std::cout,
//                                 {boot::WithLogger(log), boot::WithLogsDB(db)}, settings));
//
// The boot runs on the caller's thread and returns when the agent has
// stopped or a step failed. Every return removes the PID file it wrote.
#pragma once

#include <chrono>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <ostream>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "internal/platform/osevent/osevent.h"
#include "memslog/memslog.h"
#include "slog/logger.h"
#include "internal/flags/flags.h"
#include "corvane/ipc.pb.h"
#include "internal/cli/internal/command/bootstraptoken/bootstraptoken.h"
#include "pkg/broadcast/broadcast.h"

namespace klev::boot {

// The name the boot's span is registered under.
inline constexpr const char* kTracerName = "klev-agent/internal/cli/internal/boot";

// How the service starts a session helper in a logged-on user's session.
struct SessionHelperConfig {
  std::string executable;
  std::vector<std::string> args;
  // The service's announcements of session changes, read by the run loop.
  std::shared_ptr<base::Channel<std::monostate>> events;
};

struct options {
  std::optional<slog::Logger> logger;  // none: records are dropped
  memslog::DBPtr logsDB;
  // None: the boot opens its own writer and closes it when it returns.
  std::shared_ptr<osevent::Writer> osEvents;
  // Users reach the agent only through session helpers: the IPC service
  // refuses Login and Logout.
  std::optional<SessionHelperConfig> sessionHelpers;
};

using Option = std::function<void(options&)>;

// A logger without a handler means the default, which drops every record.
Option WithLogger(slog::Logger logger);
Option WithLogsDB(memslog::DBPtr db);
Option WithOSEvents(std::shared_ptr<osevent::Writer> writer);
Option WithSessionHelpers(SessionHelperConfig config);

// The settings a bootstrap request (over IPC, or from the browser login)
// sets, empty values included; its provisioner is not taken, and neither
// wait happens again.
void ApplyBootstrap(flags::Start& s, const ::corvane::BootstrapRequest& request);

// The key-manager URI with the values of "ott", "pin", "pin-value" and
// "password" replaced, for logs and spans.
std::string RedactURI(std::string_view text);

// What the running agent does with its allocator while it waits for done:
// trim hands the memory the allocator holds free back to the system once
// when ready is set (the first pass has issued the endpoints, and what the
// boot parsed and built for it is garbage) and at every interval; it
// returns when done is set.
void TrimWhileRunning(const base::Event& done, const base::Event& ready,
                      std::chrono::milliseconds interval, const std::function<void()>& trim);

// Boots the agent from a copy of the start settings. out receives the
// interactive login's prompt (none: dropped).
base::Error FromStartFlags(const base::Context& ctx, std::ostream* out, std::vector<Option> opts,
                           flags::Start settings);

}  // namespace klev::boot
