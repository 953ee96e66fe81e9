/*
 * Implements the SCEP provisioner: it checks the configuration, opens the decrypter and signer
 * keys, validates challenges and reports outcomes to webhooks. Init prepares all of this and must
 * succeed first; it builds one webhook controller for challenges, one for notifications, and the
 * provisioner controller behind the sign options. ValidateChallenge then admits a request by
 * webhook or by a fixed password, AuthorizeSign supplies the sign options, and NotifySuccess and
 * NotifyFailure send the result. Key managers are reached through small adapters that borrow them,
 * so Init treats both supported sorts alike.
 */
#include "certificates/authority/provisioner/scep.h"

#include <openssl/crypto.h>

#include "certificates/authority/provisioner/acme.h"
#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/jwtpayload.h"
#include "certificates/authority/provisioner/kindjson.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "certificates/authority/provisioner/webhook_controller.h"
#include "certificates/errs/errors.h"
#include "crypto/kms/softkms/softkms.h"
#include "crypto/pemutil/pemutil.h"
#include "text/texttemplate/value.h"

namespace klev::provisioner {

namespace {

using kindjson::Empty;

// A webhook takes part in SCEP for every certificate type or for X.509.
bool IsCertTypeOK(const Webhook& w) {
  return w.CertType.empty() || w.CertType == "ALL" || w.CertType == "X509";
}

// Picks the webhooks of one kind that apply to X.509, in their configured order. The result shares
// the records with the options instead of copying them. Null entries are dropped, so callers may
// dereference each element; absent options give an empty list.
std::vector<std::shared_ptr<Webhook>> WebhooksOf(const std::optional<Options>& options,
                                                 std::string_view kind) {
  std::vector<std::shared_ptr<Webhook>> out;
  if (!options) return out;
  for (const auto& w : options->Webhooks)
    if (w && w->Kind == kind && IsCertTypeOK(*w)) out.push_back(w);
  return out;
}

// Without a configured client, a new one is built for each call, and wrap is applied to its
// transport.
std::shared_ptr<HTTPClient> ClientOr(const std::shared_ptr<HTTPClient>& client,
                                     const WrapTransportFunc& wrap) {
  return client ? client : NewWebhookHTTPClient(WebhookTransportOptions(), wrap);
}

// The only key managers with decrypters: ours, or the software one.
SCEPKeyManager* AsSCEPKeyManager(apiv1::KeyManager* km) {
  return dynamic_cast<SCEPKeyManager*>(km);
}

// Adapts the software key manager to the SCEP interface. It borrows the pointer, so the manager
// must outlive the adapter.
class softSCEPKeyManager final : public SCEPKeyManager {
 public:
  explicit softSCEPKeyManager(softkms::SoftKMS* km) : km_(km) {}
  base::Result<std::shared_ptr<apiv1::Decrypter>> CreateDecrypter(
      const apiv1::CreateDecrypterRequest& req) override {
    return km_->CreateDecrypter(req);
  }

