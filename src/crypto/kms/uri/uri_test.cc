/*
 * Checks URI handling from text to canonical text, then the typed lookups, and last the pin, which
 * can come from a value, a file or a prompt. The parse tables compare scheme, values and
 * rendering, or the full error message. Number and byte tests build the URI with New, so their raw
 * values skip unescaping. The pin tests share a fixture that owns a temporary folder and installs
 * a fake prompter, whose log shows whether a lookup went as far as asking.
 */
#include "crypto/kms/uri/uri.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/percent.h"

namespace klev::uri {
namespace {

using Vals = std::vector<std::string>;

// Each text is parsed, compared and rendered, then the expected rendering is parsed again. For
// "tpmkms:name=my key;attest-by=ak" the keys come out sorted and the space becomes "+", giving
// "attest-by=ak;name=my+key".
TEST(Parse, TableOfForms) {
  struct Case {
    std::string text;
    std::string scheme;
    ValueMap values;
    std::string rendered;
  } cases[] = {
      {"kms:", "kms", {}, "kms:"},
      {"kms:name=a;name=b", "kms", {{"name", {"a", "b"}}}, "kms:name=a;name=b"},
      {"KMS:name=x", "kms", {{"name", {"x"}}}, "kms:name=x"},
      {"tpmkms:name=my key;attest-by=ak", "tpmkms", {{"attest-by", {"ak"}}, {"name", {"my key"}}},
       "tpmkms:attest-by=ak;name=my+key"},
      // "+" is a space, both separators count, empty pieces are skipped,
      // a key without "=" has an empty value that renders with "=".
      {"softkms:a=1+2&b=%41;;flag", "softkms", {{"a", {"1 2"}}, {"b", {"A"}}, {"flag", {""}}},
       "softkms:a=1+2;b=A;flag="},
      // Keys sort bytewise (upper case before lower case).
      {"kms:b=1;B=2;a=3", "kms", {{"B", {"2"}}, {"a", {"3"}}, {"b", {"1"}}}, "kms:B=2;a=3;b=1"},
      // A value with ";" only exists escaped and renders escaped.
      {"kms:name=a%3Bb", "kms", {{"name", {"a;b"}}}, "kms:name=a%3Bb"},
      {"kms:name=%c3%a9/x", "kms", {{"name", {"\xc3\xa9/x"}}}, "kms:name=%C3%A9%2Fx"},
      // Hierarchical forms have no values and render unchanged.
      {"capi://store/x", "capi", {}, "capi://store/x"},
      {"file:///C:/p.txt", "file", {}, "file:///C:/p.txt"},
      // The query and fragment stay as written; only the opaque part is
      // re-encoded.
      {"tpmkms:name=;x=1?name=q", "tpmkms", {{"name", {""}}, {"x", {"1"}}},
       "tpmkms:name=;x=1?name=q"},
      {"kms:z=1;a=2?q=%zz#frag", "kms", {{"a", {"2"}}, {"z", {"1"}}}, "kms:a=2;z=1?q=%zz#frag"},
      {"kms:a=1?", "kms", {{"a", {"1"}}}, "kms:a=1?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = Parse(c.text);
    // ASSERT stops the test here, because the next lines dereference u and need a successful
    // parse.
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(u->Scheme(), c.scheme);
    EXPECT_EQ(u->values(), c.values);
    EXPECT_EQ(u->String(), c.rendered);
    // The canonical form is a fixed point.
    auto again = Parse(c.rendered);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->String(), c.rendered);
    // Comparing the values as well shows that rendering loses nothing: "a;b" goes out as "a%3Bb"
    // and comes back as "a;b".
    EXPECT_EQ(again->values(), c.values);
  }
}

// The whole message is compared, including the input echoed as written. In "kms:na%2=x" the quoted
// escape is just "%2": the "=" that follows is not taken as its second digit.
TEST(Parse, Errors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"name=x", "error parsing name=x: scheme is missing"},
      {"", "error parsing : scheme is missing"},
      {":x", "error parsing :x: missing protocol scheme"},
      {"kms:name=%zz", "error parsing kms:name=%zz: invalid URL escape \"%zz\""},
      {"kms:na%2=x", "error parsing kms:na%2=x: invalid URL escape \"%2\""},
      {"kms:name=a\x01", "error parsing kms:name=a\x01: the URL holds the control character 0x01"},
      {"kms:a=\x7f", "error parsing kms:a=\x7f: the URL holds the control character 0x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = Parse(c.text);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().Message(), c.want);
  }
}

TEST(Parse, PairLimitCountsSeparators) {
  // Builds n pieces with n - 1 separators, all under the key "k": pairs(3) is "kms:k=0;k=1;k=2".
  // The number of values under "k" is therefore the number of pieces kept.
  auto pairs = [](size_t n) {
    std::string s = "kms:";
    for (size_t i = 0; i < n; ++i) s += (i ? ";k=" : "k=") + std::to_string(i);
    return s;
  };
  auto ok = Parse(pairs(kMaxPairs));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->values().at("k").size(), kMaxPairs);
  auto over = Parse(pairs(kMaxPairs + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().Message().find("exceeded limit"), std::string::npos);
  // Empty pieces count as separators too.
  EXPECT_FALSE(Parse("kms:a=1" + std::string(kMaxPairs, ';')).ok());
  // kMaxPairs - 1 separators make kMaxPairs pieces, which is exactly the limit even though only
  // "a=1" holds data. One more separator is refused.
  EXPECT_TRUE(Parse("kms:a=1" + std::string(kMaxPairs - 1, ';')).ok());

  // Too many query pieces read as an empty query.
  std::string query = "kms:x=1?" + std::string(kMaxPairs, '&') + "name=q";
  // kMaxPairs separators make one piece too many. Unlike in the opaque part, this does not fail
  // the parse; the query values are just absent, so "name" is not found.
  auto q = Parse(query);
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->Has("name"));
  // With one "&" fewer the query is exactly at the limit and its last piece is found again.
  auto fits = Parse("kms:x=1?" + std::string(kMaxPairs - 1, '&') + "name=q");
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->Get("name"), "q");
}

