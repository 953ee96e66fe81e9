// The wire and JSON forms of schema messages with the system's errors.
//
// JSON is the proto3 JSON mapping: lower-camel keys ("hostId"), enums by
// name (an undeclared number as the number), 64-bit integers as text, bytes
// as base64, Timestamps as RFC 3339 text, Durations as seconds with an "s";
// fields at their zero value are left out unless they have explicit presence
// (a proto3 optional set to zero is written). Reading refuses keys that the
// message does not declare.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace klev::schema {

// The binary wire form; unknown fields are written back as they came.
std::string Marshal(const google::protobuf::Message& message);
// Reads the binary wire form into message (cleared first); unknown fields
// are kept. On an error the message is left empty.
base::Error Unmarshal(std::string_view data, google::protobuf::Message* message);

// The proto3 JSON form, compact, or with two-space indentation.
base::Result<std::string> MarshalJSON(const google::protobuf::Message& message,
                                      bool indent = false);
// Reads the proto3 JSON form into message (cleared first); on an error the
// message is left empty.
base::Error UnmarshalJSON(std::string_view json, google::protobuf::Message* message);

}  // namespace klev::schema
