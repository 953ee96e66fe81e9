// Provider detection from sysfs contents under a temporary root, and the
// provider readers against a local metadata double on 127.0.0.1.
#include "pkg/environment/metadata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "crypto/pemutil/testing.h"
#include "pkg/environment/testing.h"

namespace klev::environment {
namespace {

using pemutil::peer::TempDir;
using testing::LocalServer;

void WriteFile(const std::string& root, const std::string& path, const std::string& content) {
  // Joined as strings: the path starts with a slash, and the path operator "/" would drop the root
  // and point at the real system file.
  std::filesystem::path p = root + path;
  // Does nothing for folders that exist, so a case may put two files in the same one.
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the content is on disk before
  // detection reads it.
  std::ofstream(p, std::ios::binary) << content;
}

TEST(CloudProvider, DetectedFromSystemFiles) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string want;
  } cases[] = {
      {"nothing", {}, ""},
      {"EC2 hypervisor in capitals", {{"/sys/hypervisor/uuid", "EC2E1916-9099-7CAF-FD21-012345ABCDEF\n"}}, "AWS"},
      {"ec2 hypervisor", {{"/sys/hypervisor/uuid", "ec2e1916-9099"}}, "AWS"},
      {"other hypervisor", {{"/sys/hypervisor/uuid", "4b3c2a1d-0000"}}, ""},
      {"Google with blanks and a line end", {{"/sys/class/dmi/id/board_vendor", "  Google \n"}}, "GCP"},
      {"google in lower case", {{"/sys/class/dmi/id/board_vendor", "google\n"}}, ""},
      {"Amazon EC2 board", {{"/sys/class/dmi/id/board_vendor", "Amazon EC2\n"}}, "AWS"},
      {"DigitalOcean board", {{"/sys/class/dmi/id/board_vendor", "DigitalOcean\n"}}, "DigitalOcean"},
      {"Microsoft board", {{"/sys/class/dmi/id/board_vendor", "Microsoft Corporation\n"}}, "Azure"},
      {"Hetzner system", {{"/sys/class/dmi/id/sys_vendor", "Hetzner\n"}}, "Hetzner"},
      {"Hetzner board is not enough", {{"/sys/class/dmi/id/board_vendor", "Hetzner\n"}}, ""},
      {"board vendor before system vendor",
       {{"/sys/class/dmi/id/board_vendor", "Google"}, {"/sys/class/dmi/id/sys_vendor", "Hetzner"}},
       "GCP"},
  };
  for (const Case& c : cases) {
    // A new root for each case, so no vendor file from an earlier one can decide the result.
    TempDir dir;
    for (const auto& [path, content] : c.files) WriteFile(dir.path(), path, content);
    Settings s;
    s.RootFolder = dir.path();
    EXPECT_EQ(getCloudProvider(s), c.want) << c.name;
  }
}

