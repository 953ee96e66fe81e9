/*
 * Asks questions on a terminal and handles the editing of the answer. Prompt and PromptPassword
 * share ReadAnswer, which opens a Tty in raw mode, feeds keys into a LineBuffer and redraws the
 * prompt line through a BellSkipper until Enter, Ctrl-C, Ctrl-D or an error ends it. The Tty puts
 * the saved modes back when it goes out of scope, so the returns in ReadAnswer need no clean-up of
 * their own. Init and RestoreConsoleModes work apart from this, on descriptors 0 and 1.
 */
#include "cli-utils/ui/ui.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/file.h"
#include "base/format.h"

namespace klev::cliutils::ui {

std::string Styled(int code, std::string_view glyph) {
  return "\x1b[" + std::to_string(code) + "m" + std::string(glyph) + "\x1b[0m";
}

std::string IconInitial() { return Styled(34, "?"); }
std::string IconGood() { return Styled(32, "✔"); }
std::string IconWarn() { return Styled(33, "⚠"); }
std::string IconBad() { return Styled(31, "✗"); }
std::string IconSelect() { return Styled(1, "▸"); }

base::Result<size_t> BellSkipper::Write(std::string_view data) {
  if (data.size() == 1 && data[0] == '\a') return size_t{0};
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from done until all of it is out.
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathErr("write", "/dev/fd/" + std::to_string(fd_), errno);
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

base::Error BellSkipper::Close() {
  if (::close(fd_) != 0) return base::PathErr("close", "/dev/fd/" + std::to_string(fd_), errno);
  return {};
}

namespace {

// Each value stays empty when its descriptor was not a terminal at Init, and then nothing is
// restored for it.
struct ConsoleModes {
  std::mutex mu;
  std::optional<termios> in, out;
};

ConsoleModes& Modes() {
  static ConsoleModes modes;
  return modes;
}

// The terminal in raw input mode for the life of the object.
class Tty {
 public:
  static base::Result<std::unique_ptr<Tty>> Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return base::PathErr("open", path, errno);
    // From here the object owns fd, so the error returns below close it; raw_ is still false, so
    // they do not touch the modes.
    auto tty = std::unique_ptr<Tty>(new Tty(fd));
    if (tcgetattr(fd, &tty->saved_) != 0) return base::PathErr("tcgetattr", path, errno);
    termios raw = tty->saved_;
    // Keystrokes one at a time, nothing echoed, Ctrl-C read as a key; output
    // processing stays on so that the terminal's own newlines still work.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
    // Without ICRNL the Enter key arrives as 13 (kKeyEnter) rather than as a newline, and without
    // IXON Ctrl-S and Ctrl-Q no longer pause the output.
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IXON);
    // read blocks until one byte is there, with no timeout, so Read can take a result of 0 as the
    // end of input.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSAFLUSH throws away unread input, so keys typed before the prompt took the terminal do not
    // end up in the answer.
    if (tcsetattr(fd, TCSAFLUSH, &raw) != 0) return base::PathErr("tcsetattr", path, errno);
    tty->raw_ = true;
    return tty;
  }
  ~Tty() {
    if (raw_) tcsetattr(fd_, TCSANOW, &saved_);
    ::close(fd_);
  }
  Tty(const Tty&) = delete;
  Tty& operator=(const Tty&) = delete;

  // One byte; ErrEOF at the end of input.
  base::Result<unsigned char> Read() {
    unsigned char c;
    while (true) {
      ssize_t n = ::read(fd_, &c, 1);
      if (n == 1) return c;
      if (n == 0) return ErrEOF;
      if (errno != EINTR) return base::ErrnoErr(errno);
    }
  }

 private:
  explicit Tty(int fd) : fd_(fd) {}
  int fd_;
  termios saved_{};
  bool raw_ = false;
};

// What has been typed so far; grows without leaving copies behind.
class LineBuffer {
 public:
  LineBuffer() : buf_(128) {}
  void Push(unsigned char c) {
    if (len_ == buf_.size()) {
      base::SecretBytes bigger(buf_.size() * 2);
      std::memcpy(bigger.data(), buf_.data(), len_);
      buf_ = std::move(bigger);
    }
    buf_[len_++] = c;
  }
  // Drops the last character (all bytes of a UTF-8 sequence).
  void Erase() {
    while (len_ > 0 && (buf_[len_ - 1] & 0xC0) == 0x80) buf_[--len_] = 0;
    // For "é" (C3 A9) the loop above clears the continuation byte A9 and this line clears the lead
    // byte C3.
    if (len_ > 0) buf_[--len_] = 0;
  }
  std::string_view view() const { return buf_.view().substr(0, len_); }
  size_t size() const { return len_; }
  base::SecretBytes Take() {
    base::SecretBytes out(view());
    buf_ = base::SecretBytes(128);
    len_ = 0;
    return out;
  }