// The scheme comparison ignores case on both sides, while the rendered scheme is lower case
// whichever way it was written.
TEST(Parse, WithScheme) {
  auto u = ParseWithScheme("kms", "KMS:name=x");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->String(), "kms:name=x");
  EXPECT_TRUE(ParseWithScheme("KMS", "kms:name=x").ok());
  auto other = ParseWithScheme("kms", "capi:key=a");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "error parsing capi:key=a: scheme not expected");
}

TEST(Parse, ErrorsLeaveThePinOut) {
  // The value is cut from the echoed URI, and the reason says "in pin-value" where other keys
  // would have the bad escape quoted, since "%zz" is itself part of the pin.
  auto bad = Parse("kms:pin-value=s3cr%zz;name=k");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "error parsing kms:pin-value=;name=k: invalid URL escape in pin-value");
  // A pin can stand in the opaque part and in the query; both are blanked, and the keys stay so
  // the message still shows the shape of the URI.
  auto wrong = ParseWithScheme("capi", "kms:name=k;pin-value=1234?pin-value=5678");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "error parsing kms:name=k;pin-value=?pin-value=: scheme not expected");
  // Keys are compared after unescaping, so "pin%2Dvalue" counts as pin-value although it is
  // printed as written. The match is on the whole key: "pin-valueX" keeps its value.
  EXPECT_EQ(Redact("kms:pin%2Dvalue=1;pin-valueX=2#f"), "kms:pin%2Dvalue=;pin-valueX=2#f");
  // The first "=" ends the key, so here the key is "name" and the rest is an ordinary value.
  EXPECT_EQ(Redact("kms:name=pin-value=3"), "kms:name=pin-value=3");
}

