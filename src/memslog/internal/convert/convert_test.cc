#include "memslog/internal/convert/convert.h"

#include <gtest/gtest.h>

#include <map>

namespace klev::convert {
namespace {

// Values of other types, as the logging facility holds them.
template <class T>
slog::Value Obj(T v) {
  return slog::Value::OfObject(std::make_shared<const slog::ObjectOf<T>>(std::move(v)));
}

using namespace std::chrono_literals;

::memslog::AnyValue Conv(const slog::Value& v) {
  auto r = ValueFromSlogValue(v);
  EXPECT_TRUE(r.has_value());
  return r.value_or(::memslog::AnyValue());
}

TEST(Convert, Levels) {
  struct {
    int64_t in;
    ::memslog::Level out;
  } levels[] = {{-1, ::memslog::DEBUG}, {3, ::memslog::INFO},  {4, ::memslog::WARN},
                {7, ::memslog::WARN},   {8, ::memslog::ERROR}, {100, ::memslog::ERROR},
                {-8, ::memslog::DEBUG}};
  for (auto c : levels) EXPECT_EQ(Level(c.in), c.out) << c.in;
  struct {
    int64_t in, out;
  } back[] = {{-7, -4}, {-1, -4}, {0, 0}, {1, 0}, {2, 4}, {3, 8}, {5, 8}};
  for (auto c : back) EXPECT_EQ(ToSlogLevel(c.in), c.out) << c.in;
}

TEST(Convert, Kinds) {
  auto d = Conv(slog::DurationValue(-1500ms));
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
  auto n = Conv(Obj(std::map<int64_t, std::string>{{10, "x"}, {9, "y"}}));
  EXPECT_EQ(n.group_value().attributes(0).key(), "10");
  EXPECT_EQ(n.group_value().attributes(1).key(), "9");
  EXPECT_EQ(Conv(Obj(std::vector<uint8_t>{1, 2})).bytes_value(), std::string("\x01\x02", 2));
  std::array<uint8_t, 32> arr{};
  auto a = Conv(Obj(arr));
  EXPECT_EQ(a.array().values_size(), 32);
  EXPECT_EQ(a.array().values(0).value_case(), ::memslog::AnyValue::kUint64Value);
  auto l = Conv(Obj(std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(l.array().values(1).string_value(), "y");
  EXPECT_FALSE(ValueFromSlogValue(slog::Value()).has_value());
}

TEST(Convert, RecordAndGroups) {
  slog::Record r(base::Time(std::chrono::seconds(1)), slog::LevelWarn, "hello");
  r.AddAttr(slog::String("k", "v"));
  r.AddAttr(slog::Attr());  // empty: left out
  r.AddAttr(slog::Attr("null", slog::Value()));
  r.AddAttr(slog::Attr("g", slog::GroupValue({slog::Attr(), slog::Attr()})));
  auto m = Record(r);
  EXPECT_EQ(m.level(), ::memslog::WARN);
  EXPECT_EQ(m.message(), "hello");
  EXPECT_EQ(m.timestamp().seconds(), 1);
  ASSERT_EQ(m.attributes_size(), 3);
  EXPECT_EQ(m.attributes(0).value().string_value(), "v");
  EXPECT_FALSE(m.attributes(1).has_value());  // a null value: no value
  EXPECT_TRUE(m.attributes(2).value().has_group_value());
  EXPECT_EQ(m.attributes(2).value().group_value().attributes_size(), 0);
}

}  // namespace
}  // namespace klev::convert
