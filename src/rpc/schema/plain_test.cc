/*
 * Checks the plain JSON and YAML forms of schema messages against exact text, single tree entries,
 * and full round trips. SmallEndpoint feeds the tests of keys and empty fields, and Rich packs
 * awkward values into one message for the round trip. A table of bad and odd inputs then pins down
 * which errors name which field and what is ignored. Messages are compared with
 * MessageDifferencer::Equals, under which a field set to its default differs from an unset one, so
 * lost presence shows up as a failure.
 */
#include "rpc/schema/plain.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <limits>

#include "corvane/config.pb.h"
#include "corvane/ipc.pb.h"
#include "memslog/memslog.pb.h"

namespace {

using klev::schema::FromPlain;
using klev::schema::GoCamelCase;
using klev::schema::MarshalPlainJSON;
using klev::schema::MarshalPlainYAML;
using klev::schema::PlainFormat;
using klev::schema::ToPlain;
using klev::schema::UnmarshalPlainJSON;
using klev::schema::UnmarshalPlainYAML;

corvane::Endpoint SmallEndpoint() {
  corvane::Endpoint e;
  e.set_id("e1");
  e.set_name("web");
  e.mutable_certificate_info()->set_type(corvane::X509);
  // An explicit zero in a field with presence. It has to appear as "mode":0, whereas a field
  // without presence would be left out at zero.
  e.mutable_certificate_info()->set_mode(0);
  e.mutable_x509_certificate()->set_common_name("cn");
  e.mutable_x509_certificate()->add_sans("a");
  return e;
}

TEST(Plain, JSONKeysAreSchemaNamesAndEmptyFieldsAreLeftOut) {
  EXPECT_EQ(MarshalPlainJSON(SmallEndpoint()),
            R"({"id":"e1","name":"web","certificate_info":{"type":1,"mode":0},)"
            R"("CertificateData":{"X509Certificate":{"common_name":"cn","sans":["a"]}}})");
  // An unset oneof is null; a present but empty message is written.
  corvane::Endpoint bare;
  // Asking for the mutable submessage is enough to make it present, though nothing in it is set.
  bare.mutable_key_info();
  EXPECT_EQ(MarshalPlainJSON(bare), R"({"key_info":{},"CertificateData":null})");
  corvane::StoreCertificateRequest store;
  store.set_keyname("k");
  // The length is passed because the data begins with a zero byte; a plain C string would end
  // there and be empty.
  store.add_certificate_chain(std::string("\x00\xff", 2));
  // The chain comes first although keyName was set first: the order is that of the declaration,
  // not of the calls.
  EXPECT_EQ(MarshalPlainJSON(store), R"({"certificate_chain":["AP8="],"keyName":"k"})");
}

TEST(Plain, YAMLKeysAreLowerCamelAndEveryFieldIsWritten) {
  auto tree = ToPlain(SmallEndpoint(), PlainFormat::kYAML);
  EXPECT_EQ(tree["id"], "e1");
  // Never set, so this is the zero that JSON would leave out and YAML writes.
  EXPECT_EQ(tree["kind"], 0);
  EXPECT_EQ(tree["authorityId"], "");
  EXPECT_TRUE(tree["keyInfo"].is_null());
  EXPECT_EQ(tree["probes"], nlohmann::ordered_json::array());
  EXPECT_EQ(tree["certificateInfo"]["crtFile"], "");
  EXPECT_EQ(tree["certificateInfo"]["mode"], 0);
  // Contrast with mode just above: both have presence, but uid was never set and so is null, not
  // 0.
  EXPECT_TRUE(tree["certificateInfo"]["uid"].is_null());
  EXPECT_EQ(tree["certificatedata"]["x509Certificate"]["commonName"], "cn");
  EXPECT_TRUE(tree["updatedAt"].is_null());
  // Keys in declaration order, the oneof where its first member stands.
  std::vector<std::string> keys;
  for (const auto& [k, v] : tree.items()) keys.push_back(k);
  // Fatal, because the next two checks index entries 8 and 9.
  ASSERT_GE(keys.size(), 10u);
  EXPECT_EQ(keys[8], "certificatedata");
  EXPECT_EQ(keys[9], "hooks");

  std::string yaml = MarshalPlainYAML(SmallEndpoint());
  // In the text form ordinary words stay unquoted, the empty string is quoted so that it does not
  // read as null, and null itself is written as a tilde.
  EXPECT_NE(yaml.find("id: e1\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("authorityId: \"\"\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("keyInfo: ~\n"), std::string::npos) << yaml;
}

// Collects values that a careless writer or reader would change: text that looks like another
// type, explicit zeros, negative numbers, raw bytes and nested oneofs.
corvane::Configuration Rich() {
  corvane::Configuration c;
  c.set_id("c1");
  c.set_host_id("123");  // text that reads as a number
  c.set_team_id("true");
  c.set_etag("");
  c.mutable_updated_at()->set_seconds(1700000000);
  c.mutable_updated_at()->set_nanos(5);
  auto* ca = c.add_certificate_authorities();
  // Written plain, the colon would start a map and the hash a comment.
  ca->set_id("ca: one # not a comment");
  ca->set_url("https://ca.example");
  ca->set_fingerprint("-dash\nnew line \"quoted\" ~");
  auto* e = c.add_endpoints();
  e->set_id("e");
  e->set_kind(static_cast<corvane::EndpointKind>(42));  // undeclared
  // uid has presence, so this zero must come back as set and not as absent.
  e->mutable_certificate_info()->set_uid(0);
  e->mutable_certificate_info()->set_user("");
  e->mutable_certificate_info()->mutable_duration()->set_seconds(-30);
  // Octal 0640 is 416, and it is in decimal that the number is written and read.
  e->mutable_certificate_info()->add_acls()->set_perms(0640);
  e->mutable_key_info()->set_protection(corvane::HARDWARE_ATTESTED);
  e->mutable_ssh_certificate()->add_principals("root");
  e->mutable_reload_info()->set_signal(-9);
  auto* hi = e->add_host_integrations();
  hi->set_type(corvane::HostIntegration::WIFI);
  // Four bytes with an explicit length, as the last one is zero. They make one full base64 group
  // and one with two pads, "AQIDAA==".
  hi->mutable_wifi_account()->set_ca_chain(std::string("\x01\x02\x03\x00", 4));
  // The word null as text: it survives YAML only if it is quoted when written and the quoting is
  // noticed when read.
  hi->mutable_wifi_account()->set_ssid("null");
  auto* mcp = e->add_host_integrations()->mutable_mcp_proxy();
  mcp->set_mcp_url("");
  mcp->add_allowed_clients()->set_windows_requirement("w");
  auto* w = c.add_workloads();
  // Leading and trailing spaces are lost from an unquoted YAML scalar.
  w->mutable_workload()->set_name("  padded  ");
  w->add_managed_endpoint_ids("x");
  return c;
}

TEST(Plain, RoundTripsThroughJSONAndYAML) {
  const corvane::Configuration want = Rich();
  for (auto format : {PlainFormat::kJSON, PlainFormat::kYAML}) {
    SCOPED_TRACE(format == PlainFormat::kJSON ? "json" : "yaml");
    std::string text =
        format == PlainFormat::kJSON ? MarshalPlainJSON(want) : MarshalPlainYAML(want);
    corvane::Configuration got;
    auto err = format == PlainFormat::kJSON ? UnmarshalPlainJSON(text, &got)
                                            : UnmarshalPlainYAML(text, &got);
    ASSERT_FALSE(err) << err.Message() << "\n" << text;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want))
        << got.DebugString() << "\n"
        << text;
    // The tree form round-trips too.
    corvane::Configuration from_tree;
    // Not the same path as the text for YAML: this tree still holds real numbers and booleans,
    // while one parsed from text holds only strings.
    ASSERT_FALSE(FromPlain(ToPlain(want, format), format, &from_tree));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(from_tree, want));
  }
}

