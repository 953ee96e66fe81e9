/*
 * Drives the gathering of the status report and its text and JSON forms against a scripted agent
 * on a real UNIX socket. The fixture starts the server and connects a client; a test then fills in
 * the agent's answers, gathers a report, renders it and compares it with literal text or parsed
 * JSON. Answers must be in place before the gathering starts, because the service reads them from
 * its own threads. Certificates come from the real openssl and ssh-keygen, so both tools must be
 * installed. The fixture's clock stands at 2030-01-01 UTC, and the windows scripted for the
 * agent's records are chosen around that day.
 */
#include "internal/cli/internal/command/status/status.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "crypto/x509/bigint.h"
#include "internal/cli/internal/command/status/status_testing.h"
#include "pkg/ipc/ipc.h"

namespace klev::status {
namespace status_test {
namespace {

using testing::ScriptedAgent;
using testing::Server;
using testing::Shell;

// Midnight UTC of the given day, as whole seconds: At(2029, 3, 1) shows up in the report as
// 2029-03-01T00:00:00Z.
google::protobuf::Timestamp At(int year, int month, int day) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(x509::Time::FromCivil(year, month, day, 0, 0, 0).Unix());
  return ts;
}

// A certificate file made by the openssl command line, valid from now for
// a hundred years.
std::string MakeX509(const std::string& dir, const std::string& name, const std::string& serial) {
  std::string crt = dir + "/" + name + ".crt";
  // The -nodes option leaves the key unencrypted, so openssl does not stop to ask for a
  // passphrase. The serial is passed on as written, decimal as in 4660 or hexadecimal with a 0x
  // prefix.
  Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name +
      " -days 36500 -set_serial " + serial + " -keyout " + dir + "/" + name + ".key -out " + crt +
      " 2>/dev/null");
  return crt;
}

::corvane::ManagedEndpointStatus Endpoint(const std::string& id, const std::string& name,
                                          const std::string& display, const std::string& crt,
                                          ::corvane::CertType type = ::corvane::X509) {
  ::corvane::ManagedEndpointStatus s;
  s.set_is_enabled(true);
  auto* e = s.mutable_endpoint();
  e->set_id(id);
  e->set_name(name);
  e->set_display_name(display);
  // The mutable accessors create the submessage they return, so without a path neither may be
  // called. The endpoint then carries no certificate info at all, which is the case Nu tests.
  if (!crt.empty()) {
    e->mutable_certificate_info()->set_type(type);
    e->mutable_certificate_info()->set_crt_file(crt);
  }
  return s;
}

// Marks the key as hardware attested, in place. This is what makes the gathering try a signature
// with it, unless the endpoint is disabled, the key wants user authorization or the check is
// turned off.
void Attested(::corvane::ManagedEndpointStatus& s) {
  s.mutable_endpoint()->mutable_key_info()->set_protection(::corvane::HARDWARE_ATTESTED);
}

// Gives each test its own agent, socket and folder. Members are destroyed in reverse order, so the
// server shuts down while the agent it calls through a plain pointer is still alive; keep agent
// declared before server.
class StatusTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use client without
  // checking it.
  void SetUp() override {
    server = std::make_unique<Server>(&agent);
    auto c = ipc::NewClient(server->socket());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    client = std::move(*c);
    dir = server->dir();
  }
  // This member hides the namespace function of the same name, hence the qualified call in its
  // body. With the clock at 2030-01-01, a window that ended on 2029-03-01 is expired and one that
  // begins on 2030-07-01 is not yet valid.
  Report Gather(bool skip = false) {
    return status::Gather(base::Background(), *client,
                          {.skip_key_check = skip,
                           .now = [] { return x509::Time::FromCivil(2030, 1, 1, 0, 0, 0); }});
  }
  ScriptedAgent agent;
  std::unique_ptr<Server> server;
  std::unique_ptr<corvane::AgentIPCClient> client;
  std::string dir;
};

