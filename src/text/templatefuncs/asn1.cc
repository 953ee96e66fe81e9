// DER encoding of template values: the values mapped onto the one value
// encoder (crypto/x509/asn1value.h), times in their own zone.
#include "crypto/x509/asn1.h"
#include "crypto/x509/asn1value.h"
#include "text/templatefuncs/internal.h"

namespace klev::templatefuncs {

namespace asn1 = x509::asn1;

namespace {

using texttemplate::Kind;

// A value the encoder has no mapping for fails when the encoder reaches it.
asn1::Value Unencodable(base::Error err) {
  return asn1::Value::Of(asn1::Unencodable{std::move(err)});
}

asn1::Value ToASN1(const Value& v) {
  if (v.IsNull()) return Unencodable(base::New("asn1: cannot marshal nil value"));
  switch (v.kind()) {
    case Kind::kBool:
      return asn1::Value::Of<bool>(v.AsBool());
    case Kind::kInt:
      return asn1::Value::Of<int64_t>(v.AsInt());
    case Kind::kString:
      return asn1::Value::Of<std::string>(v.AsString());
    case Kind::kBytes:
      return asn1::Value::Of<asn1::Bytes>(v.AsBytes());
    case Kind::kList: {
      asn1::List items;
      for (const auto& e : v.AsList()) items.push_back(ToASN1(e));
      return asn1::Value::Of(std::move(items));
    }
    case Kind::kTime: {
      const auto& t = v.AsTime();
      return asn1::Value::Of(asn1::CivilTime::Of(texttemplate::ToCivil(t), t.offset, t.IsZero()));
    }
    default:
      return Unencodable(base::New("asn1: a " + v.TypeName() + " value has no ASN.1 encoding"));
  }
}

}  // namespace

base::Result<std::string> ASN1Marshal(const Value& v, std::string_view params) {
  KLEV_ASSIGN_OR_RETURN(asn1::Bytes der,
                        asn1::Marshal(ToASN1(v), asn1::ParseFieldParameters(params)));
  return std::string(der.begin(), der.end());
}

std::string DERWrap(uint8_t tag, std::string_view contents) {
  asn1::Bytes header = asn1::Header(tag >> 6, (tag & 0x20) != 0, tag & 0x1f, contents.size());
  std::string out(header.begin(), header.end());
  out.append(contents);
  return out;
}

}  // namespace klev::templatefuncs
