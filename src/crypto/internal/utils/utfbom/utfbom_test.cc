/*
 * Feeds Skip and its Reader from a StringReader for plain contents and from a Script where the
 * pace of the stream matters: short reads, errors next to data, impossible counts, no progress.
 * Drain reads a stream to its first error, so a test can compare both the text and the way it
 * ended. The mark table also goes through SkipBytes, which must agree with the stream version.
 */
#include "crypto/internal/utils/utfbom/utfbom.h"

#include <gtest/gtest.h>

#include <deque>

namespace klev::utfbom {
namespace {

using namespace std::string_literals;

// Reads everything from r until an error; returns the bytes and that error.
std::pair<std::string, base::Error> Drain(base::Reader& r) {
  std::string out;
  // Smaller than the four-byte look-ahead, so the Reader has to split its buffered bytes: "plain"
  // comes out as 3, then 1, then the last one from the stream.
  uint8_t buf[3];
  // The bound ends a stream that never reports an error; the null error then gives it away.
  for (int i = 0; i < 1000; ++i) {
    base::ReadResult res = r.Read(buf);
    out.append(reinterpret_cast<char*>(buf), res.n);
    if (res.err) return {out, res.err};
  }
  return {out, nullptr};
}

TEST(Skip, MarksAndTheirLengths) {
  struct Case {
    std::string in;
    Encoding enc;
    std::string rest;
  } cases[] = {
      {"\x00\x00\xFE\xFF"s
       "ab",
       Encoding::kUTF32BigEndian, "ab"},
      {"\xFF\xFE\x00\x00"s
       "ab",
       Encoding::kUTF32LittleEndian, "ab"},
      {"\xEF\xBB\xBF"
       "abc",
       Encoding::kUTF8, "abc"},
      {"\xFE\xFF"
       "ab",
       Encoding::kUTF16BigEndian, "ab"},
      {"\xFF\xFE"
       "a\x00"s,
       Encoding::kUTF16LittleEndian, "a\x00"s},
      {"\xFE\xFF", Encoding::kUTF16BigEndian, ""},
      {"\xEF", Encoding::kUnknown, "\xEF"},
      {"\xEF\xBB", Encoding::kUnknown, "\xEF\xBB"},
      {"plain", Encoding::kUnknown, "plain"},
      {"", Encoding::kUnknown, ""},
  };
  for (const auto& c : cases) {
    auto [rd, enc] = Skip(std::make_unique<StringReader>(c.in));
    EXPECT_EQ(enc, c.enc) << c.in;
    auto [got, err] = Drain(*rd);
    EXPECT_EQ(got, c.rest) << c.in;
    EXPECT_EQ(err, base::ErrEOF);
    auto [benc, brest] = SkipBytes(c.in);
    EXPECT_EQ(benc, c.enc) << c.in;
    EXPECT_EQ(brest, c.rest) << c.in;
  }
}

// A scripted stream: each step delivers some bytes and maybe an error.
class Script final : public base::Reader {
 public:
  explicit Script(std::deque<std::pair<std::string, base::Error>> steps, size_t neg = 0)
      : steps_(std::move(steps)), neg_(neg) {}
  base::ReadResult Read(std::span<uint8_t> buf) override {
    ++calls;
    if (neg_) return {neg_, nullptr};
    // Once the script is used up it returns neither bytes nor an error, which is what the
    // no-progress test needs.
    if (steps_.empty()) return {0, nullptr};
    auto [data, err] = steps_.front();
    steps_.pop_front();
    // Copies the step whole, so a step must not be longer than the space the caller offers.
    std::copy(data.begin(), data.end(), buf.begin());
    return {data.size(), err};
  }
  int calls = 0;

 private:
  std::deque<std::pair<std::string, base::Error>> steps_;
  size_t neg_;
};

TEST(Skip, ShortReadsAreJoined) {
  // The look-ahead takes EF, BB, then BF with x: four bytes, of which three are the mark. x is
  // replayed from the buffer and yz comes from the stream.
  auto [rd, enc] = Skip(std::make_unique<Script>(
      std::deque<std::pair<std::string, base::Error>>{{"\xEF", nullptr},
                                                      {"\xBB", nullptr},
                                                      {"\xBF"
                                                       "x",
                                                       nullptr},
                                                      {"yz", base::ErrEOF}}));
  EXPECT_EQ(enc, Encoding::kUTF8);
  auto [got, err] = Drain(*rd);
  EXPECT_EQ(got, "xyz");
  EXPECT_EQ(err, base::ErrEOF);
}

TEST(Skip, ErrorBeforeTwoByteMarkKeepsBytes) {
  const base::Error boom = base::New("boom");
  // The error stops the look-ahead at two bytes, so the mark is not accepted and both bytes come
  // back as data.
  auto [rd, enc] = Skip(std::make_unique<Script>(
      std::deque<std::pair<std::string, base::Error>>{{"\xFE\xFF", boom}}));
  EXPECT_EQ(enc, Encoding::kUnknown);
  uint8_t buf[8];
  base::ReadResult r = rd->Read(buf);
  EXPECT_EQ(r.n, 2);
  EXPECT_FALSE(r.err);
  r = rd->Read(buf);  // the look-ahead's error, once
  EXPECT_EQ(r.err, boom);
  r = rd->Read(buf);  // then the stream itself
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 0);
}

TEST(Skip, NegativeCountAndNoProgress) {
  // -1 as size_t is far above the four bytes asked for, which Skip takes as a negative count.
  auto [rd, enc] = Skip(std::make_unique<Script>(std::deque<std::pair<std::string, base::Error>>{},
                                                 static_cast<size_t>(-1)));
  auto [got, err] = Drain(*rd);
  EXPECT_EQ(err, ErrNegativeRead);
  EXPECT_EQ(err.Message(), "utfbom: reader returned negative count from Read");

  auto script = std::make_unique<Script>(std::deque<std::pair<std::string, base::Error>>{});
  // Stays valid after the move, because the Reader in rd2 owns the script.
  Script* raw = script.get();
  auto [rd2, enc2] = Skip(std::move(script));
  EXPECT_EQ(raw->calls, 100);
  uint8_t buf[4];
  EXPECT_EQ(rd2->Read(buf).err, ErrNoProgress);
}

TEST(Skip, ReaderIsNotWrappedTwice) {
  // Two marks: the first Skip drops one, and the second must leave the other in place as text.
  auto first =
      SkipOnly(std::make_unique<StringReader>("\xEF\xBB\xBF\xEF\xBB\xBF"
                                              "a"));
  base::Reader* raw = first.get();
  auto [again, enc] = Skip(std::move(first));
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(enc, Encoding::kUnknown);
  auto [got, err] = Drain(*again);
  EXPECT_EQ(got,
            "\xEF\xBB\xBF"
            "a");
}

TEST(Reader, EmptyBufferReturnsAtOnce) {
  auto rd = SkipOnly(std::make_unique<StringReader>("abc"));
  // The buffered abc and the pending end are both left for a later Read.
  base::ReadResult r = rd->Read({});
  EXPECT_EQ(r.n, 0);
  EXPECT_FALSE(r.err);
}

}  // namespace
}  // namespace klev::utfbom
