/*
 * Builds commands and the runners wrapped around their bodies, and writes what those commands
 * print. WrapRunner nests middlewares such as the instance lock and the tracing span: each takes
 * the next runner and returns a closure that holds it. When a command runs, control goes inward
 * through these closures and the returned error travels back out. Text from PrintPEM, the help
 * command and the completion command ends in WriteOut, which chooses between a stream and a raw
 * write to standard output.
 */
#include "internal/cli/internal/command/toolkit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <set>

#include "base/format.h"
#include "base/file.h"
#include "base/oserror.h"
#include "internal/platform/platform.h"
#include "trace/trace.h"
#include "vistrolix/otelware/otelware.h"

namespace klev::command {

std::unique_ptr<Command> New(std::string use, std::string short_desc, std::string long_desc,
                             Runner run) {
  return std::make_unique<Command>(std::move(use), std::move(short_desc), std::move(long_desc),
                                   std::move(run));
}

Runner WrapRunner(Runner body, std::vector<Middleware> middlewares) {
  Runner r = std::move(body);
  // Wrapping from the last to the first leaves the first outermost: for {A, B}, r becomes B(body)
  // and then A(B(body)).
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) r = (*it)(std::move(r));
  return r;
}

Middleware AcquireSingleInstanceLock(std::string name) {
  return [name = std::move(name)](Runner next) -> Runner {
    return [name, next = std::move(next)](Command& cmd,
                                          const std::vector<std::string>& args) -> base::Error {
      std::string dir = platform::RunDir();
      // The directory has to exist before the open, since O_CREAT creates the file but not its
      // parents.
      if (base::Error err = platform::CreateRunDir())
        return base::Errorf("failed making lockfile directory %q: %w", dir, err);
      std::string path = dir + "/" + name;
      // O_CLOEXEC keeps a program started by the body from inheriting the descriptor, which would
      // keep the lock held if this process died first. O_NOFOLLOW makes the open fail when the
      // last path component is a symbolic link.
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0)
        return base::Errorf("failed acquiring single instance lock: %w", base::ErrnoErr(errno));
      int rc;
      while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
      }
      if (rc != 0) {
        // close may overwrite errno, so the value is saved before it.
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return base::New("another instance is already running");
        return base::Errorf("failed acquiring single instance lock: %w", base::ErrnoErr(e));
      }
      base::Error err = next(cmd, args);
      ::flock(fd, LOCK_UN);
      ::close(fd);
      return err;
    };
  };
}

Runner Trace(Runner inner) {
  return [inner = std::move(inner)](Command& cmd,
                                    const std::vector<std::string>& args) -> base::Error {
    base::Context parent = cmd.Context();
    auto tracer = otelware::Tracer(trace::GetTracerProvider(), kTracerName, otelware::kVersion);
    auto [ctx, span] = tracer->Start(parent, cmd.CommandPath(),
                                     {.kind = trace::SpanKind::Client, .new_root = true});
    // Set before the inner runner is called, so spans the body starts from cmd.Context() become
    // children of this one.
    cmd.SetContext(ctx);
    base::Error err;
    try {
      err = inner(cmd, args);
    } catch (...) {
      otelware::RecordExceptionEvent(span, false,
                                     otelware::Fault::FromException(std::current_exception()));
      err = base::New("panicked");
      otelware::EndSpan(span, &err);
      throw;
    }
    // Is also matches a wrapped cancellation. The cause is read from the context because the error
    // says only that it was cancelled, not why.
    if (err && base::Is(err, base::Canceled)) {
      if (base::Error cause = base::Cause(cmd.Context()))
        span->SetAttribute(trace::String("context.cancel_cause", cause.Message()));
    }
    otelware::EndSpan(span, &err);
    return err;
  };
}

base::Error PrintPEM(Command& cmd, const std::vector<pemutil::Block>& blocks) {
  std::string text;
  for (const auto& b : blocks) {
    // Every block is checked and encoded before the single WriteOut, so a bad second block leaves
    // no output from the first. PEM headers are written as "key: value", so a colon inside a key
    // would split it in the wrong place.
    for (const auto& [name, value] : b.headers) {
      (void)value;
      if (name.find(':') != std::string::npos)
        return base::Errorf("failed encoding PEM: %w",
                            base::New("pem: cannot encode a header key that contains a colon"));
    }
    text += pemutil::Encode(b);
  }
  return WriteOut(cmd, text);
}

