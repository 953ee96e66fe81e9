// Parses the start flag set from its own command line, then prints its
// /proc/self/cmdline (arguments separated by blanks) and what it read.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "internal/flags/flags.h"

int main(int argc, char** argv) {
  using namespace klev;
  flags::Start start;
  command::Command cmd("start", "", "", [&](command::Command& c, const auto&) {
    start.Read(c);
    return base::Error();
  });
  if (auto err = start.RegisterTo(cmd)) return 2;
  if (auto err = cmd.Execute(base::Background(), argc, argv)) {
    std::printf("error=%s\n", err.Message().c_str());
    return 1;
  }
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto& ch : line)
    if (ch == '\0') ch = ' ';
  std::printf("cmdline=%s\ntoken=%s\npassword=%s\nidentity=%s\nkms=%s\n", line.c_str(),
              start.Token.c_str(), start.Password.c_str(), start.IdentityToken.c_str(),
              start.KMS.c_str());
  return 0;
}
