/*
 * Builds the option closures that fill a Context, and turns a filled Context into a password or a
 * file write. Each option only stores values in the Context; Apply runs them in order, so a later
 * option overrides an earlier one. The file writer is shared by the whole process and guarded by a
 * mutex.
 */
#include "crypto/pemutil/options.h"

#include <mutex>

#include "base/format.h"
#include "crypto/internal/utils/file/file.h"

namespace klev::pemutil {

Option WithFilename(std::string name) {
  // Captured values are copied into the context, not moved, here and in the options below: Parse
  // and Serialize may pass the same options on to a second call.
  return [name = std::move(name)](Context& c) {
    c.filename = name;
    // A mode set by an earlier ToFile stays: after ToFile("a", 0644), WithFilename("b") changes
    // the name alone.
    if (c.perm == 0) c.perm = 0600;
    return base::Error();
  };
}

Option ToFile(std::string name, mode_t perm) {
  return [name = std::move(name), perm](Context& c) {
    c.filename = name;
    c.perm = perm;
    return base::Error();
  };
}

Option WithPassword(std::string_view password) {
  return [pw = base::SecretBytes(password)](Context& c) {
    c.password = pw;
    return base::Error();
  };
}

Option WithPassword(std::span<const uint8_t> password) {
  return [pw = base::SecretBytes(password)](Context& c) {
    c.password = pw;
    return base::Error();
  };
}

Option WithPasswordPrompt(std::string prompt, PasswordPrompter prompter) {
  return [prompt = std::move(prompt), prompter = std::move(prompter)](Context& c) {
    c.prompt = prompt;
    c.prompter = prompter;
    return base::Error();
  };
}

Option WithPKCS8(bool v) {
  return [v](Context& c) {
    c.pkcs8 = v;
    return base::Error();
  };
}

Option WithOpenSSH(bool v) {
  return [v](Context& c) {
    c.openssh = v;
    return base::Error();
  };
}

Option WithComment(std::string comment) {
  return [comment = std::move(comment)](Context& c) {
    c.comment = comment;
    return base::Error();
  };
}

Option WithFirstBlock() {
  return [](Context& c) {
    c.first_block = true;
    return base::Error();
  };
}

base::Error Apply(Context& ctx, const Options& opts) {
  // An empty option is skipped, since calling an empty std::function throws.
  for (const auto& o : opts)
    if (o) KLEV_TRY(o(ctx));
  return {};
}

base::Result<base::SecretBytes> PasswordForDecryption(const Context& ctx) {
  if (!ctx.password.empty()) return ctx.password;
  if (ctx.prompter) return ctx.prompter(ctx.prompt);
  return base::Errorf("error decoding %s: key is password protected", ctx.filename);
}

base::Result<EncryptionPassword> PasswordForEncryption(const Context& ctx) {
  // An empty password counts as not given, so it falls through to the prompter. The prompter's
  // answer, by contrast, is marked as set even when it is empty.
  if (!ctx.password.empty()) return EncryptionPassword{true, ctx.password};
  if (ctx.prompter) {
    KLEV_ASSIGN_OR_RETURN(auto pw, ctx.prompter(ctx.prompt));
    return EncryptionPassword{true, std::move(pw)};
  }
  return EncryptionPassword{};
}

namespace {

std::mutex writer_mu;
// The static is built on first use, so it is ready even during static initialization. Callers must
// hold writer_mu.
FileWriter& Writer() {
  static FileWriter w = file::WriteFile;
  return w;
}

}  // namespace

void SetFileWriter(FileWriter w) {
  std::lock_guard lock(writer_mu);
  // An empty function restores the default writer.
  Writer() = w ? std::move(w) : FileWriter(file::WriteFile);
}

base::Error WriteFile(const std::string& name, std::string_view data, mode_t perm) {
  // The writer is copied under the lock and called outside it, so a slow write blocks nobody and a
  // writer may itself call SetFileWriter without a deadlock.
  FileWriter w;
  {
    std::lock_guard lock(writer_mu);
    w = Writer();
  }
  return w(name, data, perm);
}

}  // namespace klev::pemutil
