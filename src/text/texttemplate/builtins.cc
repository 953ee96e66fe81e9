/*
 * Implements the functions built into the template language: comparison, indexing, slicing,
 * length, printing and escaping. BuiltinFuncs hands out one map, built on first use, whose entries
 * pair an implementation with its least and greatest number of arguments. The executor checks
 * those bounds before a call, so the implementations read their required operands without testing
 * that they exist. Operands arrive as a span of Values, a piped one last, and failures travel back
 * as error results. The comparisons all reduce to Equal and Less, while print, html, js and
 * urlquery share the text form that Sprint produces.
 */
#include <algorithm>

#include "base/format.h"
#include "base/percent.h"
#include "base/utf8.h"
#include "text/texttemplate/template.h"

namespace klev::texttemplate {

namespace {

using Args = std::span<const Value>;

// The classes that decide whether two values may be compared. Missing and nil fall into one class,
// kNull; kBad gathers the kinds without a basic form, such as lists, maps, bytes, times and
// records.
enum class Basic { kBad, kBool, kInt, kUint, kFloat, kString, kNull };

Basic BasicKind(const Value& v) {
  switch (v.kind()) {
    case Kind::kMissing:
    case Kind::kNil:
      return Basic::kNull;
    case Kind::kBool:
      return Basic::kBool;
    case Kind::kInt:
      return Basic::kInt;
    case Kind::kUint:
      return Basic::kUint;
    case Kind::kFloat:
      return Basic::kFloat;
    case Kind::kString:
      return Basic::kString;
    default:
      return Basic::kBad;
  }
}

const char* kBadComparison = "incompatible types for comparison";
const char* kBadComparisonType = "invalid type for comparison";

// Compares by class first and by value second. Signed and unsigned integers are the one pair of
// different classes compared by value; null against anything else is false and not an error, so a
// template can test a list or a record against nil. Other mixtures, such as an int with a float or
// a string, are errors.
base::Result<bool> Equal(const Value& a, const Value& b) {
  Basic k1 = BasicKind(a), k2 = BasicKind(b);
  if (k1 != k2) {
    // The sign is tested before the cast, because -1 cast to uint64_t becomes 18446744073709551615
    // and would equal that unsigned value.
    if (k1 == Basic::kInt && k2 == Basic::kUint)
      return a.AsInt() >= 0 && static_cast<uint64_t>(a.AsInt()) == b.AsUint();
    if (k1 == Basic::kUint && k2 == Basic::kInt)
      return b.AsInt() >= 0 && a.AsUint() == static_cast<uint64_t>(b.AsInt());
    if (k1 != Basic::kNull && k2 != Basic::kNull) return base::New(kBadComparison);
    return false;
  }
  switch (k1) {
    case Basic::kNull:
      return true;
    case Basic::kBool:
      return a.AsBool() == b.AsBool();
    case Basic::kInt:
      return a.AsInt() == b.AsInt();
    case Basic::kUint:
      return a.AsUint() == b.AsUint();
    case Basic::kFloat:
      return a.AsFloat() == b.AsFloat();
    case Basic::kString:
      return a.AsString() == b.AsString();
    default:
      break;
  }
  // Lists and maps are not comparable; times and records compare by identity.
  if (a.kind() == Kind::kList || a.kind() == Kind::kMap || a.kind() == Kind::kBytes ||
      b.kind() == Kind::kList || b.kind() == Kind::kMap || b.kind() == Kind::kBytes)
    return base::Errorf("non-comparable types %s: %s, %s: %s", a.String(), a.TypeName(),
                        b.TypeName(), b.String());
  // Both values are kBad here and neither is a container, so only values of the same kind reach
  // the comparison below.
  if (a.kind() != b.kind()) return base::New(kBadComparison);
  return a == b;
}

// Orders integers, floats and strings. Null, booleans and all kBad kinds are refused, even where
// Equal would accept them, so a value that can be tested with eq need not work with lt.
base::Result<bool> Less(const Value& a, const Value& b) {
  Basic k1 = BasicKind(a), k2 = BasicKind(b);
  if (k1 == Basic::kBad || k1 == Basic::kNull || k2 == Basic::kBad || k2 == Basic::kNull)
    return base::New(kBadComparisonType);
  if (k1 != k2) {
    // A negative signed value is below every unsigned one and is settled before the cast: -1
    // against 0 gives true at the first test. With the operands swapped, the same sign test makes
    // the answer false.
    if (k1 == Basic::kInt && k2 == Basic::kUint)
      return a.AsInt() < 0 || static_cast<uint64_t>(a.AsInt()) < b.AsUint();
    if (k1 == Basic::kUint && k2 == Basic::kInt)
      return b.AsInt() >= 0 && a.AsUint() < static_cast<uint64_t>(b.AsInt());
    return base::New(kBadComparison);
  }
  switch (k1) {
    case Basic::kBool:
      return base::New(kBadComparisonType);
    case Basic::kInt:
      return a.AsInt() < b.AsInt();
    case Basic::kUint:
      return a.AsUint() < b.AsUint();
    case Basic::kFloat:
      return a.AsFloat() < b.AsFloat();
    case Basic::kString:
      return a.AsString() < b.AsString();
    default:
      return base::New(kBadComparisonType);
  }
}

// A string goes out unchanged, without passing through the formatter; other values are written
// with a default format spec.
std::string SprintArg(const Value& v) {
  if (v.IsString()) return v.AsString();
  std::string out;
  FormatValue(out, base::FormatSpec{}, v);
  return out;
}

}  // namespace

// fmt.Sprint: operands are joined with a blank where neither side is a string.
std::string Sprint(Args args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // Both neighbours must be non-strings for a blank: the operands "a", 1, 2 give "a1 2".
    if (i > 0 && !args[i].IsString() && !args[i - 1].IsString()) out += ' ';
    out += SprintArg(args[i]);
  }
  return out;
}

