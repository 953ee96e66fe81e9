/*
 * Holds template text for both ends of an SSH setup, and the function map such text can be parsed
 * with. On the client, the output of config.tpl includes that of klev_includes.tpl, which includes
 * that of klev_config.tpl; on the server, sshd_config.tpl names /etc/ssh/ca.pub, the kind of key
 * list that ca.tpl renders. Paths inside the templates therefore have to agree with where the
 * rendered files are placed.
 */
#include "certificates/templates/templates.h"

#include "text/templatefuncs/templatefuncs.h"

namespace klev::templates {

std::shared_ptr<const texttemplate::FuncMap> KlevFuncMap() {
  // Initialised once even under concurrent first calls; the map is edited before it is shared as
  // const.
  static const std::shared_ptr<const texttemplate::FuncMap> funcs = [] {
    auto m = std::make_shared<texttemplate::FuncMap>(templatefuncs::GeneralFuncs());
    // Without these entries, a template that calls them fails to parse.
    m->erase("env");
    m->erase("expandenv");
    return m;
  }();
  return funcs;
}

namespace {


// A missing GOOS becomes "none" and takes the Unix branch. On Windows, C:\ProgramData\klev turns
// into /ProgramData/klev: the backslashes are swapped first, then the drive is cut off.
constexpr const char* kConfig = R"TPL(Host *
{{- if or .User.GOOS "none" | eq "windows" }}
{{- if .User.KlevBasePath }}
	Include "{{ .User.KlevBasePath | replace "\\" "/" | trimPrefix "C:" }}/ssh/includes"
{{- else }}
	Include "{{ .User.KlevPath | replace "\\" "/" | trimPrefix "C:" }}/ssh/includes"
{{- end }}
{{- else }}
{{- if .User.KlevBasePath }}
	Include "{{ .User.KlevBasePath }}/ssh/includes"
{{- else }}
	Include "{{ .User.KlevPath }}/ssh/includes"
{{- end }}
{{- end }}
)TPL";

constexpr const char* kIncludes = R"TPL({{- if or .User.GOOS "none" | eq "windows" }}Include "{{ .User.KlevPath | replace "\\" "/" | trimPrefix "C:" }}/ssh/config"
{{- else }}Include "{{ .User.KlevPath }}/ssh/config"
{{- end }}
)TPL";

// The block applies when the check-host command exits with 0. ssh itself replaces %r, %h and %p
// with the remote user, host and port.
constexpr const char* kKlevConfig = R"TPL(Match exec "klev ssh check-host{{ if .User.Context }} --context {{ .User.Context }}{{ end }} %h"
{{- if .User.User }}
	User {{ .User.User }}
{{- end }}
{{- if or .User.GOOS "none" | eq "windows" }}
	UserKnownHostsFile "{{ .User.KlevPath }}\ssh\known_hosts"
	ProxyCommand C:\Windows\System32\cmd.exe /c klev ssh proxycommand{{ if .User.Context }} --context {{ .User.Context }}{{ end }}{{ if .User.Console }} --console{{ end }}{{ if .User.Provisioner }} --provisioner {{ .User.Provisioner }}{{ end }} %r %h %p
{{- else }}
	UserKnownHostsFile "{{ .User.KlevPath }}/ssh/known_hosts"
	ProxyCommand klev ssh proxycommand{{ if .User.Context }} --context {{ .User.Context }}{{ end }}{{ if .User.Console }} --console{{ end }}{{ if .User.Provisioner }} --provisioner {{ .User.Provisioner }}{{ end }} %r %h %p
{{- end }}
)TPL";

// The "{{-" before range and end eats the preceding newline, so further keys add lines without
// blank ones between them.
constexpr const char* kKnownHosts = R"TPL(@cert-authority * {{ .Klev.SSH.HostKey.Type }} {{ .Klev.SSH.HostKey.Marshal | toString | b64enc }}
{{- range .Klev.SSH.HostFederatedKeys }}
@cert-authority * {{ .Type }} {{ .Marshal | toString | b64enc }}
{{- end }}
)TPL";

constexpr const char* kSSHDConfig = R"TPL(Match all
	TrustedUserCAKeys /etc/ssh/ca.pub
	HostCertificate /etc/ssh/{{ .User.Certificate }}
	HostKey /etc/ssh/{{ .User.Key }}
)TPL";

constexpr const char* kCA = R"TPL({{ .Klev.SSH.UserKey.Type }} {{ .Klev.SSH.UserKey.Marshal | toString | b64enc }}
{{- range .Klev.SSH.UserFederatedKeys }}
{{ .Type }} {{ .Marshal | toString | b64enc }}
{{- end }}
)TPL";

}  // namespace

const std::map<std::string, std::string>& DefaultSSHTemplateData() {
  static const std::map<std::string, std::string> data = {
      {"config.tpl", kConfig},           {"klev_includes.tpl", kIncludes},
      {"klev_config.tpl", kKlevConfig},  {"known_hosts.tpl", kKnownHosts},
      {"sshd_config.tpl", kSSHDConfig},  {"ca.tpl", kCA},
  };
  return data;
}

}  // namespace klev::templates
