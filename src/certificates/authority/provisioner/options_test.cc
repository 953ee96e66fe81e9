/*
 * Checks the provisioner options from the outside: reading and writing their JSON, the accessors
 * that accept absent options, the X.509 template option and the claims reader. The template tests
 * build options with CustomTemplateOptions, then render them through the fixture over a request
 * whose common name is device-1. Rendered templates and written JSON are compared as whole
 * strings, so spacing and member order count. Tests of failures compare only the start of the
 * message where the rest comes from a lower layer.
 */
#include "certificates/authority/provisioner/options.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "crypto/x509/testing.h"

namespace klev::provisioner {
namespace options_test {
namespace {

std::string B64(std::string_view s) {
  return base::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// Trailing padding is dropped because the segments of a compact JWS are base64url without "=".
std::string B64URL(std::string_view s) {
  std::string out = base::Base64URLEncode(
      std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

TEST(Options, JSONRoundTrip) {
  const std::string in = R"({
    "x509": {"template": "{\"subject\": {}}", "templateData": {"a": 1, "b": [true]}},
    "ssh": {"templateFile": "templates/ssh.tpl", "templateData": null},
    "webhooks": [
      {"id": "w1", "name": "people", "url": "https://h.example.com/x", "kind": "ENRICHING",
       "certType": "X509", "secret": "c2VjcmV0", "bearerToken": "t", "basicAuth": {"username": "u"}},
      {"ID": "w2", "Name": "gate", "URL": "https://h.example.com/y", "Kind": "AUTHORIZING",
       "disableTLSClientAuth": true, "certType": ""}
    ],
    "wire": {"oidc": {"provider": {"issuerUrl": "https://idp"}}, "dpop": {"key": "k"}}
  })";
  Options o;
  ASSERT_FALSE(UnmarshalJSON(JSON::parse(in), o));
  ASSERT_TRUE(o.X509 && o.SSH && o.Wire);
  // The data is kept as compact JSON text, so the spaces of the input are gone.
  EXPECT_EQ(o.X509->TemplateData, R"({"a":1,"b":[true]})");
  // An explicit null is stored as the four characters "null", not as an empty string, and is
  // therefore written back as null below.
  EXPECT_EQ(o.SSH->TemplateData, "null");
  ASSERT_EQ(o.Webhooks.size(), 2u);
  // Credentials never come from JSON.
  EXPECT_TRUE(o.Webhooks[0]->Secret.empty());
  EXPECT_TRUE(o.Webhooks[0]->BearerToken.empty());
  EXPECT_TRUE(o.Webhooks[0]->BasicAuth.Username.empty());
  EXPECT_EQ(o.Webhooks[1]->ID, "w2");
  EXPECT_TRUE(o.Webhooks[1]->DisableTLSClientAuth);

  // The credentials are set by hand so that their absence from the output proves they are
  // withheld, not merely omitted for being empty.
  o.Webhooks[0]->Secret = base::SecretBytes(std::string_view("c2VjcmV0"));
  o.Webhooks[0]->BearerToken = base::SecretBytes(std::string_view("t"));
  o.Webhooks[0]->BasicAuth.Password = base::SecretBytes(std::string_view("pw"));
  auto out = MarshalJSON(o);
  ASSERT_TRUE(out.ok());
  // An empty certType is still written, as w2 shows, while disableTLSClientAuth appears only when
  // true.
  EXPECT_EQ(out->dump(),
            R"({"x509":{"template":"{\"subject\": {}}","templateData":{"a":1,"b":[true]}},)"
            R"("ssh":{"templateFile":"templates/ssh.tpl","templateData":null},)"
            R"("webhooks":[{"id":"w1","name":"people","url":"https://h.example.com/x","kind":"ENRICHING","certType":"X509"},)"
            R"({"id":"w2","name":"gate","url":"https://h.example.com/y","kind":"AUTHORIZING","disableTLSClientAuth":true,"certType":""}],)"
            R"("wire":{"oidc":{"provider":{"issuerUrl":"https://idp"}},"dpop":{"key":"k"}}})");
  EXPECT_EQ(MarshalJSON(Options{})->dump(), "{}");

  // Members of the wrong type are refused, and the record is left as it was.
  Options bad;
  EXPECT_TRUE(UnmarshalJSON(JSON::parse(R"({"webhooks": {"name": "x"}})"), bad));
  EXPECT_TRUE(UnmarshalJSON(JSON::parse(R"({"x509": {"template": 7}})"), bad));
  EXPECT_TRUE(UnmarshalJSON(JSON::parse(R"({"wire": {"oidc": "x"}})"), bad));
  EXPECT_TRUE(UnmarshalJSON(JSON::parse(R"([1])"), bad));
  // The second call above had an x509 object to read, so an absent member here shows that nothing
  // was half stored before the error.
  EXPECT_FALSE(bad.X509);
}

TEST(Options, Getters) {
  EXPECT_EQ(GetWireOptions(nullptr).error().Message(), "no options available");
  Options o;
  EXPECT_EQ(GetWireOptions(&o).error().Message(), "no Wire options available");
  // Presence decides, not content: a WireOptions with neither member set counts as available.
  o.Wire = WireOptions{};
  EXPECT_TRUE(GetWireOptions(&o).ok());
  EXPECT_TRUE(AreWildcardNamesAllowed(nullptr));
  // Absent options allow wildcards, but present ones start from false. The emplace also gives o
  // the X509 member that the next lines use.
  EXPECT_FALSE(AreWildcardNamesAllowed(&o.X509.emplace()));
  EXPECT_FALSE(HasTemplate(GetX509Options(nullptr)));
  EXPECT_FALSE(HasTemplate(&*o.X509));
  o.X509->TemplateFile = "f";
  EXPECT_TRUE(HasTemplate(GetX509Options(&o)));
  EXPECT_TRUE(GetWebhooks(nullptr).empty());
  SSHOptions ssh;
  EXPECT_EQ(GetAllowedUserNameOptions(&ssh), nullptr);
  // Only the user part is filled, so the denied host names stay null although denied user names
  // exist.
  ssh.User = authpolicy::SSHUserCertificateOptions{.DeniedNames = authpolicy::SSHNameOptions{}};
  EXPECT_NE(GetDeniedUserNameOptions(&ssh), nullptr);
  EXPECT_EQ(GetDeniedHostNameOptions(&ssh), nullptr);
  EXPECT_EQ(GetAllowedHostNameOptions(nullptr), nullptr);
}

class TemplateOptionsTest : public ::testing::Test {
 protected:
  // Renders the options' one template option over a request.
  std::string Render(const CertificateOptions& opts, const SignOptions& so, base::Error* err = nullptr) {
    // EXPECT_EQ records a failure and goes on, so for an empty list it is at(0) that stops the
    // test, by throwing.
    auto list = opts.Options(so);
    EXPECT_EQ(list.size(), 1u);
    x509::CertificateRequest cr;
    cr.Subject.CommonName = "device-1";
    x509util::Options out;
    base::Error e = list.at(0)(cr, out);
    // A caller that passes err judges the failure itself; without it, an error fails the test.
    if (err) *err = e;
    else EXPECT_FALSE(e) << e.Message();
    return out.CertBuffer.value_or("");
  }
};

// Draws on three sources: the request, the sign options' user data and the caller's or
// provisioner's data. toJson writes the quotes, so the template has none around its values.
constexpr const char* kTemplate =
    R"({"cn": {{ toJson .Insecure.CR.Subject.CommonName }}, "user": {{ toJson .Insecure.User }}, "extra": {{ toJson .extra }}})";

TEST_F(TemplateOptionsTest, InlineBase64AndFileRenderTheSame) {
  x509::testing::TempDir dir;
  auto file = dir.Write("leaf.tpl", kTemplate);
  Options inline_, b64, fromFile;
  // The blanks before the brace must not make the text pass for base64, and neither they nor the
  // final newline may reach the output.
  inline_.X509 = X509Options{.Template = std::string("  \n\t") + kTemplate + "\n"};
  b64.X509 = X509Options{.Template = B64(kTemplate)};
  fromFile.X509 = X509Options{.TemplateFile = file.string()};
  x509util::TemplateData data;
  data.Set("extra", "given");
  SignOptions so{.TemplateData = R"({"team": "ops"})"};
  const std::string want = R"({"cn": "device-1", "user": {"team":"ops"}, "extra": "given"})";
  for (const Options* o : {&inline_, &b64, &fromFile}) {
    // Should the default be taken by mistake, the text "unused" would spoil the comparison.
    auto opts = CustomTemplateOptions(o, &data, "unused");
    ASSERT_TRUE(opts.ok()) << opts.error().Message();
    EXPECT_EQ(Render(**opts, so), want);
  }
}

TEST_F(TemplateOptionsTest, TemplateData) {
  x509util::TemplateData data;
  data.Set("extra", "given");
  Options o;
  o.X509 = X509Options{.Template = kTemplate, .TemplateData = "null"};
  auto opts = CustomTemplateOptions(&o, &data, "");
  ASSERT_TRUE(opts.ok());
  // null leaves the given data; sign options whose data is not JSON give an
  // empty User.
  EXPECT_EQ(Render(**opts, SignOptions{.TemplateData = "not json"}),
            R"({"cn": "device-1", "user": {}, "extra": "given"})");

  // On an equal key the provisioner's template data wins over the caller's: "given" becomes
  // "provisioner".
  o.X509->TemplateData = R"({"extra": "provisioner"})";
  opts = CustomTemplateOptions(&o, &data, "");
  ASSERT_TRUE(opts.ok());
  EXPECT_EQ(Render(**opts, SignOptions{.TemplateData = R"({"a": 1})"}),
            R"({"cn": "device-1", "user": {"a":1}, "extra": "provisioner"})");
  // Every rendering has its own data: the previous request's user data is gone.
  EXPECT_EQ(Render(**opts, SignOptions{}),
            R"({"cn": "device-1", "user": null, "extra": "provisioner"})");

  // Only an object can be merged, so an array is refused while the options are built, before any
  // rendering.
  o.X509->TemplateData = "[1, 2]";
  auto bad = CustomTemplateOptions(&o, &data, "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("error unmarshaling template data: ", 0), 0u);
}

TEST_F(TemplateOptionsTest, DefaultsAndFailures) {
  // Neither options nor data are required; the request still reaches the default template.
  auto none = CustomTemplateOptions(nullptr, nullptr, R"({"cn": {{ toJson .Insecure.CR.Subject.CommonName }}})");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(Render(**none, SignOptions{}), R"({"cn": "device-1"})");

  struct Case {
    X509Options x;
    std::string prefix;
  } cases[] = {
      {{.Template = "not base64!"}, "error decoding template: "},
      {{.Template = R"({{ env "HOME" }})"}, "error parsing template: "},
      {{.Template = R"({"a": {{ fail "no device" }}})"}, "no device"},
      {{.TemplateFile = "/nonexistent/klev/leaf.tpl"}, "error reading /nonexistent/klev/leaf.tpl: "},
  };
  // Each of these options builds without error and fails only when rendered. Text without a
  // leading brace, such as the first case, is taken as base64, and the message given to fail
  // arrives without a prefix.
  for (const auto& c : cases) {
    Options o;
    o.X509 = c.x;
    auto opts = CustomTemplateOptions(&o, nullptr, "");
    ASSERT_TRUE(opts.ok());
    base::Error err;
    Render(**opts, SignOptions{}, &err);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << err.Message();
  }
}

TEST(UnsafeParseSigned, Claims) {
  // The last segment is just the bytes "sig", which is no real HS256 signature, yet the claims are
  // returned.
  std::string token = B64URL(R"({"alg":"HS256","typ":"JWT"})") + "." +
                      B64URL(R"({"sub":"device-1","sans":["a","b"],"n":3})") + "." + B64URL("sig");
  auto claims = unsafeParseSigned(token);
  ASSERT_TRUE(claims.ok()) << claims.error().Message();
  EXPECT_EQ(claims->at("sub"), "device-1");
  EXPECT_EQ(claims->at("sans").size(), 2u);
  EXPECT_EQ(claims->at("n"), 3);

  EXPECT_FALSE(unsafeParseSigned("not a token").ok());
  // This payload is valid JSON but not an object, so it holds no claims to map.
  std::string list = B64URL(R"({"alg":"HS256"})") + "." + B64URL("[1]") + "." + B64URL("sig");
  EXPECT_FALSE(unsafeParseSigned(list).ok());
}

}  // namespace
}  // namespace options_test
}  // namespace klev::provisioner
