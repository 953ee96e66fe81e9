// The options of every pemutil call: a context built fresh for the call and
// changed by the caller's options in order; the first option that fails
// ends the call with its error.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace klev::pemutil {

// Asks the user for a password, showing the prompt text.
using PasswordPrompter = std::function<base::Result<base::SecretBytes>(std::string_view prompt)>;

struct Context {
  // The name shown in messages; when serializing, the file to write.
  std::string filename;
  mode_t perm = 0;
  base::SecretBytes password;
  bool pkcs8 = false;
  bool openssh = false;
  std::string comment;
  bool first_block = false;
  std::string prompt;
  PasswordPrompter prompter;
};

using Option = std::function<base::Error(Context&)>;
using Options = std::vector<Option>;

// Sets the file name, and the permissions to 0600 when none are set.
Option WithFilename(std::string name);
// Sets the file to write and its permissions.
Option ToFile(std::string name, mode_t perm);
Option WithPassword(std::string_view password);
Option WithPassword(std::span<const uint8_t> password);
Option WithPasswordPrompt(std::string prompt, PasswordPrompter prompter);
Option WithPKCS8(bool v);
Option WithOpenSSH(bool v);
Option WithComment(std::string comment);
Option WithFirstBlock();

// Applies the options in order to ctx.
base::Error Apply(Context& ctx, const Options& opts);

// The password for decrypting: the password option, else the prompter's
// answer, else "error decoding %s: key is password protected".
base::Result<base::SecretBytes> PasswordForDecryption(const Context& ctx);
// The password for encrypting: the password option, else the prompter's
// answer, else none (set is false: the key is written in the clear).
struct EncryptionPassword {
  bool set = false;
  base::SecretBytes password;
};
base::Result<EncryptionPassword> PasswordForEncryption(const Context& ctx);

// The package's file writer, file::WriteFile unless replaced. Replace it
// once, before any use.
using FileWriter =
    std::function<base::Error(const std::string& name, std::string_view data, mode_t perm)>;
void SetFileWriter(FileWriter w);
base::Error WriteFile(const std::string& name, std::string_view data, mode_t perm);

}  // namespace klev::pemutil
