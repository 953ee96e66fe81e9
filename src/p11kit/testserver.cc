/*
 * Builds a small certificate hierarchy with the openssl CLI in a folder, loads the PEM files back
 * and serves them as two PKCS#11 slots on a UNIX socket. FixtureServer::Start runs the whole chain
 * in order: extension files, CA, leaf certificates, objects, Handler, listener. Later steps read
 * files that earlier ones wrote, so the order matters, and the first failure ends the chain and is
 * returned to the caller.
 */
#include "p11kit/testserver.h"

#include <fstream>
#include <map>

#include "base/format.h"
#include "crypto/tpm/testing/process.h"
#include "p11kit/testing.h"

#ifndef KLEV_P11KIT_CLIENT_MODULE
#define KLEV_P11KIT_CLIENT_MODULE "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so"
#endif

namespace klev::p11kit::testing {

struct FixtureServer::Impl {
  std::unique_ptr<TestServer> server;
};

std::string ClientModulePath() { return KLEV_P11KIT_CLIENT_MODULE; }

// A program that runs but exits nonzero is not an error here: its code and output come back in
// Output, and callers such as OpenSSL decide what it means.
base::Result<Output> RunProgram(const std::vector<std::string>& argv,
                                const std::vector<std::pair<std::string, std::string>>& env) {
  // If env names a variable twice, the first entry wins, because the map's range constructor does
  // not overwrite.
  std::map<std::string, std::string> extra(env.begin(), env.end());
  KLEV_ASSIGN_OR_RETURN(tpmtest::ProcessResult r, tpmtest::Run(argv, extra));
  return Output{r.exitCode, r.out, r.err};
}

namespace {

base::Error OpenSSL(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  KLEV_ASSIGN_OR_RETURN(Output o, RunProgram(argv));
  if (o.exitCode != 0)
    return base::Errorf("openssl %s failed: %s", args.empty() ? "" : args[0], o.err);
  return {};
}

}  // namespace

base::Result<std::unique_ptr<FixtureServer>> FixtureServer::Start(
    const std::filesystem::path& dir) {
  auto p = [&](const std::string& name) { return (dir / name).string(); };
  // Each temporary stream closes at the end of its statement, so the text is on disk before
  // openssl reads it as -extfile.
  std::ofstream(dir / "ski.cnf") << "subjectKeyIdentifier=hash\n";
  std::ofstream(dir / "noski.cnf") << "subjectKeyIdentifier=none\nauthorityKeyIdentifier=none\n";
  KLEV_TRY(OpenSSL({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                    p("ca.key")}));
  KLEV_TRY(OpenSSL({"req", "-x509", "-new", "-key", p("ca.key"), "-subj", "/CN=Test CA",
                    "-days", "30", "-set_serial", "4096", "-out", p("ca.pem")}));
  struct Leaf {
    std::string label, keygen, serial, ext;
  };
  // The label doubles as file stem, common name and object label.
  const Leaf leaves[] = {
      {"rsa", "rsa_keygen_bits:2048", "1001", "ski.cnf"},
      {"p256", "ec_paramgen_curve:P-256", "1002", "ski.cnf"},
      {"p384", "ec_paramgen_curve:P-384", "1003", "noski.cnf"},
  };
  for (const Leaf& l : leaves) {
    KLEV_TRY(OpenSSL({"genpkey", "-algorithm", l.label == "rsa" ? "RSA" : "EC", "-pkeyopt",
                      l.keygen, "-out", p(l.label + ".key")}));
    KLEV_TRY(OpenSSL({"pkey", "-in", p(l.label + ".key"), "-pubout", "-out",
                      p(l.label + ".pub")}));
    KLEV_TRY(OpenSSL({"req", "-new", "-key", p(l.label + ".key"), "-subj", "/CN=" + l.label,
                      "-out", p(l.label + ".csr")}));
    KLEV_TRY(OpenSSL({"x509", "-req", "-in", p(l.label + ".csr"), "-CA", p("ca.pem"), "-CAkey",
                      p("ca.key"), "-set_serial", l.serial, "-days", "30", "-extfile", p(l.ext),
                      "-out", p(l.label + ".pem")}));
    // Start itself reads back only the .key and .pem files; the .pub and .der forms just stay in
    // the folder.
    KLEV_TRY(OpenSSL({"x509", "-in", p(l.label + ".pem"), "-outform", "DER", "-out",
                      p(l.label + ".der")}));
  }

  Slot endpoints{.ID = 1, .Description = "Endpoints", .Label = "Endpoints",
                 .Manufacturer = "klev-agent", .Model = "0000000-dev", .Serial = "test-host",
                 .HardwareVersion = {0, 1}, .FirmwareVersion = {0, 1}};
  // Object ids are base with the low bits 1 to 3 set, so p256 gets 0x6001 to 0x6003. The step
  // keeps the identities apart, and the CA's 4096 (0x1000) lies below them all.
  uint64_t base = 0x5000;
  for (const Leaf& l : leaves) {
    KLEV_ASSIGN_OR_RETURN(auto key, ReadKeyPEM(dir / (l.label + ".key")));
    KLEV_ASSIGN_OR_RETURN(x509::Certificate cert, ReadCertificatePEM(dir / (l.label + ".pem")));
    KLEV_ASSIGN_OR_RETURN(std::vector<Object> objs, IdentityObjects(base, l.label, cert, key));
    endpoints.Objects.insert(endpoints.Objects.end(), objs.begin(), objs.end());
    base += 0x1000;
  }
  KLEV_ASSIGN_OR_RETURN(x509::Certificate ca, ReadCertificatePEM(dir / "ca.pem"));
  KLEV_ASSIGN_OR_RETURN(Object caObject, NewX509CertificateObject(ca));
  caObject.SetID(4096);
  caObject.SetLabel("4096");
  // The copy takes over the token fields; Objects must then be replaced, or this slot would also
  // serve the leaf keys.
  Slot issuers = endpoints;
  issuers.ID = 2;
  issuers.Description = issuers.Label = "Issuers";
  issuers.Objects = {caObject};

  Handler h{.Manufacturer = "Kestrilon", .Library = "Klev Agent", .LibraryVersion = {0, 1},
            .Slots = {endpoints, issuers}};
  // The constructor is private, so std::make_unique cannot be used here.
  auto fs = std::unique_ptr<FixtureServer>(new FixtureServer());
  fs->dir_ = dir;
  fs->impl_ = std::make_unique<Impl>();
  fs->impl_->server = std::make_unique<TestServer>(std::move(h));
  // UNIX socket paths are limited to roughly a hundred bytes, so dir has to be short.
  KLEV_TRY(fs->impl_->server->Start(p("p11.sock")));
  return fs;
}

FixtureServer::~FixtureServer() {
  // TestServer's own destructor calls Stop again when impl_ is released, so Stop has to tolerate a
  // second call.
  if (impl_ && impl_->server) impl_->server->Stop();
}

std::vector<std::string> FixtureServer::results() const {
  std::vector<std::string> out;
  // An empty string stands for a connection that ended without an error, which keeps one entry per
  // result.
  for (const base::Error& e : impl_->server->results()) out.push_back(e ? e.Message() : "");
  return out;
}

}  // namespace klev::p11kit::testing
