// Wire and JSON forms: the byte encodings that peers rely on, presence,
// oneofs, unknown fields and JSON names.
#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "base/hex.h"
#include "buf/validate/validate.pb.h"
#include "corvane/admin.pb.h"
#include "corvane/config.pb.h"
#include "corvane/corvane.pb.h"
#include "corvane/ipc.pb.h"
#include "inventory/inventory.pb.h"
#include "inventory/platforms.pb.h"
#include "memslog/memslog.pb.h"
#include "pagination/pagination.pb.h"
#include "rpc/schema/codec.h"
#include "rpc/schema/format.h"

namespace {

using klev::schema::Marshal;
using klev::schema::MarshalJSON;
using klev::schema::Unmarshal;
using klev::schema::UnmarshalJSON;

// "1a 02 01 02" -> bytes.
std::string Bytes(std::string_view hex) {
  // Characters for which HexValue is negative, such as the spaces, are dropped. If DecodeHex
  // returns nothing the result is an empty string, which is a valid empty message, so a typo in a
  // literal shows up in the later expectations and not here.
  std::string digits;
  for (char c : hex)
    if (klev::base::HexValue(c) >= 0) digits += c;
  auto bytes = klev::base::DecodeHex(digits);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Turns bytes into the spaced lower-level form that the expectations use, with one space between
// bytes and none at the ends. Reading each byte as unsigned char keeps values from 0x80 up from
// turning negative.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    klev::base::AppendHexByte(out, c);
  }
  return out;
}

// A failed conversion is recorded as a test failure with its error text and gives "", so the
// result is not dereferenced and the rest of the test still runs.
std::string JSON(const google::protobuf::Message& m) {
  auto json = MarshalJSON(m);
  EXPECT_TRUE(json.ok()) << json.error().Message();
  return json.ok() ? *json : "";
}

// Each case pins the exact bytes of a small message. A tag is the field number times 8 plus the
// wire type: 52 is 10 × 8 + 2, a length-delimited field 10, followed by the length 02 and the two
// bytes of "i1".
TEST(Wire, ByteEncodingsOfTheSchema) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  memslog::Record debug;
  debug.set_level(memslog::DEBUG);
  inventory::Inventory only_id;
  only_id.set_id("i1");
  inventory::DeviceFilters filters;
  // Both values share one length-delimited entry: 1a is field 3 with wire type 2, 02 is the
  // payload length, and 01 02 are the values in the order added.
  filters.add_assurance(inventory::HIGH);
  filters.add_assurance(inventory::NORMAL);
  corvane::PushHealthRequest health;
  health.add_endpoint_healths()->set_id("e");
  corvane::ProxyAccount proxy;
  proxy.set_remote_address("p");
  corvane::CertificateInfo uris;
  // From field 16 on a tag needs two bytes: 20 × 8 + 2 = 162 is the varint a2 01, and 21 × 8 + 2 =
  // 170 is aa 01.
  uris.set_crt_uri("c");
  uris.set_key_uri("k");
  corvane::BustManagedEndpointsResponse negative;
  // A negative int32 is sign-extended to 64 bits before it is written, so -1 takes nine ff bytes
  // of seven set bits each and a last 01 for bit 63.
  negative.set_affected_hosts(-1);
  inventory::DeviceEnrollmentPolicy policy;
  policy.set_require_user_binding(true);
  inventory::UpdateDeviceEnrollmentPolicyRequest policy_update;
  policy_update.set_require_user_binding(true);
  inventory::SchedulePlatformSynchronizationRequest partial;
  partial.set_type(inventory::PARTIAL_SYNC);
  inventory::SchedulePlatformSynchronizationRequest full;
  // Without presence on this field, a set zero value is not written, so a receiver cannot tell a
  // full sync from a request whose type was left unset.
  full.set_type(inventory::FULL_SYNC);
  inventory::DeviceSort sort;
  sort.set_field(inventory::DeviceSort::NO_FIELD);
  corvane::UpdateAccountConfigurationRequest account_update;
  // Calling the mutable accessor is enough to create the submessage, and an empty one is still
  // written as its tag and a zero length.
  account_update.mutable_extended_type_config();
  const Case cases[] = {
      // A negative enum is a ten-byte varint.
      {"debug level", Marshal(debug), "10 ff ff ff ff ff ff ff ff ff 01"},
      {"negative int32", Marshal(negative), "08 ff ff ff ff ff ff ff ff ff 01"},
      {"inventory id is field 10", Marshal(only_id), "52 02 69 31"},
      {"packed repeated enum", Marshal(filters), "1a 02 01 02"},
      {"health reports are field 3", Marshal(health), "1a 03 0a 01 65"},
      {"proxy account has no field 1", Marshal(proxy), "12 01 70"},
      {"certificate uris are 20 and 21", Marshal(uris), "a2 01 01 63 aa 01 01 6b"},
      {"policy binding is field 5", Marshal(policy), "28 01"},
      {"update binding is field 4", Marshal(policy_update), "20 01"},
      {"partial sync", Marshal(partial), "18 01"},
      {"full sync is the zero value", Marshal(full), ""},
      {"sort by nothing", Marshal(sort), ""},
      {"account settings are field 6", Marshal(account_update), "32 00"},
      {"empty message", Marshal(corvane::GetConfigurationRequest()), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.got), c.want) << c.name;
}

