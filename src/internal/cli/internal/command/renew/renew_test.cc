/*
 * Checks the renew command from serial shortening up to whole command lines. The fixture puts a
 * scripted agent behind a real IPC socket; a test fills in its configuration, statuses, prepared
 * renewals and errors, then goes through Gather or the full command and compares the report, the
 * printed text and the recorded calls. Certificates come from the openssl and ssh-keygen command
 * lines, so expected serials and validity windows are produced independently of the code under
 * test. The table tests build their reports by hand and need no agent.
 */
#include "internal/cli/internal/command/renew/renew.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/file.h"
#include "crypto/x509/bigint.h"
#include "internal/cli/internal/command/status/status_testing.h"
#include "internal/cli/internal/report/report.h"
#include "pkg/ipc/ipc.h"

namespace klev::renew {
namespace renew_test {
namespace {

using status::testing::ScriptedAgent;
using status::testing::Server;
using status::testing::Shell;

// An unreadable file gives an empty string, so a tool that failed to write its output shows up in
// the checks that use the content.
std::string Read(const std::string& path) {
  auto data = base::ReadFile(path);
  return data.ok() ? std::string(data->begin(), data->end()) : std::string();
}

// A chain of a leaf and its CA made by the openssl command line; the
// leaf's serial is given in openssl's form (decimal or 0x hex).
std::string MakeChain(const std::string& dir, const std::string& serial) {
  std::string d = dir + "/";
  // The CA is self-signed and valid for 30 days, longer than the 10 days of the leaf it signs
  // below.
  Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=ca "
        "-days 30 -keyout " + d + "ca.key -out " + d + "ca.crt 2>/dev/null");
  // The leaf starts as a request with its own key, which the CA then signs in the next step.
  Shell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=leaf -keyout " +
        d + "leaf.key -out " + d + "leaf.csr 2>/dev/null");
  // The serial is set explicitly so that a test decides what the report must show. File names are
  // fixed, so a second call in the same directory replaces the first chain.
  Shell("openssl x509 -req -in " + d + "leaf.csr -CA " + d + "ca.crt -CAkey " + d +
        "ca.key -set_serial " + serial + " -days 10 -out " + d + "leaf.crt 2>/dev/null");
  // The leaf has to come first, because DescribeCertificate reports the first certificate of the
  // bundle.
  return Read(d + "leaf.crt") + Read(d + "ca.crt");
}

// The decimal serial of the file's first certificate, by openssl.
std::string OpenSSLSerial(const std::string& file) {
  // openssl prints the serial as "serial=" and hex digits; the seven characters of that prefix are
  // cut off before parsing in base 16.
  std::string hex = Shell("openssl x509 -noout -serial -in " + file);
  if (hex.rfind("serial=", 0) != 0) return "";
  auto n = x509::BigInt::Parse(hex.substr(7), 16);
  return n ? n->String() : "";
}

::corvane::Endpoint Config(const std::string& id, const std::string& name,
                           ::corvane::CertType type = ::corvane::X509) {
  ::corvane::Endpoint e;
  // The name determines the store: "wifi" gets the file /etc/wifi.crt and, for X.509 only, the URI
  // cert:wifi. This lets tests tell a store taken from the configuration from one in a later
  // status.
  e.set_id(id);
  e.set_name(name);
  e.mutable_certificate_info()->set_type(type);
  e.mutable_certificate_info()->set_crt_file("/etc/" + name + ".crt");
  if (type == ::corvane::X509) e.mutable_certificate_info()->set_crt_uri("cert:" + name);
  return e;
}

::corvane::ManagedEndpointStatus Managed(const ::corvane::Endpoint& e, bool enabled = true,
                                         const std::string& serial = "") {
  ::corvane::ManagedEndpointStatus s;
  s.set_is_enabled(enabled);
  *s.mutable_endpoint() = e;
  // With no serial the certificate stays unset, which is the case where RenewOne reports no
  // previous serial.
  if (!serial.empty()) s.mutable_certificate()->set_serial_number(serial);
  return s;
}

// Connects a real client to a scripted agent. Members are destroyed in reverse order, so the
// client goes before the server and the server before the agent it points to; keep the
// declarations in this order.
class RenewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gather stops early on an agent that is not running, so running is the default and a test
    // turns it off where needed.
    agent.agent_status.set_is_running(true);
    server = std::make_unique<Server>(&agent);
    auto c = ipc::NewClient(server->socket());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    client = std::move(*c);
    // Generated keys and certificates go into the server's own directory.
    dir = server->dir();
  }
  void Add(const ::corvane::Endpoint& e, bool managed = true, bool enabled = true,
           const std::string& serial = "") {
    *agent.configuration.add_endpoints() = e;
    // An endpoint that is not managed appears in the configuration only, so it can be chosen but
    // has no entry in the status list.
    if (managed) *agent.statuses.add_managed_endpoint_statuses() = Managed(e, enabled, serial);
  }
  // Runs without a deadline; the timeout is tested through the command instead.
  Report Renew(Request req) { return Gather(base::Background(), *client, req); }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    // Turns each recorded call into one string, such as "GetAgentStatus" or "RenewEndpoint:id-2",
    // so that a whole sequence can be compared at once.
    for (const auto& c : agent.Calls())
      out.push_back(c.method + (c.argument.empty() ? "" : ":" + c.argument));
    return out;
  }
  // The command on the scripted agent: error text, output.
  std::pair<std::string, std::string> Command(std::vector<std::string> args) {
    // A new command for every run, so flag values from one run cannot leak into the next.
    auto cmd = New();
    std::ostringstream out;
    // Output to a string stream is not std::cout, so run leaves the table uncoloured.
    cmd->SetOut(&out);
    cmd->SetErr(&out);
    // The fixture's socket is added only when the test gives no --ipc of its own, which lets a
    // test check how a bad value is handled.
    if (std::find(args.begin(), args.end(), "--ipc") == args.end()) {
      args.push_back("--ipc");
      args.push_back(server->socket());
    }
    base::Error err = cmd->Execute(base::Background(), args);
    return {err ? err.Message() : "", out.str()};
  }

  ScriptedAgent agent;
  std::unique_ptr<Server> server;
  std::unique_ptr<corvane::AgentIPCClient> client;
  std::string dir;
};

