// What the cloud kinds (AWS, GCP, Azure) share on the CA side: token ids,
// payload decoding, and the tails of their X.509 and SSH option lists,
// which differ only in their first entries.
//
// Thread-safety: pure functions.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "certificates/authority/provisioner/options.h"
#include "certificates/authority/provisioner/provisioner.h"
#include "certificates/authority/provisioner/sign_options.h"
#include "certificates/authority/provisioner/sign_ssh_options.h"
#include "crypto/sshutil/templates.h"
#include "crypto/x509util/json.h"
#include "crypto/x509util/templates.h"

namespace klev::provisioner {

// The SHA-256 of the text as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view text);

// A token payload of one of the cloud kinds, decoded from JSON text.
template <class Payload>
base::Result<Payload> decodeCloudPayload(std::string_view text) {
  KLEV_ASSIGN_OR_RETURN(JSON j, x509util::jsonutil::Parse(text));
  Payload p;
  KLEV_TRY(UnmarshalJSON(j, p));
  return p;
}

// Appends, in this order: the provisioner, the certificate options of the
// record's template (else the instance-identity leaf template) over data,
// the extension, the default duration, the public-key check, extra (when
// given), the validity and name-policy checks, and the X.509 webhook
// controller with the authorisation principal. Template errors are 500,
// wrapped with op.
base::Result<std::vector<SignOptionPtr>> appendCloudSignOptions(
    std::vector<SignOptionPtr> out, std::shared_ptr<Interface> self, const Controller& ctl,
    const Options* options, std::shared_ptr<x509util::TemplateData> data,
    std::shared_ptr<provisionerExtensionOption> extension, SignOptionPtr extra,
    const std::string& principal, const char* op);

// Appends, in this order: the SSH certificate options of the record's
// template (else tmpl) over data, the provisioner, the check against the
// default options, the default duration, the public-key, validity and
// completeness checks, the name policy (the user policy only when
// withUserPolicy) and the SSH webhook controller with the authorisation
// principal.
base::Result<std::vector<SignOptionPtr>> appendCloudSSHOptions(
    std::vector<SignOptionPtr> out, std::shared_ptr<Interface> self, const Controller& ctl,
    const Options* options, const sshutil::TemplateData& data, std::string_view tmpl,
    SignSSHOptions defaults, bool withUserPolicy, const std::string& principal, const char* op);

}  // namespace klev::provisioner