// The value byte is 02 in all three messages while the tag changes: 19 × 8 = 152 is 98 01, 17 × 8
// = 136 is 88 01 and 18 × 8 = 144 is 90 01. Bytes of one message therefore can't be reused for
// another.
TEST(Wire, ManagementModeNumberDiffersPerMessage) {
  corvane::EndpointConfiguration config;
  config.set_management_mode(corvane::ENDPOINT_MANAGEMENT_MODE_MDM_MANAGED);
  corvane::CreateEndpointConfigurationRequest create;
  create.set_management_mode(corvane::ENDPOINT_MANAGEMENT_MODE_MDM_MANAGED);
  corvane::UpdateEndpointConfigurationRequest update;
  update.set_management_mode(corvane::ENDPOINT_MANAGEMENT_MODE_MDM_MANAGED);
  EXPECT_EQ(Hex(Marshal(config)), "98 01 02");  // 19
  EXPECT_EQ(Hex(Marshal(create)), "88 01 02");  // 17
  EXPECT_EQ(Hex(Marshal(update)), "90 01 02");  // 18

  // Create and update requests number the same fields differently, so one
  // read as the other mixes them up.
  corvane::CreateAgentConfigurationRequest agent_create;
  agent_create.set_team_id("t");
  agent_create.set_name("n");
  corvane::UpdateAgentConfigurationRequest as_update;
  // Unmarshal returns an error that tests true on failure, so ASSERT_FALSE means that decoding
  // worked. It works here because the swapped fields are all strings: the wire carries numbers and
  // not names, and nothing reveals the mix-up.
  ASSERT_FALSE(Unmarshal(Marshal(agent_create), &as_update));
  EXPECT_EQ(as_update.id(), "t");
  EXPECT_EQ(as_update.team_id(), "n");

  // A create workload request and a workload write the same lists under
  // different numbers.
  corvane::CreateWorkloadRequest workload_create;
  // Empty elements leave just a tag and a zero length, so the field numbers stand out: 32 is 6 × 8
  // + 2, 3a is 7 × 8 + 2, 4a is 9 × 8 + 2 and 52 is 10 × 8 + 2.
  workload_create.add_workload_endpoints();
  workload_create.mutable_reload_info();
  corvane::Workload workload;
  workload.add_workload_endpoints();
  workload.mutable_reload_info();
  EXPECT_EQ(Hex(Marshal(workload_create)), "32 00 3a 00");  // 6, 7
  EXPECT_EQ(Hex(Marshal(workload)), "4a 00 52 00");         // 9, 10
}

