// The SSH probe.
#include "pkg/endpoint/health/health.h"

namespace klev::health {

// SSH probes need a client handshake that hands over the host certificate
// before authentication; until it exists they report that plainly.
::corvane::EndpointHealth Checker::checkSSH(const base::Context&, const slog::Logger& log,
                                            const std::string& id, const ::corvane::Probe& probe,
                                            const Options& o) const {
  log.Warn("SSH probes are not available in this build");
  return newHealthReportError(id, ::corvane::SSH, UnsupportedProtocolError(probe.protocol()), o);
}

}  // namespace klev::health
