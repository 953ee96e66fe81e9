// Interactive prompts of the CLI library and their start-up settings.
//
// Prompts read keystrokes from the terminal ("/dev/tty", so they work while
// standard input is redirected) with the terminal's echo and line editing
// off, and draw on standard error through a writer that drops lone bell
// bytes. Secrets are never drawn: the prompt shows nothing while they are
// typed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace klev::cliutils::ui {

// ESC "[" code "m", the glyph, ESC "[0m".
std::string Styled(int code, std::string_view glyph);

// Icons.
std::string IconInitial();  // "?" in blue (34)
std::string IconGood();     // "✔" in green (32)
std::string IconWarn();     // "⚠" in yellow (33)
std::string IconBad();      // "✗" in red (31)
std::string IconSelect();   // "▸" in bold (1)

// Keys.
inline constexpr char kKeyEnter = 13;
inline constexpr char kKeyBackspace = 127;
inline constexpr char kKeyPrev = 16;     // Ctrl-P
inline constexpr char kKeyNext = 14;     // Ctrl-N
inline constexpr char kKeyBackward = 2;  // Ctrl-B
inline constexpr char kKeyForward = 6;   // Ctrl-F
inline constexpr std::string_view kKeyPrevDisplay = "↑";
inline constexpr std::string_view kKeyNextDisplay = "↓";
inline constexpr std::string_view kKeyBackwardDisplay = "←";
inline constexpr std::string_view kKeyForwardDisplay = "→";

inline const base::Error ErrInterrupt = base::New("^C");
inline const base::Error ErrEOF = base::New("^D");

// A writer that drops every write made of exactly one bell byte (7),
// reporting 0 bytes written and no error. Closing it closes the descriptor.
class BellSkipper {
 public:
  explicit BellSkipper(int fd = 2) : fd_(fd) {}
  base::Result<size_t> Write(std::string_view data);
  base::Error Close();

 private:
  int fd_;
};

// Records the terminal modes of standard input and output, for
// RestoreConsoleModes (at exit, or after a crash inside a prompt).
void Init();
void RestoreConsoleModes();

struct PromptOptions {
  // The terminal the keystrokes come from.
  std::string tty_path = "/dev/tty";
  // Where the prompt is drawn; standard error when negative.
  int output_fd = -1;
  // Taken when the answer is empty; shown in brackets.
  std::string default_value;
  // Checks an answer; an error is shown and the prompt goes on.
  std::function<base::Error(std::string_view)> validate;
};

// Asks for a line of text.
base::Result<std::string> Prompt(std::string_view label, const PromptOptions& options = {});
// Asks for a secret, which is neither echoed nor drawn.
base::Result<base::SecretBytes> PromptPassword(std::string_view label,
                                               const PromptOptions& options = {});

}  // namespace klev::cliutils::ui
