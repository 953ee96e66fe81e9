// Plain records: schema messages as general-purpose JSON and YAML encoders
// write and read them, rather than through the protobuf JSON mapping. One
// encoder, driven by message reflection, serves both forms; only the keys
// and the treatment of empty fields differ.
//
// JSON: the key is the field's schema name ("host_id", "crt_uri"), and a
// field is left out when it is empty or zero (for a field with explicit
// presence: when it is unset).
// YAML: the key is the field's lower-camel name ("hostId", "crtUri"), and
// every field is written; an absent message or unset optional is null.
//
// Values: numbers (an enum by its number), booleans and text as themselves,
// bytes as standard base64 text, messages (Timestamp and Duration too, with
// "seconds" and "nanos") as nested records, repeated fields as lists. A oneof
// member has no plain JSON key of its own: the oneof is one entry named after
// the oneof in upper camel case ("CertificateData"; lower-cased in YAML,
// "certificatedata"), whose value holds the set member under its upper-camel
// name in JSON ("X509Certificate") and its lower-camel name in YAML
// ("x509Certificate"), or is null when no member is set. Unknown fields are
// not part of a plain record.
//
// Reading takes the same forms. Keys that the message does not declare are
// ignored; in JSON a key that matches no field exactly may match one without
// regard to letter case. A value of the wrong kind is an error that names the
// field, and the message is left as far as it was read.
#pragma once

#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace klev::schema {

enum class PlainFormat { kJSON, kYAML };

// The message as a plain record tree, with the keys of the format.
nlohmann::ordered_json ToPlain(const google::protobuf::Message& message, PlainFormat format);
// Reads a plain record tree into message (merging into what it holds).
base::Error FromPlain(const nlohmann::ordered_json& record, PlainFormat format,
                      google::protobuf::Message* message);

// The plain JSON text of a message (compact).
std::string MarshalPlainJSON(const google::protobuf::Message& message);
// The plain YAML text of a message (block style).
std::string MarshalPlainYAML(const google::protobuf::Message& message);

// Reads plain JSON or YAML text into message (cleared first).
base::Error UnmarshalPlainJSON(std::string_view text, google::protobuf::Message* message);
base::Error UnmarshalPlainYAML(std::string_view text, google::protobuf::Message* message);

// Field and oneof names in the upper camel case of generated Go names: an
// underscore before a lower-case letter is dropped and that letter, the first
// letter and every letter after a digit are upper-cased ("x509_certificate" ->
// "X509Certificate").
std::string GoCamelCase(std::string_view name);

}  // namespace klev::schema
