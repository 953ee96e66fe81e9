// The CA's answers as the CA client reads them: the root, sign (and renew),
// SSH sign and provisioner-list responses and the error body. The first
// byte picks the decoder; a record that reads must write again.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "certificates/api/api.h"
#include "certificates/authority/provisioner/kinds.h"
#include "certificates/errs/errors.h"

namespace {

// Reads a record and, when it reads, writes it again.
template <class Record>
void ReadAndWrite(std::string_view text) {
  Record r;
  if (!r.UnmarshalJSON(text)) (void)r.MarshalJSON();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  namespace api = klev::api;
  // The client registers the kinds before it reads a list.
  static std::once_flag kinds;
  std::call_once(kinds, klev::provisioner::RegisterKinds);
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      ReadAndWrite<api::RootResponse>(text);
      break;
    case 1:
      ReadAndWrite<api::SignResponse>(text);
      break;
    case 2:
      ReadAndWrite<api::SSHSignResponse>(text);
      break;
    case 3:
      ReadAndWrite<api::ProvisionersResponse>(text);
      break;
    default: {
      klev::errs::Error e;
      if (!e.UnmarshalJSON(text)) {
        (void)e.MarshalJSON();
        (void)e.Message();
      }
      break;
    }
  }
  return 0;
}
