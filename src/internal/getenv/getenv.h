// Typed settings from environment variables. A Setting keeps the variable's
// text as it was when the setting was made, parses it once on first use and
// falls back to its default when the text is empty or does not parse; the
// parse error is kept for callers that report bad values.
//
//   static const auto ticker = getenv::New("KLEV_AGENT_TICKER_DURATION", 60s);
//   auto period = ticker.Value();
//   auto [d, err] = getenv::New("KLEV_AGENT_CERT_DURATION", base::Duration(0)).ValueWithError();
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace klev::getenv {

// Parsers for the value types a setting may have. Each error names the text.
base::Result<bool> ParseBool(std::string_view text);
base::Result<int64_t> ParseInt(std::string_view text);

// Checks a parsed value; an error makes the setting fall back to its
// default and keep the error.
template <class T>
using Check = std::function<base::Error(const T&)>;

template <class T>
class Setting {
 public:
  Setting(std::string_view name, T default_value, Check<T> check = nullptr)
      : name_(name), default_(std::move(default_value)), check_(std::move(check)) {
    if (const char* v = std::getenv(name_.c_str())) text_ = v;
  }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

  const std::string& name() const { return name_; }
  // The variable's text when the setting was made.
  const std::string& text() const { return text_; }

  const T& Value() const { return *up().first; }
  std::pair<const T&, base::Error> ValueWithError() const {
    auto [v, err] = up();
    return {*v, err};
  }

 private:
  std::pair<const T*, base::Error> up() const {
    std::call_once(once_, [this] { Parse(); });
    return {value_, err_};
  }

  void Parse() const {
    value_ = &default_;
    if (text_.empty()) return;
    base::Result<T> parsed = ParseText();
    if (!parsed.ok()) {
      err_ = parsed.error();
      return;
    }
    if (check_) {
      if (base::Error err = check_(*parsed)) {
        err_ = err;
        return;
      }
    }
    parsed_ = std::move(parsed).value();
    value_ = &*parsed_;
  }

  base::Result<T> ParseText() const {
    if constexpr (std::is_same_v<T, bool>) {
      return ParseBool(text_);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return text_;
    } else if constexpr (std::is_same_v<T, base::Duration>) {
      return base::ParseDuration(text_);
    } else if constexpr (std::is_integral_v<T>) {
      auto v = ParseInt(text_);
      if (!v.ok()) return v.error();
      return static_cast<T>(*v);
    } else {
      // Types without a parser keep their default.
      return default_;
    }
  }

  std::string name_;
  std::string text_;
  T default_;
  Check<T> check_;
  mutable std::once_flag once_;
  mutable std::optional<T> parsed_;
  mutable const T* value_ = nullptr;
  mutable base::Error err_;
};

namespace internal {
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
}  // namespace internal

// Reads the variable now; parses on first use. Every duration type makes a
// setting of base::Duration.
template <class T>
requires(!internal::IsDuration<T>::value) Setting<T> New(std::string_view name, T default_value,
                                                         Check<T> check = nullptr) {
  return Setting<T>(name, std::move(default_value), std::move(check));
}

template <class R, class P>
Setting<base::Duration> New(std::string_view name, std::chrono::duration<R, P> default_value,
                            Check<base::Duration> check = nullptr) {
  return Setting<base::Duration>(name, std::chrono::duration_cast<base::Duration>(default_value),
                                 std::move(check));
}

}  // namespace klev::getenv
