// The provider against an agent of the test's own, served on a socket in a
// temporary folder to Debian's p11-kit-client.so (pkcs11-tool, p11tool and
// OpenSSL's pkcs11 engine), and to raw sockets for the readiness gate.
#include "pkg/pkcs11server/pkcs11server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <fstream>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/hex.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/signer.h"
#include "crypto/tpm/storage/dirstore.h"
#include "crypto/tpm/testing/swtpm.h"
#include "crypto/tpm/tpm.h"
#include "crypto/x509util/utils.h"
#include "internal/connserve/testing.h"
#include "internal/socket/socket.h"
#include "internal/windows/securityid/securityid.h"
#include "p11kit/testing.h"
#include "p11kit/testserver.h"
#include "pkg/pkcs11server/fake_agent.h"
#include "slog/text_handler.h"
#include "slog/writer.h"
#include "vistrolix/logware/budget.h"

namespace klev::pkcs11server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using p11kit::testing::ClientModulePath;
using p11kit::testing::Output;
using p11kit::testing::RunProgram;
using namespace std::chrono_literals;
using testing::FakeAgent;

// Keeps the message and attributes of every record.
class CaptureHandler final : public slog::Handler {
 public:
  // Attribute values are kept as text, so tests compare with strings such as "2". The entry owns
  // copies of everything and stays valid once the record it came from is gone.
  struct Entry {
    slog::Level level;
    std::string msg;
    std::map<std::string, std::string> attrs;
  };
  // Every level is let through, because several tests count debug records that a handler with a
  // threshold would drop.
  bool Enabled(const base::Context&, slog::Level) const override { return true; }
  // Called from the provider's connection threads as well as the test's own. The entry is built
  // before the lock is taken, so the lock covers just the append.
  base::Error Handle(const base::Context&, const slog::Record& r) const override {
    Entry e{r.level(), std::string(r.message()), {}};
    r.Attrs([&](const slog::Attr& a) {
      // A key that occurs twice in one record keeps its later value, since the map entry is
      // assigned again.
      e.attrs[std::string(a.key.view())] = a.value.String();
      return true;
    });
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
    return {};
  }
  // The attributes and the group name passed in are dropped, so an entry holds the attributes of
  // the record itself. A test cannot look up something that was bound to a logger beforehand.
  slog::HandlerPtr WithAttrs(std::span<const slog::Attr>) const override { return Self(); }
  slog::HandlerPtr WithGroup(std::string_view) const override { return Self(); }

  // Returns a copy made under the lock, so a test can loop over it while connection threads go on
  // logging.
  std::vector<Entry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Finds the first entry with this exact message, or null. The result points at found_, not into
  // entries_, because a later append may move the vector's elements once the lock is released. The
  // next successful find overwrites found_, so a caller has to finish with one result before
  // looking up another.
  const Entry* find(std::string_view msg) const {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_)
      if (e.msg == msg) {
        found_ = e;
        return &found_;
      }
    return nullptr;
  }

 private:
  // The members are mutable because the handler interface makes Handle const, and find is const
  // too; mu_ guards the other two while they are written.
  mutable std::mutex mu_;
  mutable std::vector<Entry> entries_;
  mutable Entry found_;
};

// Reads the whole file as bytes. A file that cannot be opened gives an empty string rather than a
// failure, so a comparison with the result is what shows a missing file.
std::string Read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class Pkcs11ServerTest : public ::testing::Test {
 protected:
  // Runs once for the suite: the RSA and EC keys and their chains are costly to make and the tests
  // use them without changing them. Tests write their own outputs into the same folder, so socket
  // and file names must differ from test to test.
  static void SetUpTestSuite() {
    // mkdtemp replaces the trailing X characters in place, which is why the template is a
    // modifiable string and is turned into a path afterwards. The folder it makes is open to its
    // owner alone.
    std::string tmpl = (std::filesystem::temp_directory_path() / "klev-pkcs11srv-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = new std::filesystem::path(tmpl);
    // The second uid reaches the socket and reads the public keys.
    ::chmod(dir_->c_str(), 0755);
    MakeChains();
  }
  static void TearDownTestSuite() {
    // The overload taking an error code does not throw for a file that cannot be removed, so a
    // failed clean-up does not turn into a test failure.
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
    delete dir_;
  }

  static std::string P(const std::string& name) { return (*dir_ / name).string(); }

  // Runs one openssl command and expects exit code 0. An ASSERT in a void helper leaves this
  // helper alone: the caller goes on with its next command, so after a broken step the first
  // failure reported is the one to read.
  static void Openssl(std::vector<std::string> args) {
    // With the program name in front, args[1] is the openssl subcommand, which the failure message
    // below names.
    args.insert(args.begin(), "openssl");
    auto r = RunProgram(args);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->exitCode, 0) << args[1] << ": " << r->err;
  }

  // Two roots; under root A an intermediate (serial 77) issuing the rsa and
  // p256 leaves; under root B another intermediate with serial 77 too,
  // issuing the p384 leaf. Plus an Ed25519 key and a P-256 SSH key.
  static void MakeChains() {
    // Extension files for the issue step: without CA:true and keyCertSign from ca.cnf, OpenSSL
    // would not accept intA as an issuer when the handshake test verifies its chain.
    std::ofstream(*dir_ / "ca.cnf") << "basicConstraints=critical,CA:true\nkeyUsage=keyCertSign\n"
                                       "subjectKeyIdentifier=hash\n";
    std::ofstream(*dir_ / "leaf.cnf") << "subjectKeyIdentifier=hash\nextendedKeyUsage=clientAuth,serverAuth\n";
    // A leaf issued with this file has no subject key identifier. It exists for the case of a
    // certificate whose objects get a CKA_ID without a value.
    std::ofstream(*dir_ / "noski.cnf") << "subjectKeyIdentifier=none\nauthorityKeyIdentifier=none\n";
    auto ec = [](const std::string& name, const std::string& curve) {
      Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + curve, "-out",
               P(name + ".key")});
    };
    // Makes a request from name.key, has ca sign it, and writes name.pub for later verification.
    // It needs name.key as well as ca.pem and ca.key to exist already, which fixes the order
    // below: roots, then intermediates, then leaves.
    auto issue = [](const std::string& name, const std::string& ca, const std::string& serial,
                    const std::string& ext) {
      Openssl({"req", "-new", "-key", P(name + ".key"), "-subj", "/CN=" + name, "-out",
               P(name + ".csr")});
      Openssl({"x509", "-req", "-in", P(name + ".csr"), "-CA", P(ca + ".pem"), "-CAkey",
               P(ca + ".key"), "-set_serial", serial, "-days", "30", "-extfile", P(ext), "-out",
               P(name + ".pem")});
      Openssl({"pkey", "-in", P(name + ".key"), "-pubout", "-out", P(name + ".pub")});
    };
    for (const char* root : {"rootA", "rootB"}) {
      ec(root, "P-256");
      // The root's serial is set to 1 because issuer objects are identified by serial: the slot
      // test expects rootA under object id 1.
      Openssl({"req", "-x509", "-new", "-key", P(std::string(root) + ".key"), "-subj",
               std::string("/CN=") + root, "-days", "30", "-set_serial", "1", "-out",
               P(std::string(root) + ".pem")});
    }
    ec("intA", "P-256");
    // intA and intB are both given serial 77, under different roots. Issuers that were told apart
    // by serial alone would lose one of them.
    issue("intA", "rootA", "77", "ca.cnf");
    ec("intB", "P-256");
    issue("intB", "rootB", "77", "ca.cnf");
    Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
             P("rsa.key")});
    issue("rsa", "intA", "1001", "leaf.cnf");
    ec("p256", "P-256");
    issue("p256", "intA", "1002", "leaf.cnf");
    ec("p384", "P-384");
    // The one leaf without a key identifier, and the one issued under intB, so both special cases
    // hang on the p384 name.
    issue("p384", "intB", "1003", "noski.cnf");
    ec("ssh", "P-256");
    Openssl({"pkey", "-in", P("ssh.key"), "-pubout", "-out", P("ssh.pub")});
    // The Ed25519 pair makes an endpoint that has a signer and a leaf and is still left out of the
    // slot, since its key type gets no objects.
    Openssl({"genpkey", "-algorithm", "ED25519", "-out", P("ed.key")});
    Openssl({"req", "-x509", "-new", "-key", P("ed.key"), "-subj", "/CN=ed", "-days", "30",
             "-out", P("ed.pem")});
    // The input of the signing tests: the raw 32-byte SHA-256 digest of a file, not its
    // hexadecimal form.
    Openssl({"dgst", "-sha256", "-binary", "-out", P("digest"), P("rootA.pem")});
    // The explicit length 19 is needed because the 17th byte is zero: a string made from the bare
    // literal would stop there and hold 16 bytes.
    std::string prefix("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20",
                       19);
    // The prefix followed by the digest, 19 + 32 = 51 bytes. CKM_RSA_PKCS pads and signs its input
    // as given, so the caller has to supply the hash algorithm's encoding itself; CKM_ECDSA takes
    // the bare digest.
    std::ofstream(*dir_ / "digestinfo", std::ios::binary) << prefix << Read(*dir_ / "digest");
  }

  // Reads the file anew on each call, so two endpoints with the same key name hold separate signer
  // objects. A file that cannot be read records a failure and returns null.
  static std::shared_ptr<keys::Signer> Key(const std::string& name) {
    auto k = p11kit::testing::ReadKeyPEM(*dir_ / (name + ".key"));
    EXPECT_TRUE(k.ok()) << k.error().Message();
    return k.ok() ? *k : nullptr;
  }
  // Null after a recorded failure. Tests that dereference the result directly rely on MakeChains
  // having succeeded.
  static agent::CertificatePtr Cert(const std::string& name) {
    auto c = p11kit::testing::ReadCertificatePEM(*dir_ / (name + ".pem"));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::make_shared<const x509::Certificate>(std::move(*c)) : nullptr;
  }

  // Builds an enabled endpoint from file names. An empty key gives it no signer and an empty leaf
  // no certificate, which is how the endpoints that must be left out are made. The issuers are
  // added in the order given, and that order shows in the Issuers slot.
  static FakeAgent::Endpoint Endpoint(const std::string& id, const std::string& name,
                                      const std::string& key, const std::string& leaf,
                                      std::vector<std::string> issuers,
                                      ::corvane::CertType type = ::corvane::X509,
                                      ::corvane::KeyProtection protection = ::corvane::NONE) {
    FakeAgent::Endpoint e;
    e.status.set_is_enabled(true);
    auto* ep = e.status.mutable_endpoint();
    ep->set_id(id);
    ep->set_name(name);
    ep->mutable_certificate_info()->set_type(type);
    ep->mutable_key_info()->set_protection(protection);
    if (!key.empty()) e.signer = Key(key);
    if (!leaf.empty()) e.x509.leaf = Cert(leaf);
    for (const auto& i : issuers) e.x509.issuers.push_back(Cert(i));
    return e;
  }

  // The standard agent: the machine's endpoints (root's session), one of
  // them also served by nobody's session, one hardware-attested device
  // endpoint, and endpoints that must be left out.
  static std::shared_ptr<FakeAgent> StandardAgent() {
    auto a = std::make_shared<FakeAgent>();
    const std::string root = agent::kRootReloader;
    // Each pair is a session name and the endpoint that session holds. Order matters: the slot
    // test compares objects by position, and index 2, the P-384 endpoint, is reused below and
    // renamed by another test. The ids also cover the braced, urn:uuid: and undashed forms.
    a->endpoints = {
        {root, Endpoint("11111111-2222-3333-4444-555555555555", "Web Server #1", "rsa", "rsa",
                        {"intA", "rootA"})},
        {root, Endpoint("22222222-2222-3333-4444-555555555555", "Alice P256", "p256", "p256",
                        {"intA", "rootA"})},
        {"nobody", Endpoint("{33333333-2222-3333-4444-555555555555}", "Nobody P384", "p384",
                            "p384", {"intB"})},
        {"*device*", Endpoint("urn:uuid:44444444-2222-3333-4444-555555555555", "Device SSH", "ssh",
                              "", {}, ::corvane::SSH_HOST, ::corvane::HARDWARE_ATTESTED)},
        {root, Endpoint("not-a-uuid", "Bad Id", "p256", "p256", {"intA"})},
        {root, Endpoint("55555555222233334444555555555555", "Ed Key", "ed", "ed", {})},
        {root, Endpoint("66666666-2222-3333-4444-555555555555", "No Signer", "", "p256", {})},
        {root, Endpoint("77777777-2222-3333-4444-555555555555", "No Leaf", "p256", "", {})},
    };
    // Complete apart from the enabled flag, so being disabled is the sole reason for leaving it
    // out.
    auto disabled = Endpoint("88888888-2222-3333-4444-555555555555", "Disabled", "p256", "p256", {});
    disabled.status.set_is_enabled(false);
    a->endpoints.emplace_back(root, disabled);
    // The machine serves nobody's endpoint too.
    a->endpoints.emplace_back(root, a->endpoints[2].second);
    return a;
  }

  // Time-ordered ids share their first 8 bytes: "second" collides with
  // "first"; the free base its last 8 bytes give is "third"'s own, so it
  // steps on by 4.
  static constexpr uint64_t kFirstBase = 0x01890a5dac967748, kSecondBase = 0x8e1a0c3f2d4b6a74,
                            kThirdBase = 0x8e1a0c3f2d4b6a70;

  // First's id starts 01890a5dac96774b, and clearing the two low bits gives ...7748. Second has
  // the same first half, so it turns to its last half, 8e1a0c3f2d4b6a71, which gives ...6a70.
  // Third holds that base although it comes later in the list, so Second moves to ...6a74.
  static std::shared_ptr<FakeAgent> SharedPrefixAgent() {
    auto a = std::make_shared<FakeAgent>();
    const std::string root = agent::kRootReloader;
    a->endpoints = {
        {root, Endpoint("01890a5d-ac96-774b-bcce-b302099a8057", "First", "rsa", "rsa", {"intA"})},
        {root,
         Endpoint("01890a5d-ac96-774b-8e1a-0c3f2d4b6a71", "Second", "p256", "p256", {"intA"})},
        {root, Endpoint("8e1a0c3f-2d4b-6a71-0000-000000000001", "Third", "ssh", "", {},
                        ::corvane::SSH_USER)},
    };
    return a;
  }

  // Set in SetUpTestSuite and deleted in TearDownTestSuite. The static helpers dereference it, so
  // they work just between those two.
  static inline std::filesystem::path* dir_ = nullptr;
};

