/*
 * Renders SSH certificate templates against a generated request and checks the JSON that results,
 * the model decoded from it and, at the end, a signed certificate as ssh-keygen prints it. Request
 * and Data build the two inputs; Render runs the option made by WithTemplate on them and returns
 * the text left in Options::cert_buffer. Keys are generated anew on each run, so the checks rest
 * on names, principals, options and dates, not on key bytes.
 */
#include "crypto/sshutil/templates.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace klev::sshutil {
namespace {

// Names two principals where Data names only alice, so a rendered list shows which of the two a
// template read. k is freed before pk is used, so pk has to hold the key by itself.
CertificateRequest Request(std::string type) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  auto pk = keys::PublicKey::FromEVP(k);
  EVP_PKEY_free(k);
  return CertificateRequest{
      *NewPublicKey(pk), std::move(type), "alice@example.com", {"alice", "admin"}};
}

TemplateData Data() {
  TemplateData d;
  d.SetType(CertType::kUser);
  d.SetKeyID("alice@example.com");
  d.SetPrincipals({"alice"});
  d.SetExtensions({{"permit-pty", ""}, {"permit-agent-forwarding", ""}});
  d.SetCriticalOptions({{"force-command", "/bin/true"}});
  return d;
}

base::Result<std::string> Render(std::string_view text, TemplateData data,
                                 const CertificateRequest& cr) {
  Options o;
  // A failed option returns its error here, so cert_buffer is read only after a successful render.
  KLEV_TRY(WithTemplate(std::string(text), data)(cr, o));
  return o.cert_buffer;
}

TEST(TemplateData, Setters) {
  TemplateData d;
  d.SetType(CertType(1));
  EXPECT_EQ(d.Get("Type").AsString(), "user");
  // A number without a type name gives an empty string, not an error.
  d.SetType(CertType(7));
  EXPECT_EQ(d.Get("Type").AsString(), "");

  d.SetExtensions({{"a", "1"}});
  d.AddExtension("b", "2");
  EXPECT_EQ(d.Get("Extensions").String(), "map[a:1 b:2]");
  // With no map set beforehand, the Add calls create one; above, AddExtension joined b to the
  // existing a.
  TemplateData fresh;
  fresh.AddExtension("x", "");
  fresh.AddCriticalOption("y", "z");
  EXPECT_EQ(fresh.Get("Extensions").String(), "map[x:]");
  EXPECT_EQ(fresh.Get("CriticalOptions").String(), "map[y:z]");

  // Insecure is extended only when it is template data.
  auto json = TemplateData::FromJSON(R"({"Insecure": {"Other": 1}, "Webhooks": {"w1": 1}})");
  ASSERT_TRUE(json.ok());
  // Insecure came from JSON as a plain map, so it is replaced and Other is lost. The replacement
  // is template data, which is why SetInsecure below adds More beside User.
  json->SetUserData(Value("u"));
  EXPECT_EQ(json->Get("Insecure").String(), "map[User:u]");
  json->SetInsecure("More", Value(2));
  EXPECT_EQ(json->Get("Insecure").String(), "map[More:2 User:u]");
  // Webhooks is extended when it is a plain map.
  json->SetWebhook("w2", Value(2));
  EXPECT_EQ(json->Get("Webhooks").String(), "map[w1:1 w2:2]");
  // Overwrites the map that held w1 and w2, so only w3 shows afterwards.
  json->Set("Webhooks", TemplateData().value());
  json->SetWebhook("w3", Value(3));
  EXPECT_EQ(json->Get("Webhooks").String(), "map[w3:3]");

  d.SetToken(Value("tok"));
  d.SetAuthorizationCertificate(Value("crt"));
  d.SetAuthorizationCertificateChain(Value("chain"));
  EXPECT_EQ(d.Get("Token").AsString(), "tok");
  EXPECT_EQ(d.Get("AuthorizationCrt").AsString(), "crt");
  EXPECT_EQ(d.Get("AuthorizationChain").AsString(), "chain");
}

