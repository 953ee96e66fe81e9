// The CA's template functions and its default SSH configuration templates.
//
// KlevFuncMap is the general template-function library without the two
// functions that read the environment ("env", "expandenv"); webhook URL
// templates render with it. The SSH templates are data for the SSH
// configuration documents a CA hands out; they read the client's values
// under .User and the CA's keys under .Klev.SSH, where a key is a record
// with "Type" (the key type name) and "Marshal" (its wire bytes):
//
//   {{ .Klev.SSH.HostKey.Type }} {{ .Klev.SSH.HostKey.Marshal | toString | b64enc }}
//
// Thread-safety: both are built once and read-only; safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "text/texttemplate/template.h"

namespace klev::templates {

std::shared_ptr<const texttemplate::FuncMap> KlevFuncMap();

// File name to template text: "config.tpl", "klev_includes.tpl",
// "klev_config.tpl", "known_hosts.tpl", "sshd_config.tpl", "ca.tpl".
const std::map<std::string, std::string>& DefaultSSHTemplateData();

}  // namespace klev::templates
