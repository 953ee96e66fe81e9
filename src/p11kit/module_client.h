// Loads p11-kit's client module in process, for tests and benchmarks that
// make PKCS#11 calls themselves. P11_KIT_SERVER_ADDRESS must be set before
// Load: the module reads it when it initialises.
#pragma once

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <string>

namespace klev::p11kit::testing {

class ModuleClient {
 public:
  ~ModuleClient() {
    if (f_) f_->C_Finalize(nullptr);
    if (lib_) dlclose(lib_);
  }
  // Opens the module and calls C_Initialize; CKR_OK or the failure.
  CK_RV Load(const std::string& path) {
    lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib_) return CKR_GENERAL_ERROR;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib_, "C_GetFunctionList"));
    if (!get || get(&f_) != CKR_OK) return CKR_GENERAL_ERROR;
    CK_RV rv = f_->C_Initialize(nullptr);
    if (rv != CKR_OK) f_ = nullptr;
    return rv;
  }
  CK_FUNCTION_LIST* operator->() const { return f_; }

 private:
  void* lib_ = nullptr;
  CK_FUNCTION_LIST* f_ = nullptr;
};

}  // namespace klev::p11kit::testing
