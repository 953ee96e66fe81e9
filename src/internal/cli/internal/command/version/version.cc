/*
 * Builds the version text and writes it to the command's output, choosing the decorated form from
 * the environment's LANG.
 */
#include "internal/cli/internal/command/version/version.h"

#include <cstdlib>
#include <string_view>

#include "base/format.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/internal/command/toolkit.h"

namespace klev::version {

std::string Text(const std::string& name, bool utf8) {
  namespace bi = buildinfo;
  // The escaped bytes are the rocket in UTF-8. The second line's three spaces match the rocket,
  // usually two columns wide, and the space after it.
  if (utf8)
    return base::Sprintf("\xF0\x9F\x9A\x80 %s/%s (%s/%s)\n   Release Date: %s\n", name,
                         bi::Version(), bi::kOS, bi::kArch, bi::HumanReleasedAt());
  return base::Sprintf("%s/%s (%s/%s)\nRelease Date: %s\n", name, bi::Version(), bi::kOS,
                       bi::kArch, bi::HumanReleasedAt());
}

std::unique_ptr<command::Command> New() {
  return command::New(
      "version", "Print the current version", "Prints the current version.",
      command::WrapRunner(
          [](command::Command& cmd, const std::vector<std::string>&) {
            // The match is case-sensitive: "en_US.UTF-8" gives the rocket, while "en_US.utf8" or
            // an unset LANG gives plain text.
            const char* lang = std::getenv("LANG");
            bool utf8 = lang && std::string_view(lang).find("UTF-8") != std::string_view::npos;
            // The command cannot fail: a closed output loses the text, nothing more.
            (void)command::WriteOut(cmd, Text(cmd.Root().Name(), utf8));
            return base::Error();
          },
          {command::Trace}));
}

}  // namespace klev::version
