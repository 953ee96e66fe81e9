// Templates from outside (the management service, the CA) parsed and run
// with the certificate templates' function map over a fixed data tree.
// Limits are smaller than the defaults so that one run stays short; inputs
// are at most 4 KiB.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/templatefuncs/templatefuncs.h"
#include "text/texttemplate/template.h"

namespace {

using klev::texttemplate::Limits;
using klev::texttemplate::Template;
using klev::texttemplate::Value;

const Value& Data() {
  static const Value data = *klev::texttemplate::ParseJSON(R"({
    "Subject": {"CommonName": "web.example.com", "Organization": ["Example"]},
    "SANs": [{"type": "dns", "value": "web.example.com"}, {"type": "ip", "value": "10.0.0.1"}],
    "Token": {"sub": "admin", "exp": 1709629623, "nested": {"list": [1, 2.5, "three", null, true]}},
    "Insecure": {"User": {"name": "x"}},
    "n": 9223372036854775807, "neg": -9223372036854775808, "f": 1e300, "empty": ""
  })");
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  static const auto funcs = klev::templatefuncs::GetFuncMap();
  Limits limits;
  limits.max_output = 64 << 10;
  limits.max_range_iterations = 2000;
  limits.max_value_size = 64 << 10;
  limits.max_depth = 20;
  auto t = Template::Parse("fuzz", std::string_view(reinterpret_cast<const char*>(data), size),
                           funcs, limits);
  if (!t.ok()) return 0;
  auto out = t->Execute(Data());
  if (out.ok() && out->size() > limits.max_output) __builtin_trap();
  return 0;
}
