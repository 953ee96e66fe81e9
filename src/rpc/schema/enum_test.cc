/*
 * Checks that enum values have one text form wherever they are printed. Values are built from raw
 * integers with As, so undeclared numbers can be tried next to declared ones, and then go through
 * EnumString, the name and value tables, and the formatter. The expected names and numbers come
 * from the schema, so renaming or renumbering an enum value there means changing the rows here.
 */
#include "rpc/schema/enum.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "corvane/config.pb.h"
#include "corvane/corvane.pb.h"
#include "corvane/ipc.pb.h"
#include "inventory/inventory.pb.h"
#include "inventory/platforms.pb.h"
#include "memslog/memslog.pb.h"
#include "rpc/schema/format.h"

namespace {

using klev::schema::EnumNames;
using klev::schema::EnumString;
using klev::schema::EnumValues;
using klev::schema::IsDeclared;

// Lets a test hold a number that has no enumerator.
template <class E>
E As(int n) {
  return static_cast<E>(n);
}

TEST(Enums, PrintNameOrDecimalNumber) {
  struct Case {
    std::string got, want;
  };
  // Rows pair declared numbers with gaps and numbers past the end: ReloadMethod has 2 but not 1,
  // and PlatformConnectionType has 11 but not 12. Negative numbers occur both ways, declared in
  // memslog::Level and undeclared in EndpointKind.
  const Case cases[] = {
      {EnumString(As<corvane::ReloadMethod>(1)), "1"},
      {EnumString(As<corvane::ReloadMethod>(2)), "AUTOMATIC"},
      {EnumString(As<corvane::X509ExtendedKeyUsage>(100)), "X509_EXTENDED_KEY_USAGE_ANY"},
      {EnumString(As<corvane::X509ExtendedKeyUsage>(14)), "14"},
      {EnumString(As<corvane::KeyFormat>(4)), "DER"},
      {EnumString(As<corvane::KeyProtection>(5)), "HARDWARE_ATTESTED_WITH_FALLBACK"},
      {EnumString(As<corvane::HostIntegration_Type>(1)), "WIFI"},
      {EnumString(As<corvane::EndpointKind>(1)), "DEVICE"},
      {EnumString(As<corvane::EndpointKind>(-3)), "-3"},
      {EnumString(As<corvane::ReportGUILogRequest_Level>(4)), "DEBUG"},
      {EnumString(As<corvane::ReportGUILogRequest_Level>(7)), "7"},
      {EnumString(As<corvane::Status>(1)), "OK"},
      {EnumString(As<memslog::Level>(-1)), "DEBUG"},
      {EnumString(As<memslog::Level>(1)), "1"},
      {EnumString(As<inventory::RecordAttestationRequest_Type>(3)), "3"},
      {EnumString(As<inventory::RecordAttestationRequest_Type>(7)), "TYPE_SOFTWARE_TPM"},
      {EnumString(As<inventory::ITEM_SOURCE>(3)), "INTEGRATION"},
      {EnumString(As<inventory::ITEM_SOURCE>(17)), "17"},
      {EnumString(As<inventory::DeviceAssurance>(1)), "HIGH"},
      {EnumString(As<inventory::DeviceAssurance>(2)), "NORMAL"},
      {EnumString(As<inventory::PlatformConnectionType>(1)), "PlatformConnectionType_JAMF"},
      {EnumString(As<inventory::PlatformConnectionType>(11)), "PLATFORM_CONNECTION_TYPE_AUTOMOX"},
      {EnumString(As<inventory::PlatformConnectionType>(12)), "12"},
      {EnumString(As<inventory::PLATFORM_SYNC_TYPE>(0)), "FULL_SYNC"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Enums, TablesHoldExactlyTheDeclaredValues) {
  const auto& names = EnumNames<corvane::ReloadMethod>();
  // Six entries although 6 is itself a key: the gap at 1 is not filled in.
  EXPECT_EQ(names.size(), 6u);
  EXPECT_FALSE(names.contains(1));
  EXPECT_EQ(names.at(6), "PLATFORM");
  EXPECT_EQ(EnumValues<corvane::ReloadMethod>().at("AUTOMATIC"), 2);
  // The decimal form is for output alone; "1" is not accepted as a name.
  EXPECT_FALSE(EnumValues<corvane::ReloadMethod>().contains("1"));
  // Compares addresses, so a second call must return the same table and not an equal copy.
  EXPECT_EQ(&names, &EnumNames<corvane::ReloadMethod>());  // built once

  EXPECT_FALSE(IsDeclared(As<corvane::ReloadMethod>(1)));
  EXPECT_TRUE(IsDeclared(As<corvane::ReloadMethod>(0)));
  EXPECT_TRUE(IsDeclared(As<corvane::KeyFormat>(4)));
  EXPECT_TRUE(IsDeclared(As<corvane::KeyProtection>(5)));
  EXPECT_FALSE(IsDeclared(As<corvane::CertType>(4)));
  EXPECT_TRUE(IsDeclared(As<memslog::Level>(-1)));
  EXPECT_EQ(EnumNames<inventory::RecordAttestationRequest_Type>().size(), 7u);
}

TEST(Enums, FormatterPrintsTheSameForms) {
  auto method = As<corvane::ReloadMethod>(1);
  // %q quotes the text form, so even a bare number comes out in quotes.
  EXPECT_EQ(klev::base::Sprintf("unhandled reload method: %q", method),
            "unhandled reload method: \"1\"");
  EXPECT_EQ(klev::base::Sprintf("%v/%d", corvane::AUTOMATIC, corvane::AUTOMATIC), "AUTOMATIC/2");
  EXPECT_EQ(klev::base::ToString(inventory::PlatformConnectionType_JAMF),
            "PlatformConnectionType_JAMF");
  // The C++ constant carries its parent's name as a prefix; the printed name is the one declared
  // in the schema.
  EXPECT_EQ(klev::base::ToString(corvane::Event_Kind_ENDPOINT_RELOADED), "ENDPOINT_RELOADED");
}

}  // namespace
