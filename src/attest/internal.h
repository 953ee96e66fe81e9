// Routines that the attestation library's backends share.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "attest/attest.h"
#include "attest/backend.h"
#include "crypto/tpm/tpm2/commands.h"

namespace klev::attest {

struct tpm20VendorAttributes {
  std::string vendorInfo;
  TCGVendorID manufacturer{};
  int fwMajor = 0;
  int fwMinor = 0;
};

// The vendor text, manufacturer and firmware version of a TPM 2.0.
base::Result<tpm20VendorAttributes> readTPM20VendorAttributes(tpm2::Commands& tpm);

// Reads and parses the EK certificate in an NV index (authorised by the
// index itself, empty password).
base::Result<Certificate> readEKCertFromNVRAM20(tpm2::Commands& tpm, uint32_t index);

// Where the Intel EK certificate service serves the certificate of an RSA
// EK.
std::string intelEKURL(const keys::PublicKey& ek);

// Certification on the TPM: the AK certifies the key (both with empty
// authorisation) over the qualifying data with the given scheme.
base::Result<CertificationParameters> certify(tpm2::Commands& tpm, uint32_t keyHandle,
                                              uint32_t akHandle,
                                              std::span<const uint8_t> qualifyingData,
                                              const TPMT_SIG_SCHEME& scheme);

// All 24 PCRs of a bank, by PCR index.
base::Result<std::map<int, Bytes>> readAllPCRs20(tpm2::Commands& tpm, uint16_t alg);

// TPM2_Quote with the AK over the PCRs, signature packed as algorithm,
// hash, length and signature bytes.
base::Result<Quote> quote20(tpm2::Commands& tpm, uint32_t akHandle, uint16_t alg,
                            std::span<const uint8_t> nonce, const std::vector<int>& pcrs);

// TPM2_Sign with a loaded ECDSA key: the digest cut to the curve's order,
// the options' hash (the curve's when none), the signature DER-encoded.
base::Result<Bytes> signECDSA(tpm2::Commands& tpm, uint32_t keyHandle,
                              std::span<const uint8_t> digest, const keys::PublicKey& pub,
                              const keys::SignerOpts& opts);
// TPM2_Sign with a loaded RSA key: PKCS #1 v1.5, or PSS with the digest's
// length as salt.
base::Result<Bytes> signRSA(tpm2::Commands& tpm, uint32_t keyHandle,
                            std::span<const uint8_t> digest, const keys::SignerOpts& opts);

// Quote validation by version.
base::Error validate20Quote(const AKPublic& pub, const Quote& quote, std::vector<PCR>& pcrs,
                            std::span<const uint8_t> nonce);
base::Error validate12Quote(const AKPublic& pub, const Quote& quote, std::vector<PCR>& pcrs,
                            std::span<const uint8_t> nonce);

// A TPM 1.2 TPM_PUBKEY holding an RSA key.
base::Result<keys::PublicKey> ParseTPM12PubKey(std::span<const uint8_t> blob);

// TPM2_MakeCredential done in software: the secret protected for the object
// name (algorithm and digest) under an RSA or ECC EK whose name algorithm
// is SHA-256 and whose symmetric key is AES-128-CFB. The results are in the
// TPM2B forms (a 16-bit size in front) that activation takes.
base::Result<EncryptedCredential> makeCredential20(const keys::PublicKey& ek,
                                                   std::span<const uint8_t> name,
                                                   std::span<const uint8_t> secret);

// The system TPM found by the platform backend: at most one candidate.
struct probedTPM {
  attest::TPMVersion Version = attest::TPMVersion::kAgnostic;
  std::string Path;
};
base::Result<std::vector<probedTPM>> probeSystemTPMs();
base::Result<std::unique_ptr<TPM>> openTPM(attest::TPMVersion version, const std::string& path,
                                           const OpenConfig& config);

}  // namespace klev::attest
