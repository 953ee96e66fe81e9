// Attribute values: typed data that stays data until a handler writes it, so
// that text, JSON and in-memory handlers each see the same record.
//
//   slog::String("endpoint.id", id), slog::Int("attempt", 3),
//   slog::Duration("elapsed", d), slog::Group("req", slog::String("m", "GET")),
//   slog::Any("path", std::filesystem::path("/x")) (any printable type)
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "slog/text.h"

namespace klev::slog {

enum class Kind : uint8_t {
  Any,
  Bool,
  Duration,
  Float64,
  Int64,
  String,
  Time,
  Uint64,
  Group,
  LogValuer
};

std::string_view KindName(Kind kind);

class Value;
struct Attr;

// A value that computes what is logged when a handler writes it.
class LogValuer {
 public:
  virtual ~LogValuer() = default;
  virtual Value LogValue() const = 0;
};

// A value of any other type: its text form, and the object itself for the
// handlers that know the type.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string Text() const = 0;
  virtual const std::type_info& Type() const = 0;
  virtual const void* Address() const = 0;

  template <class T>
  const T* As() const {
    return Type() == typeid(T) ? static_cast<const T*>(Address()) : nullptr;
  }
};

template <class T>
class ObjectOf final : public Object {
 public:
  explicit ObjectOf(T v) : v_(std::move(v)) {}
  std::string Text() const override { return base::ToString(v_); }
  const std::type_info& Type() const override { return typeid(T); }
  const void* Address() const override { return &v_; }

 private:
  T v_;
};

class Value {
 public:
  // The empty value: kind Any holding nothing.
  Value() noexcept {}
  Value(const Value& other) { CopyFrom(other); }
  Value(Value&& other) noexcept { MoveFrom(std::move(other)); }
  Value& operator=(const Value& other) {
    if (this != &other) {
      Value tmp(other);
      Destroy();
      MoveFrom(std::move(tmp));
    }
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      Destroy();
      MoveFrom(std::move(other));
    }
    return *this;
  }
  ~Value() { Destroy(); }

  Kind kind() const { return kind_; }
  // True for the empty value.
  bool IsEmpty() const { return kind_ == Kind::Any && rep_ == Rep::None; }

  // Accessors; each expects the matching kind.
  int64_t Int64() const { return num_.i; }
  uint64_t Uint64() const { return num_.u; }
  double Float64() const { return num_.f; }
  bool Bool() const { return num_.i != 0; }
  base::Duration Duration() const { return base::Duration(num_.i); }
  base::Time Time() const {
    return base::Time(std::chrono::duration_cast<base::Time::duration>(base::Duration(num_.i)));
  }
  // The text of a String value; empty for other kinds.
  std::string_view Str() const { return rep_ == Rep::String ? st_.s.view() : std::string_view(); }
  // The members of a Group value; empty for other kinds.
  const std::vector<Attr>& Group() const;
  const LogValuer* Valuer() const { return rep_ == Rep::Valuer ? st_.v.get() : nullptr; }
  // The error that an Any value holds, or null.
  const base::Error* Err() const { return rep_ == Rep::Error ? &st_.e : nullptr; }
  // The object that an Any value holds, or null.
  const Object* Obj() const { return rep_ == Rep::Object ? st_.o.get() : nullptr; }

  // The text form of the value, whatever its kind.
  std::string String() const;
  // Follows LogValuers (at most 100 deep) to a value that is not one.
  Value Resolve() const;
  bool Equal(const Value& other) const;

  static Value OfString(slog::Text s);
  static Value OfInt64(int64_t v);
  static Value OfUint64(uint64_t v);
  static Value OfFloat64(double v);
  static Value OfBool(bool v);
  static Value OfDuration(base::Duration d);
  static Value OfTime(base::Time t);
  static Value OfGroup(std::vector<Attr> attrs);
  static Value OfLogValuer(std::shared_ptr<const LogValuer> v);
  static Value OfError(base::Error err);
  static Value OfObject(std::shared_ptr<const Object> obj);

 private:
  enum class Rep : uint8_t { None, String, Error, Object, Group, Valuer };
  using GroupPtr = std::shared_ptr<const std::vector<Attr>>;
  union Storage {
    Storage() noexcept {}
    ~Storage() {}
    slog::Text s;
    base::Error e;
    std::shared_ptr<const Object> o;
    GroupPtr g;
    std::shared_ptr<const LogValuer> v;
  };

  // Strings are the common case and stay inline; the rest goes out of line.
  void Destroy() noexcept {
    if (rep_ == Rep::String)
      st_.s.~Text();
    else if (rep_ != Rep::None)
      DestroyShared();
    rep_ = Rep::None;
  }
  void MoveFrom(Value&& other) noexcept {
    kind_ = other.kind_;
    num_ = other.num_;
    if (other.rep_ == Rep::None) return;
    if (other.rep_ == Rep::String)
      new (&st_.s) slog::Text(std::move(other.st_.s));
    else
      MoveShared(std::move(other));
    rep_ = other.rep_;
  }
  void DestroyShared() noexcept;
  void MoveShared(Value&& other) noexcept;
  void CopyFrom(const Value& other);

  Kind kind_ = Kind::Any;
  Rep rep_ = Rep::None;
  union Num {
    int64_t i;
    uint64_t u;
    double f;
  } num_{0};
  Storage st_;
};

struct Attr {
  Text key;
  Value value;

  Attr() = default;
  Attr(Text k, Value&& v) : key(std::move(k)), value(std::move(v)) {}
  Attr(Text k, const Value& v) : key(std::move(k)), value(v) {}

