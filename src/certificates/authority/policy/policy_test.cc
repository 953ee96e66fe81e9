/*
 * Checks how name options turn into name-constraint engines and how those engines judge names. The
 * builder tests fill X509Opts or SSHOpts, pass its address to a builder, and look at the Result
 * first and the engine pointer second, because a null engine is a valid answer without an error.
 * The engine's checks return an error that is true when set, so EXPECT_FALSE means the name is
 * allowed and EXPECT_TRUE means it is refused. The last test covers the JSON form of the option
 * records.
 */
#include "certificates/authority/policy/policy.h"

#include <gtest/gtest.h>

namespace klev::authpolicy {
namespace {

// An absent set is reported as a null pointer and a present one as a pointer into this struct, so
// a test can offer the builder either no set or an empty one.
struct X509Opts : X509PolicyOptionsInterface {
  bool wildcards = false;
  std::optional<X509NameOptions> allowed, denied;
  bool AreWildcardNamesAllowed() const override { return wildcards; }
  const X509NameOptions* GetAllowedNameOptions() const override {
    return allowed ? &*allowed : nullptr;
  }
  const X509NameOptions* GetDeniedNameOptions() const override {
    return denied ? &*denied : nullptr;
  }
};

// Host getters read the host record and user getters the user record. HostAndUser gives the two
// sides different names, so a crossed getter would show up there.
struct SSHOpts : SSHPolicyOptionsInterface {
  SSHUserCertificateOptions user;
  SSHHostCertificateOptions host;
  const SSHNameOptions* GetAllowedHostNameOptions() const override {
    return host.GetAllowedNameOptions();
  }
  const SSHNameOptions* GetAllowedUserNameOptions() const override {
    return user.GetAllowedNameOptions();
  }
  const SSHNameOptions* GetDeniedHostNameOptions() const override {
    return host.GetDeniedNameOptions();
  }
  const SSHNameOptions* GetDeniedUserNameOptions() const override {
    return user.GetDeniedNameOptions();
  }
};

TEST(NewX509PolicyEngine, NoNamesNoEngine) {
  auto none = NewX509PolicyEngine(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);

  X509Opts o;
  // The wildcard switch is not a name, so turning it on does not bring an engine into being.
  o.wildcards = true;
  o.allowed = X509NameOptions{};  // present but empty
  auto e = NewX509PolicyEngine(&o);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, nullptr);
}

TEST(NewX509PolicyEngine, VerifiesTheCommonName) {
  X509Opts o;
  o.allowed = X509NameOptions{.DNSDomains = {"*.example.com"}};
  auto e = NewX509PolicyEngine(&o);
  ASSERT_TRUE(e.ok());
  ASSERT_NE(*e, nullptr);
  // The certificate has a common name and no SANs, so the verdict rests on the subject alone.
  x509::Certificate cert;
  cert.Subject.CommonName = "host.example.com";
  EXPECT_FALSE((*e)->IsX509CertificateAllowed(cert));
  cert.Subject.CommonName = "host.other.com";
  EXPECT_TRUE((*e)->IsX509CertificateAllowed(cert));
  // Literal wildcards only with the switch.
  EXPECT_TRUE((*e)->IsDNSAllowed("*.example.com"));
  // An engine keeps the switch it was built with, so a second one is built to see the same literal
  // pass.
  o.wildcards = true;
  auto w = NewX509PolicyEngine(&o);
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE((*w)->IsDNSAllowed("*.example.com"));
}

TEST(NewX509PolicyEngine, DenyOnly) {
  X509Opts o;
  // With only a deny set, whatever it does not name passes, including the email address and the
  // URI, for which it has no entry at all.
  o.denied = X509NameOptions{.DNSDomains = {"bad.example.com"}, .IPRanges = {"10.0.0.0/8"}};
  auto e = NewX509PolicyEngine(&o);
  ASSERT_TRUE(e.ok());
  ASSERT_NE(*e, nullptr);
  EXPECT_FALSE((*e)->AreSANsAllowed({"good.example.com", "192.168.0.1", "a@b.example",
                                     "https://example.org/"}));
  EXPECT_TRUE((*e)->AreSANsAllowed({"bad.example.com"}));
  EXPECT_TRUE((*e)->IsIPAllowed(*x509::IP::Parse("10.2.3.4")));
}

TEST(NewX509PolicyEngine, ReportsTheFirstRefusedConstraintInOptionOrder) {
  X509Opts o;
  // Three constraints are bad at once. Each step below removes the one just reported, which brings
  // up the next: permitted domain, permitted IP range, excluded common name.
  o.allowed = X509NameOptions{.DNSDomains = {".example.com"}, .IPRanges = {"nonsense"}};
  o.denied = X509NameOptions{.CommonNames = {" "}};
  auto e = NewX509PolicyEngine(&o);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(),
            "cannot parse permitted domain constraint \".example.com\": domain constraint "
            "\".example.com\" with wildcard should start with *");
  o.allowed->DNSDomains.clear();
  e = NewX509PolicyEngine(&o);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "cannot parse permitted constraint \"nonsense\" as IP nor CIDR");
  o.allowed.reset();
  e = NewX509PolicyEngine(&o);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(),
            "cannot parse excluded common name constraint \" \": contraint \" \" can not be empty "
            "or white space string");
}

