/*
 * Builds the shared tail of the X.509 and SSH option lists of the cloud provisioners, and hashes
 * text to hexadecimal. Both list builders take the caller's partly filled list by value, resolve
 * the certificate template first and return early if that fails, then append the remaining entries
 * and hand the list back. The controller supplies the duration limits, the name policies and the
 * webhook settings, so its Claimer must already be set.
 */
#include "certificates/authority/provisioner/cloudsign.h"

#include "base/hex.h"
#include "certificates/authority/provisioner/controller.h"
#include "certificates/authority/provisioner/webhook_controller.h"
#include "certificates/errs/errors.h"
#include "crypto/keys/keys.h"

namespace klev::provisioner {

// A failed digest yields an empty string, not an error, so a caller can tell failure only by
// testing for empty.
std::string sha256Hex(std::string_view text) {
  auto digest = keys::Digest(keys::Hash::kSHA256,
                             {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  return digest.ok() ? base::Hex(*digest) : std::string();
}

base::Result<std::vector<SignOptionPtr>> appendCloudSignOptions(
    std::vector<SignOptionPtr> out, std::shared_ptr<Interface> self, const Controller& ctl,
    const Options* options, std::shared_ptr<x509util::TemplateData> data,
    std::shared_ptr<provisionerExtensionOption> extension, SignOptionPtr extra,
    const std::string& principal, const char* op) {
  // The template reads data through a plain pointer here, and the webhook controller receives the
  // same object below. The move of data therefore has to stay after this call.
  auto templateOptions =
      CustomTemplateOptions(options, data.get(), std::string(x509util::DefaultIIDLeafTemplate));
  if (!templateOptions.ok()) return errs::Wrap(500, templateOptions.error(), op);
  // This must precede the move of extension into the list, which leaves the local pointer null.
  extension->WithControllerOptions(ctl);
  const auto& policy = ctl.GetPolicy();
  out.push_back(std::move(self));
  out.push_back(*templateOptions);
  out.push_back(std::move(extension));
  out.push_back(std::make_shared<profileDefaultDuration>(ctl.Claimer->DefaultTLSCertDuration()));
  out.push_back(std::make_shared<defaultPublicKeyValidator>());
  if (extra) out.push_back(std::move(extra));
  out.push_back(
      newValidityValidator(ctl.Claimer->MinTLSCertDuration(), ctl.Claimer->MaxTLSCertDuration()));
  out.push_back(newX509NamePolicyValidator(policy ? policy->getX509() : nullptr));
  out.push_back(newWebhookController(ctl, std::move(data), kWebhookX509,
                                     {webhook::WithAuthorizationPrincipal(principal)}));
  return out;
}

base::Result<std::vector<SignOptionPtr>> appendCloudSSHOptions(
    std::vector<SignOptionPtr> out, std::shared_ptr<Interface> self, const Controller& ctl,
    const Options* options, const sshutil::TemplateData& data, std::string_view tmpl,
    SignSSHOptions defaults, bool withUserPolicy, const std::string& principal, const char* op) {
  auto templateOptions = CustomSSHTemplateOptions(options, &data, std::string(tmpl));
  if (!templateOptions.ok()) return errs::Wrap(500, templateOptions.error(), op);
  const auto& policy = ctl.GetPolicy();
  // Here the template options come before the provisioner, the reverse of the X.509 list.
  out.push_back(*templateOptions);
  out.push_back(std::move(self));
  out.push_back(std::make_shared<sshCertOptionsValidator>(std::move(defaults)));
  out.push_back(std::make_shared<sshDefaultDuration>(*ctl.Claimer));
  out.push_back(std::make_shared<sshDefaultPublicKeyValidator>());
  out.push_back(std::make_shared<sshCertValidityValidator>(*ctl.Claimer));
  out.push_back(std::make_shared<sshCertDefaultValidator>());
  // The second condition groups as (withUserPolicy && policy), so a null policy is never
  // dereferenced even when the user policy is wanted.
  out.push_back(newSSHNamePolicyValidator(policy ? policy->getSSHHost() : nullptr,
                                          withUserPolicy && policy ? policy->getSSHUser() : nullptr));
  // data is only borrowed from the caller, so the webhook controller gets a separate TemplateData
  // built from its values.
  out.push_back(newWebhookController(ctl, std::make_shared<x509util::TemplateData>(data.value()),
                                     kWebhookSSH, {webhook::WithAuthorizationPrincipal(principal)}));
  return out;
}

}  // namespace klev::provisioner
