#include "crypto/x509util/asn1.h"

#include <cstdlib>

#include "base/format.h"
#include "base/utf8.h"
#include "crypto/internal/utils/asn1/asn1.h"
#include "crypto/x509/base64.h"
#include "crypto/x509util/types.h"

namespace klev::x509util {

namespace asn1 = x509::asn1;

namespace {

std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto v = x509::BigInt::Parse(s, 10);
  if (!v) return std::nullopt;
  return v->ToInt64();
}

// Re-tags an element: implicit tagging replaces the identifier, explicit
// tagging wraps the whole element.
Bytes ApplyTag(Bytes element, const FieldParameters& p) {
  if (!p.tag) return element;
  int cls = p.application ? asn1::kApplication
            : p.private_  ? asn1::kPrivate
                          : asn1::kContextSpecific;
  if (p.explicit_) return asn1::TLV(cls, true, *p.tag, element);
  auto e = asn1::ParseOne(element);
  if (!e.ok()) return element;
  return asn1::TLV(cls, e->constructed, *p.tag, e->content);
}

base::Result<Bytes> MarshalTimeValue(const x509::Time& t, int time_type) {
  x509::Time::Civil c = t.ToCivil();
  bool utc = time_type == asn1::kTagUTCTime || (time_type == 0 && c.year >= 1950 && c.year < 2050);
  if (utc) {
    if (c.year < 1950 || c.year >= 2050) return base::New("asn1: cannot represent time as UTCTime");
    return asn1::String(asn1::kTagUTCTime,
                        base::Sprintf("%02d%02d%02d%02d%02d%02dZ", c.year % 100, c.month, c.day,
                                      c.hour, c.minute, c.second));
  }
  if (c.year < 0 || c.year > 9999)
    return base::New("asn1: cannot represent time as GeneralizedTime");
  return asn1::String(asn1::kTagGeneralizedTime,
                      base::Sprintf("%04d%02d%02d%02d%02d%02dZ", c.year, c.month, c.day, c.hour,
                                    c.minute, c.second));
}

base::Result<Bytes> MarshalString(const std::string& s, int string_type) {
  int tag = string_type;
  if (tag == 0) {
    // By content: PrintableString when the text allows it.
    tag = asn1::IsPrintable(s) ? asn1::kTagPrintableString : asn1::kTagUTF8String;
  }
  switch (tag) {
    case asn1::kTagPrintableString:
      // The encoder and the "printable" test share one alphabet; "*" is
      // accepted for wildcard names.
      if (!asn1::IsPrintable(s, true, false))
        return base::New("asn1: structure error: PrintableString contains invalid character");
      break;
    case asn1::kTagIA5String:
      if (!asn1::IsIA5(s))
        return base::New("asn1: structure error: IA5String contains invalid character");
      break;
    case asn1::kTagNumericString:
      if (!asn1::IsNumeric(s))
        return base::New("asn1: structure error: NumericString contains invalid character");
      break;
    case asn1::kTagUTF8String:
      if (!base::utf8::Valid(s)) return base::New("asn1: string not valid UTF-8");
      break;
  }
  return asn1::String(tag, s);
}

bool IsZero(const ASN1Value& v) {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int64_t>)
          return x == 0;
        else if constexpr (std::is_same_v<T, x509::BigInt>)
          return x.IsZero();
        else if constexpr (std::is_same_v<T, bool>)
          return !x;
        else if constexpr (std::is_same_v<T, std::string>)
          return x.empty();
        else if constexpr (std::is_same_v<T, Bytes>)
          return x.empty();
        else if constexpr (std::is_same_v<T, ASN1OID>)
          return x.arcs.empty();
        else if constexpr (std::is_same_v<T, x509::Time>)
          return x.IsZero();
        else if constexpr (std::is_same_v<T, ASN1List>)
          return x.empty();
        else
          return x.der.empty();
      },
      v.v);
}