// Puts one endpoint in each state the text report tells apart and compares the whole report, so a
// change to any wording, order or mark shows up here. Most endpoints share one good certificate
// file, which leaves the scripted status as the cause of the different outcomes.
TEST_F(StatusTest, HumanReportOfEveryEndpointState) {
  std::string crt = MakeX509(dir, "leaf", "4660");
  agent.ping.set_version("1.2.3");
  agent.ping_error.reset();
  agent.device.set_permanent_identifier("perm-1");
  auto* dc = agent.agent_status.mutable_device_status()->mutable_certificate();
  dc->set_common_name("device-1");
  *dc->mutable_not_before() = At(2029, 1, 1);
  *dc->mutable_not_after() = At(2031, 1, 1);

  std::vector<::corvane::ManagedEndpointStatus> list;
  // Disabled comes before any other check: the key is attested, yet Zeta gets a dash and no Sign
  // call is made for it.
  auto zeta = Endpoint("z", "zeta", "Zeta", crt);
  zeta.set_is_enabled(false);
  Attested(zeta);
  list.push_back(zeta);
  // The certificate the agent has on record decides here, not the file: the window ended ten
  // months before the fixed clock, while the same file passes for Gamma.
  auto alpha = Endpoint("a", "alpha", "Alpha", crt);
  alpha.set_key_location("On Disk [klev:shared-file]");
  *alpha.mutable_certificate()->mutable_not_before() = At(2029, 1, 1);
  *alpha.mutable_certificate()->mutable_not_after() = At(2029, 3, 1);
  list.push_back(alpha);
  // The same endpoint with a window that opens six months after the fixed clock, for the message
  // about a certificate that is not valid yet.
  auto beta = alpha;
  beta.mutable_endpoint()->set_id("b");
  beta.mutable_endpoint()->set_name("beta");
  beta.mutable_endpoint()->set_display_name("Beta");
  *beta.mutable_certificate()->mutable_not_before() = At(2030, 7, 1);
  *beta.mutable_certificate()->mutable_not_after() = At(2031, 1, 1);
  list.push_back(beta);
  // No certificate on record for a file shared between sessions: the endpoint still passes, with a
  // note saying so. The key is not attested, so its check is skipped as well.
  auto gamma = Endpoint("g", "gamma", "Gamma", crt);
  gamma.set_key_location("On Disk [klev:shared-file]");
  list.push_back(gamma);
  // Gamma plus a failed status report, which turns the same missing record into an error with the
  // reported reason. Delta keeps Gamma's id "g", so the report cannot be looking endpoints up or
  // sorting them by id alone.
  auto delta = gamma;
  delta.mutable_endpoint()->set_name("delta");
  delta.mutable_endpoint()->set_display_name("Delta");
  delta.mutable_last_status_report()->set_status(::corvane::ERROR);
  delta.mutable_last_status_report()->set_reason("ca down");
  list.push_back(delta);
  // Attested, but the key needs the user's presence, so the report must skip the check without
  // asking the agent to sign.
  auto eps = Endpoint("e", "eps", "Eps", crt);
  Attested(eps);
  eps.mutable_endpoint()->mutable_key_info()->set_authorization(
      ::corvane::KEY_AUTHORIZATION_USER_PRESENCE);
  eps.set_key_location("System Keychain / Platform Crypto Provider [klev:unattributed]");
  list.push_back(eps);
  auto kappa = Endpoint("k", "kappa", "Kappa", crt);
  Attested(kappa);
  // An internal error from Sign fails the endpoint, whereas the permission error set for Lambda
  // below only skips the key check and leaves the endpoint passing.
  agent.sign_errors["k"] = grpc::Status(grpc::StatusCode::INTERNAL, "tpm broke");
  list.push_back(kappa);
  auto lambda = Endpoint("l", "lambda", "Lambda", crt);
  Attested(lambda);
  agent.sign_errors["l"] = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "caller not allowed");
  list.push_back(lambda);
  auto mu = Endpoint("m", "mu", "Mu", crt);
  Attested(mu);
  list.push_back(mu);
  list.push_back(Endpoint("n", "nu", "Nu", ""));
  std::string pub = dir + "/plain.pub";
  Shell("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/plain");
  list.push_back(Endpoint("o", "omicron", "Omicron", pub, ::corvane::SSH_USER));
  // The file is a good X.509 certificate, but the type is unspecified: the declared type decides,
  // not the contents of the file.
  auto rho = Endpoint("r", "rho", "Rho", crt, ::corvane::CERT_TYPE_UNSPECIFIED);
  list.push_back(rho);
  auto sigma = Endpoint("s", "sigma", "Sigma", dir + "/missing.crt");
  list.push_back(sigma);
  // Hands the endpoints over in reverse, from Sigma back to Zeta, so the alphabetical order of the
  // text has to come from the report itself.
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    *agent.statuses.add_managed_endpoint_statuses() = *it;

  // Four endpoints with four outcomes: healthy, unknown to the agent, without a health report, and
  // an empty status. One that is not healthy is enough to mark the workload as failed.
  auto* web = agent.agent_status.mutable_config()->add_workloads();
  web->mutable_workload()->set_name("web");
  web->mutable_workload()->set_type("nginx");
  web->add_managed_workload_endpoints()->set_managed_endpoint_id("m");
  web->add_managed_workload_endpoints()->set_managed_endpoint_id("gone");
  web->add_managed_workload_endpoints()->set_managed_endpoint_id("g");
  web->add_managed_workload_endpoints()->set_managed_endpoint_id("bare");
  agent.status_by_id["m"] = mu;
  // Workload health comes from this report, asked for by id, and not from the certificate checks.
  // Gamma passes above, yet fails under the workload with empty parentheses because it has no
  // health report.
  agent.status_by_id["m"].mutable_last_health_report()->set_status(::corvane::OK);
  agent.status_by_id["g"] = gamma;
  // A default status has no endpoint in it, so there is no name to print and the line falls back
  // to the id.
  agent.status_by_id["bare"] = ::corvane::ManagedEndpointStatus();
  auto* sick = agent.agent_status.mutable_config()->add_workloads();
  sick->mutable_workload()->set_name("db");
  sick->mutable_workload()->set_type("postgres");
  sick->add_managed_workload_endpoints()->set_managed_endpoint_id("k");
  agent.status_by_id["k"] = kappa;
  agent.status_by_id["k"].mutable_last_health_report()->set_status(::corvane::ERROR);
  agent.status_by_id["k"].mutable_last_health_report()->set_reason("handshake failed");
  // With no endpoints there is nothing to fail, so this one prints as healthy, its name and type
  // blank.
  agent.agent_status.mutable_config()->add_workloads();  // no record, no endpoints

  std::string text = HumanReport(Gather());
  // Workloads and the endpoints under them keep the order of the configuration, web before db and
  // Mu before Gamma; the certificate list is the part sorted by name.
  EXPECT_EQ(text,
            "Status: ✔ (Connected)\n"
            "Agent version: 1.2.3\n"
            "Device Identifier: perm-1\n"
            "Certificates:\n"
            "\tDevice: ✔ (CN=device-1)\n"
            "\tAlpha (alpha) ❌ (certificate expired on 2029-03-01T00:00:00Z)\n"
            "\tBeta (beta) ❌ (certificate is not valid until 2030-07-01T00:00:00Z)\n"
            "\tDelta (delta) ❌ (no certificate for this session: ca down)\n"
            "\tEps (eps) ✔ (belongs to another user session; key check skipped: key requires user "
            "authorization to sign)\n"
            "\tGamma (gamma) ✔ (the agent records no certificate for this session, and the file on "
            "disk belongs to any of them; key check skipped: key is in the user's certificate "
            "store, out of reach of the agent service)\n"
            "\tKappa (kappa) ❌ (key check failed: tpm broke)\n"
            "\tLambda (lambda) ✔ (key check skipped: caller not allowed)\n"
            "\tMu (mu) ✔\n"
            "\tNu (nu) ❌ (the agent did not record a certificate file for this endpoint)\n"
            "\tOmicron (omicron) ❌ (\"" + pub + "\" holds an SSH public key, not a certificate)\n"
            "\tRho (rho) ❌ (unsupported certificate type \"CERT_TYPE_UNSPECIFIED\")\n"
            "\tSigma (sigma) ❌ (cannot load certificate: error reading \"" + dir +
            "/missing.crt\": no such file or directory)\n"
            "\tZeta (zeta) – (disabled)\n"
            "Workloads:\n"
            "\tweb (nginx) ❌\n"
            "\t\tMu (mu) ✔\n"
            "\t\tManagedEndpoint:gone ❌ (rpc error: code = NotFound desc = endpoint not found)\n"
            "\t\tGamma (gamma) ❌ ()\n"
            "\t\tManagedEndpoint:bare ❌ (no endpoint status available)\n"
            "\tdb (postgres) ❌\n"
            "\t\tKappa (kappa) ❌ (handshake failed)\n"
            "\t () ✔\n");

  // Every call carried the caller's SID; only attested keys without user
  // authorisation were signed with, with the fixed text.
  std::vector<std::string> signed_ids;
  for (const auto& call : agent.Calls()) {
    EXPECT_EQ(call.caller_id, "S-1-5-18") << call.method;
    if (call.method == "Sign") signed_ids.push_back(call.argument);
  }
  // The keys are tried in the order the agent listed them, m, l, k, and not in the sorted order of
  // the text. Refused calls count too, since the agent records a call before it answers with an
  // error.
  EXPECT_EQ(signed_ids, (std::vector<std::string>{"m:klev-agent status key check",
                                                  "l:klev-agent status key check",
                                                  "k:klev-agent status key check"}));
}

