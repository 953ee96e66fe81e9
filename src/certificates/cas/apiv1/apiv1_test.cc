/*
 * Exercises the CA type names, the registry of CA constructors and the JSON form of the options.
 * The registry is shared by the whole process, so a name registered in one test stays there for
 * tests that run later. The JSON test writes options out, reads a full document in and writes it
 * again, then checks that refused input leaves its target as it was.
 */
#include "certificates/cas/apiv1/apiv1.h"

#include <gtest/gtest.h>

#include <thread>

namespace klev::casapiv1 {
namespace {

base::Result<std::shared_ptr<CertificateAuthorityService>> None(const base::Context&,
                                                                 const Options&) {
  return base::New("none");
}

TEST(Type, String) {
  EXPECT_EQ(Type("").String(), "softcas");
  EXPECT_EQ(Type("SoftCAS").String(), "softcas");
  EXPECT_EQ(Type("StepCAS").String(), "stepcas");
}

TEST(Registry, ValidateAndIs) {
  Register("SoftCAS", None);
  Options soft;
  soft.Type = "SoftCAS";
  EXPECT_FALSE(soft.Validate());
  EXPECT_FALSE(Validate(nullptr));
  // No test here registers "othercas" (the threaded test adds "cas0" to "cas3"), so validation and
  // lookup must both fail on it.
  Options other;
  other.Type = "othercas";
  EXPECT_EQ(Validate(&other).Message(), "unsupported cas type othercas");
  EXPECT_TRUE(Is(nullptr, ""));
  EXPECT_TRUE(Is(nullptr, "SOFTCAS"));
  EXPECT_TRUE(soft.Is(""));
  EXPECT_FALSE(other.Is(kSoftCAS));
  EXPECT_TRUE(LoadCertificateAuthorityServiceNewFunc("softcas").has_value());
  EXPECT_FALSE(LoadCertificateAuthorityServiceNewFunc("othercas").has_value());
}

TEST(Registry, ConcurrentRegistrationAndLookup) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i] {
      for (int n = 0; n < 200; ++n) {
        Register("cas" + std::to_string(i), None);
        // Registered as "cas0" but looked up as "CAS0", so the lookup must ignore case. Each
        // thread registers its own name 200 times, so repeats have to be accepted while others
        // read.
        EXPECT_TRUE(LoadCertificateAuthorityServiceNewFunc("CAS" + std::to_string(i)));
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(Options, JSON) {
  Options o;
  o.Type = "SoftCAS";
  o.AuthorityID = "never written";
  auto j = MarshalJSON(o);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->dump(), R"({"type":"SoftCAS"})");

  auto in = JSON::parse(R"({"type":"stepcas","certificateAuthority":"https://ca",
      "certificateAuthorityFingerprint":"ab","certificateIssuer":{"type":"jwk","provisioner":"p",
      "crt":"c.pem","key":"k.pem","password":"pw"},"credentialsFile":"f","config":{"a": [1, 2]}})");
  Options back;
  ASSERT_FALSE(UnmarshalJSON(in, back));
  EXPECT_EQ(back.Type.Name(), "stepcas");
  ASSERT_TRUE(back.CertificateIssuer);
  EXPECT_EQ(back.CertificateIssuer->Password, "pw");
  // The input has a space after "a": and inside the array; Config holds the compact form, not the
  // original text.
  EXPECT_EQ(back.Config, R"({"a":[1,2]})");
  auto out = MarshalJSON(back);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, in);

  CertificateIssuer ci;
  ci.Type = "x5c";
  EXPECT_EQ(MarshalJSON(ci).dump(), R"({"type":"x5c"})");

  Options kept = back;
  // The type is valid and only the number in credentialsFile is refused, so a reader that stored
  // fields as it went would leave "a" behind.
  EXPECT_TRUE(UnmarshalJSON(JSON::parse(R"({"type":"a","credentialsFile":5})"), kept));
  EXPECT_EQ(kept.Type.Name(), "stepcas");  // a failed read changes nothing
  EXPECT_TRUE(UnmarshalJSON(JSON::parse(R"({"certificateIssuer":"x"})"), kept));
  EXPECT_TRUE(UnmarshalJSON(JSON::parse("[]"), kept));
}

}  // namespace
}  // namespace klev::casapiv1
