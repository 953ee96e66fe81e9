/*
 * Tests how a report gets its kind, how it renders as JSON and protobuf, and what Collect does
 * with no TPM and with a running software TPM. The kind and rendering tests build their reports by
 * hand and need no device. The Collect tests replace the process-wide socket list and use scoped
 * helpers to set what the platform's TPM is, so the lifetimes of those helpers matter. The
 * software TPM is started once and shared by the tests of its suite, which compare the report with
 * the output of tpm2_getcap.
 */
#include "pkg/tpminfo/tpminfo.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "crypto/keyutil/keyutil.h"
#include "crypto/tpm/testing/platform.h"
#include "crypto/tpm/testing/swtpm.h"

namespace klev::tpminfo {
namespace {

// Gives a complete Info in which only the manufacturer varies. Version 2 renders as "2.0",
// interface 3 as "command-channel" and the firmware pair as "1.46".
tpm::Info InfoWithManufacturer(uint32_t id) {
  tpm::Info info;
  info.Version = tpm::Version{2};
  info.Interface = tpm::Interface{3};
  info.Manufacturer = tpm::GetManufacturerByID(manufacturer::ID{id});
  info.FirmwareVersion = {1, 46};
  return info;
}

// Packs four characters with the first in the highest byte: "IBM\0" gives 0x49424D00. The array
// type demands exactly four characters before the literal's own terminator, so three-letter codes
// spell out their padding NUL. The uint8_t casts keep a negative char from spreading its sign into
// the higher bytes.
constexpr uint32_t Code(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}

// The rows pin both halves of kindOf: the manufacturer code turns platform and named devices
// virtual, but leaves software and absent ones as they are. The lower-case "vmw" row shows that
// codes are compared with case, and the row without info that a missing Info leaves the device's
// kind alone.
TEST(KindTest, Table) {
  struct Case {
    const char* name;
    DeviceKind device;
    std::optional<tpm::Info> info;
    TPMKind want;
  } cases[] = {
      {"platform IBM", DeviceKind::kPlatform, InfoWithManufacturer(Code("IBM\0")),
       ::corvane::TPM_KIND_HARDWARE},
      {"platform VMW padded", DeviceKind::kPlatform, InfoWithManufacturer(Code("VMW\0")),
       ::corvane::TPM_KIND_VIRTUAL},
      {"platform vmw lower case", DeviceKind::kPlatform, InfoWithManufacturer(Code("vmw\0")),
       ::corvane::TPM_KIND_HARDWARE},
      {"platform MSFT", DeviceKind::kPlatform, InfoWithManufacturer(Code("MSFT")),
       ::corvane::TPM_KIND_HARDWARE},
      {"platform AMZN", DeviceKind::kPlatform, InfoWithManufacturer(Code("AMZN")),
       ::corvane::TPM_KIND_VIRTUAL},
      {"named GOOG", DeviceKind::kNamed, InfoWithManufacturer(Code("GOOG")),
       ::corvane::TPM_KIND_VIRTUAL},
      {"named IBM", DeviceKind::kNamed, InfoWithManufacturer(Code("IBM\0")),
       ::corvane::TPM_KIND_UNKNOWN},
      {"software VMW", DeviceKind::kSoftware, InfoWithManufacturer(Code("VMW\0")),
       ::corvane::TPM_KIND_SOFTWARE},
      {"platform without info", DeviceKind::kPlatform, std::nullopt,
       ::corvane::TPM_KIND_HARDWARE},
      {"none", DeviceKind::kNone, InfoWithManufacturer(Code("VMW\0")),
       ::corvane::TPM_KIND_UNSPECIFIED},
  };
  for (const Case& c : cases) EXPECT_EQ(kindOf(c.device, c.info), c.want) << c.name;
}

TEST(ReportTest, KindString) {
  EXPECT_EQ(KindString(nullptr), "unspecified");
  // 42 has no name in the enum and stands for a value this schema does not know.
  struct Case {
    int kind;
    const char* want;
  } cases[] = {{0, "unspecified"}, {1, "unknown"},   {2, "hardware"},   {3, "virtual"},
               {4, "software"},    {5, "simulator"}, {42, "unspecified"}};
  for (const Case& c : cases) {
    Report r;
    r.Kind = static_cast<TPMKind>(c.kind);
    EXPECT_EQ(r.KindString(), c.want) << c.kind;
    EXPECT_EQ(KindString(&r), c.want);
  }
}

TEST(ReportTest, JSONAndProto) {
  Report empty;
  // The exact text also pins the key order and the nulls written for empty lists.
  EXPECT_EQ(*empty.MarshalJSON(),
            R"({"kind":"unspecified","info":null,"eks":null,"supportedAlgorithms":null})");
  EXPECT_FALSE(empty.Proto());
  EXPECT_FALSE(Proto(nullptr));

  // A real key is needed because the EK's type text and fingerprint are derived from it.
  auto rsa = keyutil::GenerateSigner("RSA", "", 2048);
  ASSERT_TRUE(rsa.ok()) << rsa.error().Message();
  Report r;
  r.Kind = ::corvane::TPM_KIND_VIRTUAL;
  r.Info = InfoWithManufacturer(Code("VMW\0"));
  // No version is numbered 3, so this reaches the fallback text in both renderings.
  r.Info->Version = tpm::Version{3};
  r.Info->VendorInfo = "vTPM";
  r.SupportedAlgorithms = {"RSA", "SHA-256"};
  // The key has a URL but no certificate, so the message must carry the URL while has_certificate
  // stays false.
  r.EKs = {tpm::EK((*rsa)->Public(), {}, "https://ek.example/x")};

  auto text = r.MarshalJSON();
  ASSERT_TRUE(text.ok()) << text.error().Message();
  // Parsed with the ordered type on purpose: the plain one would sort the keys and the order check
  // below would compare the wrong thing.
  auto j = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "info", "eks", "supportedAlgorithms"}));
  EXPECT_EQ(j["kind"], "virtual");
  EXPECT_EQ(j["info"]["version"], "unknown (3)");
  EXPECT_EQ(j["eks"][0]["type"], "RSA 2048");
  EXPECT_EQ(j["supportedAlgorithms"][1], "SHA-256");

  auto p = r.Proto();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version(), "unknown (3)");
  EXPECT_EQ(p->interface(), "command-channel");
  EXPECT_EQ(p->kind(), ::corvane::TPM_KIND_VIRTUAL);
  EXPECT_EQ(p->manufacturer().ascii(), "VMW");
  EXPECT_EQ(p->manufacturer().id(), Code("VMW\0"));
  EXPECT_EQ(p->vendor_info(), "vTPM");
  EXPECT_EQ(p->firmware_version(), "1.46");
  ASSERT_EQ(p->endorsement_keys_size(), 1);
  EXPECT_EQ(p->endorsement_keys(0).type(), "RSA 2048");
  EXPECT_FALSE(p->endorsement_keys(0).has_certificate());
  EXPECT_EQ(p->endorsement_keys(0).certificate_url(), "https://ek.example/x");
  EXPECT_TRUE(p->endorsement_keys(0).fingerprint_uri().starts_with("urn:ek:sha256:"));

  // Proto builds its message from the report on each call, so changing Info is enough to test the
  // other versions.
  r.Info->Version = tpm::Version{2};
  EXPECT_EQ(r.Proto()->version(), "2.0");
  r.Info->Version = tpm::Version{1};
  EXPECT_EQ(r.Proto()->version(), "1.2");
}

