/*
 * Table tests for the helpers that turn endpoint names and file paths into PKCS#11 URIs and a
 * module file. They pin exact output strings, so a change in escaping or in the token name shows
 * up here. One test also feeds a built URI back through the key manager's parser, which shows that
 * both sides agree on the format.
 */
#include "pkg/pkcs11uri/pkcs11uri.h"

#include <gtest/gtest.h>

#include "crypto/kms/uri/uri.h"

namespace klev::pkcs11uri {
namespace {

TEST(Label, Table) {
  struct Case {
    // Hex escapes are split from the text after them because a C++ hex escape takes in as many hex
    // digits as follow: "\xAAe" would swallow the "e". Replacement counts characters, not bytes,
    // so "Größe" gives two underscores for four bytes.
    std::string name, want;
  } cases[] = {
      {"Web Server #1", "web_server__1"},
      {"", ""},
      {"Größe", "gr__e"},
      {"already_ok-09", "already_ok_09"},
      {"ABC", "abc"},
      {"\xE2\x84\xAA" "elvin", "kelvin"},    // KELVIN SIGN lower-cases to "k"
      {"\xC4\xB0" "stanbul", "istanbul"},    // capital I with dot above
      {"a\xFF" "b", "a_b"},                  // a stray byte is one character
      {"日本", "__"},
      {"tab\there", "tab_here"},
  };
  for (const auto& c : cases) EXPECT_EQ(Label(c.name), c.want) << c.name;
}

TEST(Key, Table) {
  EXPECT_EQ(Key("Web Server #1"), "pkcs11:object=web_server__1;token=Endpoints");
  // An empty name still yields the object attribute, with nothing after its equals sign.
  EXPECT_EQ(Key(""), "pkcs11:object=;token=Endpoints");
  // The URI reads back through the key-manager parser.
  auto u = uri::ParseWithScheme("pkcs11", Key("Größe"));
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Get("object"), "gr__e");
  EXPECT_EQ(u->Get("token"), "Endpoints");
}

TEST(Module, QueryAttributeWithPercentBlank) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"C:\\Program Files\\p11.dll", "pkcs11:token=Endpoints?module-path=C%3A%5CProgram%20Files%5Cp11.dll"},
      {"/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so",
       "pkcs11:token=Endpoints?module-path=/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so"},
      {"/a+b;c=d", "pkcs11:token=Endpoints?module-path=/a%2Bb%3Bc%3Dd"},
  };
  for (const auto& c : cases) EXPECT_EQ(Module(c.path), c.want) << c.path;
}

TEST(ModuleFile, Table) {
  struct Case {
    std::string socket, wantLine, wantErr;
  } cases[] = {
      {"/run/Kestrilon/klev-agent-pkcs11.sock",
       "remote: unix:path=/run/Kestrilon/klev-agent-pkcs11.sock\n", ""},
      {"/tmp/a b/p%.sock", "remote: unix:path=/tmp/a%20b/p%25.sock\n", ""},
      // A line break cannot end the line early and add a setting.
      {"/tmp/x\nmodule: /evil.so", "remote: unix:path=/tmp/x%0Amodule%3A%20/evil.so\n", ""},
      {"relative.sock", "", "PKCS#11 socket \"relative.sock\" is not an absolute path"},
      {"", "", "PKCS#11 socket \"\" is not an absolute path"},
  };
  for (const auto& c : cases) {
    // A case with wantErr set expects a refusal and stops there; the others compare the text after
    // the first line break, since the first line is a comment starting with '#'.
    auto text = ModuleFile(c.socket);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(text.ok()) << c.socket;
      EXPECT_EQ(text.error().Message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(text.ok()) << text.error().Message();
    EXPECT_EQ(text->substr(text->find('\n') + 1), c.wantLine) << c.socket;
    EXPECT_EQ(text->front(), '#');
  }
}

}  // namespace
}  // namespace klev::pkcs11uri
