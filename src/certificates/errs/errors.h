// The certificate authority's error: an HTTP status, the internal cause with
// the full detail (for logs) and a public message that is safe to show to a
// client. Internal detail reaches the public message only through an
// explicit message option or the prefixed messages of New and NewError.
//
//   return errs::Unauthorized("token expired");               // 401
//   return errs::BadRequest("missing %s", "name");            // 400, "...: missing name."
//   return errs::Wrap(500, err, "authority.Sign");            // keeps an inner CA error
//   return errs::UnauthorizedErr(err, {errs::WithMessage("custom")});
//   if (auto* e = base::As<errs::Error>(err)) status = e->StatusCode();
//
// An errs::Error is a base error value, so base::As finds it through any
// chain and Unwrap gives its cause. Base errors are immutable: where an
// option or a Wrap changes an Error that already exists, the change goes into
// a copy that is returned, and the record that a caller holds elsewhere stays
// as it was.
//
// The design's `Error()` (the cause's text) is this type's Message(), the
// text of every base error; the design's `Message()` (the public message) is
// PublicMessage().
//
// Thread-safety: an Error is read-only once built and may be shared between
// threads; the constructors are safe from any thread. UnmarshalJSON writes the
// record it is called on, which the caller owns.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <functional>
#include <map>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace klev::errs {

using JSON = nlohmann::ordered_json;

class Error;

// An error that carries its own HTTP status.
class StatusCoder {
 public:
  virtual ~StatusCoder() = default;
  virtual int StatusCode() const = 0;
};

// An error that stands for a CA error of its own making (the name policy's
// refusal, say): a chain that holds one holds that CA error.
class CAErrorConverter {
 public:
  virtual ~CAErrorConverter() = default;
  virtual Error ToCAError() const = 0;
};

// A format text and the call site that passed it; the site is what the
// stack-recording errors keep. Converts implicitly from any text.
struct Format {
  std::string_view text;
  std::source_location site;

  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Format(const S& s,  // NOLINT: implicit by design
         std::source_location loc = std::source_location::current())
      : text(s), site(loc) {}
};

// An error that records the call site of its constructor: a leaf with a
// message, or a wrap whose text is "message: cause". "%+v" prints the causes'
// verbose forms and the sites; every other verb prints the text.
class StackError final : public base::ErrorValue, public base::ErrorFormatter {
 public:
  StackError(std::string message, base::Error cause, std::source_location site);

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  void FormatError(std::string& out, const base::FormatSpec& spec) const override;
  const std::source_location& Site() const { return site_; }

 private:
  std::string message_;
  base::Error cause_;
  std::source_location site_;
};

// A new stack-recording leaf, and a stack-recording wrap ("message: cause").
base::Error NewStackError(std::string message,
                          std::source_location site = std::source_location::current());
base::Error WrapStack(base::Error cause, std::string message,
                      std::source_location site = std::source_location::current());

class Error final : public base::ErrorValue, public base::ErrorFormatter, public StatusCoder {
 public:
  int Status = 0;
  // The cause; every constructor sets it.
  base::Error Err;
  // The public message; empty means that the cause's text serves.
  std::string Msg;
  // No constructor sets it.
  std::map<std::string, JSON> Details;
  // Never written to JSON.
  std::string RequestID;

  Error() = default;
  Error(int status, base::Error cause, std::string msg = {})
      : Status(status), Err(std::move(cause)), Msg(std::move(msg)) {}

  // The cause's text.
  std::string Message() const override;
  // Msg when set, else the cause's text.
  std::string PublicMessage() const;
  int StatusCode() const override { return Status; }
  const base::Error& Cause() const { return Err; }
  std::vector<base::Error> Unwrap() const override;

  // When the cause chain holds an error that formats itself, that error
  // formats with the same verb (so "%+v" shows the sites it recorded);
  // otherwise the cause's text, whatever the verb.
  void FormatError(std::string& out, const base::FormatSpec& spec) const override;