// One URI carries the cases where the opaque part and the query meet: "name" is empty in the first
// and set in the second, "x" is set in both. The query pieces "bad" and "semi" are malformed, by a
// broken escape and by a bare ";".
TEST(Getters, OpaqueAndQuery) {
  auto u = Parse("tpmkms:name=;x=1;flag;t=TRUE;u=True;one=1;yes=yes?name=q&bad=%zz&semi=a;b&x=2");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Get("name"), "q");  // empty opaque value falls through
  EXPECT_TRUE(u->Has("name"));
  // Has tells a key without a value from a missing key; Get returns an empty string for both.
  EXPECT_TRUE(u->Has("flag"));
  EXPECT_EQ(u->Get("flag"), "");
  EXPECT_EQ(u->Get("x"), "1");     // opaque first
  EXPECT_FALSE(u->Has("bad"));     // dropped silently
  EXPECT_FALSE(u->Has("semi"));
  EXPECT_FALSE(u->Has("missing"));
  EXPECT_EQ(u->Get("missing"), "");
  // Only the word "true" counts, in any of the cases tried here. "1" and "yes" read as false, just
  // like a missing key.
  EXPECT_TRUE(u->GetBool("t"));
  EXPECT_TRUE(u->GetBool("u"));
  EXPECT_FALSE(u->GetBool("one"));
  EXPECT_FALSE(u->GetBool("yes"));
  EXPECT_FALSE(u->GetBool("missing"));
  // The merged map lists the opaque values before the query values and keeps empty ones, so "name"
  // holds "" and then "q".
  ValueMap merged = u->Values();
  EXPECT_EQ(merged.at("name"), (Vals{"", "q"}));
  EXPECT_EQ(merged.at("x"), (Vals{"1", "2"}));
  EXPECT_EQ(u->Query().count("x"), 1u);
  EXPECT_EQ(u->values().count("bad"), 0u);  // the query is never copied in
}