TEST(NewSSHPolicyEngine, HostAndUser) {
  SSHOpts o;
  o.host.AllowedNames = SSHNameOptions{.DNSDomains = {"*.example.com"}};
  o.user.AllowedNames = SSHNameOptions{};  // present and empty: no user engine
  auto host = NewSSHHostPolicyEngine(&o);
  auto user = NewSSHUserPolicyEngine(&o);
  ASSERT_TRUE(host.ok());
  ASSERT_TRUE(user.ok());
  ASSERT_NE(*host, nullptr);
  EXPECT_EQ(*user, nullptr);
  sshutil::SSHCertificate cert;
  // In the SSH certificate format 2 marks a host certificate and 1 a user certificate.
  cert.cert_type = 2;
  cert.valid_principals = {"h.example.com"};
  EXPECT_FALSE((*host)->IsSSHCertificateAllowed(cert));
  cert.valid_principals = {"h.example.org"};
  EXPECT_TRUE((*host)->IsSSHCertificateAllowed(cert));

  // The allow set stays present and empty and restricts nothing: alice passes because the deny set
  // names only root.
  o.user.DeniedNames = SSHNameOptions{.Principals = {"root"}};
  user = NewSSHUserPolicyEngine(&o);
  ASSERT_TRUE(user.ok());
  ASSERT_NE(*user, nullptr);
  cert.cert_type = 1;
  cert.valid_principals = {"alice"};
  EXPECT_FALSE((*user)->IsSSHCertificateAllowed(cert));
  // Differs from the denied principal only in letter case and is still refused.
  cert.valid_principals = {"Root"};
  EXPECT_TRUE((*user)->IsSSHCertificateAllowed(cert));
}

TEST(NewSSHPolicyEngine, UnknownType) {
  SSHOpts o;
  auto e = newSSHPolicyEngine(&o, "device");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "unknown SSH policy engine type device provided");
  // The same bad type is no error here, since null options are answered before the type is looked
  // at.
  auto none = newSSHPolicyEngine(nullptr, "device");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
}

TEST(NameOptions, JSON) {
  X509NameOptions x{.CommonNames = {"a"}, .DNSDomains = {"*.example.com"}, .URIDomains = {"u"}};
  EXPECT_EQ(MarshalJSON(x).dump(), R"({"cn":["a"],"dns":["*.example.com"],"uri":["u"]})");
  EXPECT_EQ(MarshalJSON(X509NameOptions{}).dump(), "{}");
  X509NameOptions back;
  ASSERT_FALSE(UnmarshalJSON(MarshalJSON(x), back));
  EXPECT_EQ(back, x);

  SSHUserCertificateOptions u;
  u.DeniedNames = SSHNameOptions{.EmailAddresses = {"@example.com"}, .Principals = {"root"}};
  EXPECT_EQ(MarshalJSON(u).dump(), R"({"deny":{"email":["@example.com"],"principal":["root"]}})");
  SSHUserCertificateOptions uback;
  // The outer key is capitalised and the inner keys are in another order than MarshalJSON wrote
  // them; the record must come out equal all the same.
  ASSERT_FALSE(UnmarshalJSON(JSON::parse(R"({"Deny":{"principal":["root"],"email":["@example.com"]}})"), uback));
  EXPECT_EQ(uback, u);

  SSHNameOptions bad;
  auto err = UnmarshalJSON(JSON::parse(R"({"dns":"example.com"})"), bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "cannot decode JSON string into field SSHNameOptions.dns of type "
            "[]string");
  // The list itself is fine here, but its element is a number and not a string.
  err = UnmarshalJSON(JSON::parse(R"({"ip":[1]})"), bad);
  EXPECT_TRUE(err);
  EXPECT_TRUE(UnmarshalJSON(JSON::parse("[]"), uback));
}

}  // namespace
}  // namespace klev::authpolicy