// Eight characters is the longest serial shown whole; the ninth brings in the ellipsis and drops
// the first digit.
TEST(RenewText, ShortSerials) {
  EXPECT_EQ(ShortSerial("12345678"), "12345678");
  EXPECT_EQ(ShortSerial("123456789"), "…23456789");
  EXPECT_EQ(ShortSerial("1"), "1");
  EXPECT_EQ(ShortSerial(""), "");
}

// The third endpoint's id equals the first one's name apart from case, which sets up the conflict
// between matching by id and by name.
TEST_F(RenewTest, MatchesByIdThenNameInAnyCaseAndRenewsTwiceWhenNamedTwice) {
  Add(Config("ID-1", "École"));
  Add(Config("id-2", "wifi-corp"));
  Add(Config("ÉCOLE", "other"));
  std::string chain = MakeChain(dir, "42");
  for (const char* id : {"ID-1", "id-2", "ÉCOLE"})
    agent.renewals[id].set_x509_certificate_chain(chain);

  // The spellings differ from the configuration in case, including the non-ASCII É, and wifi-corp
  // is named twice in different cases.
  Report r = Renew({.names = {"WiFi-Corp", "école", "id-1", "wifi-corp"}});
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.endpoints.size(), 4u);
  // "école" matches the first endpoint by name before the third by id.
  EXPECT_EQ(r.endpoints[0].id, "id-2");
  // The id comes back in the configuration's spelling, "ID-1", although the request said "id-1" or
  // "école".
  EXPECT_EQ(r.endpoints[1].id, "ID-1");
  EXPECT_EQ(r.endpoints[2].id, "ID-1");
  EXPECT_EQ(r.endpoints[3].id, "id-2");
  // The three preparing calls are made once, and each renewal is followed by its own status call
  // before the next begins. Repeated names are not merged.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "GetAgentStatus", "GetConfiguration", "GetManagedEndpointStatuses",
                         "RenewEndpoint:id-2", "GetManagedEndpointStatus:id-2",
                         "RenewEndpoint:ID-1", "GetManagedEndpointStatus:ID-1",
                         "RenewEndpoint:ID-1", "GetManagedEndpointStatus:ID-1",
                         "RenewEndpoint:id-2", "GetManagedEndpointStatus:id-2"}));
  for (const auto& c : agent.Calls()) EXPECT_EQ(c.caller_id, "") << "renew sends no caller id";
  EXPECT_FALSE(Outcome(r));

  agent.renewals.clear();
  // The first name is valid and the second is not; the empty endpoint list shows that nothing was
  // renewed before the unknown name was found.
  Report missing = Renew({.names = {"wifi-corp", "ss"}});
  EXPECT_EQ(missing.error, "endpoint \"ss\" not found in the agent's configuration");
  EXPECT_TRUE(missing.endpoints.empty());
  EXPECT_EQ(Outcome(missing).Message(), missing.error);
}

