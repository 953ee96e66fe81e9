// Test doubles of the cloud providers' metadata services on 127.0.0.1 (an
// EC2 metadata service with API tokens, a GCP metadata server, an Azure
// instance metadata service) and an instance-identity key and certificate
// made with the openssl CLI, shared by the token builder's and the CA
// side's tests.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/pemutil/testing.h"

namespace klev::provisioner::cloudtest {

using pemutil::peer::Sh;
using pemutil::peer::Slurp;
using pemutil::peer::Spit;
using pemutil::peer::TempDir;

// The signature covers these exact bytes, spacing and line breaks included, and tests rely on the
// instance id, for example in the expected jti. A change here is signed anew on the next run, but
// the expected values have to follow by hand.
inline constexpr char kDocument[] =
    "{\n  \"accountId\" : \"123456789012\",\n  \"architecture\" : \"x86_64\",\n"
    "  \"availabilityZone\" : \"us-east-1a\",\n  \"billingProducts\" : null,\n"
    "  \"imageId\" : \"ami-0abcdef1234567890\",\n  \"instanceId\" : \"i-1234567890abcdef0\",\n"
    "  \"instanceType\" : \"t3.micro\",\n  \"pendingTime\" : \"2026-12-01T10:00:00Z\",\n"
    "  \"privateIp\" : \"10.0.0.12\",\n  \"region\" : \"us-east-1\",\n"
    "  \"version\" : \"2017-09-30\"\n}";

// One request as the double received it. The path excludes the query, and the query is kept as
// sent, still percent-encoded, so tests can check the client's escaping.
struct Seen {
  std::string method, path, query;
  httplib::Headers headers;
};

// One double for the three providers' metadata paths.
class MetadataDouble {
 public:
  // The AWS behaviour.
  int tokenStatus = 200;
  // Contains +, / and = so that a client which escapes or trims the token before sending it back
  // gets a 401.
  std::string apiToken = "AQAEAFake+token/==";
  int documentStatus = 200;
  std::string document = kDocument;
  // Empty until a test sets it, usually to TestKeys().signatureLines, which matches the default
  // document.
  std::string signature;  // the base64 text as served
  // The GCP and Azure behaviour.
  int gcpStatus = 200;
  // The final newline checks that the client trims the answer.
  std::string gcpBody = "header.payload.signature\n";
  std::string azureEnvironment = "AzurePublicCloud";
  // The counters are quoted numbers, the only form the azureIdentityToken reader accepts.
  std::string azureTokenBody =
      R"({"access_token":"azure.jwt.token","client_id":"c","expires_in":"86399",)"
      R"("expires_on":"1700000000","ext_expires_in":"86399","not_before":"1699913600",)"
      R"("resource":"r","token_type":"Bearer"})";
  // Delays every answer (for the time limits).
  std::chrono::milliseconds delay{0};

