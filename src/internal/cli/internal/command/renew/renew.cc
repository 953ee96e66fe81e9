/*
 * Renews agent-managed certificates over the agent's IPC client and renders what happened. New
 * ties one anchor's flag parsing to its run, and run hands the parsed request to Gather, which
 * checks the agent, resolves the endpoints and renews them in turn into a Report. A problem before
 * the first renewal goes into the report's error, while a problem with one endpoint stays in that
 * endpoint's entry and the loop goes on. The text is written from the Report before Outcome turns
 * the same Report into the command's error, so results are printed even when the command fails.
 */
#include "internal/cli/internal/command/renew/renew.h"

#include <chrono>
#include <cstdio>
#include <map>

#include "base/base64.h"
#include "base/fold.h"
#include "base/format.h"
#include "base/utf8.h"
#include "crypto/pemutil/pemutil.h"
#include "crypto/sshutil/certificate.h"
#include "internal/cli/internal/command/rpc.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/cli/internal/report/report.h"
#include "internal/flags/flags.h"
#include "internal/sshtime/sshtime.h"

namespace klev::renew {
namespace {

using command::Command;
using command::Runner;
using nlohmann::ordered_json;

constexpr const char* kNotManaged =
    "endpoint is not being managed: no reloader is registered for it, or its first certificate "
    "has not been issued yet (check that the session helper or the klev-agent systemd user unit is running)";
constexpr const char* kDisabled = "endpoint is disabled; enable it before renewing";

// An RPC status error reports its message alone; other errors (the
// command's deadline) their text.
std::string ReasonOf(const grpc::Status& s, const base::Context& ctx) {
  // The context goes along with the status so that an expired deadline reads as the context's own
  // error, "context deadline exceeded".
  base::Error err = command::FromStatus(s, ctx);
  // Without this the reason would carry the "rpc error: code = ... desc = ..." prefix that
  // Gather's own messages keep.
  if (auto* rpc = base::As<command::RPCError>(err)) return rpc->message();
  return err.Message();
}

std::optional<StoreResult> DescribeStore(const ::corvane::Endpoint& endpoint) {
  // No certificate information means no store at all, and JSONReport then leaves the key out.
  if (!endpoint.has_certificate_info()) return std::nullopt;
  const auto& info = endpoint.certificate_info();
  if (info.type() == ::corvane::X509)
    return StoreResult{"certificate store, disk", info.crt_uri(), info.crt_file()};
  // The empty URI keeps certificateUri out of the JSON for SSH endpoints.
  return StoreResult{"disk", "", info.crt_file()};
}

base::Result<CertificateResult> DescribeSSH(std::string_view line) {
  KLEV_ASSIGN_OR_RETURN(auto parsed, sshutil::ParseCertificateLine(line));
  // Parsing can succeed without yielding a certificate, so null has to be refused before the
  // dereference below.
  if (!parsed) return base::New("not an SSH certificate");
  const sshutil::SSHCertificate& cert = *parsed;
  auto [after, before] = sshtime::Bounds(cert);
  CertificateResult c;
  // Type 2 is a host certificate in the OpenSSH format; any other value is reported as a user
  // certificate.
  c.type = cert.cert_type == 2 ? "SSH_HOST" : "SSH_USER";
  c.serial_number = std::to_string(cert.serial);
  // The offset is looked up for each bound on its own, because a zone's offset can differ between
  // two dates.
  c.not_before = {after, report::LocalOffset(after)};
  c.not_after = {before, report::LocalOffset(before)};
  return c;
}

// Takes one endpoint through skip checks, renewal and a follow-up status call. It returns an entry
// on every path, and certificate and store stay unset unless the renewal succeeded and its
// certificate could be read.
EndpointResult RenewOne(const base::Context& ctx, corvane::AgentIPCClient& client,
                        const ::corvane::Endpoint& endpoint,
                        const std::map<std::string, ::corvane::ManagedEndpointStatus>& statuses) {
  EndpointResult r;
  r.name = endpoint.name();
  r.id = endpoint.id();
  // The lookup uses the id from the configuration, not the user's spelling, since the map compares
  // keys exactly.
  auto st = statuses.find(endpoint.id());
  if (st == statuses.end()) {
    r.status = "skipped";
    r.reason = kNotManaged;
    return r;
  }
  // A disabled endpoint is answered here, without sending a renewal request.
  if (!st->second.is_enabled()) {
    r.status = "skipped";
    r.reason = kDisabled;
    return r;
  }

  ::corvane::RenewEndpointRequest req;
  req.set_endpoint_id(endpoint.id());
  ::corvane::RenewEndpointResponse resp;
  grpc::Status s;
  {
    // Each call gets its own context, as a gRPC client context cannot be used for a second call;
    // the block ends it before the status is looked at.
    command::CallContext call(ctx);
    s = client.RenewEndpoint(call.get(), req, &resp);
  }
  if (!s.ok()) {
    r.status = "failed";
    r.reason = ReasonOf(s, ctx);
    return r;
  }
  // Set before the certificate is read: the agent has already renewed, so an unreadable answer
  // only adds a reason and Outcome does not count it as a failure.
  r.status = "renewed";
  auto cert = DescribeCertificate(resp);
  if (!cert.ok()) {
    r.reason = base::Sprintf("renewed, but the returned certificate could not be parsed: %v",
                             cert.error());
    return r;
  }
  // The serial comes from the statuses listed before the first renewal, and stays empty when the
  // agent had no certificate on record.
  if (st->second.has_certificate()) cert->previous_serial = st->second.certificate().serial_number();
  r.certificate = std::move(*cert);

  ::corvane::RequestByEndpointID by_id;
  by_id.set_id(endpoint.id());
  ::corvane::ManagedEndpointStatus after;
  {
    command::CallContext call(ctx);
    s = client.GetManagedEndpointStatus(call.get(), by_id, &after);
  }
  // A failed status call does not undo the renewal; the entry stays "renewed" and falls through to
  // the configuration's store.
  if (s.ok()) {
    // A warning in the endpoint's last status report is taken to mean that the new certificate was
    // issued but the reload failed.
    if (after.has_last_status_report() && after.last_status_report().status() == ::corvane::WARNING) {
      r.status = "reload-failed";
      r.reason = after.last_status_report().reason();
    }
    // The store the agent names after the renewal wins over the one in the configuration read
    // earlier, as the files may differ.
    if (after.has_endpoint() && after.endpoint().has_certificate_info()) {
      r.store = DescribeStore(after.endpoint());
      return r;
    }
  }
  r.store = DescribeStore(endpoint);
  return r;
}

// An offset of 19800 seconds is written as +05:30 and an offset of 0 as Z.
ordered_json TimeJSON(const ReportTime& t) { return report::Time(t.time, t.offset_seconds); }

// An empty Colors tests false and leaves the text plain. Red covers both "failed" and
// "reload-failed", the two results Outcome counts.
std::string Colored(const colorize::Colors& c, const std::string& status) {
  if (!c) return status;
  if (status == "renewed") return c.green(status);
  if (status == "skipped") return c.grey(status);
  return c.red(status);
}

// Carries the flag values and the client from parseFlags to run, so run must only be called
// through the runner that parseFlags returns.
struct anchor {
  bool all = false, json = false, no_color = false;
  base::Duration timeout{};
  std::unique_ptr<corvane::AgentIPCClient> client;