TEST(Plain, NumbersKeepTheirRange) {
  memslog::Array a;
  // The two extremes take different branches of the integer reader: the minimum arrives as a
  // signed number, the maximum is too large for int64_t and must stay unsigned.
  a.add_values()->set_int64_value(std::numeric_limits<int64_t>::min());
  a.add_values()->set_uint64_value(std::numeric_limits<uint64_t>::max());
  a.add_values()->set_double_value(1.5);
  a.add_values();  // an element without a value
  for (auto format : {PlainFormat::kJSON, PlainFormat::kYAML}) {
    std::string text = format == PlainFormat::kJSON ? MarshalPlainJSON(a) : MarshalPlainYAML(a);
    memslog::Array got;
    auto err = format == PlainFormat::kJSON ? UnmarshalPlainJSON(text, &got)
                                            : UnmarshalPlainYAML(text, &got);
    // Fatal, with the text attached, since comparing a half-read message would only add noise.
    ASSERT_FALSE(err) << err.Message() << "\n" << text;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, a)) << text;
  }
  EXPECT_EQ(MarshalPlainJSON(a),
            R"({"values":[{"Value":{"Int64Value":-9223372036854775808}},)"
            R"({"Value":{"Uint64Value":18446744073709551615}},{"Value":{"DoubleValue":1.5}},)"
            R"({"Value":null}]})");
}