// Adds nine endpoints, each taking a different way through RenewOne. They are renewed in the order
// added, so the table of expected results must keep the same order.
TEST_F(RenewTest, EveryOutcomeOfOneEndpoint) {
  // Twenty hex digits starting with 1 do not fit in 64 bits, so the serial must be carried as a
  // big integer to come out right.
  std::string chain = MakeChain(dir, "0x1234567890ABCDEF1234");
  std::ofstream(dir + "/got.crt") << chain;
  std::string serial = OpenSSLSerial(dir + "/leaf.crt");
  // Without this, a failed openssl call would leave nothing meaningful to compare the report with.
  ASSERT_FALSE(serial.empty());

  auto renewed = Config("r", "renewed");
  Add(renewed, true, true, "1234567");
  agent.renewals["r"].set_x509_certificate_chain(chain);
  // The answer after the renewal names other files: those are reported.
  auto after = Managed(renewed);
  after.mutable_endpoint()->mutable_certificate_info()->set_crt_file("/new/renewed.crt");
  after.mutable_endpoint()->mutable_certificate_info()->clear_crt_uri();
  agent.status_after_renewal["r"] = after;

  // In the configuration but not in the status list: skipped as not managed.
  Add(Config("u", "unmanaged"), false);
  Add(Config("d", "disabled"), true, false);
  Add(Config("f", "failing"));
  agent.renew_errors["f"] = {grpc::StatusCode::INTERNAL, "CA said no"};
  Add(Config("p", "garbled"));
  // Setting even an empty chain selects the X.509 case, so the parser runs and its error becomes
  // the reason.
  agent.renewals["p"].set_x509_certificate_chain("");
  Add(Config("n", "nothing"));
  // Merely creates the entry: the renewal succeeds but its response has no certificate set, unlike
  // the empty chain above.
  agent.renewals["n"];
  auto reload = Config("w", "reload");
  Add(reload, true, true, "99");
  agent.renewals["w"].set_x509_certificate_chain(chain);
  auto warned = Managed(reload);
  // The renewal itself succeeds; only the warning in the later status turns the result into
  // "reload-failed".
  warned.mutable_last_status_report()->set_status(::corvane::WARNING);
  warned.mutable_last_status_report()->set_reason("reload failed: exit status 1");
  warned.mutable_endpoint()->clear_certificate_info();
  agent.status_after_renewal["w"] = warned;
  // No status after the renewal: the configuration's store.
  Add(Config("g", "gone", ::corvane::SSH_HOST));
  Shell("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/ca");
  Shell("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/host");
  // ssh-keygen reads and shows the window in the zone of TZ, as the report does.
  Shell("TZ=IST-5:30 ssh-keygen -q -s " + dir + "/ca -I id -h -n h.example " +
        "-z 18446744073709551615 -V 20290101000000:forever " + dir + "/host.pub");
  // Reads the window back with ssh-keygen to confirm that the start was taken in the intended
  // zone, before the report is held against it.
  std::string window = Shell("TZ=IST-5:30 ssh-keygen -L -f " + dir + "/host-cert.pub");
  EXPECT_NE(window.find("Valid: after 2029-01-01T00:00:00\n"), std::string::npos)
      << window;
  // ssh-keygen writes the certificate next to the public key, with -cert added to the name.
  agent.renewals["g"].set_ssh_certificate(Read(dir + "/host-cert.pub"));
  Add(Config("k", "plainkey", ::corvane::SSH_USER));
  // The same host's plain public key in place of a certificate, which DescribeSSH must refuse.
  agent.renewals["k"].set_ssh_certificate(Read(dir + "/host.pub"));

  // In the POSIX form of TZ the sign is reversed, so IST-5:30 lies five and a half hours east of
  // UTC. tzset makes the C library take up the change.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  Report r = Renew({.all = true});
  // Undone before the next assertion, because a failing ASSERT leaves the test at once and would
  // otherwise carry the zone into other tests.
  unsetenv("TZ");
  tzset();
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.endpoints.size(), 9u);
  // The two flags say whether the entry must have a certificate and a store; they are absent for
  // skipped, failed and unreadable results.
  struct Want {
    std::string status, reason;
    bool certificate, store;
  } want[] = {
      {"renewed", "", true, true},
      {"skipped",
       "endpoint is not being managed: no reloader is registered for it, or its first "
       "certificate has not been issued yet (check that the session helper or the klev-agent systemd user unit is running)",
       false, false},
      {"skipped", "endpoint is disabled; enable it before renewing", false, false},
      {"failed", "CA said no", false, false},
      {"renewed",
       "renewed, but the returned certificate could not be parsed: error parsing certificate as "
       "DER format: ",
       false, false},
      {"renewed", "renewed, but the returned certificate could not be parsed: no certificate "
                  "returned", false, false},
      {"reload-failed", "reload failed: exit status 1", true, true},
      {"renewed", "", true, true},
      {"renewed", "renewed, but the returned certificate could not be parsed: not an SSH "
                  "certificate", false, false},
  };
  for (size_t i = 0; i < 9; ++i) {
    const auto& e = r.endpoints[i];
    EXPECT_EQ(e.status, want[i].status) << e.name;
    // Only the beginning is compared here, as the parser's own detail follows it.
    if (e.name == "garbled")
      EXPECT_EQ(e.reason.rfind(want[i].reason, 0), 0u) << e.reason;
    else
      EXPECT_EQ(e.reason, want[i].reason) << e.name;
    EXPECT_EQ(e.certificate.has_value(), want[i].certificate) << e.name;
    EXPECT_EQ(e.store.has_value(), want[i].store) << e.name;
  }
  // The two are "failing" and "reload"; the skipped endpoints and the renewals with unreadable
  // answers are not counted.
  EXPECT_EQ(Outcome(r).Message(), "2 of 9 endpoints failed to renew");

  const auto& c = *r.endpoints[0].certificate;
  EXPECT_EQ(c.type, "X509");
  EXPECT_EQ(c.serial_number, serial);
  EXPECT_EQ(c.previous_serial, "1234567");
  // Taken from the status after the renewal; the configuration still says /etc/renewed.crt.
  EXPECT_EQ(r.endpoints[0].store->certificate_file, "/new/renewed.crt");
  EXPECT_EQ(r.endpoints[0].store->certificate_uri, "");
  // The reload answer had no certificate information: the configuration's.
  EXPECT_EQ(r.endpoints[6].store->certificate_uri, "cert:reload");
  // This is the largest unsigned 64-bit number. As a string it survives JSON readers that keep
  // numbers as doubles.
  EXPECT_EQ(r.endpoints[7].certificate->serial_number, "18446744073709551615");
  EXPECT_EQ(r.endpoints[7].certificate->type, "SSH_HOST");
  EXPECT_EQ(r.endpoints[7].store->description, "disk");

  auto j = nlohmann::ordered_json::parse(JSONReport(r));
  EXPECT_FALSE(j.contains("error"));
  EXPECT_EQ(j["endpoints"][0]["store"].dump(),
            R"({"description":"certificate store, disk","certificateFile":"/new/renewed.crt"})");
  EXPECT_EQ(j["endpoints"][7]["certificate"].dump(),
            R"({"type":"SSH_HOST","serialNumber":"18446744073709551615",)"
            R"("notBefore":"2029-01-01T00:00:00+05:30","notAfter":"9999-12-31T23:59:59Z"})")
      << "SSH times in the local zone; forever, which the zone would push past 9999, in UTC";
  // A skipped endpoint has no certificate or store key at all, rather than null values.
  EXPECT_EQ(j["endpoints"][1].dump(),
            R"({"name":"unmanaged","id":"u","status":"skipped","reason":")" +
                want[1].reason + R"("})");
  std::string first = j["endpoints"][0]["certificate"].dump();
  // The search text spans three neighbouring keys, so it also fixes their order in the output.
  EXPECT_NE(first.find(R"("type":"X509","previousSerial":"1234567","serialNumber":")" + serial),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("Z\""), std::string::npos) << "X.509 times in UTC";
}

