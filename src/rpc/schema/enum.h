// Text forms and tables of the schema's enums.
//
// Enums are open: a number that the schema does not declare is carried and
// encoded unchanged, and prints as its decimal digits ("7", "-3") where a
// declared number prints as its name.
//
//   schema::EnumString(corvane::AUTOMATIC)                    // "AUTOMATIC"
//   schema::EnumString(static_cast<corvane::ReloadMethod>(1)) // "1"
//   schema::IsDeclared(endpoint.reload_info().method())
//
// base::Sprintf prints them the same way once "rpc/schema/format.h" is
// included.
#pragma once

#include <google/protobuf/generated_enum_reflection.h>

#include <map>
#include <string>

namespace klev::schema {

template <class E>
concept ProtoEnum = google::protobuf::is_proto_enum<E>::value;

// The value's name when the number is declared, else the number in decimal.
std::string EnumString(const google::protobuf::EnumDescriptor* type, int number);

template <ProtoEnum E>
std::string EnumString(E value) {
  return EnumString(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// Number to name, holding exactly the declared values. Built once per enum
// type and read-only afterwards; safe to use from any thread.
const std::map<int, std::string>& EnumNames(const google::protobuf::EnumDescriptor* type);
// Name to number, holding exactly the declared values.
const std::map<std::string, int, std::less<>>& EnumValues(
    const google::protobuf::EnumDescriptor* type);

template <ProtoEnum E>
const std::map<int, std::string>& EnumNames() {
  return EnumNames(google::protobuf::GetEnumDescriptor<E>());
}

template <ProtoEnum E>
const std::map<std::string, int, std::less<>>& EnumValues() {
  return EnumValues(google::protobuf::GetEnumDescriptor<E>());
}

// Whether the schema declares the number.
template <ProtoEnum E>
bool IsDeclared(E value) {
  return EnumNames<E>().contains(static_cast<int>(value));
}

}  // namespace klev::schema
