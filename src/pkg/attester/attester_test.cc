/*
 * Checks the pieces that all attester kinds share (scheme lookup, permanent identifiers, context
 * readers, certificate requests and attestation objects) without any TPM or cloud service.
 * Requests and attestation objects are not decoded by the package's own code: they are written to
 * temporary files and read by /usr/bin/openssl or a Python script, whose output is turned into an
 * OpenSSLView or a JSON value for the expectations. Signatures come from test keys, wrapped in
 * CountingSigner where a test must know whether, how often and over what something was signed. TPM
 * certification data is built by marshalling a TPMT_SIGNATURE by hand. The tests share no state,
 * so their order does not matter.
 */
#include "pkg/attester/attester.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <tss2/tss2_mu.h>

#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "crypto/pemutil/pem.h"
#include "crypto/x509/testing.h"
#include "pkg/config/config.h"
#include "internal/testenv/paths.h"

namespace klev::attester {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using x509::testing::Key;
using x509::testing::RunCommand;
using x509::testing::TempDir;
using json = nlohmann::json;

// A signer that counts its calls.
class CountingSigner final : public keys::Signer {
 public:
  explicit CountingSigner(std::shared_ptr<keys::PrivateKey> key) : key_(std::move(key)) {}
  keys::PublicKey Public() const override { return key_->Public(); }
  // Records the call before handing it on, so that a test sees the input and the options even when
  // the key itself fails. The input is copied, because the span belongs to the caller and may be
  // gone when the test looks.
  base::Result<keys::Bytes> Sign(std::span<const uint8_t> digest,
                                 const keys::SignerOpts& opts) override {
    ++calls;
    last_opts = opts;
    last_input.assign(digest.begin(), digest.end());
    return key_->Sign(digest, opts);
  }
  int calls = 0;
  keys::SignerOpts last_opts;
  Bytes last_input;

 private:
  std::shared_ptr<keys::PrivateKey> key_;
};

// Gives the key in the form the Python reader takes from a file. The bytes are copied out before
// BIO_free, since BIO_get_mem_data only points into the BIO's own buffer.
std::string PublicPEM(const keys::PublicKey& pub) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, pub.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string CSRPEM(const x509::CertificateRequest& csr) {
  return pemutil::Encode(pemutil::Block{"CERTIFICATE REQUEST", {}, base::SecretBytes(csr.Raw)});
}

// ---------------------------------------------------------------------------

TEST(TypeTest, NamesAndKinds) {
  EXPECT_EQ(String(Type::kTPM), "TPM");
  EXPECT_EQ(String(Type::kKlev), "Klev");
  EXPECT_EQ(String(Type::kMachineID), "MachineID");
  EXPECT_EQ(String(Type::kPlatformKMS), "PlatformKMS");
  // "%v" goes through the type's formatting instead of String directly. 9 lies above the last kind
  // (7) and 0 below the first (1), so both fall to the numeric form.
  EXPECT_EQ(base::Sprintf("%v", static_cast<Type>(9)), "Type(9)");
  EXPECT_EQ(base::Sprintf("%v", static_cast<Type>(0)), "Type(0)");

  // Upper and mixed case must find the same kind as lower case, and "Kms:" shows that the scheme
  // alone decides: nothing has to follow the colon.
  const std::pair<const char*, Type> kinds[] = {
      {"tpmkms:name=a", Type::kTPM},        {"TPMKMS:name=a", Type::kTPM},
      {"yubikey:slot-id=9a", Type::kKlev},  {"aws:instance-id=i-1", Type::kAWS},
      {"GCP:instance-id=1", Type::kGCP},    {"azure:object-id=o", Type::kAzure},
      {"machineid:machine-id=m", Type::kMachineID}, {"kms:name=k", Type::kPlatformKMS},
      {"Kms:", Type::kPlatformKMS},
  };
  for (const auto& [kuri, want] : kinds) {
    auto got = GetType(kuri);
    ASSERT_TRUE(got.ok()) << kuri << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << kuri;
  }
  // Three different failures: nothing given, a well-formed URI whose scheme names no kind, and
  // text that does not parse. Only the start of the last message is fixed, as the parser supplies
  // the rest.
  EXPECT_EQ(GetType("").error().Message(), "empty kuri not supported");
  EXPECT_EQ(GetType("pkcs11:token=x").error().Message(), "unsupported type \"pkcs11\"");
  EXPECT_THAT(GetType("no scheme here").error().Message(), StartsWith("failed parsing kuri: "));
}

TEST(NewTest, ErrorsOfTheFactory) {
  // New puts its own prefix before the GetType message, so the same two inputs as above must come
  // back with the wrapped text.
  auto bad = New("");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "failed determining attester type: empty kuri not supported");
  EXPECT_EQ(New("pkcs11:x").error().Message(),
            "failed determining attester type: unsupported type \"pkcs11\"");
  // A platform-KMS URI must have the kms scheme; parsing comes first.
  auto wrong = newPlatformKMSAttester({}, "tpmkms:name=x", false);
  // "tpmkms" is a valid scheme for GetType, yet this constructor refuses it; the message quotes
  // the whole URI.
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().Message(), StartsWith("failed to parse \"tpmkms:name=x\": "));
}