base::Result<Bytes> Marshal(const ASN1Value& value, const FieldParameters& p) {
  if (const auto* list = std::get_if<ASN1List>(&value.v); list && list->empty() && p.omit_empty)
    return Bytes{};
  if (p.optional && p.default_value) {
    if (const auto* i = std::get_if<int64_t>(&value.v); i && *i == *p.default_value) return Bytes{};
  }
  if (p.optional && !p.default_value && IsZero(value)) return Bytes{};
  if (const auto* raw = std::get_if<ASN1Raw>(&value.v)) return raw->der;
  Bytes element;
  if (const auto* i = std::get_if<int64_t>(&value.v)) {
    element = asn1::Integer(*i);
  } else if (const auto* b = std::get_if<x509::BigInt>(&value.v)) {
    element = asn1::IntegerContent(b->TwosComplement());
  } else if (const auto* f = std::get_if<bool>(&value.v)) {
    element = asn1::Boolean(*f);
  } else if (const auto* s = std::get_if<std::string>(&value.v)) {
    KLEV_ASSIGN_OR_RETURN(element, MarshalString(*s, p.string_type));
  } else if (const auto* o = std::get_if<Bytes>(&value.v)) {
    element = asn1::OctetString(*o);
  } else if (const auto* oid = std::get_if<ASN1OID>(&value.v)) {
    KLEV_ASSIGN_OR_RETURN(element, asn1::ObjectIdentifier(oid->arcs));
  } else if (const auto* t = std::get_if<x509::Time>(&value.v)) {
    KLEV_ASSIGN_OR_RETURN(element, MarshalTimeValue(*t, p.time_type));
  } else if (const auto* l = std::get_if<ASN1List>(&value.v)) {
    // Elements take the string and time kinds, not the tagging.
    FieldParameters inner;
    inner.string_type = p.string_type;
    inner.time_type = p.time_type;
    std::vector<Bytes> items;
    for (const auto& e : *l) {
      KLEV_ASSIGN_OR_RETURN(Bytes b, Marshal(e, inner));
      items.push_back(std::move(b));
    }
    element = p.set ? asn1::SortedSet(std::move(items)) : asn1::Sequence(items);
  }
  return ApplyTag(std::move(element), p);
}

// "2024-05-01 10:00:00.5 +0200 CEST".
base::Result<x509::Time> ParseTimeString(std::string_view s) {
  auto bad = [&]() {
    return base::Errorf(
        "parsing time %q as \"2006-01-02 15:04:05.999999999 -0700 MST\": cannot parse %q", s, s);
  };
  size_t sp1 = s.find(' ');
  if (sp1 == std::string_view::npos) return bad();
  size_t sp2 = s.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return bad();
  size_t sp3 = s.find(' ', sp2 + 1);
  if (sp3 == std::string_view::npos) return bad();
  std::string_view zone = s.substr(sp3 + 1);
  if (zone.empty() || zone.find(' ') != std::string_view::npos) return bad();
  std::string_view off = s.substr(sp2 + 1, sp3 - sp2 - 1);
  if (off.size() != 5 || (off[0] != '+' && off[0] != '-')) return bad();
  for (size_t i = 1; i < 5; ++i)
    if (off[i] < '0' || off[i] > '9') return bad();
  std::string rfc = std::string(s.substr(0, sp1)) + "T" +
                    std::string(s.substr(sp1 + 1, sp2 - sp1 - 1)) + std::string(off.substr(0, 3)) +
                    ":" + std::string(off.substr(3));
  auto t = x509::Time::ParseRFC3339(rfc);
  if (!t.ok()) return bad();
  return *t;
}

}  // namespace

FieldParameters ParseParameters(std::string_view params) {
  FieldParameters p;
  for (auto part : SplitComma(params)) {
    if (part == "optional")
      p.optional = true;
    else if (part == "explicit") {
      p.explicit_ = true;
      if (!p.tag) p.tag = 0;
    } else if (part == "generalized")
      p.time_type = asn1::kTagGeneralizedTime;
    else if (part == "utc")
      p.time_type = asn1::kTagUTCTime;
    else if (part == "ia5")
      p.string_type = asn1::kTagIA5String;
    else if (part == "printable")
      p.string_type = asn1::kTagPrintableString;
    else if (part == "numeric")
      p.string_type = asn1::kTagNumericString;
    else if (part == "utf8")
      p.string_type = asn1::kTagUTF8String;
    else if (part.starts_with("default:")) {
      if (auto v = ParseDecimal(part.substr(8))) p.default_value = *v;
    } else if (part.starts_with("tag:")) {
      if (auto v = ParseDecimal(part.substr(4)); v && *v >= 0 && *v < (1 << 24))
        p.tag = static_cast<int>(*v);
    } else if (part == "set")
      p.set = true;
    else if (part == "application") {
      p.application = true;
      if (!p.tag) p.tag = 0;
    } else if (part == "private") {
      p.private_ = true;
      if (!p.tag) p.tag = 0;
    } else if (part == "omitempty")
      p.omit_empty = true;
  }
  return p;
}

