// Deduplicate walks every list of a present part, keeps first occurrences
// by exact bytes, and never creates what is absent.
#include "corvanet/policy.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>

namespace policy_test {
namespace {

::corvanet::Policy Parse(const std::string& text) {
  ::corvanet::Policy p;
  // A function that returns a value cannot use the fatal ASSERT form, so a mistyped policy is
  // reported with its text and the test goes on with p as it stands.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &p)) << text;
  return p;
}

TEST(Deduplicate, Cases) {
  struct Case {
    std::string name, before, after;
  };
  // In the first case a and b are kept, the second a is skipped, c is kept and the second b is
  // skipped, which leaves a, b, c. The last case gives each of the twenty lists its own doubled
  // letter, a to t, so a list that is passed over shows up as a letter still written twice.
  const Case cases[] = {
      {"first occurrences in order", R"(x509 { allow { dns: ["a", "b", "a", "c", "b"] } })",
       R"(x509 { allow { dns: ["a", "b", "c"] } })"},
      {"case and blanks count", R"(ssh { user { deny { principals: ["A", "a", "A", " a", "a"] } } })",
       R"(ssh { user { deny { principals: ["A", "a", " a"] } } })"},
      {"the empty text is a name", R"(x509 { deny { uris: ["", ""] } })",
       R"(x509 { deny { uris: [""] } })"},
      {"one name, an empty list and absent lists stay",
       R"(x509 { allow { dns: "a" } deny {} } ssh { host { deny {} } user {} })",
       R"(x509 { allow { dns: "a" } deny {} } ssh { host { deny {} } user {} })"},
      {"lists stand alone",
       R"(x509 { allow { dns: ["a", "a"] common_names: ["a", "a"] } deny { dns: ["a", "a"] } })",
       R"(x509 { allow { dns: "a" common_names: "a" } deny { dns: "a" } })"},
      {"only ssh.host.allow present",
       R"(ssh { host { allow { dns: ["d", "d"] ips: ["1", "1"] principals: ["p", "p"] } } })",
       R"(ssh { host { allow { dns: "d" ips: "1" principals: "p" } } })"},
      {"every list of a full policy",
       R"(x509 { allow { dns: ["a","a"] ips: ["b","b"] emails: ["c","c"] uris: ["d","d"]
                         common_names: ["e","e"] }
                 deny { dns: ["f","f"] ips: ["g","g"] emails: ["h","h"] uris: ["i","i"]
                        common_names: ["j","j"] }
                 allow_wildcard_names: true }
          ssh { host { allow { dns: ["k","k"] ips: ["l","l"] principals: ["m","m"] }
                       deny { dns: ["n","n"] ips: ["o","o"] principals: ["p","p"] } }
                user { allow { emails: ["q","q"] principals: ["r","r"] }
                       deny { emails: ["s","s"] principals: ["t","t"] } } })",
       R"(x509 { allow { dns: "a" ips: "b" emails: "c" uris: "d" common_names: "e" }
                 deny { dns: "f" ips: "g" emails: "h" uris: "i" common_names: "j" }
                 allow_wildcard_names: true }
          ssh { host { allow { dns: "k" ips: "l" principals: "m" }
                       deny { dns: "n" ips: "o" principals: "p" } }
                user { allow { emails: "q" principals: "r" }
                       deny { emails: "s" principals: "t" } } })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto policy = Parse(c.before);
    klev::corvanet::Deduplicate(&policy);
    std::string diff;
    // The default comparison respects the order of repeated fields and tells an absent message
    // from a present empty one, so a stray "deny {}" fails the case. The report string has to be
    // attached before Compare, which fills it.
    google::protobuf::util::MessageDifferencer d;
    d.ReportDifferencesToString(&diff);
    EXPECT_TRUE(d.Compare(policy, Parse(c.after))) << diff;
  }
}

TEST(Deduplicate, CreatesNothingAbsent) {
  ::corvanet::Policy policy = Parse(R"(ssh { host { allow { dns: ["d", "d"] } } })");
  klev::corvanet::Deduplicate(&policy);
  // The has_ calls and the plain getters only read, so these checks cannot themselves create the
  // parts they look for.
  EXPECT_FALSE(policy.has_x509());
  EXPECT_FALSE(policy.ssh().has_user());
  EXPECT_FALSE(policy.ssh().host().has_deny());

  ::corvanet::Policy empty;
  klev::corvanet::Deduplicate(&empty);
  // Even an empty submessage would take a tag and a length byte, so zero bytes means that no part
  // was added.
  EXPECT_EQ(empty.ByteSizeLong(), 0u);
  // The null check comes before any access to the policy, so reaching the end of the test is the
  // whole expectation.
  klev::corvanet::Deduplicate(nullptr);
}

}  // namespace
}  // namespace policy_test