// Errors are switched on from the last preparing call to the first and left on. Each new one
// therefore hides those set before it, which proves the order in which Gather makes its calls.
TEST_F(RenewTest, GatheringFailures) {
  // Nothing has been added yet, so asking for all finds no endpoint.
  Report none = Renew({.all = true});
  EXPECT_EQ(none.error, "the agent is not configured with any endpoints");

  agent.agent_status.set_is_running(false);
  EXPECT_EQ(Renew({.all = true}).error, "the agent runner is stopped; start it before renewing");
  agent.agent_status.set_is_running(true);

  Add(Config("a", "a"));
  agent.statuses_error = grpc::Status(grpc::StatusCode::INTERNAL, "broken");
  EXPECT_EQ(Renew({.all = true}).error,
            "failed listing managed endpoints: rpc error: code = Internal desc = broken");
  agent.configuration_error = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no");
  EXPECT_EQ(Renew({.all = true}).error,
            "failed reading the agent's configuration: rpc error: code = PermissionDenied desc = "
            "no");
  agent.status_error = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "agent is not ready");
  EXPECT_EQ(Renew({.all = true}).error,
            "failed reaching the agent: rpc error: code = FailedPrecondition desc = agent is not "
            "ready");

  // Making a client for a socket nobody listens on succeeds; the failure appears with the first
  // call, as an unavailable status.
  auto nobody = ipc::NewClient(dir + "/nobody.sock");
  ASSERT_TRUE(nobody.ok());
  Report down = Gather(base::Background(), **nobody, {.names = {"a"}});
  EXPECT_EQ(down.error,
            "cannot reach the agent daemon; check that it is running with \"klev-agent status\"");
  // The endpoints array is present but empty beside the error, while the table for the same report
  // is empty text.
  EXPECT_EQ(JSONReport(down),
            "{\n\t\"error\": \"cannot reach the agent daemon; check that it is running with "
            "\\\"klev-agent status\\\"\",\n\t\"endpoints\": []\n}\n");
  EXPECT_EQ(TableReport(down), "");
}