TEST(Wire, RepeatedEnumsDecodePackedAndUnpacked) {
  inventory::DeviceFilters packed, unpacked;
  // The packed form has one tag, 1a, over both values. The unpacked form repeats the varint tag
  // 18, which is field 3 × 8 + 0, before each value. A reader has to take either, whichever one
  // the writer chose.
  ASSERT_FALSE(Unmarshal(Bytes("1a 02 01 02"), &packed));
  ASSERT_FALSE(Unmarshal(Bytes("18 01 18 02"), &unpacked));
  ASSERT_EQ(packed.assurance_size(), 2);
  ASSERT_EQ(unpacked.assurance_size(), 2);
  EXPECT_EQ(packed.assurance(1), inventory::NORMAL);
  EXPECT_EQ(unpacked.assurance(1), inventory::NORMAL);
  // Values outside the enum stay bare numbers.
  corvane::SearchEndpointConfigurationRequest search;
  // Field 9 carries 1 and 9 packed. The 9 has no name in the enum but keeps its place in the list,
  // so the size is 2 and encoding again gives the same bytes.
  ASSERT_FALSE(Unmarshal(Bytes("4a 02 01 09"), &search));
  ASSERT_EQ(search.cert_type_size(), 2);
  EXPECT_EQ(search.cert_type(1), 9);
  EXPECT_EQ(Hex(Marshal(search)), "4a 02 01 09");
}

// Each case encodes a message whose field was set to its zero value and a fresh message of the
// same type. If a field lost its presence tracking, the first would come out empty like the
// second, and receivers could no longer see an explicit zero.
TEST(Wire, OptionalPresenceIsWrittenWhenSetToZero) {
  struct Case {
    std::string name;
    std::string set, unset;
    std::string want_set;
  };
  corvane::CertificateInfo mode;
  mode.set_mode(0);
  corvane::LoginRequest duration;
  // Message fields have presence by nature, so creating an empty one is enough; no seconds value
  // is needed for 2a 00 to appear.
  duration.mutable_certificate_duration();
  corvane::TPMInfo manufacturer;
  manufacturer.mutable_manufacturer();
  inventory::UpdateDeviceRequest shared;
  shared.set_shared(false);
  inventory::UpdateDeviceRequest ownership;
  ownership.set_ownership(inventory::UNKNOWN);
  inventory::GetTeamDeviceStatsRequest limit;
  limit.set_agent_version_limit(0);
  inventory::Device webhook;
  // An empty string that is set is written as its tag and length 0. The tag fa 01 is 31 × 8 + 2 =
  // 250.
  webhook.set_x509_webhook_data("");
  inventory::UpdatePlatformConnectionRequest name;
  name.set_name("");
  corvane::EndpointConfiguration policy;
  policy.mutable_policy();
  corvane::SearchLatestStatusReportsRequest status;
  status.set_host_status(corvane::UNSPECIFIED);
  memslog::Attribute attribute;
  attribute.mutable_value();
  const Case cases[] = {
      {"mode", Marshal(mode), Marshal(corvane::CertificateInfo()), "40 00"},
      {"certificate_duration", Marshal(duration), Marshal(corvane::LoginRequest()), "2a 00"},
      {"manufacturer", Marshal(manufacturer), Marshal(corvane::TPMInfo()), "22 00"},
      {"shared", Marshal(shared), Marshal(inventory::UpdateDeviceRequest()), "68 00"},
      {"ownership", Marshal(ownership), Marshal(inventory::UpdateDeviceRequest()), "48 00"},
      {"agent_version_limit", Marshal(limit), Marshal(inventory::GetTeamDeviceStatsRequest()),
       "18 00"},
      {"x509_webhook_data", Marshal(webhook), Marshal(inventory::Device()), "fa 01 00"},
      {"name", Marshal(name), Marshal(inventory::UpdatePlatformConnectionRequest()), "22 00"},
      {"policy", Marshal(policy), Marshal(corvane::EndpointConfiguration()), "82 01 00"},
      {"host_status", Marshal(status), Marshal(corvane::SearchLatestStatusReportsRequest()),
       "18 00"},
      {"attribute value", Marshal(attribute), Marshal(memslog::Attribute()), "12 00"},
  };
  for (const auto& c : cases) {
    // The set form is compared as hex, and the unset form directly with the empty string, since a
    // message with nothing set has no bytes at all.
    EXPECT_EQ(Hex(c.set), c.want_set) << c.name;
    EXPECT_EQ(c.unset, "") << c.name;
  }

  // Decoding tells the two states apart.
  corvane::CertificateInfo decoded;
  ASSERT_FALSE(Unmarshal(Bytes("40 00"), &decoded));
  EXPECT_TRUE(decoded.has_mode());
  // The same object is decoded into twice. Unmarshal replaces the old content and does not merge
  // into it, so empty input leaves mode absent again.
  ASSERT_FALSE(Unmarshal("", &decoded));
  EXPECT_FALSE(decoded.has_mode());

  // And so does JSON.
  EXPECT_EQ(JSON(mode), R"({"mode":0})");
  // An absent field is left out of the JSON, while a present zero is printed, with an enum given
  // by name even for its zero value.
  EXPECT_EQ(JSON(corvane::CertificateInfo()), "{}");
  EXPECT_EQ(JSON(status), R"({"hostStatus":"UNSPECIFIED"})");
  EXPECT_EQ(JSON(name), R"({"name":""})");
  corvane::CertificateInfo from_json;
  ASSERT_FALSE(UnmarshalJSON(R"({"mode":0})", &from_json));
  EXPECT_TRUE(from_json.has_mode());
}