TEST(CloudProvider, NoProviderSendsNothing) {
  LocalServer srv;
  // Answers anything with 200, so a request sent by mistake would be recorded instead of failing
  // unseen.
  srv.Get(R"(.*)", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  srv.Put(R"(.*)", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  srv.Start();
  TempDir dir;
  Settings s;
  // The root is empty, so no system file can be read and no provider is found.
  s.RootFolder = dir.path();
  s.MetadataURL = srv.URL();
  // Both base addresses point at the double, since the GCP reader uses its own.
  s.GCPMetadataURL = srv.URL();
  EXPECT_FALSE(GetInstanceMetadata(s).has_value());
  EXPECT_TRUE(srv.Requests().empty());
  EXPECT_EQ(GetProvider(nullptr), "");
  EXPECT_EQ(GetInstanceID(nullptr), "");
}

// An EC2 metadata service: API tokens, then values by name.
class AWSMetadata : public ::testing::Test {
 protected:
  // The handlers read this and the values below at each request, so a test may change them after
  // SetUp as long as no request is running.
  int tokenStatus = 200;
  std::map<std::string, std::string> values = {
      {"instance-id", "i-0abc"},
      {"instance-life-cycle", "spot"},
      {"instance-type", "t3.micro"},
      {"placement/region", "eu-west-1"},
      {"placement/availability-zone", "eu-west-1b"},
      {"placement/availability-zone-id", "euw1-az2"},
      {"local-ipv4", "10.0.0.7"},
      {"public-ipv4", "203.0.113.9"},
      {"identity-credentials/ec2/info",
       R"({"Code":"Success","LastUpdated":"2026-12-01T10:00:00Z","AccountId":"123456789012"})"},
  };
  // Declared after the values its handlers use, so it is destroyed before them.
  LocalServer srv;
  Settings s;

  void SetUp() override {
    srv.Put("/latest/api/token", [this](const httplib::Request& req, httplib::Response& res) {
      // Refuses any other lifetime, which makes the header part of what every token test checks.
      if (req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds") != "30") {
        res.status = 400;
        return;
      }
      res.status = tokenStatus;
      if (tokenStatus == 200) res.set_content("api-token", "text/plain");
    });
    // The group takes in slashes, so "placement/region" arrives as one name and is looked up
    // whole.
    srv.Get(R"(/latest/meta-data/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      // A read without the token from the PUT gets 401 and would show up as an empty field.
      if (req.get_header_value("X-aws-ec2-metadata-token") != "api-token") {
        res.status = 401;
        return;
      }
      auto it = values.find(req.matches[1]);
      if (it == values.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "text/plain");
    });
    srv.Start();
    s.MetadataURL = srv.URL();
  }
};

TEST_F(AWSMetadata, ReadsEveryValue) {
  auto m = getAwsMetadata(s);
  ASSERT_TRUE(m);
  // Filled by position, so it must follow the order of the members in CloudMetadata, with the
  // instance type before the life cycle. As they are all texts, a reordering there would still
  // compile and fail only here.
  CloudMetadata want{"AWS", "123456789012", "i-0abc", "t3.micro", "spot", "eu-west-1",
                     "eu-west-1b", "euw1-az2", "10.0.0.7", "203.0.113.9"};
  EXPECT_EQ(*m, want);
  auto token = srv.For("/latest/api/token");
  // One token serves all nine reads of the run.
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].method, "PUT");
}

TEST_F(AWSMetadata, TokenRefusedGivesProviderOnly) {
  tokenStatus = 401;
  auto m = getAwsMetadata(s);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, CloudMetadata{.Provider = "AWS"});
  EXPECT_EQ(srv.Requests().size(), 1u);  // no value is asked without a token
  // Sends a second token request, so it has to come after the count above. The message is the bare
  // status line, without the prefix that httpCallWithTimeout adds.
  EXPECT_EQ(getAwsToken(s).error().Message(), "401 Unauthorized");
}

TEST_F(AWSMetadata, OneFailingValueLeavesItsFieldEmpty) {
  // The double now answers 404 for this name.
  values.erase("public-ipv4");
  values["identity-credentials/ec2/info"] = R"({"AccountId":"1","Code":7})";  // not all texts
  auto m = getAwsMetadata(s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->PublicIPv4, "");
  EXPECT_EQ(m->LocalIPv4, "10.0.0.7");
  // The account is dropped although its own text is valid, because "Code" is a number.
  EXPECT_EQ(m->AccountID, "");
  EXPECT_EQ(getAwsMetadataVariable(s, "api-token", "public-ipv4"), "");
}

TEST_F(AWSMetadata, AnsweringTooLateIsAFailedRead) {
  // The fixture's server is not used here; the settings are pointed at the slow one below.
  srv.Stop();
  LocalServer slow;
  slow.Put("/latest/api/token", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("api-token", "text/plain");
  });
  slow.Get(R"(/latest/meta-data/(.*))", [](const httplib::Request&, httplib::Response& res) {
    // Far above the 150 ms limit set below, so the client must give up on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    res.set_content("late", "text/plain");
  });
  slow.Start();
  s.MetadataURL = slow.URL();
  s.MetadataTimeout = std::chrono::milliseconds(150);
  auto start = std::chrono::steady_clock::now();
  // The token is passed in directly, so the time measured below covers a single read.
  EXPECT_EQ(getAwsMetadataVariable(s, "api-token", "instance-id"), "");
  // Well before the answer, with room for a slow sanitizer build.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1600));
}

TEST(Metadata, StatusOtherThan200IsAnError) {
  LocalServer srv;
  // 204 is a success code, which shows that the check is for exactly 200 and not for the whole
  // class.
  srv.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  srv.Start();
  Settings s;
  httpware::Request req;
  req.ctx = base::Background();
  // The method stays at its default; the 204 in the message shows that the request reached the GET
  // route.
  req.url = srv.URL() + "/x";
  // The settings keep their default time limit, which the answer easily meets.
  auto res = httpCallWithTimeout(s, req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "metadata service response: 204 No Content");
}

