// C++ names as people read them: a mangled symbol or a type's name as the
// compiler's ABI library spells it ("klev::keys::Signer" for the type_info
// name "N4klev4keys6SignerE"). Safe from any thread.
#pragma once

#include <string>
#include <typeinfo>

namespace klev::base {

// The demangled form of a mangled name; the name as given when it is not
// one.
std::string Demangle(const char* mangled);

// The demangled name of a type.
inline std::string Demangle(const std::type_info& type) { return Demangle(type.name()); }

// The name of a type whose values are held through a pointer, as texts and
// traces name error values and transports: "*" and the demangled name
// ("*klev::base::WrapError").
inline std::string PointerTypeName(const std::type_info& type) { return "*" + Demangle(type); }

}  // namespace klev::base
