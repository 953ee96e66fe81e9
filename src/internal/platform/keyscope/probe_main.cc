// Prints the process's identity, and with "count DIR" the key files below
// DIR, one "key=value" line each, for tests that run it as other users.
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/platform/keyscope/keyscope.h"

using namespace klev;

int main(int argc, char** argv) {
  std::string out;
  auto line = [&](std::string_view key, std::string_view value) {
    out.append(key).append("=").append(value).append("\n");
  };
  auto id = keyscope::CurrentIdentity();
  line("username", id.Username);
  line("account", keyscope::AccountText(id.Username, id.UID));
  line("sid", id.SID);
  line("local_system", id.IsLocalSystem ? "true" : "false");
  line("elevated", id.IsElevated ? "true" : "false");
  if (argc > 2 && std::string_view(argv[1]) == "count") {
    auto n = keyscope::CountKeyFiles(argv[2]);
    line("count", std::to_string(n.count));
    line("known", n.known ? "true" : "false");
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}
