// Pieces that the AK, key and signer operations of the TPM handle share:
// closing the attestation library's loaded objects on every way out, the
// result of an operation with its close error, and undoing a TPM object
// whose record could not be kept.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "attest/attest.h"
#include "base/format.h"
#include "crypto/tpm/tpm.h"

namespace klev::tpm::internal {

// Closes a loaded AK when it goes, unless Close ran first.
class LoadedAK {
 public:
  LoadedAK(attest::AK& ak, attest::TPM& tpm) : ak_(&ak), tpm_(tpm) {}
  ~LoadedAK() { Close(); }
  LoadedAK(const LoadedAK&) = delete;
  LoadedAK& operator=(const LoadedAK&) = delete;
  void Close() {
    if (ak_) (void)ak_->Close(tpm_);
    ak_ = nullptr;
  }

 private:
  attest::AK* ak_;
  attest::TPM& tpm_;
};

// The same for a loaded key.
class LoadedKey {
 public:
  explicit LoadedKey(attest::Key& key) : key_(&key) {}
  ~LoadedKey() { Close(); }
  LoadedKey(const LoadedKey&) = delete;
  LoadedKey& operator=(const LoadedKey&) = delete;
  base::Error Close() {
    base::Error err;
    if (key_) err = key_->Close();
    key_ = nullptr;
    return err;
  }

 private:
  attest::Key* key_;
};

// What RunAttest/RunRaw gave: the value when the operation set one (with
// the close error, if any), else the operation's error.
template <class T>
Outcome<T> finish(std::optional<T>& value, base::Error err) {
  if (value) {
    if (err) return Outcome<T>(std::move(*value), std::move(err));
    return Outcome<T>(std::move(*value));
  }
  if (!err) err = base::New("the operation gave no result");
  return Outcome<T>(std::move(err));
}

// The error of a record that could not be kept, after removing what the
// TPM holds for it; a failed removal joins the error.
inline base::Error undo(base::Error err, std::string_view what,
                        const std::function<base::Error()>& remove) {
  if (base::Error removeErr = remove())
    return base::Errorf("%w; removing the %s from the TPM again failed: %w", err, what, removeErr);
  return err;
}

}  // namespace klev::tpm::internal
