/*
 * Runs the CA's start-up steps once per process and holds the default TLS options, which are plain
 * default-constructed values until Init has run.
 */
#include "certificates/authority/authority.h"

#include <mutex>

#include "certificates/cas/softcas/softcas.h"
#include "certificates/logging/logging.h"
#include "certificates/scep/scep.h"

namespace klev::authority {

namespace {
caconfig::TLSOptions& Defaults() {
  static caconfig::TLSOptions options;
  return options;
}
std::once_flag g_once;
}  // namespace

void Init() {
  // Callers that arrive meanwhile wait for the first to finish, so the options are complete once
  // Init returns.
  std::call_once(g_once, [] {
    Defaults() = caconfig::DefaultTLSOptions();
    softcas::Register();
    scep::Init();
    calogging::Init();
  });
}

const caconfig::TLSOptions& DefaultTLSOptions() { return Defaults(); }

}  // namespace klev::authority