  // {"status":…,"message":…}: Msg, or when it is empty the standard reason
  // phrase of the status ("" for a status without one).
  std::string MarshalJSON() const;
  // Reads {"status","message"}: sets Status and a new cause whose text is the
  // message; Msg is left as it was. Malformed input returns the decoder's
  // error and changes nothing.
  base::Error UnmarshalJSON(std::string_view data);
};

// The CA error that a chain holds: the first errs::Error, or the CA error of
// the first CAErrorConverter, in the chain's order; no error when there is
// neither. The result's value is always an errs::Error.
base::Error FindError(const base::Error& err);

// The standard HTTP reason phrase of a status ("Not Found"); "" for a status
// without one.
std::string_view StatusText(int status);

// The public message texts.
std::string_view DefaultMessage(int status);
inline constexpr std::string_view kBadRequestDefaultMsg =
    "The request could not be completed; malformed or missing data. Please see the certificate "
    "authority logs for more info.";
inline constexpr std::string_view kUnauthorizedDefaultMsg =
    "The request lacked necessary authorization to be completed. Please see the certificate "
    "authority logs for more info.";
inline constexpr std::string_view kForbiddenDefaultMsg =
    "The request was forbidden by the certificate authority. Please see the certificate "
    "authority logs for more info.";
inline constexpr std::string_view kNotFoundDefaultMsg =
    "The requested resource could not be found. Please see the certificate authority logs for "
    "more info.";
inline constexpr std::string_view kInternalServerErrorDefaultMsg =
    "The certificate authority encountered an Internal Server Error. Please see the certificate "
    "authority logs for more info.";
inline constexpr std::string_view kNotImplementedDefaultMsg =
    "The requested method is not implemented by the certificate authority. Please see the "
    "certificate authority logs for more info.";
inline constexpr std::string_view kDefaultMsg =
    "The requested could not be completed. Please see the certificate authority logs for more "
    "info.";
inline constexpr std::string_view kUnexpectedStatusMsg =
    "The certificate authority received an unexpected HTTP status code - '%d'. Please see the "
    "certificate authority logs for more info.";

// The prefixed public message of New and NewError: for 400 "The request could
// not be completed: " + message + ".", for 403 "The request was forbidden by
// the certificate authority: " + message + ".", else the message unchanged.
std::string formatMessage(int status, std::string_view message);

// A change applied to an Error while it is built, in the order given.
class Option {
 public:
  explicit Option(std::function<void(Error&)> apply) : apply_(std::move(apply)) {}
  void operator()(Error& e) const {
    if (apply_) apply_(e);
  }

 private:
  std::function<void(Error&)> apply_;
};
using Options = std::vector<Option>;

// Sets Msg to the formatted text, replacing any message.
template <class... Args>
Option WithMessage(std::string_view format, const Args&... args) {
  std::string msg = base::Sprintf(format, args...);
  return Option([msg = std::move(msg)](Error& e) { e.Msg = msg; });
}
// Sets Msg only when it is empty.
Option withDefaultMessage(std::string_view text);
// Sets Msg to the formatted text only when it is empty.
template <class... Args>
Option withFormattedMessage(std::string_view format, const Args&... args) {
  std::string msg = base::Sprintf(format, args...);
  return Option([msg = std::move(msg)](Error& e) {
    if (e.Msg.empty()) e.Msg = msg;
  });
}

// Format arguments and options of one argument list: everything before the
// first Option formats; from the first Option on, the Options are kept in
// order and any other value is dropped. The format arguments refer to the
// caller's values and live as long as the call.
struct SplitArgs {
  std::vector<base::FormatArg> format;
  Options options;
};

template <class... Args>
SplitArgs splitOptionArgs(const Args&... args) {
  SplitArgs out;
  bool options = false;
  auto one = [&](const auto& arg) {
    using T = std::decay_t<decltype(arg)>;
    if constexpr (std::is_same_v<T, Option>) {
      options = true;
      out.options.push_back(arg);
    } else {
      if (!options) out.format.emplace_back(arg);
    }
  };
  (one(args), ...);
  (void)one;
  return out;
}

