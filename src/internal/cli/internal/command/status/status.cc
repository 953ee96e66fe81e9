/*
 * Turns a set of IPC answers and certificate files into one Report value, then renders that value
 * as text or JSON. Gather asks the agent its questions one after another through Calls and stores
 * either the answer or its error text, so a failed question does not stop the next. CheckEndpoint
 * reads an endpoint's certificate file, picks the certificate to judge, applies Validity and adds
 * the outcome of KeyCheck. HumanReport and JSONReport read only the finished Report and make no
 * calls. New ties flags, client, gathering and output together.
 */
#include "internal/cli/internal/command/status/status.h"

#include <algorithm>
#include <sstream>

#include "base/base64.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/pemutil/pemutil.h"
#include "crypto/sshutil/certificate.h"
#include "internal/cli/internal/command/rpc.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/cli/internal/report/report.h"
#include "internal/flags/flags.h"
#include "internal/ipcmeta/ipcmeta.h"
#include "internal/platform/endpointstatus.h"
#include "internal/sshtime/sshtime.h"
#include "internal/windows/securityid/securityid.h"
#include "pkg/ipc/ipc.h"

namespace klev::status {
namespace {

using command::Command;
using nlohmann::ordered_json;

// The message KeyCheck has the agent sign. Only the status of that call is looked at; the returned
// signature is not examined.
constexpr std::string_view kKeyCheckText = "klev-agent status key check";

// Seconds pass through unchanged, while nanos are forced into 0 to 999999999: -5 becomes 0 and
// 1500000000 becomes 999999999. An out-of-range value from the agent therefore never reaches
// FromUnix.
x509::Time FromTimestamp(const google::protobuf::Timestamp& ts) {
  int32_t nanos = std::clamp(ts.nanos(), 0, 999999999);
  return x509::Time::FromUnix(ts.seconds(), nanos);
}

// The caller context of every call: the command's context and, when
// known, the caller id.
class Calls {
 public:
  Calls(const base::Context& ctx, std::string caller_id)
      : ctx_(ctx), caller_id_(std::move(caller_id)) {}

  // Takes a pointer to a client member function, so one template serves each request type and the
  // caller id is attached in a single place.
  template <typename Method, typename Req, typename Resp>
  grpc::Status Do(Method method, corvane::AgentIPCClient& client, const Req& req, Resp* resp) {
    // Built anew for each call, because a gRPC client context must not be reused for a second RPC.
    command::CallContext call(ctx_);
    // An empty id sends no metadata entry at all, rather than an entry with an empty value.
    if (!caller_id_.empty()) call.get()->AddMetadata(ipcmeta::kCallerIDKey, caller_id_);
    return (client.*method)(call.get(), req, resp);
  }
  std::string Text(const grpc::Status& s) const { return command::FromStatus(s, ctx_).Message(); }