TEST(Getters, Numbers) {
  auto get_int = [](const std::string& v) {
    return New("kms", ValueMap{{"v", {v}}}).GetInt("v");
  };
  // A single leading sign is accepted, and both ends of the int64 range are reachable.
  EXPECT_EQ(get_int("-7"), -7);
  EXPECT_EQ(get_int("+7"), 7);
  EXPECT_EQ(get_int("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(get_int("-9223372036854775808"), INT64_MIN);
  // One past INT64_MAX gives no value instead of wrapping round. The next input would still fit in
  // 64 unsigned bits, so it shows that the signed range decides.
  EXPECT_EQ(get_int("9223372036854775808"), std::nullopt);
  EXPECT_EQ(get_int("12345678901234567890"), std::nullopt);
  EXPECT_EQ(get_int("12abc"), std::nullopt);
  EXPECT_EQ(get_int("+-1"), std::nullopt);
  EXPECT_EQ(get_int(""), std::nullopt);
  EXPECT_EQ(get_int("0x10"), std::nullopt);

  // Plain digits are read as decimal, and a "0x" prefix, a colon or a hex letter leads to base 16:
  // "10" is 10, but "1:0" drops its colon and gives 16, and "ff" gives 255.
  struct BigCase {
    std::string v;
    std::string want;  // decimal text, or the error
    bool ok;
  } big[] = {
      {"10", "10", true},       {"0x10", "16", true},
      {"1:0", "16", true},      {"ff", "255", true},
      {"-5", "-5", true},       {"0X0aBc", "2748", true},
      {"+12", "12", true},      {"0xabcdef0123456789abcdef", "207698809136909011942886895", true},
      {"0x", "value \"0x\" is not a valid hexadecimal number", false},
      {"::", "value \"::\" is not a valid hexadecimal number", false},
      {"12g", "value \"12g\" is not a valid number", false},
      {"0x1g", "value \"0x1g\" is not a valid number", false},
  };
  for (const auto& c : big) {
    SCOPED_TRACE(c.v);
    auto r = New("kms", ValueMap{{"v", {c.v}}}).GetBigInt("v");
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      // The result has two layers: the outer one reports a malformed number, the inner optional
      // tells whether the key was there.
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->String(), c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  // A missing key is a success without a value, so callers can tell it from a number that does not
  // parse.
  auto absent = New("kms", ValueMap{}).GetBigInt("v");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
}

// GetEncoded takes the value as hex when it can and otherwise returns its raw bytes, while
// GetHexEncoded fails. An odd number of digits gets a leading zero: "abc" becomes 0a bc. A bare
// "0x" is empty bytes for the first and an error for the second.
TEST(Getters, Bytes) {
  using B = std::vector<uint8_t>;
  struct Case {
    std::string v;
    std::optional<B> encoded;
    std::string hex_err;  // empty: GetHexEncoded equals encoded
  } cases[] = {
      {"1234", B{0x12, 0x34}, ""},
      {"abc", B{0x0a, 0xbc}, ""},
      {"0xAB:cd", B{0xab, 0xcd}, ""},
      {"hello", B{'h', 'e', 'l', 'l', 'o'}, "value \"hello\" is not a valid hexadecimal number"},
      {"0x", B{}, "value \"0x\" is not a valid hexadecimal number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    auto u = New("kms", ValueMap{{"v", {c.v}}});
    EXPECT_EQ(u.GetEncoded("v"), c.encoded);
    auto h = u.GetHexEncoded("v");
    if (c.hex_err.empty()) {
      ASSERT_TRUE(h.ok());
      EXPECT_EQ(*h, c.encoded);
    } else {
      ASSERT_FALSE(h.ok());
      EXPECT_EQ(h.error().Message(), c.hex_err);
    }
  }
  auto empty = New("kms", ValueMap{});
  EXPECT_EQ(empty.GetEncoded("v"), std::nullopt);
  // As with the big numbers, a missing key is no error here, only an empty optional.
  ASSERT_TRUE(empty.GetHexEncoded("v").ok());
  EXPECT_FALSE(empty.GetHexEncoded("v")->has_value());
}

// New keeps the caller's shared map, not a copy. A change made through the map shows in the next
// rendering, and Set on the URI shows in the map.
TEST(New, SharesTheCallersValues) {
  auto values = std::make_shared<ValueMap>();
  URI u = New("kms", values);
  EXPECT_EQ(u.String(), "kms:");
  (*values)["name"] = {"my key"};
  EXPECT_EQ(u.String(), "kms:name=my+key");
  u.Set("name", "a;b");
  EXPECT_EQ(values->at("name"), (Vals{"a;b"}));
  EXPECT_EQ(u.String(), "kms:name=a%3Bb");
  EXPECT_EQ(u.Opaque(), "name=a%3Bb");  // rendering writes the opaque text back
  // The ";" must leave as "%3B"; written bare it would split the value into two pieces when parsed
  // again.
  auto back = Parse(u.String());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Get("name"), "a;b");

  auto parsed = Parse("kms:name=a;name=b;x=1");
  ASSERT_TRUE(parsed.ok());
  // Set replaces all values of a key, so "name=a;name=b" ends as the single "name=c". An empty
  // value is kept and renders as "new=".
  parsed->Set("name", "c");
  parsed->Set("new", "");
  EXPECT_EQ(parsed->String(), "kms:name=c;new=;x=1");
}

// Gives each pin test its own folder and a prompter that logs the prompt and answers with fixed
// text, so no terminal is needed.
class PinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable string, and dir_ is
    // taken from it only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "klev-uri-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    SetPrompter([this](std::string_view prompt) -> base::Result<base::SecretBytes> {
      // Logged before the failure check, so prompts that fail are counted too.
      prompts_.emplace_back(prompt);
      if (fail_prompt_) return base::New("no terminal");
      // The answer ends in a space and a newline to show that prompted pins are trimmed: the tests
      // expect "9876".
      return base::SecretBytes(std::string_view("9876 \n"));
    });
  }
  void TearDown() override {
    // The installed prompter captures this, so it has to go before the fixture is destroyed.
    SetPrompter(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& data) {
    auto p = dir_ / name;
    // The temporary stream closes at the end of the statement, so the data is in the file before
    // the path is returned. Binary mode keeps "\r\n" as given.
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }
  std::string Pin(const std::string& text) {
    auto u = Parse(text);
    // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a
    // function that returns a string. The next line therefore checks u again before using it.
    EXPECT_TRUE(u.ok()) << u.error().Message();
    return u.ok() ? u->Pin() : "";
  }

  std::filesystem::path dir_;
  std::vector<std::string> prompts_;
  bool fail_prompt_ = false;
};