 private:
  softkms::SoftKMS* km_;
};

// Gives a decrypter maker over km, or null when km is of neither supported sort. The result never
// owns km; Init keeps km in a shared pointer while it uses the maker.
std::unique_ptr<SCEPKeyManager> DecrypterMaker(apiv1::KeyManager* km) {
  if (auto* own = AsSCEPKeyManager(km)) {
    // Forwards to a manager that already has the interface. Returning that manager itself in a
    // unique_ptr would delete an object owned elsewhere.
    struct Ref final : SCEPKeyManager {
      SCEPKeyManager* k;
      explicit Ref(SCEPKeyManager* k) : k(k) {}
      base::Result<std::shared_ptr<apiv1::Decrypter>> CreateDecrypter(
          const apiv1::CreateDecrypterRequest& req) override {
        return k->CreateDecrypter(req);
      }
    };
    return std::make_unique<Ref>(own);
  }
  if (auto* soft = dynamic_cast<softkms::SoftKMS*>(km))
    return std::make_unique<softSCEPKeyManager>(soft);
  return nullptr;
}

// The first PEM block must be all there is.
base::Error OnePEMBlock(const std::vector<uint8_t>& data, const char* what,
                        std::optional<pemutil::Block>* out = nullptr) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto [block, rest] = pemutil::Decode(text);
  if (!block) return base::Errorf("failed parsing %s: no PEM block found", what);
  if (!rest.empty()) return base::Errorf("failed parsing %s: trailing data", what);
  if (out) *out = std::move(*block);
  return {};
}

struct KeyPair {
  std::shared_ptr<apiv1::Decrypter> decrypter;
  std::shared_ptr<keys::Signer> signer;
};

// The decrypter and then the signer of one key; the password is always
// given and nobody is ever asked for one.
base::Result<KeyPair> MakeKeys(apiv1::KeyManager& km, SCEPKeyManager& dm,
                               const std::string& password, const std::string& uri,
                               const std::vector<uint8_t>& pem) {
  // Both requests name the same key, by URI or by PEM; Init fills one and leaves the other empty.
  // The decrypter and the signer thus share one key pair, and Init later checks the certificate
  // against the decrypter's half alone.
  apiv1::CreateDecrypterRequest dreq;
  dreq.DecryptionKey = uri;
  dreq.DecryptionKeyPEM = pem;
  dreq.Password = base::SecretBytes(std::string_view(password));
  dreq.PasswordPrompter = apiv1::RefusingPasswordPrompter;
  apiv1::CreateSignerRequest sreq;
  sreq.SigningKey = uri;
  sreq.SigningKeyPEM = pem;
  sreq.Password = base::SecretBytes(std::string_view(password));
  sreq.PasswordPrompter = apiv1::RefusingPasswordPrompter;
  auto decrypter = dm.CreateDecrypter(dreq);
  if (!decrypter.ok()) {
    // A key manager refuses to decrypt with a key that cannot (EC,
    // Ed25519): say what is wrong with the key, not that decryption is.
    auto probe = km.CreateSigner(sreq);
    // The probe only chooses the message. If the signer cannot be made either, or the key is RSA
    // after all, the decrypter's own error is reported.
    if (probe.ok() && *probe && (*probe)->Public().Type() != keys::KeyType::kRSA)
      return base::New("only RSA keys are supported");
    return base::Errorf("failed creating decrypter: %w", decrypter.error());
  }
  auto signer = km.CreateSigner(sreq);
  if (!signer.ok()) return base::Errorf("failed creating signer: %w", signer.error());
  return KeyPair{*decrypter, *signer};
}

base::Result<webhook::ResponseBody> Call(const Webhook& w, const base::Context& ctx,
                                         const std::shared_ptr<HTTPClient>& client,
                                         const WrapTransportFunc& wrap,
                                         webhook::RequestBody& body) {
  return DoWithContext(w, ctx, ClientOr(client, wrap), wrap, body, texttemplate::Value());
}

}  // namespace

// Asks the webhooks in order and collects one template modifier from each that allows the request.
// One allowing webhook is enough: with answers allow, deny, allow the result has two modifiers. A
// webhook that cannot be reached or fails ends the validation with an error, even if an earlier
// one allowed. An empty webhook list is refused too, so ValidateChallenge calls this only when
// there is one.
base::Result<std::vector<std::shared_ptr<SignCSROption>>> challengeValidationController::Validate(
    const base::Context& ctx, const x509::CertificateRequest& csr,
    const std::string& provisionerName, const std::string& challenge,
    const std::string& transactionID) const {
  std::vector<std::shared_ptr<SignCSROption>> out;
  for (const auto& w : webhooks) {
    auto body = webhook::NewRequestBody({webhook::WithX509CertificateRequest(csr),
                                         webhook::WithProvisionerName(provisionerName),
                                         webhook::WithSCEPChallenge(challenge, transactionID)});
    if (!body.ok()) return base::Errorf("failed creating new webhook request: %w", body.error());
    auto resp = Call(*w, ctx, client, wrapTransport, *body);
    if (!resp.ok()) return base::Errorf("failed executing webhook request: %w", resp.error());
    // A refusal is not final, since a later webhook may still allow the request.
    if (!resp->Allow) continue;
    auto data = texttemplate::FromJSON(resp->Data);
    // The modifier runs after this call has returned, so it holds its own copies of the name and
    // the data. The data is filed under the webhook's name, which keeps the answers of several
    // webhooks apart.
    out.push_back(std::make_shared<templateDataModifier>(
        [name = w->Name, data](x509util::TemplateData& td) { td.SetWebhook(name, data); }));
  }
  if (out.empty()) return base::New("webhook server did not allow request");
  return out;
}