  // Registers the routes, binds, then starts the server thread and waits until it runs, so URL()
  // can be used as soon as the object exists. Handlers read the public fields without a lock, so
  // change them only while no request is in flight.
  MetadataDouble() {
    srv_.Put("/latest/api/token", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      // A configured failure status wins; otherwise a lifetime other than 30 gives 400. The
      // request is recorded before either, so refused attempts still show up in the log.
      if (tokenStatus >= 400 || req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds") != "30") {
        res.status = tokenStatus >= 400 ? tokenStatus : 400;
        return;
      }
      res.set_content(apiToken, "text/plain");
    });
    // Builds the handler for either AWS read. The inner lambda owns its copy of body, since the
    // outer parameter is gone by the time a request arrives. Document and signature are looked up
    // per request, so a test can replace them after construction.
    auto aws = [this](std::string body) {
      return [this, body = std::move(body)](const httplib::Request& req, httplib::Response& res) {
        Record(req);
        std::string token = req.get_header_value("X-aws-ec2-metadata-token");
        // A request without a token is let through, which is how version 1 reads work; only a
        // token that differs from apiToken is refused.
        if (!token.empty() && token != apiToken) {
          res.status = 401;
          return;
        }
        res.status = documentStatus;
        if (documentStatus < 400) res.set_content(body == "doc" ? document : signature, "text/plain");
      };
    };
    srv_.Get("/latest/dynamic/instance-identity/document", aws("doc"));
    srv_.Get("/latest/dynamic/instance-identity/signature", aws("sig"));
    srv_.Get("/computeMetadata/v1/instance/service-accounts/default/identity",
             [this](const httplib::Request& req, httplib::Response& res) {
               Record(req);
               if (req.get_header_value("Metadata-Flavor") != "Google") {
                 res.status = 403;
                 return;
               }
               res.status = gcpStatus;
               res.set_content(gcpBody, "text/plain");
             });
    srv_.Get("/metadata/instance/compute/azEnvironment",
             [this](const httplib::Request& req, httplib::Response& res) {
               Record(req);
               // The value is compared exactly, and the two Azure paths differ: this one wants
               // "True", the token path below wants "true".
               if (req.get_header_value("Metadata") != "True") {
                 res.status = 400;
                 return;
               }
               res.set_content(azureEnvironment, "text/plain");
             });
    srv_.Get("/metadata/identity/oauth2/token",
             [this](const httplib::Request& req, httplib::Response& res) {
               Record(req);
               if (req.get_header_value("Metadata") != "true") {
                 res.status = 400;
                 return;
               }
               res.set_content(azureTokenBody, "application/json");
             });
    // Binding happens before the thread starts, so port_ is set once and only read afterwards.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~MetadataDouble() {
    // The server must be stopped before the join, because the thread stays in listen_after_bind
    // until then.
    srv_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Returns a copy made under the lock, so the caller can go through it while the server thread
  // adds more.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Gives method and path without the query, for example "PUT /latest/api/token".
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& s : Requests()) out.push_back(s.method + " " + s.path);
    return out;
  }

 private:
  void Record(const httplib::Request& req) {
    // The sleep comes before the lock is taken, so a delayed answer does not block Requests(). It
    // also means that a delayed request enters the log only after the delay.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::string query;
    // Cuts the query out of the raw target: "/x?audience=a%3Ab" gives "audience=a%3Ab". The parsed
    // parameters would already be decoded.
    auto q = req.target.find('?');
    if (q != std::string::npos) query = req.target.substr(q + 1);
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.path, query, req.headers});
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// A test RSA key and certificate, the document's signature made by
// `openssl dgst`, and the certificate as the "iidRoots" file.
class Keys {
 public:
  // Makes two unrelated self-signed certificates, one whose key signs the document and one that
  // must not verify it. The commands are chained with &&, so the first failure shows in the exit
  // code, which is checked without stopping the program.
  Keys() {
    auto r = Sh("cd " + dir.path() +
                " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem"
                " -subj /CN=iid-test -days 2 >/dev/null 2>&1"
                " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem"
                " -subj /CN=iid-other -days 2 >/dev/null 2>&1");
    EXPECT_EQ(r.code, 0) << r.out;
    // Written without an added newline, so that openssl signs the same bytes the double serves.
    Spit(dir.Path("doc.json"), kDocument);
    r = Sh("cd " + dir.path() +
           " && openssl dgst -sha256 -sign key.pem -out doc.sig doc.json"
           " && openssl base64 -in doc.sig -out doc.sig.b64");
    EXPECT_EQ(r.code, 0) << r.out;
    signatureLines = Slurp(dir.Path("doc.sig.b64"));
    for (char c : signatureLines)
      if (c != '\n') signatureFlat.push_back(c);
    signatureBytes = Slurp(dir.Path("doc.sig"));
    roots = dir.Path("cert.pem");
    otherRoots = dir.Path("other.pem");
  }

  // Keeps key.pem for SignDocument, and tests also put their own files here, so new file names
  // must not clash with those the constructor writes.
  TempDir dir;
  std::string signatureLines;  // 64 characters a line, as openssl writes it
  std::string signatureFlat;
  std::string signatureBytes;
  std::string roots, otherRoots;
};

// The keys are made on the first call and shared for the rest of the process, which spares each
// test the cost of generating RSA keys.
inline Keys& TestKeys() {
  static Keys k;
  return k;
}


// The base64 RSA SHA-256 signature of a document under the test key, made
// by `openssl dgst`.
inline std::string SignDocument(const std::string& document) {
  // A directory of its own keeps this from overwriting the shared doc.json and doc.sig, which
  // other tests compare against.
  TempDir dir;
  Spit(dir.Path("doc.json"), document);
  auto r = Sh("openssl dgst -sha256 -sign " + TestKeys().dir.Path("key.pem") + " -out " +
              dir.Path("doc.sig") + " " + dir.Path("doc.json") + " && openssl base64 -in " +
              dir.Path("doc.sig") + " -out " + dir.Path("doc.sig.b64"));
  EXPECT_EQ(r.code, 0) << r.out;
  return Slurp(dir.Path("doc.sig.b64"));
}

}  // namespace klev::provisioner::cloudtest
