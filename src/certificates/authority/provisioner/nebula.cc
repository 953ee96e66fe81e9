#include "certificates/authority/provisioner/nebula.h"

#include "certificates/authority/provisioner/kindjson.h"
#include "certificates/errs/errors.h"

namespace klev::provisioner {

namespace {

using kindjson::Empty;

}  // namespace

// Signing and renewal are the CA side's; until then they answer as the
// framework's base does.
base::Error Nebula::AuthorizeRenew(const base::Context&, const x509::Certificate&) {
  return errs::Unauthorized("provisioner.AuthorizeRenew not implemented");
}
base::Result<std::vector<SignOptionPtr>> Nebula::AuthorizeSign(const base::Context&,
                                                               const std::string&) {
  return errs::Unauthorized("provisioner.AuthorizeSign not implemented");
}
base::Result<std::vector<SignOptionPtr>> Nebula::AuthorizeSSHSign(const base::Context&,
                                                                  const std::string&) {
  return errs::Unauthorized("provisioner.AuthorizeSSHSign not implemented");
}
// A Nebula host certificate proves nothing for these.
base::Error Nebula::AuthorizeRevoke(const base::Context&, const std::string&) {
  return errs::Unauthorized("nebula provisioner does not support revoke");
}
base::Error Nebula::AuthorizeSSHRevoke(const base::Context&, const std::string&) {
  return errs::Unauthorized("nebula provisioner does not support SSH revoke");
}
base::Result<sshutil::SSHCertificate> Nebula::AuthorizeSSHRenew(const base::Context&,
                                                                const std::string&) {
  return errs::Unauthorized("nebula provisioner does not support SSH renew");
}
base::Result<SSHRekey> Nebula::AuthorizeSSHRekey(const base::Context&, const std::string&) {
  return errs::Unauthorized("nebula provisioner does not support SSH rekey");
}

std::string Nebula::GetID() const { return ID.empty() ? GetIDForToken() : ID; }
std::string Nebula::GetIDForToken() const { return "nebula/" + Name; }

base::Result<std::string> Nebula::GetTokenID(const std::string&) const {
  return kindjson::NotImplemented("nebula", "GetTokenID");
}
base::Error Nebula::Init(const Config&) { return kindjson::NotImplemented("nebula", "Init"); }

base::Result<JSON> Nebula::MarshalJSON() const {
  JSON j = JSON::object();
  kindjson::PutString(j, "type", Type, Empty::kWrite);
  kindjson::PutString(j, "name", Name, Empty::kWrite);
  kindjson::PutBytes(j, "roots", Roots, Empty::kWrite);
  kindjson::PutClaims(j, Claims);
  KLEV_TRY(kindjson::PutOptions(j, Options));
  return j;
}

base::Error Nebula::UnmarshalJSON(const JSON& j) {
  Nebula out;
  KLEV_TRY(kindjson::Reader(j, "Nebula")
               .Check()
               .String("type", out.Type)
               .String("name", out.Name)
               .Bytes("roots", out.Roots)
               .Claims(out.Claims)
               .Options(out.Options)
               .Done());
  out.ID = std::move(ID);
  out.ctl = std::move(ctl);
  *this = std::move(out);
  return {};
}

}  // namespace klev::provisioner