base::Error WriteOut(Command& cmd, std::string_view text) {
  std::ostream& out = cmd.OutOrStdout();
  if (&out != &std::cout) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) return base::New("failed writing output");
    return {};
  }
  // The raw write bypasses both buffers; without these flushes, text printed earlier could come
  // out after this one.
  std::cout.flush();
  std::fflush(stdout);
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Errorf("failed writing output: %w", base::ErrnoErr(errno));
    // write may take only part of the text: if it accepts 4 of 10 bytes, the other 6 go in the
    // next round.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

std::string Visible(const Command& cmd) {
  std::string words;
  for (const auto& s : cmd.Commands())
    if (!s->hidden) words += (words.empty() ? "" : " ") + s->Name();
  // A command that does not parse flags is offered none, not even --help.
  if (!cmd.disable_flag_parsing) {
    for (const auto& f : cmd.Flags().flags())
      if (!f->hidden) words += (words.empty() ? "--" : " --") + f->name;
    words += words.empty() ? "--help" : " --help";
  }
  return words;
}

void Collect(const Command& cmd, const std::string& path,
             std::vector<std::pair<std::string, std::string>>& out) {
  // The parent is added before its children, so the root is entry 0 of the list. A hidden command
  // is skipped together with its subtree. Paths keep a leading space: "sign" below the root's
  // empty path becomes " sign".
  out.emplace_back(path, Visible(cmd));
  for (const auto& s : cmd.Commands())
    if (!s->hidden) Collect(*s, path + " " + s->Name(), out);
}

// Single quotes for the shell; names and flags never hold one, but quote
// anyway.
std::string ShellQuote(const std::string& s) {
  // A quote inside the text closes the string, adds an escaped quote and opens it again: a'b
  // becomes 'a'\''b'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string BashCompletion(const Command& root) {
  std::vector<std::pair<std::string, std::string>> paths;
  Collect(root, "", paths);
  std::string fn = "__" + root.Name() + "_complete";
  // Other characters become underscores, so klev-agent gives __klev_agent_complete.
  for (char& c : fn)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  std::string s = "# bash completion for " + root.Name() + "\n";
  s += fn + "() {\n";
  s += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=\"\" w i\n";
  s += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "    w=\"${COMP_WORDS[i]}\"\n";
  s += "    [[ $w == -* ]] && continue\n";
  s += "    case \"$path $w\" in\n";
  // The root's entry is left out, as "$path $w" is never empty. A word that matches no entry, such
  // as a plain argument, leaves path as it was, so the completions stay those of the command
  // before it.
  for (size_t i = 1; i < paths.size(); ++i)
    s += "      " + ShellQuote(paths[i].first) + ") path=\"$path $w\" ;;\n";
  s += "    esac\n";
  s += "  done\n";
  s += "  local words=\"\"\n";
  s += "  case \"$path\" in\n";
  for (const auto& [path, words] : paths)
    s += "    " + ShellQuote(path) + ") words=" + ShellQuote(words) + " ;;\n";
  s += "  esac\n";
  s += "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
  s += "}\n";
  s += "complete -o default -F " + fn + " " + root.Name() + "\n";
  return s;
}

void AddHelpAndCompletion(Command& root) {
  auto completion = New("completion", "Generate the autocompletion script for the specified shell",
                        "Generate the autocompletion script for " + root.Name() +
                            " for the specified shell.\nSee each sub-command's help for details "
                            "on how to use the generated script.");
  completion->AddCommand(New(
      "bash", "Generate the autocompletion script for bash",
      "Generate the autocompletion script for the bash shell.\n\nTo load completions in your "
      "current shell session:\n\n\tsource <(" +
          root.Name() + " completion bash)",
      [](Command& cmd, const std::vector<std::string>&) {
        const Command* r = &cmd;
        while (r->Parent()) r = r->Parent();
        return WriteOut(cmd, BashCompletion(*r));
      }));
  // The subcommand was moved into completion, so it is reached again through the list, where it is
  // the last one.
  completion->Commands().back()->args = MaximumNArgs(0);
  root.AddCommand(std::move(completion));

  auto help = New("help [command]", "Help about any command",
                  "Help provides help for any command in the application.\nSimply type " +
                      root.Name() + " help [path to command] for full details.",
                  [](Command& cmd, const std::vector<std::string>& args) -> base::Error {
                    // help is added directly to the root, so its parent is the root. An unknown
                    // topic is answered with text, and the result is that of WriteOut.
                    Command* root = cmd.Parent();
                    Command* target = root->Find(args);
                    if (!target)
                      return WriteOut(cmd, base::Sprintf("Unknown help topic %q\n", args) +
                                               root->UsageString());
                    return WriteOut(cmd, target->UsageString());
                  });
  root.AddCommand(std::move(help));
}

}  // namespace klev::command
