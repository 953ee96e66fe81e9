// Payload values of logged messages: a protobuf message becomes a group of
// its fields under their schema names, in schema order. Secret fields
// (marked for redaction, or named as tokens, passwords, secrets and keys)
// show a marker instead of their value, whatever asked for the payload.
#pragma once

#include <google/protobuf/message.h>

#include "slog/value.h"

namespace klev::grpcware {

inline constexpr const char* kRedacted = "[REDACTED]";

slog::Value PayloadValue(const google::protobuf::Message& msg);
bool IsSecretField(const google::protobuf::FieldDescriptor& field);

}  // namespace klev::grpcware
