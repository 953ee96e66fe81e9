/*
 * Runs TPM 2.0 commands through the tpm2-tss system API over a caller's Transport. A command
 * method fills the library's structures and calls Tss2_Sys; the library marshals the command and
 * drives the Bridge, whose Transmit submits it and stores the response for Receive to play back.
 * Check then turns the return code into an error, and the method returns the decoded fields. A
 * failed Init is kept and reported by later calls. The library context, stored response and
 * transport error are shared by all methods without a lock, so one Commands object runs one
 * command at a time.
 */
#include "crypto/tpm/tpm2/commands.h"

#include <openssl/crypto.h>
#include <tss2/tss2_rc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/format.h"

namespace klev::tpm2 {

namespace {

// Tss2_RC_Decode writes into one static buffer.
std::mutex& DecodeMutex() {
  // A function-local static is built on first use, so an error may be formatted even while other
  // globals are still being initialised.
  static std::mutex mu;
  return mu;
}

// Builds count password sessions, one for each handle that needs authorisation, in the order of
// the command's handles. The zeroed hmac makes each password empty, so a command succeeds only if
// the entity has an empty password or the caller fills the slot with SetPassword. Callers here
// pass 1 or 2.
TSS2L_SYS_AUTH_COMMAND PasswordAuths(int count) {
  TSS2L_SYS_AUTH_COMMAND auths{};
  auths.count = static_cast<uint16_t>(count);
  for (int i = 0; i < count; ++i) auths.auths[i].sessionHandle = TPM2_RS_PW;
  return auths;
}

// Puts a password into a password session's authorisation; refuses one
// longer than a TPM takes.
// Wipes the passwords a command carried once it has run.
struct WipeAuths {
  // A reference to the caller's structure: declare the wiper after that structure, so that it is
  // destroyed first, and before SetPassword, so that early error returns wipe too.
  TSS2L_SYS_AUTH_COMMAND& auths;
  ~WipeAuths() { OPENSSL_cleanse(&auths, sizeof auths); }
};

base::Error SetPassword(TPMS_AUTH_COMMAND& auth, std::span<const uint8_t> password) {
  // The size is checked before the copy because hmac.buffer is a fixed array; a refused password
  // leaves auth untouched.
  if (password.size() > sizeof(auth.hmac.buffer))
    return base::Errorf("password of %d bytes is longer than the %d bytes a TPM takes",
                        password.size(), sizeof(auth.hmac.buffer));
  auth.hmac.size = static_cast<uint16_t>(password.size());
  std::copy(password.begin(), password.end(), auth.hmac.buffer);
  return {};
}

// The NV chunk size when the TPM does not tell its own: the smallest that
// the TPM profiles allow.
constexpr uint32_t kDefaultNVChunk = 512;

// Repeats after the first submission. The waits double from 5 ms to 640 ms, so a TPM that stays
// busy costs up to nine submissions and 1275 ms of sleep.
constexpr int kRetries = 8;

// TPM_RC_RETRY, TPM_RC_YIELDED and TPM_RC_TESTING: run the command again.
bool IsRetry(const Bytes& response) {
  // A TPM response header is 10 bytes: a 2-byte tag, a 4-byte size and a 4-byte response code.
  // Anything shorter holds no code to read and is not retried.
  if (response.size() < 10) return false;
  // The code is big-endian at offset 6: bytes 00 00 09 22 give 0x922, which is TPM2_RC_RETRY.
  uint32_t rc = (uint32_t{response[6]} << 24) | (uint32_t{response[7]} << 16) |
                (uint32_t{response[8]} << 8) | response[9];
  return rc == TPM2_RC_RETRY || rc == TPM2_RC_YIELDED || rc == TPM2_RC_TESTING;
}

}  // namespace

std::string TPMError::Message() const {
  // The lock is held until the static buffer has been copied into the returned string.
  std::lock_guard<std::mutex> lock(DecodeMutex());
  return Tss2_RC_Decode(rc_);
}

// Reduces a code to a form that can be compared with the plain constants, keeping its layer. For
// example 0x1C4, TPM2_RC_VALUE for parameter 1, becomes 0x1C4 & 0xBF = 0x84, which is
// TPM2_RC_VALUE. Codes without the format-one bit, such as 0x922, carry no such number and stay as
// they are.
TSS2_RC TPMError::Base() const {
  TSS2_RC layer = rc_ & TSS2_RC_LAYER_MASK;
  TSS2_RC code = rc_ & ~TSS2_RC_LAYER_MASK;
  if (code & TPM2_RC_FMT1) code &= 0xBF;  // drop the handle/session/parameter number
  return layer | code;
}

base::Error RCError(TSS2_RC rc) {
  if (rc == TSS2_RC_SUCCESS) return {};
  return base::MakeError<TPMError>(rc);
}

// The TCTI that the system API drives: it hands every command buffer to the
// transport and plays its response back.
struct Commands::Bridge {
  TSS2_TCTI_CONTEXT_COMMON_V1 common;  // first, so the TCTI context casts to Bridge
  // Not owned; it points back at the Commands object that holds this bridge, so that object must
  // keep its address.
  Commands* owner;