// Compares a whole table byte for byte, with one row for each kind of cell: both serials, only a
// new serial, and no certificate.
TEST(RenewTable, Golden) {
  Report r;
  EndpointResult a{.name = "wifi-corp", .id = "1", .status = "renewed"};
  // The 13-digit previous serial is cut to …67890123, while the new one has exactly eight digits
  // and stays whole. The expiry's small fraction of a second must not show.
  a.certificate = CertificateResult{.type = "X509",
                                    .previous_serial = "1234567890123",
                                    .serial_number = "12345678",
                                    .not_before = {},
                                    .not_after = {x509::Time::FromUnix(1893456000, 500), 0}};
  a.store = StoreResult{"certificate store, disk", "u", "f"};
  EndpointResult b{.name = "ssh-host", .id = "2", .status = "reload-failed", .reason = "hook failed"};
  // The offset of 19800 seconds must not affect the table, which prints the time in UTC with a Z.
  b.certificate = CertificateResult{.type = "SSH_HOST",
                                    .serial_number = "987654321",
                                    .not_after = {x509::Time::FromUnix(1893456000), 19800}};
  b.store = StoreResult{"disk", "", "f"};
  // The last two characters take two columns each, making the name ten columns wide. It sets the
  // width of the first column, which would be misaligned if bytes or code points were counted.
  EndpointResult c{.name = "vpn ✔ 日本", .id = "3", .status = "skipped", .reason = "disabled"};
  r.endpoints = {a, b, c};
  EXPECT_EQ(TableReport(r), R"(┌────────────┬───────────────┬──────────────────────┬──────────────────────┬─────────────────────────┐
│  ENDPOINT  │    RESULT     │        SERIAL        │      NOT AFTER       │         STORED          │
├────────────┼───────────────┼──────────────────────┼──────────────────────┼─────────────────────────┤
│ wifi-corp  │ renewed       │ …67890123 → 12345678 │ 2030-01-01T00:00:00Z │ certificate store, disk │
│ ssh-host   │ reload-failed │ …87654321            │ 2030-01-01T00:00:00Z │ disk                    │
│ vpn ✔ 日本 │ skipped       │                      │                      │                         │
└────────────┴───────────────┴──────────────────────┴──────────────────────┴─────────────────────────┘

ssh-host: hook failed
  The new certificate was issued and stored, but the service was not reloaded
  and may still be using the previous one.

vpn ✔ 日本: disabled
)");

  // Colours go around the result only; widths ignore them.
  colorize::Colors colors{
      .bold = [](std::string_view s) { return "<b>" + std::string(s) + "</b>"; },
      .red = [](std::string_view s) { return "\x1b[0;1;31m" + std::string(s) + "\x1b[0m"; },
      .green = [](std::string_view s) { return "\x1b[0;32m" + std::string(s) + "\x1b[0m"; },
      .grey = [](std::string_view s) { return "\x1b[0;90m" + std::string(s) + "\x1b[0m"; }};
  std::string coloured = TableReport(r, colors);
  // "renewed" is six columns shorter than "reload-failed", so six spaces of padding and one of
  // margin follow the reset code. The escape codes take no part in the count.
  EXPECT_NE(coloured.find("│ \x1b[0;32mrenewed\x1b[0m       │"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("│ \x1b[0;1;31mreload-failed\x1b[0m │"), std::string::npos);
  EXPECT_NE(coloured.find("│ \x1b[0;90mskipped\x1b[0m       │"), std::string::npos);
}

TEST(RenewTable, LongCellsWrapWithinTheTableWidth) {
  Report r;
  // The name and the store text are 60 columns each. Together they already fill the limit of 120,
  // so the borders and other columns fit only if cells wrap.
  EndpointResult a{.name = std::string(60, 'n'), .id = "1", .status = "renewed"};
  a.store = StoreResult{"certificate store, disk and some more words to wrap it twice", "", ""};
  r.endpoints = {a};
  std::string text = TableReport(r);
  std::istringstream lines(text);
  size_t rows = 0;
  for (std::string l; std::getline(lines, l);) {
    ++rows;
    // Measured in display columns, since the border characters take several bytes each.
    EXPECT_LE(report::Width(l), 120) << l;
  }
  // Unwrapped, the table would be five lines: two outer borders, the header, the separator and one
  // row.
  EXPECT_GT(rows, 5u) << "the long cells took more than one line:\n" << text;
}

// Covers the order in run: the text is written first and the failure returned afterwards.
TEST_F(RenewTest, TheCommandPrintsThenFails) {
  Add(Config("a", "alpha"));
  Add(Config("b", "beta"));
  agent.renewals["a"].set_x509_certificate_chain(MakeChain(dir, "7"));
  // The endpoint is enabled in the status list, so the request is sent and this refusal comes from
  // the agent, not from the local check.
  agent.renew_errors["b"] = {grpc::StatusCode::FAILED_PRECONDITION, "endpoint is disabled"};

  auto [err, out] = Command({"--all", "--json"});
  EXPECT_EQ(err, "1 of 2 endpoints failed to renew");
  // The output parses as JSON although the command failed, so the error text is not mixed into it.
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["endpoints"][0]["status"], "renewed");
  EXPECT_EQ(j["endpoints"][1]["reason"], "endpoint is disabled");

  // The name matches in any case, and the table shows the configuration's spelling. Only this
  // endpoint is renewed, so the failing one does not affect the result.
  std::tie(err, out) = Command({"ALPHA", "--no-color"});
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("│ alpha    │ renewed │"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);

  std::tie(err, out) = Command({"nope"});
  EXPECT_EQ(err, "endpoint \"nope\" not found in the agent's configuration");
  EXPECT_EQ(out, "") << "the table is left out when nothing was attempted";

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "provide at least one endpoint, or use --all"},
      {{"--all", "alpha"}, "flag --all cannot be combined with endpoint arguments"},
      {{"--all", "--json", "--no-color"},
       "if any flags in the group [json no-color] are set none of the others can be; [json "
       "no-color] were all set"},
      {{"alpha", "--ipc", ""}, "flag --ipc is required"},
  };
  // The count is taken before the wrong command lines run, and must not change: each is refused
  // before the agent is asked anything.
  size_t before = agent.Calls().size();
  for (const auto& c : cases) EXPECT_EQ(Command(c.args).first, c.err);
  EXPECT_EQ(agent.Calls().size(), before) << "refused before any call";
}