// One failing call must cost only its own line: the calls after Ping are still made and their
// answers shown. With no endpoints and no workloads scripted, the four fixed calls are the whole
// traffic.
TEST_F(StatusTest, CallOrderAndOneFailingCall) {
  agent.ping_error = grpc::Status(grpc::StatusCode::UNAVAILABLE, "down");
  Report r = Gather();
  std::vector<std::string> methods;
  for (const auto& c : agent.Calls()) methods.push_back(c.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"GetAgentStatus", "Ping", "GetDevice",
                                               "GetManagedEndpointStatuses"}));
  EXPECT_EQ(HumanReport(r),
            "Status: ✔ (Connected)\n"
            "Agent version: ❌ (rpc error: code = Unavailable desc = down)\n"
            "Device Identifier: \n"
            "Certificates:\n"
            "\tDevice: ❌ (no device status available)\n");
  // The error takes the place of the version key. Lists the agent answered with nothing in them
  // are written as [], which a reader can tell from the null of a report without a client.
  EXPECT_EQ(JSONReport(r),
            "{\n"
            "\t\"connected\": true,\n"
            "\t\"agentVersionError\": \"rpc error: code = Unavailable desc = down\",\n"
            "\t\"certificates\": {\n"
            "\t\t\"deviceError\": \"no device status available\",\n"
            "\t\t\"endpoints\": []\n"
            "\t},\n"
            "\t\"workloads\": []\n"
            "}\n");
}

