// The Wi-Fi profile that Setup writes, used for a real EAP-TLS exchange:
// hostapd's internal EAP server on one end of a veth pair (wired driver),
// wpa_supplicant on the other with the certificate and key reference of the
// profile as NetworkManager's double received it. A hardware-attested key
// lives in the credential store's software TPM, its chain under the key's
// name, and is reached as NetworkManager's supplicant reaches it: OpenSSL's
// pkcs11 engine, p11-kit's proxy, the module file the service set-up
// installs and the agent's PKCS#11 provider.
//
// Everything runs in a network namespace of the test's own; p11-kit's
// module folder is replaced only inside the supplicant's private mount
// namespace, so the machine's interfaces and p11-kit set-up stay untouched.
// The test needs root (CI runs it as root) and skips without it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/file.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/pemutil/pemutil.h"
#include "crypto/tpm/testing/process.h"
#include "crypto/x509/x509.h"
#include "internal/platform/cryptoutil/signer.h"
#include "internal/platform/kms/keystoresigners.h"
#include "internal/platform/kms/kms.h"
#include "internal/platform/kms/naming.h"
#include "internal/platform/kms/testing_test.h"
#include "internal/platform/wifi/networkmanager/networkmanager.h"
#include "internal/platform/wifi/networkmanager/testing/nm_double.h"
#include "internal/platform/ncrypt/ncrypt.h"
#include "internal/platform/wifi/wifi.h"
#include "internal/socket/socket.h"
#include "pkg/klev/klev.h"
#include "pkg/pkcs11server/fake_agent.h"
#include "pkg/pkcs11server/pkcs11server.h"
#include "pkg/pkcs11uri/pkcs11uri.h"

namespace klev::wifi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace nm = networkmanager;

constexpr const char* kSettings = "/org/freedesktop/NetworkManager/Settings";
// Where p11-kit's proxy looks for module files (besides /etc/pkcs11/modules,
// which the service set-up writes on a real machine).
constexpr const char* kP11KitModules = "/usr/share/p11-kit/modules";
// What the supplicant logs when it cannot set up EAP-TLS with its key.
constexpr const char* kNoEAPMethod = "EAP: Failed to initialize EAP method";
constexpr const char* kEndpointID = "5a1f0c3e-7d2b-4c11-9e8f-0123456789ab";

bool OnPath(const std::string& program) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
    if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

tpmtest::ProcessResult MustRun(const std::vector<std::string>& argv) {
  auto r = tpmtest::Run(argv);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  if (!r.ok()) return {};
  EXPECT_EQ(r->exitCode, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r->err;
  return *r;
}

// A process of the test's, ended with SIGTERM and reaped on every path.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    Stop();
    pid_ = std::exchange(o.pid_, -1);
    return *this;
  }
  ~Child() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The provider on a socket of the test's, served until the object goes.
class Served {
 public:
  Served(std::shared_ptr<pkcs11server::testing::FakeAgent> agent, const fs::path& sock,
         std::vector<pkcs11server::Option> options = {})
      : provider_(std::move(agent), withQuietLogger(std::move(options))) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    auto ln =
        localsocket::Listen(base::Background(), sock.string(), {localsocket::WithPublic(true)});
    EXPECT_TRUE(ln.ok()) << ln.error().Message();
    if (ln.ok())
      result_ = std::async(std::launch::async,
                           [this, ctx = ctx, ln = *ln] { return provider_.Serve(ctx, ln); });
  }
  ~Served() {
    cancel_();
    if (result_.valid()) result_.get();
  }

 private:
  static std::vector<pkcs11server::Option> withQuietLogger(std::vector<pkcs11server::Option> o) {
    o.insert(o.begin(), pkcs11server::WithLogger({}));
    return o;
  }

  pkcs11server::Provider provider_;
  base::CancelFunc cancel_;
  std::future<base::Error> result_;
};

