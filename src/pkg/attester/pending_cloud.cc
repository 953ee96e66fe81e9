// The cloud attesters are not part of this program yet: New answers their
// kinds (aws, gcp and azure URIs) with a clear error until the cloud
// attesters' own file replaces this one.
#include "pkg/attester/attester.h"

namespace klev::attester {

base::Result<std::shared_ptr<Attester>> newCloudAttester(const slog::Logger&, const std::string&,
                                                         Type kind) {
  return base::Errorf("the %v attester is not available in this build", kind);
}

}  // namespace klev::attester
