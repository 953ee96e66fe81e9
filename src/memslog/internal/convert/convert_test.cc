/*
 * Checks the conversion in both directions: single values and whole records into wire messages,
 * and wire messages back into the logging facility's values. One helper wraps a C++ value as an
 * object value, the other converts a value and marks the test failed when nothing comes out. The
 * first tests look only at the messages made. The later two go the whole way round, and the last
 * also passes through serialized bytes, because text that is not UTF-8 would only fail there.
 */
#include "memslog/internal/convert/convert.h"

#include <gtest/gtest.h>

#include <map>

namespace klev::convert {
namespace {

// Values of other types, as the logging facility holds them.
template <class T>
slog::Value Obj(T v) {
  // The exact type T is kept in the object, which matters below: a vector of bytes and an array of
  // bytes convert differently.
  return slog::Value::OfObject(std::make_shared<const slog::ObjectOf<T>>(std::move(v)));
}

using namespace std::chrono_literals;

::memslog::AnyValue Conv(const slog::Value& v) {
  // EXPECT_TRUE does not stop the test, so value_or supplies a message with no value set instead
  // of reading an empty optional.
  auto r = ValueFromSlogValue(v);
  EXPECT_TRUE(r.has_value());
  return r.value_or(::memslog::AnyValue());
}

TEST(Convert, Levels) {
  // The inputs sit on both sides of the band edges: 3 is the last INFO and 4 the first WARN, 7 the
  // last WARN and 8 the first ERROR.
  struct {
    int64_t in;
    ::memslog::Level out;
  } levels[] = {{-1, ::memslog::DEBUG}, {3, ::memslog::INFO},  {4, ::memslog::WARN},
                {7, ::memslog::WARN},   {8, ::memslog::ERROR}, {100, ::memslog::ERROR},
                {-8, ::memslog::DEBUG}};
  for (auto c : levels) EXPECT_EQ(Level(c.in), c.out) << c.in;
  // Numbers outside the wire's range go to the nearest end: -7 gives -4 just as -1 does, and 5
  // gives 8 just as 3 does.
  struct {
    int64_t in, out;
  } back[] = {{-7, -4}, {-1, -4}, {0, 0}, {1, 0}, {2, 4}, {3, 8}, {5, 8}};
  for (auto c : back) EXPECT_EQ(ToSlogLevel(c.in), c.out) << c.in;
}

TEST(Convert, Kinds) {
  auto d = Conv(slog::DurationValue(-1500ms));
  // A protobuf Duration needs both parts to have the same sign, so -1.5 s is -1 s and -500000000
  // ns, not -2 s and +500000000 ns.
  EXPECT_EQ(d.duration_value().seconds(), -1);
  EXPECT_EQ(d.duration_value().nanos(), -500000000);
  auto t =
      Conv(slog::TimeValue(base::Time(std::chrono::seconds(10) + std::chrono::nanoseconds(5))));
  EXPECT_EQ(t.time_value().seconds(), 10);
  EXPECT_EQ(t.time_value().nanos(), 5);
  EXPECT_EQ(Conv(slog::Int64Value(-3)).int64_value(), -3);
  EXPECT_EQ(Conv(slog::Uint64Value(3)).uint64_value(), 3u);
  EXPECT_TRUE(Conv(slog::BoolValue(true)).bool_value());
  EXPECT_EQ(Conv(slog::StringValue("s")).string_value(), "s");
  EXPECT_EQ(Conv(slog::Value::OfError(base::New("bad"))).string_value(), "bad");
  auto m = Conv(Obj(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}));
  EXPECT_EQ(m.group_value().attributes(0).key(), "a");
  // The map itself runs through its keys as 9, 10, but the attributes are ordered by the key's
  // text, where "10" comes before "9".
  auto n = Conv(Obj(std::map<int64_t, std::string>{{10, "x"}, {9, "y"}}));
  EXPECT_EQ(n.group_value().attributes(0).key(), "10");
  EXPECT_EQ(n.group_value().attributes(1).key(), "9");
  EXPECT_EQ(Conv(Obj(std::vector<uint8_t>{1, 2})).bytes_value(), std::string("\x01\x02", 2));
  // Unlike the byte vector above, a fixed-size byte array becomes a list of 32 unsigned numbers
  // and not a byte string.
  std::array<uint8_t, 32> arr{};
  auto a = Conv(Obj(arr));
  EXPECT_EQ(a.array().values_size(), 32);
  EXPECT_EQ(a.array().values(0).value_case(), ::memslog::AnyValue::kUint64Value);
  auto l = Conv(Obj(std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(l.array().values(1).string_value(), "y");
  // Called directly, because Conv would count the missing result as a failure.
  EXPECT_FALSE(ValueFromSlogValue(slog::Value()).has_value());
}

TEST(Convert, RecordAndGroups) {
  slog::Record r(base::Time(std::chrono::seconds(1)), slog::LevelWarn, "hello");
  r.AddAttr(slog::String("k", "v"));
  r.AddAttr(slog::Attr());  // empty: left out
  r.AddAttr(slog::Attr("null", slog::Value()));
  // The attribute has a key and a group value, so it is kept although both members are dropped.
  // Removing empty groups is left to the store's Handle.
  r.AddAttr(slog::Attr("g", slog::GroupValue({slog::Attr(), slog::Attr()})));
  auto m = Record(r);
  EXPECT_EQ(m.level(), ::memslog::WARN);
  EXPECT_EQ(m.message(), "hello");
  EXPECT_EQ(m.timestamp().seconds(), 1);
  // Four attributes go in and only the one without key and value is gone. The assertion stops the
  // test before the indexes below could run past the end.
  ASSERT_EQ(m.attributes_size(), 3);
  EXPECT_EQ(m.attributes(0).value().string_value(), "v");
  EXPECT_FALSE(m.attributes(1).has_value());  // a null value: no value
  EXPECT_TRUE(m.attributes(2).value().has_group_value());
  EXPECT_EQ(m.attributes(2).value().group_value().attributes_size(), 0);
}

// The store keeps records in their wire form and gives the facility's
// records back from it: each kind the wire carries comes back as that kind
// with its value; objects come back as their text.
TEST(Convert, BackFromTheWireKeepsEachKind) {
  // The nanosecond part uses all nine digits, so a conversion that rounded to microseconds would
  // fail the comparison with t at the end.
  const base::Time t = base::Time(std::chrono::seconds(1797670000) + std::chrono::nanoseconds(123456789));
  struct {
    const char* name;
    slog::Value in;
    slog::Kind kind;
    std::string text;
  } cases[] = {
      {"bool", slog::Value::OfBool(true), slog::Kind::Bool, "true"},
      {"int", slog::Value::OfInt64(-42), slog::Kind::Int64, "-42"},
      {"uint", slog::Value::OfUint64(18446744073709551615ull), slog::Kind::Uint64, "18446744073709551615"},
      {"float", slog::Value::OfFloat64(1.5), slog::Kind::Float64, "1.5"},
      {"string", slog::StringValue(std::string(300, 's')), slog::Kind::String, std::string(300, 's')},
      {"duration", slog::Value::OfDuration(-1500ms), slog::Kind::Duration, slog::Value::OfDuration(-1500ms).String()},
      {"time", slog::Value::OfTime(t), slog::Kind::Time, slog::Value::OfTime(t).String()},
      {"group", slog::GroupValue({slog::Int("a", 1), slog::String("b", "x")}), slog::Kind::Group, "[a=1 b=x]"},
      {"list", Obj(std::vector<int64_t>{1, 2}), slog::Kind::String, "[1 2]"},
      {"bytes", Obj(std::vector<uint8_t>{'h', 'i'}), slog::Kind::String, "hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    slog::Value back = SlogValueFromValue(Conv(c.in));
    // The text alone would not do: a number that came back as the string "-42" would print the
    // same.
    EXPECT_EQ(back.kind(), c.kind);
    EXPECT_EQ(back.String(), c.text);
  }
  ::memslog::Record r = Record(t, 4, "m", std::vector<slog::Attr>{slog::Int("n", 7), slog::Attr()});
  std::vector<slog::Attr> attrs = SlogAttrs(r.attributes());
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_EQ(attrs[0].String(), "n=7");
  EXPECT_EQ(FromTimestamp(r.timestamp()), t);
}

// Text that is not UTF-8 (here a folder name in Latin-1) reaches the wire
// form with each bad byte replaced: protobuf would not parse the record
// back, and the store would hand out an empty one.
TEST(Convert, TextIsMadeUTF8BeforeTheWire) {
  // In UTF-8 the byte E9 opens a three-byte sequence, so at the end of the text, with nothing
  // after it, it is invalid.
  const std::string bad = "/var/log/caf\xE9";
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character; one stands in for the one bad
  // byte.
  const std::string fixed = "/var/log/caf\xEF\xBF\xBD";
  const std::string message = "opened " + bad;  // the record borrows it
  slog::Record r(base::Time(std::chrono::seconds(7)), slog::LevelInfo, message);
  r.AddAttr(slog::String("path", bad));
  // Keys need the same treatment as values: FF never occurs in UTF-8, and C3 in the group member
  // below starts a pair that is cut off.
  r.AddAttr(slog::String("k\xFF", "v"));
  r.AddAttr(slog::Attr("g", slog::GroupValue({slog::String("in\xC3", bad)})));
  r.AddAttr(slog::Any("error", base::New("open " + bad)));
  r.AddAttr(slog::Attr("list", Obj(std::vector<std::string>{bad})));
  // A map's keys turn into attribute keys, so the bad text is placed on both sides.
  r.AddAttr(slog::Attr("map", Obj(std::map<std::string, std::string>{{bad, bad}})));
  r.AddAttr(slog::Attr("raw", Obj(std::vector<uint8_t>{0xE9})));
  ::memslog::Record back;
  ASSERT_TRUE(back.ParseFromString(Record(r).SerializeAsString()));
  EXPECT_EQ(back.timestamp().seconds(), 7);
  EXPECT_EQ(back.message(), "opened " + fixed);
  ASSERT_EQ(back.attributes_size(), 7);
  EXPECT_EQ(back.attributes(0).value().string_value(), fixed);
  EXPECT_EQ(back.attributes(1).key(), "k\xEF\xBF\xBD");
  EXPECT_EQ(back.attributes(2).value().group_value().attributes(0).key(), "in\xEF\xBF\xBD");
  EXPECT_EQ(back.attributes(2).value().group_value().attributes(0).value().string_value(), fixed);
  EXPECT_EQ(back.attributes(3).value().string_value(), "open " + fixed);
  EXPECT_EQ(back.attributes(4).value().array().values(0).string_value(), fixed);
  EXPECT_EQ(back.attributes(5).value().group_value().attributes(0).key(), fixed);
  EXPECT_EQ(back.attributes(5).value().group_value().attributes(0).value().string_value(), fixed);
  EXPECT_EQ(back.attributes(6).value().bytes_value(), "\xE9") << "bytes stay bytes";
}

}  // namespace
}  // namespace klev::convert
