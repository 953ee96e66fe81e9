#include "pkg/endpoint/endpoint.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>

#include "base/file.h"
#include "crypto/pemutil/pemutil.h"
#include "pkg/klev/klev.h"
#include "pkg/endpoint/testing_test.h"
#include "testing/cpp/doubles.h"

namespace klev::endpoint {
namespace {

using namespace testing;  // NOLINT

::corvane::CertificateAuthority CA(std::string url) {
  ::corvane::CertificateAuthority ca;
  ca.set_id("ca-1");
  ca.set_url(std::move(url));
  return ca;
}

::corvane::Endpoint X509Endpoint(std::string name, ::corvane::KeyProtection protection,
                                 std::string pubFile = "") {
  ::corvane::Endpoint ep;
  ep.set_id("9f2c1a7e-aaaa-bbbb-cccc-000000000001");
  ep.set_name(std::move(name));
  ep.set_kind(::corvane::DEVICE);
  ep.set_provisioner("devices");
  ep.mutable_certificate_info()->set_type(::corvane::X509);
  ep.mutable_key_info()->set_protection(protection);
  ep.mutable_key_info()->set_pub_file(std::move(pubFile));
  ep.mutable_key_info()->set_type(::corvane::ECDSA_P256);
  ep.mutable_x509_certificate()->set_common_name("web.example");
  ep.mutable_x509_certificate()->add_sans("web.example");
  return ep;
}

::corvane::Endpoint SSHEndpoint(std::string name, ::corvane::CertType type,
                                ::corvane::KeyProtection protection, std::string pubFile = "") {
  ::corvane::Endpoint ep;
  ep.set_id("1b2c3d4e-0000-1111-2222-333333333333");
  ep.set_name(std::move(name));
  ep.set_provisioner("ssh-prov");
  ep.mutable_certificate_info()->set_type(type);
  ep.mutable_key_info()->set_protection(protection);
  ep.mutable_key_info()->set_pub_file(std::move(pubFile));
  ep.mutable_key_info()->set_type(::corvane::ECDSA_P256);
  ep.mutable_ssh_certificate()->set_key_id("host.example");
  ep.mutable_ssh_certificate()->add_principals("host.example");
  ep.mutable_key_attestation_authority()->set_id("ka-1");
  ep.mutable_key_attestation_authority()->set_provisioner("ka-prov");
  return ep;
}

class NewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(SetDefaultPath((dir_ / "certificates").string()));
    // A request made by openssl with SHA-256 and one with SHA-1.
    for (const char* digest : {"sha256", "sha1"}) {
      auto r = Cmd({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                    (dir_ / (std::string(digest) + ".key")).string(), "-out",
                    (dir_ / (std::string(digest) + ".csr")).string(), "-subj", "/CN=web.example",
                    std::string("-") + digest});
      ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // The SHA-256 request with a flipped bit in its signature.
    auto der = Cmd({"openssl", "req", "-in", (dir_ / "sha256.csr").string(), "-outform", "DER"});
    ASSERT_EQ(der.exitCode, 0);
    std::string bytes = der.out;
    bytes[bytes.size() - 3] ^= 0x01;
    WriteText(dir_ / "bad.csr",
              x509::EncodePEM("CERTIFICATE REQUEST",
                              std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    auto ssh = Cmd({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "me@host", "-f",
                    (dir_ / "id").string()});
    ASSERT_EQ(ssh.exitCode, 0) << ssh.err;
  }

  std::string P(const std::string& name) const { return (dir_ / name).string(); }

  TempDir dir_;
  CapturedLog log_;
};

TEST_F(NewTest, ConstructionRules) {
  auto endpointAtt = std::make_shared<MemoryEndpointAttester>();
  auto plainAtt = std::make_shared<PlainAttester>();
  auto ca = CA("https://ca.example:9443");
  auto ka = CA("https://ka.example:8443/1.0");
  auto httpKA = CA("http://ka.example");

  struct Case {
    std::string name;
    ::corvane::Endpoint ep;
    ::corvane::CertificateAuthority ca;
    bool noCA = false;
    const ::corvane::CertificateAuthority* ka = nullptr;
    std::shared_ptr<attester::Attester> att;
    std::string wantErr;  // prefix of the error; empty: success
    std::string wantAudience;
    bool wantACME = false;
  };
  std::vector<Case> cases = {
      {.name = "scheme in capitals",
       .ep = X509Endpoint("web", ::corvane::NONE, P("sha256.csr")),
       .ca = CA("HTTPS://ca.example:9443"),
       .wantAudience = "https://ca.example:9443/1.0/sign#x5c/devices"},
      {.name = "http",
       .ep = X509Endpoint("web", ::corvane::NONE, P("sha256.csr")),
       .ca = CA("http://ca.example:9443"),
       .wantErr = "error parsing \"http://ca.example:9443\": scheme is not https"},
      {.name = "path prefix and query dropped from the audience",
       .ep = X509Endpoint("web", ::corvane::NONE, P("sha256.csr")),
       .ca = CA("https://ca.example:9443/tenant/a?x=1"),
       .wantAudience = "https://ca.example:9443/1.0/sign#x5c/devices"},
      {.name = "no CA",
       .ep = X509Endpoint("web", ::corvane::NONE, P("sha256.csr")),
       .noCA = true,
       .wantErr = "error validating endpoint: certificate authority cannot be empty"},
      {.name = "attested SSH without key-attestation CA",
       .ep = [] {
         auto e = SSHEndpoint("ssh", ::corvane::SSH_HOST, ::corvane::HARDWARE_ATTESTED);
         e.clear_ssh_certificate();  // the KA check comes first
         return e;
       }(),
       .ca = ca,
       .att = endpointAtt,
       .wantErr = "error validating endpoint: keyAttestationAuthority cannot be empty"},
      {.name = "attested SSH with an http key-attestation CA",
       .ep = SSHEndpoint("ssh", ::corvane::SSH_HOST, ::corvane::HARDWARE_ATTESTED),
       .ca = ca,
       .ka = &httpKA,
       .att = endpointAtt,
       .wantErr = "error parsing \"http://ka.example\": scheme is not https"},
      {.name = "attested SSH gets a token builder and an ACME client",
       .ep = SSHEndpoint("ssh", ::corvane::SSH_USER, ::corvane::HARDWARE_ATTESTED),
       .ca = CA("https://ca.example:9443/prefix"),
       .ka = &ka,
       .att = endpointAtt,
       .wantAudience = "https://ca.example:9443/1.0/ssh/sign#x5c/ssh-prov",
       .wantACME = true},
      {.name = "protection 5 takes the token path",
       .ep = X509Endpoint("web", ::corvane::HARDWARE_ATTESTED_WITH_FALLBACK, P("sha256.csr")),
       .ca = ca,
       .att = plainAtt,
       .wantAudience = "https://ca.example:9443/1.0/sign#x5c/devices"},
      {.name = "attested X.509 with a non-TPM attester",
       .ep = X509Endpoint("web", ::corvane::HARDWARE_ATTESTED),
       .ca = ca,
       .att = plainAtt,
       .wantErr = "endpoint hardware-attested certificates require the agent certificate be "
                  "hardware-attested"},
      {.name = "attested X.509 without an attester",
       .ep = X509Endpoint("web", ::corvane::HARDWARE_ATTESTED),
       .ca = ca,
       .wantErr = "endpoint hardware-attested certificates require the agent certificate be "
                  "hardware-attested"},
      {.name = "attested X.509 gets no token builder",
       .ep = X509Endpoint("web", ::corvane::HARDWARE_ATTESTED),
       .ca = ca,
       .att = endpointAtt,
       .wantACME = true},
      {.name = "attested X.509 with a pub_file still checks it",
       .ep = X509Endpoint("web", ::corvane::HARDWARE_ATTESTED, P("bad.csr")),
       .ca = ca,
       .att = endpointAtt,
       .wantErr = "error validating \"" + P("bad.csr") + "\": "},
      {.name = "SHA-1 request accepted",
       .ep = X509Endpoint("web", ::corvane::NONE, P("sha1.csr")),
       .ca = ca,
       .wantAudience = "https://ca.example:9443/1.0/sign#x5c/devices"},
      {.name = "missing request file",
       .ep = X509Endpoint("web", ::corvane::NONE, P("missing.csr")),
       .ca = ca,
       .wantErr = "error reading \"" + P("missing.csr") + "\""},
      {.name = "X.509 without its data",
       .ep = [&] {
         auto e = X509Endpoint("web", ::corvane::NONE, P("sha256.csr"));
         e.clear_x509_certificate();
         return e;
       }(),
       .ca = ca,
       .wantErr = "error validating endpoint: x509 certificate not found"},
      {.name = "SSH without its data",
       .ep = [&] {
         auto e = SSHEndpoint("ssh", ::corvane::SSH_HOST, ::corvane::NONE, P("id.pub"));
         e.clear_ssh_certificate();
         return e;
       }(),
       .ca = ca,
       .wantErr = "error validating endpoint: ssh certificate not found"},
      {.name = "SSH public key from a file",
       .ep = SSHEndpoint("ssh", ::corvane::SSH_HOST, ::corvane::NONE, P("id.pub")),
       .ca = ca,
       .wantAudience = "https://ca.example:9443/1.0/ssh/sign#x5c/ssh-prov"},
      {.name = "SSH public key file missing",
       .ep = SSHEndpoint("ssh", ::corvane::SSH_HOST, ::corvane::NONE, P("nope.pub")),
       .ca = ca,
       .wantErr = "error reading \"" + P("nope.pub") + "\": "},
      {.name = "SSH public key file that holds no key",
       .ep = SSHEndpoint("ssh", ::corvane::SSH_HOST, ::corvane::NONE, P("sha256.csr")),
       .ca = ca,
       .wantErr = "error parsing \"" + P("sha256.csr") + "\": "},
      {.name = "unspecified certificate type",
       .ep = [&] {
         auto e = X509Endpoint("web", ::corvane::NONE, P("sha256.csr"));
         e.mutable_certificate_info()->set_type(::corvane::CERT_TYPE_UNSPECIFIED);
         return e;
       }(),
       .ca = ca,
       .wantErr = "unexpected service type \"CERT_TYPE_UNSPECIFIED\""},
  };
  for (const std::string& hostile : std::vector<std::string>{"", ".", "..", "/etc", "a/b", "..\\x", std::string("a\0b", 3)}) {
    cases.push_back({.name = "hostile name " + hostile,
                     .ep = X509Endpoint(hostile, ::corvane::NONE, P("sha256.csr")),
                     .ca = ca,
                     .wantErr = "error validating endpoint: invalid name"});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path epDir = dir_ / "certificates" / c.ep.name();
    if (validEndpointName(c.ep.name())) fs::remove_all(epDir);
    auto m = New(base::Background(), c.ep, c.noCA ? nullptr : &c.ca, c.ka, c.att, nullptr,
                 log_.logger, nullptr);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().Message().rfind(c.wantErr, 0), 0u) << m.error().Message();
      if (validEndpointName(c.ep.name())) {
        EXPECT_FALSE(fs::exists(epDir)) << "nothing on disk for a refused endpoint";
      }
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().Message();
    const Manager& mgr = **m;
    // The authority is named by host and port: its files are its own.
    EXPECT_EQ(mgr.authority, c.ca.url().find("ca.example") == std::string::npos ? ""
                             : c.ca.url().find("ca.example:9443") != std::string::npos
                                 ? "ca.example:9443"
                                 : "ca.example");
    EXPECT_EQ(mgr.attest, c.ep.key_info().protection() == ::corvane::HARDWARE_ATTESTED);
    EXPECT_EQ(mgr.acme != nullptr, c.wantACME);
    if (c.wantAudience.empty()) {
      EXPECT_FALSE(mgr.x5c.has_value());
    } else {
      ASSERT_TRUE(mgr.x5c.has_value());
      EXPECT_EQ(mgr.x5c->Audience, c.wantAudience);
      EXPECT_EQ(mgr.x5c->Issuer, c.ep.provisioner());
    }
    EXPECT_TRUE(mgr.usePlatformStore);
    EXPECT_TRUE(mgr.useReloaderStore);
    EXPECT_FALSE(mgr.keyCreatedByReloader);
    struct stat st {};
    ASSERT_EQ(::stat(epDir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    if (!c.ep.key_info().pub_file().empty() && c.ep.certificate_info().type() == ::corvane::X509) {
      ASSERT_TRUE(mgr.csr.has_value());
      EXPECT_EQ(mgr.csr->Subject.CommonName, "web.example");
    }
    if (c.ep.certificate_info().type() == ::corvane::SSH_HOST && !c.ep.key_info().pub_file().empty()) {
      auto want = sshutil::PublicKey::ParseAuthorizedKey(ReadText(c.ep.key_info().pub_file()));
      ASSERT_TRUE(want.ok());
      EXPECT_EQ(mgr.pub, *want);
      EXPECT_EQ(mgr.signer, nullptr);
    }
  }
}

TEST_F(NewTest, AnExistingEndpointDirectoryKeepsItsMode) {
  fs::path dir = dir_ / "certificates" / "web";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0750);
  auto ca = CA("https://ca.example");
  auto m = New(base::Background(), X509Endpoint("web", ::corvane::NONE, P("sha256.csr")), &ca,
               nullptr, nullptr, nullptr, log_.logger, nullptr);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(NewTest, SSHKeyMadeByTheAgent) {
  // Protection 6 makes an in-memory key, written out as an OpenSSH key.
  auto ep = SSHEndpoint("ssh-user", ::corvane::SSH_USER,
                        ::corvane::KEY_PROTECTION_HARDWARE_WITH_SOFTWARE_FALLBACK);
  auto ca = CA("https://ca.example");
  auto m = New(base::Background(), ep, &ca, nullptr, nullptr, nullptr, log_.logger, nullptr);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_NE((*m)->signer, nullptr);
  auto want = sshutil::NewPublicKey((*m)->signer->Public());
  ASSERT_TRUE(want.ok());
  EXPECT_EQ((*m)->pub, *want);
  std::string key(reinterpret_cast<const char*>((*m)->privateKey.data()), (*m)->privateKey.size());
  EXPECT_EQ(key.rfind("-----BEGIN OPENSSH PRIVATE KEY-----", 0), 0u);
  // ssh-keygen reads the key back and derives the same public key.
  WriteText(P("agent-key"), key);
  ::chmod(P("agent-key").c_str(), 0600);
  auto r = Cmd({"ssh-keygen", "-y", "-f", P("agent-key")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find_last_not_of(" \n") + 1).rfind(want->AuthorizedKey(), 0), 0u);
}

TEST(ReloadServiceTest, RequestFromTheReloadService) {
  auto suite = doubles::Suite::Start({.only = {"reloader"}});
  ASSERT_TRUE(suite.ok()) << suite.error().Message();
  TempDir dir;
  ASSERT_FALSE(SetDefaultPath((dir / "certificates").string()));
  auto channel = grpc::CreateChannel("unix:" + (*suite)->Info()["reloader"]["socket"].get<std::string>(),
                                     grpc::InsecureChannelCredentials());
  std::shared_ptr<ReloaderClient> reloader = ::corvane::EndpointReloader::NewStub(channel);
  auto ep = X509Endpoint("web", ::corvane::NONE);
  auto ca = CA("https://ca.example");

  // An endpoint the service does not know: its status comes back unchanged.
  auto refused = New(base::Background(), ep, &ca, nullptr, nullptr, nullptr, {}, reloader);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("rpc error: code = NotFound", 0), 0u)
      << refused.error().Message();
  EXPECT_FALSE(fs::exists(dir / "certificates" / "web"));

  ASSERT_TRUE((*suite)
                  ->Control({{"op", "describe_endpoint"},
                             {"endpoint_id", ep.id()},
                             {"common_name", "web.example"},
                             {"sans", {"web.example"}}})
                  .ok());
  auto m = New(base::Background(), ep, &ca, nullptr, nullptr, nullptr, {}, reloader);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_TRUE((*m)->keyCreatedByReloader);
  ASSERT_TRUE((*m)->csr.has_value());
  EXPECT_EQ((*m)->csr->Subject.CommonName, "web.example");
  EXPECT_FALSE((*m)->csr->CheckSignature());

  // Without a credential store the request names "kms:".
  auto records = (*suite)->Control({{"op", "records"}, {"server", "reloader"}, {"kind", "reloader"}});
  ASSERT_TRUE(records.ok());
  int asked = 0;
  ASSERT_TRUE((*records)["records"].is_array()) << records->dump();
  for (const auto& r : (*records)["records"]) {
    if (r["method"] != "CreateCertificateRequest") continue;
    ++asked;
    EXPECT_EQ(r["request"]["kms_uri"], "kms:");
    EXPECT_EQ(r["request"]["endpoint_id"], ep.id());
  }
  EXPECT_EQ(asked, 2);
}

TEST(DefaultPathTest, SetAndCertificateInfo) {
  TempDir dir;
  fs::path base = dir / "a" / "certs";
  ASSERT_FALSE(SetDefaultPath((dir / "a" / "./certs/").string()));
  EXPECT_EQ(DefaultPath(), base.string());
  EXPECT_TRUE(fs::is_directory(base));

  WriteText(dir / "file", "x");
  base::Error err = SetDefaultPath((dir / "file").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "stat " + (dir / "file").string() + ": file is not a directory");
  EXPECT_EQ(DefaultPath(), base.string());

  auto x = X509Endpoint("web", ::corvane::NONE);
  auto info = GetCertificateInfo(&x);
  EXPECT_EQ(info.crt_file(), (base / "web" / "service.crt").string());
  EXPECT_EQ(info.key_file(), (base / "web" / "service.key").string());
  EXPECT_EQ(info.root_file(), (base / "web" / "root_ca.crt").string());
  EXPECT_TRUE(x.certificate_info().crt_file().empty()) << "the endpoint is never changed";

  x.mutable_certificate_info()->set_key_uri("kms:name=web");
  x.mutable_certificate_info()->set_key_file("/etc/web.key");
  EXPECT_EQ(GetCertificateInfo(&x).key_file(), "");
  EXPECT_EQ(GetCertificateInfo(&x, {WithDefaultPath("/srv/other")}).crt_file(),
            "/srv/other/web/service.crt");

  auto s = SSHEndpoint("ssh", ::corvane::SSH_HOST, ::corvane::NONE);
  auto sinfo = GetCertificateInfo(&s);
  EXPECT_EQ(sinfo.crt_file(), (base / "ssh" / "service-cert.pub").string());
  EXPECT_EQ(sinfo.key_file(), (base / "ssh" / "service").string());
  EXPECT_EQ(sinfo.root_file(), "");

  ::corvane::Endpoint bare;
  EXPECT_EQ(GetCertificateInfo(&bare).ByteSizeLong(), 0u);
  EXPECT_EQ(GetCertificateInfo(nullptr).ByteSizeLong(), 0u);
}

TEST(AccessorsTest, SmallOnes) {
  auto x = X509Endpoint("web", ::corvane::HARDWARE_ATTESTED);
  EXPECT_TRUE(IsHardwareAttested(&x));
  x.mutable_key_info()->set_protection(::corvane::HARDWARE_ATTESTED_WITH_FALLBACK);
  EXPECT_FALSE(IsHardwareAttested(&x));
  x.clear_key_info();
  EXPECT_FALSE(IsHardwareAttested(&x));
  EXPECT_FALSE(IsHardwareAttested(nullptr));

  EXPECT_FALSE(OfflineFromContext(base::Background()));
  EXPECT_TRUE(OfflineFromContext(NewOfflineContext(base::Background())));

  LifetimeInfo empty;
  EXPECT_FALSE(empty.NeedsInitialization());
  LifetimeInfo onlyEndpoint{.Endpoint = std::make_shared<::corvane::Endpoint>(x)};
  EXPECT_TRUE(onlyEndpoint.NeedsInitialization());
  onlyEndpoint.Service = std::make_shared<Manager>();
  EXPECT_FALSE(onlyEndpoint.NeedsInitialization());
  EXPECT_EQ(empty.CertificateReport().serial_number(), "<nil>");

  EXPECT_EQ(GetEndpoint(nullptr), nullptr);
  EXPECT_EQ(GetSigner(nullptr), nullptr);

  // The manager answers for its endpoint message; without one, with
  // empty values.
  Manager none;
  EXPECT_EQ(none.GetAuthorityId(), "");
  EXPECT_EQ(none.GetCertificateData(), ::corvane::Endpoint::CERTIFICATE_DATA_NOT_SET);
  EXPECT_EQ(none.GetKind(), ::corvane::EndpointKind{});
  EXPECT_FALSE(none.GetUpdatedAt().seconds());
  EXPECT_EQ(none.GetSshCertificate().key_id(), "");
  Manager m;
  m.endpoint = x;
  m.endpoint.set_authority_id("ca-1");
  m.endpoint.set_display_name("Web");
  m.endpoint.mutable_updated_at()->set_seconds(1700000000);
  m.endpoint.add_host_integrations();
  EXPECT_EQ(m.GetAuthorityId(), "ca-1");
  EXPECT_EQ(m.GetDisplayName(), "Web");
  EXPECT_EQ(m.GetCertificateData(), ::corvane::Endpoint::kX509Certificate);
  EXPECT_EQ(m.GetX509Certificate().common_name(), x.x509_certificate().common_name());
  EXPECT_EQ(m.GetUpdatedAt().seconds(), 1700000000);
  EXPECT_EQ(m.GetHostIntegrations().size(), 1);
  EXPECT_EQ(m.Descriptor()->full_name(), "corvane.Endpoint");
  EXPECT_NE(m.String().find("ca-1"), std::string::npos) << m.String();
  m.Reset();
  EXPECT_EQ(m.GetName(), "");
  EXPECT_EQ(m.GetCertificateData(), ::corvane::Endpoint::CERTIFICATE_DATA_NOT_SET);

  sshutil::SSHCertificate cert;
  cert.serial = 42;
  cert.valid_after = 1700000000;
  cert.valid_before = UINT64_MAX;
  for (uint32_t t : {1u, 2u, 3u}) {
    cert.cert_type = t;
    auto info = newLifeTimeInfo(nullptr, cert);
    if (t == 3) {
      ASSERT_FALSE(info.ok());
      EXPECT_EQ(info.error().Message(), "unexpected SSH certificate type 3");
      continue;
    }
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->Type, t == 1 ? ::corvane::SSH_USER : ::corvane::SSH_HOST);
    EXPECT_EQ(info->CertificateReport().serial_number(), "42");
    EXPECT_EQ(info->NotAfter.FormatRFC3339Nano(), "9999-12-31T23:59:59Z");
    EXPECT_EQ(info->NotBefore.Unix(), 1700000000);
  }
}


// The ACME client is built once and kept; a failed build is tried again.
TEST(AcmeClientTest, BuiltLazilyAndNotCachedAfterAFailure) {
  struct nullSigner final : acme::Signer {
    base::Result<std::vector<x509::Certificate>> Sign(const base::Context&, acme::Finalizer&) override {
      return base::New("no order here");
    }
  };
  acmeClient c;
  auto none = c.signer(base::Background());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "acme client has no signer");

