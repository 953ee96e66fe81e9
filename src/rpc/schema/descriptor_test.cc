// The registered files, their imports, declaration positions and services.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corvane/admin.pb.h"
#include "corvane/config.pb.h"
#include "corvane/corvane.pb.h"
#include "corvane/ipc.pb.h"
#include "inventory/inventory.pb.h"
#include "inventory/platforms.pb.h"
#include "memslog/memslog.pb.h"
#include "pagination/pagination.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FileDescriptor;

// Forces every generated file into the binary and the pool.
const FileDescriptor* Linked() { return corvane::AgentStatus::descriptor()->file(); }

// Counts d itself as one and then everything nested below it at any depth, so a message without
// nested types gives 1. The entry type that protobuf makes for a map field is a nested type too
// and would be counted.
int CountMessages(const Descriptor* d) {
  int n = 1;
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountMessages(d->nested_type(i));
  return n;
}

// Unlike CountMessages this starts from the enums declared directly in d, because d itself is no
// enum. Enums at file level belong to no message, so the caller has to add them.
int CountEnums(const Descriptor* d) {
  int n = d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountEnums(d->nested_type(i));
  return n;
}

// Walks a table of expected files and compares each row with the descriptor that the generated
// pool holds under that path. Imports and services are compared as whole vectors, so a changed
// order fails as well as a missing or added entry.
TEST(Files, RegisteredUnderTheirPathsWithTheirImportsInOrder) {
  ASSERT_NE(Linked(), nullptr);
  struct Case {
    std::string path;
    std::string package;
    std::vector<std::string> imports;
    // In each row this is one more than the highest message index checked in
    // DeclarationPositionsGiveTheIndexPaths: 71 here for admin.proto, {70} there. All the messages
    // are therefore top-level, and a new nested one would change this count without moving any
    // top-level index.
    int messages;  // nested included
    int enums;     // nested included
    std::vector<std::string> services;
  };
  const Case cases[] = {
      {"corvane/config.proto",
       "corvane",
       {"buf/validate/validate.proto", "google/protobuf/duration.proto",
        "google/protobuf/timestamp.proto"},
       37,
       21,
       {}},
      {"corvane/corvane.proto",
       "corvane",
       {"buf/validate/validate.proto", "google/protobuf/duration.proto",
        "google/protobuf/timestamp.proto", "inventory/inventory.proto", "corvane/config.proto"},
       22,
       4,
       {"Corvane"}},
      {"corvane/ipc.proto",
       "corvane",
       {"buf/validate/validate.proto", "google/protobuf/timestamp.proto",
        "inventory/inventory.proto", "corvane/admin.proto", "corvane/config.proto",
        "corvane/corvane.proto"},
       49,
       2,
       {"AgentIPC", "EndpointReloader"}},
      {"corvane/admin.proto",
       "corvane",
       {"buf/validate/validate.proto", "google/protobuf/timestamp.proto",
        "inventory/inventory.proto", "corvane/config.proto", "corvane/corvane.proto",
        "pagination/pagination.proto"},
       71,
       0,
       {"CorvaneAdmin"}},
      {"memslog/memslog.proto",
       "memslog",
       {"google/protobuf/duration.proto", "google/protobuf/timestamp.proto"},
       6,
       1,
       {"Service"}},
      {"inventory/inventory.proto",
       "inventory",
       {"buf/validate/validate.proto", "google/protobuf/duration.proto",
        "google/protobuf/timestamp.proto", "inventory/platforms.proto",
        "pagination/pagination.proto"},
       97,
       16,
       {"InventoryService"}},
      {"inventory/platforms.proto", "inventory", {"google/protobuf/timestamp.proto"}, 8, 1, {}},
      {"pagination/pagination.proto", "pagination", {}, 2, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The lookup needs the path exactly as the .proto was named when it was compiled, relative to
    // the import root. A null result ends the whole test, so the rows after it are not compared,
    // while a failed EXPECT lets the loop go on.
    const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(c.path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(f->package(), c.package);
    std::vector<std::string> imports;
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    EXPECT_EQ(imports, c.imports);
    // The two sums start differently: the file's own enums are added here because CountEnums sees
    // just those inside messages, while CountMessages already counts each top-level message it is
    // given.
    int messages = 0, enums = f->enum_type_count();
    for (int i = 0; i < f->message_type_count(); ++i) {
      messages += CountMessages(f->message_type(i));
      enums += CountEnums(f->message_type(i));
    }
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(enums, c.enums);
    std::vector<std::string> services;
    for (int i = 0; i < f->service_count(); ++i) services.push_back(f->service(i)->name());
    EXPECT_EQ(services, c.services);
    // This covers extensions declared at file level; one declared inside a message belongs to that
    // message's descriptor.
    EXPECT_EQ(f->extension_count(), 0);
  }
}

// Climbs from the type to its outermost parent and puts each index in front, so the path reads
// from the outside in. A top-level message has no containing type and gives one element.
std::vector<int> PathOf(const Descriptor* d) {
  std::vector<int> path;
  for (; d; d = d->containing_type()) path.insert(path.begin(), d->index());
  return path;
}

// The last element counts among the enums of the parent and the ones before it among messages.
// HostIntegration.Type gives {34, 0}: message 34 of the file, then the first enum inside it.
std::vector<int> PathOf(const EnumDescriptor* e) {
  std::vector<int> path = e->containing_type() ? PathOf(e->containing_type()) : std::vector<int>{};
  path.push_back(e->index());
  return path;
}

// Pins where types stand in their files. Inserting or moving a message shifts the index of each
// top-level message after it, so an edit in the middle of a .proto shows up in the later
// expectations; new types belong at the end.
TEST(Files, DeclarationPositionsGiveTheIndexPaths) {
  ASSERT_NE(Linked(), nullptr);
  // ASSERT macros return without a value and cannot be used in a lambda that returns a vector. An
  // unknown name is therefore reported by EXPECT and gives an empty path, which matches no
  // expected path and avoids following the null pointer.
  auto message = [](const char* name) {
    const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    EXPECT_NE(d, nullptr) << name;
    return d ? PathOf(d) : std::vector<int>{};
  };
  // Enums need their own lookup since the pool finds them by a separate call; a missing one is
  // handled as in the message lambda.
  auto enumeration = [](const char* name) {
    const EnumDescriptor* e = DescriptorPool::generated_pool()->FindEnumTypeByName(name);
    EXPECT_NE(e, nullptr) << name;
    return e ? PathOf(e) : std::vector<int>{};
  };
  using P = std::vector<int>;
  // P{0} is a vector holding the single element 0, not an empty vector: braces choose the
  // initializer-list constructor.
  EXPECT_EQ(message("corvane.Configuration"), P{0});
  EXPECT_EQ(message("corvane.Endpoint"), P{7});
  EXPECT_EQ(message("corvane.HostIntegration"), P{34});
  EXPECT_EQ(message("corvane.MCPProxy"), P{36});
  EXPECT_EQ(enumeration("corvane.EndpointKind"), P{0});
  // Index 19 means at least twenty enums at file level; with the nested HostIntegration.Type that
  // makes the 21 expected for config.proto.
  EXPECT_EQ(enumeration("corvane.MCPProxyPresence"), P{19});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(enumeration("corvane.HostIntegration.Type"), (P{34, 0}));
  // corvane/corvane.proto
  EXPECT_EQ(message("corvane.Registration"), P{0});
  EXPECT_EQ(message("corvane.DeviceData"), P{21});
  EXPECT_EQ(enumeration("corvane.WorkloadHookType"), P{3});
  // corvane/ipc.proto
  EXPECT_EQ(message("corvane.ReloadWorkloadRequest"), P{0});
  EXPECT_EQ(message("corvane.Certificate"), P{28});
  EXPECT_EQ(message("corvane.GetManagedWorkloadResponse"), P{48});
  // Both enums of ipc.proto are nested, which accounts for its count of 2, and each is number 0
  // because numbering starts again inside every parent.
  EXPECT_EQ(enumeration("corvane.Event.Kind"), (P{44, 0}));
  EXPECT_EQ(enumeration("corvane.ReportGUILogRequest.Level"), (P{45, 0}));
  // corvane/admin.proto
  EXPECT_EQ(message("corvane.Authority"), P{0});
  EXPECT_EQ(message("corvane.EndpointHealthReportsResponse"), P{53});
  EXPECT_EQ(message("corvane.SearchWorkloadResponse"), P{70});
  // inventory/inventory.proto
  EXPECT_EQ(message("inventory.ApproveDeviceRequest"), P{0});
  EXPECT_EQ(message("inventory.Source"), P{10});
  EXPECT_EQ(message("inventory.DeviceData"), P{29});
  EXPECT_EQ(message("inventory.DeviceUser"), P{30});
  EXPECT_EQ(message("inventory.Device"), P{31});
  EXPECT_EQ(message("inventory.Empty"), P{32});
  EXPECT_EQ(message("inventory.Item"), P{44});
  EXPECT_EQ(message("inventory.Devices"), P{56});
  EXPECT_EQ(message("inventory.Summary"), P{62});
  EXPECT_EQ(message("inventory.PlatformSyncState"), P{73});
  EXPECT_EQ(message("inventory.DeviceEnrollmentPolicy"), P{75});
  EXPECT_EQ(message("inventory.NotifyUsersChangedResponse"), P{96});
  EXPECT_EQ(enumeration("inventory.MergeItemFate"), P{0});
  // Index 13 gives fourteen enums at file level; DeviceSort.Field and
  // RecordAttestationRequest.Type bring the sum to the 16 expected for inventory.proto.
  EXPECT_EQ(enumeration("inventory.PLATFORM_DEVICE_TYPE"), P{13});
  EXPECT_EQ(enumeration("inventory.DeviceSort.Field"), (P{12, 0}));
  EXPECT_EQ(enumeration("inventory.RecordAttestationRequest.Type"), (P{85, 0}));
  // inventory/platforms.proto, pagination, memslog
  EXPECT_EQ(message("inventory.PlatformConnection"), P{0});
  EXPECT_EQ(message("inventory.DeletePlatformConnectionResponse"), P{7});
  EXPECT_EQ(enumeration("inventory.PlatformConnectionType"), P{0});
  EXPECT_EQ(message("pagination.Request"), P{0});
  EXPECT_EQ(message("pagination.Response"), P{1});
  EXPECT_EQ(message("memslog.StreamRequest"), P{0});
  EXPECT_EQ(message("memslog.Array"), P{5});
  EXPECT_EQ(enumeration("memslog.Level"), P{0});
}

// Checks each service by its method count, its first and last method, and the methods that stream
// or are deprecated. A method added at the end changes both the count and the last name of its
// row.
TEST(Services, MethodsPathsAndStreaming) {
  ASSERT_NE(Linked(), nullptr);
  struct Case {
    std::string service;
    int methods;
    // Methods that stream, as "name:client,server".
    std::vector<std::string> streaming;
    // Names of methods carrying the deprecated option, in declaration order.
    std::vector<std::string> deprecated;
    std::string first, last;
  };
  const Case cases[] = {
      {"corvane.Corvane", 6, {}, {}, "Login", "GetDeviceData"},
      {"corvane.AgentIPC",
       23,
       {"StreamEvents:0,1", "ProxyMCP:1,1"},
       {},
       "GetConfiguration",
       "ProxyMCP"},
      {"corvane.EndpointReloader", 5, {}, {}, "Reload", "ReloadWorkload"},
      {"corvane.CorvaneAdmin",
       46,
       {},
       {"AddConfigurationEndpoint"},
       "GetKlevAgentConfiguration",
       "CountEndpointStatuses"},
      {"memslog.Service", 1, {"Stream:0,1"}, {}, "Stream", "Stream"},
      {"inventory.InventoryService", 57, {}, {}, "PutItem", "NotifyUsersChanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    const auto* s = DescriptorPool::generated_pool()->FindServiceByName(c.service);
    ASSERT_NE(s, nullptr);
    // Has to stop the test on a mismatch, because c.methods - 1 is used as an index just below and
    // must lie within the service.
    ASSERT_EQ(s->method_count(), c.methods);
    EXPECT_EQ(s->method(0)->name(), c.first);
    EXPECT_EQ(s->method(c.methods - 1)->name(), c.last);
    std::vector<std::string> streaming, deprecated;
    for (int i = 0; i < s->method_count(); ++i) {
      const auto* m = s->method(i);
      // Methods with one request and one response are left out. std::to_string turns each flag
      // into 0 or 1, so a method that streams from the server alone reads "StreamEvents:0,1" and
      // one that streams both ways "ProxyMCP:1,1".
      if (m->client_streaming() || m->server_streaming())
        streaming.push_back(m->name() + ":" + std::to_string(m->client_streaming()) + "," +
                            std::to_string(m->server_streaming()));
      if (m->options().deprecated()) deprecated.push_back(m->name());
    }
    EXPECT_EQ(streaming, c.streaming);
    EXPECT_EQ(deprecated, c.deprecated);
  }
  // Three GetConfiguration methods, three request types.
  auto request_of = [](const char* method) {
    // The name must include the service, since GetConfiguration exists in several services of the
    // same package.
    return DescriptorPool::generated_pool()->FindMethodByName(method)->input_type()->full_name();
  };
  // The Corvane and AgentIPC methods take the same request message; the admin service has one of
  // its own.
  EXPECT_EQ(request_of("corvane.Corvane.GetConfiguration"), "corvane.GetConfigurationRequest");
  EXPECT_EQ(request_of("corvane.AgentIPC.GetConfiguration"), "corvane.GetConfigurationRequest");
  EXPECT_EQ(request_of("corvane.CorvaneAdmin.GetConfiguration"),
            "corvane.GetConfigurationAdminRequest");
  // Check answers with the admin list message; the inventory deletes with
  // the package's own Empty.
  EXPECT_EQ(DescriptorPool::generated_pool()
                ->FindMethodByName("corvane.EndpointReloader.Check")
                ->output_type()
                ->full_name(),
            "corvane.EndpointHealthReportsResponse");
  EXPECT_EQ(DescriptorPool::generated_pool()
                ->FindMethodByName("inventory.InventoryService.DeleteItem")
                ->output_type()
                ->full_name(),
            "inventory.Empty");
}

// The protobuf runtime models a proto3 optional field as the sole member of a oneof named after
// the field with a leading underscore, which is how presence is tracked. Code that walks oneofs
// has to tell these from declared ones.
TEST(Files, OptionalFieldsHaveSyntheticOneofs) {
  ASSERT_NE(Linked(), nullptr);
  const Descriptor* info = corvane::CertificateInfo::descriptor();
  const auto* uid = info->FindFieldByName("uid");
  ASSERT_TRUE(uid->has_optional_keyword());
  // Must hold before the name is read, as a field outside any oneof has a null containing_oneof.
  ASSERT_NE(uid->containing_oneof(), nullptr);
  EXPECT_EQ(uid->containing_oneof()->name(), "_uid");
  EXPECT_EQ(corvane::MCPProxy::descriptor()->FindFieldByName("mcp_url")->containing_oneof()->name(),
            "_mcp_url");
  EXPECT_EQ(corvane::EndpointConfiguration::descriptor()
                ->FindFieldByName("key_attestation_authority")
                ->containing_oneof()
                ->name(),
            "_key_attestation_authority");
  // Real oneofs keep their names; the plain fields of the file have none.
  EXPECT_EQ(corvane::Endpoint::descriptor()->real_oneof_decl_count(), 1);
  // Synthetic oneofs are placed after the real ones, so with one real oneof index 0 is the
  // declared one.
  EXPECT_EQ(corvane::Endpoint::descriptor()->oneof_decl(0)->name(), "certificate_data");
  EXPECT_EQ(corvane::ProxyMCPRequest::descriptor()->oneof_decl(0)->name(), "frame");
}

// Recomputes each JSON name from the field name, so that a json_name option in any listed .proto,
// which would change the JSON keys, fails here.
TEST(Files, EveryJSONNameIsTheDefaultLowerCamelName) {
  ASSERT_NE(Linked(), nullptr);
  const char* files[] = {"corvane/config.proto",      "corvane/corvane.proto",
                         "corvane/ipc.proto",         "corvane/admin.proto",
                         "memslog/memslog.proto",     "inventory/inventory.proto",
                         "inventory/platforms.proto", "pagination/pagination.proto"};
  // Drops underscores and raises a lowercase letter that follows one: "serial_number" becomes
  // "serialNumber". A digit or capital after an underscore is copied as it is and still clears the
  // flag, so "a_1b" gives "a1b".
  auto camel = [](const std::string& name) {
    std::string out;
    bool up = false;
    for (char c : name) {
      if (c == '_') {
        up = true;
      } else {
        out += up && c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
        up = false;
      }
    }
    return out;
  };
  // A std::function rather than auto, because the lambda calls itself through the captured
  // variable to reach nested messages.
  std::function<void(const Descriptor*)> check = [&](const Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* f = d->field(i);
      // True just for a name written out in the .proto, so even an explicit name equal to the
      // default is refused.
      EXPECT_FALSE(f->has_json_name()) << f->full_name();
      EXPECT_EQ(f->json_name(), camel(f->name())) << f->full_name();
    }
    for (int i = 0; i < d->nested_type_count(); ++i) check(d->nested_type(i));
  };
  for (const char* path : files) {
    const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(path);
    ASSERT_NE(f, nullptr) << path;
    for (int i = 0; i < f->message_type_count(); ++i) check(f->message_type(i));
  }
  // field(3) goes by declaration position from 0, so this is the fourth declared field, whatever
  // its field number.
  EXPECT_EQ(corvane::StoreCertificateRequest::descriptor()->field(3)->json_name(), "keyName");
  EXPECT_EQ(corvane::Certificate::descriptor()->FindFieldByName("serial_number")->json_name(),
            "serialNumber");
  EXPECT_EQ(corvane::Endpoint::descriptor()->FindFieldByName("x509_certificate")->json_name(),
            "x509Certificate");
}

}  // namespace
