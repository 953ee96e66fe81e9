/*
 * Runs short templates through Template::Parse and Execute and compares the result with the
 * expected output or error text. The table tests hand their rows to RunCases, which parses each
 * template against the functions of TestFuncs and executes it over a new value from TestData, so a
 * row can't leave state behind for the next. A row that expects an error may fail in either phase,
 * and its text says which. The later tests parse with tight limits of their own, follow an error
 * through the engine to its cause, and check ParseJSON and ToJSON without a template.
 */
#include "text/texttemplate/template.h"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

namespace klev::texttemplate {
namespace {

// A record with two fields, as the certificate models expose theirs.
class Point final : public Record {
 public:
  // The comma operator fills out first and then yields true. The return value says whether the
  // field exists, not whether it holds something: "Nothing" exists and is nil, so .point.Nothing.Z
  // fails with "nil pointer evaluating", while the unknown .point.Y returns false and fails with
  // "can't evaluate field Y". Merging the two answers would break one of those cases.
  bool Field(std::string_view name, Value& out) const override {
    if (name == "X") return out = Value(int64_t{3}), true;
    if (name == "Name") return out = Value("p"), true;
    if (name == "Nothing") return out = Value(Nil{}), true;
    return false;
  }
  // The engine puts this text into its error for an unknown field, so the "record missing field"
  // case depends on the exact spelling.
  std::string TypeName() const override { return "*test.Point"; }
  base::Result<std::string> MarshalJSON() const override { return std::string("{\"x\":3}"); }
};

// Each entry gives the implementation, then the smallest and largest number of arguments, with -1
// for no upper bound.
std::shared_ptr<const FuncMap> TestFuncs() {
  auto m = std::make_shared<FuncMap>();
  (*m)["upper"] = {[](CallContext&, std::span<const Value> a) -> base::Result<Value> {
                     // Reading a[0] needs no check here because the entry demands exactly one
                     // argument: {{upper}} is refused with "want 1 got 0" before this body runs.
                     std::string s = a[0].AsString();
                     for (char& c : s) c = static_cast<char>(std::toupper(c));
                     return Value(s);
                   },
                   1, 1};
  (*m)["boom"] = {[](CallContext&, std::span<const Value>) -> base::Result<Value> {
                    // Failing on every call makes this function a probe for evaluation: {{and
                    // false (boom)}} can print "false" only if the second operand was not
                    // evaluated.
                    return base::New("it broke");
                  },
                  0, -1};
  (*m)["list"] = {[](CallContext&, std::span<const Value> a) -> base::Result<Value> {
                    return Value(List(a.begin(), a.end()));
                  },
                  0, -1};
  (*m)["toJson"] = {[](CallContext&, std::span<const Value> a) -> base::Result<Value> {
                      // A failure to serialise is returned from the lambda as the function's own
                      // error. A missing key arrives here as nil, so {{toJson .absent}} prints
                      // null rather than "<no value>".
                      KLEV_ASSIGN_OR_RETURN(auto s, ToJSON(a[0]));
                      return Value(s);
                    },
                    1, 1};
  return m;
}

// Builds the dot for the table tests. Numbers that come from the JSON text are floats, even whole
// ones: .n is 4 but formats under %d as "%!d(float64=4)", and {{eq .n 4}} is an error because the
// literal is an int.
Value TestData() {
  auto v = ParseJSON(R"({
    "name": "web",
    "empty": "",
    "zero": 0,
    "n": 4,
    "nothing": null,
    "list": ["a", "b", "c"],
    "none": [],
    "map": {"k2": "v2", "k1": "v1"},
    "nested": {"inner": {"leaf": "deep"}},
    "html": "<a&b>"
  })");
  EXPECT_TRUE(v.ok());
  // The signed and unsigned sevens are set by hand since the JSON text yields floats. They let
  // {{eq .i .u}} show that integers of different signedness compare by value.
  v->Set("i", Value(int64_t{7}));
  v->Set("u", Value(uint64_t{7}));
  v->Set("point", Value(std::shared_ptr<const Record>(std::make_shared<Point>())));
  return *v;
}

// One table row. An expected error is compared as a whole message, so position, quoted node and
// wording must all match.
struct Case {
  const char* name;
  const char* text;
  const char* want;  // output, or the error text when error is true
  bool error = false;
};

// Parses and executes each row. Both phases count as the expected error, but their texts differ:
// parse errors carry just a line ("template:1: ..."), execution errors a line and column followed
// by "executing". A row therefore also pins the phase in which its template fails.
void RunCases(std::span<const Case> cases) {
  auto funcs = TestFuncs();
  for (const auto& c : cases) {
    // The rows share the same assertions, so without this trace a failure would not tell which row
    // caused it.
    SCOPED_TRACE(c.name);
    auto t = Template::Parse("template", c.text, funcs);
    if (!t.ok()) {
      EXPECT_TRUE(c.error) << "parse failed: " << t.error().Message();
      if (c.error) {
        EXPECT_EQ(t.error().Message(), c.want);
      }
      // A failed parse leaves no template to execute, so the row ends here whether or not the
      // error was expected.
      continue;
    }
    auto out = t->Execute(TestData());
    if (c.error) {
      // ASSERT returns from RunCases, which protects the read of out.error() below but also skips
      // the remaining rows of the table. The EXPECT checks let the loop go on.
      ASSERT_FALSE(out.ok()) << "unexpected output: " << *out;
      EXPECT_EQ(out.error().Message(), c.want);
    } else {
      ASSERT_TRUE(out.ok()) << out.error().Message();
      EXPECT_EQ(*out, c.want);
    }
  }
}

TEST(Template, TextFieldsAndLiterals) {
  const Case cases[] = {
      {"text", "plain {text}", "plain {text}"},
      {"field", "{{.name}}", "web"},
      {"nested", "{{.nested.inner.leaf}}", "deep"},
      {"missing key", "{{.absent}}", "<no value>"},
      {"missing chain", "{{.absent.deeper}}", "<no value>"},
      {"nil value", "{{.nothing}}", "<no value>"},
      {"chain through nil", "{{.nothing.x}}",
       "template: template:1:10: executing \"template\" at <.nothing.x>: nil pointer evaluating "
       "interface {}.x",
       true},
      {"field of string", "{{.name.x}}",
       "template: template:1:7: executing \"template\" at <.name.x>: can't evaluate field x in "
       "type string",
       true},
      {"record field", "{{.point.X}} {{.point.Name}}", "3 p"},
      {"record missing field", "{{.point.Y}}",
       "template: template:1:8: executing \"template\" at <.point.Y>: can't evaluate field Y in "
       "type *test.Point",
       true},
      {"record nil field chain", "{{.point.Nothing.Z}}",
       "template: template:1:8: executing \"template\" at <.point.Nothing.Z>: nil pointer "
       "evaluating interface {}.Z",
       true},
      {"string literal", R"({{"a\tb"}})", "a\tb"},
      {"raw string", "{{`a\\tb`}}", "a\\tb"},
      {"numbers", "{{1}} {{-2}} {{0x1F}} {{1.5}} {{1e3}} {{'a'}} {{0o17}} {{1_000}}",
       "1 -2 31 1.5 1000 97 15 1000"},
      {"bools", "{{true}} {{false}}", "true false"},
      {"overflow", "{{9223372036854775808}}",
       "template: template:1:2: executing \"template\" at <9223372036854775808>: "
       "9223372036854775808 overflows int",
       true},
      {"nil command", "{{nil}}",
       "template: template:1:2: executing \"template\" at <nil>: nil is not a command", true},
      {"dot", "{{with .list}}{{.}}{{end}}", "[a b c]"},
      {"map print", "{{.map}}", "map[k1:v1 k2:v2]"},
      {"float print", "{{.n}}", "4"},
      {"comment", "a{{/* hidden */}}b", "ab"},
      {"trim", "a  {{- .name -}}  \n b", "awebb"},
      {"trim comment", "a \n{{- /* c */ -}}\n b", "ab"},
      {"no trim without space", "{{-3}}", "-3"},
      {"chain on parens", "{{(.nested).inner.leaf}}", "deep"},
  };
  // The overflow row uses 2^63, one more than the largest int64. It parses, and the error appears
  // only on execution, as its "executing" text shows. In {{-3}} the minus belongs to the number,
  // because a trim marker needs a space after it.
  RunCases(cases);
}

// A piped value becomes the last argument, so .name | printf "%s-%d" "x" formats "x" and then
// "web". The wrong verb shows up in the output as "%!d(string=web)" and does not fail the
// execution. Variables are resolved while parsing: one declared inside an if is undefined after
// its end, while = inside the if changes the outer variable.
TEST(Template, PipelinesVariablesAndFunctions) {
  const Case cases[] = {
      {"pipe", "{{.name | upper}}", "WEB"},
      {"pipe into printf", "{{.name | printf \"%s-%d\" \"x\"}}", "x-%!d(string=web)"},
      {"printf", "{{printf \"%s:%d:%v:%q:%05.1f\" .name .i .list .name 3.14159}}",
       "web:7:[a b c]:\"web\":003.1"},
      {"printf float from json", "{{printf \"%v %d\" .n .n}}", "4 %!d(float64=4)"},
      {"parens", "{{printf \"%s\" (upper .name)}}", "WEB"},
      {"declare", "{{$x := .name}}{{$x}}", "web"},
      {"assign", "{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
      {"dollar", "{{with .nested}}{{$.name}}{{end}}", "web"},
      {"variable chain", "{{$n := .nested}}{{$n.inner.leaf}}", "deep"},
      {"scope ends", "{{if true}}{{$x := 1}}{{end}}{{$x}}",
       "template: template:1: undefined variable \"$x\"", true},
      {"assign in if", "{{$x := 1}}{{if true}}{{$x = 5}}{{end}}{{$x}}", "5"},
      {"undefined func", "{{env \"HOME\"}}", "template: template:1: function \"env\" not defined",
       true},
      {"func error", "{{boom}}",
       "template: template:1:2: executing \"template\" at <boom>: error calling boom: it broke",
       true},
      {"func error stops output", "a{{boom}}b",
       "template: template:1:3: executing \"template\" at <boom>: error calling boom: it broke",
       true},
      {"arity", "{{upper}}",
       "template: template:1:2: executing \"template\" at <upper>: wrong number of args for "
       "upper: want 1 got 0",
       true},
      {"not a function", "{{.name 1}}",
       "template: template:1:2: executing \"template\" at <.name>: name is not a method but has "
       "arguments",
       true},
      {"missing passed as nil", "{{toJson .absent}} {{.absent | toJson}} {{toJson .nothing}}",
       "null null null"},
      {"json escapes html", "{{toJson .html}}", "\"\\u003ca\\u0026b\\u003e\""},
      {"len index slice", "{{len .list}} {{index .list 1}} {{index .map \"k1\"}} {{slice .list 1}}",
       "3 b v1 [b c]"},
      {"index missing key", "{{index .map \"zz\"}}", "<no value>"},
      {"index out of range", "{{index .list 5}}",
       "template: template:1:2: executing \"template\" at <index .list 5>: error calling index: "
       "index out of range: 5",
       true},
      {"print", "{{print 1 2 \"a\" 3}}|{{println \"x\" 1}}", "1 2a3|x 1\n"},
      {"html js urlquery", "{{html .html}} {{js \"a'b\"}} {{urlquery \"a b&c\"}}",
       "&lt;a&amp;b&gt; a\\'b a+b%26c"},
  };
  // print puts a blank just between operands of which neither is a string, so 1 2 "a" 3 gives "1
  // 2a3"; println separates "x" and 1 all the same.
  RunCases(cases);
}

// and and or yield the deciding operand itself, not a bool: {{and 1 0 2}} gives 0, and {{or 0
// false}}, finding nothing true, gives its last operand. A record counts as true, which is why the
// "falsy values" row prints 7 alone.
TEST(Template, ConditionsAndComparisons) {
  const Case cases[] = {
      {"if else", "{{if .name}}y{{else}}n{{end}}", "y"},
      {"falsy values",
       "{{if .empty}}1{{end}}{{if .zero}}2{{end}}{{if .nothing}}3{{end}}{{if .none}}4{{end}}"
       "{{if .absent}}5{{end}}{{if false}}6{{end}}{{if .point}}7{{end}}",
       "7"},
      {"else if", "{{if .empty}}a{{else if .zero}}b{{else if .name}}c{{else}}d{{end}}", "c"},
      {"with else", "{{with .absent}}x{{else}}none{{end}}", "none"},
      {"else with", "{{with .absent}}x{{else with .name}}{{.}}{{end}}", "web"},
      {"and or values", "{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" \"z\"}} {{or 0 false}}",
       "0 2 z false"},
      {"and short-circuits", "{{and false (boom)}}{{or true (boom)}}", "falsetrue"},
      {"and evaluates", "{{and true (boom)}}",
       "template: template:1:12: executing \"template\" at <boom>: error calling boom: it broke",
       true},
      {"not", "{{not .empty}} {{not .name}}", "true false"},
      {"eq several", "{{eq .name \"a\" \"web\"}} {{eq .name \"a\"}}", "true false"},
      {"eq int uint", "{{eq .i .u}} {{eq .i 7}}", "true true"},
      {"eq nil", "{{eq .absent nil}} {{eq .nothing .absent}} {{eq .absent \"x\"}}",
       "true true false"},
      {"eq mixed", "{{eq .n 4}}",
       "template: template:1:2: executing \"template\" at <eq .n 4>: error calling eq: "
       "incompatible types for comparison",
       true},
      {"ordering", "{{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1.5 2.5}} {{ne 1 2}}",
       "true true true false true"},
      {"lt bad type", "{{lt .list 1}}",
       "template: template:1:2: executing \"template\" at <lt .list 1>: error calling lt: "
       "invalid type for comparison",
       true},
  };
  RunCases(cases);
}

// In the "range break continue" row "a" is printed, "b" is skipped and "c" ends the loop before
// printing, leaving "a". With one variable, range assigns the element and not the index. The
// recursion row relies on the default depth limit of 100, and its column 25 is the name "r" in the
// call inside the definition.
TEST(Template, RangeAndTemplates) {
  const Case cases[] = {
      {"range list", "{{range .list}}[{{.}}]{{end}}", "[a][b][c]"},
      {"range index value", "{{range $i, $v := .list}}{{$i}}={{$v}} {{end}}", "0=a 1=b 2=c "},
      {"range one var", "{{range $v := .list}}{{$v}}{{end}}", "abc"},
      {"range map sorted", "{{range $k, $v := .map}}{{$k}}:{{$v}},{{end}}", "k1:v1,k2:v2,"},
      {"range else", "{{range .none}}x{{else}}empty{{end}}", "empty"},
      {"range missing", "{{range .absent}}x{{else}}empty{{end}}", "empty"},
      {"range int", "{{range 3}}{{.}}{{end}}", "012"},
      {"range break continue",
       "{{range .list}}{{if eq . \"b\"}}{{continue}}{{end}}{{if eq . \"c\"}}{{break}}{{end}}{{.}}"
       "{{end}}",
       "a"},
      {"range dollar", "{{range .list}}{{$.name}}{{end}}", "webwebweb"},
      {"range string", "{{range .name}}x{{end}}",
       "template: template:1:8: executing \"template\" at <{{range .name}}x{{end}}>: range can't "
       "iterate over web",
       true},
      {"break outside", "{{break}}", "template: template:1: {{break}} outside {{range}}", true},
      {"define template", "{{define \"t\"}}<{{.}}>{{end}}{{template \"t\" .name}}", "<web>"},
      {"template no data", "{{define \"t\"}}{{.}}{{end}}{{template \"t\"}}", "<no value>"},
      {"block", "{{block \"b\" .name}}[{{.}}]{{end}}", "[web]"},
      {"undefined template", "{{template \"nope\"}}",
       "template: template:1:11: executing \"template\" at <{{template \"nope\"}}>: template "
       "\"nope\" not defined",
       true},
      {"recursion bounded", "{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}",
       "template: template:1:25: executing \"r\" at <{{template \"r\" .}}>: exceeded maximum "
       "template depth (100)",
       true},
  };
  RunCases(cases);
}

// These errors arise before anything is executed, so the texts have no column. Pipeline stages
// count from one: in {{.name | 3}} the literal is stage 2.
TEST(Template, ParseErrors) {
  const Case cases[] = {
      {"unclosed action", "{{.name", "template: template:1: unclosed action", true},
      {"unexpected eof", "{{if .name}}x", "template: template:1: unexpected EOF", true},
      {"stray end", "x{{end}}", "template: template:1: unexpected {{end}}", true},
      {"empty action", "{{}}", "template: template:1: missing value for command", true},
      {"unclosed comment", "{{/* x", "template: template:1: unclosed comment", true},
      {"unterminated string", "{{\"abc}}", "template: template:1: unterminated quoted string",
       true},
      {"bad number", "{{3x}}", "template: template:1: bad number syntax: \"3x\"", true},
      {"line numbers", "a\nb\n{{.x | nope}}", "template: template:3: function \"nope\" not defined",
       true},
      {"non executable", "{{.name | 3}}",
       "template: template:1: non executable command in pipeline stage 2", true},
  };
  RunCases(cases);
}

// Each limit is reached while the other stays out of the way. The first template would write ten
// bytes for each of three elements, 30 against a limit of 10, in fewer than the five iterations
// allowed.
TEST(Template, Limits) {
  Limits small;
  small.max_output = 10;
  small.max_range_iterations = 5;
  auto t = Template::Parse("template", "{{range .list}}0123456789{{end}}", nullptr, small);
  ASSERT_TRUE(t.ok());
  auto out = t->Execute(TestData());
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().Message().find("template output exceeds the limit of 10 bytes"),
            std::string::npos);

  // The empty body writes nothing, so the iteration limit is the one that must stop this loop.
  auto r = Template::Parse("template", "{{range 6}}{{end}}", nullptr, small);
  ASSERT_TRUE(r.ok());
  auto rout = r->Execute(Value());
  ASSERT_FALSE(rout.ok());
  EXPECT_NE(rout.error().Message().find("range exceeds the limit of 5 iterations"),
            std::string::npos);

  // Nested ranges count together.
  auto nested = Template::Parse("template", "{{range 3}}{{range 2}}{{end}}{{end}}", nullptr, small);
  // Three outer passes with two inner ones each make nine iterations, over the limit of five,
  // although neither loop passes it alone.
  ASSERT_TRUE(nested.ok());
  EXPECT_FALSE(nested->Execute(Value()).ok());
}

TEST(Template, PrintfWidthAndPrecisionStayWithinTheOutputLimit) {
  // Each of these once built gigabytes before any limit was checked; now each
  // is refused at once, before a byte is formatted.
  struct Case {
    // Here want is a fragment searched for in the message, not the whole text as in RunCases.
    std::string text, want;
  } cases[] = {
      {"{{printf \"%999999d\" 1}}", "width or precision exceeds the output limit"},
      {"{{printf \"%.999999f\" 1.5}}", "width or precision exceeds the output limit"},
      {"{{printf \"%.999999d\" 1 | len}}", "width or precision exceeds the output limit"},
      // Every element of a list is padded on its own.
      {"{{printf \"%.400d\" .big}}", "width or precision exceeds the output limit"},
      {"{{printf \"%s%s\" .text .text}}", "result exceeds the output limit"},
  };
  // The third row pipes into len, so it would write just a few digits; it must still be refused,
  // which shows that the limit covers the string printf builds and not only what reaches the
  // output.
  Limits limits;
  limits.max_output = 100000;
  Value dot = *ParseJSON("{}");
  // Each element at 400 digits fits on its own, but 300 of them need 120000 bytes against the
  // limit of 100000. Likewise .text fits once and not twice.
  dot.Set("big", Value(List(300, Value(int64_t{1}))));
  dot.Set("text", Value(std::string(60000, 'x')));
  for (const auto& c : cases) {
    auto t = Template::Parse("template", c.text, nullptr, limits);
    ASSERT_TRUE(t.ok()) << c.text;
    // The elapsed time is checked after Execute returns, so the check reports a slow run but can't
    // cut it short. A steady clock keeps changes to the system time out of the measurement.
    auto start = std::chrono::steady_clock::now();
    auto out = t->Execute(dot);
    // A limit that works stops long before this; a missing one runs for minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.text;
    ASSERT_FALSE(out.ok()) << c.text;
    EXPECT_NE(out.error().Message().find(c.want), std::string::npos) << out.error().Message();
  }
  // The design's own cut-off for runaway numbers, and widths that fit.
  for (auto [text, want] : {std::pair<const char*, std::string>{"{{printf \"%99999999999d\" 1}}",
                                                               "%!(NOVERB)%!(EXTRA 1)"},
                            {"{{printf \"%6.2f|%-4d|\" 3.14159 7}}", "  3.14|7   |"},
                            {"{{printf \"%.3d\" .small}}", "[001 002]"}}) {
    // These rows must succeed, including the oversized width, which becomes marker text in the
    // output. 3.14159 under %6.2f is "3.14" with two blanks before it, 7 under %-4d has three
    // blanks after it, and %.3d applies to each element of a list.
    auto t = Template::Parse("template", text, nullptr, limits);
    ASSERT_TRUE(t.ok()) << text;
    Value m = *ParseJSON("{}");
    m.Set("small", Value(List{Value(int64_t{1}), Value(int64_t{2})}));
    auto out = t->Execute(m);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(*out, want);
  }
}

TEST(Template, FunctionErrorsKeepTheirCause) {
  // Static storage lets the lambda below name the sentinel without capturing it.
  static const base::Error kSentinel = base::New("sentinel");
  auto funcs = std::make_shared<FuncMap>();
  (*funcs)["stop"] = {[](CallContext&, std::span<const Value>) -> base::Result<Value> {
                        return base::Errorf("stopped: %w", kSentinel);
                      },
                      0, 0};
  auto t = Template::Parse("template", "{{stop}}", funcs);
  ASSERT_TRUE(t.ok());
  auto out = t->Execute(Value());
  ASSERT_FALSE(out.ok());
  // The sentinel is wrapped once by the function through %w and again by the engine when it
  // reports the failed call. Callers can recognise a cause only if both layers keep the chain.
  EXPECT_TRUE(base::Is(out.error(), kSentinel));
}

// Map keys come out sorted, so "a" precedes "b" whatever the input order. Whole floats print
// without a point, and the exponent form appears for 1e21 but not for 0.000001.
TEST(Value, JSON) {
  auto v = ParseJSON(R"({"b":[1,2.5,"x",true,null],"a":{"z":1e21,"y":0.000001}})");
  ASSERT_TRUE(v.ok());
  auto j = ToJSON(*v);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, R"({"a":{"y":0.000001,"z":1e+21},"b":[1,2.5,"x",true,null]})");
  auto pretty = ToJSON(*v, "  ", true);
  ASSERT_TRUE(pretty.ok());
  EXPECT_EQ(*pretty,
            "{\n  \"a\": {\n    \"y\": 0.000001,\n    \"z\": 1e+21\n  },\n  \"b\": [\n"
            "    1,\n    2.5,\n    \"x\",\n    true,\n    null\n  ]\n}");
  // Bytes are written as a base64 string, not as an array of numbers: 1, 2, 3 becomes "AQID".
  EXPECT_EQ(*ToJSON(Value(Bytes{1, 2, 3})), "\"AQID\"");
  EXPECT_EQ(*ToJSON(Value(List{})), "[]");
  // The second member of Time is nanoseconds: 5000000 is five milliseconds, printed as .005 with
  // the trailing zeros dropped.
  EXPECT_EQ(*ToJSON(Value(Time{CivilSeconds(2024, 3, 5, 9, 7, 3), 5000000})),
            "\"2024-03-05T09:07:03.005Z\"");
  // JSON has no notation for NaN, so ToJSON must return an error instead of writing text that no
  // parser accepts.
  EXPECT_FALSE(ToJSON(Value(std::nan(""))).ok());
}

}  // namespace
}  // namespace klev::texttemplate
