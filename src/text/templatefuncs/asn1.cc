// DER encoding of template values with the mapping of a generic ASN.1
// encoder and its field parameters.
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/utf8.h"
#include "crypto/x509/asn1.h"
#include "text/templatefuncs/internal.h"

namespace klev::templatefuncs {

namespace {

using texttemplate::Kind;

enum Tag {
  kBoolean = 1,
  kInteger = 2,
  kOctetString = 4,
  kUTF8String = 12,
  kSequence = 16,
  kSet = 17,
  kNumericString = 18,
  kPrintableString = 19,
  kIA5String = 22,
  kUTCTime = 23,
  kGeneralizedTime = 24,
};

struct Params {
  bool optional = false, explicit_ = false, application = false, private_ = false,
       omit_empty = false, set = false;
  std::optional<int64_t> tag, default_value;
  int string_type = 0, time_type = 0;
};

Params ParseParams(std::string_view s) {
  Params p;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view part = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    if (part == "optional") {
      p.optional = true;
    } else if (part == "explicit") {
      p.explicit_ = true;
      if (!p.tag) p.tag = 0;
    } else if (part == "generalized") {
      p.time_type = kGeneralizedTime;
    } else if (part == "utc") {
      p.time_type = kUTCTime;
    } else if (part == "ia5") {
      p.string_type = kIA5String;
    } else if (part == "printable") {
      p.string_type = kPrintableString;
    } else if (part == "numeric") {
      p.string_type = kNumericString;
    } else if (part == "utf8") {
      p.string_type = kUTF8String;
    } else if (part.substr(0, 8) == "default:") {
      std::string n(part.substr(8));
      char* end = nullptr;
      long long v = std::strtoll(n.c_str(), &end, 10);
      if (!n.empty() && *end == '\0') p.default_value = v;
    } else if (part.substr(0, 4) == "tag:") {
      std::string n(part.substr(4));
      char* end = nullptr;
      long long v = std::strtoll(n.c_str(), &end, 10);
      if (!n.empty() && *end == '\0' && v >= 0) p.tag = v;
    } else if (part == "set") {
      p.set = true;
    } else if (part == "application") {
      p.application = true;
      if (!p.tag) p.tag = 0;
    } else if (part == "private") {
      p.private_ = true;
      if (!p.tag) p.tag = 0;
    } else if (part == "omitempty") {
      p.omit_empty = true;
    }
  }
  return p;
}

base::Error Structural(std::string msg) { return base::New("asn1: structure error: " + msg); }

// The identifier and length octets of the project's DER writer.
void AppendHeader(std::string& out, int cls, int64_t tag, bool compound, size_t length) {
  x509::asn1::Bytes header = x509::asn1::Header(cls, compound, tag, length);
  out.append(header.begin(), header.end());
}

void Two(std::string& s, int v) {
  s += static_cast<char>('0' + v / 10 % 10);
  s += static_cast<char>('0' + v % 10);
}

base::Result<std::string> TimeBody(const texttemplate::Time& t, bool utc) {
  auto c = texttemplate::ToCivil(t);
  std::string s;
  if (utc) {
    if (c.year < 1950 || c.year >= 2050) return base::New("asn1: cannot represent time as UTCTime");
    Two(s, static_cast<int>(c.year % 100));
  } else {
    if (c.year < 0 || c.year > 9999)
      return base::New("asn1: cannot represent time as GeneralizedTime");
    Two(s, static_cast<int>(c.year / 100));
    Two(s, static_cast<int>(c.year % 100));
  }
  Two(s, c.month);
  Two(s, c.day);
  Two(s, c.hour);
  Two(s, c.minute);
  Two(s, c.second);
  if (t.offset == 0) {
    s += 'Z';
  } else {
    int m = t.offset / 60;
    s += m < 0 ? '-' : '+';
    if (m < 0) m = -m;
    Two(s, m / 60);
    Two(s, m % 60);
  }
  return s;
}

bool IsZeroValue(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool:
      return !v.AsBool();
    case Kind::kInt:
      return v.AsInt() == 0;
    case Kind::kString:
      return v.AsString().empty();
    case Kind::kTime:
      return v.AsTime().IsZero();
    case Kind::kBytes:
    case Kind::kList:
      return false;  // only a nil slice is zero, and templates have none
    default:
      return false;
  }
}

base::Result<std::string> Field(const Value& v, const Params& p, int depth);