// One deadline covers the whole command. With a delay of 1.5 seconds and a timeout of 1 second,
// the first renewal is cut off and the second finds the time already used up.
TEST_F(RenewTest, TimeoutFailsTheRenewalsStillToComeAndZeroMeansNone) {
  Add(Config("a", "alpha"));
  Add(Config("b", "beta"));
  std::string chain = MakeChain(dir, "7");
  agent.renewals["a"].set_x509_certificate_chain(chain);
  agent.renewals["b"].set_x509_certificate_chain(chain);
  agent.renew_delay = std::chrono::milliseconds(1500);

  auto [err, out] = Command({"--all", "--json", "--timeout", "1s"});
  EXPECT_EQ(err, "2 of 2 endpoints failed to renew");
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["endpoints"][0]["status"], "failed");
  // The reason is the context's own text, without an RPC code, which is the second way out of
  // ReasonOf.
  EXPECT_EQ(j["endpoints"][0]["reason"], "context deadline exceeded");
  EXPECT_EQ(j["endpoints"][1]["reason"], "context deadline exceeded");

  // The delay is still in place, so success here shows that zero sets no deadline instead of one
  // that expires at once.
  std::tie(err, out) = Command({"--all", "--json", "--timeout", "0s"});
  EXPECT_EQ(err, "") << out;
}

