// Prints what ResolveTPMDevice and SwtpmSocketPaths give in this process's
// environment, as "key=value" lines, for the tests that set the run folder
// and the platform TPM before the process starts.
#include <cstdio>
#include <string>

#include "internal/platform/keymanager.h"

int main(int argc, char** argv) {
  std::string requested = argc > 1 ? argv[1] : "";
  auto [device, kind] = klev::platform::ResolveTPMDevice(requested);
  std::printf("device=%s\nkind=%u\n", device.c_str(), static_cast<unsigned>(kind));
  for (const std::string& p : klev::platform::SwtpmSocketPaths()) std::printf("candidate=%s\n", p.c_str());
  return 0;
}
