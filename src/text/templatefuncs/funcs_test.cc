/*
 * Checks the template functions, mostly by rendering short templates and comparing the text.
 * Tables of Case entries go through RunCases, which hands each one to Render with the values from
 * Data; Render parses with GetFuncMap and executes, turning an error at either step into its
 * message. Other tests look at what rendered text cannot show: the wrapped FailError, DER
 * encodings and the registry's copying.
 */
#include <gtest/gtest.h>

#include "text/templatefuncs/templatefuncs.h"

namespace klev::templatefuncs {
namespace {

using texttemplate::Template;

// Supplies the fields that the cases read. Numbers come from JSON and so are float64, unlike the
// int literals inside a template; exp is 2024-03-05 09:07:03 UTC. There is no key named missing,
// so cases use it as an undefined field.
Value Data() {
  auto v = texttemplate::ParseJSON(R"({
    "name": "Web Server",
    "list": ["b", "a", "b", "c"],
    "nums": [3, 1, 2],
    "map": {"a": 1, "b": "two"},
    "empty": "",
    "exp": 1709629623,
    "nothing": null,
    "url": "https://user:pw@example.com:8443/p/a%20th?q=1#frag"
  })");
  EXPECT_TRUE(v.ok());
  return *v;
}

// One template and its exact result; with error set, want is the full error message instead of
// output.
struct Case {
  const char* text;
  const char* want;
  bool error = false;
};

// Returns either the output or the error message, with failed telling which. The template is named
// "template", so execution errors start like "template: template:1:3:", where 1 is the line and 3
// the column counted from 0, just after the braces and a space.
std::string Render(std::string_view text, const Value& data, bool* failed = nullptr) {
  // Unknown function names fail here, before execution, so their messages have no column.
  auto t = Template::Parse("template", text, GetFuncMap());
  if (!t.ok()) {
    if (failed) *failed = true;
    return t.error().Message();
  }
  auto out = t->Execute(data);
  if (!out.ok()) {
    if (failed) *failed = true;
    return out.error().Message();
  }
  if (failed) *failed = false;
  return *out;
}

void RunCases(std::span<const Case> cases) {
  // One value serves the whole table, so a case that changes a dict builds its own, as the set
  // cases do.
  Value data = Data();
  for (const auto& c : cases) {
    bool failed = false;
    std::string got = Render(c.text, data, &failed);
    EXPECT_EQ(failed, c.error) << c.text << " -> " << got;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(Funcs, SystemFunctions) {
  // formatTime goes through ToTime, so its output is in UTC: 09:07:03 at +02:00 prints as
  // 07:07:03Z, and noon in Berlin in July, two hours ahead, as 10:00:00Z. An unknown zone or a
  // fourth argument fails in mustParseTime, while parseTime answers bad text with the zero time.
  // The IsZero error has column 34, where the field starts after the closing parenthesis.
  const Case cases[] = {
      {"{{ formatTime 0 }}", "1970-01-01T00:00:00Z"},
      {"{{ formatTime .exp }}", "2024-03-05T09:07:03Z"},
      {"{{ toTime 86400 }}", "1970-01-02 00:00:00 +0000 UTC"},
      {"{{ toTimeLayout \"time.rfc3339\" }}|{{ toTimeLayout \"RFC3339\" }}|"
       "{{ toTimeLayout \"TIME.RFC3339\" }}|{{ toTimeLayout \"kitchen\" }}|"
       "{{ toTimeLayout \"2006\" }}",
       "2006-01-02T15:04:05Z07:00|2006-01-02T15:04:05Z07:00|TIME.RFC3339|3:04PM|2006"},
      {"{{ mustParseTime \"RFC3339\" \"2024-03-05T09:07:03+02:00\" }}",
       "2024-03-05 09:07:03 +0200 +0200"},
      {"{{ mustParseTime \"RFC3339\" \"2024-03-05T09:07:03+02:00\" | formatTime }}",
       "2024-03-05T07:07:03Z"},
      {"{{ mustParseTime \"2024-03-05T09:07:03Z\" | formatTime }}", "2024-03-05T09:07:03Z"},
      {"{{ mustParseTime \"DateTime\" \"2024-07-01 12:00:00\" \"Europe/Berlin\" | formatTime }}",
       "2024-07-01T10:00:00Z"},
      {"{{ mustParseTime \"DateOnly\" \"2024-03-05\" \"Mars/Base\" }}",
       "template: template:1:3: executing \"template\" at <mustParseTime \"DateOnly\" "
       "\"2024-03-05\" \"Mars/Base\">: error calling mustParseTime: unknown time zone Mars/Base",
       true},
      {"{{ mustParseTime \"a\" \"b\" \"c\" \"d\" }}",
       "template: template:1:3: executing \"template\" at <mustParseTime \"a\" \"b\" \"c\" "
       "\"d\">: error calling mustParseTime: unsupported number of parameters",
       true},
      {"{{ parseTime \"RFC3339\" \"garbage\" }}", "0001-01-01 00:00:00 +0000 UTC"},
      {"{{ (parseTime \"RFC3339\" \"garbage\").IsZero }}",
       "template: template:1:34: executing \"template\" at <(parseTime \"RFC3339\" "
       "\"garbage\").IsZero>: can't evaluate field IsZero in type time.Time",
       true},
      {"{{ fail \"no SANs allowed\" }}",
       "template: template:1:3: executing \"template\" at <fail \"no SANs allowed\">: error "
       "calling fail: no SANs allowed",
       true},
      {"{{ env \"HOME\" }}", "template: template:1: function \"env\" not defined", true},
      {"{{ expandenv \"$HOME\" }}", "template: template:1: function \"expandenv\" not defined",
       true},
      {"{{ getHostByName \"example.com\" }}",
       "template: template:1: function \"getHostByName\" not defined", true},
  };
  RunCases(cases);

  // formatTime of a string is the current time.
  std::string now = Render("{{ formatTime \"x\" }}", Data());
  auto parsed = texttemplate::ParseLayout(texttemplate::kRFC3339, now);
  ASSERT_TRUE(parsed.ok()) << now;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // The text has whole seconds only and the clock moves between the two readings, so a few seconds
  // of difference are allowed.
  EXPECT_LE(std::abs(parsed->sec - secs), 5);
}

// decryptAES reads what the openssl tool writes with the same key and IV.
TEST(Funcs, DecryptAESReadsOpenSSLOutput) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
  // Six bytes of text as 12 hex digits plus 52 zeros make 64 digits, the 32 bytes of an AES-256
  // key.
  std::string key = "736563726574" + std::string(52, '0');  // "secret", zero-padded
  std::string iv = "000102030405060708090a0b0c0d0e0f";
  // With -K and -iv given as hex, openssl derives nothing from a password and writes bare
  // ciphertext with no salt header. The 15 bytes of text are padded to one 16-byte block.
  std::string cmd = "printf 'attested device' | openssl enc -aes-256-cbc -K " + key + " -iv " + iv;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string ct;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) ct.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  std::string ivb;
  for (int i = 0; i < 16; ++i) ivb += static_cast<char>(i);
  // openssl does not write the IV, so it is put in front of the ciphertext, where decryptAES reads
  // it.
  std::string text = "{{ decryptAES \"secret\" \"" + Base64Encode(ivb + ct) + "\" }}";
  EXPECT_EQ(Render(text, Data()), "attested device");
}

// Execute wraps the error with its position, yet FailMessage has to find the FailError inside and
// return only the text given to fail.
TEST(Funcs, FailCarriesItsMessage) {
  auto t = Template::Parse("template", "{{ fail \"no SANs allowed\" }}", GetFuncMap());
  ASSERT_TRUE(t.ok());
  auto out = t->Execute(Data());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(FailMessage(out.error()), "no SANs allowed");
  // An empty message must still stop the template. FailMessage also returns an empty string for
  // errors not raised by fail, so the failure itself is asserted first.
  auto empty = Template::Parse("template", "{{ fail \"\" }}", GetFuncMap());
  ASSERT_TRUE(empty.ok());
  auto e = empty->Execute(Data());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(FailMessage(e.error()), "");
}

TEST(Funcs, Strings) {
  // replace takes its subject last, which lets .name be piped into it. substr takes a half-open
  // range, so 1 3 on hello gives el, and a negative trunc counts from the end. The width of abbrev
  // includes the dots: he... is 5 characters. wrap puts each word on its own line because two
  // words and a space need 7 columns, over the limit of 5.
  const Case cases[] = {
      {"{{ upper .name }} {{ lower .name }} {{ title \"hello wide world\" }}",
       "WEB SERVER web server Hello Wide World"},
      {"{{ trim \"  a b \\n\" }}|{{ trimAll \"$\" \"$$5$\" }}|{{ trimPrefix \"-\" \"-x-\" }}|"
       "{{ trimSuffix \"-\" \"-x-\" }}",
       "a b|5|x-|-x"},
      {"{{ contains \"Serv\" .name }} {{ hasPrefix \"Web\" .name }} {{ hasSuffix \"x\" .name }}",
       "true true false"},
      {"{{ replace \"\\\\\" \"/\" \"C:\\\\a\\\\b\" }}", "C:/a/b"},
      {"{{ .name | replace \" \" \"-\" | lower }}", "web-server"},
      {"{{ repeat 3 \"ab\" }}|{{ substr 1 3 \"hello\" }}|{{ trunc 3 \"hello\" }}|"
       "{{ trunc -2 \"hello\" }}",
       "ababab|el|hel|lo"},
      {"{{ abbrev 5 \"hello world\" }}|{{ abbrevboth 5 10 \"1234 5678 9123\" }}",
       "he...|...5678..."},
      {"{{ quote \"a\" 1 }}|{{ squote \"a\" }}|{{ cat \"a\" 1 nil \"b\" }}",
       "\"a\" \"1\"|'a'|a 1 b"},
      {"{{ indent 2 \"a\\nb\" }}|{{ nindent 1 \"x\" }}", "  a\n  b|\n x"},
      {"{{ snakecase \"HTTPServerName\" }} {{ kebabcase \"FirstName\" }} "
       "{{ camelcase \"http_server\" }}",
       "http_server_name first-name HttpServer"},
      {"{{ initials \"First Last\" }} {{ swapcase \"aBc\" }} {{ nospace \"a b\\tc\" }} "
       "{{ untitle \"Hello World\" }}",
       "FL AbC abc hello world"},
      {"{{ plural \"one\" \"many\" 1 }} {{ plural \"one\" \"many\" 2 }}", "one many"},
      {"{{ wrap 5 \"aaa bbb ccc\" }}|{{ wrapWith 3 \"|\" \"abcdef\" }}", "aaa\nbbb\nccc|abc|def"},
      {"{{ toString 5 }} {{ toString .nums }} {{ toString nil }}", "5 [3 1 2] <nil>"},
      {"{{ sha256sum \"abc\" }}",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"{{ sha1sum \"abc\" }} {{ adler32sum \"abc\" }}",
       "a9993e364706816aba3e25717850c26c9cd0d89d 38600999"},
      {"{{ len (randAlphaNum 12) }} {{ len (randNumeric 3) }} {{ len uuidv4 }}", "12 3 36"},
      {"{{ encryptAES \"secret\" \"hello world\" | decryptAES \"secret\" }}", "hello world"},
      {"{{ decryptAES \"secret\" \"AAAA\" }}",
       "template: template:1:3: executing \"template\" at <decryptAES \"secret\" \"AAAA\">: "
       "error calling decryptAES: ciphertext too short",
       true},
      {"{{ hello }}", "Hello!"},
      {"{{ upper 5 }}",
       "template: template:1:3: executing \"template\" at <upper 5>: error calling upper: wrong "
       "type for value; expected string; got int",
       true},
      {"{{ lower .missing }}",
       "template: template:1:3: executing \"template\" at <lower .missing>: error calling lower: "
       "invalid value; expected string",
       true},
      {"{{ repeat 100000000 \"abcdefghij\" }}",
       "template: template:1:3: executing \"template\" at <repeat 100000000 \"abcdefghij\">: "
       "error calling repeat: value of 1000000000 elements or bytes exceeds the limit of 1048576",
       true},
  };
  // adler32sum is printed in decimal: abc gives sums of 295 and 589, and 589 * 65536 + 295 is
  // 38600999. The repeat case asks for 100000000 * 10 bytes, and the error states that product.
  RunCases(cases);
}

TEST(Funcs, ListsAndDicts) {
  // uniq keeps the first of equal items. split gives a map with keys _0, _1 and so on, splitList a
  // plain list, and splitn stops at the given number of parts, so b/c stays whole. set changes the
  // dict in place, and assigning its result to $_ keeps that out of the output. merge keeps the
  // first value of a key and joins nested maps, whereas mergeOverwrite takes the last.
  const Case cases[] = {
      {"{{ list 1 \"a\" }} {{ append .list \"z\" }} {{ prepend .list \"z\" }}",
       "[1 a] [b a b c z] [z b a b c]"},
      {"{{ first .list }} {{ last .list }} {{ rest .nums }} {{ initial .nums }}",
       "b c [1 2] [3 1]"},
      {"{{ uniq .list }} {{ without .list \"b\" }} {{ has \"a\" .list }} {{ reverse .nums }}",
       "[b a c] [a c] true [2 1 3]"},
      {"{{ join \",\" .list }} {{ sortAlpha .list }} {{ concat .nums (list 9) }}",
       "b,a,b,c [a b b c] [3 1 2 9]"},
      {"{{ compact (list 1 0 \"\" \"x\") }} {{ slice .list 1 3 }}", "[1 x] [a b]"},
      {"{{ split \"/\" \"a/b/c\" }} {{ (split \"/\" \"a/b\")._1 }} {{ splitList \",\" \"a,b\" }}",
       "map[_0:a _1:b _2:c] b [a b]"},
      {"{{ splitn \"/\" 2 \"a/b/c\" }} {{ toStrings .nums }}", "map[_0:a _1:b/c] [3 1 2]"},
      {"{{ $d := dict \"x\" 1 \"y\" \"two\" }}{{ $d.x }} {{ hasKey $d \"y\" }} "
       "{{ get $d \"z\" }}|{{ keys $d }} {{ values $d }}",
       "1 true |[x y] [1 two]"},
      {"{{ $d := dict \"a\" 1 }}{{ $_ := set $d \"b\" 2 }}{{ $d }} {{ unset $d \"a\" }}",
       "map[a:1 b:2] map[b:2]"},
      {"{{ pick .map \"a\" }} {{ omit .map \"a\" }} {{ pluck \"a\" .map (dict \"a\" 5) }}",
       "map[a:1] map[b:two] [1 5]"},
      {"{{ merge (dict \"a\" 1 \"n\" (dict \"x\" 1)) (dict \"a\" 2 \"b\" 3 \"n\" (dict \"y\" 2)) "
       "}}",
       "map[a:1 b:3 n:map[x:1 y:2]]"},
      {"{{ mergeOverwrite (dict \"a\" 1) (dict \"a\" 2) }}", "map[a:2]"},
      {"{{ dict \"odd\" }}", "map[odd:]"},
      {"{{ until 3 }} {{ untilStep 1 10 4 }} {{ seq 3 }} {{ seq 5 -2 1 }}",
       "[0 1 2] [1 5 9] 1 2 3 5 3 1"},
      {"{{ deepCopy .map }} {{ deepEqual .list (list \"b\" \"a\" \"b\" \"c\") }}",
       "map[a:1 b:two] true"},
      {"{{ first \"abc\" }}",
       "template: template:1:3: executing \"template\" at <first \"abc\">: error calling first: "
       "Cannot find first on type string",
       true},
      {"{{ hasKey .list \"a\" }}",
       "template: template:1:3: executing \"template\" at <hasKey .list \"a\">: error calling "
       "hasKey: wrong type for value; expected map[string]interface {}; got []interface {}",
       true},
  };
  // untilStep excludes its end, so 1 10 4 gives 1, 5, 9, while seq includes it: 5 -2 1 gives 5, 3,
  // 1, printed as bare numbers and not as a list.
  RunCases(cases);
}

TEST(Funcs, MathDefaultsJSONTypes) {
  // toDecimal reads octal: 0777 is 7 * 64 + 7 * 8 + 7 = 511. The largest int64 plus 2 wraps to the
  // smallest plus 1. Dividing the smallest by -1 overflows and can trap on the hardware, so div
  // and mod each have a case for it. mod takes the sign of the dividend: -7 mod 3 is -1 and 7 mod
  // -3 is 1.
  const Case cases[] = {
      {"{{ add 1 2 3 }} {{ add1 .exp }} {{ sub 5 7 }} {{ mul 2 3 4 }} {{ div 7 2 }} {{ mod 7 3 }}",
       "6 1709629624 -2 24 3 1"},
      {"{{ max 1 5 3 }} {{ min 4 2 }} {{ ceil 1.2 }} {{ floor 1.8 }} {{ round 3.14159 2 }}",
       "5 2 2 1 3.14"},
      {"{{ int \"42\" }} {{ int64 3.9 }} {{ float64 \"1.5\" }} {{ atoi \"x\" }} {{ toDecimal "
       "\"0777\" }}",
       "42 3 1.5 0 511"},
      // Two's complement, as the design's language computes: no trap, no overflow.
      {"{{ div -9223372036854775808 -1 }} {{ mod -9223372036854775808 -1 }} "
       "{{ add1 9223372036854775807 }} {{ add 9223372036854775807 2 }} "
       "{{ sub -9223372036854775808 1 }} {{ mul 4611686018427387904 2 }} {{ mul -1 -9223372036854775808 }}",
       "-9223372036854775808 0 -9223372036854775808 -9223372036854775807 9223372036854775807 "
       "-9223372036854775808 -9223372036854775808"},
      {"{{ div 7 -1 }} {{ mod -7 3 }} {{ mod 7 -3 }}", "-7 -1 1"},
      {"{{ div 1 0 }}",
       "template: template:1:3: executing \"template\" at <div 1 0>: error calling div: runtime "
       "error: integer divide by zero",
       true},
      {"{{ default \"d\" .missing }} {{ default \"d\" .empty }} {{ default \"d\" .name }} "
       "{{ .nothing | default \"z\" }}",
       "d d Web Server z"},
      {"{{ empty .empty }} {{ empty .list }} {{ coalesce .empty .missing \"c\" }} "
       "{{ ternary \"y\" \"n\" true }}",
       "true false c y"},
      {"{{ toJson .map }} {{ toJson .missing }} {{ toRawJson \"<&>\" }} {{ toJson \"<&>\" }}",
       "{\"a\":1,\"b\":\"two\"} null \"<&>\" \"\\u003c\\u0026\\u003e\""},
      {"{{ toPrettyJson (dict \"a\" (list 1)) }}", "{\n  \"a\": [\n    1\n  ]\n}"},
      {"{{ (fromJson \"{\\\"a\\\":[1,2]}\").a }} {{ fromJson \"bad\" }}", "[1 2] <no value>"},
      {"{{ mustFromJson \"bad\" }}",
       "template: template:1:3: executing \"template\" at <mustFromJson \"bad\">: error calling "
       "mustFromJson: invalid character in JSON input",
       true},
      {"{{ typeOf .map }} {{ typeOf 1 }} {{ typeOf .exp }} {{ typeOf nil }} {{ kindOf .list }} "
       "{{ kindIs \"map\" .map }} {{ typeIs \"string\" .name }} {{ typeIsLike \"string\" .name }}",
       "map[string]interface {} int float64 <nil> slice true true true"},
      {"{{ base \"/a/b.txt\" }} {{ dir \"/a/b.txt\" }} {{ clean \"a//b/../c\" }} "
       "{{ ext \"x.tar.gz\" }} {{ isAbs \"/x\" }}",
       "b.txt /a a/c .gz true"},
      {"{{ b64enc \"hello\" }} {{ b64dec \"aGVsbG8=\" }} {{ b32enc \"hi\" }} {{ b32dec "
       "\"NBUQ====\" }} {{ b64dec \"!!\" }}",
       "aGVsbG8= hello NBUQ==== hi illegal base64 data at input byte 0"},
  };
  // default treats a missing field, a null and an empty string alike. fromJson answers bad text
  // with no value where mustFromJson fails, and b64dec returns the decoding error as ordinary
  // output, so that case has no error flag.
  RunCases(cases);
}

TEST(Funcs, DatesRegexURLsVersions) {
  // The cases name a zone or use times that carry one, because date and htmlDate follow the host's
  // local zone. The dates go in as integer literals, since DateArg would take the float .exp as
  // now. duration reads 95 as seconds, 60 + 35. x* matches the empty string at the four positions
  // in abc, which gives four dashes.
  const Case cases[] = {
      {"{{ dateInZone \"2006-01-02 15:04 MST\" 1709629623 \"UTC\" }}", "2024-03-05 09:07 UTC"},
      {"{{ dateInZone \"15:04 MST\" 1720000000 \"Europe/Berlin\" }}", "11:46 CEST"},
      {"{{ htmlDateInZone 0 \"UTC\" }}", "1970-01-01"},
      {"{{ unixEpoch (toDate \"2006-01-02T15:04:05Z07:00\" \"2024-03-05T09:07:03Z\") }}",
       "1709629623"},
      {"{{ dateModify \"1h30m\" (mustParseTime \"2024-03-05T09:07:03Z\") | formatTime }}",
       "2024-03-05T10:37:03Z"},
      {"{{ duration \"95\" }} {{ duration 3600 }} {{ durationRound \"2h10m\" }}",
       "1m35s 1h0m0s 2h"},
      {"{{ regexMatch \"^[a-z]+@[a-z.]+$\" \"me@ex.com\" }} {{ regexFind \"[0-9]+\" \"ab12cd34\" "
       "}}",
       "true 12"},
      {"{{ regexFindAll \"[0-9]\" \"a1b2c3\" -1 }} {{ regexFindAll \"[0-9]\" \"a1b2c3\" 2 }}",
       "[1 2 3] [1 2]"},
      {"{{ regexReplaceAll \"a(x*)b\" \"-ab-axxb-\" \"${1}W\" }} "
       "{{ regexReplaceAllLiteral \"a(x*)b\" \"-ab-\" \"$1\" }} {{ regexReplaceAll \"x*\" \"abc\" "
       "\"-\" }}",
       "-W-xxW- -$1- -a-b-c-"},
      {"{{ regexSplit \",\\\\s*\" \"a, b,c\" -1 }}", "[a b c]"},
      {"{{ regexMatch \"(\" \"x\" }}",
       "template: template:1:3: executing \"template\" at <regexMatch \"(\" \"x\">: error calling "
       "regexMatch: error parsing regexp: missing ): (",
       true},
      {"{{ $u := urlParse .url }}{{ $u.scheme }} {{ $u.host }} {{ $u.hostname }} {{ $u.path }} "
       "{{ $u.query }} {{ $u.fragment }} {{ $u.userinfo }}",
       "https example.com:8443 example.com /p/a th q=1 frag user:pw"},
      {"{{ urlJoin (dict \"scheme\" \"https\" \"host\" \"h\" \"path\" \"/a b\" \"query\" \"x=1\") "
       "}}",
       "https://h/a%20b?x=1"},
      {"{{ (semver \"1.2.3-beta+m\").Minor }} {{ (semver \"v2.0\").Major }}", "2 2"},
      {"{{ semverCompare \">=1.2.0, <2\" \"1.9.9\" }} {{ semverCompare \"^1.2\" \"2.0.0\" }} "
       "{{ semverCompare \"~1.2.3\" \"1.2.9\" }} {{ semverCompare \"1.x || >=3\" \"3.1.0\" }} "
       "{{ semverCompare \">1.0\" \"1.1.0-rc1\" }} {{ semverCompare \"1.2 - 1.4\" \"1.4.0\" }}",
       "true false true true false true"},
      {"{{ semver \"x.y\" }}",
       "template: template:1:3: executing \"template\" at <semver \"x.y\">: error calling semver: "
       "Invalid Semantic Version",
       true},
  };
  // Of the version constraints, ^1.2 stops before 2.0.0 and ~1.2.3 stays within 1.2. The
  // pre-release 1.1.0-rc1 does not satisfy >1.0, though it sorts above 1.0, and the range 1.2 -
  // 1.4 includes its upper end.
  RunCases(cases);
}

TEST(Funcs, ASN1Marshal) {
  struct Case {
    Value v;
    std::string_view params;
    std::string want;  // Base64, or the error
    bool error = false;
  };
  // -129 is the first negative integer that one content byte cannot hold. An underscore is outside
  // PrintableString's alphabet, so a_b becomes a UTF8String, the type that utf8 asks for by name.
  // The set is given as 2, 1 because DER sorts a set's elements by their encoding. UTCTime has
  // two-digit years and covers 1950 to 2049, so 2060 needs the other form. The last three values
  // are omitted and encode to nothing.
  const Case cases[] = {
      {Value(5), "", "AgEF"},
      {Value(-129), "", "AgL/fw=="},
      {Value(true), "", "AQH/"},
      {Value("abc"), "", "EwNhYmM="},
      {Value("a_b"), "", "DANhX2I="},
      {Value("abc"), "utf8", "DANhYmM="},
      {Value("abc"), "explicit,tag:2", "ogUTA2FiYw=="},
      {Value("abc"), "tag:1", "gQNhYmM="},
      {Value(texttemplate::Bytes{1, 2}), "", "BAIBAg=="},
      {Value(texttemplate::List{Value(2), Value(1)}), "set", "MQYCAQECAQI="},
      {Value(texttemplate::Time{texttemplate::CivilSeconds(2024, 3, 5, 9, 7, 3)}), "",
       "Fw0yNDAzMDUwOTA3MDNa"},
      {Value(texttemplate::Time{texttemplate::CivilSeconds(2060, 1, 1, 0, 0, 0)}), "",
       "GA8yMDYwMDEwMTAwMDAwMFo="},
      {Value("a&b"), "printable",
       "asn1: structure error: PrintableString contains invalid character", true},
      {Value(1.5), "", "asn1: a float64 value has no ASN.1 encoding", true},
      {Value(5), "utf8", "asn1: structure error: explicit string type given to non-string member",
       true},
      // A time is written in its own zone, with the zone's offset.
      {Value(texttemplate::Time{texttemplate::CivilSeconds(2024, 3, 5, 9, 7, 3, 7200), 0, 7200,
                                "CEST"}),
       "", "FxEyNDAzMDUwOTA3MDMrMDIwMA=="},
      // "utc" outside UTCTime's years gives GeneralizedTime.
      {Value(texttemplate::Time{texttemplate::CivilSeconds(2060, 1, 1, 0, 0, 0)}), "utc",
       "GA8yMDYwMDEwMTAwMDAwMFo="},
      // A PrintableString asked for holds no "*" here (the text encoder's does).
      {Value("*.example.com"), "printable",
       "asn1: structure error: PrintableString contains invalid character", true},
      {Value(), "", "asn1: cannot marshal nil value", true},
      // Errors come in field order.
      {Value(texttemplate::List{Value("\xff"), Value(1.5)}), "", "asn1: string not valid UTF-8",
       true},
      {Value(texttemplate::List{Value(1.5), Value("\xff")}), "",
       "asn1: a float64 value has no ASN.1 encoding", true},
      {Value(texttemplate::List{}), "omitempty", ""},
      {Value(0), "optional", ""},
      {Value(3), "optional,default:3", ""},
  };
  for (const auto& c : cases) {
    auto der = ASN1Marshal(c.v, c.params);
    if (c.error) {
      ASSERT_FALSE(der.ok()) << c.want;
      EXPECT_EQ(der.error().Message(), c.want);
    } else {
      ASSERT_TRUE(der.ok()) << der.error().Message();
      EXPECT_EQ(Base64Encode(*der), c.want) << c.v.String() << " " << c.params;
    }
  }
  // DERWrap splits the tag byte: 0x30 has class 0, the constructed bit 0x20 and number 16, a
  // SEQUENCE; 0x31 has number 17, a SET. Empty contents still give a length byte of 0.
  EXPECT_EQ(Base64Encode(DERWrap(0x30, "")), "MAA=");
  EXPECT_EQ(Base64Encode(DERWrap(0x31, "")), "MQA=");
  // 200 is above 127, the most a short length can hold, so 0x81 announces one length byte and 0xc8
  // is the 200.
  EXPECT_EQ(DERWrap(0x30, std::string(200, 'x')).substr(0, 3), std::string("\x30\x81\xc8", 3));
}

// Templates arrive from outside: values they build, the nesting they parse
// and execute, are bounded, and a map never comes to hold itself.
TEST(Funcs, Bounds) {
  // In the append case each round adds the list to itself as one element. The outer list grows by
  // one, but the elements counted through all levels about double, so 2^20 = 1048576 is passed
  // after some 20 of the 100 rounds, well before the depth limit of 100.
  struct Case {
    std::string text;
    std::string want;  // a part of the error
  } cases[] = {
      {"{{ $d := dict }}{{ $_ := set $d \"me\" $d }}", "a map cannot hold itself"},
      {"{{ $a := dict }}{{ $b := dict \"x\" $a }}{{ $_ := set $a \"y\" $b }}",
       "a map cannot hold itself"},
      {"{{ $x := list }}{{ range 200 }}{{ $x = list $x }}{{ end }}",
       "error calling list: value nests deeper than the limit of 100"},
      {"{{ $x := list 1 }}{{ range 100 }}{{ $x = append $x $x }}{{ end }}",
       "error calling append: value of more than 1048576 elements exceeds the limit"},
      {"{{ range 20000 }}{{ end }}", "range exceeds the limit of 10000 iterations"},
      {"{{" + std::string(2000, '(') + "1" + std::string(2000, ')') + "}}",
       "template: template:1: max expression depth exceeded"},
      {[] {
         std::string t;
         for (int i = 0; i < 1500; ++i) t += "{{ if 1 }}";
         for (int i = 0; i < 1500; ++i) t += "{{ end }}";
         return t;
       }(),
       "max expression depth exceeded"},
      {"{{ define \"r\" }}" +
           [] {
             std::string t;
             // Each call of r opens 50 if blocks before calling itself, which makes one level of
             // template depth cost more stack than a bare call.
             for (int i = 0; i < 50; ++i) t += "{{ if 1 }}";
             t += "{{ template \"r\" . }}";
             for (int i = 0; i < 50; ++i) t += "{{ end }}";
             return t;
           }() +
           "{{ end }}{{ template \"r\" 1 }}",
       "exceeded maximum template depth (2000)"},
  };
  for (const auto& c : cases) {
    bool failed = false;
    std::string got = Render(c.text, Data(), &failed);
    EXPECT_TRUE(failed) << c.text.substr(0, 80);
    EXPECT_NE(got.find(c.want), std::string::npos) << got.substr(0, 300);
  }
  // JSON nested 5000 deep is refused inside fromJson, which gives no value just as it does for
  // malformed text, so rendering succeeds.
  std::string deep = "{{ fromJson `" + std::string(5000, '[') + std::string(5000, ']') + "` }}";
  EXPECT_EQ(Render(deep, Data()), "<no value>");
}

TEST(Funcs, RegistryAppliesOnlyUnreservedNames) {
  Registry r([] { return std::set<std::string>{"toJson"}; });
  EXPECT_TRUE(r.Empty());
  // Compares pointers: an empty registry hands back the shared map without a copy.
  EXPECT_EQ(WithRegistry(GetFuncMap(), r), GetFuncMap());
  texttemplate::Function shout{
      [](texttemplate::CallContext&, std::span<const Value>) -> base::Result<Value> {
        return Value("!");
      },
      0, 0};
  EXPECT_FALSE(r.Set("toJson", shout).ok());
  ASSERT_TRUE(r.Set("shout", shout).ok());
  auto m = WithRegistry(GetFuncMap(), r);
  EXPECT_NE(m, GetFuncMap());
  EXPECT_EQ(m->count("shout"), 1u);
  EXPECT_EQ(GetFuncMap()->count("shout"), 0u);
}

}  // namespace
}  // namespace klev::templatefuncs
