// Hexadecimal text forms of bytes, two digits a byte: digests, fingerprints,
// serials, random names, identifiers and UUIDs, lower case unless a caller
// asks for capitals; and their reading back. Pure functions; safe from any
// thread.
//
//   base::Hex(digest)          // "9f86d081884c7d65…"
//   base::DecodeHex("0A1b")    // {0x0a, 0x1b}
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace klev::base {

std::string Hex(std::span<const uint8_t> data);
// The bytes a string holds.
std::string Hex(std::string_view data);
std::string HexUpper(std::span<const uint8_t> data);

// Appends one byte's two digits.
void AppendHexByte(std::string& out, uint8_t byte, bool upper = false);

// The digit of a value from 0 to 15 (only its low four bits are read); the
// digits of numbers in bases up to 16.
char HexDigit(unsigned value, bool upper = false);

// A digit's value (0 to 15, either case), or -1 when c is no hexadecimal
// digit.
int HexValue(char c);

// The bytes of a text of hex digits in either case; nullopt for an odd
// length or any other character (no prefix, separator or space is read).
std::optional<std::vector<uint8_t>> DecodeHex(std::string_view text);

// The 8-4-4-4-12 lower-case form of a UUID's 16 bytes.
std::string UUIDString(std::span<const uint8_t, 16> bytes);

}  // namespace klev::base