namespace {

// Calls every notifying webhook in order with a body of the options; the
// first failure ends it.
base::Error Notify(const notificationController& c, const base::Context& ctx,
                   const std::vector<webhook::RequestBodyOption>& options) {
  for (const auto& w : c.webhooks) {
    // The body is built anew for each webhook because Call takes it by a mutable reference;
    // nothing one call changes reaches the next.
    auto body = webhook::NewRequestBody(options);
    if (!body.ok()) return base::Errorf("failed creating new webhook request: %w", body.error());
    auto resp = Call(*w, ctx, c.client, c.wrapTransport, *body);
    // Wrapping ErrSCEPNotificationFailed as well lets a caller recognise a failed notification
    // whatever the cause. The Allow member of the answer is not looked at: a notification has
    // nothing to permit.
    if (!resp.ok())
      return base::Errorf("failed executing webhook request: %w: %w", ErrSCEPNotificationFailed,
                          resp.error());
  }
  return {};
}

}  // namespace

base::Error notificationController::Success(const base::Context& ctx,
                                            const x509::CertificateRequest& csr,
                                            const x509::Certificate& cert,
                                            const std::string& transactionID) const {
  // The challenge is left empty; this option is here to carry the transaction ID.
  return Notify(*this, ctx,
                {webhook::WithX509CertificateRequest(csr), webhook::WithX509Certificate({}, cert),
                 webhook::WithSCEPChallenge("", transactionID)});
}

base::Error notificationController::Failure(const base::Context& ctx,
                                            const x509::CertificateRequest& csr,
                                            const std::string& transactionID, int errorCode,
                                            const std::string& errorDescription) const {
  return Notify(*this, ctx,
                {webhook::WithX509CertificateRequest(csr),
                 webhook::WithSCEPChallenge("", transactionID),
                 webhook::WithSCEPError(errorCode, errorDescription)});
}


// Without an explicit ID the token form is used, so a provisioner named "lab" is known as
// "scep/lab".
std::string SCEP::GetID() const { return ID.empty() ? GetIDForToken() : ID; }
std::string SCEP::GetIDForToken() const { return "scep/" + Name; }

// SCEP requests are authorised by challenge and not by token, so there is no token ID to give.
base::Result<std::string> SCEP::GetTokenID(const std::string&) const {
  return ErrTokenFlowNotSupported;
}