TEST(Wire, OneofHoldsTheLastMemberSet) {
  corvane::GetEndpointRequest by;
  by.set_id("a");
  by.set_name("b");
  // Setting name cleared id, because a oneof holds one member at a time. The getter of the cleared
  // member answers its default, so code must look at identifier_case to know which one is set.
  EXPECT_EQ(by.identifier_case(), corvane::GetEndpointRequest::kName);
  EXPECT_EQ(by.id(), "");
  EXPECT_EQ(Hex(Marshal(by)), "12 01 62");

  // The member that comes last on the wire wins.
  inventory::ReadDeviceRequest read;
  // The input holds field 4 (22) with "h" and then field 6 (32) with "s". Decoding the second
  // member discards the first, so the order of the bytes decides the result.
  ASSERT_FALSE(Unmarshal(Bytes("22 01 68 32 01 73"), &read));
  EXPECT_EQ(read.identifier_case(), inventory::ReadDeviceRequest::kSerial);
  EXPECT_EQ(read.host_id(), "");
  // A member set to empty text is present.
  read.set_id("");
  // Setting id replaced the serial, and oneof members have presence, so even the empty text is
  // written, as 12 00.
  EXPECT_EQ(Hex(Marshal(read)), "12 00");

  // An empty oneof writes neither member; an empty member message is sent.
  corvane::ManagedEndpoint managed;
  // With no member chosen there is nothing to write. After the two mutable calls the SSH
  // certificate has replaced the X.509 one, which leaves the single empty entry 22 00.
  EXPECT_EQ(Marshal(managed), "");
  managed.mutable_x509_certificate();
  managed.mutable_ssh_certificate();
  EXPECT_EQ(Hex(Marshal(managed)), "22 00");

  // The device id set first is gone from both forms, so a caller can't send the two ids together
  // to let the receiver choose.
  inventory::SchedulePlatformDeviceSynchronizationRequest sync;
  sync.set_device_id("d");
  sync.set_platform_device_id("p");
  EXPECT_EQ(Hex(Marshal(sync)), "22 01 70");
  EXPECT_EQ(JSON(sync), R"({"platformDeviceId":"p"})");

  // A relay frame without a member is empty on the wire.
  EXPECT_EQ(Marshal(corvane::ProxyMCPRequest()), "");
}

