#include "pkg/pkcs11uri/pkcs11uri.h"

#include <gtest/gtest.h>

#include "crypto/kms/uri/uri.h"

namespace klev::pkcs11uri {
namespace {

TEST(Label, Table) {
  struct Case {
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

}  // namespace
}  // namespace klev::pkcs11uri
