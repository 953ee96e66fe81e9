// keys attest and keys matrix: an attestation cycle in one process, and the
// scenarios over the fixed scopes.
#include <cctype>
#include <sstream>

#include "attest/attest.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/tpm/ak.h"
#include "crypto/tpm/key.h"
#include "crypto/tpm/storage/dirstore.h"
#include "crypto/tpm/tpm.h"
#include "internal/cli/internal/command/keys/keys.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/flags/flags.h"

namespace klev::keyscmd {
namespace {

using command::Command;

// size counts bits: the modulus for RSA, the curve for ECDSA, so {"ECDSA", 384} means P-384.
struct keyAlgorithm {
  std::string family;
  int size;
};

// Unknown names are not an error here: they attest the default key.
keyAlgorithm attestAlgorithm(const std::string& text) {
  // Lowered first, so "RSA-2048" and "rsa-2048" choose the same key.
  std::string lower = text;
  lower = base::ToLowerASCII(lower);
  if (lower == "rsa-2048") return {"RSA", 2048};
  if (lower == "ecdsa-p384") return {"ECDSA", 384};
  return {"ECDSA", 256};
}

// Adds a labelled error below earlier text without losing it. With previous empty, the trim
// removes the leading line break, so label "delete-ak" and error "denied" give "delete-ak:
// denied".
std::string appendError(const std::string& previous, const std::string& label,
                        const base::Error& err) {
  return std::string(base::TrimSpace(previous + "\n" + label + ": " + err.Message()));
}

// The body of the cycle, with what must be undone at its end.
struct attestRun {
  // The three references are borrowed from doAttest and must outlive this object; the outcome is
  // written straight into r.
  const base::Context& ctx;
  const attestParams& p;
  Result& r;
  // Null until the TPM has been opened, which tells cleanUp that there is nothing to undo.
  std::shared_ptr<tpm::TPM> t;
  std::string akName, keyName;  // set once created

  // Plays both sides of an attestation: it creates an AK, proves by credential activation that the
  // AK lives in the same TPM as the EK, then attests a new key and verifies its certification with
  // the AK. A failing step records its error in its own field and returns; early returns are fine
  // because doAttest calls cleanUp afterwards.
  void cycle(const std::string& dir) {
    AttestResult& a = *r.attest;
    std::vector<tpm::NewTPMOption> opts{tpm::WithStore(storage::NewDirstore(dir))};
    if (!p.tpmDevice.empty()) opts.push_back(tpm::WithDeviceName(p.tpmDevice));
    auto made = tpm::TPM::New(opts);
    if (!made.ok()) {
      r.error = base::Sprintf("tpm.New: %v", made.error());
      return;
    }
    t = *made;

    bool akMachine = p.akScope == "machine";
    std::string name = "diag-ak-" + randomKeyName();
    // Taken right before the creation, so that the difference afterwards shows just the key files
    // that appeared in between.
    std::set<std::string> before = snapshotPCPKSP();
    auto ak = t->CreateAKWithConfig(ctx, name, {.MachineKey = akMachine});
    if (!ak.ok()) {
      a.ak_error = ak.error().Message();
      // A close failure after a successful creation still left an AK.
      if (ak.has_value()) akName = name;
      return;
    }
    // Recorded before the next step can fail, since cleanUp deletes the AK by this name.
    akName = name;
    a.ak_name = name;
    if (auto appeared = diffPCPKSP(before, snapshotPCPKSP()); !appeared.empty())
      a.ak_on_disk = keyOnDisk("ak-" + name, std::move(appeared));

    // Needed twice: for the activation challenge, and later for the AK's public part that verifies
    // the key's certification.
    auto params = (*ak)->AttestationParameters(ctx);
    if (!params.ok()) {
      a.ak_error = appendError(a.ak_error, "AttestationParameters", params.error());
      return;
    }
    auto eks = t->GetEKs(ctx);
    if (!eks.ok()) {
      a.ek_error = eks.error().Message();
      return;
    }
    if (eks->empty()) {
      a.ek_error = "no EKs returned by TPM";
      return;
    }
    // The first EK is enough for the challenge. The reference points into eks, which lives to the
    // end of the method.
    const tpm::EK& ek = eks->front();
    a.ek_type = ek.Type();

    attest::ActivationParameters activation{.TPMVersion = attest::TPMVersion::k20,
                                            .EK = ek.Public(),
                                            .AKParameters = *params};
    // The verifier's half, done in this process. The pair holds the expected secret first and the
    // encrypted credential second; the TPM gets the second alone and has to recover the first.
    auto challenge = activation.Generate();
    if (!challenge.ok()) {
      a.credential_activation_error = "Generate: " + challenge.error().Message();
      return;
    }
    auto secret = (*ak)->ActivateCredential(ctx, challenge->second);
    if (!secret.ok()) {
      a.credential_activation_error = "ActivateCredential: " + secret.error().Message();
      return;
    }
    // Activation that ran and a secret that matched are recorded apart. If the TPM returns a
    // different secret, the first is true and the second false, and activated is false.
    a.credential_activation_ok = true;
    a.secret_matched = *secret == challenge->first;
    bool activated = a.credential_activation_ok && a.secret_matched;

    if (p.skipKey) {
      r.ok = activated;
      return;
    }
    keyAlgorithm alg = attestAlgorithm(p.algorithm);
    std::string kname = "diag-attested-" + randomKeyName();
    // An empty key scope inherits the AK's: akScope "machine" with keyScope "" makes a machine
    // key.
    const std::string& scope = p.keyScope.empty() ? p.akScope : p.keyScope;
    // A fresh snapshot, because the earlier one predates the AK and would count the AK's files as
    // the key's.
    before = snapshotPCPKSP();
    auto key = t->AttestKey(ctx, akName, kname,
                            {.Algorithm = alg.family, .Size = alg.size, .MachineKey = scope == "machine"});
    if (!key.ok()) {
      a.attested_key_error = key.error().Message();
      if (key.has_value()) keyName = kname;
      // A refused key does not fail the run: ok still follows the activation, and the refusal is
      // read from attested_key_error. The returns further down, after the key exists, leave ok
      // unset.
      r.ok = activated;
      return;
    }
    keyName = kname;
    a.attested_key_name = kname;
    if (auto appeared = diffPCPKSP(before, snapshotPCPKSP()); !appeared.empty())
      a.attested_key_on_disk = keyOnDisk("app-" + kname, std::move(appeared));

    auto cert = (*key)->CertificationParameters(ctx);
    if (!cert.ok()) {
      a.certification_verify_error = "CertificationParameters: " + cert.error().Message();
      return;
    }
    // Yields the AK's public key and the hash it signs with, both of which Verify needs.
    auto akPub = attest::ParseAKPublic(attest::TPMVersion::k20, params->Public);
    if (!akPub.ok()) {
      a.certification_verify_error = "ParseAKPublic: " + akPub.error().Message();
      return;
    }
    if (base::Error err = cert->Verify({.Public = akPub->Public, .Hash = akPub->Hash})) {
      a.certification_verify_error = "Verify: " + err.Message();
      return;
    }
    a.certification_verify_ok = true;
    r.ok = activated;
  }

