/*
 * Builds, searches, prints and serialises errors that pair an HTTP status and a public message
 * with an internal cause chain. The wrapping path runs from WrapSplit through StatusCodeError,
 * which picks a default message, to NewErr, which reuses a CA error already in the chain or makes
 * a new one. FindError decides that reuse, so one failure passed up through several layers keeps
 * its first status. Options run in list order and defaults are appended last, filling the public
 * message only if it is still empty. No state is shared between calls, and a record found in a
 * chain is changed only through a copy.
 */
#include "certificates/errs/errors.h"

#include <cctype>
#include <limits>

#include "base/fold.h"
#include "base/json.h"
#include "base/jsonescape.h"
#include "base/utf8.h"

namespace klev::errs {

namespace {

// Starts with a newline and ends without one, so it follows a message directly:
// "\nfn\n\tfile.cc:12".
void AppendSite(std::string& out, const std::source_location& site) {
  out += '\n';
  out += site.function_name();
  out += "\n\t";
  out += site.file_name();
  out += ':';
  out += std::to_string(site.line());
}

// The member of an object for a key: an exact match first, else the first
// key equal to it ignoring letter case.
const JSON* Member(const JSON& obj, std::string_view key) {
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  // JSON is ordered_json, so this walk follows the document's order and the first differently
  // cased key wins.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

std::string_view KindOf(const JSON& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// NewErr drops its changed copy when this returns true. A field added to Error must be compared
// here too, or an option that sets only that field would have no effect on an inner error.
bool SameRecord(const Error& a, const Error& b) {
  return a.Status == b.Status && a.Err == b.Err && a.Msg == b.Msg && a.Details == b.Details &&
         a.RequestID == b.RequestID;
}

// The cast is unchecked: pass only a non-empty result of FindError, whose value is an Error. The
// reference points into that value, so keep the base::Error alive while using it.
const Error& RecordOf(const base::Error& e) { return *static_cast<const Error*>(e.Value()); }

}  // namespace

// --- stack-recording errors --------------------------------------------

StackError::StackError(std::string message, base::Error cause, std::source_location site)
    : message_(std::move(message)), cause_(std::move(cause)), site_(site) {}

// Nested wraps read from the outside in: "sign" around "load key" around "no file" gives "sign:
// load key: no file".
std::string StackError::Message() const {
  if (!cause_) return message_;
  return message_ + ": " + cause_.Message();
}

std::vector<base::Error> StackError::Unwrap() const {
  if (!cause_) return {};
  return {cause_};
}

// For "%+v" the cause prints first, so the innermost error comes out on top and each wrap adds its
// own message and site below. Only message_ is written there, because Message() would repeat the
// cause's text.
void StackError::FormatError(std::string& out, const base::FormatSpec& spec) const {
  if (spec.verb == 'v' && spec.plus) {
    if (cause_) {
      out += base::Sprintf("%+v", cause_);
      out += '\n';
    }
    out += message_;
    AppendSite(out, site_);
    return;
  }
  switch (spec.verb) {
    case 'v':
    case 's':
    case 'q':
    case 'x':
    case 'X':
      base::fmtimpl::FormatString(out, spec, Message());
      return;
  }
  // Other verbs, such as %d, are reported as bad ones, with the text passed along.
  base::fmtimpl::BadVerb(out, spec, "error", Message());
}

base::Error NewStackError(std::string message, std::source_location site) {
  return base::MakeError<StackError>(std::move(message), base::Error(), site);
}

// With an empty cause the result reads as a leaf: its text is the message alone, without ": ".
base::Error WrapStack(base::Error cause, std::string message, std::source_location site) {
  return base::MakeError<StackError>(std::move(message), std::move(cause), site);
}

// --- the error record --------------------------------------------------

std::string Error::Message() const { return Err ? Err.Message() : std::string(); }

std::string Error::PublicMessage() const { return Msg.empty() ? Message() : Msg; }

std::vector<base::Error> Error::Unwrap() const {
  if (!Err) return {};
  return {Err};
}

void Error::FormatError(std::string& out, const base::FormatSpec& spec) const {
  base::Error self;
  // The callback captures nothing and gets its argument as const void*. The pointer inside Found
  // is not const, so the result can still be written through it.
  struct Found {
    base::Error* out;
  } found{&self};
  // The walk must start at Err and not at this record: Error is an ErrorFormatter too, so it would
  // find itself and recurse without end.
  base::internal::WalkChain(
      Err,
      [](const base::Error& e, const void* arg) {
        if (!dynamic_cast<const base::ErrorFormatter*>(e.Value())) return false;
        *static_cast<const Found*>(arg)->out = e;
        return true;
      },
      &found);
  if (self) {
    dynamic_cast<const base::ErrorFormatter*>(self.Value())->FormatError(out, spec);
    return;
  }
  out += Message();
}

std::string Error::MarshalJSON() const {
  std::string out = "{\"status\":";
  out += std::to_string(Status);
  out += ",\"message\":";
  // The cause's text is not used here, unlike in PublicMessage: a 404 with an empty Msg is written
  // as {"status":404,"message":"Not Found"}.
  base::AppendJSONString(out, Msg.empty() ? std::string(StatusText(Status)) : Msg);
  out += '}';
  return out;
}

base::Error Error::UnmarshalJSON(std::string_view data) {
  auto parsed = base::ParseJSON<JSON>(data);
  if (!parsed.ok()) return parsed.error();
  const JSON& doc = *parsed;
  // Both values are gathered in locals and stored only after the checks have passed, so a bad
  // message cannot leave a new status behind. A missing or null member keeps the 0 or empty text
  // set here.
  int status = 0;
  std::string message;
  if (doc.is_object()) {
    if (const JSON* v = Member(doc, "status"); v && !v->is_null()) {
      bool fits = false;
      // A number written with a fraction, such as 404.0, is parsed as floating point and refused,
      // even when its value is whole.
      if (v->is_number_integer()) {
        // Unsigned values are compared as uint64_t first, since 18446744073709551615 read as
        // int64_t would become -1 and seem to fit.
        if (v->is_number_unsigned()) {
          fits = v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max());
        } else {
          int64_t n = v->get<int64_t>();
          fits = n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max();
        }
      }
      if (!fits) {
        std::string what(KindOf(*v));
        // Only numbers show their value: 404.5 is reported as "number 404.5", while the text "404"
        // is reported just as "string".
        if (v->is_number()) what += " " + v->dump();
        return base::Errorf("cannot decode JSON %s into field ErrorResponse.status of type int",
                            what);
      }
      status = static_cast<int>(v->get<int64_t>());
    }
    if (const JSON* v = Member(doc, "message"); v && !v->is_null()) {
      if (!v->is_string())
        return base::Errorf("cannot decode JSON %s into field ErrorResponse.message of type string",
                            KindOf(*v));
      message = v->get<std::string>();
    }
  } else if (!doc.is_null()) {
    // A top-level null does not come here: it passes like an empty object and sets status 0 and an
    // empty cause text.
    return base::Errorf("cannot decode JSON %s into a value of type errs.ErrorResponse",
                        KindOf(doc));
  }
  Status = status;
  Err = base::New(std::move(message));
  return {};
}

base::Error FindError(const base::Error& err) {
  base::Error result;
  struct Found {
    base::Error* out;
  } found{&result};
  base::internal::WalkChain(
      err,
      [](const base::Error& e, const void* arg) {
        auto* out = static_cast<const Found*>(arg)->out;
        if (dynamic_cast<const Error*>(e.Value())) {
          *out = e;
          return true;
        }
        // The converted record is built anew on each call, so it is not part of the chain and two
        // calls give separate records.
        if (auto* conv = dynamic_cast<const CAErrorConverter*>(e.Value())) {
          *out = base::MakeError<Error>(conv->ToCAError());
          return true;
        }
        return false;
      },
      &found);
  return result;
}

// --- message texts -----------------------------------------------------

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
  }
  // MarshalJSON then writes an empty message for such a status, 299 for example, if Msg is empty.
  return "";
}