TEST(CollectTest, NoTPM) {
  // Must stay alive through the loop, as the empty name would otherwise find the platform's TPM.
  tpmtest::NoPlatformTPM none;
  // An empty list, unlike one never set, also keeps the platform's default socket paths from being
  // tried.
  SetSoftwareTPMSockets({});
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  // The names take different ways to the same error: the empty one runs out of candidates, the
  // other two fail to open.
  for (const std::string dev : {"", "/nonexistent/tpmrm0", "swtpm:path=/nonexistent/sock"}) {
    auto r = Collect(ctx, dev);
    ASSERT_FALSE(r.ok()) << dev;
    EXPECT_TRUE(base::Is(r.error(), ErrNoTPM)) << r.error().Message();
    // The exact message shows that Collect added no text of its own around the error.
    EXPECT_EQ(r.error().Message(), "platform: tpm is not available");
    EXPECT_TRUE(base::Is(r.error(), platform::ErrTPMNotAvailable));
  }
}

// Holds one software TPM for the whole suite; it is started before the first test and released
// after the last, so state left in it is seen by later tests.
class SwtpmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto t = tpmtest::Swtpm::Start({});
    ASSERT_TRUE(t.ok()) << t.error().Message();
    tpm_ = std::move(*t);
  }
  static void TearDownTestSuite() { tpm_.reset(); }
  static std::unique_ptr<tpmtest::Swtpm> tpm_;
};
std::unique_ptr<tpmtest::Swtpm> SwtpmTest::tpm_;

