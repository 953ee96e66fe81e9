// The names of the agent's PKCS#11 objects: the label the provider gives an
// endpoint's objects, and the "pkcs11" URIs that point an application at an
// endpoint's key or at the client module.
//
//   pkcs11uri::Label("Web Server #1");   // "web_server__1"
//   pkcs11uri::Key("Web Server #1");     // "pkcs11:object=web_server__1;token=Endpoints"
//
// Every function is pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace klev::pkcs11uri {

// The label of slot 1, where the endpoints' keys live.
inline constexpr std::string_view kTokenName = "Endpoints";

// The endpoint name lower-cased (Unicode), then every character outside
// a-z and 0-9 replaced by one "_" (a character, not a byte, so "Größe" is
// "gr__e"; each byte that is not valid UTF-8 counts as one character).
std::string Label(std::string_view name);

// pkcs11:object=<Label(name)>;token=Endpoints, in the key-manager URI
// encoding.
std::string Key(std::string_view name);

// pkcs11:token=Endpoints?module-path=<path>: the module path travels as a
// query attribute (RFC 7512), percent-encoded with "%20" for a blank.
std::string Module(std::string_view path);

// The p11-kit module file that the service set-up installs, so that
// p11-kit's proxy (the default module of OpenSSL's pkcs11 engine, which
// NetworkManager's supplicant loads for a "pkcs11:" key) reaches the agent's
// token: "remote: unix:path=" and the socket's absolute path,
// percent-encoded as p11-kit's own server prints it. A relative path is an
// error.
inline constexpr std::string_view kModuleFileName = "kestrilon-agent.module";
base::Result<std::string> ModuleFile(std::string_view socket);

}  // namespace klev::pkcs11uri