// Each input carries fields that its message does not declare, as a peer with another schema would
// send. A relay that decodes and encodes again must not lose them, so the output has to equal the
// input byte for byte.
TEST(Wire, UnknownFieldsAreKeptAndSentOn) {
  struct Case {
    std::string name;
    google::protobuf::Message* message;
    std::string bytes;
  };
  corvane::PushHealthRequest health;
  inventory::Webhook webhook;
  inventory::UpdatePlatformConnectionRequest update;
  corvane::UpdateAccountConfigurationRequest account;
  // The page input is field 1 with "a", field 3 with true and field 5 with 7. The first two are
  // read into known fields and the last is carried along unread.
  pagination::Response page;
  // After host_id, its input holds field 11 as a varint, 12 as eight fixed bytes, 13 as four fixed
  // bytes and 15 as a length-delimited value. The wire type alone tells the parser how far each of
  // them reaches.
  corvane::Configuration newer;
  // Unknown fields are written after the known ones, in the order read.
  const Case cases[] = {
      {"health field 2", &health, "0a 01 68 1a 00 12 01 78"},
      {"webhook field 5", &webhook, "22 01 77 2a 01 73"},
      {"update connection field 3", &update, "12 01 69 1a 01 78"},
      {"update account field 5", &account, "0a 01 69 2a 00"},
      // An inventory page decoded as the shared page keeps total_count.
      {"pagination total_count", &page, "0a 01 61 18 01 28 07"},
      // Fields a later schema may add, of every wire type.
      {"configuration from a newer schema", &newer,
       "12 01 68 58 05 61 01 02 03 04 05 06 07 08 6d 01 02 03 04 7a 02 08 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Unmarshal(Bytes(c.bytes), c.message));
    // Guards the premise of the case: if the schema gained the field, the byte comparison would
    // still pass but would no longer exercise unknown fields.
    EXPECT_FALSE(c.message->GetReflection()->GetUnknownFields(*c.message).empty());
    EXPECT_EQ(Hex(Marshal(*c.message)), Hex(Bytes(c.bytes)));
  }
  EXPECT_EQ(page.start_cursor(), "a");
  EXPECT_TRUE(page.has_next_page());
  EXPECT_EQ(newer.host_id(), "h");

  // The length byte announces five bytes and only one follows, so this input must be refused and
  // not read as a shorter string.
  EXPECT_TRUE(Unmarshal(Bytes("0a 05 61"), &newer).Message().find("invalid wire-format data") !=
              std::string::npos);
}

TEST(Wire, UndeclaredEnumNumbersStayNumbers) {
  corvane::Authority authority;
  // 28 is field 5 as a varint. Proto3 enums are open, so 9 is stored in the field itself and not
  // among the unknown fields; JSON prints the number because there is no name to use.
  ASSERT_FALSE(Unmarshal(Bytes("28 09"), &authority));
  EXPECT_EQ(authority.provisioner_type(), 9);
  EXPECT_EQ(Hex(Marshal(authority)), "28 09");
  EXPECT_EQ(JSON(authority), R"({"provisionerType":9})");

  inventory::Device device;
  device.set_ownership(static_cast<inventory::DeviceOwnership>(7));
  inventory::Device copy;
  ASSERT_FALSE(Unmarshal(Marshal(device), &copy));
  EXPECT_EQ(copy.ownership(), 7);

  corvane::ReloadInfo reload;
  // This is -3 sign-extended to 64 bits: the low seven bits are 7d, written as fd with the
  // continuation bit. Decoding narrows it to the enum and encoding must restore all ten bytes.
  ASSERT_FALSE(Unmarshal(Bytes("08 fd ff ff ff ff ff ff ff ff 01"), &reload));
  EXPECT_EQ(reload.method(), -3);
  EXPECT_EQ(Hex(Marshal(reload)), "08 fd ff ff ff ff ff ff ff ff 01");
}

TEST(JSONForm, NamesAndValueForms) {
  corvane::StoreCertificateRequest store;
  store.set_endpoint_id("e");
  // Bytes fields become padded base64 in JSON: the single byte 01 gives "AQ==" and 02 gives
  // "Ag==". The C++ accessor set_keyname is all lower case, while the JSON name keeps its capital.
  store.add_certificate_chain("\x01");
  store.set_root("\x02");
  store.set_keyname("k");
  EXPECT_EQ(JSON(store),
            R"({"endpointId":"e","certificateChain":["AQ=="],"root":"Ag==","keyName":"k"})");

  inventory::ListItemsRequest items;
  auto* filter = items.add_kestrilon_entity_filters();
  filter->set_key("a");
  filter->set_value("b");
  EXPECT_EQ(JSON(items), R"({"kestrilonEntityFilters":[{"key":"a","value":"b"}]})");

  inventory::RecordAttestationRequest attestation;
  attestation.set_acme_payload("hi");
  EXPECT_EQ(JSON(attestation), R"({"acmePayload":"aGk="})");
  EXPECT_EQ(JSON(inventory::RecordAttestationRequest()), "{}");

  // The two source fields look the same in JSON but differ in type. Schema holds a string, written
  // as 1a, length 6 and the letters; SaveSchemaRequest holds an enum, written as the varint 18 01.
  // Changing one type to the other would keep the JSON and break the wire form.
  inventory::Schema schema;
  schema.set_source("SYSTEM");
  inventory::SaveSchemaRequest save;
  save.set_source(inventory::SYSTEM);
  EXPECT_EQ(JSON(schema), R"({"source":"SYSTEM"})");
  EXPECT_EQ(JSON(save), R"({"source":"SYSTEM"})");
  EXPECT_EQ(Hex(Marshal(schema)), "1a 06 53 59 53 54 45 4d");
  EXPECT_EQ(Hex(Marshal(save)), "18 01");

  inventory::PlatformConnection connection;
  // JSON uses the declared value name unchanged. The names in this enum follow two styles, so
  // neither a prefix nor a letter case can be assumed.
  connection.set_type(inventory::PlatformConnectionType_JAMF);
  EXPECT_EQ(JSON(connection), R"({"type":"PlatformConnectionType_JAMF"})");
  connection.set_type(inventory::PLATFORM_CONNECTION_TYPE_AUTOMOX);
  EXPECT_EQ(JSON(connection), R"({"type":"PLATFORM_CONNECTION_TYPE_AUTOMOX"})");

  inventory::PutItemRequest put;
  // The field is a string that happens to contain JSON, so its quotes are escaped; it is not
  // embedded as an object.
  put.set_json(R"({"a":1})");
  EXPECT_EQ(JSON(put), R"({"json":"{\"a\":1}"})");

  // Timestamps and durations in their text forms; absent ones left out.
  corvane::Configuration config;
  config.set_host_id("h");
  EXPECT_EQ(JSON(config), R"({"hostId":"h"})");
  // Only the seconds are set, so the text has no fraction. Timestamps print in UTC with a Z, and
  // durations as seconds with an "s", so 180 is not turned into minutes.
  config.mutable_updated_at()->set_seconds(1700000000);
  corvane::LoginRequest login;
  login.mutable_certificate_duration()->set_seconds(180);
  EXPECT_EQ(JSON(config), R"({"hostId":"h","updatedAt":"2023-11-14T22:13:20Z"})");
  EXPECT_EQ(JSON(login), R"({"certificateDuration":"180s"})");

  // Empty messages are "{}".
  EXPECT_EQ(JSON(corvane::EndpointHealthReportsResponse()), "{}");
}

TEST(JSONForm, DecodingAcceptsOnlyTheSchemaNames) {
  corvane::EndpointConfigAccountList list;
  ASSERT_FALSE(
      UnmarshalJSON(R"({"endpointConfigAccounts":[{"endpointConfigurationId":"e"}]})", &list));
  ASSERT_EQ(list.endpointconfigaccounts_size(), 1);
  EXPECT_EQ(list.endpointconfigaccounts(0).endpoint_configuration_id(), "e");
  // The accessor endpointconfigaccounts shows that the schema name has no underscores. The snake
  // case key therefore matches neither the JSON name nor the schema name, and an unknown key is an
  // error here, not skipped.
  EXPECT_TRUE(UnmarshalJSON(R"({"endpoint_config_accounts":[]})", &list));

  // The proto3 mapping also reads the schema name of an ordinary field.
  corvane::Configuration config;
  ASSERT_FALSE(UnmarshalJSON(R"({"host_id":"a"})", &config));
  EXPECT_EQ(config.host_id(), "a");

  // A number is not accepted for a string field. The error must name the full message type, so
  // that a log line shows which decode failed.
  auto err = UnmarshalJSON(R"({"hostId":1})", &config);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("failed decoding corvane.Configuration from JSON"),
            std::string::npos);
}

