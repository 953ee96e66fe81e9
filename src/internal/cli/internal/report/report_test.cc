/*
 * Checks the report writers against exact text: values, instants and rows go in, and the expected
 * strings spell out each escape, blank and box character, so a change in spacing or padding fails
 * here. JSON and times come first, then column widths, wrapping and tables in both styles. The
 * tests share no objects. One of them changes the process-wide TZ variable and puts it back before
 * it ends, since the local offset can only be steered through the environment.
 */
#include "internal/cli/internal/report/report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <chrono>

namespace klev::report {
namespace {

using nlohmann::ordered_json;

TEST(JSON, TabsEscapesOrderAndLineEnd) {
  ordered_json v = ordered_json::object();
  // The keys are set out of alphabetical order, so a writer that sorted them would fail.
  v["zeta"] = "<a & b>";
  v["alpha"] = ordered_json::array();
  // A braced list of pairs that each start with a string becomes an object, not an array of
  // arrays.
  v["nested"] = {{"b", 1}, {"a", true}};
  v["sep"] = "x\u2028y";
  v["none"] = nullptr;
  EXPECT_EQ(JSON(v),
            "{\n"
            "\t\"zeta\": \"\\u003ca \\u0026 b\\u003e\",\n"
            "\t\"alpha\": [],\n"
            "\t\"nested\": {\n"
            "\t\t\"b\": 1,\n"
            "\t\t\"a\": true\n"
            "\t},\n"
            "\t\"sep\": \"x\\u2028y\",\n"
            "\t\"none\": null\n"
            "}\n");
}

TEST(JSON, InvalidUTF8BecomesReplacementAndNeverThrows) {
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xff escape.
  ordered_json v = {{"k", std::string("a\xff" "b")}};
  EXPECT_EQ(JSON(v), "{\n\t\"k\": \"a\xEF\xBF\xBD" "b\"\n}\n");
  // Valid characters beyond ASCII stay as UTF-8; only the listed ones are escaped.
  EXPECT_EQ(JSON(ordered_json::array({1, "✔"})), "[\n\t1,\n\t\"✔\"\n]\n");
}

TEST(JSON, CompactIsOneLineWithTheSameEscapes) {
  ordered_json v = {{"b", "<x&y>"}, {"a", {1, 2}}, {"s", "x\u2029y\xff"}};
  EXPECT_EQ(CompactJSON(v),
            "{\"b\":\"\\u003cx\\u0026y\\u003e\",\"a\":[1,2],\"s\":\"x\\u2029y\xEF\xBF\xBD\"}\n");
}

TEST(Time, FractionOnlyWhenNonZeroAndOwnOffset) {
  // The offset moves only the clock shown, not the instant: 03:00 UTC at 19800 seconds east reads
  // 08:30, and at 12600 seconds west it reads 23:30 of the day before.
  base::Time t = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(3);
  EXPECT_EQ(Time(t), "2026-01-02T03:00:00Z");
  EXPECT_EQ(Time(t + std::chrono::milliseconds(500)), "2026-01-02T03:00:00.5Z");
  EXPECT_EQ(Time(t + std::chrono::nanoseconds(1)), "2026-01-02T03:00:00.000000001Z");
  EXPECT_EQ(Time(t, 5 * 3600 + 1800), "2026-01-02T08:30:00+05:30");
  EXPECT_EQ(Time(x509::Time::FromCivil(9999, 12, 31, 23, 59, 59)), "9999-12-31T23:59:59Z");
  EXPECT_EQ(Time(x509::Time::From(t), -(3 * 3600 + 1800)), "2026-01-01T23:30:00-03:30");
  EXPECT_EQ(Time(x509::Time::From(t + std::chrono::microseconds(250)), 3600),
            "2026-01-02T04:00:00.00025+01:00");
}

TEST(Time, LocalOffsetStopsAtTheLastSecondOfTheYear9999) {
  const char* old = std::getenv("TZ");
  // Copied now, because setenv may invalidate the pointer getenv returned; afterwards the pointer
  // only tells whether TZ was set.
  std::string saved = old ? old : "";
  // POSIX zone strings count west as positive, so "-5:30" lies east of UTC and gives +19800
  // seconds.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  auto forever = x509::Time::FromCivil(9999, 12, 31, 23, 59, 59);
  auto day = x509::Time::FromCivil(2029, 1, 1, 0, 0, 0);
  EXPECT_EQ(LocalOffset(day), 19800);
  EXPECT_EQ(Time(day, LocalOffset(day)), "2029-01-01T05:30:00+05:30");
  // At +05:30 this instant would fall in the year 10000, so the offset becomes 0 and the time is
  // shown in UTC. A zone west of UTC moves it back to 18:59:59 and keeps its offset.
  EXPECT_EQ(Time(forever, LocalOffset(forever)), "9999-12-31T23:59:59Z");
  setenv("TZ", "EST5EDT", 1);
  tzset();
  // Each instant has its own offset across a change of summer time.
  EXPECT_EQ(LocalOffset(x509::Time::FromCivil(2030, 1, 15, 12, 0, 0)), -5 * 3600);
  EXPECT_EQ(LocalOffset(x509::Time::FromCivil(2030, 7, 15, 12, 0, 0)), -4 * 3600);
  EXPECT_EQ(Time(forever, LocalOffset(forever)), "9999-12-31T18:59:59-05:00");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// The check mark has text presentation by default and counts one, while the cross mark has emoji
// presentation and counts two. The letter e with a combining accent counts one, though it is two
// code points.
TEST(Width, TerminalColumns) {
  struct Case {
    std::string text;
    int width;
  } cases[] = {
      {"abc", 3},       {"✔", 1},  {"❌", 2},  {"→", 1},   {"…", 1},    {"école", 5},
      {"e\u0301", 1},   {"日本", 4}, {"\x1b[0;32mok\x1b[0m", 2},          {"\xff", 1},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Width(c.text), c.width) << c.text;
}

// Headers are capitalised per code point; a byte that begins no UTF-8
// sequence stays as it was, one column wide.
TEST(Table, HeadersCapitaliseAndKeepBadBytes) {
  Table t({.style = Style::kLight, .max_width = 40});
  t.SetHeader({"\xff" "école"});
  t.Append({"abcdefgh"});
  std::string out = t.Render();
  EXPECT_NE(out.find("\xff" "ÉCOLE"), std::string::npos) << out;
  // The header is six columns wide with the bad byte counted as one, so the eight of "abcdefgh"
  // set the column: eight plus a blank on either side makes ten dashes.
  EXPECT_EQ(out.substr(0, out.find('\n')), "┌──────────┐");
}

// At width 10 "the quick" takes nine columns and "brown" no longer fits. Cuts go by columns, not
// bytes or characters: three crosses of two columns each at width 4 give two, then one. Empty text
// still gives one empty line.
TEST(Wrap, WordsLineBreaksAndLongWords) {
  EXPECT_EQ(Wrap("the quick brown fox", 10), (std::vector<std::string>{"the quick", "brown fox"}));
  EXPECT_EQ(Wrap("a\nb c", 10), (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(Wrap("abcdefghij", 4), (std::vector<std::string>{"abcd", "efgh", "ij"}));
  EXPECT_EQ(Wrap("❌❌❌", 4), (std::vector<std::string>{"❌❌", "❌"}));
  EXPECT_EQ(Wrap("", 4), (std::vector<std::string>{""}));
}

TEST(Table, LightGolden) {
  Table t({.style = Style::kLight, .max_width = 120});
  t.SetHeader({"Endpoint", "Result", "Serial"});
  t.Append({"wifi-corp", "renewed", "…12345678 → …87654321"});
  // Blanks around a cell's text are dropped before it is laid out, so this one is drawn as "vpn".
  t.Append({"  vpn  ", "failed", ""});
  // Centring puts the odd blank on the right: "SERIAL" leaves 15 of 21 columns, split into 7 and
  // 8.
  EXPECT_EQ(t.Render(),
            "┌───────────┬─────────┬───────────────────────┐\n"
            "│ ENDPOINT  │ RESULT  │        SERIAL         │\n"
            "├───────────┼─────────┼───────────────────────┤\n"
            "│ wifi-corp │ renewed │ …12345678 → …87654321 │\n"
            "│ vpn       │ failed  │                       │\n"
            "└───────────┴─────────┴───────────────────────┘\n");
}

TEST(Table, LightWrapsAtColumnLimitAndCutsHeaders) {
  // Two columns cost seven for borders and padding, so a limit of 24 leaves 17 for text: 4 for
  // "NAME" and 13 for the description, which then wraps after "three".
  Table t({.style = Style::kLight, .max_width = 24});
  t.SetHeader({"Name", "Description"});
  t.Append({"a", "one two three four five six"});
  t.Append({"b", "first\nsecond"});
  std::string out = t.Render();
  EXPECT_EQ(out,
            "┌──────┬───────────────┐\n"
            "│ NAME │  DESCRIPTION  │\n"
            "├──────┼───────────────┤\n"
            "│ a    │ one two three │\n"
            "│      │ four five six │\n"
            "│ b    │ first         │\n"
            "│      │ second        │\n"
            "└──────┴───────────────┘\n");
  // Every line is within the limit, counted in columns.
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    EXPECT_LE(Width(std::string_view(out).substr(start, nl - start)), 24);

  // Here 16 less 7 leaves 9 columns, shared as 4 and 5. Headers are cut rather than wrapped, and
  // the "…" takes one of those columns.
  Table narrow({.style = Style::kLight, .max_width = 16});
  narrow.SetHeader({"Certificate", "Stored"});
  narrow.Append({"x", "y"});
  EXPECT_EQ(narrow.Render(),
            "┌──────┬───────┐\n"
            "│ CER… │ STOR… │\n"
            "├──────┼───────┤\n"
            "│ x    │ y     │\n"
            "└──────┴───────┘\n");
}

TEST(Table, LightColumnWidthLimitIsForty) {
  Table t;
  // The 50-letter word is cut at 40, and its last ten letters share the next line with "b": 12
  // columns, padded with 28 blanks.
  t.Append({std::string(50, 'a') + " " + "b"});
  EXPECT_EQ(t.Render(),
            "┌──────────────────────────────────────────┐\n"
            "│ " + std::string(40, 'a') + " │\n"
            "│ " + std::string(10, 'a') + " b" + std::string(28, ' ') + " │\n"
            "└──────────────────────────────────────────┘\n");
}

// The cross gets five blanks after it and the check mark six, so the right border lines up in
// columns although the character counts differ.
TEST(Table, WideGlyphsAlign) {
  Table t({.style = Style::kLight});
  t.SetHeader({"Check", "Result"});
  t.Append({"tpm", "❌"});
  t.Append({"disk", "✔"});
  EXPECT_EQ(t.Render(),
            "┌───────┬────────┐\n"
            "│ CHECK │ RESULT │\n"
            "├───────┼────────┤\n"
            "│ tpm   │ ❌     │\n"
            "│ disk  │ ✔      │\n"
            "└───────┴────────┘\n");
}

TEST(Table, ASCIIWithoutAndWithHeader) {
  Table t({.style = Style::kASCII});
  t.Append({"Version", "TPM 2.0"});
  t.Append({"Firmware Version", "1.2"});
  EXPECT_EQ(t.Render(),
            "+------------------+---------+\n"
            "| Version          | TPM 2.0 |\n"
            "| Firmware Version | 1.2     |\n"
            "+------------------+---------+\n");

  Table h({.style = Style::kASCII});
  h.SetHeader({"Key", "Scope"});
  h.Append({"ak-1", "machine"});
  EXPECT_EQ(h.Render(),
            "+------+---------+\n"
            "| KEY  |  SCOPE  |\n"
            "+------+---------+\n"
            "| ak-1 | machine |\n"
            "+------+---------+\n");

  // Without header_caps the label keeps its case and is aligned left like the cells, instead of
  // being centred.
  Table plain({.style = Style::kASCII, .header_caps = false});
  plain.SetHeader({"Key"});
  plain.Append({"a-long-value"});
  EXPECT_EQ(plain.Render(),
            "+--------------+\n"
            "| Key          |\n"
            "+--------------+\n"
            "| a-long-value |\n"
            "+--------------+\n");
}

// With neither header nor rows nothing is drawn, not even a border; a header alone still gets its
// rule and the bottom border.
TEST(Table, EmptyTableAndHeaderOnly) {
  EXPECT_EQ(Table().Render(), "");
  Table t;
  t.SetHeader({"A"});
  EXPECT_EQ(t.Render(), "┌───┐\n│ A │\n├───┤\n└───┘\n");
}

}  // namespace
}  // namespace klev::report