// Checks the settings, then opens the keys and the certificate into locals, and stores them in the
// record only at the end. A failure on the way leaves the earlier keys and controllers in place,
// though the default key length and the encryption algorithm may already be set.
base::Error SCEP::Init(const Config& config) {
  if (Type.empty()) return base::New("provisioner type cannot be empty");
  if (Name.empty()) return base::New("provisioner name cannot be empty");
  // Zero means unset and becomes 2048. Lengths must be whole bytes: 3072 passes, while 2050 leaves
  // 2 and is refused.
  if (MinimumPublicKeyLength == 0) MinimumPublicKeyLength = 2048;
  if (MinimumPublicKeyLength % 8 != 0)
    return base::Errorf("%d bits is not exactly divisible by 8", MinimumPublicKeyLength);
  if (EncryptionAlgorithmIdentifier < 0 || EncryptionAlgorithmIdentifier > 4)
    return base::New("only encryption algorithm identifiers from 0 to 4 are valid");
  encryptionAlgorithm = static_cast<int>(EncryptionAlgorithmIdentifier);

  // Both controllers share the client and the transport wrapper and differ in the kind of webhook
  // they hold. Either list may be empty.
  auto challenges = std::make_shared<challengeValidationController>();
  challenges->client = config.WebhookClient;
  challenges->wrapTransport = config.WrapTransport;
  challenges->webhooks = WebhooksOf(Options, "SCEPCHALLENGE");
  auto notify = std::make_shared<notificationController>();
  notify->client = config.WebhookClient;
  notify->wrapTransport = config.WrapTransport;
  notify->webhooks = WebhooksOf(Options, "NOTIFYING");

  std::shared_ptr<apiv1::KeyManager> km;
  KeyPair keys;
  base::Context ctx = base::Background();
  // A key given as PEM is opened by a software key manager made here, whatever manager the
  // configuration supplies.
  if (!DecrypterKeyPEM.empty()) {
    KLEV_TRY(OnePEMBlock(DecrypterKeyPEM, "decrypter key"));
    auto soft = softkms::New(ctx, apiv1::Options{.Type = apiv1::kSoftKMS});
    if (!soft.ok()) return base::Errorf("failed initializing kms: %w", soft.error());
    km = *soft;
    auto dm = DecrypterMaker(km.get());
    if (!dm) return base::Errorf("%q is not a kmsapi.Decrypter", std::string("softkms"));
    KLEV_ASSIGN_OR_RETURN(keys, MakeKeys(*km, *dm, DecrypterKeyPassword, "", DecrypterKeyPEM));
  }
  // When both a PEM key and a URI are set, the URI wins, because this block overwrites km and
  // keys. The PEM key must still be valid, since its errors have already returned above.
  if (!DecrypterKeyURI.empty()) {
    auto type = apiv1::TypeOf(DecrypterKeyURI);
    if (!type.ok()) return base::Errorf("failed parsing decrypter key: %w", type.error());
    // A URI that names no type is treated as one for the software key manager.
    std::string name = type->empty() ? std::string("softkms") : type->String();
    // A manager from the configuration takes precedence over opening one. The type in the URI then
    // serves only the error message below.
    if (config.SCEPKeyManager) {
      km = config.SCEPKeyManager;
    } else {
      auto ctor = apiv1::LoadKeyManagerNewFunc(apiv1::Type(name));
      // The software manager works even when it has not been registered; another unregistered type
      // ends in the unsupported error.
      if (!ctor && name == "softkms")
        ctor = [](const base::Context& c, const apiv1::Options& o)
            -> base::Result<std::shared_ptr<apiv1::KeyManager>> {
          KLEV_ASSIGN_OR_RETURN(auto k, softkms::New(c, o));
          return std::shared_ptr<apiv1::KeyManager>(k);
        };
      if (!ctor)
        return base::Errorf("failed initializing kms: %w",
                            base::Errorf("unsupported kms type '%s'", name));
      auto opened = (*ctor)(ctx, apiv1::Options{.Type = apiv1::Type(name), .URI = DecrypterKeyURI});
      if (!opened.ok()) return base::Errorf("failed initializing kms: %w", opened.error());
      km = *opened;
    }
    auto dm = DecrypterMaker(km.get());
    if (!dm) return base::Errorf("%q is not a kmsapi.Decrypter", name);
    KLEV_ASSIGN_OR_RETURN(keys, MakeKeys(*km, *dm, DecrypterKeyPassword, DecrypterKeyURI, {}));
  }
  // The certificate is parsed even when no key is set, so a malformed one fails Init in either
  // case.
  std::optional<x509::Certificate> cert;
  if (!DecrypterCertificate.empty()) {
    std::optional<pemutil::Block> block;
    KLEV_TRY(OnePEMBlock(DecrypterCertificate, "decrypter certificate", &block));
    auto parsed = x509::ParseCertificate(block->bytes.span());
    if (!parsed.ok())
      return base::Errorf("failed parsing decrypter certificate: %w", parsed.error());
    cert = std::move(*parsed);
  }
  // A key is of use only with its certificate. The key must be RSA, the certificate must be
  // present, and its public key must equal the decrypter's; otherwise a client would encrypt to a
  // key that this record cannot decrypt with. Without a key these checks do not apply.
  if (keys.decrypter) {
    keys::PublicKey pub = keys.decrypter->Public();
    if (pub.Type() != keys::KeyType::kRSA) return base::New("only RSA keys are supported");
    if (!cert) return base::Errorf("provisioner %q does not have a decrypter certificate set", Name);
    if (!cert->PublicKey.Equal(pub))
      return base::New("mismatch between decrypter certificate and decrypter public keys");
  }
  KLEV_ASSIGN_OR_RETURN(auto controller,
                        NewController(this, Claims, Options ? &*Options : nullptr, config));
  // Nothing can fail from here on, so the new parts are stored together.
  challengeValidation = std::move(challenges);
  notifications = std::move(notify);
  keyManager = std::move(km);
  decrypter = std::move(keys.decrypter);
  signer = std::move(keys.signer);
  // The copy has to come before the move on the next line, which empties cert. The decrypter and
  // the signer use the same certificate, each with its own copy.
  decrypterCertificate = cert;
  signerCertificate = std::move(cert);
  ctl = std::move(controller);
  return {};
}