base::Result<Bytes> MarshalWithParams(const ASN1Value& value, std::string_view params) {
  return Marshal(value, ParseParameters(params));
}

std::pair<std::string, std::string> parseFieldParameters(std::string_view params) {
  std::string kind;
  std::vector<std::string> rest;
  for (auto word : SplitComma(params)) {
    if (word.empty()) continue;
    if (word == "int" || word == "oid" || word == "raw" || word == "bool" || word == "boolean") {
      kind = std::string(word);
      continue;
    }
    if (word == "ia5" || word == "utf8" || word == "numeric" || word == "printable" ||
        word == "utc" || word == "generalized")
      kind = std::string(word);
    rest.emplace_back(word);
  }
  std::string joined;
  for (size_t i = 0; i < rest.size(); ++i) joined += (i ? "," : "") + rest[i];
  return {kind, joined};
}

base::Result<Bytes> marshalValue(std::string_view value, std::string_view params_text) {
  auto [kind, params] = parseFieldParameters(params_text);
  std::string v(value);
  if (kind == "int") {
    auto i = ParseDecimal(v);
    if (!i) return base::Errorf("invalid int value: %q is not a whole number", v);
    return MarshalWithParams(ASN1Value{*i}, params);
  }
  if (kind == "oid") {
    auto oid = parseObjectIdentifier(v);
    if (!oid.ok()) return base::Errorf("invalid oid value: %w", oid.error());
    return MarshalWithParams(ASN1Value{ASN1OID{*oid}}, params);
  }
  if (kind == "raw") return x509::Base64Decode(v);
  if (kind == "bool" || kind == "boolean") {
    bool b;
    if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True")
      b = true;
    else if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False")
      b = false;
    else
      return base::Errorf("invalid bool value: %q is not a boolean (use true or false)", v);
    return MarshalWithParams(ASN1Value{b}, params);
  }
  if (kind == "utf8") {
    if (!base::utf8::Valid(v)) return base::New("invalid utf8 value");
    return MarshalWithParams(ASN1Value{v}, params);
  }
  if (kind == "ia5") {
    if (!asn1::IsIA5(v)) return base::New("invalid ia5 value");
    return MarshalWithParams(ASN1Value{v}, params);
  }
  if (kind == "numeric") {
    if (!asn1::IsNumeric(v)) return base::New("invalid numeric value");
    return MarshalWithParams(ASN1Value{v}, params);
  }
  if (kind == "printable") {
    // "&" is not in the PrintableString alphabet: refusing it here keeps
    // the test and the encoder in agreement.
    if (!::klev::asn1::IsPrintableString(v, true, false))
      return base::New("invalid printable value");
    return MarshalWithParams(ASN1Value{v}, params);
  }
  if (kind == "utc" || kind == "generalized") {
    auto t = ParseTimeString(v);
    if (!t.ok()) {
      auto t2 = x509::Time::ParseRFC3339(v);
      if (!t2.ok()) return base::Errorf("invalid %s value: %w", kind, t.error());
      t = *t2;
    }
    return MarshalWithParams(ASN1Value{*t}, params);
  }
  // No kind: PrintableString, or UTF8String for "*" and "&".
  if (!::klev::asn1::IsPrintableString(v, true, true)) return base::New("invalid printable value");
  FieldParameters p = ParseParameters(params);
  if (v.find_first_of("*&") != std::string::npos)
    p.string_type = asn1::kTagUTF8String;
  else if (p.string_type == 0)
    p.string_type = asn1::kTagPrintableString;
  return Marshal(ASN1Value{v}, p);
}

}  // namespace klev::x509util