  // The empty attribute has an empty key and the empty value; handlers skip it.
  bool IsEmpty() const { return key.empty() && value.IsEmpty(); }
  bool Equal(const Attr& other) const { return key == other.key && value.Equal(other.value); }
  // "key=value".
  std::string String() const;
};

namespace internal {

template <class T>
struct IsChronoDuration : std::false_type {};
template <class R, class P>
struct IsChronoDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsSystemTime : std::false_type {};
template <class D>
struct IsSystemTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <class T>
struct IsValuerPtr : std::false_type {};
template <class T>
struct IsValuerPtr<std::shared_ptr<T>> : std::is_base_of<LogValuer, std::remove_cv_t<T>> {};

}  // namespace internal

// The value of any argument: values and the basic types keep their kind,
// errors are held as errors, attribute lists become groups, log valuers
// are resolved when written, and every other printable type is an Object.
template <class T>
Value AnyValue(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Value>) {
    return std::forward<T>(v);
  } else if constexpr (std::is_same_v<D, base::Error>) {
    return Value::OfError(std::forward<T>(v));
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    return Value();
  } else if constexpr (std::is_same_v<D, bool>) {
    return Value::OfBool(v);
  } else if constexpr (std::is_same_v<D, char>) {
    return Value::OfString(Text(std::string_view(&v, 1)));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Value::OfInt64(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    return Value::OfUint64(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value::OfFloat64(static_cast<double>(v));
  } else if constexpr (std::is_same_v<D, Text>) {
    return Value::OfString(std::forward<T>(v));
  } else if constexpr (std::is_convertible_v<T&&, std::string_view>) {
    if constexpr (std::is_pointer_v<D>)
      return Value::OfString(v ? Text(std::string_view(v)) : Text());
    else
      return Value::OfString(Text(std::string_view(v)));
  } else if constexpr (internal::IsChronoDuration<D>::value) {
    return Value::OfDuration(std::chrono::duration_cast<base::Duration>(v));
  } else if constexpr (internal::IsSystemTime<D>::value) {
    return Value::OfTime(std::chrono::time_point_cast<base::Time::duration>(v));
  } else if constexpr (std::is_same_v<D, std::vector<Attr>>) {
    return Value::OfGroup(std::forward<T>(v));
  } else if constexpr (std::is_same_v<D, Attr>) {
    return Value::OfGroup(std::vector<Attr>{std::forward<T>(v)});
  } else if constexpr (internal::IsValuerPtr<D>::value) {
    return Value::OfLogValuer(std::forward<T>(v));
  } else if constexpr (std::is_base_of_v<LogValuer, D>) {
    return Value::OfLogValuer(std::make_shared<const D>(std::forward<T>(v)));
  } else {
    return Value::OfObject(std::make_shared<const ObjectOf<D>>(std::forward<T>(v)));
  }
}

inline Value Int64Value(int64_t v) { return Value::OfInt64(v); }
inline Value Uint64Value(uint64_t v) { return Value::OfUint64(v); }
inline Value Float64Value(double v) { return Value::OfFloat64(v); }
inline Value BoolValue(bool v) { return Value::OfBool(v); }
inline Value DurationValue(base::Duration d) { return Value::OfDuration(d); }
inline Value TimeValue(base::Time t) { return Value::OfTime(t); }
inline Value GroupValue(std::vector<Attr> attrs) { return Value::OfGroup(std::move(attrs)); }

inline Value StringValue(std::string_view s) { return Value::OfString(Text(s)); }

inline Attr String(Text key, std::string_view value) {
  return Attr(std::move(key), Value::OfString(Text(value)));
}
inline Attr String(Text key, const char* value) {
  return Attr(std::move(key), Value::OfString(value ? Text(std::string_view(value)) : Text()));
}
inline Attr Int64(Text key, int64_t v) { return Attr(std::move(key), Value::OfInt64(v)); }
inline Attr Int(Text key, int64_t v) { return Attr(std::move(key), Value::OfInt64(v)); }
inline Attr Uint64(Text key, uint64_t v) { return Attr(std::move(key), Value::OfUint64(v)); }
inline Attr Float64(Text key, double v) { return Attr(std::move(key), Value::OfFloat64(v)); }
inline Attr Bool(Text key, bool v) { return Attr(std::move(key), Value::OfBool(v)); }
template <class R, class P>
Attr Duration(Text key, std::chrono::duration<R, P> d) {
  return Attr(std::move(key), Value::OfDuration(std::chrono::duration_cast<base::Duration>(d)));
}
inline Attr Time(Text key, base::Time t) { return Attr(std::move(key), Value::OfTime(t)); }
template <class T>
Attr Any(Text key, T&& v) {
  return Attr(std::move(key), AnyValue(std::forward<T>(v)));
}
// A group of attributes under one key; a group with an empty key is
// written inline.
template <class... A>
Attr Group(Text key, A&&... attrs) {
  std::vector<Attr> members;
  members.reserve(sizeof...(A));
  (members.push_back(Attr(std::forward<A>(attrs))), ...);
  return Attr(std::move(key), Value::OfGroup(std::move(members)));
}
inline Attr GroupAttrs(Text key, std::vector<Attr> attrs) {
  return Attr(std::move(key), Value::OfGroup(std::move(attrs)));
}

// One argument of a log call: a ready attribute or a plain value.
using Arg = std::variant<Attr, Value>;

// Turns a flat argument list into attributes: a text value followed by
// another argument is a key and its value; a text value at the end, and
// any other plain value, is kept under the key "!BADKEY"; attributes stay
// as they are.
std::vector<Attr> ArgsToAttrs(const std::vector<Arg>& args);

inline constexpr std::string_view kBadKey = "!BADKEY";

}  // namespace klev::slog