  // Key first, then the AK; failures land in the record.
  void cleanUp() {
    if (p.keep || !t) return;
    AttestResult& a = *r.attest;
    // An empty name means that nothing was created, so nothing is deleted. A failed key deletion
    // does not stop the attempt on the AK.
    if (!keyName.empty())
      if (base::Error err = t->DeleteKey(ctx, keyName))
        a.attested_key_error = appendError(a.attested_key_error, "delete-key", err);
    if (!akName.empty())
      if (base::Error err = t->DeleteAK(ctx, akName))
        a.ak_error = appendError(a.ak_error, "delete-ak", err);
  }
};

// Carries the flag values from parseFlags to run; anchorRunner calls them in that order on the
// same object.
struct attestAnchor {
  attestParams p;

  base::Error parseFlags(Command& cmd) {
    p.tpmDevice = flags::TPMDevice(cmd);
    p.storageDir = flags::TPMStorageDirectory(cmd);
    p.akScope = flags::String(cmd, "ak-scope");
    p.keyScope = flags::String(cmd, "key-scope");
    p.algorithm = flags::String(cmd, "algorithm");
    p.skipKey = flags::Bool(cmd, "skip-attested-key");
    p.keep = flags::Bool(cmd, "keep");
    return {};
  }

  // A failed attestation is not an error of the command: it is reported inside the JSON record.
  // Errors come back from encoding or writing alone.
  base::Error run(Command& cmd) {
    Result r = doAttest(cmd.Context(), p);
    std::ostringstream out;
    KLEV_TRY(encodeJSON(out, ToJSON(r)));
    return command::WriteOut(cmd, out.str());
  }
};

struct matrixAnchor {
  std::string tpmDevice, algorithm;

  base::Error parseFlags(Command& cmd) {
    tpmDevice = flags::TPMDevice(cmd);
    algorithm = flags::String(cmd, "algorithm");
    return {};
  }

  base::Error emit(Command& cmd, const Result& r) {
    auto line = encodeJSONLine(ToJSON(r));
    if (!line.ok()) return line.error();
    return command::WriteOut(cmd, *line);
  }

