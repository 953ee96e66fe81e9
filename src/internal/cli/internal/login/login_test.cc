/*
 * Runs the login end to end over real loopback connections, with curl as the HTTP client and a
 * shell script placed first on PATH as the browser program. The fixture gives each test a fresh
 * directory, where the script records the link it was handed; the test then reads the callback URL
 * out of that link's state. With KLEV_TEST_PAYLOAD set the script answers the callback itself;
 * otherwise the test body does, while Run blocks on another thread. Environment changes must come
 * before Start, because the script inherits them. One test serves LoginServer directly, and the
 * last checks the link builder alone.
 */
#include "internal/cli/internal/login/login.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "internal/cli/internal/login/server.h"
#include "vistrolix/httpware/httpware.h"
#include "vistrolix/httpware/server.h"
#include "vistrolix/netware/netware.h"
#include "vistrolix/logware/logware.h"

namespace klev::login {
namespace {

namespace fs = std::filesystem;

// With pad false the trailing "=" are dropped, which gives the form DecodeState must refuse. The
// 16 bytes of {"bootstrap":{}} encode to 24 characters ending in "==", and to 22 without padding.
std::string B64URL(std::string_view s, bool pad = true) {
  std::string out =
      base::Base64URLEncode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  if (!pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

// A file that does not exist reads as an empty string, which the polling loop and the Curl helper
// rely on.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The query's "state" decoded as JSON.
nlohmann::json StateOf(const std::string& link) {
  auto pos = link.find("?state=");
  EXPECT_NE(pos, std::string::npos) << link;
  // The 7 is the length of "?state=", so the rest of the link is the state and nothing else.
  std::string state = link.substr(pos + 7);
  // The decoder below is given the standard alphabet, so the two URL-safe characters are mapped
  // back first; the "=" padding is already there.
  for (char& c : state) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  auto bytes = base::Base64Decode(state);
  EXPECT_TRUE(bytes.ok()) << link;
  // The ASSERT macros return without a value and cannot be used in a function that returns JSON,
  // so the failure is recorded above and a null value handed back.
  if (!bytes.ok()) return {};
  return nlohmann::json::parse(bytes->begin(), bytes->end());
}

struct CurlResult {
  int code = 0;
  std::string body;
};

// Runs curl (a real HTTP client) with the extra arguments; code 0 when it
// could not connect.
CurlResult Curl(const fs::path& dir, const std::string& args) {
  // Numbers the body files, so that a request which gets no answer cannot pick up the body of an
  // earlier one.
  static int n = 0;
  fs::path body = dir / ("body" + std::to_string(++n));
  // The arguments go into a shell command as they stand: callers must put quotes around a URL, or
  // its "&" would end the command. The body goes to the file, so the pipe carries the status code
  // alone.
  std::string cmd = "curl -s -m 20 -o '" + body.string() + "' -w '%{http_code}' " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[64];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  // Without an answer curl prints 000, which atoi turns into 0, and the body file that was never
  // written reads as empty.
  return {std::atoi(out.c_str()), ReadFile(body)};
}

// The link is written under a temporary name and renamed, so a reader that sees the record sees
// all of it; the signal mask and parent are stored before that and exist by then. The payload
// branch takes callbackUrl out of the link as the web application would, and its Accept header
// asks for HTML.
const char* kBrowser = R"(#!/bin/sh
grep '^SigBlk' /proc/self/status > "$KLEV_TEST_RECORD.sigblk"
printf 'PPid:\t%s\n' "$PPID" > "$KLEV_TEST_RECORD.ppid"
printf '%s' "$1" > "$KLEV_TEST_RECORD.tmp" && mv "$KLEV_TEST_RECORD.tmp" "$KLEV_TEST_RECORD"
if [ -n "$KLEV_TEST_PAYLOAD" ]; then
  cb=$(python3 -c 'import sys,base64,json,urllib.parse as u; q=u.parse_qs(u.urlsplit(sys.argv[1]).query); print(json.loads(base64.urlsafe_b64decode(q["state"][0]))["callbackUrl"])' "$1")
  curl -s -m 20 -o "$KLEV_TEST_RECORD.body" -w '%{http_code}' -H 'Accept: application/xhtml+xml, text/html;q=0.9' \
    "$cb/?action=finish&state=$KLEV_TEST_PAYLOAD" > "$KLEV_TEST_RECORD.code"
fi
)";

// Tests on this fixture change the process's environment, so they must run one after another
// within a process.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it has to be writable and not a string
    // literal.
    char tmpl[] = "/tmp/klev-login-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it can be run.
    std::ofstream(bin / "xdg-open") << kBrowser;
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    // The script's directory goes in front so that it is found before an installed xdg-open; the
    // old entries stay because the script and the tests need sh, curl and python3.
    setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
    setenv("KLEV_TEST_RECORD", (dir_ / "record").c_str(), 1);
    // Without a payload the script only records the link and leaves the callback to the test.
    unsetenv("KLEV_TEST_PAYLOAD");
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("KLEV_TEST_PAYLOAD");
    fs::remove_all(dir_);
  }