base::Result<std::string> Field(const Value& v, const Params& p, int depth) {
  if (depth > 64) return Structural("value nested too deeply");
  if (v.IsNull()) return base::New("asn1: cannot marshal nil value");
  bool is_slice = v.kind() == Kind::kList || v.kind() == Kind::kBytes;
  if (is_slice && p.omit_empty &&
      (v.kind() == Kind::kList ? v.AsList().empty() : v.AsBytes().empty()))
    return std::string();
  if (p.optional && p.default_value && (v.kind() == Kind::kInt || v.kind() == Kind::kBool)) {
    int64_t x = v.kind() == Kind::kInt ? v.AsInt() : v.AsBool();
    if (v.kind() == Kind::kInt && x == *p.default_value) return std::string();
  }
  if (p.optional && !p.default_value && IsZeroValue(v)) return std::string();

  int tag;
  bool compound = false;
  switch (v.kind()) {
    case Kind::kBool:
      tag = kBoolean;
      break;
    case Kind::kInt:
      tag = kInteger;
      break;
    case Kind::kString:
      tag = kPrintableString;
      break;
    case Kind::kBytes:
      tag = kOctetString;
      break;
    case Kind::kList:
      tag = kSequence;
      compound = true;
      break;
    case Kind::kTime:
      tag = kUTCTime;
      break;
    default:
      return Structural("unknown Go type: " + v.TypeName());
  }
  if (p.time_type && tag != kUTCTime)
    return Structural("explicit time type given to non-time member");
  if (p.string_type && tag != kPrintableString)
    return Structural("explicit string type given to non-string member");

  std::string body;
  if (tag == kPrintableString) {
    const std::string& s = v.AsString();
    if (p.string_type == 0) {
      if (!x509::asn1::IsPrintable(s)) {
        if (!base::utf8::Valid(s)) return base::New("asn1: string not valid UTF-8");
        tag = kUTF8String;
      }
    } else {
      tag = p.string_type;
    }
    switch (tag) {
      case kPrintableString:
        if (!x509::asn1::IsPrintable(s))
          return Structural("PrintableString contains invalid character");
        break;
      case kIA5String:
        for (unsigned char c : s)
          if (c >= 0x80) return Structural("IA5String contains invalid character");
        break;
      case kNumericString:
        for (unsigned char c : s)
          if (!std::isdigit(c) && c != ' ')
            return Structural("NumericString contains invalid character");
        break;
      default:
        break;
    }
    body = s;
  } else if (tag == kUTCTime) {
    const auto& t = v.AsTime();
    auto c = texttemplate::ToCivil(t);
    if (p.time_type == kGeneralizedTime || c.year < 1950 || c.year >= 2050) tag = kGeneralizedTime;
    KLEV_ASSIGN_OR_RETURN(body, TimeBody(t, tag == kUTCTime));
  } else if (tag == kBoolean) {
    body = v.AsBool() ? "\xff" : std::string(1, '\0');
  } else if (tag == kInteger) {
    x509::asn1::Bytes octets = x509::asn1::IntegerOctets(v.AsInt());
    body.assign(octets.begin(), octets.end());
  } else if (tag == kOctetString) {
    body.assign(v.AsBytes().begin(), v.AsBytes().end());
  } else {
    std::vector<std::string> items;
    for (const auto& e : v.AsList()) {
      KLEV_ASSIGN_OR_RETURN(auto item, Field(e, Params{}, depth + 1));
      items.push_back(std::move(item));
    }
    if (p.set) std::sort(items.begin(), items.end());
    for (const auto& i : items) body += i;
  }
  if (p.set) {
    if (tag != kSequence) return Structural("non sequence tagged as set");
    tag = kSet;
  }
  std::string out;
  if (p.tag) {
    int cls = p.application ? 1 : p.private_ ? 3 : 2;
    if (p.explicit_) {
      std::string inner;
      AppendHeader(inner, 0, tag, compound, body.size());
      inner += body;
      AppendHeader(out, cls, *p.tag, true, inner.size());
      return out + inner;
    }
    AppendHeader(out, cls, *p.tag, compound, body.size());
  } else {
    AppendHeader(out, 0, tag, compound, body.size());
  }
  return out + body;
}

}  // namespace

base::Result<std::string> ASN1Marshal(const Value& v, std::string_view params) {
  return Field(v, ParseParams(params), 0);
}

std::string DERWrap(uint8_t tag, std::string_view contents) {
  std::string out;
  AppendHeader(out, tag >> 6, tag & 0x1f, (tag & 0x20) != 0, contents.size());
  out.append(contents);
  return out;
}

}  // namespace klev::templatefuncs