// An attribute value is a variant, so a missing label and one that does not hold bytes both come
// out as an empty string instead of throwing.
std::string Label(const p11kit::Object& o) {
  const auto* a = o.find(p11kit::CKA_LABEL);
  if (!a) return "";
  const auto* b = std::get_if<p11kit::Bytes>(&a->v);
  return b ? std::string(b->begin(), b->end()) : "";
}
// An absent CKA_ID and a present but empty one both give an empty result. A test that must tell
// them apart has to call find itself.
p11kit::Bytes ID(const p11kit::Object& o) {
  const auto* a = o.find(p11kit::CKA_ID);
  const auto* b = a ? std::get_if<p11kit::Bytes>(&a->v) : nullptr;
  return b ? *b : p11kit::Bytes{};
}

TEST(EndpointBaseID, AcceptsTheUUIDForms) {
  // The first 8 bytes end in 0xef, binary 11101111; with the two low bits cleared that is 0xec.
  // The cleared bits are where the object kinds 1, 2 and 3 go.
  const uint64_t want = 0x1234567890abcdecULL;  // two low bits cleared
  // Letter case must not matter, neither in the digits nor in the URN prefix, and all four
  // spellings have to give the same base.
  for (const char* id : {"12345678-90ab-cdef-1111-222222222222", "1234567890ABCDEF1111222222222222",
                         "{12345678-90ab-cdef-1111-222222222222}",
                         "URN:UUID:12345678-90ab-cdef-1111-222222222222"}) {
    auto got = EndpointBaseID(id);
    ASSERT_TRUE(got.ok()) << id << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << id;
  }
  // The third id is wrong in its last digit, which the base does not even use, so the whole id has
  // to be validated. The fourth has an x where a dash belongs, and the fifth a misspelt prefix.
  for (const char* id : {"", "not-a-uuid", "12345678-90ab-cdef-1111-22222222222g",
                         "12345678x90ab-cdef-1111-222222222222",
                         "urx:uuid:12345678-90ab-cdef-1111-222222222222"})
    EXPECT_FALSE(EndpointBaseID(id).ok()) << id;
}

TEST_F(Pkcs11ServerTest, SlotsHoldEachEndpointKindAndTheIssuersOnce) {
  auto log = std::make_shared<CaptureHandler>();
  // Slots is called without a listener, so this checks the objects apart from the protocol. With
  // no caller given, it builds the machine's view.
  Provider p(StandardAgent(), {WithLogger(slog::Logger(log))});
  auto slots = p.Slots(base::Background());
  ASSERT_TRUE(slots.ok()) << slots.error().Message();
  ASSERT_EQ(slots->size(), 2u);
  const auto& eps = (*slots)[0];
  const auto& iss = (*slots)[1];
  EXPECT_EQ(eps.ID, 1u);
  EXPECT_EQ(eps.Label, "Endpoints");
  EXPECT_EQ(iss.Label, "Issuers");
  EXPECT_EQ(eps.Manufacturer, "klev-agent");
  EXPECT_EQ(eps.Serial, "host-1234");
  EXPECT_EQ(iss.Serial, "host-1234");

  // rsa, p256, p384: three objects each; the SSH endpoint two.
  ASSERT_EQ(eps.Objects.size(), 11u);
  // An object's id is the endpoint's base with 3 for the certificate, 1 for the public key or 2
  // for the private key in the low bits: 0x1111111122223333 gives base ...3330. Labels are lower
  // case with other characters turned into underscores, so the space and the # in "Web Server #1"
  // give the two underscores of web_server__1.
  struct Want {
    uint64_t id;
    uint64_t cls;
    std::string label;
  } want[] = {
      {0x1111111122223330 | 3, p11kit::CKO_CERTIFICATE, "web_server__1"},
      {0x1111111122223330 | 1, p11kit::CKO_PUBLIC_KEY, "web_server__1"},
      {0x1111111122223330 | 2, p11kit::CKO_PRIVATE_KEY, "web_server__1"},
      {0x2222222222223330 | 3, p11kit::CKO_CERTIFICATE, "alice_p256"},
      {0x2222222222223330 | 1, p11kit::CKO_PUBLIC_KEY, "alice_p256"},
      {0x2222222222223330 | 2, p11kit::CKO_PRIVATE_KEY, "alice_p256"},
      {0x3333333322223330 | 3, p11kit::CKO_CERTIFICATE, "nobody_p384"},
      {0x3333333322223330 | 1, p11kit::CKO_PUBLIC_KEY, "nobody_p384"},
      {0x3333333322223330 | 2, p11kit::CKO_PRIVATE_KEY, "nobody_p384"},
      {0x4444444422223330 | 1, p11kit::CKO_PUBLIC_KEY, "device_ssh"},
      {0x4444444422223330 | 2, p11kit::CKO_PRIVATE_KEY, "device_ssh"},
  };
  // The bound relies on the size assertion above, which ends the test before a shorter list could
  // be indexed past its end.
  for (size_t i = 0; i < 11; ++i) {
    const auto& o = eps.Objects[i];
    EXPECT_EQ(o.id(), want[i].id) << i;
    EXPECT_EQ(Label(o), want[i].label) << i;
    const auto* cls = o.find(p11kit::CKA_CLASS);
    ASSERT_NE(cls, nullptr);
    // std::get throws if the value is not held as an integer, so this checks the attribute's type
    // along with its value.
    EXPECT_EQ(std::get<uint64_t>(cls->v), want[i].cls) << i;
  }
  // X.509: the private key carries the leaf's key id; the P-384 leaf has
  // none, so its CKA_ID has no value.
  // Every object of one key has the leaf's CKA_ID, the public key's too.
  EXPECT_EQ(ID(eps.Objects[0]), ID(eps.Objects[1]));
  EXPECT_EQ(ID(eps.Objects[0]), ID(eps.Objects[2]));
  EXPECT_EQ(ID(eps.Objects[0]), Cert("rsa")->SubjectKeyId.value());
  EXPECT_EQ(ID(eps.Objects[4]), Cert("p256")->SubjectKeyId.value());
  EXPECT_TRUE(ID(eps.Objects[6]).empty());
  // ID returns an empty value for a missing attribute too, so presence is checked on its own: the
  // P-384 public key must carry a CKA_ID, though it is empty.
  EXPECT_NE(eps.Objects[7].find(p11kit::CKA_ID), nullptr);
  EXPECT_TRUE(ID(eps.Objects[7]).empty());
  // SSH: both keys share the 20-byte identifier of the key bits.
  EXPECT_EQ(ID(eps.Objects[9]).size(), 20u);
  EXPECT_EQ(ID(eps.Objects[9]), ID(eps.Objects[10]));

  // intA once for two endpoints; intB has the same serial under another
  // root and stays; rootA once.
  ASSERT_EQ(iss.Objects.size(), 3u);
  // The id and the label of an issuer object are its serial, here in decimal. The order follows
  // the endpoints: intA and rootA come from the first, the second adds nothing new, and intB
  // arrives with the third.
  EXPECT_EQ(iss.Objects[0].id(), 77u);
  EXPECT_EQ(Label(iss.Objects[0]), "77");
  EXPECT_EQ(iss.Objects[1].id(), 1u);
  EXPECT_EQ(iss.Objects[2].id(), 77u);
  const auto* v = iss.Objects[2].find(p11kit::CKA_VALUE);
  ASSERT_NE(v, nullptr);
  // Two objects share id 77, so the certificate's bytes are what proves that this one is intB and
  // not a second intA.
  EXPECT_EQ(std::get<p11kit::Bytes>(v->v), Cert("intB")->Raw);

  // What was left out, and why.
  int badObjects = 0;
  for (const auto& e : log->entries())
    if (e.msg == "failed creating objects for endpoint; leaving it out") ++badObjects;
  // Both endpoints fail while their objects are being made and log the same message. The endpoints
  // without a signer or leaf and the disabled one have messages of their own, checked below.
  EXPECT_EQ(badObjects, 2);  // the non-UUID id and the Ed25519 key
  EXPECT_NE(log->find("will not generate object for endpoint without signer"), nullptr);
  EXPECT_NE(log->find("will not generate object for endpoint without x509 certificate"), nullptr);
  EXPECT_NE(log->find("will not generate object for disabled endpoint"), nullptr);
}