TEST(Accessors, AbsentPartsAnswerZeroValuesWithoutBeingCreated) {
  corvane::Endpoint endpoint;
  EXPECT_FALSE(endpoint.has_key_info());
  // Reading an absent submessage returns its type's default instance, so chained getters need no
  // null check. The second has_key_info below proves that the read did not create it; had it done
  // so, the message would no longer encode to nothing.
  EXPECT_EQ(endpoint.key_info().protection(), corvane::KEY_PROTECTION_UNSPECIFIED);
  EXPECT_FALSE(endpoint.has_key_info());
  EXPECT_EQ(endpoint.reload_info().method(), corvane::RELOAD_METHOD_UNSPECIFIED);
  EXPECT_EQ(endpoint.certificate_data_case(), corvane::Endpoint::CERTIFICATE_DATA_NOT_SET);
  EXPECT_EQ(endpoint.x509_certificate().common_name(), "");
  EXPECT_EQ(Marshal(endpoint), "");

  // Reset drops values and unknown fields alike.
  ASSERT_FALSE(Unmarshal(Bytes("0a 01 61 f8 07 01"), &endpoint));
  // The input was field 1 with "a" and an unknown varint field 127, whose tag f8 07 is 127 × 8 =
  // 1016. If Clear kept unknown fields, those bytes would be written again below.
  endpoint.Clear();
  EXPECT_EQ(Marshal(endpoint), "");

  // The compact text form, for display.
  endpoint.set_name("web");
  endpoint.set_kind(corvane::DEVICE);
  // Fields print in the order of their numbers and not in the order set, so kind comes before
  // name.
  EXPECT_EQ(endpoint.ShortDebugString(), R"(kind: DEVICE name: "web")");
  EXPECT_EQ(klev::base::Sprintf("%v", endpoint), R"(kind: DEVICE name: "web")");
}

