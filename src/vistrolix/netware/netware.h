// The listener ware: Listen binds inside a "bind" span and logs the
// binding; the listener it returns opens an "unbind" span, linked to the
// "bind" span, and logs again when it is closed.
//
// The network "pipe" is the platform's local pipe: an address that begins
// with "@" is a UNIX-domain socket named after the rest in the agent's
// socket folder (the pipe configuration's folder, created 0755), with the
// mode the pipe's access asks for; any other address is a socket path used
// as it stands. Every accepted connection carries the caller's uid and pid.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "slog/logger.h"
#include "trace/trace.h"

namespace klev::netware {

inline constexpr const char* kPackagePath = "klev-agent/vistrolix/netware";

struct PipeConfig {
  std::string socket_dir;  // the agent's socket folder below the run directory
  // 0666 where any authenticated user may read and write, 0600 where only
  // administrators or the owner may.
  mode_t mode = 0600;
};

struct ListenOptions {
  std::optional<slog::Logger> logger;
  trace::TracerProviderPtr tracerProvider;
  base::ListenConfig listenConfig;
  std::optional<PipeConfig> pipeConfig;
};

struct ListenOption {
  std::function<void(ListenOptions&)> apply;
};

// No logger selects one that drops every record.
ListenOption WithLogger(std::optional<slog::Logger> logger);
ListenOption WithPipeConfig(PipeConfig config);

// The socket path of a pipe address.
base::Result<std::string> PipePath(std::string_view address,
                                   const std::optional<PipeConfig>& config);

base::Result<base::ListenerPtr> Listen(const base::Context& ctx, std::string_view network,
                                       std::string_view address,
                                       std::vector<ListenOption> options = {});

}  // namespace klev::netware
