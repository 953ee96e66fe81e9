/*
 * Checks the JSON of the webhook call bodies and the reading of webhook answers. Bodies are filled
 * by hand or through the option functions, marshalled and then inspected as plain JSON, which
 * tests member names and formats apart from the reader. One body is also read back through
 * UnmarshalJSON and compared with the values it was built from.
 */
#include "certificates/webhook/webhook.h"

#include <gtest/gtest.h>

#include "crypto/x509/testing.h"

namespace klev::webhook {
namespace {

TEST(RequestBody, OmitsEmptyMembersButTheTimestamp) {
  RequestBody b;
  b.Timestamp = base::ParseRFC3339("2025-03-01T10:00:00.5Z").value();
  auto out = b.MarshalJSON();
  ASSERT_TRUE(out.ok());
  auto j = JSON::parse(*out);
  ASSERT_EQ(j.size(), 1u) << *out;
  // The text carries the machine's local offset, so it is parsed and compared as an instant, not
  // as a fixed string.
  auto back = base::ParseRFC3339(j["timestamp"].get<std::string>());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, b.Timestamp);
}

sshutil::Certificate SSHModel() {
  sshutil::Certificate m;
  m.type = sshutil::CertType::kUser;
  m.key_id = "alice";
  return m;
}

TEST(RequestBody, RecordsExtendTheModels) {
  auto key = x509::testing::Key("p256");
  x509::CertificateRequest tmpl;
  tmpl.Subject.CommonName = "device-1";
  tmpl.DNSNames = {"device-1.example"};
  auto der = x509::CreateCertificateRequest(tmpl, *key);
  ASSERT_TRUE(der.ok());
  // Parsing the DER gives a request with Raw filled, which the round trip below compares.
  auto cr = x509::ParseCertificateRequest(*der);
  ASSERT_TRUE(cr.ok());

  x509::Certificate leaf;
  leaf.PublicKey = key->Public();
  leaf.NotBefore = x509::Time::FromCivil(2025, 1, 1, 0, 0, 0);
  leaf.NotAfter = x509::Time::FromCivil(2025, 1, 2, 0, 0, 0);
  x509util::Certificate model;
  model.NotBefore = x509::Time::FromCivil(2000, 1, 1, 0, 0, 0);  // the record's own wins

  sshutil::SSHCertificate ssh;
  ssh.key = sshutil::NewPublicKey(key->Public()).value();
  // The two times lie 3600 seconds apart and must come out as plain numbers.
  ssh.valid_after = 1700000000;
  ssh.valid_before = 1700003600;

  auto body = NewRequestBody({WithProvisionerName("prov"), WithX509CertificateRequest(*cr),
                              WithX509Certificate(model, leaf),
                              WithSSHCertificate(SSHModel(), ssh),
                              WithAuthorizationPrincipal("alice")});
  ASSERT_TRUE(body.ok()) << body.error().Message();
  auto out = body->MarshalJSON();
  ASSERT_TRUE(out.ok()) << out.error().Message();
  auto j = JSON::parse(*out);
  EXPECT_EQ(j["provisionerName"], "prov");
  EXPECT_EQ(j["authorizationPrincipal"], "alice");
  const auto& r = j["x509CertificateRequest"];
  EXPECT_EQ(r["subject"]["commonName"], "device-1") << r.dump();
  EXPECT_EQ(r["publicKeyAlgorithm"], "ECDSA");
  EXPECT_TRUE(r["raw"].is_string());
  const auto& c = j["x509Certificate"];
  EXPECT_EQ(c["notBefore"], "2025-01-01T00:00:00Z") << c.dump();
  // leaf is a template built by hand and never encoded, so its Raw is empty; empty bytes are
  // written as null, not left out.
  EXPECT_EQ(c["raw"], nullptr);
  const auto& s = j["sshCertificate"];
  EXPECT_EQ(s["validAfter"], 1700000000u) << s.dump();
  EXPECT_EQ(s["validBefore"], 1700003600u);
  // Comes from the SSH model, as the record has no key ID of its own.
  EXPECT_EQ(s["keyId"], "alice");

  auto back = RequestBody::UnmarshalJSON(*out);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_TRUE(back->X509CertificateRequest);
  // Parses the request anew from the bytes that went through the JSON, so an equal Raw shows that
  // the DER survived unchanged.
  auto parsed = back->X509CertificateRequest->GetCertificateRequest();
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->Raw, cr->Raw);
  EXPECT_EQ(back->X509Certificate->NotAfter, leaf.NotAfter);
  EXPECT_EQ(back->SSHCertificate->ValidBefore, 1700003600u);
  EXPECT_EQ(back->AuthorizationPrincipal, "alice");

  // The first failing option stops the body.
  auto failed = NewRequestBody({WithProvisionerName("p"), [](RequestBody&) {
                                  return base::New("boom");
                                }});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "boom");
}

TEST(ResponseBody, ReadAndErrors) {
  auto r = ResponseBody::UnmarshalJSON(R"({"data":{"role":"ops"},"allow":false,)"
                                       R"("error":{"code":"x","message":"denied"}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Data["role"], "ops");
  ASSERT_TRUE(r->Error);
  EXPECT_EQ(r->Error->AsError().Message(), "denied (x)");
  EXPECT_FALSE(ResponseBody::UnmarshalJSON(R"({"allow":"yes"})").ok());
  EXPECT_FALSE(ResponseBody::UnmarshalJSON("not json").ok());
  // Valid JSON, but an array where an object is needed.
  EXPECT_FALSE(ResponseBody::UnmarshalJSON("[]").ok());
}

}  // namespace
}  // namespace klev::webhook
