// The CA management schema as the generated code carries it: byte
// encodings that peers rely on, presence and oneofs, open enums, unknown
// fields, refused input, and the registered descriptors.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/hex.h"
#include "corvanet/acme.pb.h"
#include "corvanet/admin.pb.h"
#include "corvanet/config.pb.h"
#include "corvanet/eab.pb.h"
#include "corvanet/policy.pb.h"
#include "corvanet/provisioners.pb.h"
#include "corvanet/quillerod.pb.h"
#include "rpc/schema/codec.h"
#include "rpc/schema/enum.h"
#include "rpc/schema/format.h"
#include "rpc/schema/legacy_descriptor.h"

namespace schema_test {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using klev::schema::EnumString;
using klev::schema::Marshal;
using klev::schema::MarshalJSON;
using klev::schema::Unmarshal;
using klev::schema::UnmarshalJSON;

// ForEachMessage visits the files in this order, and the expected lists in
// FieldsOptionsOneofsAndJSONNames depend on it. A new schema file needs an entry here, a type in
// Linked and a new total in EveryEmptyMessageIsZeroBytes.
const char* const kFiles[] = {
    "corvanet/policy.proto", "corvanet/provisioners.proto", "corvanet/acme.proto",
    "corvanet/admin.proto",  "corvanet/eab.proto",          "corvanet/config.proto",
    "corvanet/quillerod.proto"};

// Links every generated file of the package into the binary and the pool.
bool Linked() {
  // One message from each file is enough, because asking for its descriptor refers to that file's
  // generated code. Tests that look things up in the pool by name call this first.
  return corvanet::Policy::descriptor() && corvanet::Provisioner::descriptor() &&
         corvanet::ACMEAccount::descriptor() && corvanet::Admin::descriptor() &&
         corvanet::EABKey::descriptor() && corvanet::Configuration::descriptor() &&
         corvanet::LoginRequest::descriptor();
}

// Writes bytes as pairs separated by spaces, the form of the expected values below. The loop
// variable is unsigned so that a byte such as 0xe2 does not turn into a negative number.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    klev::base::AppendHexByte(out, c);
  }
  return out;
}

