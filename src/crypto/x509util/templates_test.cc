/*
 * Renders the X.509 templates against freshly generated keys and requests, then checks the JSON,
 * the models read from it, the signed request and the error texts. Render runs one option and
 * hands back the buffer it filled, and Leaf reads that text into a Certificate, so a template
 * passes only if its output is both valid JSON and a valid model. The attester test gives the
 * option to NewCertificateRequest instead, which covers rendering and signing together.
 * TemplateData copies share one map, so a rendering stores the request in the caller's data, and
 * later setters act on that same map.
 */
#include "crypto/x509util/templates.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto/x509util/certificate.h"
#include "text/texttemplate/template.h"

namespace klev::x509util {
namespace {

// Makes a new key on each call, RSA or P-256, so that tests can reach both branches of the
// templates' typeIs check.
std::shared_ptr<keys::PrivateKey> NewSigner(bool rsa) {
  // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so the literal has to have
  // exactly that type; a plain int would not be converted.
  EVP_PKEY* k = rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  auto s = keys::PrivateKey::FromEVP(k);
  // Drops the reference that keygen returned. The signer is used after this, so it must not depend
  // on k.
  EVP_PKEY_free(k);
  return s;
}

// Builds a request with one name of each kind. The four strings carry no kind; the tests below
// expect them back as a DNS name, an IP address, an email address and a URI.
x509::CertificateRequest Request(keys::Signer& signer) {
  auto cr = CreateCertificateRequest(
      "host.example.com",
      {"host.example.com", "10.0.0.1", "ops@example.com", "spiffe://example.com/host"}, signer);
  EXPECT_TRUE(cr.ok()) << cr.error().Message();
  return *cr;
}

// Both parameters are taken by value, but data is only a handle: the request stored during
// rendering is visible to the caller afterwards. The request itself is the caller's copy.
base::Result<std::string> Render(std::string_view text, TemplateData data,
                                 x509::CertificateRequest cr) {
  Options o;
  // WithTemplate only builds the option; the call with cr and o does the rendering, and its error
  // is returned unchanged so that tests can compare the text.
  KLEV_TRY(WithTemplate(std::string(text), data)(cr, o));
  return *o.CertBuffer;
}

// Fails on text that is not JSON as well as on JSON that does not fit the model, so a stray comma
// in a template branch is caught here.
base::Result<Certificate> Leaf(std::string_view json) {
  KLEV_ASSIGN_OR_RETURN(JSON j, jsonutil::Parse(json));
  Certificate c;
  KLEV_TRY(UnmarshalJSON(j, c));
  return c;
}

TEST(X509Templates, LeafTemplatesRenderToTheModel) {
  // The key type decides the key usage: an RSA key adds keyEncipherment, while an ECDSA key leaves
  // digitalSignature alone.
  for (bool rsa : {true, false}) {
    SCOPED_TRACE(rsa ? "rsa" : "ecdsa");
    auto signer = NewSigner(rsa);
    auto cr = Request(*signer);
    // The template writes keyEncipherment first, but digitalSignature is expected first: the list
    // is compared after a trip through the model, which writes its own order.
    std::vector<std::string> ku =
        rsa ? std::vector<std::string>{"digitalSignature", "keyEncipherment"}
            : std::vector<std::string>{"digitalSignature"};

    TemplateData data;
    data.SetCommonName("host.example.com");
    data.SetSANs({"host.example.com", "10.0.0.1"});
    auto out = Render(DefaultLeafTemplate, data, cr);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    auto leaf = Leaf(*out);
    ASSERT_TRUE(leaf.ok()) << leaf.error().Message() << "\n" << *out;
    EXPECT_EQ(leaf->Subject.CommonName, "host.example.com");
    ASSERT_EQ(leaf->SANs.size(), 2u);
    EXPECT_EQ(leaf->SANs[0].Type, "dns");
    EXPECT_EQ(leaf->SANs[1].Type, "ip");
    auto ku_json = MarshalJSON(leaf->KeyUsage);
    ASSERT_TRUE(ku_json.ok());
    EXPECT_EQ(ku_json->get<std::vector<std::string>>(), ku);
    EXPECT_EQ(leaf->ExtKeyUsage.size(), 2u);
    // The request stays in the caller's data.
    EXPECT_TRUE(data.Get("Insecure").Get("CR").IsRecord());

    // Without SANs the cloud template takes the request's names.
    TemplateData iid;
    // The data has no SANs key, so the template's "if .SANs" is false and the four name lists of
    // the request are rendered.
    auto iid_out = Render(DefaultIIDLeafTemplate, iid, cr);
    ASSERT_TRUE(iid_out.ok()) << iid_out.error().Message();
    auto iid_leaf = Leaf(*iid_out);
    ASSERT_TRUE(iid_leaf.ok()) << iid_leaf.error().Message() << "\n" << *iid_out;
    EXPECT_EQ(iid_leaf->Subject.CommonName, "host.example.com");
    EXPECT_EQ(iid_leaf->DNSNames, MultiString{"host.example.com"});
    ASSERT_EQ(iid_leaf->IPAddresses.size(), 1u);
    EXPECT_EQ(iid_leaf->IPAddresses[0].String(), "10.0.0.1");
    EXPECT_EQ(iid_leaf->EmailAddresses, MultiString{"ops@example.com"});
    ASSERT_EQ(iid_leaf->URIs.size(), 1u);
    EXPECT_EQ(iid_leaf->URIs[0].String(), "spiffe://example.com/host");
    // With SANs it takes those.
    iid.SetSANs({"other.example.com"});
    // The same data now has a non-empty SANs list, so the other branch runs. DNSNames is then
    // absent from the JSON, which is why it must be empty below.
    auto iid_sans = Leaf(*Render(DefaultIIDLeafTemplate, iid, cr));
    ASSERT_TRUE(iid_sans.ok());
    ASSERT_EQ(iid_sans->SANs.size(), 1u);
    EXPECT_TRUE(iid_sans->DNSNames.empty());

    // The data starts empty, so each name found below can only have come from the request.
    auto req_out = Render(CertificateRequestTemplate, TemplateData(), cr);
    ASSERT_TRUE(req_out.ok()) << req_out.error().Message();
    auto req_leaf = Leaf(*req_out);
    ASSERT_TRUE(req_leaf.ok()) << req_leaf.error().Message() << "\n" << *req_out;
    EXPECT_EQ(req_leaf->Subject.CommonName, "host.example.com");
    EXPECT_EQ(req_leaf->DNSNames, MultiString{"host.example.com"});
    EXPECT_EQ(req_leaf->EmailAddresses, MultiString{"ops@example.com"});
  }
}

TEST(X509Templates, MissingSANsRenderNull) {
  auto signer = NewSigner(false);
  // A missing key is no error: toJson turns it into null, which keeps the JSON around it valid.
  auto out = Render("{{ toJson .SANs }}", TemplateData(), Request(*signer));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "null");
}

TEST(X509Templates, AttesterRequest) {
  auto signer = NewSigner(false);
  TemplateData data;
  data.SetCommonName("device-1");
  data.SetSANs({"device-1.example.com"});
  // The template formats kind with %d, giving "int:4", which asn1Enc turns into an INTEGER. The
  // endpoint id has no such prefix and becomes a PrintableString.
  data.Set("kind", Value(int64_t{4}));
  data.Set("endpointID", Value("ep-1"));
  auto cr = NewCertificateRequest(
      signer, {WithTemplate(std::string(DefaultAttesterRequestTemplate), data)});
  ASSERT_TRUE(cr.ok()) << cr.error().Message();
  EXPECT_EQ(cr->Subject.CommonName, "device-1");
  // One SAN comes from SetSANs and the second is appended by the template from the subject's
  // common name, so the order is fixed.
  ASSERT_EQ(cr->SANs.size(), 2u);
  EXPECT_EQ(cr->SANs[1].Type, "permanentIdentifier");
  EXPECT_EQ(cr->SANs[1].Value, "device-1");
  // Points into cr->Extensions, so cr must not change while ext is in use. The expected length
  // byte 0x09 is 3 bytes for the INTEGER plus 6 for the string.
  const Extension* ext = nullptr;
  for (const auto& e : cr->Extensions)
    if (e.ID == ObjectIdentifier{1, 3, 6, 1, 4, 1, 37476, 9000, 64, 3}) ext = &e;
  ASSERT_NE(ext, nullptr);
  EXPECT_FALSE(ext->Critical);
  // SEQUENCE { INTEGER 4, PrintableString "ep-1" }
  EXPECT_EQ(ext->Value, (Bytes{0x30, 0x09, 0x02, 0x01, 0x04, 0x13, 0x04, 'e', 'p', '-', '1'}));
  auto csr = cr->GetCertificateRequest();
  ASSERT_TRUE(csr.ok()) << csr.error().Message();
  // The error converts to true on failure, so false means that the signature verifies.
  EXPECT_FALSE(csr->CheckSignature());

  // Without a kind there is no extension.
  TemplateData plain;
  plain.SetCommonName("device-1");
  // An empty list still gives the template's append something to extend; the permanentIdentifier
  // is added to it.
  plain.SetSANs({});
  plain.Set("endpointID", Value("ep-1"));
  auto no_ext = NewCertificateRequest(
      signer, {WithTemplate(std::string(DefaultAttesterRequestTemplate), plain)});
  ASSERT_TRUE(no_ext.ok()) << no_ext.error().Message();
  for (const auto& e : no_ext->Extensions)
    EXPECT_NE(e.ID, (ObjectIdentifier{1, 3, 6, 1, 4, 1, 37476, 9000, 64, 3}));

  // An endpoint id outside the PrintableString set fails the rendering.
  data.Set("endpointID", Value("a&b"));
  auto bad = NewCertificateRequest(
      signer, {WithTemplate(std::string(DefaultAttesterRequestTemplate), data)});
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(bad.error().Message().rfind("error executing template: ", 0), 0u)
      << bad.error().Message();
  // The message also names the failing call inside the template, not just the cause.
  EXPECT_NE(bad.error().Message().find("at <asn1Enc .endpointID>: error calling asn1Enc: "),
            std::string::npos)
      << bad.error().Message();
  data.Set("endpointID", Value("a_b"));
  auto underscore = NewCertificateRequest(
      signer, {WithTemplate(std::string(DefaultAttesterRequestTemplate), data)});
  ASSERT_FALSE(underscore.ok());
  EXPECT_NE(underscore.error().Message().find("invalid printable value"), std::string::npos)
      << underscore.error().Message();
}

TEST(X509Templates, ASN1Functions) {
  // Each want is the Base64 of the DER, or the whole error message when error is set. For example,
  // "int:5" encodes to 02 01 05, which is AgEF. In "printable:a:b" only the first colon ends the
  // prefix, so the value is "a:b". asn1Seq decodes its arguments from Base64, so "!!" fails at
  // byte 0.
  struct Case {
    const char* text;
    const char* want;
    bool error = false;
  } cases[] = {
      {"{{ asn1Enc \"int:5\" }}", "AgEF"},
      {"{{ asn1Enc \"abc\" }}", "EwNhYmM="},
      {"{{ asn1Enc \"printable:a:b\" }}", "EwNhOmI="},
      {"{{ asn1Enc \"utf8:ü\" }}", "DALDvA=="},
      {"{{ asn1Seq }} {{ asn1Set }}", "MAA= MQA="},
      {"{{ asn1Seq (asn1Enc \"int:1\") (asn1Enc \"bool:true\") }}", "MAYCAQEBAf8="},
      {"{{ asn1Marshal 5 }} {{ asn1Marshal \"x\" \"explicit\" \"tag:1\" }}", "AgEF oQMTAXg="},
      {"{{ asn1Seq \"!!\" }}",
       "error executing template: template: template:1:3: executing \"template\" at <asn1Seq "
       "\"!!\">: error calling asn1Seq: illegal base64 data at input byte 0",
       true},
  };
  auto signer = NewSigner(false);
  for (const auto& c : cases) {
    // Each case gets new data and a new request, so nothing that one rendering stores can reach
    // the next.
    auto out = Render(c.text, TemplateData(), Request(*signer));
    if (c.error) {
      ASSERT_FALSE(out.ok()) << c.text;
      EXPECT_EQ(out.error().Message(), c.want);
    } else {
      ASSERT_TRUE(out.ok()) << c.text << ": " << out.error().Message();
      EXPECT_EQ(*out, c.want) << c.text;
    }
  }
  // Without a prefix the text is encoded as a PrintableString, whose character set has no
  // underscore.
  auto underscore = Render("{{ asn1Enc \"a_b\" }}", TemplateData(), Request(*signer));
  ASSERT_FALSE(underscore.ok());
  EXPECT_NE(underscore.error().Message().find("invalid printable value"), std::string::npos)
      << underscore.error().Message();
}

TEST(X509Templates, Errors) {
  auto signer = NewSigner(false);
  auto cr = Request(*signer);
  // The message of fail arrives without the "error executing template" prefix, and the type stays
  // recognizable through base::As.
  auto fail = Render("{{ fail \"no SANs allowed\" }}", TemplateData(), cr);
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().Message(), "no SANs allowed");
  EXPECT_NE(base::As<TemplateError>(fail.error()), nullptr);