 private:
  base::SecretBytes buf_;
  size_t len_ = 0;
};

base::Error Draw(BellSkipper& out, std::string_view text) {
  auto n = out.Write(text);
  return n.ok() ? base::Error() : n.error();
}

// Reads one answer into line; the prompt line is redrawn on every key.
base::Error ReadAnswer(std::string_view label, const PromptOptions& options, bool secret,
                       LineBuffer& line) {
  KLEV_ASSIGN_OR_RETURN(auto tty, Tty::Open(options.tty_path));
  BellSkipper out(options.output_fd >= 0 ? options.output_fd : 2);
  std::string shown_label(label);
  if (!secret && !options.default_value.empty()) shown_label += " [" + options.default_value + "]";
  // Returns to the first column, clears to the end of the line and writes everything afresh, so an
  // erased character needs no drawing code of its own.
  auto redraw = [&](const std::string& icon) {
    std::string text = "\r\x1b[K" + icon + " " + shown_label + ": ";
    if (!secret) text += line.view();
    return Draw(out, text);
  };

  KLEV_TRY(redraw(IconInitial()));
  while (true) {
    auto key = tty->Read();
    if (!key.ok()) {
      (void)Draw(out, "\r\n");
      return key.error();
    }
    const unsigned char c = *key;
    if (c == kKeyEnter || c == '\n') {
      std::string answer(line.view());
      // Filled in before validation, so the default must pass validate as well. A secret gets no
      // default.
      if (!secret && answer.empty()) answer = options.default_value;
      base::Error invalid = options.validate ? options.validate(answer) : base::Error();
      if (!answer.empty()) base::WipeMemory(answer.data(), answer.size());
      // The rejected text stays in line, so the user corrects it rather than typing it again.
      if (invalid) {
        KLEV_TRY(redraw(IconBad()));
        KLEV_TRY(Draw(out, "\r\n" + Styled(31, ">>") + " " + invalid.Message() + "\r\n"));
        KLEV_TRY(redraw(IconInitial()));
        continue;
      }
      KLEV_TRY(redraw(IconGood()));
      return Draw(out, "\r\n");
    }
    if (c == 3) {  // Ctrl-C
      (void)Draw(out, "\r\n");
      return ErrInterrupt;
    }
    // With text on the line, Ctrl-D falls through and is ignored like the other control keys.
    if (c == 4 && line.size() == 0) {  // Ctrl-D on an empty line
      (void)Draw(out, "\r\n");
      return ErrEOF;
    }
    if (c == kKeyBackspace || c == 8) {
      line.Erase();
    } else if (c == 27) {
      // An escape sequence (arrow keys and the like): read and ignore it.
      auto next = tty->Read();
      // The sequence runs up to a final byte from 0x40 to 0x7e: for the left arrow, ESC [ D, the
      // loop ends at D (0x44).
      if (next.ok() && (*next == '[' || *next == 'O')) {
        while (true) {
          auto b = tty->Read();
          if (!b.ok() || (*b >= 0x40 && *b <= 0x7e)) break;
        }
      }
    } else if (c >= 0x20 || c == '\t') {
      line.Push(c);
    } else {
      continue;  // other control keys do nothing
    }
    KLEV_TRY(redraw(IconInitial()));
  }
}

}  // namespace

void Init() {
  auto& m = Modes();
  std::lock_guard lock(m.mu);
  termios t{};
  if (tcgetattr(0, &t) == 0) m.in = t;
  if (tcgetattr(1, &t) == 0) m.out = t;
}

void RestoreConsoleModes() {
  auto& m = Modes();
  std::lock_guard lock(m.mu);
  if (m.in) tcsetattr(0, TCSANOW, &*m.in);
  if (m.out) tcsetattr(1, TCSANOW, &*m.out);
}

base::Result<std::string> Prompt(std::string_view label, const PromptOptions& options) {
  LineBuffer line;
  KLEV_TRY(ReadAnswer(label, options, false, line));
  std::string answer(line.view());
  // ReadAnswer puts the default only into its own copy for validation, so an empty line is turned
  // into the default here.
  return answer.empty() ? options.default_value : answer;
}

base::Result<base::SecretBytes> PromptPassword(std::string_view label,
                                               const PromptOptions& options) {
  LineBuffer line;
  KLEV_TRY(ReadAnswer(label, options, true, line));
  return line.Take();
}

}  // namespace klev::cliutils::ui
