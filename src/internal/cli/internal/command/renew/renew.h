// The renew command: has the running agent renew the certificates of the
// endpoints named on the command line (or of all of them) now, one after
// the other, and reports for each whether it was renewed, skipped, failed
// or renewed without its service reloaded, as a table or as JSON. It does
// no certificate work itself. The command fails when the agent could not
// be asked or when any endpoint failed; skipped endpoints never fail it.
//
//   renew::Report r = renew::Gather(ctx, *client, {.names = {"wifi-corp"}});
//   std::string text = renew::JSONReport(r);
//   base::Error err = renew::Outcome(r);
//
// Everything runs on the calling thread; the client may be shared.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "crypto/x509/timestamp.h"
#include "internal/cli/internal/command/command.h"
#include "internal/colorize/colorize.h"
#include "rpc/corvane/service.h"

namespace klev::renew {

// A time with the offset east of UTC it is shown in.
struct ReportTime {
  x509::Time time;
  int offset_seconds = 0;
};

struct CertificateResult {
  std::string type;  // "X509", "SSH_HOST", "SSH_USER"
  std::string previous_serial;
  std::string serial_number;  // decimal
  ReportTime not_before, not_after;
};

struct StoreResult {
  std::string description;
  std::string certificate_uri, certificate_file;
};

struct EndpointResult {
  std::string name, id;
  std::string status;  // "renewed", "skipped", "failed", "reload-failed"
  std::string reason;
  std::optional<CertificateResult> certificate;
  std::optional<StoreResult> store;
};

struct Report {
  // Why no endpoint was attempted; empty when they were.
  std::string error;
  std::vector<EndpointResult> endpoints;
};

struct Request {
  bool all = false;
  // Endpoint names or ids, in order; ignored with all.
  std::vector<std::string> names;
};

// Asks the agent and renews the endpoints in request order under ctx.
// Never fails: every failure is in the report.
Report Gather(const base::Context& ctx, corvane::AgentIPCClient& client, const Request& request);

// The report as JSON, with a trailing line end.
std::string JSONReport(const Report& report);
// The table and the reasons after it; empty when the report has an error.
// Results are coloured with the colours given (none: plain).
std::string TableReport(const Report& report, const colorize::Colors& colors = {});
// The command's outcome: the report's error, else the failure count.
base::Error Outcome(const Report& report);

// A serial longer than 8 characters as "…" and its last 8.
std::string ShortSerial(std::string_view serial);

// The description of a returned certificate: an X.509 chain in PEM or an
// SSH certificate line.
base::Result<CertificateResult> DescribeCertificate(const ::corvane::RenewEndpointResponse& r);

std::unique_ptr<command::Command> New();

}  // namespace klev::renew