  int calls = 0;
  c.newSigner = [&](const base::Context&) -> base::Result<std::shared_ptr<acme::Signer>> {
    if (++calls == 1) return base::New("directory unreachable");
    return std::shared_ptr<acme::Signer>(std::make_shared<nullSigner>());
  };
  auto first = c.signer(base::Background());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), "directory unreachable");
  auto second = c.signer(base::Background());
  ASSERT_TRUE(second.ok());
  auto third = c.signer(base::Background());
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*second, *third);
  EXPECT_EQ(calls, 2);

  // Concurrent first uses build it once.
  acmeClient d;
  std::atomic<int> builds{0};
  d.newSigner = [&](const base::Context&) -> base::Result<std::shared_ptr<acme::Signer>> {
    ++builds;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::shared_ptr<acme::Signer>(std::make_shared<nullSigner>());
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(d.signer(base::Background()).ok()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
}

TEST(FinalizerTest, IdentifierAndRequestFromTheAttester) {
  auto att = std::make_shared<MemoryEndpointAttester>();
  auto ep = X509Endpoint("web", ::corvane::HARDWARE_ATTESTED);
  auto c = newAcmeClient(ep, "https://ca.example", att);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto ids = (*c)->finalizer->Identifiers();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].Type, "permanent-identifier");
  EXPECT_EQ(ids[0].Value, "urn:ek:sha256:test");
  auto csr = (*c)->finalizer->CSR(base::Background());
  ASSERT_TRUE(csr.ok()) << csr.error().Message();
  EXPECT_EQ(csr->Subject.CommonName, "urn:ek:sha256:test");
  EXPECT_TRUE(csr->DNSNames.empty());
  auto o = options::NewEndpointOptions((*c)->finalizer->endpointOptions());
  EXPECT_EQ(o.ID, ep.id());
  EXPECT_EQ(o.Name, "web");
  EXPECT_EQ(o.Kind, ::corvane::DEVICE);
  EXPECT_EQ(o.KeyProtection, ::corvane::HARDWARE_ATTESTED);
}