TEST_F(Pkcs11ServerTest, SlotsFailWithoutStatusesOrConfiguration) {
  auto a = std::make_shared<FakeAgent>();
  // The agent's own error text has to survive behind the provider's prefix, so that the record
  // tells which step failed and why.
  a->failStatuses = true;
  Provider p(a, {WithLogger({})});
  auto s = p.Slots(base::Background());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "failed getting endpoint statuses: agent exploded");

  auto noConfig = std::make_shared<FakeAgent>();
  // Statuses are available here but the configuration is not; the call must fail rather than
  // return slots without it.
  noConfig->noConfiguration = true;
  Provider q(noConfig, {WithLogger({})});
  s = q.Slots(base::Background());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "failed getting agent configuration");

  // No endpoints: both slots, empty.
  Provider r(std::make_shared<FakeAgent>(), {WithLogger({})});
  // An agent with no endpoints is not an error, and a client still finds both tokens.
  s = r.Slots(base::Background());
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->size(), 2u);
  EXPECT_TRUE((*s)[0].Objects.empty());
  EXPECT_TRUE((*s)[1].Objects.empty());
}

TEST_F(Pkcs11ServerTest, AnotherUserSeesOnlyTheMachineAndItsOwnEndpoints) {
  auto a = StandardAgent();
  Provider p(a, {WithLogger({})});
  // nobody's account name is a reloader name.
  uid_t nobody = 65534;
  // On Debian uid 65534 has the account name nobody, which equals the session name in
  // StandardAgent. That alone must give the caller its P-384 endpoint.
  auto s = p.Slots(base::Background(), Caller{nobody});
  ASSERT_TRUE(s.ok());
  std::set<std::string> labels;
  // The set folds the two or three objects of an endpoint into one label, so the comparison is
  // about which endpoints are seen.
  for (const auto& o : (*s)[0].Objects) labels.insert(Label(o));
  EXPECT_EQ(labels, (std::set<std::string>{"device_ssh", "nobody_p384"}));
  // The same user by SID, under a reloader named otherwise.
  a->endpoints[2].first = "session-7";
  // With the session renamed, the account name no longer matches, and the SID derived from the uid
  // is the one link left. The second entry belongs to another user and must not match. The same
  // provider is used on purpose: it has to notice the agent's changed sessions.
  a->sids = {{"session-7", securityid::FromUID(nobody).String()}, {"alice", "S-1-5-21-1-2-3-1000"}};
  s = p.Slots(base::Background(), Caller{nobody});
  ASSERT_TRUE(s.ok());
  labels.clear();
  for (const auto& o : (*s)[0].Objects) labels.insert(Label(o));
  EXPECT_EQ(labels, (std::set<std::string>{"device_ssh", "nobody_p384"}));
  // A connection without credentials sees only the machine's endpoints.
  s = p.Slots(base::Background(), Caller{});
  ASSERT_TRUE(s.ok());
  // Two objects, the public and private key of the SSH device endpoint: an unknown caller is
  // treated as no user rather than as the machine.
  ASSERT_EQ((*s)[0].Objects.size(), 2u);
  EXPECT_EQ(Label((*s)[0].Objects[0]), "device_ssh");
  // Root sees everything.
  s = p.Slots(base::Background(), Caller{0});
  ASSERT_TRUE(s.ok());
  // The same 11 objects as the machine's view. Root also holds the P-384 endpoint through its own
  // session, so it is offered once, not a second time for nobody's session.
  EXPECT_EQ((*s)[0].Objects.size(), 11u);
}

// A key that the agent's own reload service made in its key store, for
// which the agent's core holds no signer, is found for the machine's
// session and served to root; a user's session is never looked up, a key
// that does not belong to the certificate is left out, and so is every
// such endpoint without the lookup.
TEST_F(Pkcs11ServerTest, KeyStoreKeysAreServedForTheMachinesSessionOnly) {
  const std::string root = agent::kRootReloader;
  auto a = std::make_shared<FakeAgent>();
  // None of the three has a signer. The first two have a leaf and differ in their session; the SSH
  // one belongs to the machine but has no leaf to match a key against, so the lookup must not be
  // asked about it.
  a->endpoints = {
      {root, Endpoint("12121212-2222-3333-4444-555555555555", "Stored", "", "p256", {"intA"},
                      ::corvane::X509, ::corvane::HARDWARE)},
      {"nobody", Endpoint("13131313-2222-3333-4444-555555555555", "Nobody Stored", "", "p384",
                          {"intB"}, ::corvane::X509, ::corvane::HARDWARE)},
      {root, Endpoint("14141414-2222-3333-4444-555555555555", "Stored SSH", "", "", {},
                      ::corvane::SSH_USER)},
  };
  std::mutex mu;
  std::map<std::string, std::string> keyOf = {
      {"Stored", "p256"}, {"Nobody Stored", "p384"}, {"Stored SSH", "ssh"}};
  std::vector<std::string> asked;
  // The lambda holds references to mu, keyOf and asked, so these must outlive the providers that
  // keep it. Being declared earlier, they are destroyed later.
  auto find = [&](const ::corvane::Endpoint& ep,
                  const x509::Certificate&) -> std::shared_ptr<keys::Signer> {
    std::lock_guard lock(mu);
    asked.push_back(ep.name());
    return Key(keyOf[ep.name()]);
  };
  auto labels = [](const base::Result<std::vector<p11kit::Slot>>& s) {
    std::set<std::string> out;
    EXPECT_TRUE(s.ok());
    if (s.ok())
      for (const auto& o : (*s)[0].Objects) out.insert(Label(o));
    return out;
  };

  Provider p(a, {WithLogger({}), WithKeyStoreSigners(find)});
  EXPECT_EQ(labels(p.Slots(base::Background(), Caller{0})), std::set<std::string>{"stored"});
  // One question, for Stored alone: the SSH endpoint and nobody's endpoint were passed over
  // without opening the key store.
  EXPECT_EQ(asked, std::vector<std::string>{"Stored"});
  // nobody's session holds its endpoint, with no signer: not offered, and
  // its key store is not the agent's to open.
  EXPECT_EQ(labels(p.Slots(base::Background(), Caller{65534})), std::set<std::string>{});
  // Still the single entry from root's call, so nobody's listing did not ask at all, rather than
  // asking and discarding the answer.
  EXPECT_EQ(asked, std::vector<std::string>{"Stored"});

  // The lookup now returns an RSA key for a P-256 leaf. The endpoint has to vanish, which also
  // shows that the signer accepted earlier is not served again without asking.
  keyOf["Stored"] = "rsa";
  EXPECT_EQ(labels(p.Slots(base::Background(), Caller{0})), std::set<std::string>{});

  Provider without(a, {WithLogger({})});
  EXPECT_EQ(labels(without.Slots(base::Background(), Caller{0})), std::set<std::string>{});
}

// A provider serving on dir/<name>.sock until Stop.
class Running {
 public:
  // The socket is bound here, before the serving thread starts, so a test may connect as soon as
  // the constructor returns: the kernel queues the client until Serve accepts it.
  Running(std::shared_ptr<FakeAgent> agent, const std::filesystem::path& sock,
          std::vector<Option> options)
      : provider_(std::move(agent), std::move(options)), sock_(sock) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // The public option is there because some tests connect as other uids.
    auto ln = localsocket::Listen(base::Background(), sock.string(), {localsocket::WithPublic(true)});
    EXPECT_TRUE(ln.ok()) << ln.error().Message();
    // The serving task reaches provider_ through this, so the object must stay where it is and may
    // not lose its members while the task runs; the destructor therefore waits in Stop first. The
    // context and the listener are copied into the lambda because the constructor's locals end
    // before the task does.
    result_ = std::async(std::launch::async, [this, ctx = ctx, ln = *ln] {
      return provider_.Serve(ctx, ln);
    });
  }
  ~Running() { Stop(); }
  // Cancels first and waits second: Serve runs until its context ends, so waiting first would
  // block for good. get() leaves the future invalid, so a second call, such as the destructor's
  // after a test's own, returns the saved result.
  base::Error Stop() {
    if (!result_.valid()) return stopped_;
    cancel_();
    stopped_ = result_.get();
    return stopped_;
  }
  // The form that p11-kit's client module expects in P11_KIT_SERVER_ADDRESS.
  std::string address() const { return "unix:path=" + sock_.string(); }

 private:
  Provider provider_;
  std::filesystem::path sock_;
  base::CancelFunc cancel_;
  std::future<base::Error> result_;
  base::Error stopped_;
};

// Runs a program with the client module pointed at this provider, on top of the variables the
// caller passes. A program that could not be started is a recorded failure and an empty Output, so
// the caller's text checks fail too instead of reading a missing result.
Output Client(const Running& r, std::vector<std::string> argv,
              std::vector<std::pair<std::string, std::string>> env = {}) {
  env.emplace_back("P11_KIT_SERVER_ADDRESS", r.address());
  auto o = RunProgram(argv, env);
  EXPECT_TRUE(o.ok());
  return o.ok() ? *o : Output{};
}