// The reverse of Hex. Characters that are not hex digits are dropped before decoding, so "e2 01
// 00" becomes e20100 and then three bytes. Text that DecodeHex refuses gives an empty string.
std::string Bytes(std::string_view hex) {
  std::string digits;
  for (char c : hex)
    if (klev::base::HexValue(c) >= 0) digits += c;
  auto bytes = klev::base::DecodeHex(digits);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Reads a fresh message from wire bytes. A decoding error is recorded as a test failure but does
// not stop the caller, which then goes on with m as Unmarshal left it.
template <class M>
M Decode(const std::string& bytes) {
  M m;
  auto err = Unmarshal(bytes, &m);
  EXPECT_EQ(err, nullptr) << (err ? err.Message() : "");
  return m;
}

// Calls visit for each message type of the schema, a parent before its nested types. The entry
// types that protobuf generates for map fields are nested types too, so visitors that don't want
// them must check map_entry themselves.
void ForEachMessage(const std::function<void(const Descriptor*)>& visit) {
  // The walk is held in a std::function because it has to call itself by name for nested types.
  std::function<void(const Descriptor*)> walk = [&](const Descriptor* d) {
    visit(d);
    for (int i = 0; i < d->nested_type_count(); ++i) walk(d->nested_type(i));
  };
  for (const char* name : kFiles) {
    const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(name);
    // A file that is not in the pool is passed over without a failure, which is why callers assert
    // Linked first and one of them checks the total count.
    for (int i = 0; f && i < f->message_type_count(); ++i) walk(f->message_type(i));
  }
}

TEST(Wire, ByteEncodingsOfTheSchema) {
  corvanet::ProvisionerDetails sshpop;
  // Calling the mutable accessor is enough to select the oneof member, even though no field inside
  // it is set.
  sshpop.mutable_sshpop();
  corvanet::GCPProvisioner user_false;
  user_false.set_disable_ssh_ca_user(false);
  corvanet::TLS suites;
  suites.add_cipher_suites(corvanet::TLS::TLS_AES_128_GCM_SHA256);
  suites.add_cipher_suites(corvanet::TLS::TLS_CHACHA20_POLY1305_SHA256);
  corvanet::AdminList two_admins;
  two_admins.add_admins();
  two_admins.add_admins();
  corvanet::GetACMEAccountRequest empty_kid;
  // A oneof member has presence, so setting it to empty text still selects it and it is written as
  // a tag and a zero length. The plain hmac_key below has no presence, so its empty value is left
  // out.
  empty_kid.set_kid("");
  corvanet::EABKey empty_key;
  empty_key.set_hmac_key("");
  corvanet::Webhook webhook;
  webhook.mutable_basic_auth()->set_username("u");
  webhook.set_cert_type(corvanet::Webhook::SSH);
  corvanet::Configuration files;
  (*files.mutable_files())["a"] = std::string("\x00\x01", 2);
  // A tag is the field number times 8 plus the wire type, written as a varint. Field 28 with type
  // 2 gives 226, which is e2 01. In the packed list 4865 is 38 * 128 + 1, so it becomes 81 26, and
  // the two suites make a payload of 4 bytes. The map entry is a message of its own with the key
  // as field 1 and the value as field 2, 7 bytes in all.
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"SSHPOP member: field 28, length 0", Marshal(sshpop), "e2 01 00"},
      {"no member", Marshal(corvanet::ProvisionerDetails()), ""},
      {"optional false is written", Marshal(user_false), "30 00"},
      {"unset optional is not", Marshal(corvanet::GCPProvisioner()), ""},
      {"packed cipher suites", Marshal(suites), "0a 04 81 26 83 26"},
      {"two empty admins", Marshal(two_admins), "0a 00 0a 00"},
      {"oneof member set to empty text", Marshal(empty_kid), "12 00"},
      {"empty hmac_key is not written", Marshal(empty_key), ""},
      {"webhook auth between 5 and 8", Marshal(webhook), "3a 03 0a 01 75 48 02"},
      {"map entry", Marshal(files), "9a 01 07 0a 01 61 12 02 00 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.got), c.want) << c.name;
}

TEST(Wire, EveryEmptyMessageIsZeroBytes) {
  ASSERT_TRUE(Linked());
  int count = 0;
  ForEachMessage([&](const Descriptor* d) {
    // A map's entry type always writes its key and value; nobody makes one.
    if (d->options().map_entry()) return;
    // The generated factory finds the compiled class from its descriptor, so the test covers new
    // message types without naming them.
    const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    // A fatal assertion inside the lambda leaves only this visit. The walk goes on with the next
    // type, and the count then comes out too low.
    ASSERT_NE(prototype, nullptr) << d->full_name();
    std::unique_ptr<google::protobuf::Message> m(prototype->New());
    EXPECT_EQ(Marshal(*m), "") << d->full_name();
    EXPECT_EQ(Unmarshal("", m.get()), nullptr);
    EXPECT_EQ(m->ByteSizeLong(), 0u);
    ++count;
  });
  // 8 + 24 + 1 + 2 + 1 + 13 + 38.
  EXPECT_EQ(count, 87);
}

TEST(Wire, PresenceAndOneofsReadBack) {
  // An empty member that is present on the wire must be told apart from no member at all, which is
  // the empty input on the next line but one.
  auto sshpop = Decode<corvanet::ProvisionerDetails>(Bytes("e2 01 00"));
  EXPECT_EQ(sshpop.data_case(), corvanet::ProvisionerDetails::kSSHPOP);
  EXPECT_FALSE(Decode<corvanet::ProvisionerDetails>("").has_sshpop());

  // Two members on the wire: the later one wins.
  auto details = Decode<corvanet::ProvisionerDetails>(Bytes("a2 01 00 aa 01 00"));
  EXPECT_EQ(details.data_case(), corvanet::ProvisionerDetails::kOIDC);
  EXPECT_FALSE(details.has_jwk());
  // The same rule with one-byte tags: 32 is field 6 and 3a is field 7. cert_type is not in the
  // input and reads as its zero value, ALL.
  auto webhook = Decode<corvanet::Webhook>(Bytes("32 00 3a 00"));
  EXPECT_EQ(webhook.auth_case(), corvanet::Webhook::kBasicAuth);
  EXPECT_FALSE(webhook.has_bearer_token());
  EXPECT_EQ(webhook.cert_type(), corvanet::Webhook::ALL);

  // Both inputs read as false. Only the has_ call shows whether the sender wrote false or said
  // nothing, so code that treats the two differently must ask it.
  auto present = Decode<corvanet::GCPProvisioner>(Bytes("30 00"));
  EXPECT_TRUE(present.has_disable_ssh_ca_user());
  EXPECT_FALSE(present.disable_ssh_ca_user());
  auto absent = Decode<corvanet::GCPProvisioner>("");
  EXPECT_FALSE(absent.has_disable_ssh_ca_user());
  EXPECT_FALSE(absent.disable_ssh_ca_user());

  corvanet::GetACMEAccountRequest account;
  account.set_kid("k");
  EXPECT_EQ(account.identifier_case(), corvanet::GetACMEAccountRequest::kKid);
  EXPECT_EQ(account.id(), "");
  // Setting id drops the kid set above. The getter of a member that is not selected returns the
  // default value and does not fail.
  account.set_id("i");
  EXPECT_EQ(account.identifier_case(), corvanet::GetACMEAccountRequest::kId);
  EXPECT_EQ(account.kid(), "");
}

// A getter on an absent submessage returns a shared default instance, so chains of getters need no
// null checks. The mutable_ accessors would create the parts, and the has_ checks and the empty
// encoding at the end would then fail.
TEST(Wire, ReadingThroughAnAbsentMessageCreatesNothing) {
  corvanet::Provisioner p;
  EXPECT_EQ(p.type(), corvanet::Provisioner::NOOP);
  EXPECT_EQ(p.details().data_case(), corvanet::ProvisionerDetails::DATA_NOT_SET);
  EXPECT_FALSE(p.details().has_k8ssa());
  EXPECT_FALSE(p.claims().x509().enabled());
  // The generator adds an underscore to field names that are C++ keywords, here default and,
  // further down, template.
  EXPECT_EQ(p.claims().ssh().user_durations().default_(), "");
  EXPECT_EQ(p.x509_template().template_(), "");
  EXPECT_EQ(p.policy().x509().allow().dns_size(), 0);
  EXPECT_EQ(p.webhooks_size(), 0);
  EXPECT_FALSE(p.has_details() || p.has_claims() || p.has_x509_template() || p.has_policy() ||
               p.has_created_at());
  EXPECT_EQ(Marshal(p), "");

  // Pins the name of the zero value of each enum, since that is what a reader sees when the field
  // was not sent. The package-level UNKNOWN of the certificate status and Admin::UNKNOWN are
  // separate enumerators.
  const auto& status = corvanet::GetCertificateStatusResponse::default_instance();
  EXPECT_EQ(status.status(), corvanet::UNKNOWN);
  EXPECT_EQ(status.reason_code(), corvanet::UNSPECIFIED);
  EXPECT_FALSE(status.has_revoked_at());
  EXPECT_EQ(corvanet::Authority::default_instance().type(), corvanet::Authority::DEFAULT);
  EXPECT_EQ(corvanet::ACMEAccount::default_instance().status(), corvanet::ACMEAccount::UNDEFINED);
  EXPECT_EQ(corvanet::Admin::default_instance().type(), corvanet::Admin::UNKNOWN);
}

TEST(Wire, UnknownFieldsAreWrittenBack) {
  // id "p", then field 13 (varint 5) and field 99 (bytes "x"), which the
  // schema does not list.
  const std::string bytes = Bytes("0a 01 70 68 05 9a 06 01 78");
  auto p = Decode<corvanet::Provisioner>(bytes);
  EXPECT_EQ(p.id(), "p");
  // Comparing whole encodings shows that both the number and the value of each unlisted field are
  // kept, so a message can pass through this code without losing what a newer peer added.
  EXPECT_EQ(Hex(Marshal(p)), Hex(bytes));
}

TEST(Wire, BadInputIsAnErrorAndLeavesNothing) {
  // The cases after the first start with a complete id field, 0a 01 70, so the parser has already
  // stored something when it meets the bad byte. 0f is field 1 with wire type 7, which does not
  // exist, and 0c is field 1 with the group end type.
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"truncated length", Bytes("0a 05 70")},
      {"truncated varint", Bytes("0a 01 70 18 ff")},
      {"bad wire type", Bytes("0a 01 70 0f")},
      {"field number 0", Bytes("0a 01 70 00 00")},
      {"group end without start", Bytes("0a 01 70 0c")},
  };
  for (const auto& c : cases) {
    corvanet::Provisioner p;
    // Filled beforehand so that the size check below covers both old content and fields read
    // before the error.
    p.set_name("old");
    auto err = Unmarshal(c.bytes, &p);
    ASSERT_NE(err, nullptr) << c.name;
    // The text names the message type but not the kind of damage, so it is the same for all cases.
    EXPECT_EQ(err.Message(), "failed decoding corvanet.Provisioner: invalid wire-format data");
    EXPECT_EQ(p.ByteSizeLong(), 0u) << c.name;
  }
  // In order: a number where a string is expected, a name the schema lacks, two members of one
  // oneof, an undeclared enum name, a timestamp that is not in RFC 3339 form, and an object that
  // is never closed.
  const char* bad_json[] = {
      R"({"id": 1})",
      R"({"unknownField": "x"})",
      R"({"details": {"JWK": {}, "OIDC": {}}})",
      R"({"type": "NOT_A_TYPE"})",
      R"({"createdAt": "yesterday"})",
      R"({"id": "p")",
  };
  for (const char* json : bad_json) {
    corvanet::Provisioner p;
    EXPECT_NE(UnmarshalJSON(json, &p), nullptr) << json;
    EXPECT_EQ(p.ByteSizeLong(), 0u) << json;
  }
}