// The algorithm values tpm2_getcap reports, as names.
std::vector<std::string> GetcapAlgorithms(const tpmtest::Swtpm& t) {
  auto out = t.Tool({"tpm2_getcap", "algorithms"});
  EXPECT_TRUE(out.ok()) << out.error().Message();
  std::vector<std::string> names;
  // Picks the number out of lines such as "  value: 0x1"; the other lines of the listing do not
  // match and are skipped.
  std::regex value(R"(^\s*value:\s*(0x[0-9a-fA-F]+))");
  // If the tool failed, an empty text is read and the list stays empty, which the caller's check
  // for an empty list then catches.
  std::istringstream lines(out.ok() ? *out : "");
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, value))
      names.push_back(String(algorithm::Algorithm{
          static_cast<uint16_t>(std::stoul(m[1].str(), nullptr, 16))}));
  }
  return names;
}

TEST_F(SwtpmTest, CollectSoftwareTPMMatchesTools) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  // Names the bare socket path, so CanOpen probes it by connecting alone.
  auto r = Collect(ctx, tpm_->SocketPath().string());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Kind, ::corvane::TPM_KIND_SOFTWARE);
  EXPECT_EQ(r->KindString(), "software");
  ASSERT_TRUE(r->Info);
  EXPECT_EQ(r->Info->Manufacturer.ASCII, "IBM");
  std::vector<std::string> want = GetcapAlgorithms(*tpm_);
  ASSERT_FALSE(want.empty());
  // Compares order as well as content, since Collect keeps the algorithms in the TPM's order.
  EXPECT_EQ(r->SupportedAlgorithms, want);
  // Manufactured with its EK certificates in NV.
  ASSERT_FALSE(r->EKs.empty());
  // No download option was passed to Collect, so each certificate has to come from the TPM itself.
  for (const tpm::EK& ek : r->EKs) EXPECT_TRUE(ek.Certificate()) << ek.Type();

  auto p = r->Proto();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version(), "2.0");
  EXPECT_EQ(p->supported_algorithms_size(), static_cast<int>(want.size()));
  ASSERT_EQ(p->endorsement_keys_size(), static_cast<int>(r->EKs.size()));
  EXPECT_TRUE(p->endorsement_keys(0).has_certificate());
  EXPECT_TRUE(p->endorsement_keys(0).fingerprint_uri().starts_with("urn:ek:sha256:"));

  // The TCTI form names the same software TPM.
  auto r2 = Collect(ctx, tpm_->TCTI());
  ASSERT_TRUE(r2.ok()) << r2.error().Message();
  EXPECT_EQ(r2->Kind, ::corvane::TPM_KIND_SOFTWARE);
}

TEST_F(SwtpmTest, WithoutNameThePlatformTPMThenTheSoftwareSockets) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  {
    // The platform's own TPM, which its setting names a software TPM's
    // socket for: reported as the software TPM it is.
    tpmtest::PlatformEnvironment env(*tpm_, tpm_->Dir() / "platform");
    // The name is empty because the platform layer does the opening; only the kind tells that a
    // software TPM is behind it.
    ResolvedDevice platform = ResolveTPMDevice("");
    EXPECT_EQ(platform.name, "");
    EXPECT_EQ(platform.kind, DeviceKind::kSoftware);
    auto r = Collect(ctx, "");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Kind, ::corvane::TPM_KIND_SOFTWARE);
    ASSERT_TRUE(r->Info);
    // Collect sets this interface for any device of kind kSoftware, including one reached through
    // the platform.
    EXPECT_EQ(tpm::String(r->Info->Interface), "command-channel");
  }
  // The block above has ended, so its environment is gone before the platform's TPM is hidden
  // here.
  tpmtest::NoPlatformTPM none;
  // The first path does not exist, so the search has to pass over a dead entry to reach the
  // running TPM.
  SetSoftwareTPMSockets({"/nonexistent/sock", tpm_->SocketPath().string()});
  ResolvedDevice dev = ResolveTPMDevice("");
  EXPECT_EQ(dev.kind, DeviceKind::kSoftware);
  EXPECT_EQ(dev.name, tpm_->SocketPath().string());
  auto r = Collect(ctx, "");
  // Cleared before the assertion, which would leave the test on failure with the list still naming
  // this suite's socket. The list stays empty afterwards and does not go back to the platform's
  // default.
  SetSoftwareTPMSockets({});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Kind, ::corvane::TPM_KIND_SOFTWARE);
}

}  // namespace
}  // namespace klev::tpminfo