namespace internal {
// The text of a format over split arguments; the errors that %w names are
// appended to wrapped.
std::string FormatSplit(std::string_view format, const std::vector<base::FormatArg>& args,
                        std::vector<base::Error>* wrapped = nullptr);
base::Error NewFormatted(int status, std::string text, std::source_location site);
base::Error NewErrorFormatted(int status, base::Error cause, std::string text,
                              std::source_location site);
base::Error ErrorfSplit(int status, std::string_view format, const SplitArgs& split);
base::Error WrapSplit(int status, base::Error cause, std::string text, Options options,
                      std::source_location site);
}  // namespace internal

// --- constructors ------------------------------------------------------

// Status; cause a new stack-recording error with the formatted text; Msg the
// prefixed public message of that text. Every argument formats.
template <class... Args>
base::Error New(int status, Format format, const Args&... args) {
  return internal::NewFormatted(status, base::Sprintf(format.text, args...), format.site);
}

// A cause whose chain already holds a CA error is returned unchanged.
// Otherwise the cause is wrapped with the formatted message (unless its chain
// already records a stack) under the prefixed public message.
template <class... Args>
base::Error NewError(int status, base::Error cause, Format format, const Args&... args) {
  return internal::NewErrorFormatted(status, std::move(cause), base::Sprintf(format.text, args...),
                                     format.site);
}

// The CA error that the cause's chain holds (its status kept), else a new one
// whose status is the one an error of the chain reports of its own, else the
// given one; then the options. An inner CA error that the options change is
// returned as a changed copy.
base::Error NewErr(int status, base::Error cause, Options options = {});

// A CA error whose cause is the text formatted with the arguments before the
// first Option (no stack; %w wraps); then the Options, then the default
// message of the status.
template <class... Args>
base::Error Errorf(int status, std::string_view format, const Args&... args) {
  return internal::ErrorfSplit(status, format, splitOptionArgs(args...));
}

// No cause, no error. Only the Options of the arguments count; the message is
// not formatted. A chain that holds a CA error gives a copy of that error
// whose cause is its own cause wrapped with the message; otherwise the cause
// wrapped with the message goes on. Either goes through StatusCodeError.
template <class... Args>
base::Error Wrap(int status, base::Error cause, Format message, const Args&... args) {
  if (!cause) return {};
  SplitArgs split = splitOptionArgs(args...);
  return internal::WrapSplit(status, std::move(cause), std::string(message.text),
                             std::move(split.options), message.site);
}

// As Wrap, the wrapping text being the format applied to the arguments
// before the first Option.
template <class... Args>
base::Error Wrapf(int status, base::Error cause, Format format, const Args&... args) {
  if (!cause) return {};
  SplitArgs split = splitOptionArgs(args...);
  std::string text = internal::FormatSplit(format.text, split.format);
  return internal::WrapSplit(status, std::move(cause), std::move(text), std::move(split.options),
                             format.site);
}

// 400 and 403 with their default messages, 401, 500 and 501 through their
// constructors, any other status as an unexpected one.
base::Error StatusCodeError(int status, base::Error cause, Options options = {});

template <class... Args>
base::Error BadRequest(Format format, const Args&... args) {
  return New(400, format, args...);
}
template <class... Args>
base::Error BadRequestErr(base::Error cause, Format format, const Args&... args) {
  return NewError(400, std::move(cause), format, args...);
}
template <class... Args>
base::Error Forbidden(Format format, const Args&... args) {
  return New(403, format, args...);
}
template <class... Args>
base::Error ForbiddenErr(base::Error cause, Format format, const Args&... args) {
  return NewError(403, std::move(cause), format, args...);
}
template <class... Args>
base::Error Unauthorized(std::string_view format, const Args&... args) {
  return Errorf(401, format, args..., withDefaultMessage(kUnauthorizedDefaultMsg));
}
template <class... Args>
base::Error InternalServer(std::string_view format, const Args&... args) {
  return Errorf(500, format, args..., withDefaultMessage(kInternalServerErrorDefaultMsg));
}
base::Error UnauthorizedErr(base::Error cause, Options options = {});
base::Error InternalServerErr(base::Error cause, Options options = {});
base::Error NotImplementedErr(base::Error cause, Options options = {});
base::Error UnexpectedErr(int status, base::Error cause, Options options = {});

}  // namespace klev::errs