// Compares the JSON with what openssl and ssh-keygen say about the same files, in a zone other
// than UTC so that a mistaken offset would show.
TEST_F(StatusTest, JSONSerialsAndWindowsMatchTheToolsOfTheFiles) {
  // POSIX zone strings count westwards, so IST-5:30 is five and a half hours east of UTC, +05:30.
  // It must be set before the tools run, because they inherit it through the environment, and
  // tzset makes this process pick it up.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  // Twenty hex digits are more than 64 bits hold, so the decimal serial in the report must come
  // from big integer arithmetic.
  std::string crt = MakeX509(dir, "leaf", "0x1234567890ABCDEF1234");
  std::string hex = Shell("openssl x509 -noout -serial -in " + crt);
  ASSERT_EQ(hex.rfind("serial=", 0), 0u) << hex;
  // Skips the seven characters of "serial=". The text has lost its line end already, so only hex
  // digits reach the parser.
  auto decimal = x509::BigInt::Parse(hex.substr(7), 16);
  ASSERT_TRUE(decimal);
  Shell("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/ca");
  Shell("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/user");
  // ssh-keygen reads these bounds in the local zone: midnight of 2029-01-01 here is 18:30 UTC on
  // the day before. The certificate is written next to the key as user-cert.pub.
  Shell("ssh-keygen -q -s " + dir + "/ca -I id -n alice -z 77 -V 20290101000000:20310101000000 " +
      dir + "/user.pub");
  std::string window = Shell("ssh-keygen -L -f " + dir + "/user-cert.pub | grep Valid:");
  Shell("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/host");
  // A certificate without an end is reported as ending at 9999-12-31T23:59:59Z. At +05:30 that
  // instant would read 05:29:59 on the first day of the year 10000, five digits where the time
  // format has four.
  Shell("ssh-keygen -q -s " + dir + "/ca -I id -h -n h -z 78 -V 20290101000000:forever " + dir +
        "/host.pub");

  *agent.statuses.add_managed_endpoint_statuses() = Endpoint("x", "x509", "X", crt);
  *agent.statuses.add_managed_endpoint_statuses() =
      Endpoint("s", "ssh", "S", dir + "/user-cert.pub", ::corvane::SSH_USER);
  *agent.statuses.add_managed_endpoint_statuses() =
      Endpoint("h", "host", "H", dir + "/host-cert.pub", ::corvane::SSH_HOST);
  auto* w = agent.agent_status.mutable_config()->add_workloads();
  w->mutable_workload()->set_name("empty");
  auto j = nlohmann::json::parse(JSONReport(Gather(true)));
  // The JSON keeps the agent's order, so the indexes follow the additions above: x509 is 0, ssh is
  // 1 and host is 2.
  const auto& eps = j["certificates"]["endpoints"];
  ASSERT_EQ(eps.size(), 3u);
  // "forever" would pass the year 9999 in this zone: it stays in UTC.
  EXPECT_EQ(eps[2]["notAfter"], "9999-12-31T23:59:59Z") << eps[2].dump();
  EXPECT_EQ(eps[2]["state"], "ok");
  EXPECT_EQ(eps[0]["serialNumber"], decimal->String());
  EXPECT_EQ(eps[0]["state"], "ok");
  EXPECT_EQ(eps[0]["keyCheck"], "skipped");
  EXPECT_EQ(eps[0]["keyCheckMessage"], "not requested");
  EXPECT_EQ(eps[1]["serialNumber"], "77") << eps[1].dump();
  EXPECT_EQ(eps[1]["notBefore"], "2029-01-01T00:00:00+05:30");
  EXPECT_EQ(eps[1]["notAfter"], "2031-01-01T00:00:00+05:30");
  // ssh-keygen shows the window in the same local zone.
  EXPECT_NE(window.find("from 2029-01-01T00:00:00 to 2031-01-01T00:00:00"), std::string::npos)
      << window;
  EXPECT_TRUE(j["workloads"][0]["endpointsHealth"].is_null());
  EXPECT_FALSE(j["workloads"][0].contains("type"));
  EXPECT_FALSE(eps[0].contains("unattributed"));
  EXPECT_FALSE(j.contains("notice"));
  // The agent's notice to the administrator, in both forms.
  agent.agent_status.set_notice("write a fresh token to the token file");
  // A report is a picture of one moment, so the changed answer needs a new gathering.
  j = nlohmann::json::parse(JSONReport(Gather(true)));
  EXPECT_EQ(j["notice"], "write a fresh token to the token file");
  const std::string text = HumanReport(Gather(true));
  EXPECT_EQ(text.substr(0, text.find("Agent version")),
            "Status: ✔ (Connected)\nNotice: write a fresh token to the token file\n");
  // The zone belongs to the whole process and would otherwise reach tests that run later in it.
  unsetenv("TZ");
  tzset();
}

