/*
 * Encodes extensions and has the openssl command line tool read them back, so the DER is checked
 * by an independent parser. The tests need openssl on the path and a writable /tmp.
 */
#include "certificates/authority/provisioner/extension.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace klev::provisioner {
namespace extension_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// The text that `openssl asn1parse` prints for DER bytes.
std::string Asn1Parse(const x509::Bytes& der) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/klev-extension-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  EXPECT_NE(dir, nullptr);
  fs::path file = fs::path(dir) / "ext.der";
  // The stream is a temporary destroyed at the end of this statement, which flushes and closes the
  // file before openssl opens it.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  // Error output is merged into the text, so the failed check on the exit status shows what
  // openssl said.
  std::string cmd = "openssl asn1parse -inform DER -in " + file.string() + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
  }
  fs::remove_all(dir);
  return out;
}

TEST(Extension, ReadByOpenSSL) {
  // Without pairs asn1parse prints four lines: the outer sequence and its three members. The type
  // appears as 07, the number of X5C.
  Extension plain{Type::X5C, "my-prov", "cred-1", {}};
  auto der = plain.Marshal();
  ASSERT_TRUE(der.ok()) << der.error().Message();
  std::string out = Asn1Parse(*der);
  EXPECT_THAT(out, ContainsRegex("d=0 .*SEQUENCE"));
  EXPECT_THAT(out, ContainsRegex("d=1 .*INTEGER +:07"));
  EXPECT_THAT(out, ContainsRegex("d=1 .*OCTET STRING +:my-prov"));
  EXPECT_THAT(out, ContainsRegex("d=1 .*OCTET STRING +:cred-1"));
  // Three members only.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;

  Extension pairs{Type::JWK, "jwk", "", {"key=value (1)", "a*b", "x&y", "caf\xC3\xA9"}};
  der = pairs.Marshal();
  ASSERT_TRUE(der.ok()) << der.error().Message();
  out = Asn1Parse(*der);
  EXPECT_THAT(out, ContainsRegex("d=1 .*SEQUENCE"));
  EXPECT_THAT(out, ContainsRegex("d=2 .*PRINTABLESTRING +:key=value \\(1\\)"));
  // "*" and "&" are outside the PrintableString set here.
  EXPECT_THAT(out, ContainsRegex("d=2 .*UTF8STRING +:a\\*b"));
  EXPECT_THAT(out, ContainsRegex("d=2 .*UTF8STRING +:x&y"));
  EXPECT_THAT(out, HasSubstr("UTF8STRING"));

  auto ext = pairs.ToExtension();
  ASSERT_TRUE(ext.ok());
  EXPECT_EQ(ext->Id, (x509::ObjectIdentifier{1, 3, 6, 1, 4, 1, 37476, 9000, 64, 1}));
  EXPECT_FALSE(ext->Critical);
  EXPECT_EQ(ext->Value, *der);
}

TEST(Extension, InvalidUTF8Fails) {
  // The first text is valid, so the failure comes from the second pass of the loop.
  Extension bad{Type::JWK, "jwk", "", {"ok", "\xFF\xFE"}};
  EXPECT_FALSE(bad.Marshal().ok());
  EXPECT_FALSE(bad.ToExtension().ok());
}

}  // namespace
}  // namespace extension_test
}  // namespace klev::provisioner