  base::Error run(Command& cmd) {
    // The empty string asks for the default scope, and the scenario name shows it as "(default)".
    for (const char* scope : {"machine", "user", ""}) {
      Result r = doRoundtrip(cmd.Context(),
                             {.tpmDevice = tpmDevice, .keyScope = scope, .algorithm = algorithm});
      r.scenario = std::string("roundtrip key-scope=") + (*scope ? scope : "(default)");
      KLEV_TRY(emit(cmd, r));
    }
    // Covers the four pairs, mismatched scopes included. With the three roundtrips above, a full
    // run gives seven records, written as they are ready.
    for (const char* ak : {"user", "machine"}) {
      for (const char* key : {"user", "machine"}) {
        Result r = doAttest(cmd.Context(), {.tpmDevice = tpmDevice,
                                            .akScope = ak,
                                            .keyScope = key,
                                            .algorithm = algorithm});
        r.scenario = base::Sprintf("attest ak-scope=%s key-scope=%s", ak, key);
        KLEV_TRY(emit(cmd, r));
      }
    }
    return {};
  }
};

}  // namespace

// Returns a Result in all cases, with failures stored in it. A storage directory given by the
// caller is used and left in place, while an empty one is replaced by a temporary directory for
// this run.
Result doAttest(const base::Context& ctx, const attestParams& p) {
  Result r;
  r.subcommand = "attest";
  r.identity = CurrentIdentity();
  bool machine = p.akScope == "machine";
  // This command has no store location: that member carries the AK scope.
  r.input = Input{.provider = "tpm",
                  .key_scope = p.keyScope,
                  .store_location = p.akScope,
                  .algorithm = p.algorithm};
  r.predicted = PredictedFlag{machine, machine ? 32u : 0u};
  r.attest = AttestResult{.ak_scope = p.akScope, .key_scope = p.keyScope};

  std::string dir = p.storageDir;
  bool tempDir = false;
  if (dir.empty()) {
    auto made = makeTempDir("klev-agent-keys-attest-*");
    if (!made.ok()) {
      r.error = base::Sprintf("mkdtemp: %v", made.error());
      return r;
    }
    dir = *made;
    tempDir = true;
  }
  {
    // cleanUp has to follow cycle while the directory still exists, because the deletions go
    // through its store. The block ends the run's hold on the TPM before the directory is removed.
    attestRun run{ctx, p, r, nullptr, {}, {}};
    run.cycle(dir);
    run.cleanUp();
  }
  // Keeping the keys also means keeping the temporary store that records them.
  if (tempDir && !p.keep) removeTempDir(dir);
  return r;
}

// Both lambdas hold the same shared anchor, so it lives as long as the command's runner. The flags
// declared below must match the names that parseFlags reads.
std::unique_ptr<Command> newAttest() {
  auto a = std::make_shared<attestAnchor>();
  auto cmd = command::New(
      "attest", "Run a full TPM attestation cycle to characterize AK/key scope behavior",
      "Create an ephemeral AK at the requested scope, run an in-process credential-activation "
      "challenge, then attest a new key and verify its certification chains back to the AK. "
      "Exercises the symmetric AK/key scope check and what credential activation needs: "
      "access to the TPM device (/dev/tpmrm0 unless --tpm-device names another), and root "
      "(sudo) for the machine scope, whose key folder under /var/lib is root's.",
      anchorRunner([a](Command& cmd) { return a->parseFlags(cmd); },
                   [a](Command& cmd) { return a->run(cmd); }));
  addCommonFlags(*cmd);
  auto& f = cmd->Flags();
  f.String("ak-scope", "user", "machine|user — scope for the AK");
  f.String("key-scope", "",
           "machine|user|<empty> — scope for the attested key; empty inherits the AK scope");
  f.String("algorithm", "ecdsa-p256", "ecdsa-p256 | ecdsa-p384 | rsa-2048 (attested key)");
  f.Bool("skip-attested-key", false, "stop after credential activation; don't attest a key");
  f.Bool("keep", false, "do not delete the AK and key (and temp storage) on success");
  return cmd;
}

std::unique_ptr<Command> newMatrix() {
  auto a = std::make_shared<matrixAnchor>();
  auto cmd = command::New(
      "matrix", "Run the full scope matrix and emit one JSON record per scenario",
      "Run roundtrip across key-scope={machine,user,default} and attest across ak-scope x "
      "key-scope in {machine,user}, emitting one JSON object per line. The in-binary equivalent "
      "of running the diagnostic across the scope combinations; run it interactively and again "
      "under the service identity (sudo) and compare.",
      anchorRunner([a](Command& cmd) { return a->parseFlags(cmd); },
                   [a](Command& cmd) { return a->run(cmd); }));
  addCommonFlags(*cmd);
  cmd->Flags().String("algorithm", "ecdsa-p256", "ecdsa-p256 | ecdsa-p384 | rsa-2048");
  return cmd;
}

}  // namespace klev::keyscmd