TEST_F(Pkcs11ServerTest, RealClientsListAndSign) {
  Running r(StandardAgent(), *dir_ / "real.sock", {WithLogger({})});
  // Each call starts a new pkcs11-tool process and so makes a new connection.
  auto tool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"pkcs11-tool", "--module", ClientModulePath()});
    Output o = Client(r, args);
    EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
    return o;
  };
  Output slots = tool({"-L"});
  EXPECT_THAT(slots.out, HasSubstr("token label        : Endpoints"));
  EXPECT_THAT(slots.out, HasSubstr("token label        : Issuers"));
  EXPECT_THAT(slots.out, HasSubstr("token manufacturer : klev-agent"));
  EXPECT_THAT(slots.out, HasSubstr("host-1234"));
  Output objs = tool({"-O", "--token-label", "Endpoints"});
  for (const char* l : {"web_server__1", "alice_p256", "nobody_p384", "device_ssh"})
    EXPECT_THAT(objs.out, HasSubstr(std::string("label:      ") + l));
  // bad_id is the label that the endpoint with the unusable id would have had.
  EXPECT_THAT(objs.out, Not(HasSubstr("bad_id")));

  struct Case {
    std::string label, mech, pub;
  } cases[] = {{"alice_p256", "ECDSA", "p256.pub"}, {"web_server__1", "RSA-PKCS", "rsa.pub"}};
  for (const auto& c : cases) {
    std::string sig = P(c.label + ".sig");
    bool rsa = c.mech != "ECDSA";
    // Dropping the four characters of ".pub" gives the certificate's name: "p256.pub" becomes
    // "p256". The leaf's key identifier is then the --id by which the tool finds the private key.
    auto leaf = Cert(c.pub.substr(0, c.pub.size() - 4));
    std::string keyID = base::Hex(leaf->SubjectKeyId.value());
    // PKCS#11 returns an ECDSA signature as r and s side by side; the openssl signature format
    // makes the tool write the DER form that pkeyutl verifies.
    tool({"--sign", "--slot", "1", "--id", keyID, "-m", c.mech, "-i",
          rsa ? P("digestinfo") : P("digest"), "-o", sig, "--signature-format", "openssl"});
    std::vector<std::string> verify = {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey",
                                       P(c.pub), "-in", P("digest"), "-sigfile", sig};
    // For RSA the digest option tells pkeyutl to expect the SHA-256 encoding inside the padding,
    // so verification takes the bare digest although the signing input had the prefix.
    if (rsa) verify.insert(verify.end(), {"-pkeyopt", "digest:sha256"});
    auto v = RunProgram(verify);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->exitCode, 0) << c.label << ": " << v->out << v->err;
  }
  Output all = Client(r, {"p11tool", "--provider", ClientModulePath(), "--list-all-certs",
                          "pkcs11:token=Issuers"});
  EXPECT_EQ(all.exitCode, 0) << all.err;
  // 77 is the object label of the intermediates, found here through the second token.
  EXPECT_THAT(all.out, HasSubstr("object=77"));
  // Ending the context is the normal way to stop, and Serve reports it as the context's own error
  // rather than as success.
  EXPECT_EQ(r.Stop(), base::Canceled);
}

// A TCP port free on every address when asked.
int UnusedTCPPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A zeroed address means port 0 on every interface, and binding port 0 makes the kernel choose a
  // free port, which getsockname then reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t n = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  // Closing the socket frees the port for s_server, but for other processes as well; the caller
  // has to cope with losing it. A result of 0 means that no port could be found.
  if (fd >= 0) ::close(fd);
  return port;
}

TEST_F(Pkcs11ServerTest, OpenSSLSignsAndCompletesAClientCertificateHandshake) {
  Running r(StandardAgent(), *dir_ / "ossl.sock", {WithLogger({})});
  // Loads the pkcs11 engine with p11-kit's client module behind it. With init = 0, OpenSSL
  // registers the engine while reading the file but does not initialise it until it is used.
  std::ofstream(*dir_ / "openssl.cnf")
      << "openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11\n"
         "[pkcs11]\nengine_id = pkcs11\nMODULE_PATH = "
      << ClientModulePath() << "\ninit = 0\n";
  std::vector<std::pair<std::string, std::string>> env = {{"OPENSSL_CONF", P("openssl.cnf")}};
  std::string sig = P("engine.sig");
  Output o = Client(r, {"openssl", "pkeyutl", "-engine", "pkcs11", "-keyform", "engine", "-sign",
                        "-inkey", "pkcs11:token=Endpoints;object=alice_p256;type=private", "-in",
                        P("digest"), "-out", sig},
                    env);
  ASSERT_EQ(o.exitCode, 0) << o.err;
  auto v = RunProgram({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", P("p256.pub"), "-in",
                       P("digest"), "-sigfile", sig});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->exitCode, 0) << v->err;

  // s_server requires a client certificate from the intA chain.
  std::ofstream(*dir_ / "chainA.pem") << Read(*dir_ / "intA.pem") << Read(*dir_ / "rootA.pem");
  // The server's certificate is self-signed and unknown to the client. That does not stop the
  // handshake, because s_client by default reports a verification error and carries on; what is
  // tested is the client's certificate.
  Openssl({"req", "-x509", "-new", "-key", P("rootB.key"), "-subj", "/CN=localhost", "-days", "1",
           "-out", P("server.pem")});
  // The server binds a port the system had free a moment before; one that
  // another process took meanwhile is tried again with another.
  std::future<base::Result<p11kit::testing::Output>> server;
  Output c;
  // Five attempts bound the test if ports keep being taken.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = UnusedTCPPort();
    // port is captured by value because the variable ends with this pass of the loop, while the
    // server task may still be running after it.
    server = std::async(std::launch::async, [&, port] {
      // s_server ends when its input does: keep it open past the handshake.
      return RunProgram({"sh", "-c",
                         "sleep 2 | timeout 20 openssl s_server -accept " + std::to_string(port) +
                             " -naccept 1 -cert " + P("server.pem") + " -key " + P("rootB.key") +
                             " -Verify 3 -verify_return_error -CAfile " + P("chainA.pem") +
                             " -tls1_3"});
    });
    // Gives s_server time to bind, as s_client tries to connect once and does not wait for a
    // listener.
    std::this_thread::sleep_for(500ms);
    // The Q on standard input makes s_client close the connection after the handshake instead of
    // waiting for more input. The private key is named by a PKCS#11 URI, while the certificate
    // comes from a file.
    std::string clientCmd =
        "echo Q | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
        " -engine pkcs11 -keyform engine -key 'pkcs11:token=Endpoints;object=alice_p256;type=private'"
        " -cert " + P("p256.pem") + " -tls1_3";
    c = Client(r, {"sh", "-c", clientCmd}, env);
    // A server that is still running did get its port, so a client failure is then genuine and
    // must be reported, not retried.
    if (c.exitCode == 0 || server.wait_for(0s) != std::future_status::ready) break;
    // get() can be called once per future, so the finished result is wrapped in a new deferred
    // one. The get() after the loop then works whichever way the loop ended.
    auto early = server.get();
    server = std::async(std::launch::deferred, [early] { return early; });
    // Just a lost port is worth another attempt; a server that ended early for another reason
    // keeps its output for the checks below.
    if (!early.ok() || (early->err + early->out).find("Address already in use") == std::string::npos)
      break;
  }
  auto s = server.get();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(c.exitCode, 0) << c.out << c.err << "\nserver: " << s->out << s->err;
  EXPECT_THAT(s->out + s->err, Not(HasSubstr("verify error")));
  // s_server prints the subject of the certificate the client presented, so this shows that the
  // handshake really used the p256 leaf.
  EXPECT_THAT(s->out + s->err, HasSubstr("CN = p256"));
  EXPECT_EQ(s->exitCode, 0) << s->out << s->err;
}

TEST_F(Pkcs11ServerTest, SecondUidSeesNoOtherUsersKey) {
  Running r(StandardAgent(), *dir_ / "uid.sock", {WithLogger({})});
  // runuser needs the test to run as root. The program inside really has the other uid, so the
  // provider learns it from the socket's peer credentials and not from anything the test passes to
  // Slots.
  Output o = Client(r, {"runuser", "-u", "nobody", "--", "env",
                        "P11_KIT_SERVER_ADDRESS=" + r.address(), "pkcs11-tool", "--module",
                        ClientModulePath(), "-O", "--token-label", "Endpoints"});
  ASSERT_EQ(o.exitCode, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("device_ssh"));
  EXPECT_THAT(o.out, HasSubstr("nobody_p384"));
  EXPECT_THAT(o.out, Not(HasSubstr("web_server__1")));
  EXPECT_THAT(o.out, Not(HasSubstr("alice_p256")));
}

// One endpoint served by the machine and by two users' sessions, each with
// a key and certificate of its own: every uid is offered, and signs with,
// only its own session's; what it has no session for is not offered.
TEST_F(Pkcs11ServerTest, EachUidSignsOnlyWithItsOwnSessionsKey) {
  const std::string id = "abababab-2222-3333-4444-555555555555";
  const std::string root = agent::kRootReloader;
  auto a = std::make_shared<FakeAgent>();
  // The shared endpoint has one id in three sessions, so its handles and label are the same for
  // every caller. Each session has a different key type, and a mix-up between sessions shows at
  // once in the certificate and the signature.
  a->endpoints = {
      {root, Endpoint(id, "Shared", "p256", "p256", {"intA"})},
      {"nobody", Endpoint(id, "Shared", "rsa", "rsa", {"intA"})},
      {"session-65533", Endpoint(id, "Shared", "p384", "p384", {"intB"})},
      {root, Endpoint("cdcdcdcd-2222-3333-4444-555555555555", "Machine Only", "p256", "p256",
                      {"intA"})},
  };
  // This session's name is no account name, so uid 65533 can be matched to it through the SID
  // alone.
  a->sids = {{"session-65533", securityid::FromUID(65533).String()}};
  Running r(a, *dir_ / "own.sock", {WithLogger({})});
  const auto out = *dir_ / "own";
  // A folder of its own for the output files, opened to everyone on the next line because
  // pkcs11-tool writes them under the other uids.
  std::filesystem::create_directory(out);
  ::chmod(out.c_str(), 0777);

  struct Case {
    uid_t uid;
    std::string key, mech;
    bool machine;
  } cases[] = {{0, "p256", "ECDSA", true},
               {65534, "rsa", "RSA-PKCS", false},
               {65533, "p384", "ECDSA", false}};
  for (const auto& c : cases) {
    const std::string uid = std::to_string(c.uid);
    auto tool = [&](std::vector<std::string> args) {
      // setpriv takes numeric ids, so the uids need no accounts. Clearing the supplementary groups
      // keeps root's own from passing to the client.
      std::vector<std::string> argv = {"setpriv", "--reuid=" + uid, "--regid=65534",
                                       "--clear-groups", "pkcs11-tool", "--module",
                                       ClientModulePath()};
      argv.insert(argv.end(), args.begin(), args.end());
      Output o = Client(r, argv);
      EXPECT_EQ(o.exitCode, 0) << uid << ": " << o.out << o.err;
      return o;
    };
    Output objs = tool({"-O", "--token-label", "Endpoints"});
    EXPECT_THAT(objs.out, HasSubstr("label:      shared")) << uid;
    // Compares both ways: root must see the machine's endpoint and the other two uids must not.
    EXPECT_EQ(objs.out.find("machine_only") != std::string::npos, c.machine) << uid << objs.out;

    // The certificate offered is the session's own.
    const std::string cert = (out / (uid + ".der")).string();
    tool({"--read-object", "--type", "cert", "--label", "shared", "-o", cert});
    auto der = Read(cert);
    EXPECT_EQ(std::vector<uint8_t>(der.begin(), der.end()), Cert(c.key)->Raw) << uid;

    // And so is the key: its signature verifies against the session's
    // public key alone.
    bool rsa = c.mech != "ECDSA";
    const std::string sig = (out / (uid + ".sig")).string();
    // The key is selected by label, which is the same for all three callers, so nothing in the
    // request says whose key is meant; the caller's uid has to decide it.
    tool({"--sign", "--slot", "1", "--label", "shared", "-m", c.mech, "-i",
          rsa ? P("digestinfo") : P("digest"), "-o", sig, "--signature-format", "openssl"});
    // Verification is tried with all three public keys and must succeed for exactly the session's
    // own. A check against the expected key alone would not test the other two.
    for (const char* pub : {"p256", "rsa", "p384"}) {
      std::vector<std::string> verify = {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey",
                                         P(std::string(pub) + ".pub"), "-in", P("digest"),
                                         "-sigfile", sig};
      if (std::string(pub) == "rsa") verify.insert(verify.end(), {"-pkeyopt", "digest:sha256"});
      auto v = RunProgram(verify);
      ASSERT_TRUE(v.ok());
      EXPECT_EQ(v->exitCode == 0, pub == c.key) << uid << " against " << pub << ": " << v->err;
    }
  }
  // A uid with no session of its own is offered none of these.
  Output o = Client(r, {"setpriv", "--reuid=65532", "--regid=65534", "--clear-groups",
                        "pkcs11-tool", "--module", ClientModulePath(), "-O", "--token-label",
                        "Endpoints"});
  EXPECT_THAT(o.out, Not(HasSubstr("shared")));
  EXPECT_THAT(o.out, Not(HasSubstr("machine_only")));
}

