/*
 * Checks the text, JSON and lookup results of the TPM information types against fixed expected
 * strings. Manufacturer cases run an ID through GetManufacturerByID and compare its parts, then
 * its combined forms. The other tests build values directly from numbers, so no TPM is opened and
 * the tests need no particular order.
 */
#include "crypto/tpm/info.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace klev::tpm {
namespace {

TEST(ManufacturerTest, ByID) {
  struct Case {
    uint32_t id;
    std::string ascii, hex, name;
  };
  const Case cases[] = {
      {0x49465800, "IFX", "49465800", "Infineon"},
      {0x414D4400, "AMD", "414D4400", "AMD"},
      {0xFFFFF1D0, "FIDO", "FFFFF1D0", "FIDO Alliance"},
      {0x00010203, "", "00010203", "unknown"},
      {0x4E534D20, "NSM ", "4E534D20", "National Semiconductor"},  // the space stays
      {0x53494D33, "SIM3", "53494D33", "Simulator 3"},
      {0x54535437, "TST7", "54535437", "Test 7"},
  };
  for (const Case& c : cases) {
    // "NSM " shows that the lookup trims while the result does not: the name is found, yet ASCII
    // keeps its trailing space.
    Manufacturer m = GetManufacturerByID(manufacturer::ID{c.id});
    EXPECT_EQ(m.ASCII, c.ascii) << c.hex;
    EXPECT_EQ(m.Hex, c.hex);
    EXPECT_EQ(m.Name, c.name) << c.hex;
  }
  Manufacturer ibm = GetManufacturerByID(manufacturer::ID{0x49424D00});
  EXPECT_EQ(ibm.String(), "IBM (<IBM>, 49424D00, 1229081856)");
  EXPECT_EQ(ToJSON(ibm), R"({"id":"1229081856","name":"IBM","ascii":"IBM","hex":"49424D00"})");
}

TEST(InfoTest, TextAndJSON) {
  EXPECT_EQ(String(Version{2}), "TPM 2.0");
  EXPECT_EQ(String(Version{1}), "TPM 1.2");
  EXPECT_EQ(String(Version{0}), "unknown (0)");
  // An unknown version has the same wording in text and JSON; known ones lose the "TPM " prefix in
  // JSON.
  EXPECT_EQ(ToJSON(Version{0}), R"x("unknown (0)")x");
  EXPECT_EQ(ToJSON(Version{2}), R"("2.0")");
  EXPECT_EQ(String(Interface{1}), "kernel-managed");
  EXPECT_EQ(String(Interface{4}), "unknown (4)");
  EXPECT_EQ(base::Sprintf("%v", Interface{3}), "command-channel");
  FirmwareVersion fw{7, 85};
  EXPECT_EQ(fw.String(), "7.85");
  EXPECT_EQ(ToJSON(fw), R"("7.85")");

  Info info{
      Version{2}, Interface{3}, GetManufacturerByID(manufacturer::ID{0x49424D00}), "", {1, 2}};
  EXPECT_EQ(ToJSON(info),
            R"({"version":"2.0","interface":"command-channel","manufacturer":{"id":"1229081856",)"
            R"("name":"IBM","ascii":"IBM","hex":"49424D00"},"firmwareVersion":"1.2"})");
  // The run of three inner spaces must reach the JSON unchanged.
  info.VendorInfo = "SW   TPM";
  EXPECT_NE(ToJSON(info).find(R"("vendorInfo":"SW   TPM")"), std::string::npos);
}

TEST(CapabilitiesTest, Supports) {
  using algorithm::Algorithm;
  Capabilities caps{{Algorithm{0x0001}, Algorithm{0x000B}}};
  EXPECT_TRUE(caps.SupportsAlgorithm(Algorithm{0x0001}));
  // An empty request is met by any capability list.
  EXPECT_TRUE(caps.SupportsAlgorithms({}));
  EXPECT_TRUE(caps.SupportsAlgorithms({Algorithm{0x000B}, Algorithm{0x0001}}));
  // One missing algorithm, here 0x0023, fails the whole request although 0x0001 is present.
  EXPECT_FALSE(caps.SupportsAlgorithms({Algorithm{0x0001}, Algorithm{0x0023}}));
  EXPECT_EQ(String(Algorithm{0x000B}), "SHA-256");
  EXPECT_EQ(String(Algorithm{0x0099}), "UNKNOWN_ALGORITHM");
  EXPECT_EQ(ToJSON(caps.Algorithms), R"(["RSA","SHA-256"])");
}

}  // namespace
}  // namespace klev::tpm
