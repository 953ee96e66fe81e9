/*
 * Integer verbs print an enum's number and any other verb its text, so for an undeclared 1 %d
 * gives 1 and %q gives "1"; messages are flattened to one line and formatted as strings.
 */
#include "rpc/schema/format.h"

namespace klev::schema {

void FormatEnum(std::string& out, const base::FormatSpec& spec,
                const google::protobuf::EnumDescriptor* type, int number) {
  switch (spec.verb) {
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b':
      base::fmtimpl::FormatSigned(out, spec, number, "int32");
      return;
    default:
      base::fmtimpl::FormatString(out, spec, EnumString(type, number));
  }
}

void FormatMessage(std::string& out, const base::FormatSpec& spec,
                   const google::protobuf::Message& message) {
  base::fmtimpl::FormatString(out, spec, message.ShortDebugString());
}

}  // namespace klev::schema
