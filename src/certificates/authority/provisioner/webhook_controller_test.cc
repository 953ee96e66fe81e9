// Webhook calls against a Python HTTPS server started by the test: it
// checks the HMAC signature, records headers and whether a client
// certificate came, and answers scripted statuses.
#include "certificates/authority/provisioner/webhook_controller.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/base64.h"
#include "certificates/authority/provisioner/webhook_testing.h"
#include "crypto/tlsutil/peer_test.h"

namespace klev::provisioner {
namespace webhook_controller_test {
namespace {

using tlsutil::testing::Process;
using tlsutil::testing::TempDir;

using webhooktest::WebhookTest;

// The server answers 503 and then 200, so one call succeeds through its retry.
TEST_F(WebhookTest, RetriesWithTheSameSignature) {
  auto ok = Call(Hook("/status/503,200"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(ok->Allow);
  auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0]["good"]);
  // Equal signatures under one key mean equal bodies: the timestamp was not renewed for the retry.
  EXPECT_EQ(log[0]["sig"], log[1]["sig"]);
  EXPECT_EQ(log[0]["id"], "wh-1");
  EXPECT_TRUE(log[0]["cert"]);
  EXPECT_EQ(log[0]["body"]["provisionerName"], "prov");

  // Both attempts get a 502, so the second status is the one reported.
  auto bad = Call(Hook("/status/502,502"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "Webhook server responded with 502");
  // 4xx is not retried.
  EXPECT_EQ(Call(Hook("/status/404")).error().Message(), "Webhook server responded with 404");
  // Two entries from the first call, two from the 502 call and one from the 404 call make 5.
  EXPECT_EQ(Log().size(), 5u);
}

TEST_F(WebhookTest, NothingLeavesOnBadSecretOrURL) {
  Webhook w = Hook("/a");
  // Decoding the secret fails before the request is sent, and the message must not repeat the
  // secret.
  w.Secret = base::SecretBytes(std::string_view("not base64!"));
  auto bad_secret = Call(w);
  ASSERT_FALSE(bad_secret.ok());
  EXPECT_EQ(bad_secret.error().Message().find("not base64!"), std::string::npos);
  // Requester data may not move the call to another host.
  Webhook templated = Hook("");
  // The action stands where the host belongs, so no written host exists to compare with and the
  // call is refused for whatever data.
  templated.URL = "https://{{ .host }}/x";
  auto moved = Call(templated, texttemplate::FromJSON(nlohmann::json{{"host", "127.0.0.2"}}));
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().Message(), "webhook url names another host after rendering");
  Webhook other = Hook("");
  other.URL = base_ + "{{ .suffix }}";
  // The suffix runs on from the port and would change the authority.
  EXPECT_FALSE(
      Call(other, texttemplate::FromJSON(nlohmann::json{{"suffix", ".evil.example/x"}})).ok());
  // Here the written host and port would turn into user information, with "evil" as the host.
  auto userinfo = Call(other, texttemplate::FromJSON(nlohmann::json{{"suffix", "@evil/x"}}));
  EXPECT_FALSE(userinfo.ok());
  // An empty log shows that none of the refused calls reached the server.
  EXPECT_TRUE(Log().empty());
  // Data in the path is fine.
  EXPECT_TRUE(Call(other, texttemplate::FromJSON(nlohmann::json{{"suffix", "/ok"}})).ok());
  EXPECT_EQ(Log().at(0)["path"], "/ok");
}

TEST_F(WebhookTest, BearerOverBasicAndNoClientCertificate) {
  Webhook w = Hook("/a");
  w.BearerToken = base::SecretBytes(std::string_view("tok"));
  // Both credentials are set for the first call; clearing the token afterwards lets the basic ones
  // through.
  w.BasicAuth = {base::SecretBytes(std::string_view("u")), base::SecretBytes(std::string_view("p"))};
  ASSERT_TRUE(Call(w).ok());
  w.BearerToken.clear();
  w.DisableTLSClientAuth = true;
  ASSERT_TRUE(Call(w).ok());
  // The third call uses the same client_ and presents its certificate again, which shows that the
  // second call cleared a copy.
  w.DisableTLSClientAuth = false;
  ASSERT_TRUE(Call(w).ok());
  auto log = Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["auth"], "Bearer tok");
  EXPECT_EQ(log[1]["auth"], "Basic " + base::Base64Encode(std::vector<uint8_t>{'u', ':', 'p'}));
  EXPECT_FALSE(log[1]["cert"]);
  EXPECT_TRUE(log[2]["cert"]);
}

TEST_F(WebhookTest, ControllerFilterEnrichAndRefusals) {
  auto data = std::make_shared<x509util::TemplateData>();
  WebhookController c;
  c.client = client_;
  c.certType = 1;
  c.TemplateData = data;
  // Has the right kind but the wrong certificate type for a controller of type 1, so the first
  // Enrich skips it.
  auto ssh = std::make_shared<Webhook>(Hook("/ssh", "ENRICHING"));
  ssh->CertType = "SSH";
  auto enrich = std::make_shared<Webhook>(Hook("/enrich", "ENRICHING"));
  enrich->CertType = "X509";
  // Hook defaults to the authorizing kind, so Enrich passes over "/auth" in both runs.
  c.webhooks = {ssh, enrich, std::make_shared<Webhook>(Hook("/auth"))};
  webhook::RequestBody body;
  ASSERT_FALSE(c.Enrich(base::Background(), body));
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/enrich");
  // The answer is found under the webhook's name, "hook", which Hook sets.
  auto role = texttemplate::Template::Parse("t", "{{ .Webhooks.hook.role }}")->Execute(data->value());
  ASSERT_TRUE(role.ok()) << role.error().Message();
  EXPECT_EQ(*role, "ops");
  // For all types the SSH webhook runs too.
  c.certType = 0;
  ASSERT_FALSE(c.Enrich(base::Background(), body));
  // The first run logged 1 call; the second adds the SSH and X509 webhooks, giving 3.
  EXPECT_EQ(Log().size(), 3u);

  // With an error in the answer, its message and code form the text; "/deny" sends none and gets
  // the general message.
  c.webhooks = {std::make_shared<Webhook>(Hook("/denyerr"))};
  EXPECT_EQ(c.Authorize(base::Background(), body).Message(), "denied (x)");
  c.webhooks = {std::make_shared<Webhook>(Hook("/deny"))};
  EXPECT_EQ(c.Authorize(base::Background(), body).Message(), "webhook server did not allow request");
}

}  // namespace
}  // namespace webhook_controller_test
}  // namespace klev::provisioner
