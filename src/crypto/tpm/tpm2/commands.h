// TPM 2.0 commands over a Transport, encoded and decoded by tpm2-tss's
// system API (one call per TPM command; no resource management, no
// implicit commands). Every authorisation here is a password session, with
// the password the caller passes for an object (empty when none is given),
// or a policy session the caller started.
//
//   tpm2::Commands tpm(transport);
//   KLEV_ASSIGN_OR_RETURN(auto random, tpm.GetRandom(32));
#pragma once

#include <tss2/tss2_sys.h>

#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "crypto/tpm/tpm2/transport.h"

namespace klev::tpm2 {

// A response code that the TPM (or tpm2-tss below it) answered with.
class TPMError final : public base::ErrorValue {
 public:
  explicit TPMError(TSS2_RC rc) : rc_(rc) {}
  // tpm2-tss's decoding, e.g. "tpm:handle(1):the handle is not correct for the use".
  std::string Message() const override;
  TSS2_RC rc() const { return rc_; }
  // The code without its handle, session or parameter number.
  TSS2_RC Base() const;

 private:
  TSS2_RC rc_;
};

base::Error RCError(TSS2_RC rc);

struct CapabilityResult {
  bool moreData = false;
  TPMS_CAPABILITY_DATA data{};
};

struct ReadPublicResult {
  TPM2B_PUBLIC outPublic{};
  TPM2B_NAME name{};
  TPM2B_NAME qualifiedName{};
};

struct CreateResult {
  TPM2_HANDLE handle = 0;      // CreatePrimary only
  TPM2B_PRIVATE outPrivate{};  // Create only
  TPM2B_PUBLIC outPublic{};
  TPM2B_CREATION_DATA creationData{};
  TPM2B_DIGEST creationHash{};
  TPMT_TK_CREATION creationTicket{};
};

struct AttestResult {
  TPM2B_ATTEST attest{};
  TPMT_SIGNATURE signature{};
};

struct PCRReadResult {
  uint32_t updateCounter = 0;
  TPML_PCR_SELECTION selection{};
  TPML_DIGEST values{};
};

class Commands {
 public:
  // The transport must outlive this object.
  explicit Commands(Transport& transport);
  ~Commands();
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  base::Result<CapabilityResult> GetCapability(TPM2_CAP capability, uint32_t property,
                                               uint32_t count);
  // One fixed or variable TPM property (TPM2_CAP_TPM_PROPERTIES).
  base::Result<uint32_t> GetProperty(TPM2_PT property);
  base::Result<Bytes> GetRandom(uint16_t size);
  base::Result<ReadPublicResult> ReadPublic(TPM2_HANDLE object);
  base::Result<CreateResult> CreatePrimary(TPM2_HANDLE hierarchy, const TPMT_PUBLIC& tmpl);
  // userAuth becomes the new object's authorisation value.
  base::Result<CreateResult> Create(TPM2_HANDLE parent, const TPMT_PUBLIC& tmpl,
                                    std::span<const uint8_t> userAuth = {});
  base::Result<TPM2_HANDLE> Load(TPM2_HANDLE parent, const TPM2B_PRIVATE& priv,
                                 const TPM2B_PUBLIC& pub);
  base::Error EvictControl(TPM2_HANDLE auth, TPM2_HANDLE object, TPM2_HANDLE persistent);
  base::Error FlushContext(TPM2_HANDLE handle);
  base::Result<AttestResult> CertifyCreation(TPM2_HANDLE sign, TPM2_HANDLE object,
                                             const TPM2B_DATA& qualifyingData,
                                             const TPM2B_DIGEST& creationHash,
                                             const TPMT_SIG_SCHEME& scheme,
                                             const TPMT_TK_CREATION& ticket,
                                             std::span<const uint8_t> signAuth = {});
  base::Result<AttestResult> Certify(TPM2_HANDLE object, TPM2_HANDLE sign,
                                     const TPM2B_DATA& qualifyingData,
                                     const TPMT_SIG_SCHEME& scheme);
  base::Result<AttestResult> Quote(TPM2_HANDLE sign, const TPM2B_DATA& qualifyingData,
                                   const TPMT_SIG_SCHEME& scheme,
                                   const TPML_PCR_SELECTION& selection);
  base::Result<PCRReadResult> PCRRead(const TPML_PCR_SELECTION& selection);
  base::Result<TPMS_NV_PUBLIC> NVReadPublic(TPM2_HANDLE index);
  base::Result<Bytes> NVRead(TPM2_HANDLE auth, TPM2_HANDLE index, uint16_t size, uint16_t offset);
  // The whole index, in chunks no larger than the TPM's NV buffer.
  base::Result<Bytes> NVReadAll(TPM2_HANDLE auth, TPM2_HANDLE index);
  base::Result<TPM2_HANDLE> StartAuthSession(TPM2_HANDLE tpmKey, TPM2_HANDLE bind,
                                             const TPM2B_NONCE& nonceCaller, TPM2_SE type,
                                             const TPMT_SYM_DEF& symmetric, TPMI_ALG_HASH authHash);
  base::Error PolicySecret(TPM2_HANDLE authHandle, TPM2_HANDLE policySession);
  // The activated object is authorised by password, the credential key by
  // the policy session.
  base::Result<Bytes> ActivateCredential(TPM2_HANDLE activate, TPM2_HANDLE key,
                                         TPM2_HANDLE policySession,
                                         const TPM2B_ID_OBJECT& credential,
                                         const TPM2B_ENCRYPTED_SECRET& secret,
                                         std::span<const uint8_t> activateAuth = {});
  base::Result<TPMT_SIGNATURE> Sign(TPM2_HANDLE key, const TPM2B_DIGEST& digest,
                                    const TPMT_SIG_SCHEME& scheme,
                                    const TPMT_TK_HASHCHECK& validation,
                                    std::span<const uint8_t> keyAuth = {});

 private:
  struct Bridge;
  // Turns a system-API result into an error; a failing transport's own
  // error wins over the TCTI code it caused.
  base::Error Check(TSS2_RC rc);
  base::Error Init();

  Transport& transport_;
  std::unique_ptr<Bridge> bridge_;
  Bytes response_;
  bool pending_ = false;
  base::Error transportError_;
  std::unique_ptr<uint8_t[]> sys_;
  base::Error initError_;
  uint32_t nvBufferMax_ = 0;
};

}  // namespace klev::tpm2
