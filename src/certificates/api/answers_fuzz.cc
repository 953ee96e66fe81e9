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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  namespace api = klev::api;
  // The client registers the kinds before it reads a list.
  static std::once_flag kinds;
  std::call_once(kinds, klev::provisioner::RegisterKinds);
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto rewrite = [&](auto& record) {
    if (!record.UnmarshalJSON(text)) (void)record.MarshalJSON();
  };
  switch (data[0] % 5) {
    case 0: {
      api::RootResponse r;
      rewrite(r);
      break;
    }
    case 1: {
      api::SignResponse r;
      rewrite(r);
      break;
    }
    case 2: {
      api::SSHSignResponse r;
      rewrite(r);
      break;
    }
    case 3: {
      api::ProvisionersResponse r;
      rewrite(r);
      break;
    }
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
