/*
 * Turns a text value and a comma-separated parameter string into encoded bytes.
 * parseFieldParameters first splits off a kind word; marshalValue then checks or parses the text
 * by that kind, wraps it in an asn1::Value and hands it to Encode with the remaining words. Text
 * without a kind is encoded as a string whose type follows from its characters. The raw kind
 * leaves this path early and returns its decoded Base64 bytes unwrapped. No state is kept between
 * calls, and input that does not fit its kind comes back as an error result.
 */
#include "crypto/x509util/asn1.h"

#include <cstdlib>

#include "base/format.h"
#include "base/utf8.h"
#include "crypto/internal/utils/asn1/asn1.h"
#include "crypto/x509/asn1value.h"
#include "crypto/x509/base64.h"
#include "crypto/x509/bigint.h"
#include "crypto/x509/timestamp.h"
#include "crypto/x509util/types.h"

namespace klev::x509util {

namespace asn1 = x509::asn1;

namespace {

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and empty input gives one empty piece, so
// the caller has to skip them. The pieces point into s and are valid only while its text lives.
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

// "2024-05-01 10:00:00.5 +0200 CEST".
base::Result<x509::Time> ParseTimeString(std::string_view s) {
  auto bad = [&]() {
    return base::Errorf(
        "parsing time %q: expected a date, a time, a zone offset and a zone name, such as "
        "\"2024-05-01 10:00:00.5 +0200 CEST\"",
        s);
  };
  size_t sp1 = s.find(' ');
  if (sp1 == std::string_view::npos) return bad();
  size_t sp2 = s.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return bad();
  size_t sp3 = s.find(' ', sp2 + 1);
  if (sp3 == std::string_view::npos) return bad();
  // The zone name must be present as a single word, but it is not used further: the numeric offset
  // alone fixes the instant.
  std::string_view zone = s.substr(sp3 + 1);
  if (zone.empty() || zone.find(' ') != std::string_view::npos) return bad();
  std::string_view off = s.substr(sp2 + 1, sp3 - sp2 - 1);
  if (off.size() != 5 || (off[0] != '+' && off[0] != '-')) return bad();
  for (size_t i = 1; i < 5; ++i)
    if (off[i] < '0' || off[i] > '9') return bad();
  // In "2024-05-01 10:00:00.5 +0200 CEST" the spaces are at 10, 21 and 27, so off is "+0200" and
  // the text becomes "2024-05-01T10:00:00.5+02:00". The date and time parts are left for
  // ParseRFC3339 to check.
  std::string rfc = std::string(s.substr(0, sp1)) + "T" +
                    std::string(s.substr(sp1 + 1, sp2 - sp1 - 1)) + std::string(off.substr(0, 3)) +
                    ":" + std::string(off.substr(3));
  auto t = x509::Time::ParseRFC3339(rfc);
  if (!t.ok()) return bad();
  return *t;
}

// The text encoder's mapping: an explicit PrintableString may hold "*",
// for wildcard names.
base::Result<Bytes> Encode(asn1::Value value, const asn1::FieldParameters& p) {
  return asn1::Marshal(value, p, {.printable_wildcards = true});
}

// For kinds whose words need no change. The branch without a kind calls the other overload,
// because it sets the string type after parsing.
base::Result<Bytes> Encode(asn1::Value value, std::string_view params) {
  return Encode(std::move(value), asn1::ParseFieldParameters(params));
}

// A parsed time is written in UTC, with "Z".
asn1::Value TimeValue(const x509::Time& t) {
  return asn1::Value::Of(asn1::CivilTime::Of(t.ToCivil(), 0, t.IsZero()));
}

}  // namespace

// "int,explicit,tag:2" gives {"int", "explicit,tag:2"}, while "utf8,optional" gives {"utf8",
// "utf8,optional"}. Empty words are dropped, and when several kind words occur the last one wins.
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
    return Encode(asn1::Value::Of<int64_t>(*i), params);
  }
  if (kind == "oid") {
    auto oid = parseObjectIdentifier(v);
    if (!oid.ok()) return base::Errorf("invalid oid value: %w", oid.error());
    return Encode(asn1::Value::Of(asn1::OID{std::vector<int64_t>(oid->begin(), oid->end())}),
                  params);
  }
  // The bytes are taken as a finished encoding, so the remaining parameter words have no effect on
  // this kind.
  if (kind == "raw") return x509::Base64Decode(v);
  if (kind == "bool" || kind == "boolean") {
    bool b;
    if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True")
      b = true;
    else if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False")
      b = false;
    else
      return base::Errorf("invalid bool value: %q is not a boolean (use true or false)", v);
    return Encode(asn1::Value::Of<bool>(b), params);
  }
  if (kind == "utf8") {
    if (!base::utf8::Valid(v)) return base::New("invalid utf8 value");
    return Encode(asn1::Value::Of<std::string>(v), params);
  }
  if (kind == "ia5") {
    if (!asn1::IsIA5(v)) return base::New("invalid ia5 value");
    return Encode(asn1::Value::Of<std::string>(v), params);
  }
  if (kind == "numeric") {
    if (!asn1::IsNumeric(v)) return base::New("invalid numeric value");
    return Encode(asn1::Value::Of<std::string>(v), params);
  }
  if (kind == "printable") {
    // "&" is not in the PrintableString alphabet: refusing it here keeps
    // the test and the encoder in agreement.
    if (!::klev::asn1::IsPrintableString(v, true, false))
      return base::New("invalid printable value");
    return Encode(asn1::Value::Of<std::string>(v), params);
  }
  if (kind == "utc" || kind == "generalized") {
    // The form with spaces is tried first and RFC 3339 second. If both fail, the first error is
    // reported, since it spells out the expected form.
    auto t = ParseTimeString(v);
    if (!t.ok()) {
      auto t2 = x509::Time::ParseRFC3339(v);
      if (!t2.ok()) return base::Errorf("invalid %s value: %w", kind, t.error());
      t = *t2;
    }
    return Encode(TimeValue(*t), params);
  }
  // No kind: PrintableString, or UTF8String for "*" and "&".
  if (!::klev::asn1::IsPrintableString(v, true, true)) return base::New("invalid printable value");
  // "*.example.com" becomes a UTF8String whatever the parameters say; "example.com" becomes a
  // PrintableString unless the parameters already chose a string type.
  asn1::FieldParameters p = asn1::ParseFieldParameters(params);
  if (v.find_first_of("*&") != std::string::npos)
    p.string_type = asn1::kTagUTF8String;
  else if (p.string_type == 0)
    p.string_type = asn1::kTagPrintableString;
  return Encode(asn1::Value::Of<std::string>(v), p);
}

}  // namespace klev::x509util