// JSON names are the lowerCamelCase form of the schema names, and a name that has no underscores
// stays as it is. Bytes fields travel as base64, so "k" becomes "aw==" and "{}" becomes "e30=".
TEST(JSON, NamesKeepTheSchemasSpelling) {
  corvanet::ProvisionerDetails details;
  details.mutable_k8ssa()->add_public_keys("k");
  corvanet::KMS kms;
  // The C++ accessors are all lowercase, while the JSON name keeps the capital of credentialsFile.
  kms.set_credentialsfile("c");
  kms.set_managementkey("m");
  corvanet::ACMEAccount account;
  account.set_terms_of_service_agreed(true);
  account.set_jwk("{}");
  account.set_status(corvanet::ACMEAccount::VALID);
  account.mutable_created_at()->set_seconds(1700000000);
  corvanet::GCPProvisioner gcp;
  // An optional field set to false has presence, so it appears in the JSON where a plain bool
  // would be left out.
  gcp.set_disable_ssh_ca_host(false);
  struct Case {
    // The case only refers to the message, so the messages above must outlive the table.
    const google::protobuf::Message& message;
    std::string want;
  } cases[] = {
      {details, R"({"K8sSA":{"publicKeys":["aw=="]}})"},
      {kms, R"({"credentialsFile":"c","managementKey":"m"})"},
      {account,
       R"({"jwk":"e30=","status":"VALID","termsOfServiceAgreed":true,)"
       R"("createdAt":"2023-11-14T22:13:20Z"})"},
      {gcp, R"({"disableSshCaHost":false})"},
  };
  for (const auto& c : cases) {
    auto json = MarshalJSON(c.message);
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(*json, c.want);
    // New makes an empty message of the same concrete type, so one loop can read back each type.
    // The two are then compared by their wire bytes.
    std::unique_ptr<google::protobuf::Message> back(c.message.New());
    ASSERT_EQ(UnmarshalJSON(*json, back.get()), nullptr) << *json;
    EXPECT_EQ(Marshal(*back), Marshal(c.message)) << *json;
  }
}