TEST(ReloaderOwnerTest, NoSIDWithoutASessionClient) {
  EXPECT_EQ(reloaderOwnerSID(nullptr), "");
  auto channel = grpc::CreateChannel("unix:/nonexistent", grpc::InsecureChannelCredentials());
  auto plain = ::corvane::EndpointReloader::NewStub(channel);
  EXPECT_EQ(reloaderOwnerSID(plain.get()), "");
  // What a user's own key is called.
  EXPECT_EQ(UserKeyName("ssh-user", "S-1-22-1-1001"), "ssh-user@S-1-22-1-1001");
}

// The CA root comes from the CA once per call and is checked against the
// stored fingerprint; a CA that cannot be reached fails the root step.
TEST(RootFetchTest, FilesAndStoresFetchTheRootFromTheCA) {
  auto suite = doubles::Suite::Start({.only = {"ca"}});
  ASSERT_TRUE(suite.ok()) << suite.error().Message();
  TempDir dir;
  ScopedEnv base("KLEV_AGENT_PATH", (dir / "agent").string());
  klevca::Init();
  std::string caURL = (*suite)->Info()["ca"]["url"];
  ASSERT_FALSE(klevca::Bootstrap(base::Background(), caURL, (*suite)->Info()["ca"]["fingerprint"]));
  ASSERT_FALSE(SetDefaultPath((dir / "certificates").string()));

  auto ep = X509Endpoint("web", ::corvane::NONE);
  ::corvane::CertificateAuthority ca = CA(caURL);
  Manager m;
  m.endpoint = ep;
  m.defaultPath = DefaultPath();
  m.authority = *klevca::GetAuthorityName(caURL);
  fs::create_directories(m.endpointDir());
  auto root = m.fetchRoot(base::Background());
  ASSERT_TRUE(root.ok()) << root.error().Message();
  EXPECT_EQ(ReadText((*suite)->Info()["ca"]["root"].get<std::string>()),
            x509::EncodePEM("CERTIFICATE", root->Raw));
  // The written root is the CA's (a leaf stands in for the chain).
  ASSERT_FALSE(m.writeChain(base::Background(), {*root}));
  EXPECT_EQ(ReadText(m.endpointDir() + "/root_ca.crt"), x509::EncodePEM("CERTIFICATE", root->Raw));

  ASSERT_TRUE((*suite)->Control({{"op", "stop"}, {"server", "ca"}}).ok());
  base::Error err = m.writeChain(base::Background(), {*root});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to write root certificate for \"web\": ", 0), 0u) << err.Message();
  err = m.storeCertificateChain(base::Background(), "", {*root});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to write retrieve root certificate for \"web\": ", 0), 0u)
      << err.Message();
  // The local root still serves the refresh on resume, which never fails.
  CapturedLog log;
  m.logger = log.logger;
  m.usePlatformStore = false;
  EXPECT_FALSE(m.UpdateEndpointIdentities(base::Background(), {}));
  EXPECT_TRUE(log.WithMessage("failed refreshing trust anchors on resume").empty());
  m.usePlatformStore = true;
  m.authority = "unknown.example";
  EXPECT_FALSE(m.UpdateEndpointIdentities(base::Background(), {}));
  EXPECT_EQ(log.WithMessage("failed refreshing trust anchors on resume").size(), 1u);
  klevca::Init();
}

}  // namespace
}  // namespace klev::endpoint