  // An empty message gives no usable text, so the error keeps the ordinary execution prefix.
  auto empty = Render("{{ fail \"\" }}", TemplateData(), cr);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message().rfind("error executing template: ", 0), 0u);

  // expandenv is not in the function map, so the template is refused while parsing, before
  // anything runs.
  auto env = Render("{{ expandenv \"$HOME\" }}", TemplateData(), cr);
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().Message(),
            "error parsing template: template: template:1: function \"expandenv\" not defined");

  Options o;
  // A known value in the buffer shows whether a failed option has touched it.
  o.CertBuffer = "kept";
  auto bad = WithTemplate("{{ boom", TemplateData())(cr, o);
  ASSERT_TRUE(bad);
  EXPECT_EQ(*o.CertBuffer, "kept");
  EXPECT_EQ(WithTemplateBase64("%%", TemplateData())(cr, o).Message(),
            "error decoding template: illegal base64 data at input byte 0");
  EXPECT_EQ(WithTemplateFile("/nonexistent.tpl", TemplateData())(cr, o).Message(),
            "error reading /nonexistent.tpl: open /nonexistent.tpl: no such file or directory");
  // A false error means success, so "kept" is now replaced. With no Subject in the data, the field
  // renders as "<no value>".
  ASSERT_FALSE(WithTemplateBase64(templatefuncs::Base64Encode("{{ .Subject.CommonName }}"),
                                  TemplateData())(cr, o));
  EXPECT_EQ(*o.CertBuffer, "<no value>");
}