  // Waits (generously) for the browser's recorded link.
  std::string WaitRecord() {
    // 600 rounds of 50 ms allow about 30 seconds before the failure is reported.
    for (int i = 0; i < 600; i++) {
      if (fs::exists(dir_ / "record")) return ReadFile(dir_ / "record");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the browser was not started";
    return {};
  }

  std::future<base::Result<::corvane::BootstrapRequest>> Start(const base::Context& ctx,
                                                                std::string team = "acme") {
    // Run blocks, so it gets a thread of its own. Context and team are copied into the task; out_
    // is reached through this, which holds because the future's destructor waits for the task
    // before the fixture goes.
    return std::async(std::launch::async, [this, ctx, team] {
      return login::Run(ctx, "app.example.test", team, "pid-123", "host-1",
                 {WithLogger(logware::Discard()), WithStdout(out_)});
    });
  }

  fs::path dir_;
  std::string old_path_;
  // Written by the login's thread, so a test may read it only after get() on the future has
  // returned.
  std::stringstream out_;
};

// All seven settings plus the unknown key "extra", which has to be ignored and not refused.
const char* kFull = R"({"bootstrap":{"apiUrl":"https://api.test","attestationCaSlug":"slug",)"
                    R"("attestationCaUrl":"https://att.test","caUrl":"https://ca.test",)"
                    R"("fingerprint":"abc123","provisioner":"prov","team":"acme","extra":"x"}})";

TEST_F(LoginTest, BrowserCallbackDeliversTheSettings) {
  setenv("KLEV_TEST_PAYLOAD", B64URL(kFull).c_str(), 1);
  // The login's threads inherit a blocked signal, as the agent's do; the
  // browser must not.
  sigset_t usr2, old;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  // A new thread takes over the mask of the thread that creates it, so the signal must be blocked
  // before Start; the old mask is put back once the login has ended.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &old), 0);
  auto run = Start(base::Background(), "a&b/c d");
  auto result = run.get();
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(result->api_url(), "https://api.test");
  EXPECT_EQ(result->attestation_ca_slug(), "slug");
  EXPECT_EQ(result->attestation_ca_url(), "https://att.test");
  EXPECT_EQ(result->ca_url(), "https://ca.test");
  EXPECT_EQ(result->fingerprint(), "abc123");
  EXPECT_EQ(result->provisioner(), "prov");
  EXPECT_EQ(result->team(), "acme");
  // The payload has no token fields, and Run promises to return them empty.
  EXPECT_EQ(result->token(), "");
  EXPECT_EQ(result->identity_token(), "");

  std::string link = ReadFile(dir_ / "record");
  // The script records its argument without a newline, so this also proves that the printed link
  // and the opened one are the same.
  EXPECT_EQ(out_.str(),
            "Please use the interactive login on your browser or follow this link manually:\n\n" +
                link + "\n\n");
  // rfind with position 0 is a prefix test. Of the team "a&b/c d" the slash and the space are
  // escaped, while "&" may stand in a path segment.
  EXPECT_EQ(link.rfind("https://app.example.test/app/a&b%2Fc%20d/auth/device/login?state=", 0), 0u)
      << link;
  auto state = StateOf(link);
  EXPECT_EQ(state["deviceId"], "pid-123");
  EXPECT_EQ(state["hostname"], "host-1");
  EXPECT_EQ(state["os"], "linux");
  EXPECT_TRUE(std::string(state["callbackUrl"]).starts_with("http://127.0.0.1:"));

  // An empty signal mask, and a parent other than this process (nothing
  // here has to reap the browser).
  EXPECT_EQ(ReadFile(dir_ / "record.sigblk"), "SigBlk:\t0000000000000000\n");
  std::string ppid = ReadFile(dir_ / "record.ppid");
  ASSERT_TRUE(ppid.starts_with("PPid:\t")) << ppid;
  // "PPid:" and the tab are 6 characters; the number starts after them.
  EXPECT_NE(std::atoi(ppid.c_str() + 6), static_cast<int>(::getpid()));

  // The browser's curl may still be finishing after the login returned.
  for (int i = 0; i < 600 && ReadFile(dir_ / "record.code").empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The shell creates the code file empty before curl starts, so the loop waits for content and
  // not for existence. curl prints the code after the transfer, so the body is complete by then.
  EXPECT_EQ(ReadFile(dir_ / "record.code"), "200");
  EXPECT_NE(ReadFile(dir_ / "record.body").find("You are now logged in on this device!"),
            std::string::npos);
}

TEST_F(LoginTest, CallbackServerAnswers) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto run = Start(ctx);
  std::string cb = StateOf(WaitRecord())["callbackUrl"];
  ASSERT_FALSE(cb.empty());
  std::string host = cb.substr(7);
  // Puts the URL in shell quotes and uses the callback path with a final "/".
  auto q = [&](const std::string& query) { return "'" + cb + "/?" + query + "'"; };

  std::string obj = R"({"bootstrap":{"team":"t?>"}})";  // encodes to "+" and "/" in standard base64
  std::string standard = base::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(obj.data()), obj.size()));
  ASSERT_NE(standard.find_first_of("+/"), std::string::npos) << standard;
  // A bare "+" in a query is read as a space, so both characters are percent-encoded. The server
  // then sees true standard Base64 and the refusal is due to the alphabet.
  std::string enc;
  for (char c : standard) enc += c == '+' ? "%2B" : c == '/' ? "%2F" : std::string(1, c);
  std::string unpadded = B64URL(R"({"bootstrap":{}})", false);
  // Makes sure the payload's length calls for padding; otherwise the "unpadded" case would send a
  // valid state.
  ASSERT_NE(B64URL(R"({"bootstrap":{}})"), unpadded);