TEST(Enums, UndeclaredNumbersSurviveAndPrintAsDigits) {
  corvanet::Webhook webhook;
  // The numbers cast here have no declared name. Proto3 enums are open, so such a value is stored
  // and sent as it is, and a switch over one of these enums must expect values outside its list.
  webhook.set_kind(static_cast<corvanet::Webhook::Kind>(7));
  corvanet::RevokeCertificateRequest seven, minus_one;
  seven.set_reason_code(static_cast<corvanet::RevocationReasonCode>(7));
  minus_one.set_reason_code(static_cast<corvanet::RevocationReasonCode>(-1));
  corvanet::ACMEAccount account;
  account.set_status(static_cast<corvanet::ACMEAccount::Status>(4));
  corvanet::Admin admin;
  admin.set_type(static_cast<corvanet::Admin::Type>(3));

  auto webhook2 = Decode<corvanet::Webhook>(Marshal(webhook));
  EXPECT_EQ(webhook2.kind(), 7);
  EXPECT_EQ(EnumString(webhook2.kind()), "7");
  auto seven2 = Decode<corvanet::RevokeCertificateRequest>(Marshal(seven));
  EXPECT_EQ(Hex(Marshal(seven2)), "20 07");
  EXPECT_EQ(EnumString(seven2.reason_code()), "7");
  // A negative number is a ten-byte varint on the wire.
  auto minus_one2 = Decode<corvanet::RevokeCertificateRequest>(Marshal(minus_one));
  // Enum values are encoded as 64-bit varints, so -1 is extended to 64 one bits. At 7 bits a byte
  // that takes ten bytes, the last holding the single bit left over.
  EXPECT_EQ(Hex(Marshal(minus_one2)), "20 ff ff ff ff ff ff ff ff ff 01");
  EXPECT_EQ(EnumString(minus_one2.reason_code()), "-1");
  EXPECT_EQ(EnumString(Decode<corvanet::ACMEAccount>(Marshal(account)).status()), "4");
  EXPECT_EQ(EnumString(Decode<corvanet::Admin>(Marshal(admin)).type()), "3");
  // %v prints the name or, failing that, the digits, %q puts the same text in quotes, and %d
  // prints the number whether or not it has a name.
  EXPECT_EQ(klev::base::Sprintf("%v %q %d", webhook2.kind(), minus_one2.reason_code(),
                                admin.type()),
            "7 \"-1\" 3");
  // In JSON an undeclared number goes as the number.
  EXPECT_EQ(*MarshalJSON(admin), R"({"type":3})");

  EXPECT_EQ(EnumString(corvanet::TLS::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256),
            "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256");
  EXPECT_EQ(static_cast<int>(corvanet::TLS::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256), 49195);
  // 4868 is one past the highest of the 486x suites checked in the next test, and it prints as
  // digits like any other undeclared number.
  EXPECT_EQ(EnumString(static_cast<corvanet::TLS::CiperSuite>(4868)), "4868");
  EXPECT_EQ(klev::base::Sprintf("%v", corvanet::Provisioner::K8SSA), "K8SSA");
}

