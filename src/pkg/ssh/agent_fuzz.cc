// The agent protocol from a local client: each input is a sequence of
// requests (a two-byte big-endian length and the request's bytes) served
// by one keyring, so that lock, remove and sign follow one another.
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/keyutil/keyutil.h"
#include "pkg/ssh/agent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  namespace ssh = klev::ssh;
  static auto key = *klev::keyutil::GenerateSigner("EC", "P-256", 0);
  ssh::Keyring keyring;
  (void)keyring.Add({.PrivateKey = key, .Comment = "fuzz"});
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 2) {
    size_t n = (size_t{in[0]} << 8) | in[1];
    in = in.subspan(2);
    if (n > in.size()) n = in.size();
    (void)ssh::HandleRequest(keyring, in.first(n));
    in = in.subspan(n);
  }
  return 0;
}
