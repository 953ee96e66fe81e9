// The klev-agent executable.
#include <cstdio>
#include <string_view>

#include "base/format.h"

namespace {

constexpr std::string_view kVersion = KLEV_VERSION;

int Usage() {
  std::fputs("Usage:\n  klev-agent [command]\n\nAvailable Commands:\n  version     Print the version\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string_view command = argv[1];
  if (command == "version") {
    std::fputs(klev::base::Sprintf("klev-agent %s\n", kVersion).c_str(), stdout);
    return 0;
  }
  std::fputs(klev::base::Sprintf("Error: unknown command %q for \"klev-agent\"\n", command).c_str(),
             stderr);
  return 2;
}