  static Commands* Owner(TSS2_TCTI_CONTEXT* ctx) { return reinterpret_cast<Bridge*>(ctx)->owner; }

  static TSS2_RC Transmit(TSS2_TCTI_CONTEXT* ctx, size_t size, const uint8_t* command) {
    Commands* c = Owner(ctx);
    // State of the previous command is dropped first, so that a failed submission can neither
    // replay an old response nor report an old error.
    c->transportError_ = {};
    c->pending_ = false;
    auto response = c->transport_.Submit(std::span<const uint8_t>(command, size));
    // A TPM that is busy asks for the same command again.
    for (int attempt = 0; response.ok() && IsRetry(*response) && attempt < kRetries; ++attempt) {
      // Waits 5, 10, 20 ms and so on. Once the attempts run out, the last busy response is passed
      // on and its code surfaces as an ordinary TPM error.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 << attempt));
      response = c->transport_.Submit(std::span<const uint8_t>(command, size));
    }
    if (!response.ok()) {
      // The library can carry only a number, so the detailed error is parked here and Check swaps
      // it back in for the TCTI code.
      c->transportError_ = response.error();
      return TSS2_TCTI_RC_IO_ERROR;
    }
    c->response_ = std::move(*response);
    c->pending_ = true;
    return TSS2_RC_SUCCESS;
  }

  // The timeout is ignored: Submit has already returned the whole response by the time this runs.
  static TSS2_RC Receive(TSS2_TCTI_CONTEXT* ctx, size_t* size, uint8_t* response, int32_t) {
    Commands* c = Owner(ctx);
    if (!size) return TSS2_TCTI_RC_BAD_REFERENCE;
    if (!c->pending_) return TSS2_TCTI_RC_BAD_SEQUENCE;
    // The system API decodes from its buffer without bounding its reads by
    // the response's length: hand it the response padded with zeros to the
    // largest size, so that a short answer never shows the command's bytes.
    size_t padded = std::max<size_t>(c->response_.size(), TPM2_MAX_COMMAND_SIZE);
    // A null buffer is a size query. The response stays pending, so the caller can allocate and
    // call again.
    if (!response) {
      *size = padded;
      return TSS2_RC_SUCCESS;
    }
    // Also leaves the response pending, so a call with a larger buffer can still fetch it.
    if (*size < padded) {
      *size = padded;
      return TSS2_TCTI_RC_INSUFFICIENT_BUFFER;
    }
    std::copy(c->response_.begin(), c->response_.end(), response);
    // A 10-byte error response, for example, is followed by zeros up to TPM2_MAX_COMMAND_SIZE, and
    // the size reported is the padded one.
    std::fill(response + c->response_.size(), response + padded, 0);
    *size = padded;
    // A response is delivered once; another Receive without a Transmit gets a bad-sequence error.
    c->pending_ = false;
    return TSS2_RC_SUCCESS;
  }