TEST_F(Pkcs11ServerTest, EndpointsSharingAnIdPrefixGetTheirOwnHandles) {
  auto a = SharedPrefixAgent();
  // The first endpoint held by a user's session too: root is offered it
  // once, the user its own, with the same ids.
  a->endpoints.push_back({"bob", a->endpoints[0].second});
  // Links the session bob to uid 65533; the machine's own session holds the same endpoint, so the
  // id is listed twice by the agent.
  a->sids = {{"bob", securityid::FromUID(65533).String()}};
  Provider p(a, {WithLogger({})});
  auto slots = p.Slots(base::Background());
  ASSERT_TRUE(slots.ok()) << slots.error().Message();
  // Follows the order of the agent's list: three objects for each X.509 endpoint and two for the
  // SSH one, 8 in all, without a second copy for bob's session.
  struct Want {
    uint64_t id;
    std::string label;
  } want[] = {
      {kFirstBase | 3, "first"},   {kFirstBase | 1, "first"},   {kFirstBase | 2, "first"},
      {kSecondBase | 3, "second"}, {kSecondBase | 1, "second"}, {kSecondBase | 2, "second"},
      {kThirdBase | 1, "third"},   {kThirdBase | 2, "third"},
  };
  const auto& objs = (*slots)[0].Objects;
  ASSERT_EQ(objs.size(), std::size(want));
  for (size_t i = 0; i < objs.size(); ++i) {
    EXPECT_EQ(objs[i].id(), want[i].id) << i;
    EXPECT_EQ(Label(objs[i]), want[i].label) << i;
  }
  // Every connection gets the same handles.
  auto again = p.Slots(base::Background());
  ASSERT_TRUE(again.ok());
  ASSERT_EQ((*again)[0].Objects.size(), objs.size());
  for (size_t i = 0; i < objs.size(); ++i) EXPECT_EQ((*again)[0].Objects[i].id(), objs[i].id());
  auto bob = p.Slots(base::Background(), Caller{65533});
  ASSERT_TRUE(bob.ok());
  // Bob is offered the first endpoint alone, and its ids must equal root's although the set of
  // endpoints around it is different.
  ASSERT_EQ((*bob)[0].Objects.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*bob)[0].Objects[i].id(), objs[i].id()) << i;
}

TEST_F(Pkcs11ServerTest, RealClientsFindEndpointsSharingAnIdPrefixByLabel) {
  Running r(SharedPrefixAgent(), *dir_ / "prefix.sock", {WithLogger({})});
  // Each search by label finds that endpoint's objects, once each.
  struct Case {
    std::string label;
    size_t objects;
  } cases[] = {{"first", 3}, {"second", 3}, {"third", 2}};
  for (const auto& c : cases) {
    Output o = Client(r, {"p11tool", "--provider", ClientModulePath(), "--list-all",
                          "pkcs11:token=Endpoints;object=" + c.label});
    ASSERT_EQ(o.exitCode, 0) << o.out << o.err;
    // labels counts every object listed and own those with exactly the wanted label. Both must
    // equal the expected number, so another endpoint's object in the result fails the test as much
    // as a missing one.
    size_t labels = 0, own = 0;
    for (size_t at = o.out.find("Label: "); at != std::string::npos;
         at = o.out.find("Label: ", at + 1)) {
      ++labels;
      // "Label: " is 7 characters long, so the name starts at at + 7. The line break is part of
      // the comparison so that a longer label with the same beginning does not count.
      if (o.out.compare(at + 7, c.label.size() + 1, c.label + "\n") == 0) ++own;
    }
    EXPECT_EQ(labels, c.objects) << c.label << ":\n" << o.out;
    EXPECT_EQ(own, c.objects) << c.label << ":\n" << o.out;
  }
  // The colliding endpoint's key, found by its label, is its own.
  std::ofstream(*dir_ / "prefix.cnf")
      << "openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11\n"
         "[pkcs11]\nengine_id = pkcs11\nMODULE_PATH = "
      << ClientModulePath() << "\ninit = 0\n";
  std::string sig = P("prefix.sig");
  // The second endpoint has a P-256 key and the first, whose id prefix it shares, an RSA key. A
  // handle resolved to the wrong endpoint would give a signature that p256.pub cannot verify.
  Output o =
      Client(r,
             {"openssl", "pkeyutl", "-engine", "pkcs11", "-keyform", "engine", "-sign", "-inkey",
              "pkcs11:token=Endpoints;object=second;type=private", "-in", P("digest"), "-out", sig},
             {{"OPENSSL_CONF", P("prefix.cnf")}});
  ASSERT_EQ(o.exitCode, 0) << o.err;
  auto v = RunProgram({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", P("p256.pub"), "-in",
                       P("digest"), "-sigfile", sig});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->exitCode, 0) << v->out << v->err;
}

// A hardware-attested endpoint whose key lives in a software TPM: the
// client signs through the provider and the TPM, and openssl checks it.
TEST_F(Pkcs11ServerTest, SignsWithAKeyInTheTPM) {
  auto swtpm = tpmtest::Swtpm::Start({.ekCertificates = false});
  ASSERT_TRUE(swtpm.ok()) << swtpm.error().Message();
  // The TPM object talks to the emulator of this test and keeps its keys in a folder beside it, so
  // no device of the host is touched.
  auto t = tpm::TPM::New({tpm::WithDeviceName((*swtpm)->TCTI()),
                          tpm::WithStore(storage::NewDirstore((*swtpm)->Dir() / "store"))});
  ASSERT_TRUE(t.ok()) << t.error().Message();
  ASSERT_TRUE((*t)->CreateKey(base::Background(), "device-key", tpm::CreateKeyConfig{"ECDSA", 256}).ok());
  auto signer = (*t)->GetSigner(base::Background(), "device-key");
  ASSERT_TRUE(signer.ok()) << signer.error().Message();

  auto a = std::make_shared<FakeAgent>();
  // Built without key and leaf files: the signer is set below from the TPM, and an SSH endpoint
  // needs no certificate.
  auto e = Endpoint("99999999-2222-3333-4444-555555555555", "TPM Device", "", "", {},
                    ::corvane::SSH_USER, ::corvane::HARDWARE_ATTESTED);
  e.signer = *signer;
  // Held by the device's session, which is the one whose hardware-attested endpoints are offered
  // to every caller.
  a->endpoints.emplace_back(agent::kDeviceReloader, e);
  Running r(a, *dir_ / "tpm.sock", {WithLogger({})});

  keys::PublicKey pub = (*signer)->Public();
  auto der = pub.MarshalPKIX();
  ASSERT_TRUE(der.ok());
  std::ofstream(*dir_ / "tpm.pub.der", std::ios::binary)
      .write(reinterpret_cast<const char*>(der->data()), std::streamsize(der->size()));
  // Without a certificate the CKA_ID has to come from the public key. The test computes it
  // independently, and the --id search below finds the key just when the provider arrived at the
  // same value.
  auto keyID = x509util::GenerateSubjectKeyID(pub);
  ASSERT_TRUE(keyID.ok());
  std::string hex = base::Hex(*keyID);
  // CKM_ECDSA takes an integer of any length: a SHA-1 digest, a single
  // byte, digests longer than the curve. The TPM gets it in the curve's
  // size, and openssl verifies each over the input as given.
  for (size_t n : {1, 20, 32, 48, 64}) {
    SCOPED_TRACE(n);
    std::string input(n, '\0');
    // The bytes run from 0x80 up to 0xbf for the longest input. As no two are equal, taking the
    // wrong part of a long input changes the number that is signed.
    for (size_t i = 0; i < n; ++i) input[i] = static_cast<char>(0x80 + i);
    const std::string in = P("tpm.in" + std::to_string(n)), sig = P("tpm.sig" + std::to_string(n));
    std::ofstream(in, std::ios::binary) << input;
    Output o = Client(r, {"pkcs11-tool", "--module", ClientModulePath(), "--sign", "--slot", "1",
                          "--id", hex, "-m", "ECDSA", "-i", in, "-o", sig, "--signature-format",
                          "openssl"});
    ASSERT_EQ(o.exitCode, 0) << o.out << o.err;
    auto v = RunProgram({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                         P("tpm.pub.der"), "-in", in, "-sigfile", sig});
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->exitCode, 0) << v->out << v->err;
  }
}