// The token is ignored, as the requester has been checked by its challenge. The options carry this
// provisioner and the minimum key length that Init settled, so a record without a controller is
// refused.
base::Result<std::vector<SignOptionPtr>> SCEP::AuthorizeSign(const base::Context&,
                                                             const std::string&) {
  if (!ctl) return errs::InternalServer("scep.AuthorizeSign; provisioner is not initialized");
  // The enum is spelled with its namespace because the member Type, a string, hides it here.
  std::vector<SignOptionPtr> out = protocolSignOptions(
      selfOption(this), *ctl, provisioner::Type::SCEP, Name, ForceCN,
      std::make_shared<publicKeyMinimumLengthValidator>(MinimumPublicKeyLength));
  return out;
}

// Webhooks take precedence: when there is one, the configured password is not consulted. Otherwise
// the challenge must equal the password. Success by password returns an empty list, meaning
// admitted with no template data to add, while refusal is an error.
base::Result<std::vector<std::shared_ptr<SignCSROption>>> SCEP::ValidateChallenge(
    const base::Context& ctx, const x509::CertificateRequest& csr, const std::string& challenge,
    const std::string& transactionID) {
  if (!challengeValidation) return base::Errorf("provisioner %q wasn't initialized", Name);
  if (!challengeValidation->webhooks.empty())
    return challengeValidation->Validate(ctx, csr, Name, challenge, transactionID);
  if (ChallengePassword.empty())
    std::call_once(*openWarning, [&] {
      Logger.Warn("SCEP enrolment is open: no challenge webhook and no challenge password",
                  "provisioner", Name);
    });
  // Constant time over the bytes; only the lengths may show.
  if (ChallengePassword.size() != challenge.size() ||
      CRYPTO_memcmp(ChallengePassword.data(), challenge.data(), challenge.size()) != 0)
    return base::New("invalid challenge password provided");
  return std::vector<std::shared_ptr<SignCSROption>>{};
}

base::Error SCEP::NotifySuccess(const base::Context& ctx, const x509::CertificateRequest& csr,
                                const x509::Certificate& cert, const std::string& transactionID) {
  // Missing notifications mean that Init has not succeeded, which is an error. An initialised
  // record without notifying webhooks succeeds and sends nothing.
  if (!notifications) return base::Errorf("provisioner %q wasn't initialized", Name);
  return notifications->Success(ctx, csr, cert, transactionID);
}

base::Error SCEP::NotifyFailure(const base::Context& ctx, const x509::CertificateRequest& csr,
                                const std::string& transactionID, int errorCode,
                                const std::string& errorDescription) {
  if (!notifications) return base::Errorf("provisioner %q wasn't initialized", Name);
  return notifications->Failure(ctx, csr, transactionID, errorCode, errorDescription);
}