 private:
  base::Context ctx_;
  std::string caller_id_;
};

// The certificate an endpoint is judged by, reduced to what the report needs. It comes either from
// the file on disk or from the agent's own record; offsets left at 0 mean the bounds are shown in
// UTC.
struct Installed {
  std::string serial;
  x509::Time not_before, not_after;
  // Each bound's own offset: summer time may start in between.
  int not_before_offset = 0, not_after_offset = 0;
};

}  // namespace

// Separates two failures: text that does not parse, and text that parses as a plain public key.
// The second arrives as a successful result holding no certificate, so both levels must be checked
// before the double dereference at the end.
base::Result<sshutil::SSHCertificate> ParseSSHCertificateLine(const std::string& file,
                                                               std::string_view line) {
  auto cert = sshutil::ParseCertificateLine(line);
  if (!cert.ok()) return base::Errorf("failed parsing certificate %q: %w", file, cert.error());
  if (!*cert) return base::Errorf("%q holds an SSH public key, not a certificate", file);
  return std::move(**cert);
}

namespace {

// Reads the certificate file the agent recorded, by its declared type. Read errors are wrapped
// with %w so that CheckEndpoint can still recognise a permission error underneath the added text.
base::Result<Installed> LoadInstalled(const ::corvane::Endpoint& endpoint) {
  if (!endpoint.has_certificate_info() || endpoint.certificate_info().crt_file().empty())
    return base::New("the agent did not record a certificate file for this endpoint");
  const auto& info = endpoint.certificate_info();
  const std::string& file = info.crt_file();
  switch (info.type()) {
    case ::corvane::X509: {
      auto certs = pemutil::ReadCertificateBundle(file);
      if (!certs.ok()) return base::Errorf("cannot load certificate: %w", certs.error());
      // Must come before front(), which is undefined on an empty vector.
      if (certs->empty()) return base::Errorf("certificate %q holds no certificates", file);
      // Only the first certificate of the bundle is judged; the validity of later ones has no
      // influence on the report.
      const auto& c = certs->front();
      // A missing serial number is reported as "0". The offsets are not given, so they stay 0 and
      // X.509 times show in UTC.
      return Installed{c.SerialNumber ? c.SerialNumber->String() : std::string("0"), c.NotBefore,
                       c.NotAfter};
    }
    case ::corvane::SSH_HOST:
    case ::corvane::SSH_USER: {
      auto data = base::ReadFile(file);
      if (!data.ok()) return base::Errorf("cannot load certificate: %w", data.error());
      KLEV_ASSIGN_OR_RETURN(auto cert, ParseSSHCertificateLine(file, *data));
      // The first value is the start of validity and the second its end, so they fill not_before
      // and not_after in that order.
      auto [after, before] = sshtime::Bounds(cert);
      return Installed{std::to_string(cert.serial), after, before, report::LocalOffset(after),
                       report::LocalOffset(before)};
    }
    default:
      return base::Errorf("unsupported certificate type %q", ::corvane::CertType_Name(info.type()));
  }
}

// The validity rule: state and message.
std::pair<std::string, std::string> Validity(const x509::Time& now, const x509::Time& not_before,
                                             const x509::Time& not_after) {
  // Both bounds are inclusive: a certificate ending at 12:00:00 is still ok at exactly 12:00:00
  // and expired just after. Expiry is tested first, so it wins if the two bounds are reversed and
  // both tests would match.
  if (now > not_after)
    return {"expired", "certificate expired on " + not_after.Truncate().FormatRFC3339Nano()};
  if (now < not_before)
    return {"not-yet-valid",
            "certificate is not valid until " + not_before.Truncate().FormatRFC3339Nano()};
  return {"ok", ""};
}

// Returns the check's state and message. The guards run before any IPC, so a skipped check costs
// no call, and the first matching guard supplies the reason shown to the user.
std::pair<std::string, std::string> KeyCheck(Calls& calls, corvane::AgentIPCClient& client,
                                             const ::corvane::Endpoint& endpoint, bool skip) {
  if (skip) return {"skipped", "not requested"};
  if (endpoint.id().empty()) return {"skipped", "the agent did not report an endpoint id"};
  const auto& key = endpoint.key_info();
  if (key.protection() != ::corvane::HARDWARE_ATTESTED)
    return {"skipped", "key is in the user's certificate store, out of reach of the agent service"};
  // Signing with such a key needs the user to act, which a status query must not depend on.
  if (key.authorization() == ::corvane::KEY_AUTHORIZATION_USER_PRESENCE ||
      key.authorization() == ::corvane::KEY_AUTHORIZATION_USER_VERIFICATION)
    return {"skipped", "key requires user authorization to sign"};
  ::corvane::SignRequest req;
  req.set_endpoint_id(endpoint.id());
  req.set_message(std::string(kKeyCheckText));
  ::corvane::SignResponse resp;
  grpc::Status s = calls.Do(&corvane::AgentIPCClient::Sign, client, req, &resp);
  if (s.ok()) return {"ok", ""};
  // The agent refused this caller: nothing is known about the key.
  if (s.error_code() == grpc::StatusCode::PERMISSION_DENIED) return {"skipped", s.error_message()};
  // Any other status code counts as a failed key. This is the only key check result that makes
  // CheckEndpoint clear ok.
  return {"failed", s.error_message()};
}

// Judges one endpoint in two independent parts, certificate state and key check, then combines
// them into ok. Problems become states and messages in the result, so one bad endpoint does not
// end the gathering.
EndpointCertificate CheckEndpoint(Calls& calls, corvane::AgentIPCClient& client,
                                  const ::corvane::ManagedEndpointStatus& status,
                                  const x509::Time& now, bool skip) {
  EndpointCertificate e;
  const ::corvane::Endpoint& endpoint = status.endpoint();
  e.name = endpoint.name();
  e.display_name = endpoint.display_name();
  // Returns before the file is read or the key is used. ok keeps its default of false, and
  // EndpointLine prints neither mark for this state.
  if (!status.is_enabled()) {
    e.state = "disabled";
    e.message = "endpoint is disabled";
    e.key_check = "skipped";
    e.key_check_message = "endpoint is disabled";
    return e;
  }
  auto location = platform::DecodeKeyLocation(status.key_location());
  e.unattributed = location.unattributed;
  auto installed = LoadInstalled(endpoint);
  if (!installed.ok()) {
    // Lack of permission says nothing about the certificate itself, so it gets its own state,
    // which does not count against the endpoint. Other load errors do.
    if (base::Is(installed.error(), base::ErrPermission)) {
      e.state = "unreadable";
      e.message = "certificate is not readable by this account, so it was not checked";
    } else {
      e.state = "error";
      e.message = installed.error().Message();
    }
  } else {
    // Stays empty when no certificate can be tied to this session; the serial number and times are
    // then left out of the report.
    std::optional<Installed> judged;
    // A file that is not shared can be judged directly. A shared one may hold another session's
    // certificate, so the agent's record is used instead, and only if it has both bounds.
    if (!location.shared_file) {
      judged = *installed;
    } else if (status.has_certificate() && status.certificate().has_not_before() &&
               status.certificate().has_not_after()) {
      // The record carries no offsets, so these bounds show in UTC.
      judged = Installed{status.certificate().serial_number(),
                         FromTimestamp(status.certificate().not_before()),
                         FromTimestamp(status.certificate().not_after())};
    }
    if (judged) {
      e.serial_number = judged->serial;
      e.not_before = ReportTime{judged->not_before, judged->not_before_offset};
      e.not_after = ReportTime{judged->not_after, judged->not_after_offset};
      std::tie(e.state, e.message) = Validity(now, judged->not_before, judged->not_after);
    } else if (status.has_last_status_report() &&
               status.last_status_report().status() == ::corvane::ERROR) {
      e.state = "error";
      e.message = "no certificate for this session: " + status.last_status_report().reason();
    } else {
      e.state = "unreadable";
      e.message =
          "the agent records no certificate for this session, and the file on disk belongs to "
          "any of them";
    }
  }
  // Runs whatever the certificate's state, so an expired certificate and a failed key can both
  // show on one endpoint.
  std::tie(e.key_check, e.key_check_message) = KeyCheck(calls, client, endpoint, skip);
  // An unreadable certificate and a skipped key check are both tolerated: "unreadable" with
  // "skipped" is ok, while "expired" with "ok" is not.
  e.ok = (e.state == "ok" || e.state == "unreadable") && e.key_check != "failed";
  return e;
}

// Falls back to an empty string when the SID cannot be obtained, which makes Calls send no caller
// id.
std::string CallerID() {
  auto sid = securityid::CurrentUser();
  return sid.ok() ? sid->String() : std::string();
}

// An absent time leaves the key out of the object instead of writing null.
void PutTime(ordered_json& j, const char* key, const std::optional<ReportTime>& t) {
  if (t) j[key] = report::Time(t->time, t->offset_seconds);
}

// Empty text leaves the key out, so readers of the JSON must treat these keys as optional.
void PutText(ordered_json& j, const char* key, const std::string& text) {
  if (!text.empty()) j[key] = text;
}

// Builds one line from the name, a mark and notes joined by "; ". With a skipped check it gives,
// for example, "Web (web) ✔ (key check skipped: not requested)".
std::string EndpointLine(const EndpointCertificate& e) {
  std::string head = base::Sprintf("%s (%s)", e.display_name, e.name);
  if (e.state == "disabled") return head + " – (disabled)";
  std::vector<std::string> notes;
  if (e.unattributed) notes.push_back("belongs to another user session");
  if (e.ok) {
    // Expired and error states cannot get here because ok excludes them; an unreadable certificate
    // can, and its reason must still be shown beside the ✔.
    if (e.state == "unreadable" && !e.message.empty()) notes.push_back(e.message);
    if (e.key_check == "skipped") notes.push_back("key check skipped: " + e.key_check_message);
    if (notes.empty()) return head + " ✔";
    return base::Sprintf("%s ✔ (%s)", head, base::JoinStrings(notes, "; "));
  }
  if (!e.message.empty()) notes.push_back(e.message);
  // Only a failed check is noted here; a skipped one is mentioned just on ✔ lines.
  if (e.key_check == "failed") notes.push_back("key check failed: " + e.key_check_message);
  return base::Sprintf("%s ❌ (%s)", head, base::JoinStrings(notes, "; "));
}

}  // namespace

// Leaves endpoints and workloads unset, which JSONReport writes as null. Gather sets both, so its
// empty lists come out as [].
Report Unconnected(std::string error) {
  Report r;
  r.error = std::move(error);
  return r;
}

Report Gather(const base::Context& ctx, corvane::AgentIPCClient& client,
              const GatherOptions& options) {
  Report r;
  // Both lists exist from the start, so they stay non-null in JSON even if the calls that fill
  // them fail.
  r.certificates.endpoints.emplace();
  r.workloads.emplace();
  // An id given in the options is used as it is, even an empty one, which then suppresses the
  // metadata. Only an unset option looks up the current user.
  Calls calls(ctx, options.caller_id ? *options.caller_id : CallerID());
  // Read once, so the device and all endpoints are judged against the same instant however long
  // the calls take.
  x509::Time now = options.now ? options.now() : x509::Time::From(std::chrono::system_clock::now());

  ::corvane::AgentStatus agent;
  // This answer is used three times: for the connection state and notice, for the device
  // certificate, and for the workload configuration further down.
  grpc::Status s = calls.Do(&corvane::AgentIPCClient::GetAgentStatus, client,
                            ::corvane::GetAgentStatusRequest(), &agent);
  // Kept apart because s is overwritten by each later call.
  bool have_agent = s.ok();
  if (s.ok()) {
    r.connected = true;
    r.notice = agent.notice();
  } else {
    r.error = calls.Text(s);
  }

  ::corvane::PingResponse ping;
  s = calls.Do(&corvane::AgentIPCClient::Ping, client, ::corvane::PingRequest(), &ping);
  if (s.ok()) {
    r.agent_version = ping.version();
  } else {
    r.agent_version_error = calls.Text(s);
  }

  ::corvane::Device device;
  s = calls.Do(&corvane::AgentIPCClient::GetDevice, client, ::corvane::GetDeviceRequest(), &device);
  if (s.ok()) {
    r.device_identifier = device.permanent_identifier();
  } else {
    r.device_identifier_error = calls.Text(s);
  }

  // Tests from the outside in: no answer or no device status, then no certificate. Exactly one of
  // device_error and device is filled.
  if (!have_agent || !agent.has_device_status()) {
    r.certificates.device_error = "no device status available";
  } else if (!agent.device_status().has_certificate()) {
    r.certificates.device_error = "no device certificate available";
  } else {
    const auto& c = agent.device_status().certificate();
    DeviceCertificate d;
    d.common_name = c.common_name();
    d.state = "ok";
    // Without both bounds the validity rule cannot be applied, so the state stays "ok" and no
    // times are reported.
    if (c.has_not_before() && c.has_not_after()) {
      x509::Time nb = FromTimestamp(c.not_before()), na = FromTimestamp(c.not_after());
      d.not_before = ReportTime{nb, 0};
      d.not_after = ReportTime{na, 0};
      std::tie(d.state, d.message) = Validity(now, nb, na);
    }
    r.certificates.device = std::move(d);
  }

  ::corvane::ManagedEndpointStatuses statuses;
  s = calls.Do(&corvane::AgentIPCClient::GetManagedEndpointStatuses, client,
               ::corvane::GetManagedEndpointStatusesRequest(), &statuses);
  // On failure the endpoint list stays empty and endpoints_error tells this apart from an agent
  // that manages no endpoints.
  if (!s.ok()) {
    r.certificates.endpoints_error = calls.Text(s);
  } else {
    for (const auto& st : statuses.managed_endpoint_statuses())
      r.certificates.endpoints->push_back(
          CheckEndpoint(calls, client, st, now, options.skip_key_check));
  }

  // Workloads come from the configuration in the first answer, and each of their endpoints costs
  // one further call: two workloads with three endpoints each make six.
  if (have_agent && agent.has_config()) {
    for (const auto& mw : agent.config().workloads()) {
      Workloads w;
      w.name = mw.workload().name();
      w.type = mw.workload().type();
      for (const auto& we : mw.managed_workload_endpoints()) {
        EndpointsHealth h;
        h.id = we.managed_endpoint_id();
        ::corvane::RequestByEndpointID req;
        req.set_id(h.id);
        ::corvane::ManagedEndpointStatus st;
        s = calls.Do(&corvane::AgentIPCClient::GetManagedEndpointStatus, client, req, &st);
        if (!s.ok()) {
          h.error = calls.Text(s);
        } else if (st.has_endpoint()) {
          h.name = st.endpoint().name();
          h.display_name = st.endpoint().display_name();
          // Healthy requires a health report that says OK; an endpoint without a report counts as
          // unhealthy.
          h.is_healthy = st.has_last_health_report() &&
                         st.last_health_report().status() == ::corvane::OK;
          if (!h.is_healthy && st.has_last_health_report()) h.error = st.last_health_report().reason();
        } else {
          h.error = "no endpoint status available";
        }
        // One unhealthy endpoint marks the whole workload unhealthy. A workload with no endpoints
        // keeps the default of healthy.
        if (!h.is_healthy) w.is_healthy = false;
        w.endpoints_health.push_back(std::move(h));
      }
      r.workloads->push_back(std::move(w));
    }
  }
  return r;
}

// Renders the report as lines, indented by tabs. The heading lines show either a value or a ❌ with
// the matching error, chosen by whether the error text is empty.
std::string HumanReport(const Report& r) {
  std::string out;
  auto line = [&](const std::string& text) { out += text + "\n"; };
  line(r.connected ? "Status: ✔ (Connected)" : base::Sprintf("Status: ❌ (%v)", r.error));
  if (!r.notice.empty()) line("Notice: " + r.notice);
  line(r.agent_version_error.empty() ? "Agent version: " + r.agent_version
                                     : base::Sprintf("Agent version: ❌ (%v)", r.agent_version_error));
  line(r.device_identifier_error.empty()
           ? "Device Identifier: " + r.device_identifier
           : base::Sprintf("Device Identifier: ❌ (%v)", r.device_identifier_error));
  const Certificates& c = r.certificates;
  line(c.endpoints_error.empty() ? "Certificates:"
                                 : base::Sprintf("Certificates: ❌ (%v)", c.endpoints_error));
  std::string device;
  if (!c.device_error.empty()) {
    // An explicit error takes precedence; the next branch covers a report with neither device nor
    // error, such as one from Unconnected.
    device = base::Sprintf("Device: ❌ (%s)", c.device_error);
  } else if (!c.device) {
    device = "Device: ❌ (no device certificate available)";
  } else if (c.device->state == "ok") {
    device = base::Sprintf("Device: ✔ (CN=%s)", c.device->common_name);
  } else {
    device = base::Sprintf("Device: ❌ (CN=%s, %s)", c.device->common_name, c.device->message);
  }
  line("\t" + device);
  std::vector<std::string> endpoints;
  if (c.endpoints)
    for (const auto& e : *c.endpoints) endpoints.push_back(EndpointLine(e));
  // Sorts the finished lines as plain text, so display names lead and "Endpoint 10" comes before
  // "Endpoint 2". The JSON keeps the agent's order.
  std::sort(endpoints.begin(), endpoints.end());
  for (const auto& e : endpoints) line("\t" + e);
  if (r.workloads && !r.workloads->empty()) {
    line("Workloads:");
    for (const auto& w : *r.workloads) {
      line(base::Sprintf("\t%s (%s) %s", w.name, w.type, w.is_healthy ? "✔" : "❌"));
      for (const auto& h : w.endpoints_health) {
        if (h.is_healthy) {
          line(base::Sprintf("\t\t%s (%s) ✔", h.display_name, h.name));
        } else if (!h.display_name.empty()) {
          // Needs a display name. When the status call failed there is none, and the line below
          // falls back to the endpoint id.
          line(base::Sprintf("\t\t%s (%s) ❌ (%s)", h.display_name, h.name, h.error));
        } else {
          line(base::Sprintf("\t\tManagedEndpoint:%s ❌ (%s)", h.id, h.error));
        }
      }
    }
  }
  return out;
}

// ordered_json keeps keys in insertion order, so the order of these statements is the order of the
// output.
std::string JSONReport(const Report& r) {
  ordered_json j = ordered_json::object();
  j["connected"] = r.connected;
  PutText(j, "error", r.error);
  PutText(j, "agentVersion", r.agent_version);
  PutText(j, "agentVersionError", r.agent_version_error);
  PutText(j, "deviceIdentifier", r.device_identifier);
  PutText(j, "deviceIdentifierError", r.device_identifier_error);
  PutText(j, "notice", r.notice);
  ordered_json certs = ordered_json::object();
  const Certificates& c = r.certificates;
  if (c.device) {
    ordered_json d = ordered_json::object();
    d["commonName"] = c.device->common_name;
    d["state"] = c.device->state;
    PutText(d, "message", c.device->message);
    PutTime(d, "notBefore", c.device->not_before);
    PutTime(d, "notAfter", c.device->not_after);
    certs["device"] = std::move(d);
  }
  PutText(certs, "deviceError", c.device_error);
  if (c.endpoints) {
    certs["endpoints"] = ordered_json::array();
    for (const auto& e : *c.endpoints) {
      ordered_json o = ordered_json::object();
      o["name"] = e.name;
      o["displayName"] = e.display_name;
      o["ok"] = e.ok;
      o["state"] = e.state;
      PutText(o, "message", e.message);
      PutText(o, "serialNumber", e.serial_number);
      PutTime(o, "notBefore", e.not_before);
      PutTime(o, "notAfter", e.not_after);
      // Written only when true; a missing key means false.
      if (e.unattributed) o["unattributed"] = true;
      o["keyCheck"] = e.key_check;
      PutText(o, "keyCheckMessage", e.key_check_message);
      certs["endpoints"].push_back(std::move(o));
    }
  } else {
    // Written as an explicit null, so the key is present in both cases.
    certs["endpoints"] = nullptr;
  }
  PutText(certs, "endpointsError", c.endpoints_error);
  j["certificates"] = std::move(certs);
  if (r.workloads) {
    j["workloads"] = ordered_json::array();
    for (const auto& w : *r.workloads) {
      ordered_json o = ordered_json::object();
      PutText(o, "name", w.name);
      PutText(o, "type", w.type);
      o["isHealthy"] = w.is_healthy;
      // An empty list becomes null here, unlike the endpoints and workloads lists, which are
      // written as [] when set but empty.
      if (w.endpoints_health.empty()) {
        o["endpointsHealth"] = nullptr;
      } else {
        o["endpointsHealth"] = ordered_json::array();
        for (const auto& h : w.endpoints_health) {
          ordered_json e = ordered_json::object();
          e["id"] = h.id;
          e["name"] = h.name;
          e["displayName"] = h.display_name;
          e["isHealthy"] = h.is_healthy;
          PutText(e, "error", h.error);
          o["endpointsHealth"].push_back(std::move(e));
        }
      }
      j["workloads"].push_back(std::move(o));
    }
  } else {
    j["workloads"] = nullptr;
  }
  return report::JSON(j);
}

// Sets only the key check option, so the system clock and the current user's id apply. Nothing is
// written until gathering has finished.
void PrintStatusWithOptions(const base::Context& ctx, std::ostream& out,
                            corvane::AgentIPCClient& client, bool skip_key_check) {
  out << HumanReport(Gather(ctx, client, {.skip_key_check = skip_key_check}));
}

// Builds the command; the runner reads its flags from the command it is given, when it runs.
std::unique_ptr<Command> New() {
  auto cmd = command::New(
      "status", "Print the agent's status", "Print the agent's status to the program's standard output",
      command::WrapRunner(
          [](Command& c, const std::vector<std::string>&) -> base::Error {
            // A failure here ends the command with an error before any report is written.
            KLEV_ASSIGN_OR_RETURN(std::string address, flags::RequireIPC(c));
            bool json = flags::JSON(c);
            auto client = ipc::NewClient(address);
            // Failing to create the client is still reported as output, and the command's result
            // is then that of writing it. People get just the status line, while JSON readers get
            // a full object with connected set to false.
            if (!client.ok()) {
              if (json) return command::WriteOut(c, JSONReport(Unconnected(client.error().Message())));
              return command::WriteOut(c, base::Sprintf("Status: ❌ (%v)\n", client.error()));
            }
            Report r = Gather(c.Context(), **client, {.skip_key_check = flags::SkipKeyCheck(c)});
            return command::WriteOut(c, json ? JSONReport(r) : HumanReport(r));
          },
          {command::Trace}));
  // These register the flags that the runner above reads, so a flag added to one place needs its
  // counterpart in the other.
  flags::AddIPC(*cmd);
  flags::AddJSON(*cmd);
  flags::AddSkipKeyCheck(*cmd);
  return cmd;
}

}  // namespace klev::status