TEST(AzureMetadata, Answers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<CloudMetadata> want;
  } cases[] = {
      {"full",
       200,
       R"({"compute":{"location":"westeurope","vmId":"vm-1","vmSize":"Standard_B2s","zone":"2",
           "subscriptionId":"sub-9","osType":"Linux"},
           "network":{"interface":[{"ipv4":{"ipAddress":[{"privateIpAddress":"10.1.0.4","publicIpAddress":"198.51.100.3"},
                                                          {"privateIpAddress":"10.1.0.5","publicIpAddress":""}]}},
                                   {"ipv4":{"ipAddress":[{"privateIpAddress":"10.2.0.4"}]}}]}})",
       CloudMetadata{.Provider = "Azure", .AccountID = "sub-9", .InstanceID = "vm-1",
                     .InstanceType = "Standard_B2s", .Region = "westeurope", .AvailabilityZone = "2",
                     .LocalIPv4 = "10.1.0.4", .PublicIPv4 = "198.51.100.3"}},
      {"no interfaces", 200, R"({"compute":{"vmId":"vm-1"},"network":{"interface":[]}})",
       CloudMetadata{.Provider = "Azure", .InstanceID = "vm-1"}},
      {"interface without addresses", 200,
       R"({"compute":{"vmId":"vm-1"},"network":{"interface":[{"ipv4":{"ipAddress":[]}}]}})",
       CloudMetadata{.Provider = "Azure", .InstanceID = "vm-1"}},
      {"not JSON", 200, "<html>", std::nullopt},
      {"wrong member type", 200, R"({"compute":{"vmId":7}})", std::nullopt},
      {"server error", 500, R"({"compute":{"vmId":"vm-1"}})", std::nullopt},
  };
  // The server error case has a body that would decode, so the status alone must reject it. A
  // number as vmId voids the whole record instead of leaving one field empty.
  for (const Case& c : cases) {
    LocalServer srv;
    // Captures the loop's case by reference, which holds because the server is gone before the
    // next turn.
    srv.Get("/metadata/instance", [&](const httplib::Request& req, httplib::Response& res) {
      // Without the header the full case would get a 400 and no record.
      if (req.get_header_value("Metadata") != "True") {
        res.status = 400;
        return;
      }
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    srv.Start();
    Settings s;
    s.MetadataURL = srv.URL();
    EXPECT_EQ(getAzureMetadata(s), c.want) << c.name;
    auto seen = srv.For("/metadata/instance");
    // One request per read, also after a 500: nothing is retried.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query, "api-version=2021-05-01&format=json");
  }
}

TEST(DigitalOceanMetadata, BothReadsOrNothing) {
  // Runs once with both reads answering and once with the id refused; the region answers both
  // times, so the id alone makes the difference.
  for (bool idFails : {false, true}) {
    LocalServer srv;
    srv.Get("/metadata/v1/id", [&](const httplib::Request&, httplib::Response& res) {
      if (idFails) {
        res.status = 500;
        return;
      }
      res.set_content("3164494", "text/plain");
    });
    srv.Get("/metadata/v1/region", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ams3", "text/plain");
    });
    srv.Start();
    Settings s;
    s.MetadataURL = srv.URL();
    auto m = getDigitalOceanMetadata(s);
    if (idFails) {
      // The region is not used to build a partial record.
      EXPECT_FALSE(m);
    } else {
      ASSERT_TRUE(m);
      // The extra parentheses are needed: the preprocessor would otherwise split the macro's
      // arguments at the commas inside the braces.
      EXPECT_EQ(*m, (CloudMetadata{.Provider = "DigitalOcean", .InstanceID = "3164494",
                                   .Region = "ams3", .AvailabilityZone = "ams3"}));
    }
  }
}