TEST(RenewHelp, TextsAndFlags) {
  auto cmd = New();
  std::string help = cmd->UsageString();
  EXPECT_EQ(cmd->use, "renew [endpoint...]");
  EXPECT_EQ(cmd->short_desc, "Renew managed endpoint certificates");
  // The help must start with the long description, hence a match at position 0.
  EXPECT_EQ(help.rfind("Renew the certificates the agent manages for one or more endpoints.\n\n"
                       "Renewal is immediate and unconditional: the certificate is reissued even "
                       "when it\nis nowhere near expiry.",
                       0),
            0u)
      << help;
  EXPECT_NE(help.find("\nExamples:\n  # Renew a single endpoint by name:\n  klev-agent renew "
                      "wifi-corp\n\n"),
            std::string::npos)
      << help;
  // The last example runs directly into the flag list, with one blank line between them.
  EXPECT_NE(help.find("  klev-agent renew --all --json\n\nFlags:\n"), std::string::npos) << help;
  std::vector<std::string> names;
  for (const auto& f : cmd->Flags().flags()) names.push_back(f->name);
  // Flags are listed in the order registerFlags adds them, so moving a line there changes this
  // result.
  EXPECT_EQ(names, (std::vector<std::string>{"all", "timeout", "ipc", "json", "no-color"}));
  // The placeholder comes from the backquoted word in the flag's description, and the five-minute
  // default is printed as 5m0s.
  EXPECT_NE(help.find("--timeout duration   The maximum duration to spend renewing. (default 5m0s)"),
            std::string::npos)
      << help;
}

}  // namespace
}  // namespace renew_test
}  // namespace klev::renew