  void registerFlags(Command& cmd) {
    auto& f = cmd.Flags();
    f.Bool("all", false, "Renew every endpoint the agent manages.");
    // The word in backquotes becomes the value's placeholder in the help text: "--timeout
    // duration".
    f.Duration("timeout", std::chrono::minutes(5), "The maximum `duration` to spend renewing.");
    flags::AddIPC(cmd);
    flags::AddJSON(cmd);
    flags::AddNoColor(cmd);
    cmd.MarkFlagsMutuallyExclusive({"json", "no-color"});
  }

  // Wraps next so that flags are read and checked first. The returned runner holds a bare this, so
  // the anchor must outlive it; New keeps it in a shared_ptr.
  Runner parseFlags(Runner next) {
    return [this, next](Command& cmd, const std::vector<std::string>& args) -> base::Error {
      all = cmd.Flags().GetBool("all");
      json = flags::JSON(cmd);
      no_color = flags::NoColor(cmd);
      timeout = cmd.Flags().GetDuration("timeout");
      // The argument checks come before the client is made, so a wrong command line is refused
      // without any call to the agent.
      if (!all && args.empty()) return base::New("provide at least one endpoint, or use --all");
      if (all && !args.empty())
        return base::New("flag --all cannot be combined with endpoint arguments");
      KLEV_ASSIGN_OR_RETURN(client, flags::RequireIPCClient(cmd));
      // A timeout of zero or less means no deadline, so next runs under the command's own context.
      if (timeout <= base::Duration::zero()) return next(cmd, args);
      auto [ctx, cancel] = base::WithTimeout(cmd.Context(), timeout);
      // run reads the context back from the command, which makes this one deadline cover every
      // call of the run rather than each endpoint separately.
      cmd.SetContext(ctx);
      base::Error err = next(cmd, args);
      // Cancelled only after next has returned, since the calls inside it still use the context.
      cancel();
      return err;
    };
  }

