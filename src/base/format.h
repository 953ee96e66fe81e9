// Text formatting with printf-style verbs, written the way the system's
// messages are written: %v (natural form), %s, %q (quoted), %d, %x, %X, %o,
// %b, %c, %U, %e, %f, %g, %t, %w (an error that Errorf wraps) and %%, with the
// flags "+-# 0", widths and precisions.
//
//   base::Sprintf("failed creating key %q: %v", name, err)
//   base::Errorf("failed creating key %q: %w", name, err)   // wraps err
//
// Natural forms: booleans "true"/"false"; numbers in decimal, floats in the
// shortest form ("1.5", "1e+06"); durations "1m30s"; a missing error "<nil>";
// lists "[a b c]"; maps "map[a:1 b:2]" in key order; an empty optional
// "<nil>". A type prints through its `std::string String() const` member, or
// through a `void FormatValue(std::string& out, const base::FormatSpec&, const T&)`
// found next to the type.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace klev::base {

struct FormatSpec {
  char verb = 'v';
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;
  int precision = -1;
};

// Go's strconv.Quote: a double-quoted string with Go escapes; bytes that are
// not valid UTF-8 become \x escapes.
std::string Quote(std::string_view s);
// Like Quote, with every non-ASCII character escaped.
std::string QuoteToASCII(std::string_view s);
// True when a string can be written between backquotes unchanged.
bool CanBackquote(std::string_view s);
// Go's strconv.Unquote for "...", `...` and '...' literals.
std::optional<std::string> Unquote(std::string_view s);
// Whether a code point is printable in the sense of Go's strconv.IsPrint.
bool IsPrint(char32_t r);

// Shortest decimal form of a double in the style of %v ("1.5", "1e+21",
// "+Inf", "NaN").
std::string FormatFloat(double v, char fmt = 'g', int precision = -1, int bits = 64);

// An error type that writes its own text form, for instance a verbose "%+v"
// that adds the call sites it recorded. The formatting of an error value
// hands every verb to it; others print their text.
class ErrorFormatter {
 public:
  virtual ~ErrorFormatter() = default;
  virtual void FormatError(std::string& out, const FormatSpec& spec) const = 0;
};

