// Real peers read what our encoders write: protoc's decoder, and Python's
// protobuf with modules generated from the same schema files into a
// temporary folder, in the binary and the JSON forms, and the reverse.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "corvanet/acme.pb.h"
#include "corvanet/admin.pb.h"
#include "corvanet/config.pb.h"
#include "corvanet/eab.pb.h"
#include "corvanet/policy.pb.h"
#include "corvanet/provisioners.pb.h"
#include "corvanet/quillerod.pb.h"
#include "rpc/schema/codec.h"
#include "internal/testenv/paths.h"

// POSIX leaves this declaration to the program. It is passed on so that children run with the
// test's own environment.
extern char** environ;

namespace peer_test {
namespace {

namespace fs = std::filesystem;
using klev::schema::Marshal;
using klev::schema::MarshalJSON;
using klev::schema::Unmarshal;
using klev::schema::UnmarshalJSON;

const std::string kProtoRoot = (std::string(KLEV_SOURCE_DIR) + "/src/rpc/proto");
const std::string kPeer = (std::string(KLEV_SOURCE_DIR) + "/src/corvanet/testdata/peer.py");
// Relative to kProtoRoot, as protoc's --proto_path needs. The list serves both to generate the
// Python modules and to look up types when decoding.
const char* const kFiles[] = {
    "corvanet/policy.proto", "corvanet/provisioners.proto", "corvanet/acme.proto",
    "corvanet/admin.proto",  "corvanet/eab.proto",          "corvanet/config.proto",
    "corvanet/quillerod.proto"};

// Runs argv with standard input and output on the named files; gives the
// exit status, or -1 when the program did not run or end normally.
int RunProgram(const std::vector<std::string>& argv, const fs::path& in, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 0 and 1 are redirected in the child alone. Standard error is inherited, so a
  // tool's complaints appear in the test log.
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  // Truncated on opening, so a shorter answer never keeps the tail of an earlier one in the same
  // file.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlives the call. The cast only satisfies
  // the signature of posix_spawn.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawn does not search PATH, so argv must be non-empty and begin with a path to the
  // program. Failure is given as the return value, not through errno.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status;
  // A child ended by a signal has no exit status, so it counts as -1 too.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A file that cannot be opened reads as an empty string, so the caller's comparison is what
// reports it.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The stream closes on return, so the data is complete before a child program opens the file.
void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary);
  f << data;
}

// Wire bytes need not be valid UTF-8, which JSON strings require, so they travel to and from
// Python as base64.
std::string B64(const std::string& s) {
  return klev::base::Base64Encode(
      {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

class Peer : public testing::Test {
 protected:
  // Runs once for the whole suite, since the generated modules are the same for each test. dir_ is
  // static for that reason.
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "corvanet-peer-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = new fs::path(tmpl);
    std::vector<std::string> argv = {KLEV_PROTOC, "--proto_path=" + kProtoRoot,
                                     "--python_out=" + (*dir_ / "py").string()};
    // protoc does not create its output folder, so this must come before the run below.
    fs::create_directories(*dir_ / "py");
    for (const char* f : kFiles) argv.push_back(f);
    ASSERT_EQ(RunProgram(argv, "/dev/null", *dir_ / "protoc.out"), 0);
  }
  static void TearDownTestSuite() {
    // The overload with an error code does not throw, so a failed cleanup cannot bring down the
    // test program.
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }

  // protoc's text form of bytes read as type, or of the raw fields when type
  // is empty.
  static std::string ProtocDecode(const std::string& type, const std::string& bytes) {
    // The file names are fixed, so calls must follow one another; each overwrites the previous
    // input and output.
    WriteFile(*dir_ / "decode.in", bytes);
    std::vector<std::string> argv = {KLEV_PROTOC, "--proto_path=" + kProtoRoot};
    if (type.empty()) {
      // Raw decoding works from field numbers alone and takes no schema files, while --decode
      // needs them to find the type.
      argv.push_back("--decode_raw");
    } else {
      argv.push_back("--decode=" + type);
      for (const char* f : kFiles) argv.push_back(f);
    }
    // EXPECT, because a fatal ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(RunProgram(argv, *dir_ / "decode.in", *dir_ / "decode.out"), 0) << type;
    return ReadFile(*dir_ / "decode.out");
  }

  static fs::path* dir_;
};

fs::path* Peer::dir_ = nullptr;

TEST_F(Peer, ProtocDecodesOurBytes) {
  corvanet::ProvisionerDetails sshpop;
  // Just touching the oneof member selects it. The empty message must still reach the wire, or the
  // reader could not tell which kind was chosen.
  sshpop.mutable_sshpop();
  corvanet::ProvisionerDetails k8s;
  k8s.mutable_k8ssa()->add_public_keys("k");
  corvanet::GCPProvisioner gcp;
  // An optional field set to false differs from one not set, so it has to be written although
  // false is the default.
  gcp.set_disable_ssh_ca_user(false);
  corvanet::Webhook webhook;
  webhook.set_kind(corvanet::Webhook::SCEPCHALLENGE);
  webhook.mutable_bearer_token()->set_bearer_token("t");
  corvanet::RevokeCertificateRequest revoke;
  // The enum has no name for 7, so protoc prints the number. The value must pass through
  // unchanged.
  revoke.set_reason_code(static_cast<corvanet::RevocationReasonCode>(7));
  corvanet::TLS tls;
  tls.add_cipher_suites(corvanet::TLS::TLS_AES_128_GCM_SHA256);
  tls.add_cipher_suites(corvanet::TLS::TLS_CHACHA20_POLY1305_SHA256);
  corvanet::Provisioner unknown;
  // Byte 0x0a is field 1 with a length, here one byte, "p". Byte 0x68 is 13 * 8 + 0, field 13 as a
  // varint, with value 5. The schema lacks field 13, so it must be kept as unknown and written out
  // again.
  ASSERT_EQ(Unmarshal(std::string("\x0a\x01p\x68\x05", 5), &unknown), nullptr);
  struct Case {
    std::string type;
    // Message is abstract and cannot be copied into the table, so the cases refer to the locals
    // above.
    const google::protobuf::Message& message;
    std::string want;
  } cases[] = {
      {"corvanet.ProvisionerDetails", sshpop, "SSHPOP {\n}\n"},
      {"corvanet.ProvisionerDetails", k8s, "K8sSA {\n  public_keys: \"k\"\n}\n"},
      {"corvanet.GCPProvisioner", gcp, "disable_ssh_ca_user: false\n"},
      {"corvanet.Webhook", webhook,
       "kind: SCEPCHALLENGE\nbearer_token {\n  bearer_token: \"t\"\n}\n"},
      {"corvanet.RevokeCertificateRequest", revoke, "reason_code: 7\n"},
      {"corvanet.TLS", tls,
       "cipher_suites: TLS_AES_128_GCM_SHA256\ncipher_suites: TLS_CHACHA20_POLY1305_SHA256\n"},
      {"corvanet.Provisioner", unknown, "id: \"p\"\n13: 5\n"},
      {"", unknown, "1: \"p\"\n13: 5\n"},
      {"", tls, "1: \"\\201&\\203&\"\n"},
  };
  // The raw view of tls shows one length-delimited field, which proves packing: bytes 0x81 0x26
  // give 1 + 38 * 128 = 4865, and 0x83 0x26 give 4867, the two suites in order.
  for (const auto& c : cases)
    EXPECT_EQ(ProtocDecode(c.type, Marshal(c.message)), c.want) << c.type;
}

// A few filled messages across the seven files: oneofs, the optional pair,
// maps, Structs, timestamps, bytes, packed and undeclared enums.
std::vector<std::unique_ptr<google::protobuf::Message>> Filled() {
  // The order matters: the round-trip test looks up the JSON of entries 0, 1, 3 and 4 by index, so
  // new messages belong at the end.
  std::vector<std::unique_ptr<google::protobuf::Message>> out;

  auto p = std::make_unique<corvanet::Provisioner>();
  p->set_id("p1");
  p->set_authority_id("a1");
  p->set_type(corvanet::Provisioner::K8SSA);
  p->set_name("k8s");
  // The explicit length is needed because the value begins with a NUL byte, where a plain C string
  // would end.
  p->mutable_details()->mutable_k8ssa()->add_public_keys(std::string("\x00\xff", 2));
  // The generated setter has a trailing underscore because default is a C++ keyword. The JSON name
  // is still "default".
  p->mutable_claims()->mutable_ssh()->mutable_user_durations()->set_default_("1h");
  p->mutable_claims()->set_disable_kestrilon_extensions(true);
  p->mutable_x509_template()->set_template_("{{ .Subject }}");
  p->mutable_created_at()->set_seconds(1700000000);
  p->mutable_created_at()->set_nanos(120000000);
  auto* allow = p->mutable_policy()->mutable_x509()->mutable_allow();
  allow->add_dns("*.example.com");
  allow->add_common_names("cn");
  auto* hook = p->add_webhooks();
  hook->set_name("w");
  hook->set_kind(corvanet::Webhook::SCEPCHALLENGE);
  hook->mutable_basic_auth()->set_username("u");
  hook->set_cert_type(corvanet::Webhook::X509);
  // A second webhook with a value the enum does not name, to check that JSON falls back to the
  // number.
  p->add_webhooks()->set_kind(static_cast<corvanet::Webhook::Kind>(7));
  out.push_back(std::move(p));

  auto details = std::make_unique<corvanet::ProvisionerDetails>();
  auto* gcp = details->mutable_gcp();
  gcp->add_project_ids("proj");
  gcp->set_disable_ssh_ca_user(false);
  gcp->set_disable_ssh_ca_host(true);
  out.push_back(std::move(details));

  auto acme = std::make_unique<corvanet::ProvisionerDetails>();
  acme->mutable_acme()->add_challenges(corvanet::ACMEProvisioner::DEVICE_ATTEST_01);
  acme->mutable_acme()->add_challenges(corvanet::ACMEProvisioner::HTTP_01);
  acme->mutable_acme()->add_attestation_formats(corvanet::ACMEProvisioner::TPM);
  acme->mutable_acme()->add_attestation_roots("root");
  out.push_back(std::move(acme));

  auto config = std::make_unique<corvanet::Configuration>();
  config->add_root_key("rk");
  (*config->mutable_files())["a.pem"] = "A";
  (*config->mutable_files())["b.bin"] = std::string("\x00\x01", 2);
  (*config->mutable_logger()->mutable_fields())["format"].set_string_value("json");
  (*config->mutable_logger()->mutable_fields())["level"].set_number_value(2.5);
  config->mutable_kms()->set_type(corvanet::KMS::YUBIKEY);
  // Generated accessors are all lower case, so the capital F of this field appears only in the
  // JSON name, which the test checks.
  config->mutable_kms()->set_credentialsfile("creds.json");
  config->mutable_kms()->set_managementkey("mk");
  config->mutable_tls()->add_cipher_suites(corvanet::TLS::TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256);
  config->mutable_ssh()->mutable_bastion()->set_port("2222");
  config->mutable_authority()->add_admins()->set_type(corvanet::Admin::SUPER_ADMIN);
  config->mutable_templates()->mutable_ssh()->add_users()->add_requires("x");
  out.push_back(std::move(config));

  auto account = std::make_unique<corvanet::ACMEAccount>();
  account->set_jwk(R"({"kty":"EC"})");
  account->set_status(static_cast<corvanet::ACMEAccount::Status>(4));
  account->add_contact("mailto:a@example.com");
  account->set_terms_of_service_agreed(true);
  // One second before the epoch, so the conversion to a date must handle negative seconds.
  account->mutable_deleted_at()->set_seconds(-1);
  out.push_back(std::move(account));

  auto eab = std::make_unique<corvanet::EABKey>();
  eab->set_hmac_key("key");
  // 9999-12-31T23:59:59Z, the last second that a Timestamp may hold.
  eab->mutable_bound_at()->set_seconds(253402300799);
  eab->mutable_policy()->mutable_ssh()->mutable_user()->mutable_deny()->add_principals("root");
  out.push_back(std::move(eab));

  auto get = std::make_unique<corvanet::GetACMEAccountRequest>();
  get->set_kid("");
  out.push_back(std::move(get));

  auto revoke = std::make_unique<corvanet::RevokeCertificateRequest>();
  // A negative enum value is sign-extended to 64 bits and so takes ten bytes as a varint.
  revoke->set_reason_code(static_cast<corvanet::RevocationReasonCode>(-1));
  revoke->set_passive(true);
  out.push_back(std::move(revoke));

  auto admins = std::make_unique<corvanet::AdminList>();
  // An empty element still counts, so it must be written as a tag with length zero and read back
  // as the first of two.
  admins->add_admins();
  admins->add_admins()->set_type(static_cast<corvanet::Admin::Type>(3));
  out.push_back(std::move(admins));

  auto response = std::make_unique<corvanet::ConfigurationResponse>();
  response->mutable_ra_config()->mutable_provisioner()->set_type(corvanet::Provisioner::SCEP);
  response->mutable_server_config()->add_dns_names("ca.example.com");
  out.push_back(std::move(response));
  return out;
}

TEST_F(Peer, PythonReadsWhatWeWriteAndWeReadWhatItWrites) {
  auto messages = Filled();
  std::string cases;
  std::vector<std::string> our_json;
  for (const auto& m : messages) {
    auto json = MarshalJSON(*m);
    ASSERT_TRUE(json.ok()) << json.error().Message();
    our_json.push_back(*json);
    // One object a line: dump() without indentation escapes newlines inside strings. Our JSON goes
    // in as a string, so Python parses the exact text we wrote.
    cases += nlohmann::json{{"type", m->GetTypeName()}, {"wire", B64(Marshal(*m))}, {"json", *json}}
                 .dump() +
             "\n";
  }
  WriteFile(*dir_ / "cases.jsonl", cases);
  ASSERT_EQ(RunProgram({"/usr/bin/python3", kPeer, (*dir_ / "py").string(), (*dir_ / "cases.jsonl").string()},
                "/dev/null", *dir_ / "peer.out"),
            0);
  std::istringstream answers(ReadFile(*dir_ / "peer.out"));
  std::string line;
  size_t i = 0;
  // Answers are matched to messages by position, so the peer must answer in the order of the
  // input.
  for (; std::getline(answers, line) && i < messages.size(); ++i) {
    const auto& original = *messages[i];
    SCOPED_TRACE(original.GetTypeName() + " " + our_json[i]);
    auto answer = nlohmann::json::parse(line);
    EXPECT_TRUE(answer["equal"].get<bool>()) << "Python reads our two forms apart";

    // Creates an empty message of the same concrete type, known here only through the base class.
    // The pointer takes ownership.
    std::unique_ptr<google::protobuf::Message> back(original.New());
    auto wire = klev::base::Base64Decode(answer["wire"].get<std::string>());
    ASSERT_TRUE(wire.ok());
    ASSERT_EQ(Unmarshal(std::string(wire->begin(), wire->end()), back.get()), nullptr);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*back, original))
        << "Python's binary form reads back different";

    const std::string python_json = answer["json"].get<std::string>();
    // back still holds the message from the binary form, so the comparison also requires the old
    // content to be replaced. Appending would double the repeated fields.
    auto err = UnmarshalJSON(python_json, back.get());
    ASSERT_EQ(err, nullptr) << err.Message() << "\n" << python_json;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*back, original))
        << "Python's JSON reads back different: " << python_json;
    // Both mappings write the same members with the same values.
    EXPECT_EQ(nlohmann::json::parse(python_json), nlohmann::json::parse(our_json[i]))
        << python_json;
  }
  // Catches a peer that stopped early, since the loop merely ends when the answers run out.
  EXPECT_EQ(i, messages.size());

  // The names and value forms that both mappings write.
  auto provisioner = nlohmann::json::parse(our_json[0]);
  // Bytes 00 ff split into six-bit groups 0, 15 and 60, which base64 writes as A, P and 8 with one
  // = of padding.
  EXPECT_EQ(provisioner["details"]["K8sSA"]["publicKeys"][0], "AP8=");
  EXPECT_EQ(provisioner["type"], "K8SSA");
  // 1700000000 seconds is 22:13:20 on that day, and 120000000 nanoseconds are written with three
  // digits, as .120.
  EXPECT_EQ(provisioner["createdAt"], "2023-11-14T22:13:20.120Z");
  EXPECT_EQ(provisioner["webhooks"][0]["kind"], "SCEPCHALLENGE");
  EXPECT_EQ(provisioner["webhooks"][1]["kind"], 7);
  EXPECT_EQ(provisioner["claims"]["ssh"]["userDurations"]["default"], "1h");
  auto config = nlohmann::json::parse(our_json[3]);
  EXPECT_EQ(config["kms"]["credentialsFile"], "creds.json");
  EXPECT_EQ(config["kms"]["managementKey"], "mk");
  EXPECT_EQ(config["files"]["b.bin"], "AAE=");
  EXPECT_EQ(config["tls"]["cipherSuites"][0], "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256");
  auto account = nlohmann::json::parse(our_json[4]);
  EXPECT_EQ(account["termsOfServiceAgreed"], true);
  // This field holds bytes, so the key's JSON text appears as base64, its 12 bytes giving 16
  // characters without padding.
  EXPECT_EQ(account["jwk"], "eyJrdHkiOiJFQyJ9");
  EXPECT_EQ(account["deletedAt"], "1969-12-31T23:59:59Z");
  // False is normally left out of the JSON. It is present here because the field is optional and
  // was set.
  EXPECT_EQ(nlohmann::json::parse(our_json[1])["GCP"]["disableSshCaUser"], false);
}

}  // namespace
}  // namespace peer_test
