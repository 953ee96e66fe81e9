// The klev-agent executable.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/format.h"
#include "internal/buildinfo/buildinfo.h"

namespace {

// "klev-agent/<version> (<os>/<arch>)" and the release date, in one write.
int Version() {
  namespace bi = klev::buildinfo;
  const char* lang = std::getenv("LANG");
  bool utf8 = lang && std::string_view(lang).find("UTF-8") != std::string_view::npos;
  std::string out =
      utf8 ? klev::base::Sprintf("\xF0\x9F\x9A\x80 %s/%s (%s/%s)\n   Release Date: %s\n",
                                 "klev-agent", bi::Version(), bi::kOS, bi::kArch,
                                 bi::HumanReleasedAt())
           : klev::base::Sprintf("%s/%s (%s/%s)\nRelease Date: %s\n", "klev-agent", bi::Version(),
                                 bi::kOS, bi::kArch, bi::HumanReleasedAt());
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int Usage() {
  std::fputs(
      "Usage:\n  klev-agent [command]\n\nAvailable Commands:\n  version     Print the version\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string_view command = argv[1];
  if (command == "version") return Version();
  std::fputs(klev::base::Sprintf("Error: unknown command %q for \"klev-agent\"\n", command).c_str(),
             stderr);
  return 2;
}