// Does no checking of its own on widths or result size. Printf below applies the output limit
// before and after calling it, so a caller that takes the format from a template needs similar
// checks.
std::string Sprintf(std::string_view format, Args args) {
  std::vector<base::FormatArg> fa;
  fa.reserve(args.size());
  for (const auto& a : args) fa.emplace_back(a);
  std::string out;
  base::AppendFormat(out, format, fa.data(), fa.size());
  return out;
}

// Escapes in a single pass over the input, so the ampersand of an entity just written is not
// escaped again. The input is handled byte by byte, which leaves multi-byte UTF-8 sequences
// intact, as none of their bytes matches a case here.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      // A zero byte is replaced by the UTF-8 form of U+FFFD, the replacement character, instead of
      // being passed on.
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

std::string JSEscape(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        case '<':
          out += "\\u003C";
          break;
        case '>':
          out += "\\u003E";
          break;
        case '&':
          out += "\\u0026";
          break;
        case '=':
          out += "\\u003D";
          break;
        default:
          if (c < ' ' || c == 0x7f) {
            out += base::Sprintf("\\u%04X", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    auto [r, n] = base::utf8::Decode(s.substr(i));
    // Printable characters are copied as their original bytes; others are written as the
    // hexadecimal code point, padded to at least four digits.
    if (base::IsPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      out += base::Sprintf("\\u%04X", static_cast<uint32_t>(r));
    }
    i += n;
  }
  return out;
}

// The text that html, js and urlquery escape: one string operand as it is,
// anything else as print would write it.
std::string EvalArgs(Args args) {
  if (args.size() == 1 && args[0].IsString()) return args[0].AsString();
  return Sprint(args);
}

// Checks an index or slice bound and returns it as a signed number from 0 to cap inclusive. cap
// itself is accepted because a slice may end, or begin, at the length; Index must therefore reject
// that value itself. For a list of 3, the bound 3 passes here, gives an empty slice in Slice and
// an error in Index.
base::Result<int64_t> IndexArg(const Value& v, size_t cap) {
  int64_t x;
  switch (v.kind()) {
    case Kind::kInt:
      x = v.AsInt();
      break;
    case Kind::kUint:
      // Tested before the cast, since a larger value would turn negative and be reported as a
      // different number.
      if (v.AsUint() > static_cast<uint64_t>(INT64_MAX))
        return base::Errorf("index out of range: %d", v.AsUint());
      x = static_cast<int64_t>(v.AsUint());
      break;
    case Kind::kMissing:
    case Kind::kNil:
      return base::New("cannot index slice/array with nil");
    default:
      return base::Errorf("cannot index slice/array with type %s", v.TypeName());
  }
  if (x < 0 || static_cast<uint64_t>(x) > cap) return base::Errorf("index out of range: %d", x);
  return x;
}

// Applies the indexes from left to right, each to the result of the one before: index m "a" 0
// looks up key "a" in m and then takes element 0 of what it finds. Without any index the item
// itself is returned.
base::Result<Value> Index(CallContext&, Args args) {
  Value item = args[0];
  if (item.IsNull()) return base::New("index of untyped nil");
  for (size_t i = 1; i < args.size(); ++i) {
    const Value& ix = args[i];
    switch (item.kind()) {
      case Kind::kList: {
        KLEV_ASSIGN_OR_RETURN(int64_t x, IndexArg(ix, item.AsList().size()));
        if (static_cast<size_t>(x) == item.AsList().size())
          return base::Errorf("index out of range: %d", x);
        // Copied into next first, because the element lives inside the list that item holds, and
        // assigning to item may release that list.
        Value next = item.AsList()[x];
        item = std::move(next);
        break;
      }
      case Kind::kString:
      case Kind::kBytes: {
        size_t len = item.IsString() ? item.AsString().size() : item.AsBytes().size();
        KLEV_ASSIGN_OR_RETURN(int64_t x, IndexArg(ix, len));
        if (static_cast<size_t>(x) == len) return base::Errorf("index out of range: %d", x);
        uint8_t b = item.IsString() ? static_cast<uint8_t>(item.AsString()[x]) : item.AsBytes()[x];
        // A byte of a string or byte list becomes an unsigned number: index "abc" 1 gives 98. A
        // further index on it ends in the default case.
        item = Value(uint64_t{b});
        break;
      }
      case Kind::kMap: {
        if (!ix.IsString()) {
          if (ix.IsNull()) return base::New("value is nil; should be of type string");
          return base::Errorf("value has type %s; should be string", ix.TypeName());
        }
        Value next = item.Get(ix.AsString());
        item = std::move(next);
        break;
      }
      case Kind::kMissing:
      case Kind::kNil:
        return base::Errorf("index of nil pointer");
      default:
        return base::Errorf("can't index item of type %s", item.TypeName());
    }
  }
  return item;
}

// Cuts a string, list or byte list into a new value, with positions in bytes for strings. slice
// "abcdef" 1 3 gives "bc".
base::Result<Value> Slice(CallContext&, Args args) {
  const Value& item = args[0];
  if (item.IsNull()) return base::New("slice of untyped nil");
  // Also keeps the writes to idx below within its three slots, because at most three bounds can
  // follow the item.
  if (args.size() > 4) return base::Errorf("too many slice indexes: %d", args.size() - 1);
  size_t cap;
  switch (item.kind()) {
    case Kind::kString:
      if (args.size() == 4) return base::New("cannot 3-index slice a string");
      cap = item.AsString().size();
      break;
    case Kind::kList:
      cap = item.AsList().size();
      break;
    case Kind::kBytes:
      cap = item.AsBytes().size();
      break;
    default:
      return base::Errorf("can't slice item of type %s", item.TypeName());
  }
  // Bounds left out keep these defaults, the start and the full length, so slice x 2 runs from 2
  // to the end. A third bound is only validated; it has no effect on the values returned.
  int64_t idx[3] = {0, static_cast<int64_t>(cap), static_cast<int64_t>(cap)};
  for (size_t i = 1; i < args.size(); ++i) {
    KLEV_ASSIGN_OR_RETURN(idx[i - 1], IndexArg(args[i], cap));
  }
  // IndexArg has already held each bound to 0..cap, so this order check is all that is needed to
  // keep the length below from going negative.
  if (idx[0] > idx[1]) return base::Errorf("invalid slice index: %d > %d", idx[0], idx[1]);
  if (args.size() == 4 && idx[1] > idx[2])
    return base::Errorf("invalid slice index: %d > %d", idx[1], idx[2]);
  switch (item.kind()) {
    case Kind::kString:
      return Value(item.AsString().substr(idx[0], idx[1] - idx[0]));
    case Kind::kBytes:
      return Value(Bytes(item.AsBytes().begin() + idx[0], item.AsBytes().begin() + idx[1]));
    default:
      return Value(List(item.AsList().begin() + idx[0], item.AsList().begin() + idx[1]));
  }
}

// Strings are counted in bytes, not characters, and maps by their entries. Null is an error and
// not a length of zero.
base::Result<Value> Len(CallContext&, Args args) {
  const Value& v = args[0];
  switch (v.kind()) {
    case Kind::kString:
      return Value(static_cast<int64_t>(v.AsString().size()));
    case Kind::kBytes:
      return Value(static_cast<int64_t>(v.AsBytes().size()));
    case Kind::kList:
      return Value(static_cast<int64_t>(v.AsList().size()));
    case Kind::kMap:
      return Value(static_cast<int64_t>(v.AsMap().entries.size()));
    case Kind::kMissing:
    case Kind::kNil:
      return base::New("len of nil pointer");
    default:
      return base::Errorf("len of type %s", v.TypeName());
  }
}

// As deep as printing a value goes before it writes "...".
constexpr int kMaxPaddedDepth = 300;

// Whether the values printed for v with a width or precision of pad (each
// element of a list or map and each byte of a byte list is padded on its own)
// can take more than budget bytes; counting stops as soon as they can. Lists
// nested past the depth that printing shows count as one value.
bool PaddingExceeds(const Value& v, size_t pad, size_t& budget, int depth = 0) {
  auto take = [&](size_t cells) {
    // Dividing avoids the overflow that cells * pad could have. With a budget of 100 and a pad of
    // 30, 3 cells fit and leave 10, while 4 exceed it.
    if (cells > budget / pad) return true;
    budget -= cells * pad;
    return false;
  };
  switch (v.kind()) {
    case Kind::kBytes:
      // An empty byte list still counts as one padded cell.
      return take(std::max<size_t>(v.AsBytes().size(), 1));
    case Kind::kList:
      if (take(1)) return true;
      if (depth > kMaxPaddedDepth) return false;
      for (const auto& e : v.AsList())
        if (PaddingExceeds(e, pad, budget, depth + 1)) return true;
      return false;
    case Kind::kMap:
      if (take(1)) return true;
      if (depth > kMaxPaddedDepth) return false;
      // Each entry costs a cell for its key plus whatever its value takes, so a map with one
      // scalar entry uses 3 cells: the map, the key and the value.
      for (const auto& [k, e] : v.AsMap().entries)
        if (take(1) || PaddingExceeds(e, pad, budget, depth + 1)) return true;
      return false;
    default:
      return take(1);
  }
}

// printf takes its format from the template, so a width or precision can ask
// for any amount of text: the padding it would build is checked against the
// execution's output limit before anything is formatted, and so is the result.
base::Result<Value> Printf(CallContext& ctx, Args args) {
  if (!args[0].IsString()) {
    return base::Errorf("wrong type for value; expected string; got %s", args[0].TypeName());
  }
  const std::string& format = args[0].AsString();
  const size_t limit = ctx.limits().max_output;
  size_t budget = limit;
  std::vector<base::FormatSpec> verbs = base::ParseVerbs(format);
  // Verbs are matched to operands by position, the first verb to args[1]. Verbs beyond the last
  // operand add nothing to the count.
  for (size_t i = 0; i < verbs.size() && i + 1 < args.size(); ++i) {
    // The 0 in the list keeps a negative width or precision from turning into a huge size_t.
    size_t pad = static_cast<size_t>(std::max({verbs[i].width, verbs[i].precision, 0}));
    // The budget spans all verbs: under a limit of 1000, two scalars each padded to 600 fail at
    // the second one, where only 400 is left.
    if (pad > 0 && PaddingExceeds(args[i + 1], pad, budget))
      return base::Errorf("printf: width or precision exceeds the output limit of %d bytes",
                          limit);
  }
  std::string out = Sprintf(format, args.subspan(1));
  // Catches what the padding count does not cover, such as long operands or literal text.
  if (out.size() > limit)
    return base::Errorf("printf: result exceeds the output limit of %d bytes", limit);
  return Value(std::move(out));
}

// Each entry holds the implementation, then the minimum and maximum number of arguments; a maximum
// of -1 means no upper bound.
FuncMap MakeBuiltins() {
  FuncMap m;
  // The executor settles and and or itself for nodes marked as builtin, so that operands after the
  // deciding one are not evaluated. These entries still supply the bounds it checks first.
  auto unused = [](CallContext&, Args args) -> base::Result<Value> { return args.back(); };
  m["and"] = {unused, 1, -1};
  m["or"] = {unused, 1, -1};
  m["not"] = {[](CallContext&, Args a) -> base::Result<Value> { return Value(!a[0].Truth()); }, 1,
              1};
  m["len"] = {Len, 1, 1};
  m["index"] = {Index, 1, -1};
  m["slice"] = {Slice, 1, -1};
  m["print"] = {[](CallContext&, Args a) -> base::Result<Value> { return Value(Sprint(a)); }, 0,
                -1};
  // Unlike Sprint, this puts a blank between all operands, strings included, and ends with a
  // newline.
  m["println"] = {[](CallContext&, Args a) -> base::Result<Value> {
                    std::string out;
                    for (size_t i = 0; i < a.size(); ++i) {
                      if (i) out += ' ';
                      out += SprintArg(a[i]);
                    }
                    return Value(out + "\n");
                  },
                  0, -1};
  m["printf"] = {Printf, 1, -1};
  m["html"] = {
      [](CallContext&, Args a) -> base::Result<Value> { return Value(HTMLEscape(EvalArgs(a))); }, 0,
      -1};
  m["js"] = {
      [](CallContext&, Args a) -> base::Result<Value> { return Value(JSEscape(EvalArgs(a))); }, 0,
      -1};
  m["urlquery"] = {[](CallContext&, Args a) -> base::Result<Value> {
                     return Value(base::QueryEscape(EvalArgs(a)));
                   },
                   0, -1};
  m["eq"] = {[](CallContext&, Args a) -> base::Result<Value> {
               // The count is checked here because the entry's minimum is 1, which gives a lone
               // operand this message instead of the executor's.
               if (a.size() < 2) return base::New("missing argument for comparison");
               // True when the first operand equals any later one. The search stops at the first
               // match, so eq 1 1 "x" is true, whereas eq 1 "x" 1 fails on the incompatible string
               // before reaching the match.
               for (size_t i = 1; i < a.size(); ++i) {
                 KLEV_ASSIGN_OR_RETURN(bool t, Equal(a[0], a[i]));
                 if (t) return Value(true);
               }
               return Value(false);
             },
             1, -1};
  m["ne"] = {[](CallContext&, Args a) -> base::Result<Value> {
               KLEV_ASSIGN_OR_RETURN(bool t, Equal(a[0], a[1]));
               return Value(!t);
             },
             2, 2};
  m["lt"] = {[](CallContext&, Args a) -> base::Result<Value> {
               KLEV_ASSIGN_OR_RETURN(bool t, Less(a[0], a[1]));
               return Value(t);
             },
             2, 2};
  m["le"] = {[](CallContext&, Args a) -> base::Result<Value> {
               KLEV_ASSIGN_OR_RETURN(bool t, Less(a[0], a[1]));
               if (t) return Value(true);
               // Less runs first and has already refused types without an order, so Equal only
               // sees operands that can be ordered.
               KLEV_ASSIGN_OR_RETURN(bool e, Equal(a[0], a[1]));
               return Value(e);
             },
             2, 2};
  m["gt"] = {[](CallContext&, Args a) -> base::Result<Value> {
               KLEV_ASSIGN_OR_RETURN(bool t, Less(a[0], a[1]));
               if (t) return Value(false);
               KLEV_ASSIGN_OR_RETURN(bool e, Equal(a[0], a[1]));
               return Value(!e);
             },
             2, 2};
  m["ge"] = {[](CallContext&, Args a) -> base::Result<Value> {
               KLEV_ASSIGN_OR_RETURN(bool t, Less(a[0], a[1]));
               return Value(!t);
             },
             2, 2};
  return m;
}

}  // namespace

// The map is created once, on the first call, and the reference stays valid until the program
// exits.
const FuncMap& BuiltinFuncs() {
  static const FuncMap m = MakeBuiltins();
  return m;
}

}  // namespace klev::texttemplate