TEST(PermanentIdentifierTest, ByKind) {
  // Each kind reads its own attribute: Azure takes object-id even when instance-id is there too. A
  // "kms" URI needs both a sha256 and a mark that the key is an attestation key (ak=true or
  // hw=yes); either half alone gives an empty string. An explicit ek wins over both. The last
  // three rows show that a bad URI gives an empty identifier and no error.
  const std::pair<const char*, const char*> cases[] = {
      {"tpmkms:name=a;ek=urn:ek:sha256:AA", "urn:ek:sha256:AA"},
      {"yubikey:slot-id=9a?serial=1234", "1234"},
      {"aws:instance-id=i-0abc", "i-0abc"},
      {"gcp:instance-id=42", "42"},
      {"azure:object-id=obj-1;instance-id=ignored", "obj-1"},
      {"machineid:machine-id=m-1;ott=secret", "m-1"},
      {"kms:ak=true;sha256=abcd", "urn:ak:sha256:abcd"},
      {"kms:hw=yes;sha256=abcd", "urn:ak:sha256:abcd"},
      {"kms:ak=true;sha256=abcd;ek=urn:ek:1", "urn:ek:1"},
      {"kms:sha256=abcd", ""},
      {"kms:ak=true", ""},
      {"pkcs11:serial=1", ""},
      {"", ""},
      {"not a uri", ""},
  };
  for (const auto& [kuri, want] : cases) EXPECT_EQ(PermanentIdentifierFromURI(kuri), want) << kuri;
}

TEST(ContextTest, HostAndAgentIDs) {
  // The bare background context carries no configuration, which the readers must take as empty
  // values and not as an error.
  base::Context bg = base::Background();
  EXPECT_EQ(hostIDFrom(bg), "");
  EXPECT_TRUE(hostSANFrom(bg).empty());
  EXPECT_EQ(agentIDFrom(bg), "");

  auto c = std::make_shared<corvane::Configuration>();
  EXPECT_TRUE(hostSANFrom(config::NewContext(bg, c)).empty());  // empty host id
  c->set_host_id("h-1");
  // A new context is made after each change to the configuration, so the expectations do not
  // depend on whether a context sees later changes to the object it was given.
  auto ctx = config::NewContext(bg, c);
  EXPECT_EQ(hostIDFrom(ctx), "h-1");
  EXPECT_EQ(hostSANFrom(ctx), std::vector<std::string>{"urn:kestrilon:host:h-1"});
  EXPECT_EQ(agentIDFrom(ctx), "");  // no agent section
  c->mutable_agent()->set_id("agent-7");
  EXPECT_EQ(agentIDFrom(config::NewContext(bg, c)), "agent-7");
}

// ---------------------------------------------------------------------------
// Certificate requests, read by openssl.

struct OpenSSLView {
  std::string text;  // req -text
  std::string san;   // the SAN line
  bool verified = false;
  std::string ext_der_hex;  // the endpoint extension's value, "" when absent
  std::string other_name;   // asn1parse of the SAN value
};