TEST(GCPMetadata, SplitsTypeAndZone) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> values;
    CloudMetadata want;
  } cases[] = {
      {"full",
       {{"project/project-id", "proj-1"},
        {"instance/id", "4520031799277581759"},
        {"instance/network-interfaces/0/ip", "10.132.0.2"},
        {"instance/network-interfaces/0/access-configs/0/external-ip", "34.76.1.2"},
        {"instance/scheduling/preemptible", "TRUE"},
        {"instance/machine-type", "projects/123456/machineTypes/e2-medium"},
        {"instance/zone", "projects/123456/zones/europe-west1-b"}},
       {.Provider = "GCP", .AccountID = "proj-1", .InstanceID = "4520031799277581759",
        .InstanceType = "e2-medium", .LifeCycle = "preemptible", .Region = "europe-west1",
        .AvailabilityZone = "europe-west1-b", .LocalIPv4 = "10.132.0.2", .PublicIPv4 = "34.76.1.2"}},
      {"on demand, short zone",
       {{"project/project-id", "proj-1"},
        {"instance/scheduling/preemptible", "false"},
        {"instance/machine-type", "e2-medium"},
        {"instance/zone", "projects/zones/europe-west1-b"}},
       {.Provider = "GCP", .AccountID = "proj-1", .LifeCycle = "on-demand"}},
      {"zone without a dash",
       {{"project/project-id", "proj-1"}, {"instance/zone", "projects/1/zones/local"}},
       {.Provider = "GCP", .AccountID = "proj-1", .AvailabilityZone = "local"}},
      {"no project", {{"instance/id", "1"}}, {.Provider = "GCP"}},
  };
  // Values a case does not list are answered with 404, so the expected record also shows which
  // fields stay empty after a failed read.
  for (const Case& c : cases) {
    LocalServer srv;
    srv.Get(R"(/computeMetadata/v1/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
      // A read without the header gets 403, which would leave the record with the provider's name
      // alone.
      if (req.get_header_value("Metadata-Flavor") != "Google") {
        res.status = 403;
        return;
      }
      // The captured path, such as "instance/zone", is the key into the case's values.
      auto it = c.values.find(req.matches[1]);
      if (it == c.values.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "text/plain");
    });
    srv.Start();
    Settings s;
    // Only this address is set, because the GCP reader does not use MetadataURL.
    s.GCPMetadataURL = srv.URL();
    auto m = getGcpMetadata(s);
    ASSERT_TRUE(m) << c.name;
    // In the "no project" case the double would serve the instance id, yet it stays empty because
    // the reader stops after the project id. In the "short zone" case the zone splits into three
    // parts and the type into one, so neither is taken.
    EXPECT_EQ(*m, c.want) << c.name;
  }
}

TEST(HetznerMetadata, ReadsYAML) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<CloudMetadata> want;
  } cases[] = {
      {"full", 200,
       "availability-zone: fsn1-dc14\nhostname: box\ninstance-id: 42424242\n"
       "local-ipv4: ''\npublic-ipv4: 116.203.0.1\nregion: eu-central\n",
       CloudMetadata{.Provider = "Hetzner", .InstanceID = "42424242", .Region = "eu-central",
                     .AvailabilityZone = "fsn1-dc14", .PublicIPv4 = "116.203.0.1"}},
      {"not YAML", 200, "a: [b\n", std::nullopt},
      {"nested value", 200, "instance-id:\n  a: b\n", std::nullopt},
      {"not found", 404, "instance-id: 1\n", std::nullopt},
  };
  // The 404 case has a body that would decode, so the status must be what rejects it.
  for (const Case& c : cases) {
    LocalServer srv;
    srv.Get("/hetzner/v1/metadata", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "text/yaml");
    });
    srv.Start();
    Settings s;
    s.MetadataURL = srv.URL();
    // The unquoted 42424242 is expected as text, the quoted empty address as an empty field, and
    // "hostname" is ignored. A nested value where text belongs voids the record.
    EXPECT_EQ(getHetznerMetadata(s), c.want) << c.name;
  }
}

// Runs detection and reading together: the vendor file alone has to lead to the DigitalOcean
// reader.
TEST(InstanceMetadata, DetectsThenReads) {
  LocalServer srv;
  srv.Get("/metadata/v1/id", [](const httplib::Request&, httplib::Response& res) { res.set_content("7", "text/plain"); });
  srv.Get("/metadata/v1/region", [](const httplib::Request&, httplib::Response& res) { res.set_content("nyc1", "text/plain"); });
  srv.Start();
  TempDir dir;
  // The line end is part of the check, as detection must trim it before comparing.
  WriteFile(dir.path(), "/sys/class/dmi/id/board_vendor", "DigitalOcean\n");
  Settings s;
  s.RootFolder = dir.path();
  // The double serves just the two DigitalOcean paths, so another provider's reader would find
  // none of its own.
  s.MetadataURL = srv.URL();
  auto m = GetInstanceMetadata(s);
  ASSERT_TRUE(m);
  // The accessors take a pointer that may be null, hence the address of the held record.
  EXPECT_EQ(GetProvider(&*m), "DigitalOcean");
  EXPECT_EQ(GetInstanceID(&*m), "7");
}

}  // namespace
}  // namespace klev::environment
