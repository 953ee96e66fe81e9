// A text-template engine for the {{ ... }} action language in which
// certificate templates are written.
//
// Text outside actions is copied verbatim; "{{- " and " -}}" trim the white
// space before and after an action; {{/* comments */}} print nothing.
// Actions print pipelines ({{ .Subject.CommonName }}, {{ toJson .SANs }},
// {{ .x | lower | quote }}), declare and assign variables ($x := ...,
// $x = ...), and control the output with if/else if/else, range (lists,
// maps in key order, integers; with else, break and continue), with,
// define/template/block. A missing map key prints "<no value>"; a field of
// a nil value is an error; "and" and "or" stop at the first deciding
// operand; "eq" compares its first operand with each of the others.
//
//   auto t = Template::Parse("template", text, funcs);
//   if (!t.ok()) return t.error();        // "template: template:1: ..."
//   auto out = t->Execute(data);          // "template: template:1:3: executing ..."
//
// A parsed Template is immutable and may be executed from several threads
// at once. Execution is bounded: output size, range iterations and the
// depth of nested template calls have limits, and passing one is an error.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "text/texttemplate/value.h"

namespace klev::texttemplate {

struct Limits {
  size_t max_output = 4 << 20;            // bytes written by one execution
  uint64_t max_range_iterations = 10000;  // range iterations in one execution
  int max_depth = 100;                    // nested {{template}} calls
  size_t max_value_size = 1 << 20;        // elements or bytes a function may build
  int max_value_depth = 100;              // nesting of the lists and maps a function builds
};

// Nesting levels of actions, parenthesised pipelines and nested calls that
// a template may have; deeper ones fail to parse or to execute.
inline constexpr int kMaxParseDepth = 1000;
inline constexpr int kMaxExecDepth = 2000;

// What a function sees of the execution that calls it.
class CallContext {
 public:
  explicit CallContext(const Limits& limits) : limits_(limits) {}
  const Limits& limits() const { return limits_; }
  // An error when a value of n elements or bytes would pass the limit.
  base::Error CheckSize(size_t n) const;
  // An error when a value a function built nests lists and maps deeper
  // than the limit or holds more elements, counted as a tree, than
  // max_value_size (a map that holds itself nests without end).
  base::Error CheckValue(const Value& v) const;

 private:
  const Limits& limits_;
};

using FuncImpl = std::function<base::Result<Value>(CallContext&, std::span<const Value>)>;

struct Function {
  FuncImpl impl;
  int min_args = 0;
  int max_args = -1;  // -1: any number
};

using FuncMap = std::unordered_map<std::string, Function>;

namespace internal {
struct TemplateSet;
}

class Template {
 public:
  // Parses text as the template called name. Function names are resolved
  // against funcs (then the built-in functions) when parsing: a name that
  // is in neither fails to parse. funcs must outlive nothing: the template
  // keeps a reference to it.
  static base::Result<Template> Parse(std::string name, std::string_view text,
                                      std::shared_ptr<const FuncMap> funcs = nullptr,
                                      Limits limits = {});

  base::Result<std::string> Execute(const Value& data) const;
  // Appends to out; on error out holds what was written before the error.
  base::Error Execute(std::string& out, const Value& data) const;
  base::Error ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const;

  const std::string& Name() const;
  // Whether a template of that name was defined (the main one included).
  bool Defines(std::string_view name) const;

 private:
  std::shared_ptr<const internal::TemplateSet> set_;
};

// Parse through a process-wide cache of parsed templates, keyed by name,
// text, function map and limits; a template that does not parse is not
// cached. The cache holds a bounded number of templates.
base::Result<Template> ParseCached(const std::string& name, std::string_view text,
                                   const std::shared_ptr<const FuncMap>& funcs, Limits limits = {});

// The functions that every template has: and, or, not, len, index, slice,
// print, printf, println, eq, ne, lt, le, gt, ge, html, js, urlquery.
const FuncMap& BuiltinFuncs();

// fmt.Sprint and fmt.Sprintf over template values: print joins operands
// with a blank where neither side is a string.
std::string Sprint(std::span<const Value> args);
std::string Sprintf(std::string_view format, std::span<const Value> args);
std::string HTMLEscape(std::string_view s);

}  // namespace klev::texttemplate