TEST(Templates, BuiltInsRenderToTheModel) {
  struct Case {
    const char* name;
    std::string_view text;
    // The request's type, while Data always says user. The default row pairs host here with a
    // wanted type of 1, showing that its template follows the data; the admin rows follow the
    // request.
    std::string cr_type;
    // The number of the certificate type: 1 for user, 2 for host.
    uint32_t want_type;
    std::vector<std::string> want_principals;
    // Compared as an optional: nullopt demands that extensions be absent, and an empty map would
    // not match.
    std::optional<std::map<std::string, std::string>> want_ext;
    bool want_critical;
  } cases[] = {
      {"default",
       DefaultTemplate,
       "host",
       1,
       {"alice"},
       std::map<std::string, std::string>{{"permit-agent-forwarding", ""}, {"permit-pty", ""}},
       true},
      {"iid uses the request's principals",
       DefaultIIDTemplate,
       "host",
       1,
       {"alice", "admin"},
       std::map<std::string, std::string>{{"permit-agent-forwarding", ""}, {"permit-pty", ""}},
       false},
      {"admin user",
       DefaultAdminTemplate,
       "user",
       1,
       {"alice", "admin"},
       std::map<std::string, std::string>{{"permit-agent-forwarding", ""}, {"permit-pty", ""}},
       true},
      {"admin host", DefaultAdminTemplate, "host", 2, {"alice", "admin"}, std::nullopt, false},
      {"service account user",
       CertificateRequestTemplate,
       "user",
       1,
       {"alice", "admin"},
       std::map<std::string, std::string>{{"permit-X11-forwarding", ""},
                                          {"permit-agent-forwarding", ""},
                                          {"permit-port-forwarding", ""},
                                          {"permit-pty", ""},
                                          {"permit-user-rc", ""}},
       false},
      {"service account host",
       CertificateRequestTemplate,
       "host",
       2,
       {"alice", "admin"},
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cr = Request(c.cr_type);
    TemplateData data = Data();
    // Render takes data by value, yet the last check of the loop finds the request in this
    // variable, so copies must share their contents. Building the data inside the loop keeps one
    // case's request out of the next.
    auto out = Render(c.text, data, cr);
    // ASSERT leaves the whole test, so a failed render also ends the remaining cases; the EXPECT
    // checks below let the loop go on.
    ASSERT_TRUE(out.ok()) << out.error().Message();
    auto cert = Certificate::UnmarshalJSON(*out);
    ASSERT_TRUE(cert.ok()) << cert.error().Message() << "\n" << *out;
    EXPECT_EQ(static_cast<uint32_t>(cert->type), c.want_type);
    EXPECT_EQ(cert->key_id, "alice@example.com");
    EXPECT_EQ(cert->principals.value_or(std::vector<std::string>{}), c.want_principals);
    EXPECT_EQ(cert->extensions, c.want_ext);
    EXPECT_EQ(cert->critical_options.has_value(), c.want_critical);
    // The request stays in the caller's data.
    EXPECT_TRUE(data.Get("Insecure").Get("CR").IsRecord());
  }
  // Without principals in the request the cloud template takes the data's.
  auto cr = Request("host");
  cr.principals.clear();
  auto out = Render(DefaultIIDTemplate, Data(), cr);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(Certificate::UnmarshalJSON(*out)->principals, std::vector<std::string>{"alice"});
  // A type from a missing key cannot be decoded.
  auto missing = Render(DefaultTemplate, TemplateData(), Request("user"));
  // Rendering succeeds even with empty data; the empty type is rejected only when the JSON is
  // decoded.
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(Certificate::UnmarshalJSON(*missing).error().Message(),
            "error unmarshaling '' as a certificate type");
}

TEST(Templates, Errors) {
  auto cr = Request("user");
  auto parse = Render("{{ env \"HOME\" }}", Data(), cr);
  ASSERT_FALSE(parse.ok());
  EXPECT_EQ(parse.error().Message(),
            "error parsing template: template: template:1: function \"env\" not defined");

  auto fail = Render("{{ fail \"no principals allowed\" }}", Data(), cr);
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().Message(), "no principals allowed");
  // The message given to fail arrives without a prefix, and the error can still be told apart by
  // its type.
  EXPECT_NE(base::As<TemplateError>(fail.error()), nullptr);

  auto empty_fail = Render("{{ fail \"\" }}", Data(), cr);
  ASSERT_FALSE(empty_fail.ok());
  EXPECT_EQ(
      empty_fail.error().Message().rfind("error executing template: template: template:1:3:", 0),
      0u)
      << empty_fail.error().Message();

  Options o;
  // A marker that shows whether a failed option touches the buffer.
  o.cert_buffer = "kept";
  auto b64 = WithTemplateBase64("!!!", Data())(cr, o);
  // An Error converts to true when it holds an error, so ASSERT_TRUE expects failure here and
  // ASSERT_FALSE below expects success.
  ASSERT_TRUE(b64);
  EXPECT_EQ(b64.Message(), "error decoding template: illegal base64 data at input byte 0");
  EXPECT_EQ(o.cert_buffer, "kept");
  ASSERT_FALSE(WithTemplateBase64(templatefuncs::Base64Encode(DefaultTemplate), Data())(cr, o));
  EXPECT_NE(o.cert_buffer.find("\"keyId\": \"alice@example.com\""), std::string::npos);

  auto file = WithTemplateFile("/nonexistent/t.tpl", Data())(cr, o);
  ASSERT_TRUE(file);
  EXPECT_EQ(file.Message(),
            "error reading /nonexistent/t.tpl: open /nonexistent/t.tpl: no such file or directory");
}

