// The status command: the read-only health report of the running agent,
// for people (✔ and ❌ lines) or as JSON. It asks the agent over IPC,
// checks each endpoint's certificate file itself and, unless told not to,
// has the agent sign a test text with each hardware-attested key. Every
// failed question shows in the report; the command succeeds whenever it
// could start.
//
// Gather and the printers run on the calling thread; the client may be
// shared, nothing else is.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "crypto/sshutil/certificate.h"
#include "crypto/x509/timestamp.h"
#include "internal/cli/internal/command/command.h"
#include "rpc/corvane/service.h"

namespace klev::status {

// A time with the offset it is shown in (0 for UTC).
struct ReportTime {
  x509::Time time;
  int offset_seconds = 0;
};

struct DeviceCertificate {
  std::string common_name;
  std::string state;  // "ok", "expired", "not-yet-valid"
  std::string message;
  std::optional<ReportTime> not_before, not_after;
};

struct EndpointCertificate {
  std::string name, display_name;
  bool ok = false;
  // "ok", "expired", "not-yet-valid", "unreadable", "error", "disabled"
  std::string state;
  std::string message;
  std::string serial_number;
  std::optional<ReportTime> not_before, not_after;
  bool unattributed = false;
  std::string key_check;  // "ok", "failed", "skipped"
  std::string key_check_message;
};

struct Certificates {
  std::optional<DeviceCertificate> device;
  std::string device_error;
  // Absent (null in JSON) only when no IPC client could be made.
  std::optional<std::vector<EndpointCertificate>> endpoints;
  std::string endpoints_error;
};

struct EndpointsHealth {
  std::string id, name, display_name;
  bool is_healthy = false;
  std::string error;
};

struct Workloads {
  std::string name, type;
  bool is_healthy = true;
  std::vector<EndpointsHealth> endpoints_health;  // null in JSON when empty
};

struct Report {
  bool connected = false;
  std::string error;
  std::string agent_version, agent_version_error;
  std::string device_identifier, device_identifier_error;
  // The agent's notice to the administrator, if any.
  std::string notice;
  Certificates certificates;
  std::optional<std::vector<Workloads>> workloads;
};

using Clock = std::function<x509::Time()>;

struct GatherOptions {
  bool skip_key_check = false;
  // "now" of the validity rule; the system clock when empty.
  Clock now;
  // The caller id sent to the agent; the current user's SID when empty.
  std::optional<std::string> caller_id;
};

// Asks the agent and checks the certificates; never fails.
Report Gather(const base::Context& ctx, corvane::AgentIPCClient& client,
              const GatherOptions& options);

// The report when no IPC client could be made.
Report Unconnected(std::string error);

std::string HumanReport(const Report& report);
std::string JSONReport(const Report& report);

// Gathers as the command does and writes the human report.
void PrintStatusWithOptions(const base::Context& ctx, std::ostream& out,
                            corvane::AgentIPCClient& client, bool skip_key_check);

// One authorized-keys line holding an SSH certificate; file names the
// source in errors ("failed parsing certificate %q: %w", "%q holds an SSH
// public key, not a certificate").
base::Result<sshutil::SSHCertificate> ParseSSHCertificateLine(const std::string& file,
                                                               std::string_view line);

std::unique_ptr<command::Command> New();

}  // namespace klev::status