// Covers the report when nothing listens on the socket, the command's own result in that case, and
// a report made without any client.
TEST(Status, AgentNotRunningAndUnusableAddress) {
  char tmpl[] = "/tmp/klev-status-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto client = ipc::NewClient(dir + "/nobody.sock");
  // Making the client succeeds without a listener; the missing agent comes to light only when the
  // report makes its calls.
  ASSERT_TRUE(client.ok());
  Report r = status::Gather(base::Background(), **client, {});
  std::string text = HumanReport(r);
  std::istringstream lines(text);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 5u) << text;
  const std::string absent = "the agent is not running (no socket at " + dir + "/nobody.sock)";
  EXPECT_EQ(got[0], "Status: ❌ (" + absent + ")") << got[0];
  EXPECT_EQ(got[1], "Agent version: ❌ (" + absent + ")");
  EXPECT_EQ(got[2], "Device Identifier: ❌ (" + absent + ")");
  EXPECT_EQ(got[3], "Certificates: ❌ (" + absent + ")");
  EXPECT_EQ(got[4], "\tDevice: ❌ (no device status available)");
  auto j = nlohmann::json::parse(JSONReport(r));
  EXPECT_EQ(j["certificates"]["endpoints"], nlohmann::json::array());
  EXPECT_EQ(j["workloads"], nlohmann::json::array());

  // The command itself: success, report on the output.
  auto cmd = New();
  std::ostringstream out;
  cmd->SetOut(&out);
  // An agent that is down is a finding, not a failure of the command: it returns no error and the
  // output says connected is false.
  base::Error err = cmd->Execute(base::Background(), {"--ipc", dir + "/nobody.sock", "--json"});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(nlohmann::json::parse(out.str())["connected"], false);

  auto empty = New();
  empty->SetOut(&out);
  EXPECT_EQ(empty->Execute(base::Background(), {"--ipc", ""}).Message(),
            "flag --ipc is required");

  // Here nothing was asked of an agent, so the lists are null and not the [] of the failed
  // gathering above.
  EXPECT_EQ(JSONReport(Unconnected("bad address")),
            "{\n\t\"connected\": false,\n\t\"error\": \"bad address\",\n\t\"certificates\": {\n"
            "\t\t\"endpoints\": null\n\t},\n\t\"workloads\": null\n}\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace status_test
}  // namespace klev::status
