/*
 * Checks that the finish page is constant and needs nothing from the network, and that Finish
 * reports a failed write.
 */
#include "internal/gui/controllers/templates/templates.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <streambuf>

namespace klev::templates {
namespace {

TEST(FinishTest, SameBytesEveryCall) {
  std::ostringstream a, b;
  ASSERT_TRUE(Finish(a).ok());
  ASSERT_TRUE(Finish(b).ok());
  EXPECT_EQ(a.str(), b.str());
  EXPECT_EQ(a.str(), std::string(FinishPage()));
  const std::string& page = a.str();
  EXPECT_NE(page.find("<h1>You are now logged in on this device!</h1>"), std::string::npos);
  EXPECT_NE(page.find("<p>You can safely close this page.</p>"), std::string::npos);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("width=\"149\" height=\"32\" viewBox=\"0 0 149 32\""), std::string::npos);
}

TEST(FinishTest, LoadsNothingFromElsewhere) {
  std::string page(FinishPage());
  EXPECT_EQ(page.find("http:"), std::string::npos);
  EXPECT_EQ(page.find("https:"), std::string::npos);
  // Stricter than a search for links: an SVG namespace attribute or a // anywhere in the inline
  // text would fail here too.
  EXPECT_EQ(page.find("//"), std::string::npos) << "no protocol-relative URL";
  // The word boundary catches these tags with or without attributes.
  EXPECT_FALSE(std::regex_search(page, std::regex("<(link|script|img|iframe)\\b")));
  EXPECT_EQ(page.find("@import"), std::string::npos);
  EXPECT_EQ(page.find("url("), std::string::npos);
}

TEST(FinishTest, WriterFailure) {
  struct Broken : std::streambuf {
    int overflow(int) override { return traits_type::eof(); }
    // Taking 0 of the offered characters makes write set badbit, which Finish turns into its
    // error.
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
  } buf;
  std::ostream w(&buf);
  EXPECT_FALSE(Finish(w).ok());
}

}  // namespace
}  // namespace klev::templates