// The certificate pointer refers into this record, so it must not outlive the record or be kept
// across another Init. Either half is null when it was not configured.
std::pair<const x509::Certificate*, std::shared_ptr<apiv1::Decrypter>> SCEP::GetDecrypter() const {
  return {decrypterCertificate ? &*decrypterCertificate : nullptr, decrypter};
}

std::pair<const x509::Certificate*, std::shared_ptr<keys::Signer>> SCEP::GetSigner() const {
  return {signerCertificate ? &*signerCertificate : nullptr, signer};
}

// Zero until Init has built the controller.
base::Duration SCEP::DefaultTLSCertDuration() const {
  return ctl ? ctl->Claimer->DefaultTLSCertDuration() : base::Duration{};
}

// The type and the name are written even when empty; the other plain members are left out at their
// empty value. After Init a length that was left unset is written as 2048, since Init stores the
// default in the member itself.
base::Result<JSON> SCEP::MarshalJSON() const {
  JSON j = JSON::object();
  kindjson::PutString(j, "type", Type, Empty::kWrite);
  kindjson::PutString(j, "name", Name, Empty::kWrite);
  kindjson::PutBool(j, "forceCN", ForceCN, Empty::kOmit);
  kindjson::PutString(j, "challenge", ChallengePassword, Empty::kOmit);
  kindjson::PutStrings(j, "capabilities", Capabilities, Empty::kOmit);
  kindjson::PutBool(j, "includeRoot", IncludeRoot, Empty::kOmit);
  kindjson::PutBool(j, "excludeIntermediate", ExcludeIntermediate, Empty::kOmit);
  kindjson::PutInt(j, "minimumPublicKeyLength", MinimumPublicKeyLength, Empty::kOmit);
  kindjson::PutBytes(j, "decrypterCertificate", DecrypterCertificate, Empty::kOmit);
  kindjson::PutBytes(j, "decrypterKeyPEM", DecrypterKeyPEM, Empty::kOmit);
  kindjson::PutString(j, "decrypterKey", DecrypterKeyURI, Empty::kOmit);
  kindjson::PutString(j, "decrypterKeyPassword", DecrypterKeyPassword, Empty::kOmit);
  kindjson::PutInt(j, "encryptionAlgorithmIdentifier", EncryptionAlgorithmIdentifier, Empty::kOmit);
  KLEV_TRY(kindjson::PutOptions(j, Options));
  kindjson::PutClaims(j, Claims);
  return j;
}

// Reads into a new record and replaces this one only after the whole object has decoded, so a
// failure leaves this record as it was. Members absent from the JSON fall back to their defaults
// instead of keeping old values.
base::Error SCEP::UnmarshalJSON(const JSON& j) {
  SCEP out;
  KLEV_TRY(kindjson::Reader(j, "SCEP")
               .Check()
               .String("type", out.Type)
               .String("name", out.Name)
               .Bool("forceCN", out.ForceCN)
               .String("challenge", out.ChallengePassword)
               .Strings("capabilities", out.Capabilities)
               .Bool("includeRoot", out.IncludeRoot)
               .Bool("excludeIntermediate", out.ExcludeIntermediate)
               .Int("minimumPublicKeyLength", out.MinimumPublicKeyLength)
               .Bytes("decrypterCertificate", out.DecrypterCertificate)
               .Bytes("decrypterKeyPEM", out.DecrypterKeyPEM)
               .String("decrypterKey", out.DecrypterKeyURI)
               .String("decrypterKeyPassword", out.DecrypterKeyPassword)
               .Int("encryptionAlgorithmIdentifier", out.EncryptionAlgorithmIdentifier)
               .Options(out.Options)
               .Claims(out.Claims)
               .Done());
  // The ID and the controller are not read from the JSON, so they are carried over before the
  // assignment would overwrite them. The webhook controllers and the keys are not carried over, so
  // Init has to run again before challenges are served.
  out.ID = std::move(ID);
  out.ctl = std::move(ctl);
  *this = std::move(out);
  return {};
}

}  // namespace klev::provisioner
