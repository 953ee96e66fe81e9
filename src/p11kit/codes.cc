// The PKCS#11 name tables: return codes, attribute types and their value
// kinds.
#include <unordered_map>

#include "base/format.h"
#include "p11kit/p11kit.h"

namespace klev::p11kit {

namespace {

// Translates PKCS#11 numbers into names, error values and value kinds. Two lookup tables give the
// names, and a number without an entry is printed in hex by the message functions. Pkcs11Error
// packs a return code into a base::Error and Pkcs11Code takes it out again, which lets a code pass
// through functions that return plain errors until the connection loop answers the client with it.
// valueType keeps its own list of attribute types, separate from the name table, so a new
// attribute usually needs an entry in both. The tables are built on first use and do not change
// afterwards.
const std::unordered_map<uint64_t, std::string_view>& ReturnCodeNames() {
  // A static local is initialised once even if several threads arrive together. The map is not
  // deleted, so a lookup during program exit still finds it.
  static const auto* names = new std::unordered_map<uint64_t, std::string_view>{
      {0x1, "CKR_CANCEL"},
      {0x2, "CKR_HOST_MEMORY"},
      {0x3, "CKR_SLOT_ID_INVALID"},
      {0x5, "CKR_GENERAL_ERROR"},
      {0x6, "CKR_FUNCTION_FAILED"},
      {0x7, "CKR_ARGUMENTS_BAD"},
      {0x8, "CKR_NO_EVENT"},
      {0x9, "CKR_NEED_TO_CREATE_THREADS"},
      {0xA, "CKR_CANT_LOCK"},
      {0x10, "CKR_ATTRIBUTE_READ_ONLY"},
      {0x11, "CKR_ATTRIBUTE_SENSITIVE"},
      {0x12, "CKR_ATTRIBUTE_TYPE_INVALID"},
      {0x13, "CKR_ATTRIBUTE_VALUE_INVALID"},
      {0x1A, "CKR_COPY_PROHIBITED"},
      {0x1B, "CKR_ACTION_PROHIBITED"},
      {0x20, "CKR_DATA_INVALID"},
      {0x21, "CKR_DATA_LEN_RANGE"},
      {0x30, "CKR_DEVICE_ERROR"},
      {0x31, "CKR_DEVICE_MEMORY"},
      {0x32, "CKR_DEVICE_REMOVED"},
      {0x40, "CKR_ENCRYPTED_DATA_INVALID"},
      {0x41, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
      {0x50, "CKR_FUNCTION_CANCELED"},
      {0x51, "CKR_FUNCTION_NOT_PARALLEL"},
      {0x54, "CKR_FUNCTION_NOT_SUPPORTED"},
      {0x60, "CKR_KEY_HANDLE_INVALID"},
      {0x62, "CKR_KEY_SIZE_RANGE"},
      {0x63, "CKR_KEY_TYPE_INCONSISTENT"},
      {0x64, "CKR_KEY_NOT_NEEDED"},
      {0x65, "CKR_KEY_CHANGED"},
      {0x66, "CKR_KEY_NEEDED"},
      {0x67, "CKR_KEY_INDIGESTIBLE"},
      {0x68, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
      {0x69, "CKR_KEY_NOT_WRAPPABLE"},
      {0x6A, "CKR_KEY_UNEXTRACTABLE"},
      {0x70, "CKR_MECHANISM_INVALID"},
      {0x71, "CKR_MECHANISM_PARAM_INVALID"},
      {0x82, "CKR_OBJECT_HANDLE_INVALID"},
      {0x90, "CKR_OPERATION_ACTIVE"},
      {0x91, "CKR_OPERATION_NOT_INITIALIZED"},
      {0xA0, "CKR_PIN_INCORRECT"},
      {0xA1, "CKR_PIN_INVALID"},
      {0xA2, "CKR_PIN_LEN_RANGE"},
      {0xA3, "CKR_PIN_EXPIRED"},
      {0xA4, "CKR_PIN_LOCKED"},
      {0xB0, "CKR_SESSION_CLOSED"},
      {0xB1, "CKR_SESSION_COUNT"},
      {0xB3, "CKR_SESSION_HANDLE_INVALID"},
      {0xB4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
      {0xB5, "CKR_SESSION_READ_ONLY"},
      {0xB6, "CKR_SESSION_EXISTS"},
      {0xB7, "CKR_SESSION_READ_ONLY_EXISTS"},
      {0xB8, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
      {0xC0, "CKR_SIGNATURE_INVALID"},
      {0xC1, "CKR_SIGNATURE_LEN_RANGE"},
      {0xD0, "CKR_TEMPLATE_INCOMPLETE"},
      {0xD1, "CKR_TEMPLATE_INCONSISTENT"},
      {0xE0, "CKR_TOKEN_NOT_PRESENT"},
      {0xE1, "CKR_TOKEN_NOT_RECOGNIZED"},
      {0xE2, "CKR_TOKEN_WRITE_PROTECTED"},
      {0xF0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
      {0xF1, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
      {0xF2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
      {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
      {0x101, "CKR_USER_NOT_LOGGED_IN"},
      {0x102, "CKR_USER_PIN_NOT_INITIALIZED"},
      {0x103, "CKR_USER_TYPE_INVALID"},
      {0x104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
      {0x105, "CKR_USER_TOO_MANY_TYPES"},
      {0x110, "CKR_WRAPPED_KEY_INVALID"},
      {0x112, "CKR_WRAPPED_KEY_LEN_RANGE"},
      {0x113, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
      {0x114, "CKR_WRAPPING_KEY_SIZE_RANGE"},
      {0x115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
      {0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
      {0x121, "CKR_RANDOM_NO_RNG"},
      {0x130, "CKR_DOMAIN_PARAMS_INVALID"},
      {0x140, "CKR_CURVE_NOT_SUPPORTED"},
      {0x150, "CKR_BUFFER_TOO_SMALL"},
      {0x160, "CKR_SAVED_STATE_INVALID"},
      {0x170, "CKR_INFORMATION_SENSITIVE"},
      {0x180, "CKR_STATE_UNSAVEABLE"},
      {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED"},
      {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
      {0x1A0, "CKR_MUTEX_BAD"},
      {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
      {0x200, "CKR_FUNCTION_REJECTED"},
      {0x80000000, "CKR_VENDOR_DEFINED"},
  };
  return *names;
}

// Keys are 32 bits wide here, against 64 for return codes. The array types carry the flag
// 0x40000000 as part of the key: 0x40000211 finds CKA_WRAP_TEMPLATE, but a bare 0x211 finds
// nothing.
const std::unordered_map<uint32_t, std::string_view>& AttributeNames() {
  static const auto* names = new std::unordered_map<uint32_t, std::string_view>{
      {0x0, "CKA_CLASS"},
      {0x1, "CKA_TOKEN"},
      {0x2, "CKA_PRIVATE"},
      {0x3, "CKA_LABEL"},
      {0x10, "CKA_APPLICATION"},
      {0x11, "CKA_VALUE"},
      {0x12, "CKA_OBJECT_ID"},
      {0x80, "CKA_CERTIFICATE_TYPE"},
      {0x81, "CKA_ISSUER"},
      {0x82, "CKA_SERIAL_NUMBER"},
      {0x83, "CKA_AC_ISSUER"},
      {0x84, "CKA_OWNER"},
      {0x85, "CKA_ATTR_TYPES"},
      {0x86, "CKA_TRUSTED"},
      {0x87, "CKA_CERTIFICATE_CATEGORY"},
      {0x88, "CKA_JAVA_MIDP_SECURITY_DOMAIN"},
      {0x89, "CKA_URL"},
      {0x8A, "CKA_HASH_OF_SUBJECT_PUBLIC_KEY"},
      {0x8B, "CKA_HASH_OF_ISSUER_PUBLIC_KEY"},
      {0x8C, "CKA_NAME_HASH_ALGORITHM"},
      {0x90, "CKA_CHECK_VALUE"},
      {0x100, "CKA_KEY_TYPE"},
      {0x101, "CKA_SUBJECT"},
      {0x102, "CKA_ID"},
      {0x103, "CKA_SENSITIVE"},
      {0x104, "CKA_ENCRYPT"},
      {0x105, "CKA_DECRYPT"},
      {0x106, "CKA_WRAP"},
      {0x107, "CKA_UNWRAP"},
      {0x108, "CKA_SIGN"},
      {0x109, "CKA_SIGN_RECOVER"},
      {0x10A, "CKA_VERIFY"},
      {0x10B, "CKA_VERIFY_RECOVER"},
      {0x10C, "CKA_DERIVE"},
      {0x110, "CKA_START_DATE"},
      {0x111, "CKA_END_DATE"},
      {0x120, "CKA_MODULUS"},
      {0x121, "CKA_MODULUS_BITS"},
      {0x122, "CKA_PUBLIC_EXPONENT"},
      {0x123, "CKA_PRIVATE_EXPONENT"},
      {0x124, "CKA_PRIME_1"},
      {0x125, "CKA_PRIME_2"},
      {0x126, "CKA_EXPONENT_1"},
      {0x127, "CKA_EXPONENT_2"},
      {0x128, "CKA_COEFFICIENT"},
      {0x129, "CKA_PUBLIC_KEY_INFO"},
      {0x130, "CKA_PRIME"},
      {0x131, "CKA_SUBPRIME"},
      {0x132, "CKA_BASE"},
      {0x133, "CKA_PRIME_BITS"},
      {0x134, "CKA_SUBPRIME_BITS"},
      {0x160, "CKA_VALUE_BITS"},
      {0x161, "CKA_VALUE_LEN"},
      {0x162, "CKA_EXTRACTABLE"},
      {0x163, "CKA_LOCAL"},
      {0x164, "CKA_NEVER_EXTRACTABLE"},
      {0x165, "CKA_ALWAYS_SENSITIVE"},
      {0x166, "CKA_KEY_GEN_MECHANISM"},
      {0x170, "CKA_MODIFIABLE"},
      {0x171, "CKA_COPYABLE"},
      {0x172, "CKA_DESTROYABLE"},
      {0x180, "CKA_ECDSA_PARAMS"},
      {0x181, "CKA_EC_POINT"},
      {0x200, "CKA_SECONDARY_AUTH"},
      {0x201, "CKA_AUTH_PIN_FLAGS"},
      {0x202, "CKA_ALWAYS_AUTHENTICATE"},
      {0x210, "CKA_WRAP_WITH_TRUSTED"},
      {0x40000211, "CKA_WRAP_TEMPLATE"},
      {0x40000212, "CKA_UNWRAP_TEMPLATE"},
      {0x300, "CKA_HW_FEATURE_TYPE"},
      {0x301, "CKA_RESET_ON_INIT"},
      {0x302, "CKA_HAS_RESET"},
      {0x400, "CKA_PIXEL_X"},
      {0x401, "CKA_PIXEL_Y"},
      {0x402, "CKA_RESOLUTION"},
      {0x403, "CKA_CHAR_ROWS"},
      {0x404, "CKA_CHAR_COLUMNS"},
      {0x405, "CKA_COLOR"},
      {0x406, "CKA_BITS_PER_PIXEL"},
      {0x480, "CKA_CHAR_SETS"},
      {0x481, "CKA_ENCODING_METHODS"},
      {0x482, "CKA_MIME_TYPES"},
      {0x500, "CKA_MECHANISM_TYPE"},
      {0x501, "CKA_REQUIRED_CMS_ATTRIBUTES"},
      {0x502, "CKA_DEFAULT_CMS_ATTRIBUTES"},
      {0x503, "CKA_SUPPORTED_CMS_ATTRIBUTES"},
      {0x40000600, "CKA_ALLOWED_MECHANISMS"},
      {0x80000000, "CKA_VENDOR_DEFINED"},
  };
  return *names;
}

}  // namespace

// An unknown code gives an empty view, which callers must test for. Zero, the success code, has no
// entry and gives an empty view too. A view that is found points at a string literal and so stays
// valid for the whole run.
std::string_view ReturnCodeName(uint64_t code) {
  const auto& names = ReturnCodeNames();
  auto it = names.find(code);
  return it == names.end() ? std::string_view() : it->second;
}

// Code 0x54 reads CKR_FUNCTION_NOT_SUPPORTED; 0x4 is not in the table and reads "unknown pkcs11
// error: 0x00000004".
std::string pkcs11Error::Message() const {
  std::string_view name = ReturnCodeName(code_);
  if (!name.empty()) return std::string(name);
  // The width of eight pads short codes with zeros; it does not shorten longer ones.
  return base::Sprintf("unknown pkcs11 error: 0x%08x", code_);
}

// The counterpart of Pkcs11Code: the handler returns these for refusals that the client should see
// as a code.
base::Error Pkcs11Error(uint64_t code) { return base::MakeError<pkcs11Error>(code); }

// The connection loop decides by this result: a code becomes an error reply and the connection
// goes on, while nullopt ends the connection. It is given bare codes as well as codes wrapped with
// %w under a longer message.
std::optional<uint64_t> Pkcs11Code(const base::Error& err) {
  if (const auto* e = base::As<pkcs11Error>(err)) return e->code();
  return std::nullopt;
}

std::string ProtocolVersionError::Message() const {
  return base::Sprintf("client attempting to speak unsupported protocol version: %d", PeerVersion);
}

// Always yields printable text: 0x3 gives CKA_LABEL, and the unlisted 0x4 gives attribute(0x4).
std::string attributeTypeString(uint32_t attributeType) {
  const auto& names = AttributeNames();
  auto it = names.find(attributeType);
  if (it != names.end()) return std::string(it->second);
  return base::Sprintf("attribute(0x%x)", attributeType);
}

// The switch takes the single types and the ranges below take the runs. For example 0x104 matches
// no case, falls through to the range 0x103 to 0x10C and is a byte. No type is in both places and
// the ranges do not overlap, so their order is free; keep it so when adding one.
valueKind valueType(uint32_t t) {
  switch (t) {
    // These are the true-or-false attributes, carried in a single byte. 0x405 stands here by
    // itself because its neighbours, 0x400 to 0x404 and 0x406, are numbers.
    case 0x1: case 0x2: case 0x86:
    case 0x170: case 0x171: case 0x200: case 0x202: case 0x210: case 0x301: case 0x302:
    case 0x405:
      return valueKind::byte;
    // Numbers among byte strings are easy to get wrong: 0x121 is a length in bits between the
    // modulus 0x120 and the exponent 0x122, and 0x133 and 0x134 follow the byte strings 0x130 to
    // 0x132 in the same way.
    case 0x0: case 0x80: case 0x87: case 0x88: case 0x100: case 0x121: case 0x133: case 0x134:
    case 0x160: case 0x161: case 0x166: case 0x201: case 0x300: case 0x406: case 0x500:
      return valueKind::ulong;
    // The one list type with a kind of its own; the key includes the array flag, so 0x600 alone
    // would be unknown.
    case 0x40000600:
      return valueKind::mechanismList;
    // Start and end date have their own kind, not that of a byte string.
    case 0x110: case 0x111:
      return valueKind::date;
    case 0x3: case 0x90: case 0x101: case 0x102: case 0x120: case 0x180: case 0x181:
      return valueKind::byteArray;
    default: break;
  }
  // The usage flags from CKA_SENSITIVE to CKA_DERIVE. The range starts at 0x103 because 0x101 and
  // 0x102, subject and ID, are byte strings.
  if (t >= 0x103 && t <= 0x10C) return valueKind::byte;
  // Stops at 0x165, since 0x166 is a mechanism number and was handled as a ulong above.
  if (t >= 0x162 && t <= 0x165) return valueKind::byte;
  if (t >= 0x400 && t <= 0x404) return valueKind::ulong;
  if (t >= 0x10 && t <= 0x12) return valueKind::byteArray;
  // Ends before 0x86, a flag, and 0x87 and 0x88, which are numbers; the byte strings resume at
  // 0x89.
  if (t >= 0x81 && t <= 0x85) return valueKind::byteArray;
  if (t >= 0x89 && t <= 0x8B) return valueKind::byteArray;
  if (t >= 0x122 && t <= 0x129) return valueKind::byteArray;
  if (t >= 0x130 && t <= 0x132) return valueKind::byteArray;
  if (t >= 0x480 && t <= 0x482) return valueKind::byteArray;
  if (t >= 0x501 && t <= 0x503) return valueKind::byteArray;
  // Having a name does not imply having a kind: the wrap and unwrap templates are in
  // AttributeNames but end up here, as do vendor types.
  return valueKind::unknown;
}

}  // namespace klev::p11kit