TEST(Enums, TablesHoldExactlyTheDeclaredValues) {
  using Names = std::map<int, std::string>;
  // The whole map is compared, so an added, missing or renamed value fails. There is no entry for
  // 7, which is why the test above can use 7 as an undeclared reason.
  EXPECT_EQ(klev::schema::EnumNames<corvanet::RevocationReasonCode>(),
            (Names{{0, "UNSPECIFIED"},
                   {1, "KEY_COMPROMISE"},
                   {2, "CA_COMPROMISE"},
                   {3, "AFFILIATION_CHANGED"},
                   {4, "SUPERSEDED"},
                   {5, "CESSATION_OF_OPERATION"},
                   {6, "CERTIFICATE_HOLD"},
                   {8, "REMOVE_FROM_CRL"},
                   {9, "PRIVILEGE_WITHDRAWN"},
                   {10, "AA_COMPROMISE"}}));
  // EnumValues is the opposite table, from name to number.
  EXPECT_EQ(klev::schema::EnumValues<corvanet::Admin::Type>().at("SUPER_ADMIN"), 2);
  EXPECT_EQ(klev::schema::EnumNames<corvanet::ACMEAccount::Status>().size(), 4u);
  // The provisioner webhooks compare a configured webhook's texts with these
  // names byte for byte.
  EXPECT_EQ(klev::schema::EnumNames<corvanet::Webhook::Kind>(),
            (Names{{0, "NO_KIND"},
                   {1, "ENRICHING"},
                   {2, "AUTHORIZING"},
                   {3, "SCEPCHALLENGE"},
                   {4, "NOTIFYING"}}));
  EXPECT_EQ(klev::schema::EnumNames<corvanet::Webhook::CertType>(),
            (Names{{0, "ALL"}, {1, "X509"}, {2, "SSH"}}));
  // Provisioner.Type numbers the provisioner kinds in their order.
  EXPECT_EQ(EnumString(static_cast<corvanet::Provisioner::Type>(11)), "NEBULA");

  // The cipher suites keep their declaration order, which is not numeric.
  const auto* suites = corvanet::TLS::CiperSuite_descriptor();
  EXPECT_EQ(suites->full_name(), "corvanet.TLS.CiperSuite");
  // Fatal, because the lines below index up to position 25 and need all 26 values to be there.
  ASSERT_EQ(suites->value_count(), 26);
  EXPECT_EQ(suites->value(17)->number(), 49199);
  EXPECT_EQ(suites->value(18)->number(), 49195);
  EXPECT_EQ(suites->value(23)->number(), 4865);
  EXPECT_EQ(suites->value(25)->number(), 4867);
}

