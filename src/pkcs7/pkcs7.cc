/*
 * Holds one process-wide flag, set under an exclusive lock and read under a shared one.
 */
#include "pkcs7/pkcs7.h"

#include <mutex>
#include <shared_mutex>

namespace klev::pkcs7 {

namespace {
std::shared_mutex& Lock() {
  // Constructed on first use, so a call during static initialization finds it ready.
  static std::shared_mutex mu;
  return mu;
}
bool g_fallback = false;  // guarded by Lock()
}  // namespace

void SetFallbackLegacyX509CertificateParserEnabled(bool enabled) {
  std::unique_lock lock(Lock());
  g_fallback = enabled;
}

bool IsFallbackLegacyX509CertificateParserEnabled() {
  std::shared_lock lock(Lock());
  return g_fallback;
}

}  // namespace klev::pkcs7
