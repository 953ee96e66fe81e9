/*
 * Builds the hidden `keys` command group: a parent command that itself runs the inspect report,
 * with inspect, roundtrip, attest and matrix attached as subcommands.
 */
#include "internal/cli/internal/command/keys/keys.h"

#include "internal/cli/internal/command/toolkit.h"

namespace klev::keyscmd {
namespace {

// The help test compares this text exactly, up to the heading that follows it, so a change here
// needs the same change there. The last line carries no line break of its own.
constexpr const char* kExample =
    "  # Inspect the agent's TPM keys and their persisted scope:\n"
    "  klev-agent keys\n"
    "\n"
    "  # Also open and sign with each key to confirm it works under this identity:\n"
    "  klev-agent keys --verify\n"
    "\n"
    "  # Machine-readable output:\n"
    "  klev-agent keys --json\n"
    "\n"
    "  # Characterize how a machine-scoped key behaves on this box:\n"
    "  klev-agent keys roundtrip --key-scope machine\n"
    "\n"
    "  # Run the full scope matrix (emit one JSON object per scenario):\n"
    "  klev-agent keys matrix --json";

}  // namespace

std::unique_ptr<command::Command> New() {
  // `keys` runs the very runner of `keys inspect` and carries its flags.
  command::Runner inspect = inspectRunner();
  auto cmd = command::New(
      "keys", "Observe TPM key-management state (debug)",
      "Observe TPM key-management state for debugging.\n\nWith no subcommand, \"keys\" inspects "
      "the agent's TPM key store: it lists every\nAK and key, the machine-vs-user scope each was "
      "persisted with, the certificate\n(if any) linked to it, and — with --verify — whether each "
      "re-opens and signs\nunder the current identity.\n\nIt also reports the running "
      "process identity, the on-disk Platform Crypto\nProvider key inventory (the machine's "
      "key folder under /var/lib vs root's own\nunder ~/.local/share), and the key links of "
      "the agent's certificates.\n\n"
      "The roundtrip, attest and matrix subcommands actively create ephemeral keys\nto "
      "characterize how a given scope behaves on this machine, then delete them.\n\nThis command "
      "is intended for support and development; it is hidden from help.",
      inspect);
  // Hidden keeps the group out of help listings.
  cmd->hidden = true;
  cmd->example = kExample;
  // The parent needs the inspect flags itself, because `klev-agent keys --verify` names no
  // subcommand and is parsed here.
  addInspectFlags(*cmd);
  // The same runner goes to the subcommand, so `keys` and `keys inspect` give the same report.
  cmd->AddCommand(newInspect(inspect));
  cmd->AddCommand(newRoundtrip());
  cmd->AddCommand(newAttest());
  cmd->AddCommand(newMatrix());
  return cmd;
}

}  // namespace klev::keyscmd