namespace fmtimpl {

void Pad(std::string& out, const FormatSpec& spec, std::string_view body);
void FormatBool(std::string& out, const FormatSpec& spec, bool v);
void FormatSigned(std::string& out, const FormatSpec& spec, int64_t v, std::string_view type);
void FormatUnsigned(std::string& out, const FormatSpec& spec, uint64_t v, std::string_view type);
void FormatDouble(std::string& out, const FormatSpec& spec, double v, int bits);
void FormatString(std::string& out, const FormatSpec& spec, std::string_view v);
void FormatBytes(std::string& out, const FormatSpec& spec, const uint8_t* data, size_t n);
void FormatError(std::string& out, const FormatSpec& spec, const Error& e);
void FormatDuration(std::string& out, const FormatSpec& spec, std::chrono::nanoseconds d);
void FormatTimePoint(std::string& out, const FormatSpec& spec,
                     std::chrono::system_clock::time_point t);
void BadVerb(std::string& out, const FormatSpec& spec, std::string_view type,
             std::string_view value);

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept HasFormatValue = requires(std::string& out, const FormatSpec& s, const T& v) {
  FormatValue(out, s, v);
};

template <class T>
concept MapLike = requires(const T& v) {
  typename T::key_type;
  typename T::mapped_type;
  v.begin();
  v.end();
};

template <class T>
concept RangeLike = requires(const T& v) {
  v.begin();
  v.end();
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
void Dispatch(std::string& out, const FormatSpec& spec, const T& v);

template <class T>
void FormatElements(std::string& out, const FormatSpec& spec, const T& range) {
  FormatSpec inner = spec;
  inner.width = -1;
  std::string body = "[";
  bool first = true;
  for (const auto& e : range) {
    if (!first) body += ' ';
    first = false;
    Dispatch(body, inner, e);
  }
  body += ']';
  FormatSpec outer;
  outer.width = spec.width;
  outer.minus = spec.minus;
  Pad(out, outer, body);
}

template <class T>
void Dispatch(std::string& out, const FormatSpec& spec, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Error>) {
    FormatError(out, spec, v);
  } else if constexpr (HasFormatValue<D>) {
    FormatValue(out, spec, v);
  } else if constexpr (HasString<D>) {
    if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'q' || spec.verb == 'x' ||
        spec.verb == 'X')
      FormatString(out, spec, v.String());
    else
      BadVerb(out, spec, "value", v.String());
  } else if constexpr (StringLike<D>) {
    FormatString(out, spec, std::string_view(v));
  } else if constexpr (std::is_same_v<D, bool>) {
    FormatBool(out, spec, v);
  } else if constexpr (std::is_same_v<D, char>) {
    if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'q')
      FormatString(out, spec, std::string_view(&v, 1));
    else
      FormatUnsigned(out, spec, static_cast<unsigned char>(v), "uint8");
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    FormatSigned(out, spec, static_cast<int64_t>(v), sizeof(D) == 8 ? "int64" : "int");
  } else if constexpr (std::is_integral_v<D>) {
    FormatUnsigned(out, spec, static_cast<uint64_t>(v), sizeof(D) == 8 ? "uint64" : "uint");
  } else if constexpr (std::is_floating_point_v<D>) {
    FormatDouble(out, spec, static_cast<double>(v), sizeof(D) == 4 ? 32 : 64);
  } else if constexpr (std::is_enum_v<D>) {
    Dispatch(out, spec, static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (IsDuration<D>::value) {
    FormatDuration(out, spec, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::is_same_v<D, std::chrono::system_clock::time_point>) {
    FormatTimePoint(out, spec, v);
  } else if constexpr (IsOptional<D>::value) {
    if (v)
      Dispatch(out, spec, *v);
    else
      FormatString(out, FormatSpec{.verb = 'v', .width = spec.width}, "<nil>");
  } else if constexpr (std::is_same_v<D, std::vector<uint8_t>>) {
    if (spec.verb == 's' || spec.verb == 'q' || spec.verb == 'x' || spec.verb == 'X')
      FormatBytes(out, spec, v.data(), v.size());
    else
      FormatElements(out, spec, v);
  } else if constexpr (MapLike<D>) {
    std::vector<std::pair<const typename D::key_type*, const typename D::mapped_type*>> items;
    for (const auto& [k, val] : v) items.emplace_back(&k, &val);
    if constexpr (requires(const typename D::key_type& a) { a < a; }) {
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    FormatSpec inner = spec;
    inner.width = -1;
    std::string body = "map[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) body += ' ';
      Dispatch(body, inner, *items[i].first);
      body += ':';
      Dispatch(body, inner, *items[i].second);
    }
    body += ']';
    Pad(out, FormatSpec{.minus = spec.minus, .width = spec.width}, body);
  } else if constexpr (RangeLike<D>) {
    FormatElements(out, spec, v);
  } else if constexpr (std::is_pointer_v<D>) {
    if (v == nullptr) {
      FormatString(out, FormatSpec{.width = spec.width}, "<nil>");
    } else {
      FormatUnsigned(out, FormatSpec{.verb = 'x', .sharp = true},
                     reinterpret_cast<uintptr_t>(v), "pointer");
    }
  } else {
    static_assert(sizeof(D) == 0, "no text form for this type: give it String() or FormatValue");
  }
}

}  // namespace fmtimpl

// One argument of Sprintf, held by reference for the duration of the call.
class FormatArg {
 public:
  template <class T>
  FormatArg(const T& v)  // NOLINT: implicit by design
      : obj_(static_cast<const void*>(&v)), fn_(&Thunk<T>) {
    if constexpr (std::is_same_v<T, Error>) error_ = &v;
  }

  void Format(std::string& out, const FormatSpec& spec) const { fn_(out, spec, obj_); }
  // The error this argument holds, when it is one (%w).
  const Error* AsError() const { return error_; }

 private:
  template <class T>
  static void Thunk(std::string& out, const FormatSpec& spec, const void* obj) {
    fmtimpl::Dispatch(out, spec, *static_cast<const T*>(obj));
  }

  const void* obj_;
  void (*fn_)(std::string&, const FormatSpec&, const void*);
  const Error* error_ = nullptr;
};

// The flags, width and precision of each verb of format that takes an
// argument, in order, so that a caller formatting outside text can bound the
// result before building it. Widths and precisions are at most about 10^7:
// a longer number ends the format as %!(NOVERB).
std::vector<FormatSpec> ParseVerbs(std::string_view format);

// Formats into out; the errors that %w verbs name are appended to wrapped.
void AppendFormat(std::string& out, std::string_view format, const FormatArg* args, size_t n,
                  std::vector<Error>* wrapped = nullptr);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) == 0) {
    AppendFormat(out, format, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    AppendFormat(out, format, list, sizeof...(Args));
  }
  return out;
}

// The natural (%v) text of one value.
template <class T>
std::string ToString(const T& v) {
  std::string out;
  fmtimpl::Dispatch(out, FormatSpec{}, v);
  return out;
}

// A new error with the formatted text; the errors named by %w are wrapped
// and stay reachable through Is and As.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::string out;
  std::vector<Error> wrapped;
  if constexpr (sizeof...(Args) == 0) {
    AppendFormat(out, format, nullptr, 0, &wrapped);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    AppendFormat(out, format, list, sizeof...(Args), &wrapped);
  }
  return MakeError<WrapError>(std::move(out), std::move(wrapped));
}

}  // namespace klev::base