// The validation rules are options on the descriptors, read through the extensions of
// buf.validate. FindFieldByName returns null for a name that does not exist, so renaming one of
// these fields crashes the test instead of failing an expectation.
TEST(Constraints, TravelInTheDescriptors) {
  const auto& upstream = corvane::ProxyMCPOpen::descriptor()
                             ->FindFieldByName("upstream")
                             ->options()
                             .GetExtension(buf::validate::field);
  EXPECT_EQ(upstream.string().max_len(), 253u);
  // The presence check tells a limit that was never declared from one declared as zero.
  EXPECT_FALSE(upstream.string().has_min_len());

  const auto& frame = corvane::ProxyMCPRequest::descriptor()->oneof_decl(0)->options().GetExtension(
      buf::validate::oneof);
  EXPECT_TRUE(frame.required());

  const auto& duration = corvane::LoginRequest::descriptor()
                             ->FindFieldByName("certificate_duration")
                             ->options()
                             .GetExtension(buf::validate::field);
  // The accepted range runs from 3 minutes to 30 days, as 30 × 86400 = 2592000, with both ends
  // included.
  EXPECT_EQ(duration.duration().gte().seconds(), 180);
  EXPECT_EQ(duration.duration().lte().seconds(), 2592000);

  const auto& bust = corvane::BustManagedEndpointsRequest::descriptor()->options().GetExtension(
      buf::validate::message);
  // The size is asserted first because the next lines index element 0.
  ASSERT_EQ(bust.oneof_size(), 1);
  EXPECT_TRUE(bust.oneof(0).required());
  EXPECT_EQ(bust.oneof(0).fields_size(), 3);

  const auto& paths = corvane::MCPProxyAllowedClient::descriptor()
                          ->FindFieldByName("linux_exec_paths")
                          ->options()
                          .GetExtension(buf::validate::field);
  // Two levels of limits apply: one on the number of paths and one on the length of each path.
  EXPECT_EQ(paths.repeated().max_items(), 50u);
  EXPECT_EQ(paths.repeated().items().string().max_len(), 4096u);

  const auto& limit = inventory::GetTeamDeviceStatsRequest::descriptor()
                          ->FindFieldByName("agent_version_limit")
                          ->options()
                          .GetExtension(buf::validate::field);
  // Zero is also the getter's default, so has_gt is needed to show that the bound is declared.
  // Together the bounds allow 1 to 100.
  EXPECT_EQ(limit.uint32().gt(), 0u);
  EXPECT_TRUE(limit.uint32().has_gt());
  EXPECT_EQ(limit.uint32().lte(), 100u);

  // field(0) is the first field by position in the descriptor, not the field numbered 0.
  EXPECT_TRUE(corvane::ReloadWorkloadRequest::descriptor()
                  ->field(0)
                  ->options()
                  .GetExtension(buf::validate::field)
                  .string()
                  .uuid());

  // Nothing evaluates them: a value outside its constraint travels.
  corvane::ProxyMCPOpen open;
  // 300 characters exceed the limit of 253 checked above, yet both directions succeed, so a
  // receiver has to enforce the limits itself.
  open.set_upstream(std::string(300, 'u'));
  corvane::ProxyMCPOpen copy;
  ASSERT_FALSE(Unmarshal(Marshal(open), &copy));
  EXPECT_EQ(copy.upstream().size(), 300u);
}

TEST(Deprecation, MarkedWhereTheSchemaDeprecates) {
  EXPECT_TRUE(corvane::X509CertificateData::descriptor()->options().deprecated());
  EXPECT_TRUE(corvane::Endpoint::descriptor()
                  ->FindFieldByName("extended_type_config")
                  ->options()
                  .deprecated());
  // Single enum values can be deprecated too. They are looked up by number, and a number without a
  // value would give null.
  EXPECT_TRUE(corvane::KeyFormat_descriptor()->FindValueByNumber(4)->options().deprecated());
  EXPECT_TRUE(inventory::ITEM_SOURCE_descriptor()->FindValueByNumber(3)->options().deprecated());
  // Deprecating the field on Endpoint does not mark the message type that it holds.
  EXPECT_FALSE(corvane::ExtendedTypeConfig::descriptor()->options().deprecated());
  // Deprecated fields still travel.
  corvane::EndpointConfiguration config;
  config.set_account_configuration_id("a");
  EXPECT_EQ(JSON(config), R"({"accountConfigurationId":"a"})");
}

}  // namespace
