// Result<T>: a value or an error, the C++ spelling of "(T, error)".
//
//   base::Result<Key> Load(std::string_view name);
//   auto key = Load("a");
//   if (!key.ok()) return base::Errorf("failed loading key: %w", key.error());
//   use(*key);
//
// KLEV_TRY(expr) returns the error of an Error or Result expression early;
// KLEV_ASSIGN_OR_RETURN(decl, expr) binds the value of a Result or returns
// its error.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace klev::base {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : value_(value) {}  // NOLINT
  Result(T&& value) : value_(std::move(value)) {}  // NOLINT
  Result(Error error) : error_(std::move(error)) {  // NOLINT
    assert(error_ && "a Result built from an error needs an error");
  }
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : value_(std::forward<U>(value)) {}  // NOLINT

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::optional<T> value_;
  Error error_;
};

namespace internal {
inline const Error& ErrorOf(const Error& e) { return e; }
template <class T>
const Error& ErrorOf(const Result<T>& r) {
  return r.error();
}
}  // namespace internal

}  // namespace klev::base

#define KLEV_CONCAT_INNER(a, b) a##b
#define KLEV_CONCAT(a, b) KLEV_CONCAT_INNER(a, b)

#define KLEV_TRY(expr)                                                         \
  do {                                                                         \
    if (const auto& klev_try_r = (expr); ::klev::base::internal::ErrorOf(klev_try_r)) \
      return ::klev::base::internal::ErrorOf(klev_try_r);                      \
  } while (0)

#define KLEV_ASSIGN_OR_RETURN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                                \
  if (!tmp.ok()) return tmp.error();                \
  decl = std::move(tmp).value()

#define KLEV_ASSIGN_OR_RETURN(decl, expr) \
  KLEV_ASSIGN_OR_RETURN_IMPL(KLEV_CONCAT(klev_result_, __LINE__), decl, expr)