class EapTlsTest : public platformkms::testing::PlatformTPMTest {
 protected:
  void SetUp() override {
    PlatformTPMTest::SetUp();
    ::setenv("KLEV_AGENT_PATH", dir_.c_str(), 1);
    klevca::Init();
    if (::geteuid() != 0)
      GTEST_SKIP() << "the EAP-TLS exchange needs root for its network namespace";
    for (const char* p :
         {"hostapd", "wpa_supplicant", "ip", "unshare", "mount", "openssl", "swtpm"})
      if (!OnPath(p)) GTEST_SKIP() << p << " is not installed (scripts/install-deps installs it)";
    if (!fs::is_directory(kP11KitModules))
      GTEST_SKIP() << kP11KitModules << " is missing (p11-kit-modules is not installed)";
    ns_ = "klevteap" + std::to_string(::getpid());
    auto added = tpmtest::Run({"ip", "netns", "add", ns_});
    if (!added.ok() || added->exitCode != 0)
      GTEST_SKIP() << "no network namespace can be made here: " << (added.ok() ? added->err : "");
    haveNS_ = true;
    auto veth = tpmtest::Run(
        {"ip", "-n", ns_, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
    if (!veth.ok() || veth->exitCode != 0)
      GTEST_SKIP() << "no veth pair can be made here: " << (veth.ok() ? veth->err : "");
    for (const char* l : {"veth0", "veth1", "lo"})
      MustRun({"ip", "-n", ns_, "link", "set", l, "up"});
    MakePKI();
  }

  void TearDown() override {
    hostapd_.Stop();
    if (haveNS_) (void)tpmtest::Run({"ip", "netns", "del", ns_});
    ::unsetenv("KLEV_AGENT_PATH");
    klevca::Init();
    PlatformTPMTest::TearDown();
  }

  std::string P(const std::string& name) const { return (dir_ / name).string(); }

  void Openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    MustRun(args);
  }

  // One CA; the RADIUS server's certificate under it. The CA issues the
  // leaves of the tests' key files too.
  void MakePKI() {
    std::ofstream(P("server.ext"))
        << "subjectAltName=DNS:radius.corp.test\nextendedKeyUsage=serverAuth\n";
    std::ofstream(P("client.ext")) << "extendedKeyUsage=clientAuth\n";
    Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
             P("ca.key")});
    Openssl({"req", "-x509", "-new", "-key", P("ca.key"), "-subj", "/CN=Corp Issuing CA", "-days",
             "2", "-set_serial", "1", "-addext", "basicConstraints=critical,CA:true", "-out",
             P("ca.pem")});
    Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
             P("server.key")});
    Openssl({"req", "-new", "-key", P("server.key"), "-subj", "/CN=radius.corp.test", "-out",
             P("server.csr")});
    Openssl({"x509", "-req", "-in", P("server.csr"), "-CA", P("ca.pem"), "-CAkey", P("ca.key"),
             "-set_serial", "2", "-days", "2", "-extfile", P("server.ext"), "-out",
             P("server.pem")});
  }

  // The endpoint's chain file: a leaf for the public key in pubPEM under
  // the CA, then the CA.
  std::vector<x509::Certificate> IssueChain(const std::string& pubPEM, const std::string& name) {
    std::ofstream(P(name + ".pub")) << pubPEM;
    Openssl({"x509", "-new", "-subj", "/CN=laptop-7.corp.test", "-force_pubkey", P(name + ".pub"),
             "-CA", P("ca.pem"), "-CAkey", P("ca.key"), "-set_serial", "3", "-days", "2",
             "-extfile", P("client.ext"), "-out", P(name + ".leaf.pem")});
    auto leaf = base::ReadFile(P(name + ".leaf.pem"));
    auto ca = base::ReadFile(P("ca.pem"));
    EXPECT_TRUE(leaf.ok() && ca.ok());
    std::ofstream(P(name + ".crt")) << *leaf << *ca;
    auto chain = pemutil::ReadCertificateBundle(P(name + ".crt"));
    EXPECT_TRUE(chain.ok()) << chain.error().Message();
    return chain.ok() ? *chain : std::vector<x509::Certificate>{};
  }

  ::corvane::Endpoint EndpointFor(const std::string& crtFile, const std::string& keyFile,
                                  ::corvane::KeyProtection protection) {
    ::corvane::Endpoint ep;
    ep.set_id(kEndpointID);
    ep.set_name("corp-wifi");
    ep.set_display_name("Office");
    ep.mutable_key_info()->set_protection(protection);
    ep.mutable_certificate_info()->set_type(::corvane::X509);
    ep.mutable_certificate_info()->set_crt_file(crtFile);
    ep.mutable_certificate_info()->set_key_file(keyFile);
    return ep;
  }

  ::corvane::WifiAccount Account() {
    ::corvane::WifiAccount account;
    account.set_ssid("Corp");
    account.set_ca_chain(*base::ReadFile(P("ca.pem")));
    account.set_external_radius_server(true);
    account.add_server_common_names("radius.corp.test");
    return account;
  }

  // Setup into NetworkManager's double, with the chain from the credential
  // store or the one given; the 802.1X setting sent.
  nm::Setting WriteProfile(const ::corvane::Endpoint& ep,
                           const std::vector<x509::Certificate>* chain = nullptr) {
    auto nmDouble = nmtest::NetworkManagerDouble::Start();
    nmDouble->AddWiFiDevice("wlan0");
    auto account = Account();
    base::Error err = chain ? setupProfile(base::Background(), ep, account, *chain)
                            : wifi::Setup(base::Background(), ep, &account);
    EXPECT_FALSE(err) << err.Message();
    auto added = nmDouble->Sent(kSettings, "AddConnection");
    EXPECT_EQ(added.size(), 1u);
    return added.empty() ? nm::Setting{} : added[0]["802-1x"];
  }

  static std::string Text(const nm::Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    const auto& b = std::get<std::vector<uint8_t>>(v);
    std::string out(b.begin(), b.end());
    if (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
  }

  // The supplicant's network block, as NetworkManager gives it the
  // profile's settings: paths without "file://", a "pkcs11:" key as it is,
  // the CA blob as a file.
  std::string SupplicantConfig(nm::Setting dot1x) {
    std::string cert = Text(dot1x["client-cert"]);
    std::string key = Text(dot1x["private-key"]);
    EXPECT_EQ(cert.rfind("file://", 0), 0u) << cert;
    cert = cert.substr(7);
    if (key.rfind("file://", 0) == 0) key = key.substr(7);
    auto ca = std::get<std::vector<uint8_t>>(dot1x["ca-cert"]);
    std::ofstream(P("radius-root.pem")) << x509::EncodePEM("CERTIFICATE", ca);
    return "ap_scan=0\n"
           "network={\n"
           "  key_mgmt=IEEE8021X\n"
           "  eap=TLS\n"
           "  eapol_flags=0\n"
           "  identity=\"" +
           Text(dot1x["identity"]) +
           "\"\n"
           "  ca_cert=\"" +
           P("radius-root.pem") +
           "\"\n"
           "  domain_match=\"" +
           Text(dot1x["domain-match"]) +
           "\"\n"
           "  client_cert=\"" +
           cert +
           "\"\n"
           "  private_key=\"" +
           key +
           "\"\n"
           "}\n";
  }

  // hostapd takes clients whose chain ends at clientRoot.
  void StartHostapd(const std::string& clientRoot) {
    std::ofstream(P("eap_users")) << "* TLS\n";
    std::ofstream(P("hostapd.conf"))
        << "interface=veth0\ndriver=wired\nieee8021x=1\neap_server=1\n"
           "eap_user_file="
        << P("eap_users") << "\nca_cert=" << clientRoot << "\nserver_cert=" << P("server.pem")
        << "\nprivate_key=" << P("server.key") << "\n";
    auto pid = tpmtest::Spawn({"ip", "netns", "exec", ns_, "hostapd", P("hostapd.conf")}, {},
                              P("hostapd.log"));
    ASSERT_TRUE(pid.ok()) << pid.error().Message();
    hostapd_ = Child(*pid);
  }

  // Runs the supplicant with the profile until EAP ends either way; the
  // module file points p11-kit's proxy at the provider's socket.
  std::string Authenticate(const std::string& config, const fs::path& sock,
                           const std::string& run) {
    fs::create_directories(P(run + "-modules"));
    auto module = pkcs11uri::ModuleFile(sock.string());
    EXPECT_TRUE(module.ok());
    std::ofstream(P(run + "-modules/") + std::string(pkcs11uri::kModuleFileName)) << *module;
    std::ofstream(P(run + ".conf")) << config;
    const std::string log = P(run + ".log");
    auto pid =
        tpmtest::Spawn({"ip",
                        "netns",
                        "exec",
                        ns_,
                        "unshare",
                        "--mount",
                        "--propagation",
                        "private",
                        "sh",
                        "-c",
                        "mount --bind \"$0\" " + std::string(kP11KitModules) + " && exec \"$@\"",
                        P(run + "-modules"),
                        "wpa_supplicant",
                        "-d",
                        "-D",
                        "wired",
                        "-i",
                        "veth1",
                        "-c",
                        P(run + ".conf")},
                       {}, log);
    EXPECT_TRUE(pid.ok()) << pid.error().Message();
    if (!pid.ok()) return "";
    Child supplicant(*pid);
    // An exchange takes well under a second; the limit only catches a hang.
    for (auto end = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < end;) {
      auto text = base::ReadFile(log);
      if (text.ok() && (text->find("CTRL-EVENT-EAP-SUCCESS") != std::string::npos ||
                        text->find("CTRL-EVENT-EAP-FAILURE") != std::string::npos ||
                        text->find(kNoEAPMethod) != std::string::npos))
        break;
      std::this_thread::sleep_for(100ms);
    }
    supplicant.Stop();
    auto text = base::ReadFile(log);
    return text.ok() ? *text : "";
  }

  // The agent as the provider sees it: the hardware-attested endpoint with
  // the signer it holds.
  std::shared_ptr<pkcs11server::testing::FakeAgent> AgentWith(
      const ::corvane::Endpoint& ep, std::shared_ptr<keys::Signer> signer,
      const std::vector<x509::Certificate>& chain) {
    auto a = std::make_shared<pkcs11server::testing::FakeAgent>();
    pkcs11server::testing::FakeAgent::Endpoint e;
    e.status.set_is_enabled(true);
    *e.status.mutable_endpoint() = ep;
    e.signer = std::move(signer);
    e.x509.leaf = std::make_shared<const x509::Certificate>(chain[0]);
    e.x509.issuers.push_back(std::make_shared<const x509::Certificate>(chain[1]));
    a->endpoints.emplace_back(agent::kDeviceReloader, e);
    return a;
  }

  // The agent as the provider sees it when the endpoint's key is one its
  // reload service made in the key store: the session's certificate, and no
  // signer in the agent's core.
  std::shared_ptr<pkcs11server::testing::FakeAgent> AgentWithSessionCertificate(
      const std::string& session, const ::corvane::Endpoint& ep,
      const std::vector<x509::Certificate>& chain) {
    auto a = AgentWith(ep, nullptr, chain);
    a->endpoints[0].first = session;
    return a;
  }

  // The credential store over the software TPM, its key records in the
  // test's folder.
  base::Result<std::shared_ptr<platformkms::KMS>> OpenStore() {
    return platformkms::New(
        base::Background(),
        uri::New("kms", uri::ValueMap{{"storage-directory", {(dir_ / "tpm").string()}}}).String());
  }

  // The endpoint's key as the reload service makes it: by the key factory,
  // in its user's key store.
  std::shared_ptr<keys::Signer> ReloadServiceKey(const ::corvane::Endpoint& ep,
                                                 const std::shared_ptr<platformkms::KMS>& store) {
    base::Context ctx = cryptoutil::NewKeyManagerContext(base::Background(), store);
    if (store->TPM()) ctx = cryptoutil::NewTPMContext(ctx, store->TPM());
    ctx = cryptoutil::NewKeyScopeContext(ctx, "user");
    auto signer = cryptoutil::CreateSigner(ctx, ep);
    EXPECT_TRUE(signer.ok()) << signer.error().Message();
    return signer.ok() ? *signer : nullptr;
  }

  void WriteChainFile(const std::string& path, const std::vector<x509::Certificate>& chain) {
    std::ofstream f(path);
    for (const auto& c : chain) f << x509::EncodePEM("CERTIFICATE", c.Raw);
  }

  static bool Succeeded(const std::string& log) {
    return log.find("CTRL-EVENT-EAP-SUCCESS") != std::string::npos;
  }

  std::string ns_;
  bool haveNS_ = false;
  Child hostapd_;
};

