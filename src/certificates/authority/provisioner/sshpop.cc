#include "certificates/authority/provisioner/sshpop.h"

#include "certificates/authority/provisioner/kindjson.h"

namespace klev::provisioner {

namespace {

using kindjson::Empty;

}  // namespace

std::string SSHPOP::GetID() const { return ID.empty() ? GetIDForToken() : ID; }
std::string SSHPOP::GetIDForToken() const { return "sshpop/" + Name; }

base::Result<std::string> SSHPOP::GetTokenID(const std::string&) const {
  return kindjson::NotImplemented("sshpop", "GetTokenID");
}
base::Error SSHPOP::Init(const Config&) { return kindjson::NotImplemented("sshpop", "Init"); }

base::Result<JSON> SSHPOP::MarshalJSON() const {
  JSON j = JSON::object();
  kindjson::PutString(j, "type", Type, Empty::kWrite);
  kindjson::PutString(j, "name", Name, Empty::kWrite);
  kindjson::PutClaims(j, Claims);
  return j;
}

base::Error SSHPOP::UnmarshalJSON(const JSON& j) {
  SSHPOP out;
  KLEV_TRY(kindjson::Reader(j, "SSHPOP")
               .Check()
               .String("type", out.Type)
               .String("name", out.Name)
               .Claims(out.Claims)
               .Done());
  out.ID = std::move(ID);
  out.ctl = std::move(ctl);
  *this = std::move(out);
  return {};
}

}  // namespace klev::provisioner
