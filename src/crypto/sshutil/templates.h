// SSH certificate templates: the template data, the template options that
// render a template into Options, and the built-in templates.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/sshutil/certificate.h"
#include "text/templatefuncs/templatefuncs.h"
#include "text/texttemplate/value.h"

namespace klev::sshutil {

using texttemplate::Value;

// The map kind of SSH template data (plain maps decoded from JSON have none).
extern const texttemplate::MapKind kTemplateDataKind;

// What a template sees as .Insecure.CR: the request to certify.
struct CertificateRequest {
  PublicKey key;
  std::string type;  // "user" or "host"
  std::string key_id;
  std::vector<std::string> principals;
};

// The record of a request as templates see it (fields Key, Type, KeyID,
// Principals).
Value RequestValue(const CertificateRequest& cr);

// A handle to a string-keyed map of template values; copies share the map.
class TemplateData {
 public:
  TemplateData();
  // Adopts a map value (a TemplateData map or a plain one).
  explicit TemplateData(Value map);
  // Template data decoded from a JSON object: nested objects are plain maps.
  static base::Result<TemplateData> FromJSON(std::string_view json);

  const Value& value() const { return map_; }
  Value Get(std::string_view key) const { return map_.Get(key); }

  void Set(std::string key, Value v);
  void SetInsecure(std::string key, Value v);
  void SetType(CertType t);
  void SetKeyID(std::string id);
  void SetPrincipals(std::vector<std::string> p);
  void SetExtensions(std::map<std::string, std::string> m);
  void SetCriticalOptions(std::map<std::string, std::string> m);
  void AddExtension(std::string key, std::string value);
  void AddCriticalOption(std::string key, std::string value);
  void SetToken(Value v);
  void SetUserData(Value v);
  void SetAuthorizationCertificate(Value v);
  void SetAuthorizationCertificateChain(Value v);
  void SetCertificateRequest(const CertificateRequest& cr);
  void SetWebhook(std::string name, Value v);

 private:
  void AddToPlainMap(const char* key, std::string name, Value v);
  Value map_;
};

// The rendered document of a template option.
struct Options {
  std::string cert_buffer;
};

using Option = std::function<base::Error(const CertificateRequest&, Options&)>;

// The error of a template that called fail with a message: its text is the
// message alone.
class TemplateError final : public base::ErrorValue {
 public:
  explicit TemplateError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// Renders the template with data (after storing the request under
// .Insecure.CR of data) into Options::cert_buffer. Errors: "error parsing
// template: ...", "error executing template: ...", or the TemplateError of
// fail.
Option WithTemplate(std::string text, TemplateData data);
// The same with standard Base64 text ("error decoding template: ...").
Option WithTemplateBase64(std::string b64, TemplateData data);
// The same with the contents of a file ("error reading <path>: ...").
Option WithTemplateFile(std::string path, TemplateData data);

// Extra functions of SSH templates; names of the shared map are reserved.
templatefuncs::Registry& SSHRegistry();

// The built-in templates.
inline constexpr std::string_view DefaultTemplate = R"({
	"type": {{ toJson .Type }},
	"keyId": {{ toJson .KeyID }},
	"principals": {{ toJson .Principals }},
	"extensions": {{ toJson .Extensions }},
	"criticalOptions": {{ toJson .CriticalOptions }}
})";

// For the cloud instance-identity provisioners.
inline constexpr std::string_view DefaultIIDTemplate = R"({
	"type": {{ toJson .Type }},
	"keyId": {{ toJson .KeyID }},
{{- if .Insecure.CR.Principals }}
	"principals": {{ toJson .Insecure.CR.Principals }},
{{- else }}
	"principals": {{ toJson .Principals }},
{{- end }}
	"extensions": {{ toJson .Extensions }}
})";

// Takes type, key id and principals from the request.
inline constexpr std::string_view DefaultAdminTemplate = R"({
	"type": {{ toJson .Insecure.CR.Type }},
	"keyId": {{ toJson .Insecure.CR.KeyID }},
	"principals": {{ toJson .Insecure.CR.Principals }}
{{- if eq .Insecure.CR.Type "user" }}
	, "extensions": {{ toJson .Extensions }},
	"criticalOptions": {{ toJson .CriticalOptions }}
{{- end }}
})";

// For the service-account provisioner: the request's fields and, for user
// certificates, the usual permissions.
inline constexpr std::string_view CertificateRequestTemplate = R"({
	"type": {{ toJson .Insecure.CR.Type }},
	"keyId": {{ toJson .Insecure.CR.KeyID }},
	"principals": {{ toJson .Insecure.CR.Principals }}
{{- if eq .Insecure.CR.Type "user" }}
	, "extensions": {
		"permit-X11-forwarding": "",
		"permit-agent-forwarding": "",
		"permit-port-forwarding": "",
		"permit-pty": "",
		"permit-user-rc": ""
	}
{{- end }}
})";

}  // namespace klev::sshutil
