/*
 * Drives the request model from a JSON document to a signed PKCS #10 request and back. A document
 * put in the options is decoded into the model, signing turns the model into DER, and the parsed
 * result is compared with the document and read again by the openssl command, which must be
 * runnable. Other cases start from a parsed request and convert it to the model and to JSON,
 * re-sign a request with a challenge password, or build one straight from a name and strings.
 * Expected error texts are compared too, so a change of wording in the library shows up here.
 */
#include "crypto/x509util/certificate_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/hex.h"
#include "crypto/x509/testing.h"

namespace klev::x509util {
namespace {

using ::testing::HasSubstr;
using x509::testing::Key;
using x509::testing::RunCommand;
using x509::testing::TempDir;

// Stands for a rendered template: puts the document in the options.
Option Document(std::string doc) {
  // The string is captured by copy because the option runs later, inside NewCertificateRequest,
  // when the argument of this function is gone.
  return [doc](x509::CertificateRequest&, Options& o) -> base::Error {
    o.CertBuffer = doc;
    return {};
  };
}

std::vector<std::string> ExtensionIDs(const std::vector<Extension>& exts) {
  std::vector<std::string> out;
  for (const auto& e : exts) out.push_back(e.ID.String() + (e.Critical ? "!" : ""));
  return out;
}

// openssl req -verify with the text output.
std::string OpenSSLVerify(const Bytes& der) {
  // Has to stay in scope until openssl has read the file written into it.
  TempDir dir;
  auto pem = dir.Write("r.pem", x509::EncodePEM("CERTIFICATE REQUEST", der));
  auto r = RunCommand("openssl req -noout -verify -text -in " + pem.string());
  // Non-fatal checks are used since the fatal gtest macros return without a value and do not
  // compile in a function that returns a string.
  EXPECT_EQ(r.status, 0) << r.output;
  // The text is checked besides the exit status because some openssl releases exit with 0 even
  // when the signature of a request does not verify.
  EXPECT_THAT(r.output, HasSubstr("verify OK"));
  return r.output;
}

// Names of type dns and ip fit plain fields of the request, so the model creates no extension for
// them and the single one in the parsed result is made while signing.
TEST(NewCertificateRequest, SimpleSANsLeaveTheExtensionToTheBuilder) {
  auto key = Key("p256");
  // Decoding stops after the first JSON value, so the words behind the closing brace cause no
  // error.
  auto cr = NewCertificateRequest(
      key, {Document(R"({"subject":{"commonName":"a"},"sans":[{"type":"dns","value":"a.example"},
                         {"type":"ip","value":"10.0.0.1"}]} trailing text is ignored)")});
  ASSERT_TRUE(cr.ok()) << cr.error().Message();
  EXPECT_TRUE(cr->Extensions.empty());
  EXPECT_TRUE(cr->PublicKey.Equal(key->Public()));
  auto req = cr->GetCertificateRequest();
  ASSERT_TRUE(req.ok()) << req.error().Message();
  EXPECT_EQ(req->DNSNames, std::vector<std::string>{"a.example"});
  ASSERT_EQ(req->Extensions.size(), 1u);
  // The subject has a common name, so the alternative names need not be critical. ExtensionOrder
  // below has no subject and expects the opposite.
  EXPECT_FALSE(req->Extensions[0].Critical);
  OpenSSLVerify(req->Raw);
}

// A permanentIdentifier has no plain field in a request, so here the model encodes the alternative
// names itself. Generated extensions come in a fixed order that does not follow the document, and
// the document's own entries come after them.
TEST(NewCertificateRequest, ExtensionOrder) {
  auto key = Key("p256");
  auto cr = NewCertificateRequest(
      key, {Document(R"({"sans":[{"type":"permanentIdentifier","value":"ek-1"},
                                 {"type":"dns","value":"d.example"}],
                         "keyUsage":["digitalSignature"],"extKeyUsage":"clientAuth",
                         "basicConstraints":{"isCA":false},
                         "extensions":[{"id":"1.2.3","value":"BQA="}]})")});
  ASSERT_TRUE(cr.ok()) << cr.error().Message();
  // In order: basic constraints, extended key usage, key usage, alternative names, then the
  // document's 1.2.3. The names are critical because the document gives no subject.
  EXPECT_EQ(
      ExtensionIDs(cr->Extensions),
      (std::vector<std::string>{"2.5.29.19!", "2.5.29.37", "2.5.29.15!", "2.5.29.17!", "1.2.3"}));
  auto req = cr->GetCertificateRequest();
  ASSERT_TRUE(req.ok()) << req.error().Message();
  // Signing adds nothing to the five extensions already in the model.
  EXPECT_EQ(req->Extensions.size(), 5u);
  // The alternative names sit in the one extension made from all entries.
  EXPECT_EQ(req->DNSNames, std::vector<std::string>{"d.example"});
  std::string text = OpenSSLVerify(req->Raw);
  EXPECT_THAT(text, HasSubstr("X509v3 Subject Alternative Name: critical"));
  EXPECT_THAT(text, HasSubstr("DNS:d.example"));
  EXPECT_THAT(text, HasSubstr("TLS Web Client Authentication"));
}

// For alternative names and key usage, an entry in "extensions" with the same identifier
// suppresses the one generated from the field. For extended key usage the expected list holds
// both, the generated one first and the document's in its own place at the end. No identifier
// carries "!" because the entries do not ask to be critical.
TEST(NewCertificateRequest, OwnExtensionsWin) {
  auto key = Key("p256");
  auto cr = NewCertificateRequest(
      key, {Document(R"({"subject":"s","sans":[{"type":"registeredID","value":"1.2.3"}],
                         "keyUsage":"certSign","extKeyUsage":"serverAuth",
                         "extensions":[{"id":"2.5.29.17","value":"MAaCBHguZXg="},
                                       {"id":"2.5.29.15","value":"AwIHgA=="},
                                       {"id":"2.5.29.37","value":"MAA="}]})")});
  ASSERT_TRUE(cr.ok()) << cr.error().Message();
  EXPECT_EQ(ExtensionIDs(cr->Extensions),
            (std::vector<std::string>{"2.5.29.37", "2.5.29.17", "2.5.29.15", "2.5.29.37"}));
}

// Without options the model stays at its defaults, yet it can still be signed. The rest covers
// failures in NewCertificateRequest and document members that have no effect on the request.
TEST(NewCertificateRequest, NoOptionsAndErrors) {
  auto key = Key("ed25519");
  auto cr = NewCertificateRequest(key);
  ASSERT_TRUE(cr.ok());
  auto req = cr->GetCertificateRequest();
  ASSERT_TRUE(req.ok()) << req.error().Message();
  // 30 00 is a DER SEQUENCE of length zero, the encoding of a name without attributes.
  EXPECT_EQ(base::Hex(req->RawSubject), "3000");
  EXPECT_TRUE(req->Extensions.empty());
  // CheckSignature returns an error value that tests true on failure, so false means the signature
  // verified.
  EXPECT_FALSE(req->CheckSignature());

  // An option's error comes back unchanged, without the prefix used for decoding errors, and it
  // wins although a valid document follows in the list.
  auto failing = [](x509::CertificateRequest&, Options&) -> base::Error {
    return base::New("template failed");
  };
  EXPECT_EQ(NewCertificateRequest(key, {failing, Document("{}")}).error().Message(),
            "template failed");
  // Only the prefix is compared, since the remainder comes from the JSON parser.
  EXPECT_THAT(NewCertificateRequest(key, {Document("not json")}).error().Message(),
              HasSubstr("error unmarshaling certificate: "));
  EXPECT_EQ(NewCertificateRequest(key, {Document(R"({"keyUsage":"x"})")}).error().Message(),
            "error unmarshaling certificate: unsupported keyUsage x");
  // The dn entry makes the model encode the names itself, so the bad address is reported here,
  // before any signing. The certificate model, in contrast, drops an unparsable address from a
  // list of simple types.
  EXPECT_EQ(NewCertificateRequest(key, {Document(R"({"sans":[{"type":"ip","value":"x"},
                                                            {"type":"dn","value":"{}"}]})")})
                .error()
                .Message(),
            "error converting \"x\" to IP");
  // rawSubject and version are not carried into the request.
  auto raw = NewCertificateRequest(
      key, {Document(R"({"version":5,"rawSubject":"MAoxCDAGBgNVBAMM","subject":"c"})")});
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  auto r = raw->GetCertificateRequest();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Subject.CommonName, "c");
  // PKCS #10 defines a single version, encoded as 0.
  EXPECT_EQ(r->Version, 0);
}

// The parameters are the key type, the signature algorithm name and the password.
class ChallengePassword
    : public ::testing::TestWithParam<std::tuple<std::string, std::string, std::string>> {};

// The password attribute goes first; the re-signed request verifies, PSS
// included.
TEST_P(ChallengePassword, ReSignedRequestVerifies) {
  auto [kind, alg, password] = GetParam();
  auto key = Key(kind);
  // The algorithm name is spliced into the JSON text unescaped, so parameters must not contain
  // quotes or backslashes.
  auto cr = NewCertificateRequest(
      key, {Document(R"({"subject":"pw","dnsNames":"pw.example","signatureAlgorithm":")" + alg +
                     R"("})")});
  ASSERT_TRUE(cr.ok()) << cr.error().Message();
  // The password is not a JSON member, so it is set on the model, and this must happen before
  // GetCertificateRequest reads it.
  cr->ChallengePassword = password;
  auto req = cr->GetCertificateRequest();
  ASSERT_TRUE(req.ok()) << req.error().Message();
  EXPECT_FALSE(req->CheckSignature()) << req->CheckSignature().Message();
  // One attribute is the password, the other the extension request that carries the DNS name.
  // Without dnsNames in the document there would be no second attribute to test the order against.
  ASSERT_EQ(req->RawAttributes.size(), 2u);
  // The searched hex is the DER form of oidChallengePassword: tag 06, length 09, then 2a for 1.2
  // (1*40+2=42), 8648 for 840, 86f70d for 113549, and 01 09 07.
  std::string first = base::Hex(req->RawAttributes[0]);
  EXPECT_THAT(first, HasSubstr("06092a864886f70d010907"));
  bool printable = x509::asn1::IsPrintable(password, true, false);
  // An attribute is a SEQUENCE of an identifier and a SET of values. The first Next steps over the
  // identifier, the second yields the SET, and its content is the password string whose tag is
  // compared.
  auto attr = x509::asn1::ParseOne(req->RawAttributes[0]);
  x509::asn1::Reader parts(attr->content);
  (void)parts.Next();
  auto set = parts.Next();
  auto value = x509::asn1::ParseOne(set->content);
  EXPECT_EQ(value->tag, printable ? x509::asn1::kTagPrintableString : x509::asn1::kTagUTF8String);
  std::string text = OpenSSLVerify(req->Raw);
  EXPECT_THAT(text, HasSubstr("challengePassword"));
}

// The passwords include "*", "&" and a non-ASCII letter, none of them in the standard
// PrintableString set, so the choice of string type is exercised along with the key types and both
// RSA paddings.
INSTANTIATE_TEST_SUITE_P(Keys, ChallengePassword,
                         ::testing::Values(std::tuple{"rsa2048", "", "secret-1"},
                                           std::tuple{"rsa2048", "SHA256-RSAPSS", "secret-1"},
                                           std::tuple{"rsa2048", "SHA512-RSAPSS", "secret*2"},
                                           std::tuple{"p256", "", "pässwort"},
                                           std::tuple{"p521", "", "a&b"},
                                           std::tuple{"ed25519", "", "secret"}));

TEST(ChallengePassword, Errors) {
  auto key = Key("p256");
  // The password is checked before the DER is parsed: 30 00 is no request, yet the error is about
  // the password. The byte ff cannot occur in UTF-8.
  EXPECT_EQ(addChallengePassword(Bytes{0x30, 0x00}, "\xff", *key).error().Message(),
            "error marshaling challenge password: error marshaling challenge password: password "
            "is not valid");
  auto der = x509::CreateCertificateRequest(x509::CertificateRequest{}, *key);
  ASSERT_TRUE(der.ok());
  Bytes trailing = *der;
  trailing.push_back(0);
  EXPECT_EQ(addChallengePassword(trailing, "pw", *key).error().Message(),
            "error unmarshalling certificate request: trailing data");
  // A request naming an unknown signature algorithm cannot be re-signed.
  Bytes odd = *der;
  // The search runs over hex, two digits to a byte, so pos / 2 is the byte offset. The pattern is
  // 10 bytes long, which puts its last byte at offset 9: a match at digit 200 starts at byte 100
  // and byte 109 is changed. The length stays the same, so the DER still parses.
  auto pos = base::Hex(odd).find("06082a8648ce3d040302");
  ASSERT_NE(pos, std::string::npos);
  odd[pos / 2 + 9] = 0x09;  // ecdsa-with-SHA256 -> 1.2.840.10045.4.3.9
  EXPECT_EQ(addChallengePassword(odd, "pw", *key).error().Message(),
            "error creating certificate request: unsupported signature algorithm "
            "\"1.2.840.10045.4.3.9\"");
}

// Converts a parsed request whose subject is empty and whose extensions are partly malformed or
// unknown. Conversion has no error result, so a value that cannot be read leaves its field at the
// default while the raw extension is kept.
TEST(NewCertificateRequestFromX509, ConvertsAndMarksSANCritical) {
  auto key = Key("p256");
  x509::CertificateRequest tmpl;
  tmpl.DNSNames = {"n.example"};
  // The last value is a SEQUENCE of one identifier: 2b is 1.3 (1*40+3=43), then 6, 1, 5, giving
  // 1.3.6.1.5, which is no known usage.
  tmpl.ExtraExtensions = {
      {x509::kOIDKeyUsage, true, {0x04, 0x01, 0x00}},  // not a BIT STRING
      {x509::kOIDBasicConstraints, true, {0x30, 0x00}},
      {x509::kOIDExtKeyUsage, false, {0x30, 0x06, 0x06, 0x04, 0x2b, 0x06, 0x01, 0x05}},
  };
  auto der = x509::CreateCertificateRequest(tmpl, *key);
  ASSERT_TRUE(der.ok());
  auto parsed = x509::ParseCertificateRequest(*der);
  ASSERT_TRUE(parsed.ok());
  // Shows that the flag is not set before conversion; otherwise the check after it would prove
  // nothing.
  ASSERT_FALSE(parsed->Extensions[0].Critical);
  CertificateRequest m = NewCertificateRequestFromX509(*parsed);
  EXPECT_TRUE(parsed->Extensions[0].Critical);  // changed in place
  ASSERT_EQ(m.Extensions.size(), 4u);
  EXPECT_TRUE(m.Extensions[0].Critical);
  // The key usage above has tag 04 instead of 03, so no bits are taken from it, though the
  // extension still counts among the four.
  EXPECT_EQ(m.KeyUsage.value, 0);
  ASSERT_TRUE(m.BasicConstraints);
  EXPECT_FALSE(m.BasicConstraints->IsCA);
  // An empty SEQUENCE means not a CA and no path length, and -1 stands for the absent length.
  EXPECT_EQ(m.BasicConstraints->MaxPathLen, -1);
  EXPECT_TRUE(m.ExtKeyUsage.empty());
  EXPECT_EQ(m.UnknownExtKeyUsage, (UnknownExtKeyUsage{{1, 3, 6, 1, 5}}));
  EXPECT_EQ(m.DNSNames, MultiString{"n.example"});
  EXPECT_TRUE(m.PublicKey.Equal(key->Public()));
  EXPECT_FALSE(m.Signature.empty());
  auto leaf = m.GetLeafCertificate();
  // The request yielded no key usage, so this value comes from the leaf conversion and not from
  // the request.
  EXPECT_EQ(leaf.KeyUsage.value, x509::KeyUsageDigitalSignature);
  EXPECT_EQ(leaf.ExtKeyUsage,
            (ExtKeyUsage{x509::ExtKeyUsage::kServerAuth, x509::ExtKeyUsage::kClientAuth}));
  EXPECT_EQ(m.GetCertificate().Extensions.size(), 4u);
}

// The request is made by openssl, so parsing and conversion are tested against an encoder other
// than the library's own.
TEST(NewCertificateRequestFromX509, OpenSSLRequestToJSON) {
  TempDir dir;
  auto key = dir.Write("k.pem", x509::testing::PrivateKeyPEM(*Key("rsa2048")));
  auto r = RunCommand("openssl req -new -key " + key.string() +
                      " -subj '/CN=web/O=Org/GN=Jo' -addext 'subjectAltName=DNS:web.example'"
                      " -addext 'keyUsage=digitalSignature,keyEncipherment'"
                      " -addext 'extendedKeyUsage=serverAuth,1.2.3.4'"
                      " -addext 'basicConstraints=CA:TRUE,pathlen:2' -outform DER -out " +
                      (dir.path() / "r.der").string());
  ASSERT_EQ(r.status, 0) << r.output;
  std::string der = dir.Read("r.der");
  auto parsed = x509::ParseCertificateRequest(Bytes(der.begin(), der.end()));
  ASSERT_TRUE(parsed.ok());
  CertificateRequest m = NewCertificateRequestFromX509(*parsed);
  auto j = MarshalJSON(m);
  ASSERT_TRUE(j.ok());
  // Members follow the model's order, not the order of the command line. The given name has no
  // field of its own and is listed under its identifier 2.5.4.42.
  EXPECT_EQ(
      (*j)["subject"].dump(),
      R"({"organization":["Org"],"commonName":"web","extraNames":[{"type":"2.5.4.42","value":"Jo"}]})");
  EXPECT_EQ((*j)["dnsNames"].dump(), R"(["web.example"])");
  EXPECT_EQ((*j)["keyUsage"].dump(), R"(["digitalSignature","keyEncipherment"])");
  // Known usages are written by name and the others by identifier, so the one extension is split
  // over two members.
  EXPECT_EQ((*j)["extKeyUsage"].dump(), R"(["serverAuth"])");
  EXPECT_EQ((*j)["unknownExtKeyUsage"].dump(), R"(["1.2.3.4"])");
  EXPECT_EQ((*j)["basicConstraints"].dump(), R"({"isCA":true,"maxPathLen":2})");
  // The request has a subject, so conversion leaves the alternative names non-critical.
  EXPECT_FALSE((*j)["extensions"][0]["critical"].get<bool>());
}

// The strings carry no type and are sorted by their form: an address, something with "@", a URI,
// or else a DNS name.
TEST(CreateCertificateRequest, FromCommonNameAndSANs) {
  for (const char* kind : {"rsa2048", "p256", "p384", "p521", "ed25519"}) {
    auto key = Key(kind);
    auto req = CreateCertificateRequest(
        "device-1", {"urn:ek:sha256:0123", "device-1.example", "192.0.2.4", "a@b.example"}, *key);
    ASSERT_TRUE(req.ok()) << kind << ": " << req.error().Message();
    EXPECT_EQ(req->Subject.CommonName, "device-1");
    EXPECT_EQ(req->DNSNames, std::vector<std::string>{"device-1.example"});
    ASSERT_EQ(req->URIs.size(), 1u);
    EXPECT_EQ(req->URIs[0].String(), "urn:ek:sha256:0123");
    EXPECT_EQ(req->SignatureAlgorithm, x509::DefaultSignatureAlgorithm(key->Public())) << kind;
    // The extension groups names by kind, DNS, email, IP, then URI, so the order differs from the
    // input, where the URI comes first.
    std::string text = OpenSSLVerify(req->Raw);
    EXPECT_THAT(text, HasSubstr("DNS:device-1.example, email:a@b.example, IP Address:192.0.2.4, "
                                "URI:urn:ek:sha256:0123"));
  }
}

// Compares the exact text, so member order counts, and an empty list must stay [] while an unset
// one stays null.
TEST(CertificateRequest, JSONRoundTrip) {
  CertificateRequest m;
  const char* in = R"({"version":0,"subject":{"commonName":"x"},"rawSubject":null,)"
                   R"("dnsNames":["x"],"emailAddresses":null,"ipAddresses":null,"uris":null,)"
                   R"("sans":null,"extensions":null,"keyUsage":null,"extKeyUsage":[],)"
                   R"("unknownExtKeyUsage":null,"basicConstraints":null,"signatureAlgorithm":""})";
  ASSERT_FALSE(UnmarshalJSON(JSON::parse(in), m));
  EXPECT_EQ(MarshalJSON(m)->dump(), in);
}

}  // namespace
}  // namespace klev::x509util
