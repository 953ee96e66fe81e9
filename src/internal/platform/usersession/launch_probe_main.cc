// Launches one helper as a user and prints its pid, then waits to be
// killed; the tests check that the helper dies with it.
//
//   launch_probe <helper-executable> <uid>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "internal/platform/usersession/usersession.h"

int main(int argc, char** argv) {
  using namespace klev::usersession;
  if (argc != 3) return 2;
  LaunchOptions opts;
  opts.Executable = argv[1];
  opts.Sessions = std::make_shared<StaticSessions>(std::vector<SessionRecord>{
      {"p1", static_cast<uid_t>(std::atoi(argv[2])), "user", "active", true}});
  auto helper = Launch(klev::base::Background(), "p1", opts);
  if (!helper.ok()) {
    std::fprintf(stderr, "%s\n", helper.error().Message().c_str());
    return 1;
  }
  std::printf("%d\n", (*helper)->Pid());
  std::fflush(stdout);
  while (true) ::pause();
}
