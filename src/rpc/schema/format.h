// Text forms of schema types for base::Sprintf and base::ToString: an enum
// prints its name, or its number when the schema does not declare it; a
// message prints in the protobuf runtime's compact one-line text format.
//
//   base::Sprintf("unhandled reload method: %q", method)  // "\"AUTOMATIC\"", "\"1\""
//
// The overloads live in the schema's own namespaces, where the formatter
// finds them next to the types.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <type_traits>

#include "base/format.h"
#include "rpc/schema/enum.h"

namespace klev::schema {

template <class M>
concept ProtoMessage = std::is_base_of_v<google::protobuf::Message, M>;

void FormatEnum(std::string& out, const base::FormatSpec& spec,
                const google::protobuf::EnumDescriptor* type, int number);
void FormatMessage(std::string& out, const base::FormatSpec& spec,
                   const google::protobuf::Message& message);

}  // namespace klev::schema

#define KLEV_SCHEMA_ENUM_FORMATTER                                                       \
  template <::klev::schema::ProtoEnum E>                                                 \
  void FormatValue(std::string& out, const ::klev::base::FormatSpec& spec, const E& v) { \
    ::klev::schema::FormatEnum(out, spec, ::google::protobuf::GetEnumDescriptor<E>(),    \
                               static_cast<int>(v));                                     \
  }
#define KLEV_SCHEMA_FORMATTERS                                                           \
  KLEV_SCHEMA_ENUM_FORMATTER                                                             \
  template <::klev::schema::ProtoMessage M>                                              \
  void FormatValue(std::string& out, const ::klev::base::FormatSpec& spec, const M& m) { \
    ::klev::schema::FormatMessage(out, spec, m);                                         \
  }

namespace corvane {
KLEV_SCHEMA_FORMATTERS
}  // namespace corvane
// The CA management messages carry keys and secrets: only their enums
// print, and a corvanet message handed to the formatter does not compile.
namespace corvanet {
KLEV_SCHEMA_ENUM_FORMATTER
}  // namespace corvanet
namespace inventory {
KLEV_SCHEMA_FORMATTERS
}  // namespace inventory
namespace memslog {
KLEV_SCHEMA_FORMATTERS
}  // namespace memslog
namespace pagination {
KLEV_SCHEMA_FORMATTERS
}  // namespace pagination

#undef KLEV_SCHEMA_FORMATTERS
#undef KLEV_SCHEMA_ENUM_FORMATTER
