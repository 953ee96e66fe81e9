// Turns log records into the wire messages of the log stream, and maps
// levels between the logging facility's numbers and the wire enum.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "memslog/memslog.pb.h"
#include "slog/record.h"
#include "slog/value.h"

namespace klev::convert {

// Below 0 DEBUG; 0 to 3 INFO; 4 to 7 WARN; 8 and above ERROR.
::memslog::Level Level(int64_t level);
// Below 0 → -4; 0 and 1 → 0; 2 → 4; 3 and above → 8.
int64_t ToSlogLevel(int64_t wire_level);

// The parts of a record that the wire form carries.
::memslog::Record Record(base::Time time, int64_t level, std::string_view message,
                         std::span<const slog::Attr> attrs);
::memslog::Record Record(const slog::Record& record);

// The attribute messages of a list of attributes, empty ones left out.
void FromSlogAttrs(std::span<const slog::Attr> attrs,
                   google::protobuf::RepeatedPtrField<::memslog::Attribute>* out);
// The value message of a value; nothing for the empty (null) value.
std::optional<::memslog::AnyValue> ValueFromSlogValue(const slog::Value& value);

// Back from the wire form: each kind the wire keeps comes back as that
// kind; byte strings and lists, which the facility holds as objects, come
// back as their text. A missing value is the empty value.
slog::Value SlogValueFromValue(const ::memslog::AnyValue& value);
std::vector<slog::Attr> SlogAttrs(const google::protobuf::RepeatedPtrField<::memslog::Attribute>& in);
base::Time FromTimestamp(const google::protobuf::Timestamp& ts);

}  // namespace klev::convert
