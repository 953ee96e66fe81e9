/*
 * Turns a 16-bit TPM algorithm identifier into a readable name through a lookup in one constant
 * table. Formatted output goes through the same lookup as direct calls, so an entry changed in the
 * table changes in both.
 */
#include "crypto/tpm/algorithm/algorithm.h"

#include <map>

namespace klev::algorithm {

namespace {

const std::map<uint16_t, const char*> kNames = {
    {0x0001, "RSA"},
    {0x0023, "ECC"},
    {0x0015, "RSAES"},
    {0x0003, "3DES"},
    {0x0006, "AES"},
    {0x0026, "Camellia"},
    {0x0044, "ECB"},
    {0x0043, "CFB"},
    {0x0041, "OFB"},
    {0x0042, "CBC"},
    {0x0040, "CTR"},
    {0x0025, "Symmetric Cipher"},
    {0x003F, "CMAC"},
    {0x000A, "XOR"},
    {0x0010, "Null Cipher"},
    {0x0004, "SHA-1"},
    {0x0005, "HMAC"},
    {0x0007, "MGF1"},
    {0x0008, "Keyed Hash"},
    {0x0012, "SM3-256"},
    {0x000B, "SHA-256"},
    {0x000C, "SHA-384"},
    {0x000D, "SHA-512"},
    {0x0027, "SHA3-256"},
    {0x0028, "SHA3-384"},
    {0x0029, "SHA3-512"},
    {0x0013, "SM4"},
    {0x0014, "RSA-SSA"},
    {0x0016, "RSA-PSS"},
    {0x0018, "ECDSA"},
    {0x001A, "ECDAA"},
    {0x001C, "EC-Schnorr"},
    {0x0017, "OAEP"},
    {0x0019, "ECDH"},
    {0x0020, "KDF1-SP800-56A"},
    {0x0022, "KDF1-SP800-108"},
    {0x0021, "KDF2"},
};

}  // namespace

std::string String(Algorithm a) {
  auto it = kNames.find(static_cast<uint16_t>(a));
  // The enum declares no enumerators and can hold any 16-bit value, so a miss is an ordinary case:
  // 0x0001 gives "RSA", while 0x0002 has no entry and gives the fallback text.
  return it == kNames.end() ? "UNKNOWN_ALGORITHM" : it->second;
}

void FormatValue(std::string& out, const base::FormatSpec& spec, Algorithm a) {
  base::fmtimpl::FormatString(out, spec, String(a));
}

}  // namespace klev::algorithm