TEST_F(PinTest, Sources) {
  std::string crlf = Write("pin.txt", "1234\r\n");
  // Ends in a tab, U+00A0 and U+3000 in UTF-8. Trimming takes such trailing space off but leaves
  // the leading one, hence the expected " 12".
  std::string spaces = Write("sp ace.txt", " 12 \t\xc2\xa0\xe3\x80\x80");
  std::string blank = Write("blank.txt", "\n\n");
  std::string missing = (dir_ / "missing.txt").string();

  // pin-value wins over pin-source. The path is escaped because it becomes a value inside the URI.
  EXPECT_EQ(Pin("kms:pin-value=1111;pin-source=" + base::QueryEscape(crlf)), "1111");
  EXPECT_EQ(Pin("kms:pin-source=" + base::QueryEscape(crlf)), "1234");
  EXPECT_EQ(Pin("kms:pin-source=" + base::QueryEscape("file:" + crlf)), "1234");
  EXPECT_EQ(
      Pin("kms:pin-source=" + base::QueryEscape("file://" + (dir_ / "sp%20ace.txt").string())),
      " 12");
  // A readable file with nothing but newlines gives an empty pin and ends the search; pin-prompt
  // is not tried.
  EXPECT_EQ(Pin("kms:pin-source=" + base::QueryEscape(blank) + ";pin-prompt"), "");
  EXPECT_EQ(Pin("kms:x=1?pin-value=2222"), "2222");
  // None of the lookups above may have reached the prompter, not even the one with the blank file.
  EXPECT_TRUE(prompts_.empty());

  // An unreadable source falls through to the prompt.
  EXPECT_EQ(Pin("kms:pin-source=" + base::QueryEscape(missing) + ";pin-prompt"), "9876");
  EXPECT_EQ(Pin("kms:pin-prompt=Your+PIN%3A"), "9876");
  // pin-prompt without text uses the default "Enter PIN:"; with text, the unescaped value is the
  // prompt.
  EXPECT_EQ(prompts_, (Vals{"Enter PIN:", "Your PIN:"}));
  EXPECT_EQ(Pin("kms:pin-source=" + base::QueryEscape(missing)), "");
  fail_prompt_ = true;
  EXPECT_EQ(Pin("kms:pin-prompt="), "");
  EXPECT_EQ(Pin("kms:name=k"), "");
  // The third entry is the failed prompt. The missing file without pin-prompt and the URI without
  // pin keys asked nothing.
  EXPECT_EQ(prompts_.size(), 3u);

  auto u = Parse("kms:cert=" + base::QueryEscape(crlf) + ";none=" + base::QueryEscape(missing));
  ASSERT_TRUE(u.ok());
  auto data = u->Read("cert");
  ASSERT_TRUE(data.ok());
  // Read returns the file as it is; the trimming belongs to the pin alone.
  EXPECT_EQ(std::string(data->begin(), data->end()), "1234\r\n");
  auto err = u->Read("none");
  ASSERT_FALSE(err.ok());
  // The error keeps its cause under the added text, so callers can still test for a missing file.
  EXPECT_TRUE(base::Is(err.error(), base::ErrNotExist));
  // rfind at position 0 is a prefix test; the system's own wording after the path is left open.
  EXPECT_EQ(err.error().Message().rfind("error reading " + missing + ": ", 0), 0u);
}

// Only a small regular file is read: a FIFO (which would block), a device,
// a folder or a file past the bound falls through to the prompt.
TEST_F(PinTest, SourcesThatAreNotSmallRegularFiles) {
  // Nothing ever opens the other end, so a blocking open would hang the test instead of failing
  // it.
  std::string fifo = (dir_ / "pin.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string big = Write("big.txt", std::string(4097, '7'));
  // The bound covers the raw file, before trimming: 4095 digits and a newline are exactly 4096
  // bytes and pass, while the 4097 bytes above do not.
  std::string limit = Write("limit.txt", std::string(4095, '7') + "\n");
  for (const std::string& source : {fifo, big, std::string("/dev/zero"), dir_.string()}) {
    EXPECT_EQ(Pin("kms:pin-source=" + base::QueryEscape(source) + ";pin-prompt"), "9876") << source;
  }
  EXPECT_EQ(Pin("kms:pin-source=" + base::QueryEscape(limit)), std::string(4095, '7'));
  // One prompt for each refused source and none for the file at the limit.
  EXPECT_EQ(prompts_.size(), 4u);
}

}  // namespace
}  // namespace klev::uri
