// The one way to read JSON that came from outside the process (a peer's
// answer, a token, a callback's state): the nesting is counted while the
// text is read, before any value is built, and a text nested deeper than
// the bound is refused with its own error. The JSON library copies,
// compares and writes nested values recursively, so an unbounded document
// of a few hundred kilobytes would end the process on the stack long
// before the body bounds see it.
//
//   KLEV_ASSIGN_OR_RETURN(JSON j, base::ParseJSON<JSON>(resp.body));
//   auto j = base::ParseJSON<nlohmann::json>(body, {.invalid = "invalid key set"});
//
// Every function is pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace klev::base {

// Far deeper than any document of the agent's peers and files needs (their
// schemas nest a dozen levels at most), far shallower than what the stack
// holds while a value is copied.
inline constexpr int kJSONMaxDepth = 64;

// The error of a text nested deeper than its reader allows: "JSON nested
// deeper than 64 levels".
class JSONDepthError final : public ErrorValue {
 public:
  explicit JSONDepthError(int limit) : limit_(limit) {}
  std::string Message() const override;
  int Limit() const { return limit_; }

 private:
  int limit_;
};

struct JSONReading {
  // Objects and arrays open at once; the document {"a":[1]} has two.
  int max_depth = kJSONMaxDepth;
  // The first value only, what follows it unread (a body that may carry
  // more after its document); else the whole text must be one value.
  bool first_value_only = false;
  // The error of a text that is no JSON; empty for the parser's own
  // description ("parse error at line 1, column 2: ..."). A text nested
  // too deeply always gets JSONDepthError.
  std::string_view invalid;
};

namespace internal {

Error JSONSyntaxError(std::string_view what, std::string_view invalid);
Error JSONTooDeep(int limit);

// Counts the open containers in front of the library's tree builder; a
// false return ends the parse at once.
template <class J>
class BoundedSax {
 public:
  BoundedSax(J& out, int max_depth) : dom_(out, /*allow_exceptions=*/false), max_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(typename J::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(typename J::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(typename J::number_float_t v, const typename J::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(typename J::string_t& v) { return dom_.string(v); }
  bool binary(typename J::binary_t& v) { return dom_.binary(v); }
  bool key(typename J::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return Open() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& ex) {
    what_ = ex.what();
    return dom_.parse_error(at, token, ex);
  }

  bool too_deep() const { return too_deep_; }
  const std::string& what() const { return what_; }

 private:
  bool Open() {
    if (++depth_ <= max_) return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  int max_;
  int depth_ = 0;
  bool too_deep_ = false;
  std::string what_;
};

}  // namespace internal

// The value of a JSON text, or why there is none. J is nlohmann::json or
// nlohmann::ordered_json.
template <class J = nlohmann::json>
Result<J> ParseJSON(std::string_view text, JSONReading how = {}) {
  J out;
  internal::BoundedSax<J> sax(out, how.max_depth);
  bool ok = J::sax_parse(text, &sax, nlohmann::json::input_format_t::json,
                         /*strict=*/!how.first_value_only);
  if (sax.too_deep()) return internal::JSONTooDeep(how.max_depth);
  if (!ok) return internal::JSONSyntaxError(sax.what(), how.invalid);
  return out;
}

template <class J = nlohmann::json>
Result<J> ParseJSON(std::span<const uint8_t> bytes, JSONReading how = {}) {
  return ParseJSON<J>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), how);
}

// The JSON text of a value whose strings may hold bytes that are not UTF-8
// (a name a user typed, a file name, a peer's message): each such byte
// becomes U+FFFD instead of the library's exception. indent < 0 is the
// compact form.
template <class J>
std::string DumpJSON(const J& value, int indent = -1) {
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

}  // namespace klev::base