  base::Error run(Command& cmd, const std::vector<std::string>& args) {
    Report r = Gather(cmd.Context(), *client, {.all = all, .names = args});
    std::string text;
    if (json) {
      text = JSONReport(r);
    } else {
      colorize::Colors colors;
      // ForWriter looks at stdout, so colours are considered only when the command really writes
      // there; output set to another stream stays plain.
      if (!no_color && &cmd.OutOrStdout() == &std::cout) colors = colorize::ForWriter(stdout);
      text = TableReport(r, colors);
    }
    // Empty text means a table was asked for but the report holds an error, which then reaches the
    // user through Outcome alone.
    if (!text.empty()) KLEV_TRY(command::WriteOut(cmd, text));
    return Outcome(r);
  }
};

constexpr const char* kLong =
    "Renew the certificates the agent manages for one or more endpoints.\n"
    "\n"
    "Renewal is immediate and unconditional: the certificate is reissued even when it\n"
    "is nowhere near expiry. The new certificate is written everywhere the agent\n"
    "normally puts it — the platform certificate store, any platform identity (such as\n"
    "a CryptoTokenKit identity on macOS) and disk — and the endpoint's service is\n"
    "reloaded, exactly as it would be during a scheduled renewal.\n"
    "\n"
    "The agent daemon must be running; this command drives it over the IPC socket.\n"
    "\n"
    "Renewing is not free. Attested endpoints mint a fresh hardware key each time, and\n"
    "each renewal adds a certificate to the platform store, so prefer renewing the\n"
    "endpoints you are testing over renewing everything repeatedly.";

constexpr const char* kExample =
    "  # Renew a single endpoint by name:\n"
    "  klev-agent renew wifi-corp\n"
    "\n"
    "  # Renew several endpoints, by name or by id:\n"
    "  klev-agent renew wifi-corp 3f7c1d90-3e5a-4a1e-9a1b-2c8f5e0d7a41\n"
    "\n"
    "  # Renew every endpoint the agent manages:\n"
    "  klev-agent renew --all\n"
    "\n"
    "  # Machine-readable output:\n"
    "  klev-agent renew --all --json";

}  // namespace

// Cuts at code point starts rather than bytes. For "123456789" there are nine starts, so the cut
// is at starts[1] and the result is "…23456789".
std::string ShortSerial(std::string_view serial) {
  // Serials are decimal digits; count code points all the same.
  std::vector<size_t> starts;
  for (size_t pos = 0; pos < serial.size();) {
    starts.push_back(pos);
    pos += base::utf8::Decode(serial.substr(pos)).second;
  }
  // Also covers the empty serial, and guarantees that the subtraction below cannot wrap.
  if (starts.size() <= 8) return std::string(serial);
  return "…" + std::string(serial.substr(starts[starts.size() - 8]));
}

base::Result<CertificateResult> DescribeCertificate(const ::corvane::RenewEndpointResponse& r) {
  switch (r.certificate_case()) {
    case ::corvane::RenewEndpointResponse::kX509CertificateChain: {
      KLEV_ASSIGN_OR_RETURN(auto chain, pemutil::ParseCertificateBundle(r.x509_certificate_chain()));
      // Guards the call to front below.
      if (chain.empty()) return base::New("empty certificate chain");
      // The first certificate of the bundle is taken as the leaf; the rest of the chain is not
      // reported.
      const auto& leaf = chain.front();
      CertificateResult c;
      c.type = "X509";
      c.serial_number = leaf.SerialNumber ? leaf.SerialNumber->String() : "0";
      // X.509 times are shown in UTC, unlike the SSH ones, which carry the local offset.
      c.not_before = {leaf.NotBefore, 0};
      c.not_after = {leaf.NotAfter, 0};
      return c;
    }
    case ::corvane::RenewEndpointResponse::kSshCertificate:
      return DescribeSSH(r.ssh_certificate());
    // Reached when the response has no certificate set.
    default:
      return base::New("no certificate returned");
  }
}

// Runs the checks in a fixed order, each returning at once with only the error set. Hence a report
// has either an error or endpoints, not both.
Report Gather(const base::Context& ctx, corvane::AgentIPCClient& client, const Request& request) {
  Report r;
  auto call = [&](auto method, const auto& req, auto* resp) {
    command::CallContext cc(ctx);
    return (client.*method)(cc.get(), req, resp);
  };

  ::corvane::AgentStatus agent;
  grpc::Status s =
      call(&corvane::AgentIPCClient::GetAgentStatus, ::corvane::GetAgentStatusRequest(), &agent);
  if (!s.ok()) {
    base::Error err = command::FromStatus(s, ctx);
    if (command::Code(err) == grpc::StatusCode::UNAVAILABLE) {
      r.error = "cannot reach the agent daemon; check that it is running with \"klev-agent status\"";
    } else {
      r.error = base::Sprintf("failed reaching the agent: %v", err);
    }
    return r;
  }
  if (!agent.is_running()) {
    r.error = "the agent runner is stopped; start it before renewing";
    return r;
  }

  ::corvane::Configuration config;
  s = call(&corvane::AgentIPCClient::GetConfiguration, ::corvane::GetConfigurationRequest(),
           &config);
  if (!s.ok()) {
    r.error = base::Sprintf("failed reading the agent's configuration: %v",
                            command::FromStatus(s, ctx));
    return r;
  }

  // These pointers reach into config, which must stay alive and unchanged until the renewals below
  // are done.
  std::vector<const ::corvane::Endpoint*> chosen;
  if (request.all) {
    for (const auto& e : config.endpoints()) chosen.push_back(&e);
  } else {
    // All names are resolved before anything is renewed, so one unknown name stops the whole
    // request. A name given twice is kept twice.
    for (const auto& name : request.names) {
      const ::corvane::Endpoint* found = nullptr;
      for (const auto& e : config.endpoints()) {
        // The first endpoint in configuration order that matches by id or name wins, so an earlier
        // endpoint's name beats a later endpoint's id.
        if (base::EqualFold(e.id(), name) || base::EqualFold(e.name(), name)) {
          found = &e;
          break;
        }
      }
      if (!found) {
        r.error = base::Sprintf("endpoint %q not found in the agent's configuration", name);
        return r;
      }
      chosen.push_back(found);
    }
  }
  if (chosen.empty()) {
    r.error = "the agent is not configured with any endpoints";
    return r;
  }

  ::corvane::ManagedEndpointStatuses list;
  s = call(&corvane::AgentIPCClient::GetManagedEndpointStatuses,
           ::corvane::GetManagedEndpointStatusesRequest(), &list);
  if (!s.ok()) {
    r.error = base::Sprintf("failed listing managed endpoints: %v", command::FromStatus(s, ctx));
    return r;
  }
  std::map<std::string, ::corvane::ManagedEndpointStatus> statuses;
  for (const auto& st : list.managed_endpoint_statuses())
    statuses[st.endpoint().id()] = st;

  // One entry per chosen endpoint, even after the deadline has passed: the remaining calls then
  // fail and are reported as such.
  for (const auto* e : chosen) r.endpoints.push_back(RenewOne(ctx, client, *e, statuses));
  return r;
}

std::string JSONReport(const Report& r) {
  ordered_json j = ordered_json::object();
  if (!r.error.empty()) j["error"] = r.error;
  // Set even when there is an error, so readers find an array in either case.
  j["endpoints"] = ordered_json::array();
  for (const auto& e : r.endpoints) {
    ordered_json o = ordered_json::object();
    o["name"] = e.name;
    o["id"] = e.id;
    o["status"] = e.status;
    if (!e.reason.empty()) o["reason"] = e.reason;
    if (e.certificate) {
      const auto& c = *e.certificate;
      ordered_json cj = ordered_json::object();
      cj["type"] = c.type;
      // Optional values are left out rather than written as empty strings.
      if (!c.previous_serial.empty()) cj["previousSerial"] = c.previous_serial;
      cj["serialNumber"] = c.serial_number;
      cj["notBefore"] = TimeJSON(c.not_before);
      cj["notAfter"] = TimeJSON(c.not_after);
      o["certificate"] = std::move(cj);
    }
    if (e.store) {
      ordered_json sj = ordered_json::object();
      sj["description"] = e.store->description;
      if (!e.store->certificate_uri.empty()) sj["certificateUri"] = e.store->certificate_uri;
      if (!e.store->certificate_file.empty()) sj["certificateFile"] = e.store->certificate_file;
      o["store"] = std::move(sj);
    }
    j["endpoints"].push_back(std::move(o));
  }
  return report::JSON(j);
}

std::string TableReport(const Report& r, const colorize::Colors& colors) {
  if (!r.error.empty()) return "";
  report::Table t({.style = report::Style::kLight, .max_width = 120});
  t.SetHeader({"Endpoint", "Result", "Serial", "Not After", "Stored"});
  for (const auto& e : r.endpoints) {
    std::string serial, not_after;
    if (e.certificate) {
      serial = ShortSerial(e.certificate->serial_number);
      if (!e.certificate->previous_serial.empty())
        serial = ShortSerial(e.certificate->previous_serial) + " → " + serial;
      // Whole seconds in UTC; the offset kept with the time is used by the JSON only.
      not_after = e.certificate->not_after.time.Truncate().FormatRFC3339Nano();
    }
    t.Append({e.name, Colored(colors, e.status), serial, not_after,
              e.store ? e.store->description : std::string()});
  }
  std::string out = t.Render();
  // Reasons go below the table, where their length cannot stretch its columns.
  for (const auto& e : r.endpoints) {
    if (e.reason.empty()) continue;
    out += base::Sprintf("\n%s: %s\n", e.name, e.reason);
    if (e.status == "reload-failed")
      out +=
          "  The new certificate was issued and stored, but the service was not reloaded\n"
          "  and may still be using the previous one.\n";
  }
  return out;
}

// Skipped endpoints and renewed ones with a reason do not count as failures, but they do count in
// the total.
base::Error Outcome(const Report& r) {
  if (!r.error.empty()) return base::New(r.error);
  size_t failed = 0;
  for (const auto& e : r.endpoints)
    if (e.status == "failed" || e.status == "reload-failed") ++failed;
  if (failed > 0)
    return base::Errorf("%d of %d endpoints failed to renew", failed, r.endpoints.size());
  return {};
}

// Both lambdas share ownership of the anchor, which keeps it alive as long as the command can run.
std::unique_ptr<Command> New() {
  auto a = std::make_shared<anchor>();
  auto cmd = command::New(
      "renew [endpoint...]", "Renew managed endpoint certificates", kLong,
      command::WrapRunner(
          [a](Command& c, const std::vector<std::string>& args) { return a->run(c, args); },
          {[a](Runner next) { return a->parseFlags(std::move(next)); }, command::Trace}));
  cmd->example = kExample;
  a->registerFlags(*cmd);
  return cmd;
}

}  // namespace klev::renew