// A lookup by the private key's id finds its public key and certificate:
// p11tool's self-test by id signs and verifies, and pkcs11-tool reads the
// public key by the same id.
TEST_F(Pkcs11ServerTest, RealClientsFindEveryObjectOfAKeyByItsId) {
  Running r(StandardAgent(), *dir_ / "byid.sock", {WithLogger({})});
  const auto leaf = Cert("p256");
  std::string hex = base::Hex(leaf->SubjectKeyId.value()), escaped;
  // A PKCS#11 URI carries binary ids percent-encoded, so each pair of hex digits gets its own
  // sign: "ab12" becomes "%ab%12".
  for (size_t i = 0; i < hex.size(); i += 2) escaped += "%" + hex.substr(i, 2);
  // The self-test signs with the private key and then looks for the matching public key in the
  // token by the same id, so it fails if the public object has no id or another one.
  Output test = Client(r, {"p11tool", "--provider", ClientModulePath(), "--test-sign",
                           "pkcs11:token=Endpoints;id=" + escaped});
  EXPECT_EQ(test.exitCode, 0) << test.out << test.err;
  EXPECT_THAT(test.out + test.err, HasSubstr("Verifying against public key in the token... ok"));
  Output read = Client(r, {"pkcs11-tool", "--module", ClientModulePath(), "--read-object",
                           "--type", "pubkey", "--id", hex, "-o", P("byid.pub.der")});
  ASSERT_EQ(read.exitCode, 0) << read.out << read.err;
  // pkcs11-tool writes DER, while p256.pub is PEM written by openssl pkey. Passing the result
  // through the same command makes the two texts comparable byte for byte.
  auto pem = RunProgram({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", P("byid.pub.der")});
  ASSERT_TRUE(pem.ok());
  EXPECT_EQ(pem->out, Read(*dir_ / "p256.pub"));
}

// Raw clients of the gate: a connection is served when the version
// exchange answers, refused when the server closes it unanswered.
base::UniqueFd Dial(const std::filesystem::path& sock) {
  // A successful connect does not mean that the server accepted: the kernel completes it while the
  // client sits in the listener's queue. Whether a client is served shows in Exchange.
  auto fd = base::DialUnix(sock.string());
  EXPECT_TRUE(fd.ok());
  return fd.ok() ? std::move(*fd) : base::UniqueFd();
}
// Sends the version byte and waits for the answer: true when answered.
bool Exchange(const base::UniqueFd& fd) {
  uint8_t v = 0;
  // MSG_NOSIGNAL turns a send to a closed peer into an error return; otherwise SIGPIPE would end
  // the test program.
  if (::send(fd.get(), &v, 1, MSG_NOSIGNAL) != 1) return false;
  // The read gives up after five seconds, so false stands for closed as well as for no answer in
  // that time. The option stays on the socket and also bounds later reads by the same client.
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return ::read(fd.get(), &v, 1) == 1;
}

TEST_F(Pkcs11ServerTest, HoldsUntilReadyThenServesTheQueuedClient) {
  base::Event ready;
  auto log = std::make_shared<CaptureHandler>();
  Running r(StandardAgent(), *dir_ / "hold.sock",
            {WithLogger(slog::Logger(log)), WithReadyGate(ready, 0s)});
  // A real client connects while the gate is shut and waits in the queue.
  auto client = std::async(std::launch::async, [&] {
    // The whole listing runs as one process against a server that has not begun to accept; the
    // tool itself knows nothing of the gate and just waits for its reply.
    return Client(r, {"pkcs11-tool", "--module", ClientModulePath(), "-L"});
  });
  // Still waiting after 400 ms means held rather than refused. The gate was made with a limit of
  // 0s, which stands for no limit, so no time-out can interfere.
  EXPECT_EQ(client.wait_for(400ms), std::future_status::timeout);
  ready.Set();
  Output o = client.get();
  EXPECT_EQ(o.exitCode, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("Endpoints"));
  EXPECT_NE(log->find("holding connections until endpoints are initialized"), nullptr);
  EXPECT_NE(log->find("endpoints initialized; accepting connections"), nullptr);
  // With no limit the server must not have passed through its refusing state on the way.
  EXPECT_EQ(log->find("endpoints are still not initialized; refusing connections rather than "
                      "holding them"),
            nullptr);
}

TEST_F(Pkcs11ServerTest, RefusesAfterTheLimitAndServesOnceReady) {
  base::Event ready;
  auto log = std::make_shared<CaptureHandler>();
  Running r(StandardAgent(), *dir_ / "refuse.sock",
            {WithLogger(slog::Logger(log)), WithReadyGate(ready, 150ms)});
  auto queued = Dial(*dir_ / "refuse.sock");  // held, then closed at the limit
  // Blocks until the server closes the connection at the 150 ms limit; the client was in the queue
  // from before that moment.
  EXPECT_FALSE(Exchange(queued));
  // The record has to be written before the queued client is closed for this lookup to find it.
  // The level is checked before the next find, which reuses the same storage.
  auto* e = log->find("endpoints are still not initialized; refusing connections rather than "
                      "holding them");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->level, slog::LevelError);
  // Connected after the limit, so it is closed on arrival without being held.
  auto late = Dial(*dir_ / "refuse.sock");
  EXPECT_FALSE(Exchange(late));
  EXPECT_NE(log->find("refusing connection: endpoints are not initialized"), nullptr);
  ready.Set();
  // The server must still be accepting after it began to refuse: setting the event is enough,
  // without a restart.
  auto served = Dial(*dir_ / "refuse.sock");
  EXPECT_TRUE(Exchange(served));
}

TEST_F(Pkcs11ServerTest, ShutdownWhileHoldingDrainsAndCounts) {
  base::Event ready;
  auto log = std::make_shared<CaptureHandler>();
  auto r = std::make_unique<Running>(StandardAgent(), *dir_ / "drain.sock",
                                     std::vector<Option>{WithLogger(slog::Logger(log)),
                                                         WithReadyGate(ready, 0s)});
  auto a = Dial(*dir_ / "drain.sock");
  auto b = Dial(*dir_ / "drain.sock");
  // Leaves the serving thread time to start holding, so that Stop meets a server waiting at the
  // gate with two clients queued.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r->Stop(), base::Canceled);
  auto* e = log->find("closing PKCS#11 connections queued behind endpoints that never initialized");
  ASSERT_NE(e, nullptr);
  // Attribute values are captured as text, hence the string. The server counts clients it never
  // served, so the number comes from emptying the queue at shutdown.
  EXPECT_EQ(e->attrs.at("connections"), "2");
  EXPECT_FALSE(Exchange(a));
  EXPECT_FALSE(Exchange(b));
}

TEST_F(Pkcs11ServerTest, ServeEndsOpenConnections) {
  auto r = std::make_unique<Running>(StandardAgent(), *dir_ / "end.sock",
                                     std::vector<Option>{WithLogger({})});
  auto fd = Dial(*dir_ / "end.sock");
  // The answer proves that a connection thread exists; it then waits for a frame that does not
  // come, and Stop has to end that wait.
  ASSERT_TRUE(Exchange(fd));  // served and now idle
  EXPECT_EQ(r->Stop(), base::Canceled);  // returns although the client stays
  uint8_t byte;
  // Zero is the end of the stream. A connection left open would give -1 after the receive time-out
  // that Exchange set.
  EXPECT_EQ(::read(fd.get(), &byte, 1), 0);  // the server's side is shut
}

// A p11-kit client of raw frames on a connection of its own.
class RawClient {
 public:
  // Connects at once, but Hello must come before the first Call, as the version byte goes ahead of
  // the frames.
  explicit RawClient(const std::filesystem::path& sock) : fd_(Dial(sock)) {}
  bool Hello() { return Exchange(fd_); }
  int fd() const { return fd_.get(); }
  // The reply to one call; none when the connection ended.
  std::optional<p11kit::testing::ParsedFrame> Call(uint32_t call, std::string_view sig,
                                                   const p11kit::testing::Args& args) {
    // Call ids start at 1 and go up by one. A call waits for its reply before returning, so there
    // is one request at a time on a connection.
    p11kit::Bytes f = p11kit::testing::Frame(++id_, call, sig, args.bytes());
    if (::send(fd_.get(), f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size()))
      return std::nullopt;
    // A reply starts with a 12-byte header of three big-endian words; the second and third are the
    // lengths of the two parts that follow it.
    p11kit::Bytes all(12);
    if (!readAll(all.data(), 12)) return std::nullopt;
    auto word = [&](size_t at) {
      // The bytes are widened to unsigned before shifting, because a byte of 0x80 or more shifted
      // by 24 would not fit a signed int.
      return uint32_t{all[at]} << 24 | uint32_t{all[at + 1]} << 16 | uint32_t{all[at + 2]} << 8 |
             all[at + 3];
    };
    // Added as size_t, so two large lengths do not wrap around at 32 bits.
    size_t rest = size_t{word(4)} + word(8);
    all.resize(12 + rest);
    if (!readAll(all.data() + 12, rest)) return std::nullopt;
    auto frames = p11kit::testing::ParseFrames(all);
    if (frames.size() != 1) return std::nullopt;
    return std::move(frames[0]);
  }

 private:
  // A stream socket may hand over fewer bytes than asked, so it reads on until n have arrived. End
  // of stream, an error and the time-out left by Hello all give false.
  bool readAll(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd_.get(), p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  base::UniqueFd fd_;
  uint32_t id_ = 0;
};

// What a connection logs goes through the provider's logger: a refused
// call at debug level, a client that leaves after its last call without a
// record of failure, and an endpoint without a key once per configuration.
TEST_F(Pkcs11ServerTest, ConnectionsLogThroughTheLoggerAndWarnOncePerConfiguration) {
  auto agent = StandardAgent();
  auto log = std::make_shared<CaptureHandler>();
  const auto sock = *dir_ / "logs.sock";
  Running r(agent, sock, {WithLogger(slog::Logger(log))});
  const auto count = [&](std::string_view msg, slog::Level level) {
    int n = 0;
    // The comparison yields 0 or 1 for each entry, so n adds up those that match in both message
    // and level.
    for (const auto& e : log->entries()) n += e.msg == msg && e.level == level;
    return n;
  };
  const auto session = [&](RawClient& c) {
    EXPECT_TRUE(c.Hello());
    auto open = c.Call(p11kit::kC_OpenSession, "uu", p11kit::testing::Args().u(1).u(4));
    EXPECT_TRUE(open.has_value());
  };
  // The base of the P-256 endpoint with 2 in the low bits, the handle of its private key.
  const uint64_t p256Key = 0x2222222222223330 | 2;
  // Three connections, because the records about skipped endpoints must differ between the first
  // and the later ones. Each client leaves at the end of its pass.
  for (int i = 0; i < 3; ++i) {
    RawClient c(sock);
    session(c);
    // An RSA mechanism on the P-256 key: the key type does not fit.
    auto init = c.Call(p11kit::kC_SignInit, "uMu",
                       p11kit::testing::Args().u(1).u32(p11kit::CKM_RSA_PKCS).u32(0xFFFFFFFF).u(p256Key));
    ASSERT_TRUE(init.has_value());
    // A failed call is answered with call number 0 and the error code as its argument, not with
    // the number of the call.
    EXPECT_EQ(init->call, 0u);
    uint64_t code = 0;
    EXPECT_TRUE(init->args.uint64(code));
    EXPECT_EQ(code, p11kit::CKR_KEY_TYPE_INCONSISTENT);
  }
  const auto settle = [&](int closed) {
    // The closing record is written by the connection's own thread after the client has gone, so
    // the test polls, for up to 500 times 10 ms. Running out of time is not reported here; the
    // counts checked afterwards show it.
    for (int i = 0; i < 500 && count("client connection closed", slog::LevelDebug) < closed; ++i)
      std::this_thread::sleep_for(10ms);
  };
  settle(3);
  EXPECT_EQ(count("PKCS#11 call failed", slog::LevelDebug), 3);
  const auto* failed = log->find("PKCS#11 call failed");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->attrs.at("call"), "C_SignInit");
  EXPECT_THAT(failed->attrs.at("error"), HasSubstr("CKR_KEY_TYPE_INCONSISTENT"));
  // A client that hangs up between two calls has ended normally, and so has one whose call was
  // refused.
  EXPECT_EQ(log->find("failed handling connection"), nullptr);
  const std::string noSigner = "will not generate object for endpoint without signer";
  const std::string noLeaf = "will not generate object for endpoint without x509 certificate";
  // Three connections built their objects: the first one warns and the other two repeat the
  // message at debug level, 1 + 2 records in all.
  EXPECT_EQ(count(noSigner, slog::LevelWarn), 1);
  EXPECT_EQ(count(noSigner, slog::LevelDebug), 2);
  EXPECT_EQ(count(noLeaf, slog::LevelWarn), 1);

  // A new configuration: told once more.
  agent->NewConfiguration();
  {
    // Opening a session is what makes the provider build the objects, and with them the messages
    // about skipped endpoints; a hello alone would not be enough.
    RawClient c(sock);
    session(c);
  }
  // The count runs from the start of the test, so the fourth connection is waited for, not one
  // more.
  settle(4);
  EXPECT_EQ(count(noSigner, slog::LevelWarn), 2);
  EXPECT_EQ(count(noLeaf, slog::LevelWarn), 2);
}

// r and s of a PKCS#11 ECDSA signature as the DER that OpenSSL verifies.
p11kit::Bytes DERSignature(std::span<const uint8_t> raw) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The first half is r and the second s, each padded to the size of the curve: 32 bytes each for
  // the 64 of P-256.
  size_t n = raw.size() / 2;
  // ECDSA_SIG_set0 takes over both numbers, so they are freed together with sig and must not be
  // freed separately.
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), static_cast<int>(n), nullptr),
                 BN_bin2bn(raw.data() + n, static_cast<int>(n), nullptr));
  // A null pointer tells i2d_ECDSA_SIG to allocate the buffer, which is why it goes back through
  // OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig, &der);
  // The length is negative on failure; it is raised to 0, so the result is then empty and the
  // verification of it fails.
  p11kit::Bytes out(der, der + std::max(len, 0));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