// The attested key stays in the TPM under its stable name, with the chain
// the manager stored there: Setup finds the chain and names the key on the
// agent's token, and the supplicant signs through the provider with it. The
// same profile with another key behind the label is refused.
TEST_F(EapTlsTest, AttestedKeyAuthenticatesThroughTheAgentsToken) {
  auto store = OpenStore();
  ASSERT_TRUE(store.ok()) << store.error().Message();
  auto ep = EndpointFor(P("service.crt"), P("service.key"), ::corvane::HARDWARE_ATTESTED);
  const std::string keyURI = "kms:name=" + platformkms::EndpointKeyName(ep.name(), ep.id());
  auto key = (*store)->CreateKey({.Name = keyURI});
  ASSERT_TRUE(key.ok()) << key.error().Message();
  platformkms::testing::PKI pki(dir_ / "pki");
  auto leaf = pki.Issue(std::get<keys::PublicKey>(key->PublicKey), "laptop-7.corp.test", 1001);
  auto chain = pki.Chain(leaf);
  ASSERT_FALSE((*store)->StoreCertificateChain({.Name = keyURI, .CertificateChain = chain}));
  auto signer = (*store)->CreateSigner({.SigningKey = keyURI});
  ASSERT_TRUE(signer.ok()) << signer.error().Message();
  auto otherKey = (*store)->CreateKey({.Name = "kms:name=someone-else"});
  ASSERT_TRUE(otherKey.ok()) << otherKey.error().Message();
  auto other = (*store)->CreateSigner({.SigningKey = "kms:name=someone-else"});
  ASSERT_TRUE(other.ok()) << other.error().Message();
  // The chain file as the manager writes it; the default key file is never
  // written for a TPM key.
  std::ofstream(P("service.crt")) << x509::EncodePEM("CERTIFICATE", chain[0].Raw)
                                  << x509::EncodePEM("CERTIFICATE", chain[1].Raw);

  nm::Setting dot1x = WriteProfile(ep);
  ASSERT_EQ(Text(dot1x["private-key"]), pkcs11uri::Key("corp-wifi"));
  EXPECT_EQ(Text(dot1x["identity"]), "laptop-7.corp.test");
  std::string config = SupplicantConfig(dot1x);
  StartHostapd(pki.RootPEM());

  {
    Served served(AgentWith(ep, *signer, chain), P("p11.sock"));
    std::string log = Authenticate(config, P("p11.sock"), "tpm");
    EXPECT_TRUE(Succeeded(log)) << log << *base::ReadFile(P("hostapd.log"));
  }
  {
    Served served(AgentWith(ep, *other, chain), P("p11-other.sock"));
    std::string log = Authenticate(config, P("p11-other.sock"), "other");
    EXPECT_FALSE(Succeeded(log)) << log;
    // Refused either by the supplicant (the token's key does not match the
    // certificate) or by the server.
    EXPECT_TRUE(log.find(kNoEAPMethod) != std::string::npos ||
                log.find("CTRL-EVENT-EAP-FAILURE") != std::string::npos)
        << log;
  }
  auto served = base::ReadFile(P("hostapd.log"));
  ASSERT_TRUE(served.ok());
  size_t first = served->find("CTRL-EVENT-EAP-SUCCESS");
  EXPECT_NE(first, std::string::npos) << *served;
  EXPECT_EQ(served->find("CTRL-EVENT-EAP-SUCCESS", first + 1), std::string::npos) << *served;
}

