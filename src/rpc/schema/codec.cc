/*
 * Converts protobuf messages to and from wire bytes and JSON. Both decoders replace the target's
 * contents and leave it empty on failure, with the message type named in the error.
 */
#include "rpc/schema/codec.h"

#include <google/protobuf/util/json_util.h>

#include <climits>

#include "base/format.h"

namespace klev::schema {

std::string Marshal(const google::protobuf::Message& message) {
  return message.SerializeAsString();
}

base::Error Unmarshal(std::string_view data, google::protobuf::Message* message) {
  message->Clear();
  // ParseFromArray takes an int length, so a larger size is refused before the cast could change
  // its value. The check must stay on the left of the ||.
  if (data.size() > size_t(INT_MAX) ||
      !message->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    // Nothing half-read stays behind for a caller that misses the error.
    message->Clear();
    return base::Errorf("failed decoding %s: invalid wire-format data", message->GetTypeName());
  }
  return nullptr;
}

base::Result<std::string> MarshalJSON(const google::protobuf::Message& message, bool indent) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = indent;
  std::string out;
  auto status = google::protobuf::util::MessageToJsonString(message, &out, options);
  if (!status.ok())
    return base::Errorf("failed encoding %s as JSON: %s", message.GetTypeName(),
                        std::string(status.message()));
  return out;
}

base::Error UnmarshalJSON(std::string_view json, google::protobuf::Message* message) {
  message->Clear();
  google::protobuf::util::JsonParseOptions options;
  // The default options reject unknown fields, so a misspelled name is an error here.
  auto status = google::protobuf::util::JsonStringToMessage(json, message, options);
  if (!status.ok()) {
    message->Clear();
    return base::Errorf("failed decoding %s from JSON: %s", message->GetTypeName(),
                        std::string(status.message()));
  }
  return nullptr;
}

}  // namespace klev::schema