// Several connections sign with the same two keys at once, a P-256 key with
// CKM_ECDSA and an RSA key with CKM_RSA_PKCS; OpenSSL verifies every
// signature against the key's public half.
TEST_F(Pkcs11ServerTest, ConnectionsSignWithSharedKeysAtOnceAndEverySignatureVerifies) {
  auto agent = std::make_shared<FakeAgent>();
  const std::string ecID = "22222222-2222-3333-4444-555555555555",
                    rsaID = "11111111-2222-3333-4444-555555555555";
  agent->endpoints = {{"root", Endpoint(ecID, "ec", "p256", "p256", {"intA"})},
                      {"root", Endpoint(rsaID, "rsa", "rsa", "rsa", {"intA"})}};
  Running r(agent, *dir_ / "parallel.sock", {WithLogger({})});
  const keys::PublicKey ecPub = Key("p256")->Public(), rsaPub = Key("rsa")->Public();
  const std::string prefix("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20",
                           19);
  constexpr int kConnections = 8, kSigns = 40;
  std::atomic<int> verified{0};
  // One element per thread, sized before the threads start, so no lock is needed. EXPECT on the
  // results runs in the test's own thread after the joins.
  std::vector<std::string> failures(kConnections);
  std::vector<std::thread> threads;
  for (int t = 0; t < kConnections; ++t) {
    threads.emplace_back([&, t] {
      // Odd connections use the RSA key and even ones the P-256 key, so four connections share
      // each key.
      bool rsa = t % 2 == 1;
      RawClient c(*dir_ / "parallel.sock");
      if (!c.Hello()) {
        failures[t] = "no version exchange";
        return;
      }
      auto open = c.Call(p11kit::kC_OpenSession, "uu", p11kit::testing::Args().u(1).u(4));
      uint64_t session = 0;
      if (!open || open->call != p11kit::kC_OpenSession || !open->args.uint64(session)) {
        failures[t] = "no session";
        return;
      }
      // The handle is worked out from the endpoint's id instead of searched for: base with 2 in
      // the low bits for the private key. The ids do not share their first half, so no other base
      // is chosen for them.
      uint64_t key = *EndpointBaseID(rsa ? rsaID : ecID) | 2;
      auto init = c.Call(p11kit::kC_SignInit, "uMu",
                         p11kit::testing::Args()
                             .u(session)
                             .u32(rsa ? p11kit::CKM_RSA_PKCS : p11kit::CKM_ECDSA)
                             .u32(0xFFFFFFFF)
                             .u(key));
      if (!init || init->call != p11kit::kC_SignInit) {
        failures[t] = "no sign set-up";
        return;
      }
      for (int i = 0; i < kSigns; ++i) {
        p11kit::Bytes digest(32);
        // The cast keeps the low 8 bits: connection 2, round 0 starts at 262 - 256 = 6. Within one
        // connection each round starts at a different byte, so an old signature sent again does
        // not verify.
        for (size_t j = 0; j < digest.size(); ++j) digest[j] = static_cast<uint8_t>(t * 131 + i * 7 + j);
        p11kit::Bytes input = digest;
        // The prefix goes into a copy, because the verification below needs the bare 32-byte
        // digest.
        if (rsa) input.insert(input.begin(), prefix.begin(), prefix.end());
        auto reply = c.Call(p11kit::kC_Sign, "uayfy",
                            p11kit::testing::Args().u(session).ay(input).u32(512));
        uint8_t marker = 0;
        p11kit::Bytes sig;
        bool has = false;
        // The order of the tests matters: a missing reply must not be dereferenced, an error reply
        // has another call number, and the marker byte comes before the signature in the
        // arguments.
        if (!reply || reply->call != p11kit::kC_Sign || !reply->args.byte(marker) ||
            !reply->args.byteArray(sig, has)) {
          failures[t] = base::Sprintf("sign %d: no signature", i);
          return;
        }
        // The RSA check names SHA-256 because its encoding is part of what was signed. The ECDSA
        // check names no hash, as the digest was signed as it stood, and needs the raw signature
        // turned into DER.
        base::Error err = rsa ? rsaPub.Verify(digest, sig, {.hash = keys::Hash::kSHA256})
                              : ecPub.Verify(digest, DERSignature(sig), {.hash = keys::Hash::kNone});
        if (err) {
          failures[t] = base::Sprintf("sign %d: %v", i, err);
          return;
        }
        ++verified;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kConnections; ++t) EXPECT_EQ(failures[t], "") << "connection " << t;
  // 8 connections with 40 signatures each make 320. This also catches a thread that stopped early
  // without leaving a message.
  EXPECT_EQ(verified.load(), kConnections * kSigns);
}

// p11-kit's own client module in several processes at once: pkcs11-tool
// clients, each on its connection signing digests of its own in turn with
// the P-256 and the RSA key they all share; OpenSSL verifies every
// signature against its digest, so that one handed to the wrong connection
// fails as well.
TEST_F(Pkcs11ServerTest, RealClientsSignAtOnceWithSharedKeysAndEverySignatureVerifies) {
  Running r(StandardAgent(), *dir_ / "realparallel.sock", {WithLogger({})});
  struct Key {
    std::string mech, pub, id;
  } keys[] = {{"ECDSA", "p256.pub", ""}, {"RSA-PKCS", "rsa.pub", ""}};
  for (auto& k : keys) {
    // Both leaves have a key identifier, which selects the key for pkcs11-tool as it did in the
    // single-client test.
    auto leaf = Cert(k.pub.substr(0, k.pub.size() - 4));
    k.id = base::Hex(leaf->SubjectKeyId.value());
  }
  const std::string prefix("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20",
                           19);
  constexpr int kClients = 6, kRounds = 4;
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRounds; ++i) {
        // Each client changes keys from round to round, and neighbouring clients start with
        // different ones, so in any one round number three clients use each key.
        const Key& k = keys[(c + i) % 2];
        // Client and round are both in the file name, since all clients write to the same folder
        // at the same time.
        std::string name = base::Sprintf("parallel-%d-%d", c, i);
        std::string digest(32, '\0');
        // The 24 combinations of client and round start at 24 different bytes modulo 256, so no
        // two digests are equal and a signature that went to the wrong client cannot verify.
        for (size_t j = 0; j < digest.size(); ++j) digest[j] = static_cast<char>(c * 53 + i * 17 + j);
        std::ofstream(*dir_ / (name + ".digest"), std::ios::binary) << digest;
        // Two files for one digest: this is what the token signs, with the prefix for RSA, while
        // the .digest file is what openssl verifies against.
        std::ofstream(*dir_ / (name + ".in"), std::ios::binary)
            << (k.mech == "ECDSA" ? digest : prefix + digest);
        Output o = Client(r, {"pkcs11-tool", "--module", ClientModulePath(), "--sign", "--slot", "1",
                              "--id", k.id, "-m", k.mech, "-i", P(name + ".in"), "-o",
                              P(name + ".sig"), "--signature-format", "openssl"});
        if (o.exitCode != 0) {
          failures[c] = base::Sprintf("round %d: %s%s", i, o.out, o.err);
          return;
        }
        std::vector<std::string> verify = {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey",
                                           P(k.pub), "-in", P(name + ".digest"), "-sigfile",
                                           P(name + ".sig")};
        if (k.mech != "ECDSA") verify.insert(verify.end(), {"-pkeyopt", "digest:sha256"});
        auto v = RunProgram(verify);
        // The exit code is read just when the program could be run; a failure of either kind ends
        // this client and keeps its round and key for the message.
        if (!v.ok() || v->exitCode != 0) {
          failures[c] = base::Sprintf("round %d (%s): %s", i, k.mech,
                                      v.ok() ? v->out + v->err : v.error().Message());
          return;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
}

// A client that sends half a frame header and then nothing is dropped
// after the frame time-out; one that stays idle between frames is not.
TEST_F(Pkcs11ServerTest, AHalfFrameIsClosedAfterTheLimitAndAnIdleClientStays) {
  auto log = std::make_shared<CaptureHandler>();
  connserve::Limits limits;
  // Shortened so the test need not wait for the default; the other limits keep theirs.
  limits.frameTimeout = 300ms;
  Running r(StandardAgent(), *dir_ / "half.sock", {WithLogger(slog::Logger(log)), WithLimits(limits)});
  // Both clients are on the same server at once, so the limit has to be kept per connection.
  RawClient idle(*dir_ / "half.sock"), half(*dir_ / "half.sock");
  ASSERT_TRUE(idle.Hello());
  ASSERT_TRUE(half.Hello());
  // Six bytes, half of the 12-byte header, so the server has begun a frame whose length it does
  // not know yet.
  const uint8_t part[6] = {0, 0, 0, 1, 0, 0};
  ASSERT_EQ(::send(half.fd(), part, sizeof part, MSG_NOSIGNAL), 6);
  auto start = std::chrono::steady_clock::now();
  uint8_t byte = 0;
  // A return of 0 is the server's close. Had it kept the connection, the read would end with -1 at
  // the five-second time-out set by Hello.
  EXPECT_EQ(::read(half.fd(), &byte, 1), 0) << "the server closes the half frame's connection";
  auto took = std::chrono::steady_clock::now() - start;
  // Checked against 250 ms, not 300, because the server starts counting when the bytes arrive,
  // which can be before the test reads its clock.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  std::this_thread::sleep_for(300ms);  // past the limit, between frames
  // By now the idle client has been silent for about twice the limit. It had no frame under way,
  // so its next call must still be answered.
  auto info = idle.Call(p11kit::kC_GetInfo, "", p11kit::testing::Args());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->call, p11kit::kC_GetInfo);
  const auto* e = log->find("failed handling connection");
  ASSERT_NE(e, nullptr);
  EXPECT_THAT(e->attrs.at("error"), HasSubstr("stopped sending inside a frame"));
}

// A client that connects and leaves is a debug record and costs no
// objects; neither does one that says hello and lists the slots. The
// objects are built at the first session, once per connection, and the
// connections' records stay within the caller's budget.
TEST_F(Pkcs11ServerTest, AConnectLoopWritesOnlyDebugRecordsAndBuildsNoObjects) {
  auto agent = StandardAgent();
  auto log = std::make_shared<CaptureHandler>();
  const auto sock = *dir_ / "loop.sock";
  const int loops = 300;
  {
    Running r(agent, sock, {WithLogger(slog::Logger(log))});
    // The returned descriptor is a temporary, closed at the end of the statement, so each client
    // leaves without having sent its version byte.
    for (int i = 0; i < loops; ++i) Dial(sock);  // closed at once
    RawClient hello(sock);
    ASSERT_TRUE(hello.Hello());
    auto list = hello.Call(p11kit::kC_GetSlotList, "yfu", p11kit::testing::Args().y(0).u32(5));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->call, p11kit::kC_GetSlotList);
    // listings counts how often the agent was asked for its endpoints. Listing the slots must be
    // answered without that, from what is known before any objects exist.
    EXPECT_EQ(agent->listings, 0);
    // Three sessions over both slots, the first slot twice: the objects built for the first
    // session have to serve the others.
    for (uint64_t slot : {1, 2, 1}) {
      auto open = hello.Call(p11kit::kC_OpenSession, "uu", p11kit::testing::Args().u(slot).u(4));
      ASSERT_TRUE(open.has_value());
      EXPECT_EQ(open->call, p11kit::kC_OpenSession);
    }
    EXPECT_EQ(agent->listings, 1);
    // Ends the connections and joins them; the closing brace then destroys the provider, and the
    // summary of suppressed records is looked for after that.
    r.Stop();
  }
  // The provider is gone, and its budget wrote the summary it owed.
  int connected = 0, summaries = 0;
  for (const auto& e : log->entries()) {
    if (e.msg == "caller records suppressed") {
      ++summaries;
      // The records are charged to the uid of the connecting client, which is the test's own.
      EXPECT_EQ(e.attrs.at("uid"), std::to_string(getuid()));
      continue;
    }
    EXPECT_LT(e.level, slog::LevelError) << e.msg;
    if (e.msg == "client connected" || e.msg == "client connection closed" ||
        e.msg == "failed handling connection") {
      EXPECT_EQ(e.level, slog::LevelDebug) << e.msg;
    }
    if (e.msg == "client connected") ++connected;
    if (e.msg == "failed handling connection") {
      EXPECT_THAT(e.attrs.at("error"), HasSubstr("reading protocol version: EOF"));
    }
  }
  // The exact number is not known: 300 clients log more than one caller's budget allows, and the
  // rest are suppressed.
  EXPECT_GT(connected, 0);
  // The budget's records and the one summary line are all that a single uid may cause.
  EXPECT_LE(log->entries().size(), size_t(logware::CallerBudget::kRecords) + 1);
  EXPECT_EQ(summaries, 1);
}

// fork+setuid clients: each child opens n connections as uid, writes one
// byte per connection ('1' answered, '0' closed unanswered) and holds
// them until the parent closes its pipe.
struct UidClients {
  // pid stays -1 and the descriptors too when the pipes cannot be made, and the destructor then
  // has nothing to close or wait for.
  pid_t pid = -1;
  int results = -1, release = -1;

  // The address is filled in before the fork. This process has server threads, so the child keeps
  // to plain system calls after it and leaves through _exit.
  UidClients(const std::filesystem::path& sock, uid_t uid, int n) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds, and the structure was zeroed, so the path
    // is terminated in any case; a longer one would be cut.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    // out carries the child's results to the parent. in carries no data: its closing is the signal
    // to leave.
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      ::close(in[1]);
      // The group has to change first, since a process that has given up root may no longer set
      // its gid.
      if (::setgid(65534) != 0 || ::setuid(uid) != 0) ::_exit(3);
      for (int i = 0; i < n; ++i) {
        // The descriptor is left open on purpose: each connection keeps its place at the server
        // until the child exits.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t v = 0;
        // A connect that succeeds proves nothing about being accepted, so the answer to the
        // version byte decides between '1' and '0'.
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::send(fd, &v, 1, MSG_NOSIGNAL) == 1 && ::read(fd, &v, 1) == 1;
        char c = ok ? '1' : '0';
        if (::write(out[1], &c, 1) != 1) ::_exit(4);
      }
      char c;
      // Blocks until every write end of the pipe is closed, then read returns 0.
      while (::read(in[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(out[1]);
    ::close(in[0]);
    results = out[0];
    release = in[1];
  }
  std::string Results(int n) {
    // Results that do not arrive stay '?', so a child that died early shows in the comparison and
    // does not look like a refusal.
    std::string s(static_cast<size_t>(n), '?');
    size_t got = 0;
    while (got < s.size()) {
      // The child writes one byte at a time, so a read may return fewer than asked. It blocks
      // while the child is still connecting.
      ssize_t r = ::read(results, s.data() + got, s.size() - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return s;
  }
  ~UidClients() {
    // Must come before waitpid, as the child leaves only when this pipe closes. A later UidClients
    // child inherits a copy of this write end, so an earlier one can end just after the later one
    // has: objects destroyed in reverse order of their making keep to that.
    if (release >= 0) ::close(release);
    if (results >= 0) ::close(results);
    int st = 0;
    if (pid > 0) ::waitpid(pid, &st, 0);
  }
};

TEST_F(Pkcs11ServerTest, ConnectionsAreBoundedPerUidAndTheAgentKeepsAReserve) {
  auto log = std::make_shared<CaptureHandler>();
  connserve::Limits limits;
  // Five places, two of them reserved for root and the agent's uid, leave three for other users,
  // of which one uid may hold two.
  limits.total = 5;
  limits.perUID = 2;
  limits.reserve = 2;
  Running r(StandardAgent(), *dir_ / "bound.sock", {WithLogger(slog::Logger(log)), WithLimits(limits)});
  UidClients first(*dir_ / "bound.sock", 65534, 3);
  // The two accepted connections stay open in the child, so they go on counting in the steps
  // below.
  EXPECT_EQ(first.Results(3), "110") << "the third connection of one uid is refused";
  UidClients second(*dir_ / "bound.sock", 65533, 2);
  // The third and last unreserved place goes to this uid; its second connection is refused
  // although the uid holds just one.
  EXPECT_EQ(second.Results(2), "10") << "another uid is served until others fill their share";
  // root (the agent's own uid here) still gets the reserve.
  RawClient own1(*dir_ / "bound.sock"), own2(*dir_ / "bound.sock"), own3(*dir_ / "bound.sock");
  // With three places taken by others, two are left, and both come from the reserve.
  EXPECT_TRUE(own1.Hello());
  EXPECT_TRUE(own2.Hello());
  EXPECT_FALSE(own3.Hello()) << "all five places are taken";
  // Three refusals within a second: one line for the first; the others are
  // counted into the next line, a second later.
  int lines = 0;
  // Refused so far are the third client of the first uid, the second of the other uid and own3.
  // The one line written at once belongs to the first of them, hence its uid and the count of 1.
  for (const auto& e : log->entries()) {
    if (e.msg != "refusing connection: too many connections") continue;
    ++lines;
    EXPECT_EQ(e.level, slog::LevelWarn);
    EXPECT_EQ(e.attrs.at("uid"), "65534");
    EXPECT_EQ(e.attrs.at("refused"), "1");
  }
  EXPECT_EQ(lines, 1);
  // Just over the one-second interval, so the next refusal may write a line again.
  std::this_thread::sleep_for(1100ms);
  RawClient own4(*dir_ / "bound.sock");
  EXPECT_FALSE(own4.Hello());
  std::vector<std::string> refused;
  for (const auto& e : log->entries())
    if (e.msg == "refusing connection: too many connections") refused.push_back(e.attrs.at("refused"));
  // The second line counts 3: the two refusals held back earlier and own4 itself.
  EXPECT_EQ(refused, (std::vector<std::string>{"1", "3"}));
}

// The server of the descriptor test, in a process of its own under a
// descriptor limit that its clients exceed; logs go to standard error.
const bool kDescriptorLimitChild = connserve::testing::ChildMain(
    "KLEV_PKCS11_DESCRIPTOR_CHILD", [](const base::Context& ctx, const std::string& sock) {
      // Descriptor 2 is the child's standard error, from which the parent test reads the records
      // it waits for.
      slog::Logger log(std::make_shared<slog::TextHandler>(std::make_shared<slog::FdWriter>(2),
                                                           slog::TextHandlerOptions{}));
      // An agent without endpoints is enough, since the clients do no more than exchange the
      // version byte.
      Provider p(std::make_shared<FakeAgent>(), {WithLogger(log)});
      return p.Listen(ctx, sock);
    });

TEST_F(Pkcs11ServerTest, MoreClientsThanDescriptorsAreRefusedPastTheBudgetAndTheServerGoesOn) {
  std::string sock = (*dir_ / "fds.sock").string();
  connserve::testing::LimitedServer server("KLEV_PKCS11_DESCRIPTOR_CHILD", sock);
  ASSERT_TRUE(server.Started());
  // Far more clients than the server has descriptors for: past the
  // descriptors it keeps for its own work each is accepted and closed.
  std::vector<base::UniqueFd> many;
  // Twenty more than the child's descriptor limit, so the limit is exceeded even if every
  // descriptor could be a connection.
  for (int i = 0; i < connserve::testing::kChildDescriptors + 20; ++i) {
    many.push_back(Dial(sock));
    uint8_t v = 0;
    (void)::send(many.back().get(), &v, 1, MSG_NOSIGNAL);
  }
  // Waits for the record rather than sleeping, because the server works through the queued clients
  // at its own pace.
  EXPECT_TRUE(server.WaitLog("refusing connection: too many connections", std::chrono::seconds(60)));
  EXPECT_TRUE(server.Running());
  many.clear();  // their connections end and give their places back
  // as the server's threads see them close.
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The client is a temporary and closes after each try, so failed attempts do not use up the
    // places being waited for. The loop pauses 100 ms between at most 50 tries.
    served = Exchange(Dial(sock));
  }
  EXPECT_TRUE(served) << "a new client is served once places are free";
  EXPECT_TRUE(server.Running());
  std::string logs;
  EXPECT_TRUE(server.Finish(logs)) << logs;
  EXPECT_THAT(logs, Not(HasSubstr("pausing accepting connections"))) << "never out of descriptors";
}

TEST_F(Pkcs11ServerTest, ListenReturnsTheSocketError) {
  Provider p(StandardAgent(), {WithLogger({})});
  // The parent folder does not exist, so the socket cannot be bound. The background context does
  // not end by itself, so a Listen that carried on after the failure would hang here rather than
  // return.
  base::Error err = p.Listen(base::Background(), (*dir_ / "missing" / "x.sock").string());
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace klev::pkcs11server