  struct Case {
    const char* name;
    std::string args;
    int code;
    // All cases go to the same waiting login, so each also checks that the ones before it did not
    // end it.
    std::string body;
  } cases[] = {
      {"Finish", q("action=Finish&state=" + B64URL(kFull)), 422, "Unprocessable Entity\n"},
      {"no action", q("state=" + B64URL(kFull)), 422, "Unprocessable Entity\n"},
      {"no state", q("action=finish"), 422, "Unprocessable Entity\n"},
      {"unpadded", q("action=finish&state=" + unpadded), 422, "Unprocessable Entity\n"},
      {"standard alphabet", q("action=finish&state=" + enc), 422, "Unprocessable Entity\n"},
      {"array", q("action=finish&state=" + B64URL("[1,2]")), 422, "Unprocessable Entity\n"},
      {"not JSON", q("action=finish&state=" + B64URL("team")), 422, "Unprocessable Entity\n"},
      {"number field", q("action=finish&state=" + B64URL(R"({"bootstrap":{"team":1}})")), 422,
       "Unprocessable Entity\n"},
      {"POST", "-X POST " + q("action=finish&state=" + B64URL(kFull)), 405, "Method Not Allowed\n"},
      {"other path", "'" + cb + "/login?action=finish&state=" + B64URL(kFull) + "'", 404,
       "Not Found\n"},
      {"foreign host", "-H 'Host: localhost:" + host.substr(host.find(':') + 1) + "' " +
                           q("action=finish&state=" + B64URL(kFull)),
       403, "Forbidden\n"},
  };
  for (const auto& c : cases) {
    auto r = Curl(dir_, c.args);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // A wait of zero only asks for the state: timeout means that Run has not returned.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "a bad callback ended the login";

  // Two valid callbacks at once: one is accepted, the other is gone.
  std::string a = B64URL(R"({"bootstrap":{"team":"first"}})");
  std::string b = B64URL(R"({"bootstrap":{"team":"second"}})");
  // Both requests run in the background of one shell, and its wait keeps the pipe open until both
  // are done. Each prints its letter and code, for example "A200" and "B410".
  std::string both = "sh -c \"curl -s -m 20 -o /dev/null -w 'A%{http_code}\\n' '" + cb +
                     "/?action=finish&state=" + a + "' & curl -s -m 20 -o /dev/null -w 'B%{http_code}\\n' '" +
                     cb + "/?action=finish&state=" + b + "' & wait\"";
  FILE* p = ::popen(both.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string codes;
  char buf[64];
  while (fgets(buf, sizeof buf, p)) codes += buf;
  ::pclose(p);
  auto result = run.get();
  ASSERT_TRUE(result.ok()) << result.error().Message();
  // The loser is answered 410 when it is read before the server shuts
  // down, else its connection is closed unanswered (000); never 200.
  bool first_won = codes.find("A200") != std::string::npos;
  // Exactly one 200 is required: if A has it B must not, and if A lacks it B must have it, so two
  // refusals fail as well.
  EXPECT_TRUE(first_won ? codes.find("B200") == std::string::npos
                        : codes.find("B200") != std::string::npos)
      << codes;
  // The settings Run returns must be those of the request that was told 200.
  EXPECT_EQ(result->team(), first_won ? "first" : "second");
  cancel();
}

TEST_F(LoginTest, PlainAnswerAndEmptyPayload) {
  auto run = Start(base::Background());
  std::string cb = StateOf(WaitRecord())["callbackUrl"];
  // An Accept header that does not name text/html gets the plain text answer. The state "{}" has
  // no "bootstrap" at all and is still a valid callback.
  auto r = Curl(dir_, "-H 'Accept: application/json' '" + cb + "/?action=finish&state=" + B64URL("{}") + "'");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "You are now logged in.\n");
  auto result = run.get();
  ASSERT_TRUE(result.ok()) << result.error().Message();
  // Unset fields take no bytes when a message is serialized, so an empty string covers them all in
  // one check.
  EXPECT_EQ(result->SerializeAsString(), "") << "every field is empty";
}

TEST_F(LoginTest, CancellingClosesTheListener) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto run = Start(ctx);
  // Waiting for the link first makes sure the listener was up before the cancel.
  std::string cb = StateOf(WaitRecord())["callbackUrl"];
  cancel();
  auto result = run.get();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(base::Is(result.error(), base::Canceled)) << result.error().Message();
  // Code 0 means curl got no answer: the port is closed by the time Run returns.
  EXPECT_EQ(Curl(dir_, "'" + cb + "/?action=finish&state=" + B64URL("{}") + "'").code, 0);
}