// Imports are compared as an ordered list and messages and enums as counts, so adding a type to a
// schema file means changing its row here.
TEST(Descriptors, FilesUnderTheirPathsWithTheirImportsInOrder) {
  ASSERT_TRUE(Linked());
  struct Case {
    std::string path;
    std::vector<std::string> imports;
    int messages;  // top level
    int enums;     // nested included
    std::vector<std::string> services;
  } cases[] = {
      {"corvanet/policy.proto", {}, 8, 0, {}},
      {"corvanet/provisioners.proto",
       {"google/protobuf/timestamp.proto", "corvanet/policy.proto"},
       24,
       5,
       {}},
      {"corvanet/acme.proto", {"google/protobuf/timestamp.proto"}, 1, 1, {}},
      {"corvanet/admin.proto", {"google/protobuf/timestamp.proto"}, 2, 1, {}},
      {"corvanet/eab.proto", {"google/protobuf/timestamp.proto", "corvanet/policy.proto"}, 1, 0, {}},
      {"corvanet/config.proto",
       {"google/protobuf/struct.proto", "corvanet/admin.proto", "corvanet/provisioners.proto",
        "corvanet/policy.proto"},
       13,
       6,
       {}},
      {"corvanet/quillerod.proto",
       {"corvanet/admin.proto", "corvanet/provisioners.proto", "corvanet/acme.proto",
        "google/protobuf/timestamp.proto"},
       38,
       2,
       {"Quillerod"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(c.path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(f->package(), "corvanet");
    // The copy is needed to see presence: the descriptor's own options() returns a default object
    // when the file sets none, while the proto form can say that the field is absent.
    google::protobuf::FileDescriptorProto proto;
    f->CopyTo(&proto);
    EXPECT_FALSE(proto.has_options());
    std::vector<std::string> imports;
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    EXPECT_EQ(imports, c.imports);
    EXPECT_EQ(f->message_type_count(), c.messages);
    // Adds the enums declared at file level to those directly inside top-level messages. For
    // quillerod.proto both are at file level; for provisioners.proto the five are nested.
    int enums = f->enum_type_count();
    for (int i = 0; i < f->message_type_count(); ++i) enums += f->message_type(i)->enum_type_count();
    EXPECT_EQ(enums, c.enums);
    std::vector<std::string> services;
    for (int i = 0; i < f->service_count(); ++i) services.push_back(f->service(i)->name());
    EXPECT_EQ(services, c.services);
    EXPECT_EQ(f->extension_count(), 0);
  }
}

TEST(Descriptors, FieldsOptionsOneofsAndJSONNames) {
  ASSERT_TRUE(Linked());
  // Filled in the order of the walk, so the expected lists below follow kFiles and then the
  // declaration order within each file.
  std::vector<std::string> optional, oneofs, named;
  ForEachMessage([&](const Descriptor* d) {
    // Only the files map's entry type carries an option, protoc's map_entry.
    if (!d->options().map_entry()) {
      EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->full_name();
    }
    // Proto3 wraps each optional field in a synthetic oneof. The "real" count leaves those out,
    // otherwise the two optional fields of GCPProvisioner would be listed here as well. Real
    // oneofs come first, so the index also fits oneof_decl.
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
      const auto* o = d->oneof_decl(i);
      // Recorded as the full name with the first and last field number, for example
      // "corvanet.Webhook.auth:6-7".
      oneofs.push_back(o->full_name() + ":" + std::to_string(o->field(0)->number()) + "-" +
                       std::to_string(o->field(o->field_count() - 1)->number()));
    }
    // Field numbers start at 1, so 0 lets the first field pass, and the strict comparison demands
    // rising numbers from then on.
    int last = 0;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      EXPECT_GT(f->number(), last) << f->full_name();  // declared in number order
      last = f->number();
      EXPECT_EQ(f->options().ByteSizeLong(), 0u) << f->full_name();
      // True only for a json_name given explicitly in the descriptor. json_name() below still
      // works without one, since it derives the name from the field name.
      EXPECT_FALSE(f->has_json_name()) << f->full_name();
      if (f->has_optional_keyword()) optional.push_back(f->full_name());
      // Collects names without underscores whose JSON form still differs, such as a capital that
      // got lowered. The list is expected to stay empty.
      if (f->json_name() != f->name() && f->name().find('_') == std::string::npos)
        named.push_back(f->full_name());
    }
  });
  EXPECT_EQ(optional, (std::vector<std::string>{"corvanet.GCPProvisioner.disable_ssh_ca_user",
                                                "corvanet.GCPProvisioner.disable_ssh_ca_host"}));
  EXPECT_EQ(oneofs, (std::vector<std::string>{"corvanet.ProvisionerDetails.data:20-30",
                                              "corvanet.Webhook.auth:6-7",
                                              "corvanet.GetACMEAccountRequest.identifier:1-2"}));
  // A name without underscores is its own JSON name, capitals included.
  EXPECT_EQ(named, std::vector<std::string>{});
  EXPECT_EQ(corvanet::ProvisionerDetails::descriptor()->FindFieldByNumber(27)->json_name(), "K8sSA");
  const auto* files = corvanet::Configuration::descriptor()->FindFieldByName("files");
  // Fatal, because map_value below only makes sense on a map's entry type.
  ASSERT_TRUE(files->is_map());
  EXPECT_EQ(files->message_type()->full_name(), "corvanet.Configuration.FilesEntry");
  EXPECT_EQ(files->message_type()->map_value()->type(), FieldDescriptor::TYPE_BYTES);
}

// A path leads from the file to the type: the index of the top-level message, then the index
// within it. Webhook is message 23 of its file and CertType its second enum, hence {23, 1}.
// Messages and enums are counted separately, so {0} or {0, 0} means something only together with
// the file and the kind of type.
TEST(Descriptors, IndexPaths) {
  ASSERT_TRUE(Linked());
  using P = std::vector<int>;
  struct Case {
    std::string name;
    P path;
  } cases[] = {
      {"corvanet.Policy", {0}},
      {"corvanet.SSHUserNames", {7}},
      {"corvanet.Provisioner", {0}},
      {"corvanet.Provisioner.Type", {0, 0}},
      {"corvanet.ACMEProvisioner.AttestationFormatType", {14, 1}},
      {"corvanet.SSHPOPProvisioner", {17}},
      {"corvanet.Webhook", {23}},
      {"corvanet.Webhook.Kind", {23, 0}},
      {"corvanet.Webhook.CertType", {23, 1}},
      {"corvanet.Configuration", {0}},
      {"corvanet.Configuration.FilesEntry", {0, 0}},
      {"corvanet.Authority.Type", {2, 0}},
      {"corvanet.KMS.Type", {8, 0}},
      {"corvanet.TLS.CiperSuite", {9, 0}},
      {"corvanet.ConfigTemplate", {12}},
      {"corvanet.ConfigTemplate.Type", {12, 0}},
      {"corvanet.LoginRequest", {0}},
      {"corvanet.ConfigurationResponse", {5}},
      {"corvanet.GetACMEAccountRequest", {34}},
      {"corvanet.DeleteACMEAccountRequest", {37}},
      {"corvanet.RevocationStatus", {0}},
      {"corvanet.RevocationReasonCode", {1}},
      {"corvanet.ACMEAccount.Status", {0, 0}},
      {"corvanet.Admin.Type", {0, 0}},
      {"corvanet.AdminList", {1}},
      {"corvanet.EABKey", {0}},
  };
  const auto* pool = DescriptorPool::generated_pool();
  for (const auto& c : cases) {
    klev::schema::LegacyDescriptor got;
    // The name is tried as a message and then as an enum. If neither is found, got keeps its
    // default and the case is reported as not registered.
    if (const auto* m = pool->FindMessageTypeByName(c.name))
      got = klev::schema::LegacyDescriptorOf(m);
    else if (const auto* e = pool->FindEnumTypeByName(c.name))
      got = klev::schema::LegacyDescriptorOf(e);
    else
      ADD_FAILURE() << "not registered: " << c.name;
    EXPECT_EQ(got.index_path, c.path) << c.name;
  }
  // Both halves of a type's form name the same file.
  auto webhook = klev::schema::LegacyDescriptorOf<corvanet::Webhook::CertType>();
  // Compares addresses, not contents: types of one file must share a single compressed copy of it,
  // while a type from another file must point elsewhere.
  EXPECT_EQ(webhook.gzipped_file.data(),
            klev::schema::LegacyDescriptorOf<corvanet::Provisioner>().gzipped_file.data());
  EXPECT_NE(webhook.gzipped_file.data(),
            klev::schema::LegacyDescriptorOf<corvanet::Policy>().gzipped_file.data());
}

TEST(Descriptors, QuillerodHasTwentyThreeUnaryMethods) {
  ASSERT_TRUE(Linked());
  const auto* s = DescriptorPool::generated_pool()->FindServiceByName("corvanet.Quillerod");
  ASSERT_NE(s, nullptr);
  // Fatal, because method(22) is read below.
  ASSERT_EQ(s->method_count(), 23);
  for (int i = 0; i < s->method_count(); ++i) {
    EXPECT_FALSE(s->method(i)->client_streaming() || s->method(i)->server_streaming());
    EXPECT_EQ(s->method(i)->options().ByteSizeLong(), 0u);
  }
  // Joins the service and method names into the request path form that gRPC uses, so renaming
  // either would change what clients call.
  EXPECT_EQ("/" + s->full_name() + "/" + s->method(0)->name(), "/corvanet.Quillerod/Login");
  EXPECT_EQ(s->method(22)->name(), "DeleteACMEAccount");
  // Gives the request and response types as one text, separated by a space. The two delete methods
  // checked below answer with a Provisioner and an ACMEAccount, not with an empty message.
  auto types = [&](const char* name) {
    const auto* m = s->FindMethodByName(name);
    return m->input_type()->full_name() + " " + m->output_type()->full_name();
  };
  EXPECT_EQ(types("GetConfiguration"), "corvanet.ConfigurationRequest corvanet.ConfigurationResponse");
  EXPECT_EQ(types("PostCertificate"), "corvanet.CertificateRequest corvanet.CertificateResponse");
  EXPECT_EQ(types("DeleteProvisioner"), "corvanet.DeleteProvisionerRequest corvanet.Provisioner");
  EXPECT_EQ(types("DeleteACMEAccount"), "corvanet.DeleteACMEAccountRequest corvanet.ACMEAccount");
}

}  // namespace
}  // namespace schema_test
