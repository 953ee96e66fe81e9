// The SCEP provisioner kind: what the CA's SCEP server needs to enrol
// devices (the decrypter key and certificate, the response encryption,
// the capabilities, the chain), how a request's challenge password is
// judged (webhooks, a static password, or none) and whom each result is
// told. There is no token. The CA's list writer redacts the challenge and
// the decrypter's key members; neither is ever logged or put in an error.
//
// Thread-safety: after Init the record is only read; any number of
// requests may use it at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "certificates/authority/provisioner/options.h"
#include "certificates/authority/provisioner/provisioner.h"
#include "crypto/kms/apiv1/apiv1.h"
#include "slog/logger.h"

namespace klev::apiv1 {
class Decrypter;
}
namespace klev::keys {
class Signer;
}

namespace klev::provisioner {

// What a key manager must offer to hold the SCEP decrypter.
class SCEPKeyManager {
 public:
  virtual ~SCEPKeyManager() = default;
  virtual base::Result<std::shared_ptr<apiv1::Decrypter>> CreateDecrypter(
      const apiv1::CreateDecrypterRequest& req) = 0;
};

// The webhooks that judge a request's challenge ("SCEPCHALLENGE").
class challengeValidationController {
 public:
  std::shared_ptr<HTTPClient> client;
  WrapTransportFunc wrapTransport;
  std::vector<std::shared_ptr<Webhook>> webhooks;
  // Every webhook is called; one template-data modifier per allowing one.
  base::Result<std::vector<std::shared_ptr<SignCSROption>>> Validate(
      const base::Context& ctx, const x509::CertificateRequest& csr,
      const std::string& provisionerName, const std::string& challenge,
      const std::string& transactionID) const;
};

// The webhooks told of each result ("NOTIFYING"); the first failure stops.
class notificationController {
 public:
  std::shared_ptr<HTTPClient> client;
  WrapTransportFunc wrapTransport;
  std::vector<std::shared_ptr<Webhook>> webhooks;
  base::Error Success(const base::Context& ctx, const x509::CertificateRequest& csr,
                      const x509::Certificate& cert, const std::string& transactionID) const;
  base::Error Failure(const base::Context& ctx, const x509::CertificateRequest& csr,
                      const std::string& transactionID, int errorCode,
                      const std::string& errorDescription) const;
};

// What a failed notification wraps beside the call's own error.
inline const base::Error ErrSCEPNotificationFailed = base::New("scep notification failed");

class SCEP : public Base, public std::enable_shared_from_this<SCEP> {
 public:
  using Bytes = std::vector<uint8_t>;

  std::string ID;    // never in JSON
  std::string Type;  // "type", always written
  std::string Name;  // "name", always written
  bool ForceCN = false;  // "forceCN", omitted when false
  std::string ChallengePassword;  // "challenge", omitted when empty
  std::vector<std::string> Capabilities;  // "capabilities", omitted when empty
  bool IncludeRoot = false;  // "includeRoot", omitted when false
  bool ExcludeIntermediate = false;  // "excludeIntermediate", omitted when false
  int64_t MinimumPublicKeyLength = 0;  // "minimumPublicKeyLength", omitted when 0
  Bytes DecrypterCertificate;  // "decrypterCertificate": PEM, omitted when empty
  Bytes DecrypterKeyPEM;  // "decrypterKeyPEM": PEM, omitted when empty
  std::string DecrypterKeyURI;  // "decrypterKey": a key-manager URI, omitted when empty
  std::string DecrypterKeyPassword;  // "decrypterKeyPassword", omitted when empty
  int64_t EncryptionAlgorithmIdentifier = 0;  // "encryptionAlgorithmIdentifier", omitted when 0
  std::optional<provisioner::Options> Options;  // "options", omitted when absent
  std::optional<provisioner::Claims> Claims;  // "claims", omitted when absent

  // Never serialised: what Init builds.
  std::shared_ptr<Controller> ctl;
  int encryptionAlgorithm = 0;
  std::shared_ptr<challengeValidationController> challengeValidation;
  std::shared_ptr<notificationController> notifications;
  std::shared_ptr<apiv1::KeyManager> keyManager;
  std::shared_ptr<apiv1::Decrypter> decrypter;
  std::optional<x509::Certificate> decrypterCertificate;
  std::shared_ptr<keys::Signer> signer;
  std::optional<x509::Certificate> signerCertificate;
  // Where the warning about open enrolment goes (once per record); none
  // discards it.
  slog::Logger Logger;
  std::shared_ptr<std::once_flag> openWarning = std::make_shared<std::once_flag>();

  // "scep/" and the name.
  std::string GetID() const override;
  std::string GetIDForToken() const override;
  std::string GetName() const override { return Name; }
  provisioner::Type GetType() const override { return provisioner::Type::SCEP; }
  provisioner::EncryptedKey GetEncryptedKey() const override { return {}; }
  // Always ErrTokenFlowNotSupported.
  base::Result<std::string> GetTokenID(const std::string& token) const override;
  base::Error Init(const Config& config) override;

  // The token is ignored; eight options, never an error.
  base::Result<std::vector<SignOptionPtr>> AuthorizeSign(const base::Context& ctx,
                                                         const std::string& token) override;
  // Webhooks when there are challenge webhooks, else the static password
  // (an empty one when none is set), compared in constant time.
  base::Result<std::vector<std::shared_ptr<SignCSROption>>> ValidateChallenge(
      const base::Context& ctx, const x509::CertificateRequest& csr, const std::string& challenge,
      const std::string& transactionID);
  base::Error NotifySuccess(const base::Context& ctx, const x509::CertificateRequest& csr,
                            const x509::Certificate& cert, const std::string& transactionID);
  base::Error NotifyFailure(const base::Context& ctx, const x509::CertificateRequest& csr,
                            const std::string& transactionID, int errorCode,
                            const std::string& errorDescription);

  const std::vector<std::string>& GetCapabilities() const { return Capabilities; }
  bool ShouldIncludeRootInChain() const { return IncludeRoot; }
  bool ShouldIncludeIntermediateInChain() const { return !ExcludeIntermediate; }
  int GetContentEncryptionAlgorithm() const { return encryptionAlgorithm; }
  std::pair<const x509::Certificate*, std::shared_ptr<apiv1::Decrypter>> GetDecrypter() const;
  std::pair<const x509::Certificate*, std::shared_ptr<keys::Signer>> GetSigner() const;
  const std::optional<provisioner::Options>& GetOptions() const { return Options; }
  base::Duration DefaultTLSCertDuration() const;
  base::Result<JSON> MarshalJSON() const override;
  base::Error UnmarshalJSON(const JSON& j) override;
};

}  // namespace klev::provisioner