// Supplies the last fallback of ErrorfSplit. StatusCodeError makes its own choice: 404 has a text
// here but gets the unexpected-status text there.
std::string_view DefaultMessage(int status) {
  switch (status) {
    case 400: return kBadRequestDefaultMsg;
    case 401: return kUnauthorizedDefaultMsg;
    case 403: return kForbiddenDefaultMsg;
    case 404: return kNotFoundDefaultMsg;
    case 500: return kInternalServerErrorDefaultMsg;
    case 501: return kNotImplementedDefaultMsg;
  }
  return kDefaultMsg;
}

// The closing full stop is added here, so the 400 and 403 messages should come without one. For
// other statuses the caller's text itself becomes the public message.
std::string formatMessage(int status, std::string_view message) {
  switch (status) {
    case 400: return "The request could not be completed: " + std::string(message) + ".";
    case 403:
      return "The request was forbidden by the certificate authority: " + std::string(message) +
             ".";
  }
  return std::string(message);
}

Option withDefaultMessage(std::string_view text) {
  // The text is copied into the closure because the option may run after the viewed characters are
  // gone.
  return Option([msg = std::string(text)](Error& e) {
    if (e.Msg.empty()) e.Msg = msg;
  });
}

// --- constructors ------------------------------------------------------

namespace internal {

// The wrapped pointer may be null, as it is when Wrapf calls this.
std::string FormatSplit(std::string_view format, const std::vector<base::FormatArg>& args,
                        std::vector<base::Error>* wrapped) {
  std::string out;
  base::AppendFormat(out, format, args.data(), args.size(), wrapped);
  return out;
}

base::Error NewFormatted(int status, std::string text, std::source_location site) {
  // The public message must be made before text is moved into the cause on the next line.
  std::string msg = formatMessage(status, text);
  return base::MakeError<Error>(status, NewStackError(std::move(text), site), std::move(msg));
}

base::Error NewErrorFormatted(int status, base::Error cause, std::string text,
                              std::source_location site) {
  // The given status and text are dropped in this case; the inner error speaks for itself.
  if (FindError(cause)) return cause;
  std::string msg = formatMessage(status, text);
  // A wrap of "eof" with "bad csr" and status 400 has the cause text "bad csr: eof" and the public
  // message "The request could not be completed: bad csr.". If the chain already holds a
  // StackError, the new text appears in the public message only.
  if (!base::As<StackError>(cause)) cause = WrapStack(std::move(cause), std::move(text), site);
  return base::MakeError<Error>(status, std::move(cause), std::move(msg));
}

// Unlike NewErr, this does not look for an inner CA error: one named by %w stays in the cause
// chain below a new record that starts with the given status.
base::Error ErrorfSplit(int status, std::string_view format, const SplitArgs& split) {
  std::vector<base::Error> wrapped;
  // This call fills wrapped as well, so it has to finish before both values are moved into the
  // WrapError.
  std::string text = FormatSplit(format, split.format, &wrapped);
  Error e(status, base::MakeError<base::WrapError>(std::move(text), std::move(wrapped)));
  for (const auto& option : split.options) option(e);
  // Runs after the caller's options, so a message set by WithMessage stays.
  withDefaultMessage(DefaultMessage(status))(e);
  return base::MakeError<Error>(std::move(e));
}

base::Error WrapSplit(int status, base::Error cause, std::string text, Options options,
                      std::source_location site) {
  base::Error next;
  if (base::Error inner = FindError(cause)) {
    // The CA error goes on with the longer cause as a copy: the record that
    // the caller's chain holds is not changed.
    Error copy = RecordOf(inner);
    // The text goes round the record's cause, not round the record, so the CA error stays
    // outermost. Wrapping a 404 caused by "no row" with "load" and status 500 gives a 404 whose
    // cause reads "load: no row"; the 500 then only selects the message used if Msg is empty.
    copy.Err = WrapStack(copy.Err, std::move(text), site);
    next = base::MakeError<Error>(std::move(copy));
  } else {
    next = WrapStack(std::move(cause), std::move(text), site);
  }
  return StatusCodeError(status, std::move(next), std::move(options));
}

}  // namespace internal