  // Nothing to release here: the bridge belongs to Commands.
  static void Finalize(TSS2_TCTI_CONTEXT*) {}
};

Commands::Commands(Transport& transport) : transport_(transport), bridge_(new Bridge{}) {
  bridge_->common.magic = 0x6b6c6576'74706d32ULL;  // "klevtpm2"
  bridge_->common.version = 1;
  bridge_->common.transmit = &Bridge::Transmit;
  bridge_->common.receive = &Bridge::Receive;
  bridge_->common.finalize = &Bridge::Finalize;
  bridge_->owner = this;
  // Runs last because Tss2_Sys_Initialize inspects the TCTI context, which must have its version
  // and callbacks by then. A constructor cannot return an error, so the result is stored.
  initError_ = Init();
}

Commands::~Commands() {
  // Only a context that was initialised may be finalised; after a failed Init just the memory is
  // released.
  if (sys_ && initError_.ok()) Tss2_Sys_Finalize(reinterpret_cast<TSS2_SYS_CONTEXT*>(sys_.get()));
}

base::Error Commands::Init() {
  // Zero asks for a context large enough for any command, so the one buffer is reused for all of
  // them.
  size_t size = Tss2_Sys_GetContextSize(0);
  sys_.reset(new uint8_t[size]());
  TSS2_ABI_VERSION abi = TSS2_ABI_VERSION_CURRENT;
  TSS2_RC rc = Tss2_Sys_Initialize(reinterpret_cast<TSS2_SYS_CONTEXT*>(sys_.get()), size,
                                   reinterpret_cast<TSS2_TCTI_CONTEXT*>(bridge_.get()), &abi);
  if (rc != TSS2_RC_SUCCESS)
    return base::Errorf("failed initializing TPM command context: %w", RCError(rc));
  return {};
}

// Prefers the transport's own error over the generic I/O code, but only when the code comes from
// the TCTI layer; a code from another layer is reported as a TPMError. The parked error is cleared
// as it is handed out, so it is reported once.
base::Error Commands::Check(TSS2_RC rc) {
  if (rc == TSS2_RC_SUCCESS) return {};
  if (transportError_ && (rc & TSS2_RC_LAYER_MASK) == TSS2_TCTI_RC_LAYER) {
    base::Error err = transportError_;
    transportError_ = {};
    return err;
  }
  return RCError(rc);
}

#define KLEV_SYS() reinterpret_cast<TSS2_SYS_CONTEXT*>(sys_.get())
// Must come before any use of the context, which is unusable after a failed Init. It returns from
// the enclosing method.
#define KLEV_CHECK_INIT() \
  if (initError_) return initError_

base::Result<CapabilityResult> Commands::GetCapability(TPM2_CAP capability, uint32_t property,
                                                       uint32_t count) {
  KLEV_CHECK_INIT();
  CapabilityResult out;
  TPMI_YES_NO more = 0;
  KLEV_TRY(Check(Tss2_Sys_GetCapability(KLEV_SYS(), nullptr, capability, property, count, &more,
                                        &out.data, nullptr)));
  // When set, the TPM has further values that did not fit; the caller continues with another call
  // from a later property.
  out.moreData = more != 0;
  return out;
}

base::Result<uint32_t> Commands::GetProperty(TPM2_PT property) {
  KLEV_ASSIGN_OR_RETURN(CapabilityResult r, GetCapability(TPM2_CAP_TPM_PROPERTIES, property, 1));
  // The answer's data is a union selected by capability, so tpmProperties may be read only after
  // this check.
  if (r.data.capability != TPM2_CAP_TPM_PROPERTIES)
    return base::Errorf("TPM answered with capability 0x%x instead of TPM properties",
                        r.data.capability);
  const TPML_TAGGED_TPM_PROPERTY& props = r.data.data.tpmProperties;
  if (props.count == 0) return base::Errorf("TPM answered no value for property 0x%x", property);
  return props.tpmProperty[0].value;
}

// A TPM may answer with fewer bytes than asked, since one answer holds at most a digest's worth.
// The result has the length the TPM reported, so callers that need exactly size bytes must check
// it.
base::Result<Bytes> Commands::GetRandom(uint16_t size) {
  KLEV_CHECK_INIT();
  TPM2B_DIGEST random{};
  KLEV_TRY(Check(Tss2_Sys_GetRandom(KLEV_SYS(), nullptr, size, &random, nullptr)));
  return Bytes(random.buffer, random.buffer + random.size);
}

base::Result<ReadPublicResult> Commands::ReadPublic(TPM2_HANDLE object) {
  KLEV_CHECK_INIT();
  ReadPublicResult out;
  KLEV_TRY(Check(Tss2_Sys_ReadPublic(KLEV_SYS(), object, nullptr, &out.outPublic, &out.name,
                                     &out.qualifiedName, nullptr)));
  return out;
}

// Works only while the hierarchy's password is empty. The new key also gets an empty password, and
// its creation data names no PCRs. The returned handle is transient and stays in the TPM until
// FlushContext.
base::Result<CreateResult> Commands::CreatePrimary(TPM2_HANDLE hierarchy, const TPMT_PUBLIC& tmpl) {
  KLEV_CHECK_INIT();
  TSS2L_SYS_AUTH_COMMAND auths = PasswordAuths(1);
  TPM2B_SENSITIVE_CREATE sensitive{};
  TPM2B_PUBLIC in{};
  in.publicArea = tmpl;
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION pcrs{};
  TPM2B_NAME name{};
  CreateResult out;
  KLEV_TRY(Check(Tss2_Sys_CreatePrimary(KLEV_SYS(), hierarchy, &auths, &sensitive, &in, &outside,
                                        &pcrs, &out.handle, &out.outPublic, &out.creationData,
                                        &out.creationHash, &out.creationTicket, &name, nullptr)));
  return out;
}

// The key comes back as a wrapped private part and a public part and is not loaded; Load with the
// same parent gives a usable handle. The parent is authorised with an empty password, while
// userAuth becomes the new key's own password.
base::Result<CreateResult> Commands::Create(TPM2_HANDLE parent, const TPMT_PUBLIC& tmpl,
                                            std::span<const uint8_t> userAuth) {
  KLEV_CHECK_INIT();
  TSS2L_SYS_AUTH_COMMAND auths = PasswordAuths(1);
  TPM2B_SENSITIVE_CREATE sensitive{};
  if (userAuth.size() > sizeof(sensitive.sensitive.userAuth.buffer))
    return base::Errorf("authorisation value of %d bytes is longer than the %d bytes a TPM takes",
                        userAuth.size(), sizeof(sensitive.sensitive.userAuth.buffer));
  // Wipes this local copy of the password on every return below, including a failed command.
  struct WipeSensitive {
    TPM2B_SENSITIVE_CREATE& s;
    ~WipeSensitive() { OPENSSL_cleanse(&s, sizeof s); }
  } wipe{sensitive};
  sensitive.sensitive.userAuth.size = static_cast<uint16_t>(userAuth.size());
  std::copy(userAuth.begin(), userAuth.end(), sensitive.sensitive.userAuth.buffer);
  TPM2B_PUBLIC in{};
  in.publicArea = tmpl;
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION pcrs{};
  CreateResult out;
  KLEV_TRY(Check(Tss2_Sys_Create(KLEV_SYS(), parent, &auths, &sensitive, &in, &outside, &pcrs,
                                 &out.outPrivate, &out.outPublic, &out.creationData,
                                 &out.creationHash, &out.creationTicket, nullptr)));
  return out;
}

// The handle is transient: the caller flushes it, or the TPM's few object slots fill up.
base::Result<TPM2_HANDLE> Commands::Load(TPM2_HANDLE parent, const TPM2B_PRIVATE& priv,
                                         const TPM2B_PUBLIC& pub) {
  KLEV_CHECK_INIT();
  TSS2L_SYS_AUTH_COMMAND auths = PasswordAuths(1);
  TPM2_HANDLE handle = 0;
  TPM2B_NAME name{};
  KLEV_TRY(Check(Tss2_Sys_Load(KLEV_SYS(), parent, &auths, &priv, &pub, &handle, &name, nullptr)));
  return handle;
}

// Works both ways, as the TPM defines it: a transient object is made persistent at the given
// handle, and a persistent object is removed. The hierarchy in auth needs an empty password.
base::Error Commands::EvictControl(TPM2_HANDLE auth, TPM2_HANDLE object, TPM2_HANDLE persistent) {
  KLEV_CHECK_INIT();
  TSS2L_SYS_AUTH_COMMAND auths = PasswordAuths(1);
  return Check(Tss2_Sys_EvictControl(KLEV_SYS(), auth, object, &auths, persistent, nullptr));
}

// For transient objects and sessions; persistent objects are removed with EvictControl instead.
base::Error Commands::FlushContext(TPM2_HANDLE handle) {
  KLEV_CHECK_INIT();
  return Check(Tss2_Sys_FlushContext(KLEV_SYS(), handle));
}

// Proves that the TPM created the object. The creation hash and ticket must come from the same
// creation as the object, or the TPM refuses them. Only the signing key needs authorisation, hence
// one session.
base::Result<AttestResult> Commands::CertifyCreation(TPM2_HANDLE sign, TPM2_HANDLE object,
                                                     const TPM2B_DATA& qualifyingData,
                                                     const TPM2B_DIGEST& creationHash,
                                                     const TPMT_SIG_SCHEME& scheme,
                                                     const TPMT_TK_CREATION& ticket,
                                                     std::span<const uint8_t> signAuth) {
  KLEV_CHECK_INIT();
  TSS2L_SYS_AUTH_COMMAND auths = PasswordAuths(1);
  WipeAuths wipe{auths};
  KLEV_TRY(SetPassword(auths.auths[0], signAuth));
  AttestResult out;
  KLEV_TRY(Check(Tss2_Sys_CertifyCreation(KLEV_SYS(), sign, object, &auths, &qualifyingData,
                                          &creationHash, &scheme, &ticket, &out.attest,
                                          &out.signature, nullptr)));
  return out;
}

base::Result<AttestResult> Commands::Certify(TPM2_HANDLE object, TPM2_HANDLE sign,
                                             const TPM2B_DATA& qualifyingData,
                                             const TPMT_SIG_SCHEME& scheme) {
  KLEV_CHECK_INIT();
  // Two sessions, the first for object and the second for sign, both with empty passwords.
  TSS2L_SYS_AUTH_COMMAND auths = PasswordAuths(2);
  AttestResult out;
  KLEV_TRY(Check(Tss2_Sys_Certify(KLEV_SYS(), object, sign, &auths, &qualifyingData, &scheme,
                                  &out.attest, &out.signature, nullptr)));
  return out;
}

base::Result<AttestResult> Commands::Quote(TPM2_HANDLE sign, const TPM2B_DATA& qualifyingData,
                                           const TPMT_SIG_SCHEME& scheme,
                                           const TPML_PCR_SELECTION& selection) {
  KLEV_CHECK_INIT();
  TSS2L_SYS_AUTH_COMMAND auths = PasswordAuths(1);
  AttestResult out;
  KLEV_TRY(Check(Tss2_Sys_Quote(KLEV_SYS(), sign, &auths, &qualifyingData, &scheme, &selection,
                                &out.attest, &out.signature, nullptr)));
  return out;
}

// One answer holds only a few digests, so the TPM may read fewer PCRs than selected. The returned
// selection says which ones the values belong to; a caller asks again for the rest and can compare
// updateCounter to notice PCRs that changed in between.
base::Result<PCRReadResult> Commands::PCRRead(const TPML_PCR_SELECTION& selection) {
  KLEV_CHECK_INIT();
  PCRReadResult out;
  KLEV_TRY(Check(Tss2_Sys_PCR_Read(KLEV_SYS(), nullptr, &selection, &out.updateCounter,
                                   &out.selection, &out.values, nullptr)));
  return out;
}

base::Result<TPMS_NV_PUBLIC> Commands::NVReadPublic(TPM2_HANDLE index) {
  KLEV_CHECK_INIT();
  TPM2B_NV_PUBLIC pub{};
  TPM2B_NAME name{};
  KLEV_TRY(Check(Tss2_Sys_NV_ReadPublic(KLEV_SYS(), index, nullptr, &pub, &name, nullptr)));
  return pub.nvPublic;
}

// A single read, limited by the TPM's NV buffer size; NVReadAll splits larger contents. auth is
// the handle whose empty password authorises the read, either the index itself or a hierarchy.
base::Result<Bytes> Commands::NVRead(TPM2_HANDLE auth, TPM2_HANDLE index, uint16_t size,
                                     uint16_t offset) {
  KLEV_CHECK_INIT();
  TSS2L_SYS_AUTH_COMMAND auths = PasswordAuths(1);
  TPM2B_MAX_NV_BUFFER data{};
  KLEV_TRY(Check(Tss2_Sys_NV_Read(KLEV_SYS(), auth, index, &auths, size, offset, &data, nullptr)));
  return Bytes(data.buffer, data.buffer + data.size);
}

// Takes the size from the index's public area and reads in chunks. With 1200 bytes and a chunk of
// 512, the reads are 512 at offset 0, 512 at 512 and 176 at 1024. An index of size zero gives an
// empty result without a read.
base::Result<Bytes> Commands::NVReadAll(TPM2_HANDLE auth, TPM2_HANDLE index) {
  KLEV_ASSIGN_OR_RETURN(TPMS_NV_PUBLIC pub, NVReadPublic(index));
  if (nvBufferMax_ == 0) {
    auto max = GetProperty(TPM2_PT_NV_BUFFER_MAX);
    // A failed or zero answer is not an error here; the default is used instead. The value is kept
    // for the life of this object, so the TPM is asked once.
    nvBufferMax_ = max.ok() && *max > 0 ? *max : kDefaultNVChunk;
    // The library's buffer for one read is a fixed array, so a TPM that allows more is still read
    // in chunks that fit.
    nvBufferMax_ = std::min<uint32_t>(nvBufferMax_, TPM2_MAX_NV_BUFFER_SIZE);
  }
  Bytes out;
  out.reserve(pub.dataSize);
  while (out.size() < pub.dataSize) {
    size_t want = std::min<size_t>(pub.dataSize - out.size(), nvBufferMax_);
    // Both casts fit, because dataSize is itself a 16-bit value. The offset follows what has
    // arrived, so a short chunk just leads to another read.
    KLEV_ASSIGN_OR_RETURN(Bytes chunk, NVRead(auth, index, static_cast<uint16_t>(want),
                                              static_cast<uint16_t>(out.size())));
    // An empty chunk would make the loop run for ever, and an overlong one would return more than
    // the index holds.
    if (chunk.empty() || chunk.size() > want)
      return base::Errorf("TPM answered %d bytes to a read of %d bytes of NV index 0x%x",
                          chunk.size(), want, index);
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

// The salt is sent empty, as suits a tpmKey of TPM2_RH_NULL. The TPM's nonce is not returned, so
// callers cannot compute session HMACs; that is enough for a policy session used without one, as
// in ActivateCredential. The caller flushes the session.
base::Result<TPM2_HANDLE> Commands::StartAuthSession(TPM2_HANDLE tpmKey, TPM2_HANDLE bind,
                                                     const TPM2B_NONCE& nonceCaller, TPM2_SE type,
                                                     const TPMT_SYM_DEF& symmetric,
                                                     TPMI_ALG_HASH authHash) {
  KLEV_CHECK_INIT();
  TPM2B_ENCRYPTED_SECRET salt{};
  TPMI_SH_AUTH_SESSION session = 0;
  TPM2B_NONCE nonceTPM{};
  KLEV_TRY(
      Check(Tss2_Sys_StartAuthSession(KLEV_SYS(), tpmKey, bind, nullptr, &nonceCaller, &salt, type,
                                      &symmetric, authHash, &session, &nonceTPM, nullptr)));
  return session;
}

// Satisfies a policy that asks for knowledge of authHandle's password, here an empty one.
// policySession is the session being extended, not an authorisation. The empty cpHash and
// policyRef and the zero expiration tie it to no particular command and set no time limit, so
// timeout and ticket are dropped.
base::Error Commands::PolicySecret(TPM2_HANDLE authHandle, TPM2_HANDLE policySession) {
  KLEV_CHECK_INIT();
  TSS2L_SYS_AUTH_COMMAND auths = PasswordAuths(1);
  auths.auths[0].sessionAttributes = TPMA_SESSION_CONTINUESESSION;
  TPM2B_NONCE nonceTPM{};
  TPM2B_DIGEST cpHash{};
  TPM2B_NONCE policyRef{};
  TPM2B_TIMEOUT timeout{};
  TPMT_TK_AUTH ticket{};
  return Check(Tss2_Sys_PolicySecret(KLEV_SYS(), authHandle, policySession, &auths, &nonceTPM,
                                     &cpHash, &policyRef, 0, &timeout, &ticket, nullptr));
}

// Recovers the secret in a credential that was made for activate's name and encrypted to key. The
// policy session must already satisfy key's policy, for example through PolicySecret.
base::Result<Bytes> Commands::ActivateCredential(TPM2_HANDLE activate, TPM2_HANDLE key,
                                                 TPM2_HANDLE policySession,
                                                 const TPM2B_ID_OBJECT& credential,
                                                 const TPM2B_ENCRYPTED_SECRET& secret,
                                                 std::span<const uint8_t> activateAuth) {
  KLEV_CHECK_INIT();
  TSS2L_SYS_AUTH_COMMAND auths = PasswordAuths(2);
  WipeAuths wipe{auths};
  KLEV_TRY(SetPassword(auths.auths[0], activateAuth));
  auths.auths[0].sessionAttributes = TPMA_SESSION_CONTINUESESSION;
  // The order follows the handles: slot 0 is the password for activate, slot 1 the policy session
  // for key. The continue attribute keeps that session alive after the command, so the caller
  // still has to flush it.
  auths.auths[1].sessionHandle = policySession;
  auths.auths[1].sessionAttributes = TPMA_SESSION_CONTINUESESSION;
  TPM2B_DIGEST certInfo{};
  KLEV_TRY(Check(Tss2_Sys_ActivateCredential(KLEV_SYS(), activate, key, &auths, &credential,
                                             &secret, &certInfo, nullptr)));
  return Bytes(certInfo.buffer, certInfo.buffer + certInfo.size);
}

// Signs a digest computed elsewhere. A restricted key needs a validation ticket showing that the
// TPM itself hashed the data; for an unrestricted key a null ticket will do.
base::Result<TPMT_SIGNATURE> Commands::Sign(TPM2_HANDLE key, const TPM2B_DIGEST& digest,
                                            const TPMT_SIG_SCHEME& scheme,
                                            const TPMT_TK_HASHCHECK& validation,
                                            std::span<const uint8_t> keyAuth) {
  KLEV_CHECK_INIT();
  TSS2L_SYS_AUTH_COMMAND auths = PasswordAuths(1);
  WipeAuths wipe{auths};
  KLEV_TRY(SetPassword(auths.auths[0], keyAuth));
  TPMT_SIGNATURE signature{};
  KLEV_TRY(Check(
      Tss2_Sys_Sign(KLEV_SYS(), key, &auths, &digest, &scheme, &validation, &signature, nullptr)));
  return signature;
}

#undef KLEV_SYS
#undef KLEV_CHECK_INIT

}  // namespace klev::tpm2