TEST(X509Templates, TemplateDataSetters) {
  TemplateData d;
  d.Set("Subject", Value("not a subject"));
  // The value stored under Subject is not a subject, so it is replaced by a new one that holds
  // only the name.
  d.SetCommonName("cn");
  auto j = texttemplate::ToJSON(d.Get("Subject"));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, "{\"commonName\":\"cn\"}");
  Subject s;
  s.Organization = {"Org"};
  d.SetSubject(s);
  // Here a real subject is present, so only the name changes and the organization stays.
  d.SetCommonName("cn2");
  EXPECT_EQ(*texttemplate::ToJSON(d.Get("Subject")),
            "{\"organization\":[\"Org\"],\"commonName\":\"cn2\"}");

  auto json = TemplateData::FromJSON(R"({"Insecure": {"User": {"a": 1}, "Other": 2}})");
  ASSERT_TRUE(json.ok());
  // Insecure came from JSON and is a plain map, without the template data kind. The setter
  // replaces it instead of merging, so both "Other" and the old "User" are gone.
  json->SetUserData(Value("u"));
  EXPECT_EQ(json->Get("Insecure").String(), "map[User:u]");
  json->SetWebhook("hook", Value(1));
  // The second hook joins the map that the first call made.
  json->SetWebhook("hook2", Value(2));
  EXPECT_EQ(json->Get("Webhooks").String(), "map[hook:1 hook2:2]");
  d.SetToken(Value("t"));
  d.SetAuthorizationCertificate(Value("c"));
  d.SetAuthorizationCertificateChain(Value("ch"));
  EXPECT_EQ(d.Get("Token").AsString(), "t");
  // The keys are shorter than the setter names; templates have to use AuthorizationCrt and
  // AuthorizationChain.
  EXPECT_EQ(d.Get("AuthorizationCrt").AsString(), "c");
  EXPECT_EQ(d.Get("AuthorizationChain").AsString(), "ch");
  d.SetSubjectAlternativeNames({SubjectAlternativeName{"dns", "a.example.com", ""}});
  EXPECT_EQ(*texttemplate::ToJSON(d.Get("SANs")),
            "[{\"type\":\"dns\",\"value\":\"a.example.com\"}]");
}

TEST(X509Templates, FunctionMapReservesItsNames) {
  auto m = GetFuncMap();
  for (const char* name :
       {"asn1Enc", "asn1Marshal", "asn1Seq", "asn1Set", "toJson", "fail", "formatTime"})
    EXPECT_EQ(m->count(name), 1u) << name;
  // Templates must not be able to read the environment, so env is absent from the map.
  EXPECT_EQ(m->count("env"), 0u);
  texttemplate::Function f{[](texttemplate::CallContext&,
                              std::span<const Value>) -> base::Result<Value> { return Value(1); },
                           0, 0};
  // A registered function must not replace a built-in one, so Set has to refuse the name.
  EXPECT_FALSE(X509Registry().Set("asn1Seq", f).ok());
}

}  // namespace
}  // namespace klev::x509util