// Serves LoginServer without Run, because Run stops serving after the first valid callback and a
// later one might never be read.
TEST_F(LoginTest, OneShotGuardAnswersLaterCallbacksGone) {
  // Port 0 lets the system pick a free port; the real address is read back below, since the server
  // compares the Host header with it.
  auto listener = netware::Listen(base::Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  std::string host = (*listener)->Addr().String();
  // With room for one element the offer succeeds although nobody is receiving yet.
  auto ch = std::make_shared<base::Channel<::corvane::BootstrapRequest>>(1);
  LoginServer server(host, "s3cret", ch);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The context is copied into the thread, the rest is used by reference; that holds because the
  // thread is joined before those locals go.
  std::thread serving([&, c = ctx] {
    (void)httpware::Serve(c, *listener, server.server(), {httpware::WithLogger(logware::Discard())});
  });
  // The opening quote is closed by each call after its payload. The path has no final "/" here,
  // the other accepted form.
  std::string url = "'http://" + host + "/s3cret?action=finish&state=";
  auto first = Curl(dir_, url + B64URL(R"({"bootstrap":{"team":"first"}})") + "'");
  auto second = Curl(dir_, url + B64URL(R"({"bootstrap":{"team":"second"}})") + "'");
  auto head = Curl(dir_, "-I " + url + B64URL("{}") + "'");
  cancel();
  // The channel is looked at only after the join, when serving has ended.
  serving.join();
  EXPECT_EQ(first.code, 200);
  EXPECT_EQ(second.code, 410);
  EXPECT_EQ(second.body, "Gone\n");
  EXPECT_EQ(head.code, 410) << "HEAD reaches the callback too";
  ASSERT_EQ(ch->Size(), 1u);
  EXPECT_EQ(ch->TryReceive()->team(), "first");
}

// Another local user reads the port (ss -ltn) and sends a well-formed
// finish of its own, with the Host the server wants: without the run's
// secret it is answered 404, the login goes on waiting, and the browser's
// callback, which has the secret, completes it.
TEST_F(LoginTest, ForgedFinishFromAnotherUserIsRefused) {
  auto run = Start(base::Background());
  std::string cb = StateOf(WaitRecord())["callbackUrl"];
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(cb.starts_with(prefix)) << cb;
  const size_t slash = cb.find('/', prefix.size());
  ASSERT_NE(slash, std::string::npos) << cb;
  const std::string host = cb.substr(7, slash - 7);
  const std::string secret = cb.substr(slash + 1);
  EXPECT_EQ(secret.size(), 64u) << "256 bits in hex: " << cb;
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << cb;

  // As user 65534 where this test may change users, else as this user.
  const std::string as = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  // Sends the right Host by hand, so the Host check cannot be what refuses the request and the 404
  // rests on the path alone.
  auto forged = [&](const std::string& path) {
    std::string cmd = as + "curl -s -m 20 -o /dev/null -w '%{http_code}' -H 'Host: " + host +
                      "' 'http://" + host + path + "?action=finish&state=" +
                      B64URL(R"({"bootstrap":{"team":"evil","caUrl":"https://evil.test",)"
                             R"("fingerprint":"deadbeef","apiUrl":"https://evil.test"}})") +
                      "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[64];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
  };
  // Near misses: the root, an empty path, a wrong secret of the right length, one character short,
  // one too many, the secret split by a slash, and the secret below another element.
  for (const std::string& path :
       {std::string("/"), std::string(""), "/" + std::string(64, '0'), "/" + secret.substr(0, 63),
        "/" + secret + "0", "/" + secret.substr(0, 32) + "/" + secret.substr(32),
        "/x/" + secret}) {
    EXPECT_EQ(forged(path), "404") << "path " << path;
  }
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "a forged finish ended the login";

  auto real = Curl(dir_, "'" + cb + "?action=finish&state=" +
                             B64URL(R"({"bootstrap":{"team":"blue","fingerprint":"f00d"}})") + "'");
  EXPECT_EQ(real.code, 200);
  auto result = run.get();
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(result->team(), "blue");
  EXPECT_EQ(result->fingerprint(), "f00d");
  // The forged payload named a caUrl and this one does not, so an empty value shows that nothing
  // of the forgery was kept.
  EXPECT_EQ(result->ca_url(), "");

  // A second run has a secret of its own.
  ::unlink((dir_ / "record").c_str());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto again = Start(ctx);
  // The first run's record was removed above; otherwise this would return the old link at once and
  // compare the secret with itself.
  std::string cb2 = StateOf(WaitRecord())["callbackUrl"];
  EXPECT_NE(cb2.substr(cb2.find('/', prefix.size())), "/" + secret);
  cancel();
  EXPECT_FALSE(again.get().ok());
}

TEST(BuildLoginURL, StateAndEscaping) {
  auto link = BuildLoginURL("login.test:8443", "a/b c&d", "pid<1>", "h", "");
  ASSERT_TRUE(link.ok());
  std::string prefix = "https://login.test:8443/app/a%2Fb%20c&d/auth/device/login?state=";
  ASSERT_EQ(link->rfind(prefix, 0), 0u) << *link;
  std::string state = link->substr(prefix.size());
  EXPECT_EQ(state.find_first_of("+/"), std::string::npos);
  // Padded Base64 comes in groups of four characters.
  EXPECT_EQ(state.size() % 4, 0u);
  for (char& c : state) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  auto bytes = base::Base64Decode(state);
  ASSERT_TRUE(bytes.ok());
  std::string json(bytes->begin(), bytes->end());
  EXPECT_EQ(json.rfind(R"({"deviceId":"pid\u003c1\u003e","hostname":"h","os":"linux","agentVersion":")", 0), 0u)
      << json;
  EXPECT_TRUE(json.ends_with(R"(","callbackUrl":""})")) << json;

  EXPECT_EQ(EscapePathSegment("AZaz09-_.~$&+:=@"), "AZaz09-_.~$&+:=@");
  // Escaping works on bytes: "é" is two bytes in UTF-8 and becomes two escapes, with upper-case
  // hex digits.
  EXPECT_EQ(EscapePathSegment("/ ?#%é"), "%2F%20%3F%23%25%C3%A9");
}

}  // namespace
}  // namespace klev::login