TEST(Plain, ReadingNamesTheBadFieldAndIgnoresUnknownKeys) {
  // error is a part of the expected message, not the whole of it, so a case can check the path,
  // the wanted kind, or both.
  struct Case {
    PlainFormat format;
    std::string text;
    std::string error;  // empty: no error
  };
  // The value -1 for an unsigned field appears twice with different errors. JSON delivers a
  // number, which fails the sign check; YAML delivers text, which does not parse as an unsigned
  // integer at all.
  const Case cases[] = {
      {PlainFormat::kJSON, R"({"endpoints":[{"certificate_info":{"uid":"x"}}]})",
       "endpoints[0].certificate_info.uid: expected an integer"},
      {PlainFormat::kJSON, R"({"host_id":5})", "host_id: expected text"},
      {PlainFormat::kJSON, R"({"endpoints":{}})", "endpoints: expected a list"},
      {PlainFormat::kJSON, R"({"agent":"x"})", "agent: expected a record"},
      {PlainFormat::kJSON, R"({"endpoints":[{"certificate_info":{"uid":-1}}]})",
       "expected an unsigned number"},
      {PlainFormat::kJSON, R"({"endpoints":[{"certificate_info":{"gid":4294967296}}]})",
       "expected a number in range"},
      {PlainFormat::kJSON, "[1]", "corvane.Configuration: expected a record"},
      {PlainFormat::kJSON, "{", "not JSON"},
      {PlainFormat::kJSON, R"({"unknown":1,"HOST_ID":"h"})", ""},
      {PlainFormat::kJSON, R"({"host_id":null})", ""},
      {PlainFormat::kYAML, "endpoints:\n  - certificateInfo:\n      uid: -1\n",
       "endpoints[0].certificateInfo.uid: expected an integer"},
      {PlainFormat::kYAML, "hostId: [1]\n", "hostId: expected text"},
      {PlainFormat::kYAML, "endpoints:\n  - hostIntegrations:\n      - wifiAccount: {}\n", ""},
      {PlainFormat::kYAML, "a: [\n", "invalid plain record"},
      {PlainFormat::kYAML, "hostId: 12\nid: yes\n", ""},
      // Text that is not UTF-8, where a field or a message names it.
      {PlainFormat::kYAML, "id: [\xff]\n", "invalid plain record: text is not valid UTF-8"},
      {PlainFormat::kYAML, "id: \"\xff\"\n", "invalid plain record: text is not valid UTF-8"},
      {PlainFormat::kYAML, "\"\xc3\": 1\n", "invalid plain record: a key is not valid UTF-8"},
      {PlainFormat::kJSON, "{\"id\":\"\xff\"}", "not JSON"},
      // Aliases of aliases stand for 10^9 nodes in a few lines.
      {PlainFormat::kYAML,
       [] {
         // Nine lines and 511 bytes in all, which allows 4 * 511 + 16 = 2060 nodes. The root and
         // lines a0 to a2 use 1 + 11 + 111 + 1111 = 1234, so reading stops inside a3, which alone
         // stands for 11111.
         std::string t = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
         for (int i = 1; i < 9; ++i) {
           t += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
           for (int k = 0; k < 10; ++k) t += (k ? ", *a" : "*a") + std::to_string(i - 1);
           t += "]\n";
         }
         return t;
       }(),
       "aliases expand past the size of the text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh message for each case, so nothing read by one can hide a failure in the next.
    corvane::Configuration got;
    auto err = c.format == PlainFormat::kJSON ? UnmarshalPlainJSON(c.text, &got)
                                              : UnmarshalPlainYAML(c.text, &got);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // Fatal, because the next line reads the message of the error.
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    }
  }
  corvane::Configuration got;
  // A tree built in memory gets the same answer, and writing text that is not
  // UTF-8 replaces it rather than throwing.
  nlohmann::ordered_json tree = {{"id", "\xff"}};
  auto tree_err = klev::schema::FromPlain(tree, PlainFormat::kJSON, &got);
  ASSERT_TRUE(tree_err);
  EXPECT_NE(tree_err.Message().find("id: expected UTF-8 text"), std::string::npos)
      << tree_err.Message();
  // The setter stores the byte as it is, so the writer can be shown text that the reader above
  // refuses.
  got.set_id("\xff");
  EXPECT_EQ(klev::schema::MarshalPlainJSON(got), "{\"id\":\"\xef\xbf\xbd\"}");
  // got still holds the id set above; reading clears it first. The upper-case key then reaches
  // host_id through the search that ignores letter case.
  ASSERT_FALSE(UnmarshalPlainJSON(R"({"unknown":1,"HOST_ID":"h"})", &got));
  EXPECT_EQ(got.host_id(), "h");
  // A plain YAML scalar read into a text field keeps its text.
  ASSERT_FALSE(UnmarshalPlainYAML("hostId: 12\nid: yes\n", &got));
  EXPECT_EQ(got.host_id(), "12");
  // Kept as text and not turned into a boolean, because the field's type decides what a scalar
  // means.
  EXPECT_EQ(got.id(), "yes");
}

TEST(Plain, GoCamelCaseNames) {
  EXPECT_EQ(GoCamelCase("x509_certificate"), "X509Certificate");
  EXPECT_EQ(GoCamelCase("aws_iam_roles_anywhere_account"), "AwsIamRolesAnywhereAccount");
  EXPECT_EQ(GoCamelCase("key_info"), "KeyInfo");
  EXPECT_EQ(GoCamelCase("certificate_data"), "CertificateData");
  // Capitals inside a name already mark its words, so only the first letter changes.
  EXPECT_EQ(GoCamelCase("endpointConfigAccounts"), "EndpointConfigAccounts");
  // The letter after a digit starts a new word even without an underscore.
  EXPECT_EQ(GoCamelCase("a1b"), "A1B");
  EXPECT_EQ(GoCamelCase("_uid"), "XUid");
}

}  // namespace
