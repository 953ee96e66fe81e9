// Colours for human-readable reports: four colour functions when the
// stream is a terminal that says it shows many colours, none otherwise.
//
//   auto c = colorize::ForWriter(stdout);
//   std::string text = c.red ? c.red("FAIL") : "FAIL";
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "slog/writer.h"

namespace klev::colorize {

// Text in a colour: the colour's start, the text and the reset sequence;
// the empty text stays empty.
using ColorFunc = std::function<std::string(std::string_view)>;

struct Colors {
  ColorFunc bold;   // bold, default colour (0;1;39)
  ColorFunc red;    // bold red (0;1;31)
  ColorFunc green;  // green (0;32)
  ColorFunc grey;   // bright black (0;90)

  explicit operator bool() const { return static_cast<bool>(bold); }
};

// Colours are allowed only when the stream is a terminal, TERM or COLORTERM
// holds "256", "24bit" or "truecolor", NO_COLOR is unset or empty and
// CLICOLOR is not "0"; otherwise all four are missing.
Colors ForWriter(int fd);
Colors ForWriter(std::FILE* stream);
Colors ForWriter(const slog::Writer& writer);

}  // namespace klev::colorize