// Runs openssl up to three times: "req" for the readable text and the self-signature, "asn1parse"
// to find the two extension values, and "asn1parse -strparse" to open the SAN value. A field whose
// source is not found stays empty, so callers can test for absence, as they do with ext_der_hex.
OpenSSLView ReadWithOpenSSL(const x509::CertificateRequest& csr) {
  TempDir dir;
  auto file = dir.Write("req.pem", CSRPEM(csr));
  OpenSSLView v;
  auto r = RunCommand("/usr/bin/openssl req -noout -text -verify -in " + file.string());
  EXPECT_EQ(r.status, 0) << r.output;
  v.text = r.output;
  v.verified = r.output.find("verify OK") != std::string::npos ||
               r.output.find("Certificate request self-signature verify OK") != std::string::npos;
  std::smatch m;
  // The first part skips the rest of the heading line, the second the indentation of the next; the
  // capture is that next line, where openssl lists all names separated by commas.
  if (std::regex_search(v.text, m, std::regex("Subject Alternative Name:[^\\n]*\\n\\s*([^\\n]*)")))
    v.san = m[1];

  // asn1parse: the OCTET STRINGs after the two extension OIDs.
  auto a = RunCommand("/usr/bin/openssl asn1parse -in " + file.string());
  EXPECT_EQ(a.status, 0) << a.output;
  std::istringstream lines(a.output);
  std::string line, after;
  std::string san_offset;
  // A small state machine: an OID line sets "after", and the next OCTET STRING line is taken as
  // that extension's value. Lines between them, such as a BOOLEAN for a critical extension, are
  // passed over. The value is looked for before the OID, so "after" set by one line takes effect
  // from the next.
  while (std::getline(lines, line)) {
    if (!after.empty() && line.find("OCTET STRING") != std::string::npos) {
      if (after == "ext") {
        auto pos = line.find("[HEX DUMP]:");
        // 11 is the length of "[HEX DUMP]:", so the rest of the line is the bare hex of the value.
        if (pos != std::string::npos) v.ext_der_hex = line.substr(pos + 11);
      } else {
        // An asn1parse line begins with the element's offset and a colon: "  120:d=5 ..." gives
        // 120, which -strparse takes below.
        san_offset = line.substr(0, line.find(':'));
      }
      after.clear();
    }
    // openssl prints an OID it does not know as dotted numbers, but the SAN's by its long name, so
    // the two are matched in different ways.
    if (line.find(":1.3.6.1.4.1.37476.9000.64.3") != std::string::npos) after = "ext";
    if (line.find(":X509v3 Subject Alternative Name") != std::string::npos) after = "san";
  }
  if (!san_offset.empty()) {
    // An extension value is DER packed in an OCTET STRING, which the first pass shows as opaque
    // bytes; -strparse starts a second parse inside it and so reveals the otherName.
    auto s = RunCommand("/usr/bin/openssl asn1parse -in " + file.string() + " -strparse " +
                        san_offset);
    EXPECT_EQ(s.status, 0) << s.output;
    v.other_name = s.output;
  }
  // asn1parse prints hex in capitals, while the expected values are written in small letters. The
  // lambda takes an unsigned char because std::tolower is undefined for negative values.
  std::transform(v.ext_der_hex.begin(), v.ext_der_hex.end(), v.ext_der_hex.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v;
}

TEST(CertificateRequestTest, SANOrderAsOpenSSLShowsIt) {
  auto signer = std::shared_ptr<keys::Signer>(Key("p256"));
  // The first case gives the names in nearly the reverse of the expected order, so the grouping by
  // kind is visible. The second shows that names of one kind keep their input order (b.example
  // before a.example), that an empty string is dropped and that "::1" is taken as an address. With
  // no names at all, the permanent identifier still stands alone.
  struct Case {
    std::vector<std::string> sans;
    std::string want;
  } cases[] = {
      {{"ops@example.com", "https://svc.example/x", "10.0.0.1", "host.example.com"},
       "DNS:host.example.com, IP Address:10.0.0.1, email:ops@example.com, "
       "URI:https://svc.example/x, othername: "},
      {{"urn:kestrilon:host:h-1", "b.example", "", "::1", "a.example"},
       "DNS:b.example, DNS:a.example, IP Address:0:0:0:0:0:0:0:1, URI:urn:kestrilon:host:h-1, "
       "othername: "},
      {{}, "othername: "},
  };
  for (const auto& c : cases) {
    auto csr = CreateCertificateRequest("device-1", c.sans, signer);
    ASSERT_TRUE(csr.ok()) << csr.error().Message();
    OpenSSLView v = ReadWithOpenSSL(*csr);
    EXPECT_TRUE(v.verified) << v.text;
    EXPECT_THAT(v.text, HasSubstr("Subject: CN = device-1"));
    // Only the beginning is compared: what follows "othername: " is openssl's own rendering, and
    // the content of that name is checked through asn1parse instead.
    EXPECT_THAT(v.san, StartsWith(c.want)) << v.text;
    // The last SAN is the permanentIdentifier: otherName 1.3.6.1.5.5.7.8.3
    // with the common name as a UTF8String and no assigner.
    EXPECT_THAT(v.other_name, HasSubstr(":Permanent Identifier")) << v.other_name;
    EXPECT_THAT(v.other_name, HasSubstr("UTF8STRING        :device-1")) << v.other_name;
    EXPECT_EQ(v.ext_der_hex, "") << "no endpoint options, no extension";
  }
}

TEST(CertificateRequestTest, EndpointExtension) {
  auto signer = std::shared_ptr<keys::Signer>(Key("p256"));
  // The first value by bytes: 30 09 opens a SEQUENCE of 9 bytes, 02 01 04 is the INTEGER 4, and 13
  // 04 65 70 2d 31 is the string "ep-1"; 3 + 6 = 9. In the second, 3 + 8 = 11 gives 0b, and its
  // "*" is accepted although the standard PrintableString set lacks it. The last two rows each
  // lack one half, the kind or the id, and must give no extension.
  struct Case {
    corvane::EndpointKind kind;
    std::string id;
    std::string want_hex;  // "" for no extension
  } cases[] = {
      // SEQUENCE { INTEGER 4, PrintableString "ep-1" }
      {corvane::AGENT, "ep-1", "3009020104130465702d31"},
      {corvane::DEVICE, "*.wild", "300b020101130" "62a2e77696c64"},
      {corvane::ENDPOINT_KIND_UNSPECIFIED, "ep-1", ""},
      {corvane::DEVICE, "", ""},
  };
  for (const auto& c : cases) {
    auto csr = CreateCertificateRequest(
        "device-1", {"host.example.com"}, signer,
        {options::WithEndpointKind(c.kind), options::WithEndpointID(c.id)});
    ASSERT_TRUE(csr.ok()) << csr.error().Message();
    OpenSSLView v = ReadWithOpenSSL(*csr);
    EXPECT_EQ(v.ext_der_hex, c.want_hex) << c.id;
    // openssl writes "critical" after the colon of a critical extension, so an OID followed by
    // colon, blank and line end proves that the flag is not set.
    if (!c.want_hex.empty()) {
      // Not critical.
      EXPECT_THAT(v.text, HasSubstr("1.3.6.1.4.1.37476.9000.64.3: \n")) << v.text;
    }
    EXPECT_THAT(v.san, StartsWith("DNS:host.example.com, othername: "));
  }

  // An id outside the PrintableString set never reaches the DER ("&" is
  // refused by the template function itself, before the encoder).
  const std::pair<const char*, const char*> bad[] = {
      {"a&b", "invalid printable value"},
      {"a_b", "invalid printable value"},
      {"ü", "invalid printable value"},
  };
  for (const auto& [id, want] : bad) {
    // The name and the kind are valid here, which leaves the id as the only possible cause of the
    // failure.
    auto csr = CreateCertificateRequest("device-1", {}, signer,
                                        {options::WithEndpointKind(corvane::DEVICE),
                                         options::WithEndpointID(id)});
    ASSERT_FALSE(csr.ok()) << id;
    EXPECT_THAT(csr.error().Message(), StartsWith("error executing template: ")) << id;
    EXPECT_THAT(csr.error().Message(), HasSubstr(want)) << id;
  }
}

TEST(CertificateRequestTest, EmptyCommonNameFailsBeforeSigning) {
  auto signer = std::make_shared<CountingSigner>(Key("p256"));
  // Everything but the common name is valid, and the zero count below then proves that the name is
  // checked before the signer is used.
  auto csr = CreateCertificateRequest("", {"a.example"}, signer,
                                      {options::WithEndpointKind(corvane::DEVICE),
                                       options::WithEndpointID("e")});
  ASSERT_FALSE(csr.ok());
  EXPECT_EQ(csr.error().Message(), "subject common name cannot be empty");
  EXPECT_EQ(signer->calls, 0);
  // With a name, the signer signs once and the algorithm follows its key.
  auto rsa = std::make_shared<CountingSigner>(Key("rsa2048"));
  auto ok = CreateCertificateRequest("n", {}, rsa);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // A request carries one self-signature; a second call would mean a needless use of a key that
  // may sit in slow hardware.
  EXPECT_EQ(rsa->calls, 1);
  EXPECT_THAT(ReadWithOpenSSL(*ok).text, HasSubstr("sha256WithRSAEncryption"));
}

// ---------------------------------------------------------------------------
// Attestation objects, read by cbor2.

json ReadAttestation(const std::string& object, const keys::PublicKey* pub = nullptr,
                     std::span<const uint8_t> data = {}) {
  TempDir dir;
  auto obj = dir.Write("obj", object);
  std::string cmd = (std::string("/usr/bin/python3 ") + KLEV_SOURCE_DIR + "/src/pkg/attester/read_attestation.py ") +
                    obj.string();
  // Without a key the script gets the object alone, and the caller must not look at "verified".
  // With one, it also gets the data as it was before any hashing.
  if (pub) {
    auto key = dir.Write("key.pem", PublicPEM(*pub));
    auto d = dir.Write("data", Bytes(data.begin(), data.end()));
    cmd += " " + key.string() + " " + d.string();
  }
  auto r = RunCommand(cmd);
  EXPECT_EQ(r.status, 0) << r.output;
  // The false argument turns off exceptions: bad JSON gives a discarded value, which is reported
  // with the script's output.
  json j = json::parse(r.output, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.output;
  // Indexing a discarded value would throw, so an empty object is returned; the caller's lookups
  // then give null and fail as ordinary expectations.
  return j.is_discarded() ? json::object() : j;
}

// "+" and "/" belong to the standard base64 alphabet, where the URL form has "-" and "_"; "=" is
// padding.
void ExpectRawURL(const std::string& text) {
  EXPECT_EQ(text.find_first_of("=+/"), std::string::npos) << text;
}

// A TPMT_SIGNATURE of the scheme and hash.
Bytes TPMSignature(uint16_t sig_alg, uint16_t hash) {
  // The numbers inside are dummies, since algFromKeyCertification is tested on the scheme and the
  // hash and nothing here verifies the signature. Zeroing the union first keeps the fields not set
  // below defined.
  TPMT_SIGNATURE sig{};
  sig.sigAlg = sig_alg;
  if (sig_alg == TPM2_ALG_RSASSA || sig_alg == TPM2_ALG_RSAPSS) {
    // RSASSA and RSAPSS signatures have the same structure in the union, so filling the rsassa
    // member serves both.
    sig.signature.rsassa.hash = hash;
    sig.signature.rsassa.sig.size = 4;
    std::fill_n(sig.signature.rsassa.sig.buffer, 4, 0xAB);
  } else if (sig_alg == TPM2_ALG_ECDSA) {
    sig.signature.ecdsa.hash = hash;
    sig.signature.ecdsa.signatureR.size = 2;
    sig.signature.ecdsa.signatureS.size = 2;
  } else if (sig_alg == TPM2_ALG_HMAC) {
    // The hash argument is not used for HMAC: marshalling needs a real hash here, as the hash
    // decides how long the digest is.
    sig.signature.hmac.hashAlg = TPM2_ALG_SHA256;
  }
  // The wire form has no padding and writes only the bytes in use, so it fits in a buffer of the
  // structure's size; "off" ends as its length.
  uint8_t buf[sizeof(TPMT_SIGNATURE)];
  size_t off = 0;
  EXPECT_EQ(Tss2_MU_TPMT_SIGNATURE_Marshal(&sig, buf, sizeof buf, &off), TSS2_RC_SUCCESS);
  return Bytes(buf, buf + off);
}

apiv1::CertificationParameters Params(uint16_t sig_alg, uint16_t hash) {
  // A few bytes suffice for the other fields, because Attest puts Public and CreateAttestation
  // into the statement unchanged; only CreateSignature has to decode.
  return apiv1::CertificationParameters{.Public = {0x00, 0x23, 0x01},
                                        .CreateData = {0x09},
                                        .CreateAttestation = {0xff, 0x54, 0x43, 0x47},
                                        .CreateSignature = TPMSignature(sig_alg, hash)};
}

TEST(AlgFromKeyCertificationTest, Table) {
  // The four accepted pairs map to the COSE numbers of RS1, RS256, PS256 and ES256. The errors
  // differ by cause: a known hash that does not go with the scheme (SHA-1 passes for RSA-SSA but
  // not for RSA-PSS), a hash left at NULL, a hash the package does not know, and a scheme that is
  // no public-key signature. In error rows "want" is not looked at.
  struct Case {
    uint16_t sig_alg, hash;
    int64_t want;
    const char* error;
  } cases[] = {
      {TPM2_ALG_RSASSA, TPM2_ALG_SHA1, -65535, nullptr},
      {TPM2_ALG_RSASSA, TPM2_ALG_SHA256, -257, nullptr},
      {TPM2_ALG_RSAPSS, TPM2_ALG_SHA256, -37, nullptr},
      {TPM2_ALG_ECDSA, TPM2_ALG_SHA256, -7, nullptr},
      {TPM2_ALG_ECDSA, TPM2_ALG_SHA384, 0, "unsupported ECDSA hash algorithm SHA-384"},
      {TPM2_ALG_RSASSA, TPM2_ALG_SHA512, 0, "unsupported RSA-SSA hash algorithm SHA-512"},
      {TPM2_ALG_RSAPSS, TPM2_ALG_SHA1, 0, "unsupported RSA-PSS hash algorithm SHA-1"},
      {TPM2_ALG_ECDSA, TPM2_ALG_NULL, 0, "hash algorithm for \"ECDSA\" (0x18) not set"},
      {TPM2_ALG_RSASSA, TPM2_ALG_SM3_256, 0,
       "failed obtaining hash for \"RSA-SSA\" (0x14): hash algorithm SM3-256 (0x12) is not "
       "supported"},
      {TPM2_ALG_HMAC, 0, 0, "unsupported algorithm \"HMAC\" (0x5)"},
  };
  for (const auto& c : cases) {
    auto got = algFromKeyCertification(Params(c.sig_alg, c.hash));
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.error;
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(algFromKeyCertification(std::nullopt).error().Message(),
            "key certification parameters must not be nil");
  // 00 18 is the identifier of ECDSA, but only one byte follows where a two-byte hash identifier
  // must stand, so decoding stops short.
  apiv1::CertificationParameters garbage{.CreateSignature = {0x00, 0x18, 0x00}};
  EXPECT_THAT(algFromKeyCertification(garbage).error().Message(),
              StartsWith("failed decoding key attestation signature: "));
}

TEST(AttestTest, TPMFormat) {
  auto params = Params(TPM2_ALG_ECDSA, TPM2_ALG_SHA256);
  auto leaf = Key("p256");
  x509::Certificate tmpl;
  tmpl.SerialNumber = x509::BigInt::FromInt64(7);
  tmpl.Subject.CommonName = "ak";
  tmpl.NotBefore = x509::Time::FromCivil(2024, 1, 1, 0, 0, 0);
  tmpl.NotAfter = x509::Time::FromCivil(2060, 1, 1, 0, 0, 0);
  // The template is its own issuer, which makes a self-signed certificate; it is parsed again
  // because the comparison below needs the encoded bytes in Raw.
  auto cert = x509::ParseCertificate(
      *x509::CreateCertificate(tmpl, tmpl, leaf->Public(), *leaf));
  ASSERT_TRUE(cert.ok());

  for (bool with_chain : {false, true}) {
    Chain chain;
    if (with_chain) chain = {*cert, *cert};
    // No signer is passed: in the "tpm" format the signature is already in the parameters, and the
    // data is not signed again.
    auto text = Attest("tpm", Bytes{1, 2, 3}, chain, params, nullptr);
    ASSERT_TRUE(text.ok()) << text.error().Message();
    ExpectRawURL(*text);
    json j = ReadAttestation(*text);
    EXPECT_EQ(j["fmt"], "tpm");
    EXPECT_TRUE(j["shortest"]);
    EXPECT_EQ(j["alg"], -7);
    EXPECT_EQ(j["ver"], "2.0");
    EXPECT_EQ(j["sig"], base::Hex(params.CreateSignature));
    EXPECT_EQ(j["certInfo"], base::Hex(params.CreateAttestation));
    EXPECT_EQ(j["pubArea"], base::Hex(params.Public));
    if (with_chain) {
      // A braced list of plain strings becomes a JSON array, and arrays compare in order, so the
      // names must stand in the order the script reports. Without a chain, x5c must be missing and
      // not merely empty.
      EXPECT_EQ(j["stmt_keys"], json({"alg", "certInfo", "pubArea", "sig", "ver", "x5c"}));
      EXPECT_EQ(j["x5c"], json({base::Hex(cert->Raw), base::Hex(cert->Raw)}));
    } else {
      EXPECT_EQ(j["stmt_keys"], json({"alg", "certInfo", "pubArea", "sig", "ver"}));
    }
  }

  // The algorithm is worked out from the parameters, so a scheme it cannot name makes the whole
  // call fail, with the cause kept behind the prefix.
  auto sha384 = Attest("tpm", {}, {}, Params(TPM2_ALG_ECDSA, TPM2_ALG_SHA384), nullptr);
  ASSERT_FALSE(sha384.ok());
  EXPECT_EQ(sha384.error().Message(),
            "failed obtaining hash algorithm from key certification: unsupported ECDSA hash "
            "algorithm SHA-384");
  EXPECT_EQ(Attest("tpm", {}, {}, std::nullopt, nullptr).error().Message(),
            "failed obtaining hash algorithm from key certification: key certification "
            "parameters must not be nil");
}

TEST(AttestTest, SignedFormats) {
  const std::string auth = "token-abc.thumbprint-xyz";
  const Bytes data(auth.begin(), auth.end());
  // Each key type fixes both the algorithm number and whether the data is hashed first: Ed25519
  // takes the message whole, the other two a SHA-256 digest.
  struct Case {
    const char* key;
    int64_t alg;
    keys::Hash hash;
  } cases[] = {
      {"ed25519", -8, keys::Hash::kNone},
      {"p256", -7, keys::Hash::kSHA256},
      {"rsa2048", -257, keys::Hash::kSHA256},
  };
  for (const auto& c : cases) {
    auto signer = std::make_shared<CountingSigner>(Key(c.key));
    for (int i = 0; i < 4; ++i) {  // different signatures, base64url never padded
      auto text = Attest("klev", data, {}, std::nullopt, signer);
      ASSERT_TRUE(text.ok()) << c.key << ": " << text.error().Message();
      ExpectRawURL(*text);
      // The remaining rounds only check the alphabet; one run of the Python reader for each key is
      // enough.
      if (i > 0) continue;
      EXPECT_EQ(signer->last_opts.hash, c.hash) << c.key;
      // PSS would need another algorithm number (-37), so an RSA signature announced as -257 must
      // be made without it.
      EXPECT_FALSE(signer->last_opts.pss);
      if (c.hash == keys::Hash::kNone) {
        EXPECT_EQ(signer->last_input, data) << "Ed25519 signs the data itself";
      } else {
        EXPECT_EQ(signer->last_input, *keys::Digest(keys::Hash::kSHA256, data));
      }
      // Public returns by value, and ReadAttestation takes a pointer, so the key needs a variable
      // that outlives the call.
      auto pub = signer->Public();
      json j = ReadAttestation(*text, &pub, data);
      EXPECT_EQ(j["fmt"], "klev");
      EXPECT_TRUE(j["shortest"]);
      EXPECT_EQ(j["alg"], c.alg);
      EXPECT_EQ(j["stmt_keys"], json({"alg", "sig"}));
      EXPECT_TRUE(j["inner_is_bytes"]) << "sig holds a CBOR byte string";
      EXPECT_TRUE(j["verified"]) << c.key;
    }
  }

  // Other curves and key types fail before anything is signed.
  auto p384 = std::make_shared<CountingSigner>(Key("p384"));
  EXPECT_EQ(Attest("klev", data, {}, std::nullopt, p384).error().Message(),
            "unsupported elliptic curve P-384");
  EXPECT_EQ(p384->calls, 0);
  EXPECT_EQ(Attest("klev", data, {}, std::nullopt, nullptr).error().Message(),
            "unsupported public key type (none)");

  // A failing signer.
  class Failing final : public keys::Signer {
   public:
    // A P-256 key is reported so that the choice of algorithm succeeds and the failure comes from
    // Sign, whose message must survive behind the prefix.
    keys::PublicKey Public() const override { return Key("p256")->Public(); }
    base::Result<keys::Bytes> Sign(std::span<const uint8_t>, const keys::SignerOpts&) override {
      return base::New("device removed");
    }
  };
  EXPECT_EQ(Attest("klev", data, {}, std::nullopt, std::make_shared<Failing>()).error().Message(),
            "failed to sign key authorization: device removed");
}

}  // namespace
}  // namespace klev::attester
