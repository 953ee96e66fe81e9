// Error values.
//
// An Error is a cheap, copyable handle to an immutable error value; an empty
// handle means "no error". Errors wrap their cause behind a short lower-case
// context ("failed creating key \"a\": not found"), and callers match sentinel
// errors (by identity) and error types (by dynamic type) through the whole
// wrap chain, including every branch of a joined error. Errors are returned,
// never thrown across components.
//
//   inline const base::Error ErrNotFound = base::New("not found");
//   return base::Errorf("failed creating key %q: %w", name, err);
//   if (base::Is(err, ErrNotFound)) ...
//   if (auto* e = base::As<StatusError>(err)) ...
//
// Sentinels are declared as inline constants in headers; do not read them
// from other static initialisers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace klev::base {

class Error;
namespace internal {
void ReleaseChain(std::vector<Error>& causes);
}

// The interface of every error kind. Custom error types derive from it and
// are created with MakeError<T>(...).
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The full text of the error, causes included.
  virtual std::string Message() const = 0;
  // The wrapped causes: one for a wrap, several for a join, none for a leaf.
  virtual std::vector<Error> Unwrap() const;
  // An error type may declare itself equal to a target (Go's Is method).
  virtual bool Is(const Error& target) const;
};

class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: reads like returning nil
  explicit Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  explicit operator bool() const { return value_ != nullptr; }
  bool ok() const { return value_ == nullptr; }

  // The error text; "<nil>" for no error.
  std::string Message() const;
  const ErrorValue* Value() const { return value_.get(); }
  std::vector<Error> Unwrap() const;

  // Identity: two handles are equal when they share one error value.
  friend bool operator==(const Error& a, const Error& b) { return a.value_ == b.value_; }
  friend bool operator==(const Error& a, std::nullptr_t) { return !a.value_; }

 private:
  friend void internal::ReleaseChain(std::vector<Error>& causes);
  std::shared_ptr<const ErrorValue> value_;
};

// A new leaf error with its own identity (errors.New).
Error New(std::string message);

// "context: cause"; returns no error when cause is none.
Error Wrap(const Error& cause, std::string_view context);

// Joins the errors that are set into one whose text is their texts on
// separate lines; no error when none is set.
Error Join(const std::vector<Error>& errors);

template <class... E>
Error Join(const E&... errors) {
  return Join(std::vector<Error>{errors...});
}

// True when err or anything it wraps is target (or declares itself so).
bool Is(const Error& err, const Error& target);

// The first error in the chain whose dynamic type is T, or null.
template <class T>
const T* As(const Error& err);

template <class T, class... Args>
Error MakeError(Args&&... args) {
  static_assert(std::is_base_of_v<ErrorValue, T>);
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// An error made of a message and the causes it wraps; what Errorf builds.
class WrapError final : public ErrorValue {
 public:
  WrapError(std::string message, std::vector<Error> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}
  ~WrapError() override { internal::ReleaseChain(causes_); }
  std::string Message() const override { return message_; }
  std::vector<Error> Unwrap() const override { return causes_; }

 private:
  friend void internal::ReleaseChain(std::vector<Error>& causes);
  std::string message_;
  std::vector<Error> causes_;
};

// The result of Join.
class JoinError final : public ErrorValue {
 public:
  explicit JoinError(std::vector<Error> errors) : errors_(std::move(errors)) {}
  ~JoinError() override { internal::ReleaseChain(errors_); }
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return errors_; }
  const std::vector<Error>& Errors() const { return errors_; }

 private:
  friend void internal::ReleaseChain(std::vector<Error>& causes);
  std::vector<Error> errors_;
};

namespace internal {
bool WalkChain(const Error& err, bool (*visit)(const Error&, const void*), const void* arg);
}

template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  struct Ctx {
    const T** out;
  } ctx{&found};
  internal::WalkChain(
      err,
      [](const Error& e, const void* arg) {
        auto* c = static_cast<const Ctx*>(arg);
        if (auto* v = dynamic_cast<const T*>(e.Value())) {
          *c->out = v;
          return true;
        }
        return false;
      },
      &ctx);
  return found;
}

}  // namespace klev::base