base::Error NewErr(int status, base::Error cause, Options options) {
  if (base::Error inner = FindError(cause)) {
    // Errors wrapped round the inner one are left behind here, as only the inner error is
    // returned.
    if (options.empty()) return inner;
    // Options change a copy; when they change nothing the inner error itself
    // goes on, so that its identity is kept.
    const Error& original = RecordOf(inner);
    Error copy = original;
    for (const auto& option : options) option(copy);
    if (SameRecord(copy, original)) return inner;
    return base::MakeError<Error>(std::move(copy));
  }
  struct Found {
    int* status;
  } found{&status};
  // The first StatusCoder replaces the status argument: given 500 and a cause that reports 409,
  // the new record has 409. An Error is a StatusCoder too, but none can be in the chain at this
  // point.
  base::internal::WalkChain(
      cause,
      [](const base::Error& e, const void* arg) {
        auto* coder = dynamic_cast<const StatusCoder*>(e.Value());
        if (!coder) return false;
        *static_cast<const Found*>(arg)->status = coder->StatusCode();
        return true;
      },
      &found);
  // The cause is moved only now, after both searches have read it. Options come last and so can
  // override even the status that was found.
  Error e(status, std::move(cause));
  for (const auto& option : options) option(e);
  return base::MakeError<Error>(std::move(e));
}

// Each branch appends its default after the caller's options. The status passed here picks the
// text, while NewErr may settle on another status from the chain.
base::Error StatusCodeError(int status, base::Error cause, Options options) {
  switch (status) {
    case 400:
      options.push_back(withDefaultMessage(kBadRequestDefaultMsg));
      return NewErr(400, std::move(cause), std::move(options));
    case 401:
      return UnauthorizedErr(std::move(cause), std::move(options));
    case 403:
      options.push_back(withDefaultMessage(kForbiddenDefaultMsg));
      return NewErr(403, std::move(cause), std::move(options));
    case 500:
      return InternalServerErr(std::move(cause), std::move(options));
    case 501:
      return NotImplementedErr(std::move(cause), std::move(options));
  }
  // Statuses without a case, 404 among them, get the text that quotes the code.
  return UnexpectedErr(status, std::move(cause), std::move(options));
}

base::Error UnauthorizedErr(base::Error cause, Options options) {
  options.push_back(withDefaultMessage(kUnauthorizedDefaultMsg));
  return NewErr(401, std::move(cause), std::move(options));
}

base::Error InternalServerErr(base::Error cause, Options options) {
  options.push_back(withDefaultMessage(kInternalServerErrorDefaultMsg));
  return NewErr(500, std::move(cause), std::move(options));
}

base::Error NotImplementedErr(base::Error cause, Options options) {
  options.push_back(withDefaultMessage(kNotImplementedDefaultMsg));
  return NewErr(501, std::move(cause), std::move(options));
}

base::Error UnexpectedErr(int status, base::Error cause, Options options) {
  // The text is formatted before NewErr examines the cause, so it names the status passed in, not
  // one that the cause reports.
  options.push_back(withFormattedMessage(kUnexpectedStatusMsg, status));
  return NewErr(status, std::move(cause), std::move(options));
}

}  // namespace klev::errs
