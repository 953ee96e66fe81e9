#include "internal/cli/internal/command/keys/keys.h"

#include "internal/cli/internal/command/toolkit.h"

namespace klev::keyscmd {

std::unique_ptr<command::Command> New() {
  // `keys` runs the very runner of `keys inspect` and carries its flags.
  command::Runner inspect = inspectRunner();
  auto cmd = command::New(
      "keys", "Observe TPM key-management state (debug)",
      "Observe TPM key-management state for debugging.\n\nWith no subcommand, \"keys\" inspects "
      "the agent's TPM key store: it lists every\nAK and key, the machine-vs-user scope each was "
      "persisted with, the certificate\n(if any) linked to it, and — with --verify — whether each "
      "re-opens and signs\nunder the current identity.\n\nIt also reports the running "
      "process identity, the on-disk Platform Crypto Provider\nkey inventory (the machine's "
      "key folder vs root's own), and the\nkey links of the agent's certificates.\n\n"
      "The roundtrip, attest and matrix subcommands actively create ephemeral keys\nto "
      "characterize how a given scope behaves on this machine, then delete them.\n\nThis command "
      "is intended for support and development; it is hidden from help.",
      inspect);
  cmd->hidden = true;
  addInspectFlags(*cmd);
  cmd->AddCommand(newInspect(inspect));
  cmd->AddCommand(newRoundtrip());
  cmd->AddCommand(newAttest());
  cmd->AddCommand(newMatrix());
  return cmd;
}

}  // namespace klev::keyscmd