// The rendered certificate, signed here, is read by OpenSSH's own tool.
TEST(Templates, SignedCertificateReadsWithSSHKeygen) {
  if (std::system("command -v ssh-keygen >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ssh-keygen";
  EVP_PKEY* ca = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(ca, nullptr);
  auto signer = keys::PrivateKey::FromEVP(ca);
  EVP_PKEY_free(ca);

  auto cr = Request("user");
  auto out = Render(DefaultTemplate, Data(), cr);
  ASSERT_TRUE(out.ok());
  auto model = Certificate::UnmarshalJSON(*out);
  ASSERT_TRUE(model.ok());
  // Key, serial and validity are set on the decoded model, before GetCertificate turns it into the
  // SSH form.
  model->key = cr.key;
  model->serial = 42;
  model->valid_after = texttemplate::Time{texttemplate::CivilSeconds(2024, 3, 5, 9, 0, 0)};
  model->valid_before = texttemplate::Time{texttemplate::CivilSeconds(2024, 3, 6, 9, 0, 0)};
  auto cert = model->GetCertificate();
  ASSERT_TRUE(cert.ok());
  // The signed bytes of an SSH certificate include the CA's public key, so this must be set before
  // MarshalToSign.
  cert->signature_key = *NewPublicKey(signer->Public());
  auto tbs = cert->MarshalToSign();
  ASSERT_TRUE(tbs.ok());
  // Ed25519 takes the whole message and hashes it internally, hence no separate hash.
  auto sig = signer->Sign(*tbs, keys::SignerOpts{.hash = keys::Hash::kNone});
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  Bytes blob;
  // Appends an SSH string: a four-byte big-endian length, then the bytes. The 11 characters of
  // ssh-ed25519 get the prefix 00 00 00 0b; with the 64-byte signature the blob comes to 4 + 11 +
  // 4 + 64 = 83 bytes.
  auto put = [&](std::string_view s) {
    uint32_t n = static_cast<uint32_t>(s.size());
    for (int i = 3; i >= 0; --i) blob.push_back(static_cast<uint8_t>(n >> (8 * i)));
    blob.insert(blob.end(), s.begin(), s.end());
  };
  put("ssh-ed25519");
  put(std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
  cert->signature = blob;
  auto wire = cert->Marshal();
  ASSERT_TRUE(wire.ok());

  // The process id keeps test processes running at the same time in separate folders.
  auto dir =
      std::filesystem::temp_directory_path() / ("sshutil-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "user-cert.pub";
  {
    // The enclosing block closes the stream, which flushes the file before ssh-keygen opens it.
    std::ofstream f(path);
    f << "ssh-ed25519-cert-v01@openssh.com "
      << templatefuncs::Base64Encode(
             std::string_view(reinterpret_cast<const char*>(wire->data()), wire->size()))
      << " test\n";
  }
  // Error output is merged in so that a failed run shows its reason in the assertion message.
  std::string cmd = "ssh-keygen -L -f " + path.string() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  int rc = pclose(p);
  // Removed before the checks, since a failing ASSERT would return and leave the folder behind.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("user certificate"), std::string::npos) << text;
  EXPECT_NE(text.find("Key ID: \"alice@example.com\""), std::string::npos) << text;
  EXPECT_NE(text.find("Serial: 42"), std::string::npos) << text;
  // ssh-keygen prints times in the local zone, so the match stops at the date and leaves out the
  // hour.
  EXPECT_NE(text.find("from 2024-03-05T"), std::string::npos) << text;
  EXPECT_NE(text.find("permit-pty"), std::string::npos) << text;
  EXPECT_NE(text.find("force-command /bin/true"), std::string::npos) << text;
  EXPECT_NE(text.find("alice"), std::string::npos) << text;
}

}  // namespace
}  // namespace klev::sshutil
