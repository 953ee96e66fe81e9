// Prints what the platform package resolves for this process, one
// "key=value" line each, for tests that run it as other users.
//
//   probe [create-run-dir]
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/platform/platform.h"

using namespace klev;

int main(int argc, char** argv) {
  std::string out;
  auto line = [&](std::string_view key, std::string_view value) {
    out.append(key).append("=").append(value).append("\n");
  };
  line("state", platform::StateDir());
  line("config", platform::ConfigDir());
  for (const auto& d : platform::LogDirs()) line("log", d);
  line("run", platform::RunDir());
  line("system", platform::IsSystemUser() ? "true" : "false");
  if (argc > 1 && std::string_view(argv[1]) == "create-run-dir") {
    base::Error err = platform::CreateRunDir();
    line("create", err ? err.Message() : "ok");
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}
