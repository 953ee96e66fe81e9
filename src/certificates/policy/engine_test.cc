/*
 * Runs name constraint engines against a table of single checks, tables of rejected constraint
 * texts, and requests and certificates written by the openssl tool. In the main table a small
 * closure holds the name to test, New turns the row's options into an engine, and the closure is
 * applied to that engine afterwards. An empty error means the name is allowed; otherwise the tests
 * look for a NamePolicyError and compare its reason, name type and text. Message texts are
 * compared in full, so rewording an error in the engine also means changing the strings here. The
 * last tests cover stored constraint forms, counts, and the step from a refusal to a 403 answer.
 */
#include "certificates/policy/engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "certificates/errs/errors.h"
#include "crypto/x509/testing.h"
#include "crypto/x509util/utils.h"

namespace klev::policy {
namespace {

using Check = std::function<base::Error(const NamePolicyEngine&)>;
using Names = std::vector<std::string>;

// The name is captured by copy because the closure runs long after this call has returned, when
// the row's engine exists.
Check DNS(std::string name) {
  return [name](const NamePolicyEngine& e) { return e.IsDNSAllowed(name); };
}
Check SANs(Names sans) {
  return [sans](const NamePolicyEngine& e) { return e.AreSANsAllowed(sans); };
}
Check IP(std::string ip) {
  return [ip](const NamePolicyEngine& e) { return e.IsIPAllowed(*x509::IP::Parse(ip)); };
}
// Type 1 is a user certificate and 2 a host certificate, as the expected messages in the table
// show; 3 stands for a type the engine does not know. Principals are plain strings, and the engine
// works out their kind itself.
Check SSH(uint32_t type, Names principals) {
  return [=](const NamePolicyEngine& e) {
    sshutil::SSHCertificate cert;
    cert.cert_type = type;
    cert.valid_principals = principals;
    return e.IsSSHCertificateAllowed(cert);
  };
}
// A certificate with a subject common name and SAN texts.
Check Cert(std::string cn, Names sans) {
  // Copies both arguments into the closure and builds the certificate on each run, so no state is
  // carried from one check to another.
  return [=](const NamePolicyEngine& e) {
    x509::Certificate cert;
    cert.Subject.CommonName = cn;
    // The binding order has to follow the order in which SplitSANs returns its lists; each list
    // then goes into the certificate field of its own kind, where the engine expects it.
    auto [dns, ips, emails, uris] = x509util::SplitSANs(sans);
    cert.DNSNames = dns;
    cert.IPAddresses = ips;
    cert.EmailAddresses = emails;
    cert.URIs = uris;
    return e.IsX509CertificateAllowed(cert);
  };
}

// Negative so that it cannot be taken for 0, the mark of an allowed row. Rows with this reason
// compare the message text and leave the type blank.
constexpr int kPlainError = -1;  // an error that is not a NamePolicyError

// One check with its expected outcome. The last three fields may be left out, and then the row
// expects the name to be allowed. A reason used in a row has to differ from 0, or the loop would
// treat the refusal as a pass.
struct Row {
  std::string what;
  std::vector<NamePolicyOption> options;
  Check check;
  int reason = 0;  // 0: allowed
  // The expected NameType, compared only for policy errors. It can differ from the word that opens
  // the detail: a common name refused by the DNS rules has type "cn" but a detail starting with
  // "dns".
  std::string type;
  std::string detail;  // the detail, or a plain error's text
};

// Takes the options by value and appends to that copy, so a row can wrap its constraints inline.
// Without this option the subject common name is ignored, as the row with the common name
// "anything" shows.
std::vector<NamePolicyOption> CNVerify(std::vector<NamePolicyOption> o) {
  o.push_back(WithSubjectCommonNameVerification());
  return o;
}

// Each row gets an engine of its own, so constraints of one row cannot affect the next and rows
// can be added or moved freely. Rows that differ in a single option are best read as pairs, since
// together they show what that option changes.
TEST(NamePolicyEngine, Table) {
  const std::vector<Row> rows = {
      // No constraints: everything passes, parsed or not.
      {"no constraints, unparsable names", {}, SANs({"example.com.", "a@@b", "urn:uuid:1"})},
      {"no constraints, certificate", CNVerify({}), Cert("x y", {"bad..name", "x@"})},
      {"no constraints, SSH type still checked", {}, SSH(1, {"10.0.0.1"}), kPlainError, "",
       "IP principals [10.0.0.1] not expected in SSH user certificate "},

      // DNS allow list: exact domains and one label under a wildcard.
      {"*.example.com permits a host", {WithPermittedDNSDomains({"*.example.com"})},
       DNS("host.example.com")},
      {"*.example.com, apex", {WithPermittedDNSDomains({"*.example.com"})}, DNS("example.com"),
       NameNotAllowed, "dns", "dns \"example.com\" is not permitted by any constraint"},
      {"*.example.com, two labels", {WithPermittedDNSDomains({"*.example.com"})},
       DNS("a.b.example.com"), NameNotAllowed, "dns",
       "dns \"a.b.example.com\" is not permitted by any constraint"},
      {"lookup lower-cases", {WithPermittedDNSDomains({"*.example.com"})},
       DNS("HOST.Example.COM")},
      {"IDNA name", {WithPermittedDNSDomains({"*.bücher.example"})},
       DNS("Shop.Bücher.example")},
      {"example.com has no subdomains", {WithPermittedDNSDomains({"example.com"})},
       DNS("host.example.com"), NameNotAllowed, "dns",
       "dns \"host.example.com\" is not permitted by any constraint"},
      {"IP of no listed kind", {WithPermittedDNSDomains({"example.com"})}, IP("10.0.0.1"),
       NameNotAllowed, "ip", "ip \"10.0.0.1\" is not explicitly permitted by any constraint"},
      {"trailing dot", {WithPermittedDNSDomains({"example.com"})}, DNS("example.com."),
       DomainUnparsable, "dns", "cannot parse dns \"example.com.\""},
      {"not convertible", {WithPermittedDNSDomains({"example.com"})}, DNS("ex_ample.com"),
       DomainUnparsable, "dns", "dns \"ex_ample.com\" cannot be converted to ASCII"},
      {"empty DNS name", {WithPermittedDNSDomains({"example.com"})}, DNS(""), DomainUnparsable,
       "dns", "cannot parse dns \"\""},
      {"empty DNS name, deny list only", {WithExcludedDNSDomains({"example.com"})}, DNS(""),
       DomainUnparsable, "dns", "cannot parse dns \"\""},

      // Literal wildcard names.
      {"wildcard name without the switch", {WithPermittedDNSDomains({"*.example.com"})},
       DNS("*.example.com"), NameNotAllowed, "dns",
       "dns \"*.example.com\" is not permitted by any constraint"},
      {"wildcard name, unrelated deny list", {WithExcludedDNSDomains({"other.com"})},
       DNS("*.example.com")},
      {"wildcard name with the switch",
       {WithPermittedDNSDomains({"*.example.com"}), WithAllowLiteralWildcardNames()},
       DNS("*.example.com")},
      {"wildcard name does not widen a host constraint",
       {WithPermittedDNSDomains({"host.example.com"}), WithAllowLiteralWildcardNames()},
       DNS("*.example.com"), NameNotAllowed, "dns",
       "dns \"*.example.com\" is not permitted by any constraint"},

      // The deny list is not bypassed.
      {"excluded *.example.com refuses deeper names", {WithExcludedDNSDomains({"*.example.com"})},
       DNS("a.b.example.com"), NameNotAllowed, "dns",
       "dns \"a.b.example.com\" is excluded by constraint \".example.com\""},
      {"excluded *.example.com keeps the apex", {WithExcludedDNSDomains({"*.example.com"})},
       DNS("example.com")},
      {"excluded wildcard refuses the literal wildcard",
       {WithExcludedDNSDomains({"*.example.com"})}, DNS("*.example.com"), NameNotAllowed, "dns",
       "dns \"*.example.com\" is excluded by constraint \".example.com\""},
      {"literal wildcard covering an excluded host",
       {WithExcludedDNSDomains({"admin.example.com"})}, DNS("*.example.com"), NameNotAllowed,
       "dns", "dns \"*.example.com\" is excluded by constraint \"admin.example.com\""},
      {"literal wildcard covering an excluded host, switch on",
       {WithPermittedDNSDomains({"*.example.com"}), WithExcludedDNSDomains({"admin.example.com"}),
        WithAllowLiteralWildcardNames()},
       DNS("*.example.com"), NameNotAllowed, "dns",
       "dns \"*.example.com\" is excluded by constraint \"admin.example.com\""},
      {"excluded first", {WithPermittedDNSDomains({"*.example.com"}),
                          WithExcludedDNSDomains({"admin.example.com"})},
       DNS("ADMIN.example.com"), NameNotAllowed, "dns",
       "dns \"ADMIN.example.com\" is excluded by constraint \"admin.example.com\""},

      // IP ranges.
      {"deny-only IP kind passes others",
       {WithExcludedIPsOrCIDRs({"10.0.0.0/8"}), WithPermittedDNSDomains({"example.com"})},
       IP("192.168.1.1")},
      {"excluded IP",
       {WithExcludedIPsOrCIDRs({"10.0.0.0/8"}), WithPermittedDNSDomains({"example.com"})},
       IP("10.1.2.3"), NameNotAllowed, "ip", "ip \"10.1.2.3\" is excluded by constraint \"10.0.0.0/8\""},
      {"IPv4-mapped address is IPv4", {WithExcludedIPsOrCIDRs({"10.0.0.0/8"})},
       IP("::ffff:10.0.0.1"), NameNotAllowed, "ip",
       "ip \"10.0.0.1\" is excluded by constraint \"10.0.0.0/8\""},
      {"IPv6 range permits", {WithPermittedIPsOrCIDRs({"2001:db8::/32"})}, IP("2001:db8::1")},
      {"IPv6 range refuses", {WithPermittedIPsOrCIDRs({"2001:db8::/32"})}, IP("2001:db9::1"),
       NameNotAllowed, "ip", "ip \"2001:db9::1\" is not permitted by any constraint"},
      {"IPv6 range never holds IPv4", {WithPermittedIPsOrCIDRs({"::/0"})}, IP("10.0.0.1"),
       NameNotAllowed, "ip", "ip \"10.0.0.1\" is not permitted by any constraint"},
      {"single address constraint", {WithPermittedIPsOrCIDRs({"192.168.0.1"})},
       IP("192.168.0.2"), NameNotAllowed, "ip",
       "ip \"192.168.0.2\" is not permitted by any constraint"},
      {"masked network", {WithPermittedIPsOrCIDRs({"10.1.2.3/8"})}, IP("10.200.0.1")},

      // E-mail addresses.
      {"mailbox domain ignores case", {WithPermittedEmailAddresses({"john@example.com"})},
       SANs({"john@EXAMPLE.com"})},
      {"mailbox local part is exact", {WithPermittedEmailAddresses({"john@example.com"})},
       SANs({"John@example.com"}), NameNotAllowed, "email",
       "email \"John@example.com\" is not permitted by any constraint"},
      {"excluded mailbox ignores case", {WithExcludedEmailAddresses({"john@example.com"})},
       SANs({"JOHN@example.com"}), NameNotAllowed, "email",
       "email \"JOHN@example.com\" is excluded by constraint \"john@example.com\""},
      {"bare domain", {WithPermittedEmailAddresses({"@example.com"})}, SANs({"x@example.com"})},
      {"bare domain, no subdomains", {WithPermittedEmailAddresses({"example.com"})},
       SANs({"x@sub.example.com"}), NameNotAllowed, "email",
       "email \"x@sub.example.com\" is not permitted by any constraint"},
      {"invalid mailbox", {WithPermittedEmailAddresses({"example.com"})}, SANs({"a..b@example.com"}),
       MailboxUnparsable, "email", "invalid rfc822Name \"a..b@example.com\""},
      {"empty e-mail domain", {WithPermittedEmailAddresses({"example.com"})}, SANs({"john@"}),
       DomainUnparsable, "email", "cannot parse email domain \"john@\": the domain is empty"},

      // URIs.
      {"URI host", {WithPermittedURIDomains({"example.com"})}, SANs({"spiffe://example.com/x"})},
      {"URI host with port", {WithPermittedURIDomains({"*.example.com"})},
       SANs({"https://www.example.com:8443/x"})},
      {"URI without host", {WithPermittedURIDomains({"example.com"})}, SANs({"urn:uuid:1234"}),
       MatchFailed, "uri",
       "URI with empty host (\"urn:uuid:1234\") cannot be matched against constraints"},
      {"URI with IP host", {WithExcludedURIDomains({"example.com"})}, SANs({"https://10.0.0.1/"}),
       MatchFailed, "uri", "URI with IP \"https://10.0.0.1/\" cannot be matched against constraints"},
      {"URI with Unicode host", {WithPermittedURIDomains({"example.com"})},
       SANs({"https://bücher.example/"}), MatchFailed, "uri",
       "cannot parse domain \"bücher.example\""},

      // Principals.
      {"* permits every principal", {WithPermittedPrincipals({"*"})}, SSH(1, {"alice", "bob"})},
      {"permitted principal is exact", {WithPermittedPrincipals({"alice"})}, SSH(1, {"Alice"}),
       NameNotAllowed, "principal", "principal \"Alice\" is not permitted by any constraint"},
      {"excluded principal ignores case", {WithExcludedPrincipals({"root"})}, SSH(1, {"ROOT"}),
       NameNotAllowed, "principal", "principal \"ROOT\" is excluded by constraint \"root\""},
      {"user e-mail principal of no listed kind", {WithPermittedPrincipals({"alice"})},
       SSH(1, {"alice@example.com"}), NameNotAllowed, "email",
       "email \"alice@example.com\" is not explicitly permitted by any constraint"},
      {"host principal of no listed kind", {WithPermittedDNSDomains({"*.example.com"})},
       SSH(2, {"h.example.com", "10.0.0.1"}), NameNotAllowed, "ip",
       "ip \"10.0.0.1\" is not explicitly permitted by any constraint"},
      {"host principals", {WithPermittedDNSDomains({"*.example.com"})},
       SSH(2, {"h.example.com"})},
      {"user principal of no listed kind", {WithPermittedDNSDomains({"*.example.com"})},
       SSH(1, {"alice"}), NameNotAllowed, "principal",
       "username principal \"alice\" is not explicitly permitted by any constraint"},
      {"user URI principal", {WithPermittedPrincipals({"*"})},
       SSH(1, {"10.0.0.1", "spiffe://x/y"}), kPlainError, "",
       "URL principals [spiffe://x/y] not expected in SSH user certificate "},
      {"host URI principal", {WithPermittedPrincipals({"*"})}, SSH(2, {"spiffe://x/y"}),
       kPlainError, "", "URL principals [spiffe://x/y] not expected in SSH host certificate "},
      {"unknown SSH type", {WithPermittedPrincipals({"*"})}, SSH(3, {"a"}), kPlainError, "",
       "unexpected SSH certificate type 3"},

      // Common names.
      {"CN through the DNS route", CNVerify({WithPermittedDNSDomains({"*.example.com"})}),
       Cert("host.example.com", {})},
      {"CN refused on the DNS route", CNVerify({WithPermittedDNSDomains({"*.example.com"})}),
       Cert("host.other.com", {}), NameNotAllowed, "cn",
       "dns \"host.other.com\" is not permitted by any constraint"},
      {"CN permitted by the CN list", CNVerify({WithPermittedCommonNames({"Device 1"}),
                                                WithPermittedDNSDomains({"*.example.com"})}),
       Cert("DEVICE 1", {})},
      {"CN not on the CN list, passes as DNS",
       CNVerify({WithPermittedCommonNames({"device"}), WithPermittedDNSDomains({"*.example.com"})}),
       Cert("host.example.com", {})},
      {"excluded CN is final",
       CNVerify({WithExcludedCommonNames({"host.example.com"}),
                 WithPermittedDNSDomains({"*.example.com"})}),
       Cert("Host.example.com", {}), NameNotAllowed, "cn",
       "cn \"Host.example.com\" is excluded by constraint \"host.example.com\""},
      {"CN not verified without the switch", {WithPermittedDNSDomains({"*.example.com"})},
       Cert("anything", {"h.example.com"})},
  };
  // Every row goes through one of three outcomes: allowed, a plain error, or a policy error with
  // reason, type and detail.
  for (const auto& row : rows) {
    // Adds the row's description to any failure below; without it a failed expectation would not
    // tell which row it came from.
    SCOPED_TRACE(row.what);
    auto engine = New(row.options);
    // An ASSERT leaves the whole test, so a row whose constraints do not parse also stops the rows
    // after it. The EXPECT checks further down let the loop carry on.
    ASSERT_TRUE(engine.ok()) << engine.error().Message();
    // New yields a result holding a shared pointer, hence the two dereferences to reach the
    // engine.
    base::Error err = row.check(**engine);
    if (row.reason == 0) {
      // An error object converts to true when it holds an error, so false means that the name was
      // allowed.
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    // Stops here if the name was wrongly allowed, since the checks below need an error to inspect.
    ASSERT_TRUE(err);
    // The pointer is null when the error is not a policy error. The plain rows expect exactly that
    // and the others forbid it, so an error that changes from one sort to the other fails even if
    // its text stays the same.
    const auto* npe = base::As<NamePolicyError>(err);
    if (row.reason == kPlainError) {
      EXPECT_EQ(npe, nullptr);
      // Plain errors have no detail of their own, so the full message is compared, including the
      // trailing space that some of these texts carry.
      EXPECT_EQ(err.Message(), row.detail);
      continue;
    }
    // Must come before the field checks, which dereference the pointer.
    ASSERT_NE(npe, nullptr) << err.Message();
    // Streams the detail because a wrong reason is easier to trace from the text that came with
    // it.
    EXPECT_EQ(npe->Reason, row.reason) << npe->Detail();
    EXPECT_EQ(npe->NameType, row.type);
    // The detail quotes the name as it was given and the constraint as it is stored: for the name
    // "ADMIN.example.com" the text keeps the capitals but cites "admin.example.com".
    EXPECT_EQ(npe->Detail(), row.detail);
  }
}

// Constraints are parsed when the engine is built, so a malformed one makes New fail and no engine
// exists that would silently lack a rule. Each message has two parts: a prefix naming the list and
// the raw constraint, and the cause found by the parser for that kind. The same text can therefore
// fail differently by kind: "*example.com" is a misplaced wildcard for DNS but a disallowed rune
// for a URI domain.
TEST(NamePolicyEngine, ConstraintTexts) {
  // Holds a single option per case, so that an error can only come from the constraint under test.
  struct Case {
    NamePolicyOption option;
    std::string error;  // empty: accepted
  } cases[] = {
      {WithPermittedDNSDomains({"*.example.com", ".example.com"}),
       "cannot parse permitted domain constraint \".example.com\": domain constraint "
       "\".example.com\" with wildcard should start with *"},
      {WithExcludedDNSDomains({"*example.com"}),
       "cannot parse excluded domain constraint \"*example.com\": wildcard character in domain "
       "constraint \"*example.com\" can only be used to match (full) labels"},
      {WithPermittedDNSDomains({"  "}),
       "cannot parse permitted domain constraint \"  \": contraint \"  \" can not be empty or "
       "white space string"},
      {WithPermittedDNSDomains({"a..b"}),
       "cannot parse permitted domain constraint \"a..b\": domain constraint \"a..b\" cannot "
       "have empty labels"},
      {WithPermittedDNSDomains({"a.*.b"}),
       "cannot parse permitted domain constraint \"a.*.b\": domain constraint \"a.*.b\" can only "
       "have wildcard as starting character"},
      {WithPermittedDNSDomains({"example.com."}),
       "cannot parse permitted domain constraint \"example.com.\": cannot parse domain "
       "constraint \"example.com.\""},
      {WithPermittedCommonNames({"*"}),
       "cannot parse permitted common name constraint \"*\": wildcard constraint \"*\" is not "
       "supported"},
      {WithExcludedCommonNames({""}),
       "cannot parse excluded common name constraint \"\": contraint \"\" can not be empty or "
       "white space string"},
      {WithPermittedEmailAddresses({"\"john doe\"@example.com"}),
       "cannot parse permitted email constraint \"\\\"john doe\\\"@example.com\": cannot parse "
       "email domain constraint \"\\\"john doe\\\"@example.com\""},
      {WithPermittedEmailAddresses({"@"}),
       "cannot parse permitted email constraint \"@\": email constraint \"@\" must name a domain "
       "after @"},
      {WithPermittedEmailAddresses({"*@example.com"}),
       "cannot parse permitted email constraint \"*@example.com\": email constraint "
       "\"*@example.com\" cannot contain asterisk wildcard"},
      {WithExcludedEmailAddresses({"a@b@c"}),
       "cannot parse excluded email constraint \"a@b@c\": email constraint \"a@b@c\" contains "
       "too many @ characters"},
      {WithExcludedEmailAddresses({"@.example.com"}),
       "cannot parse excluded email constraint \"@.example.com\": email constraint "
       "\"@.example.com\" cannot start with period"},
      {WithPermittedEmailAddresses({"john.@example.com"}),
       "cannot parse permitted email constraint \"john.@example.com\": cannot parse email "
       "constraint \"john.@example.com\" as RFC 2821 mailbox"},
      {WithPermittedURIDomains({"example.com:443"}),
       "cannot parse permitted URI domain constraint \"example.com:443\": URI domain constraint "
       "\"example.com:443\" cannot contain port"},
      {WithPermittedURIDomains({"https://example.com"}),
       "cannot parse permitted URI domain constraint \"https://example.com\": URI domain "
       "constraint \"https://example.com\" contains scheme (not supported yet)"},
      {WithExcludedURIDomains({"10.0.0.1"}),
       "cannot parse excluded URI domain constraint \"10.0.0.1\": URI domain constraint "
       "\"10.0.0.1\" cannot be an IP"},
      {WithExcludedURIDomains({"[::1]"}),
       "cannot parse excluded URI domain constraint \"[::1]\": URI domain constraint \"[::1]\" "
       "contains invalid square brackets"},
      {WithPermittedURIDomains({"*example.com"}),
       "cannot parse permitted URI domain constraint \"*example.com\": URI domain constraint "
       "\"*example.com\" cannot be converted to ASCII: idna: disallowed rune"},
      {WithPermittedIPsOrCIDRs({"10.0.0.0/33"}),
       "cannot parse permitted constraint \"10.0.0.0/33\" as IP nor CIDR"},
      {WithExcludedIPsOrCIDRs({"host"}), "cannot parse excluded constraint \"host\" as IP nor CIDR"},
  };
  // No trace is needed here, since each expected message quotes the constraint it belongs to.
  for (const auto& c : cases) {
    auto engine = New({c.option});
    // Guards the next line, which reads the error and needs a failed result.
    ASSERT_FALSE(engine.ok());
    EXPECT_EQ(engine.error().Message(), c.error);
  }
}

// Shows that constraints are trimmed, brought to one form and only then stripped of duplicates.
// The order matters for the counts: "  *.EXAMPLE.com " and "*.example.com" differ as texts but
// must end up as one constraint.
TEST(NamePolicyEngine, NormalisesAndCounts) {
  auto engine = New({
      WithPermittedDNSDomains({"  *.EXAMPLE.com ", "*.example.com", "Bücher.example"}),
      WithExcludedIPsOrCIDRs({"10.1.2.3/8", "10.0.0.0/8", "192.168.0.1", "2001:db8::1"}),
      WithPermittedEmailAddresses({"@Example.com", "example.com"}),
      WithPermittedCommonNames({" Device "}),
      WithPermittedPrincipals({"Alice", "Alice"}),
  });
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  const auto& e = **engine;
  // The asterisk is dropped on storing, and the leading dot alone marks a wildcard. That is why
  // refusals in the table cite ".example.com" for the constraint "*.example.com". The Unicode
  // domain is stored in its ASCII form, which is what converted names are compared with.
  EXPECT_EQ(e.PermittedDNSDomains(), (Names{".example.com", "xn--bcher-kva.example"}));
  // Ranges are compared as texts, which makes the mask length part of the check.
  std::vector<std::string> nets;
  for (const auto& n : e.ExcludedIPRanges()) nets.push_back(n.String());
  EXPECT_EQ(nets, (Names{"10.0.0.0/8", "192.168.0.1/32", "2001:db8::1/128"}));
  // "@Example.com" and "example.com" mean the same domain, so the leading @ is dropped and one
  // entry is left.
  EXPECT_EQ(e.PermittedEmailAddresses(), (Names{"example.com"}));
  // Common names are stored in lower case, which lets "DEVICE 1" match the constraint "Device 1"
  // in the table.
  EXPECT_EQ(e.PermittedCommonNames(), (Names{"device"}));
  // Principals keep their case, in line with the exact match on the permit list, so "Alice" stays
  // as written and only the exact repeat is dropped.
  EXPECT_EQ(e.PermittedPrincipals(), (Names{"Alice"}));
  // Counts are taken after merging. Permitted: 2 DNS, 1 e-mail, 1 common name and 1 principal make
  // 5. Excluded: 3 IP ranges, though four were given. Together that is 8.
  EXPECT_EQ(e.TotalNumberOfPermittedConstraints(), 5);
  EXPECT_EQ(e.TotalNumberOfExcludedConstraints(), 3);
  EXPECT_EQ(e.TotalNumberOfConstraints(), 8);
}

// Covers two texts for one refusal: the short message built from reason, type and name, and the
// public message a caller of the certificate authority gets. The detail "d" must not show up in
// the short message of a known reason.
TEST(NamePolicyError, TextsAndCAError) {
  EXPECT_EQ(MakeNamePolicyError(NameNotAllowed, "dns", "a", "d").Message(),
            "dns name \"a\" not allowed");
  EXPECT_EQ(MakeNamePolicyError(DomainUnparsable, "email", "a", "d").Message(),
            "cannot parse email domain \"a\"");
  EXPECT_EQ(MakeNamePolicyError(MailboxUnparsable, "email", "a", "d").Message(),
            "cannot parse email rfc822Name \"a\"");
  EXPECT_EQ(MakeNamePolicyError(MatchFailed, "uri", "a", "d").Message(),
            "error matching uri name \"a\" to constraint");
  // The cast makes a reason outside the known ones; the message then falls back to the number and
  // the detail, so such an error still says something useful.
  EXPECT_EQ(MakeNamePolicyError(static_cast<NamePolicyReason>(9), "uri", "a", "d").Message(),
            "unknown error reason (9): d");

  auto engine = New({WithPermittedDNSDomains({"example.com"})});
  ASSERT_TRUE(engine.ok());
  // Wraps the refusal with %w, which keeps the inner error reachable. FindError therefore has to
  // search the chain and not just look at the outermost error.
  base::Error refused = base::Errorf("authorizing: %w", (*engine)->IsDNSAllowed("other.com"));
  base::Error found = errs::FindError(refused);
  const auto* ca = base::As<errs::Error>(found);
  // The lines below read through this pointer, so a failed conversion has to end the test here.
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(ca->StatusCode(), 403);
  // The public text holds the short message with the refused name but neither the "authorizing"
  // prefix nor the detail about constraints.
  EXPECT_EQ(ca->PublicMessage(),
            "The request was forbidden by the certificate authority: dns name \"other.com\" not "
            "allowed");
  // The policy error must survive as the cause, so that code holding the 403 error can still get
  // at the reason and the detail.
  EXPECT_NE(base::As<NamePolicyError>(ca->Cause()), nullptr);

  // Other reasons reach a caller as plain errors.
  EXPECT_FALSE(errs::FindError((*engine)->IsDNSAllowed("example.com.")));
}

// Names as OpenSSL writes them into requests and certificates.
TEST(NamePolicyEngine, OpenSSLRequestsAndCertificates) {
  // Holds the key and the generated files, and has to outlive the calls to the lambda below, which
  // captures it by reference.
  x509::testing::TempDir dir;
  // One key serves all requests, as the checks look at names and not at keys.
  auto key = dir.Write("key.pem", x509::testing::PrivateKeyPEM(*x509::testing::Key("p256")));
  // Runs openssl with the given names and returns the result as DER. The output file is named
  // after the kind alone, so a second "csr" call overwrites the first; that works because the
  // bytes are read back before returning. The names are placed between single quotes in a shell
  // command, so they must not contain a single quote themselves.
  auto make = [&](const std::string& what, const std::string& cn, const std::string& san) {
    auto out = dir.path() / (what + ".pem");
    std::string cmd = "openssl req -new -key " + key.string() + " -subj '/CN=" + cn +
                      "' -addext 'subjectAltName=" + san + "' -out " + out.string();
    // With -x509 the same command writes a self-signed certificate instead of a request, so both
    // carry the same subject and SAN texts.
    if (what == "cert") cmd += " -x509 -days 1";
    auto r = x509::testing::RunCommand(cmd);
    // Has to be EXPECT, since ASSERT returns without a value and does not compile in a lambda that
    // returns one. The tool's output is shown if the command fails.
    EXPECT_EQ(r.status, 0) << r.output;
    return x509::testing::PEMToDER(dir.Read(what + ".pem"));
  };
  // Gives every kind used below a permit list, so a refusal comes from the name itself and not
  // from a kind without a list. The excluded host lies inside the permitted wildcard and can only
  // be refused if the deny list wins.
  auto engine = New({
      WithPermittedDNSDomains({"*.example.com"}),
      WithPermittedIPsOrCIDRs({"10.0.0.0/8", "2001:db8::/32"}),
      WithPermittedEmailAddresses({"@example.com"}),
      WithPermittedURIDomains({"example.com"}),
      WithExcludedDNSDomains({"admin.example.com"}),
      WithSubjectCommonNameVerification(),
  });
  ASSERT_TRUE(engine.ok());

  const std::string good =
      "DNS:host.example.com,IP:10.1.2.3,IP:2001:db8::5,email:ops@example.com,URI:spiffe://"
      "example.com/agent";
  // Requests and certificates are parsed into different types and checked by different methods, so
  // the same names are sent through both.
  auto csr = x509::ParseCertificateRequest(make("csr", "host.example.com", good));
  ASSERT_TRUE(csr.ok()) << csr.error().Message();
  EXPECT_FALSE((*engine)->IsX509CertificateRequestAllowed(*csr));
  auto cert = x509::ParseCertificate(make("cert", "host.example.com", good));
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  EXPECT_FALSE((*engine)->IsX509CertificateAllowed(*cert));

  // The common name and SAN texts of a request, then the type and name expected in the refusal.
  // Each case has exactly one forbidden name and the rest pass, so the reported name shows which
  // check refused it.
  struct Bad {
    std::string cn, san, type, name;
  } bad[] = {
      {"host.example.com", "DNS:admin.example.com", "dns", "admin.example.com"},
      {"host.example.com", "DNS:h.example.com,IP:192.168.0.1", "ip", "192.168.0.1"},
      {"host.example.com", "DNS:h.example.com,IP:2001:db9::1", "ip", "2001:db9::1"},
      {"host.example.com", "email:ops@example.org", "email", "ops@example.org"},
      {"host.example.com", "URI:https://example.org/", "uri", "https://example.org/"},
      {"admin.example.com", "DNS:h.example.com", "cn", "admin.example.com"},
  };
  // Runs each case as a request only.
  for (const auto& b : bad) {
    SCOPED_TRACE(b.san);
    auto req = x509::ParseCertificateRequest(make("csr", b.cn, b.san));
    ASSERT_TRUE(req.ok());
    // In the last case the SAN passes and the common name "admin.example.com" hits the DNS deny
    // list, so the error has type "cn" although a DNS rule refused it.
    base::Error err = (*engine)->IsX509CertificateRequestAllowed(*req);
    const auto* npe = base::As<NamePolicyError>(err);
    ASSERT_NE(npe, nullptr) << err.Message();
    EXPECT_EQ(npe->Reason, NameNotAllowed);
    EXPECT_EQ(npe->NameType, b.type);
    // Compares the name on its own, which has to come back from the DER encoding in the same text
    // form that was given to openssl.
    EXPECT_EQ(npe->Name, b.name);
  }
}

}  // namespace
}  // namespace klev::policy
