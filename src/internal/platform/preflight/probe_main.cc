// Prints the preflight results of this process's environment, one line per
// result: "result", name, description and error (line breaks as "\n"),
// separated by tabs.
#include <cstdio>
#include <string>

#include "internal/platform/preflight/preflight.h"

int main(int argc, char** argv) {
  std::vector<klev::preflight::Option> opts;
  if (argc > 1) opts.push_back(klev::preflight::WithTPMDevice(argv[1]));
  for (const auto& r : klev::preflight::Check(klev::base::Background(), opts)) {
    std::string err = r.Error() ? r.Error().Message() : "";
    std::string escaped;
    for (char c : err) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    std::printf("result\t%s\t%s\t%s\n", r.Name().c_str(), r.Description().c_str(), escaped.c_str());
  }
  return 0;
}
