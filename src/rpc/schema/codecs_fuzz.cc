// The schema's decoders on outside input: the wire form, the proto3 JSON
// form and the plain JSON and YAML records, read into the agent's
// configuration. The first byte picks the decoder; whatever decodes must
// encode again in every form without an exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/config.pb.h"
#include "rpc/schema/codec.h"
#include "rpc/schema/plain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  namespace schema = klev::schema;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  corvane::Configuration config;
  klev::base::Error err;
  switch (data[0] % 4) {
    case 0: err = schema::Unmarshal(text, &config); break;
    case 1: err = schema::UnmarshalJSON(text, &config); break;
    case 2: err = schema::UnmarshalPlainJSON(text, &config); break;
    default: err = schema::UnmarshalPlainYAML(text, &config); break;
  }
  if (err) return 0;
  (void)schema::Marshal(config);
  (void)schema::MarshalJSON(config);
  (void)schema::MarshalPlainJSON(config);
  (void)schema::MarshalPlainYAML(config);
  return 0;
}