// A software key in a key file that exists: the profile names the file.
TEST_F(EapTlsTest, SoftwareKeyFileAuthenticates) {
  Openssl(
      {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", P("sw.key")});
  ASSERT_EQ(::chmod(P("sw.key").c_str(), 0600), 0);
  Openssl({"pkey", "-in", P("sw.key"), "-pubout", "-out", P("sw.pubkey")});
  auto chain = IssueChain(*base::ReadFile(P("sw.pubkey")), "sw");
  ASSERT_EQ(chain.size(), 2u);
  auto ep = EndpointFor(P("sw.crt"), P("sw.key"), ::corvane::NONE);
  nm::Setting dot1x = WriteProfile(ep, &chain);
  ASSERT_EQ(Text(dot1x["private-key"]), "file://" + P("sw.key"));
  std::string config = SupplicantConfig(dot1x);
  StartHostapd(P("ca.pem"));
  std::string log = Authenticate(config, P("unused.sock"), "sw");
  EXPECT_TRUE(Succeeded(log)) << log << *base::ReadFile(P("hostapd.log"));

  // Another key in that file is refused.
  Openssl(
      {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", P("sw.key")});
  log = Authenticate(config, P("unused.sock"), "sw-other");
  EXPECT_FALSE(Succeeded(log)) << log;
  EXPECT_NE(log.find(kNoEAPMethod), std::string::npos) << log;
}

// A software key that the reload service made in its user's key store:
// no key file is written for it, and the profile names the key store's own
// file, which the supplicant reads as it stands.
TEST_F(EapTlsTest, KeyStoreSoftwareKeyAuthenticatesByItsFile) {
  auto store = OpenStore();
  ASSERT_TRUE(store.ok()) << store.error().Message();
  auto ep = EndpointFor(P("service.crt"), P("service.key"), ::corvane::NONE);
  auto signer = ReloadServiceKey(ep, *store);
  ASSERT_TRUE(signer);
  auto file = ncrypt::PersistedKeyFile(ncrypt::MS_KEY_STORAGE_PROVIDER, u"corp-wifi", false);
  ASSERT_TRUE(file);
  platformkms::testing::PKI pki(dir_ / "pki");
  auto chain = pki.Chain(pki.Issue(signer->Public(), "laptop-7.corp.test", 1002));
  WriteChainFile(P("service.crt"), chain);

  nm::Setting dot1x = WriteProfile(ep, &chain);
  ASSERT_EQ(Text(dot1x["private-key"]), "file://" + *file);
  ASSERT_FALSE(fs::exists(P("service.key")));
  StartHostapd(pki.RootPEM());
  std::string log = Authenticate(SupplicantConfig(dot1x), P("unused.sock"), "store-sw");
  EXPECT_TRUE(Succeeded(log)) << log << *base::ReadFile(P("hostapd.log"));
}

// A TPM key that the reload service of the agent's own process (root's)
// made in its key store: the profile names it on the agent's token, and the
// provider finds it through the credential store, though the agent's core
// holds no signer for it. Held by a user's session instead, it is not
// offered to the supplicant, which connects as root.
TEST_F(EapTlsTest, KeyStoreTPMKeyAuthenticatesThroughTheAgentsToken) {
  auto store = OpenStore();
  ASSERT_TRUE(store.ok()) << store.error().Message();
  auto ep = EndpointFor(P("service.crt"), P("service.key"), ::corvane::HARDWARE);
  auto signer = ReloadServiceKey(ep, *store);
  ASSERT_TRUE(signer);
  ASSERT_TRUE(ncrypt::PersistedKeyFile(ncrypt::MS_PLATFORM_CRYPTO_PROVIDER, u"app-corp-wifi", false))
      << "the key is a TPM key in the user's key store";
  platformkms::testing::PKI pki(dir_ / "pki");
  auto chain = pki.Chain(pki.Issue(signer->Public(), "laptop-7.corp.test", 1003));
  WriteChainFile(P("service.crt"), chain);

  nm::Setting dot1x = WriteProfile(ep, &chain);
  ASSERT_EQ(Text(dot1x["private-key"]), pkcs11uri::Key("corp-wifi"));
  std::string config = SupplicantConfig(dot1x);
  StartHostapd(pki.RootPEM());

  auto keyStore = std::make_shared<platformkms::KeyStoreSigners>(*store);
  auto find = pkcs11server::WithKeyStoreSigners(
      [keyStore](const ::corvane::Endpoint& e, const x509::Certificate& leaf) {
        return keyStore->Find(e, leaf);
      });
  {
    Served served(AgentWithSessionCertificate(agent::kRootReloader, ep, chain), P("p11.sock"),
                  {find});
    std::string log = Authenticate(config, P("p11.sock"), "store-tpm");
    EXPECT_TRUE(Succeeded(log)) << log << *base::ReadFile(P("hostapd.log"));
  }
  {
    Served served(AgentWithSessionCertificate("alice", ep, chain), P("p11-user.sock"), {find});
    std::string log = Authenticate(config, P("p11-user.sock"), "store-tpm-user");
    EXPECT_FALSE(Succeeded(log)) << log;
    EXPECT_NE(log.find(kNoEAPMethod), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace klev::wifi
