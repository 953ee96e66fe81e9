// SSH endpoint certificates: the key settled (an attested endpoint's key
// resumed, or moved onto its stable name by a new order), a one-time
// token made with the agent's identity, the CA's SSH sign endpoint with a
// validity that never outlasts that identity, the built-in SSH agent, and
// the private key, public key and certificate files in that order.
#include <chrono>
#include <filesystem>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/file.h"
#include "base/format.h"
#include "crypto/pemutil/pemutil.h"
#include "internal/platform/cryptoutil/signer.h"
#include "pkg/endpoint/endpoint.h"
#include "pkg/endpoint/sshagent.h"
#include "pkg/klev/klev.h"
#include "vistrolix/logware/logware.h"

namespace klev::endpoint {

// Returns a value only when the storage check succeeds and says the signer's public key is not
// held there. An empty result means the current key stays in use, and a failed generation is an
// error that ends the signing. Nothing is assigned to the manager here: signSSHCertificate takes
// the new key on after Commit.
base::Result<std::optional<generatedSigner>> Manager::remakeLostSSHKey(const base::Context& ctx) {
  if (!sshKeyMadeByAgent || !signer) return std::optional<generatedSigner>();
  // The check and the generation below share this context, so a key looked for under sshKeyName is
  // also made again under that name.
  base::Context kctx = sshKeyName.empty() ? ctx : cryptoutil::NewKeyNameContext(ctx, sshKeyName);
  auto holds = cryptoutil::StoreKeyHolds(generateSignerContext(kctx, kms, logger), endpoint,
                                         signer->Public());
  // A failed check does not prove the key lost, so the key is kept; replacing it here could
  // discard one that still works.
  if (!holds.ok()) {
    log().WarnContext(ctx, "could not check the endpoint's SSH key in its key storage", "service",
                      endpoint.name(), logware::Error(holds.error()));
    return std::optional<generatedSigner>();
  }
  if (*holds) return std::optional<generatedSigner>();
  log().WarnContext(ctx, "the endpoint's SSH key is gone or damaged in its key storage; making a new one",
                    "service", endpoint.name());
  KLEV_ASSIGN_OR_RETURN(generatedSigner g, generateSigner(kctx, kms, endpoint, logger));
  return std::optional<generatedSigner>(std::move(g));
}

// Settles the key, gets the CA's signature, calls Commit, then updates the manager, the SSH agent
// and the files. The new key lives in locals until Commit, so a refusal by the CA leaves signer,
// privateKey and pub as they were. An error after Commit returns with those members already
// changed.
base::Result<sshutil::SSHCertificate> Manager::signSSHCertificate(
    const base::Context& ctx, const Chain& agentChain, std::shared_ptr<keys::Signer> agentSigner) {
  // Read before any key is ordered or the CA is asked, so unusable file attributes fail early.
  auto attrs = getFileInfo(endpoint.certificate_info());
  if (!attrs.ok())
    return base::Errorf("error getting ssh certificate file attributes: %w", attrs.error());
  const std::string& name = endpoint.name();
  std::string keyName = name;
  std::shared_ptr<keys::Signer> attestedSigner;
  std::optional<sshutil::PublicKey> attestedPub;

  if (attest) {
    auto diskKey = diskSSHCertificateKey();
    // A missing certificate is normal on first issue and is not logged. Any other read error is
    // only a warning, and in both cases the resume goes ahead without a key to match.
    if (!diskKey.ok() && !base::Is(diskKey.error(), base::ErrNotExist))
      log().WarnContext(ctx, "failed reading stored ssh certificate", "service", name,
                        logware::Error(diskKey.error()));
    resumedKey resumed = resumeAttestedKey(ctx, diskKey.ok() ? &*diskKey : nullptr);
    std::shared_ptr<keys::Signer> chosen;
    std::string chosenName;
    if (resumed.found) {
      chosen = resumed.signer;
      chosenName = resumed.keyName;
      // The resumed key works but sits under another name, so a new one is ordered. If that fails,
      // chosen and chosenName still hold the resumed pair and signing continues with it.
      if (resumed.keyName != stableKeyName()) {
        auto ordered = orderAttestedKey(ctx, *attrs);
        if (!ordered.ok()) {
          log().WarnContext(ctx,
                            "failed moving the endpoint onto its stable key name; signing with "
                            "the resumed key",
                            "service", name, "key.name", resumed.keyName,
                            logware::Error(ordered.error()));
        } else {
          chosen = ordered->first;
          chosenName = ordered->second;
        }
      }
    } else {
      // With no resumed key there is nothing to fall back on, so here a failed order ends the
      // signing.
      KLEV_ASSIGN_OR_RETURN(auto ordered, orderAttestedKey(ctx, *attrs));
      chosen = ordered.first;
      chosenName = ordered.second;
    }
    if (!chosen) return base::Errorf("failed to create ssh key: %w", base::New("no attested key"));
    auto sshPub = sshutil::NewPublicKey(chosen->Public());
    if (!sshPub.ok()) return base::Errorf("failed to create ssh key: %w", sshPub.error());
    // Taken on at the commit point, once the CA has signed.
    attestedSigner = chosen;
    // Kept for the sweep and the URIs at the end; without attestation keyName stays the endpoint's
    // name.
    keyName = chosenName;
    attestedPub = std::move(sshPub).value();
  }
  // A key of the agent's own that its storage lost is made again, as the
  // reload service does for X.509 keys: a restart is not needed to mend it.
  std::optional<generatedSigner> remade;
  std::optional<sshutil::PublicKey> remadePub;
  if (!attest) {
    // Runs only without attestation, so attestedPub and remadePub are never both set.
    KLEV_ASSIGN_OR_RETURN(remade, remakeLostSSHKey(ctx));
    if (remade) {
      auto sshPub = sshutil::NewPublicKey(remade->signer->Public());
      if (!sshPub.ok()) return base::Errorf("failed to create ssh key: %w", sshPub.error());
      remadePub = std::move(sshPub).value();
    }
  }
  // The candidate key has to be signed, because pub still holds the old one until after Commit.
  // This is a reference into one of the three, and the optionals are moved from below, so do not
  // read it once the members are assigned.
  const sshutil::PublicKey& signedPub = attestedPub ? *attestedPub : remadePub ? *remadePub : pub;

  KLEV_ASSIGN_OR_RETURN(std::string token, generateToken(agentChain, agentSigner));

  std::vector<klevca::SSHSignOption> opts;
  opts.push_back(klevca::WithSSHTemplateData(templateData()));
  // The request names the key id and principals the token carries, so
  // that the CA signs exactly what the token allows.
  if (sshDetails) {
    // The details are captured by value, so the option does not depend on the member staying
    // unchanged until the request is built.
    opts.push_back([d = *sshDetails](api::SSHSignRequest& req) -> base::Error {
      req.KeyID = d.key_id();
      req.Principals.assign(d.principals().begin(), d.principals().end());
      return nullptr;
    });
  }
  // The validity is sent either as a duration or as an absolute end time, a duration winning when
  // present. With no value, no validity option is added.
  if (auto v = requestedValidity(ctx, agentChain, "validBefore"))
    opts.push_back(v->duration ? klevca::WithSSHDuration(base::FormatDuration(*v->duration))
                               : klevca::WithSSHValidBefore(v->notAfter));

  // Every type other than SSH_USER is requested as a host certificate.
  const std::string certType =
      endpoint.certificate_info().type() == ::corvane::SSH_USER ? "user" : "host";
  std::string pubWire(signedPub.wire.begin(), signedPub.wire.end());
  auto signedCert = klevca::SSHSign(ctx, authority, pubWire, certType, token, opts);
  if (!signedCert.ok())
    return base::Errorf("failed to generate ssh certificate for %q: %w", name,
                        signedCert.error());
  // Decoding and parsing come before Commit, so a malformed answer fails while the old key is
  // still in place.
  auto wire = base::Base64Decode(*signedCert);
  if (!wire.ok())
    return base::Errorf("failed to generate ssh certificate for %q: %w", name, wire.error());
  auto parsed = sshutil::ParseCertificateWire(*wire);
  if (!parsed.ok())
    return base::Errorf("failed to generate ssh certificate for %q: %w", name, parsed.error());
  sshutil::SSHCertificate cert = std::move(parsed).value();

  KLEV_TRY(Commit(ctx));
  // Neither branch runs when the existing key was signed again; signer, privateKey and pub then
  // already match the certificate.
  if (attest) {
    signer = std::move(attestedSigner);
    pub = std::move(*attestedPub);
  } else if (remade) {
    signer = std::move(remade->signer);
    // The private bytes must change together with the signer, since the key file below is written
    // from privateKey.
    privateKey = std::move(remade->privateKey);
    pub = std::move(*remadePub);
  }
  // Without a signer there is no private key to hand over. A failure here returns before any file
  // is written.
  if (SSHAgent* agent = SSHAgentFromContext(ctx); agent && signer) {
    if (base::Error err = agent->AddCertificate(ctx, cert, signer, name))
      return base::Errorf("failed to add ssh certificate to agent: %w", err);
  }

  const std::string comment = sshDetails ? sshDetails->key_id() : std::string();
  sshPaths paths = sshFilePaths();
  // An empty privateKey means there are no key bytes to write; the public key and certificate
  // files are still written.
  if (!privateKey.empty()) {
    std::string_view key(reinterpret_cast<const char*>(privateKey.data()), privateKey.size());
    if (base::Error err = writeFileMode(paths.privateKey, key, *attrs))
      return base::Errorf("error writing ssh key for %q: %w", name, err);
  }
  // Taken from the signed certificate rather than from pub, so the public key file matches what
  // the CA certified.
  if (base::Error err = writeFileMode(paths.publicKey, marshalSSHPublicKey(cert.key, comment), *attrs))
    return base::Errorf("error writing ssh key for %q: %w", name, err);
  auto line = marshalSSHCertificate(cert, comment);
  if (!line.ok()) return base::Errorf("error writing ssh certificate for %q: %w", name, line.error());
  // Written last. If it fails after a new key was written, the old certificate sits beside a key
  // it does not certify, which loadStaleSSHCertificate detects by comparing the two.
  if (base::Error err = writeFileMode(paths.certificate, *line, *attrs))
    return base::Errorf("error writing ssh certificate for %q: %w", name, err);

  // Reached only after every write succeeded, so a failed renewal does not sweep older keys here.
  if (attest) sweepSupersededEndpointKeys(ctx, keyName);
  else recordSoftwareKey(ctx);
  updateEndpointURIs(keyName);
  return cert;
}

// Takes the certificate on disk back into use without asking the CA, provided it is valid now and
// its key can be matched. The key comes from attested storage, the current signer or the key file.
// signer and pub are not assigned until the key checks pass.
base::Result<sshutil::SSHCertificate> Manager::loadStaleSSHCertificate(const base::Context& ctx) {
  KLEV_ASSIGN_OR_RETURN(sshutil::SSHCertificate cert, diskSSHCertificate());
  const auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  // The window is half open: with valid_after 100 and valid_before 200, 100 and 199 pass but 200
  // does not. Both sides are unsigned, so an end time of all one bits, SSH's "forever", passes
  // too.
  if (!(cert.valid_after <= now && now < cert.valid_before))
    return base::New("the ssh certificate on disk is not valid now");
  KLEV_ASSIGN_OR_RETURN(keys::PublicKey certified, sshutil::CryptoPublicKey(cert.key));

  std::shared_ptr<keys::Signer> held;
  std::string keyName = endpoint.name();
  if (attest) {
    resumedKey resumed = resumeAttestedKey(ctx, &certified);
    if (!resumed.found) return base::New("no attested key holds the ssh certificate's key");
    held = resumed.signer;
    keyName = resumed.keyName;
  } else if (signer && signer->Public().Equal(certified)) {
    // The key storage kept the endpoint's key.
    held = signer;
  } else if (signer) {
    // The key this run made is not the certified one: the one in the key
    // file, written with the certificate, is.
    KLEV_ASSIGN_OR_RETURN(std::string text, base::ReadFile(sshFilePaths().privateKey));
    // The plain string is wiped as soon as its content is in secret, so pem has to view secret,
    // which must outlive both parse attempts.
    base::SecretBytes secret{std::string_view(text)};
    base::WipeMemory(text.data(), text.size());
    std::string_view pem(reinterpret_cast<const char*>(secret.data()), secret.size());
    auto parsed = pemutil::ParseKey(pem);
    // ParseKey can succeed with something other than a private key, so the alternative is checked
    // as well. Anything else is tried as an OpenSSH key, and that parser's error is the one
    // reported.
    if (parsed.ok() && std::holds_alternative<std::shared_ptr<keys::Signer>>(*parsed)) {
      held = std::get<std::shared_ptr<keys::Signer>>(*parsed);
    } else {
      auto openssh = pemutil::ParseOpenSSHPrivateKey(pem);
      if (!openssh.ok())
        return base::Errorf("failed reading the ssh key on disk: %w", openssh.error());
      held = *openssh;
    }
  }
  // Matters most for the key file, whose content has not been compared with the certificate yet.
  if (held && !held->Public().Equal(certified))
    return base::New("the ssh key on disk does not hold the certificate's key");
  // A key given by file (pub_file) is its owner's: the certificate is
  // served for it as it is.
  if (!held && !(pub.wire == cert.key.wire))
    return base::New("the ssh certificate on disk certifies another key");

  if (held) {
    // Compares pointers, not key values: when the signer already in use was matched, privateKey is
    // left untouched.
    if (held != signer) {
      signer = std::move(held);
      // The key file holds it already: a renewal does not write it again.
      privateKey = base::SecretBytes();
    }
    // Uses signer because held may have been moved from just above.
    if (SSHAgent* agent = SSHAgentFromContext(ctx))
      if (base::Error err = agent->AddCertificate(ctx, cert, signer, endpoint.name()))
        return base::Errorf("failed to add ssh certificate to agent: %w", err);
  }
  pub = cert.key;
  // Must follow the clearing of privateKey, because updateEndpointURIs sets the key URI only when
  // that is empty.
  updateEndpointURIs(keyName);
  return cert;
}

}  // namespace klev::endpoint
