/*
 * Builds the proxy command, which carries local traffic to a relay over TLS. New registers the
 * flags and wraps the run so that Anchor::parseFlags checks them and loads roots, certificate and
 * key into the Anchor before it calls the next runner, which leads to run. From those members run
 * makes a TLS configuration and starts either one SSH tunnel or the SOCKS5 service. Since the next
 * runner is called from inside parseFlags, a key store opened for the signer stays open while the
 * tunnel works and is released once parseFlags returns.
 */
#include "internal/cli/internal/command/proxy/proxy.h"

#include <sys/stat.h>

#include <iostream>

#include "base/format.h"
#include "crypto/kms/uri/uri.h"
#include "crypto/pemutil/pemutil.h"
#include "crypto/tlsutil/tls.h"
#include "crypto/x509/url.h"
#include "internal/cli/internal/command/rpc.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/flags/flags.h"
#include "internal/platform/kms/kms.h"
#include "internal/relaytunnel/relaytunnel.h"

namespace klev::proxycmd {

namespace {

using command::Command;

// A failing stat counts as absent, whatever the cause, and a directory at the path counts as
// present.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The scheme when the reference parses as a key-manager URI.
std::optional<std::string> Scheme(const std::string& ref) {
  // A drive-letter path parses too: "C:\certs\c.pem" gives the scheme "c". The loaders therefore
  // look for a file of that name before they refuse a scheme other than "kms".
  auto u = uri::Parse(ref);
  if (!u.ok()) return std::nullopt;
  return u->Scheme();
}

// The reference with the TPM device and storage directory filled in when
// it names none.
std::string WithTPMDevice(const std::string& ref, const std::string& device, const std::string& dir) {
  if (device.empty()) return ref;
  auto u = uri::Parse(ref);
  if (!u.ok()) return ref;
  // Values already in the reference win over the flags. An empty device has returned early, so the
  // storage directory is filled in only together with a device.
  if (u->Get("device").empty()) u->Set("device", device);
  if (u->Get("storage-directory").empty()) u->Set("storage-directory", dir);
  return u->String();
}

// State shared by the closures that New creates: parseFlags fills it and run reads it. Empty certs
// means that no client certificate was loaded, and null rootCAs that no root reference was.
struct Anchor {
  struct {
    std::string relay, workloadID, workloadName, rootsFile, certFile, keyFile, sshTarget, bind;
    bool systemRoots = false, insecure = false;
  } flags;
  x509::URL relayURL;
  std::shared_ptr<tlsutil::CertPool> rootCAs;
  std::vector<std::shared_ptr<const tlsutil::Certificate>> certs;
  std::string tpmDevice, tpmStorageDirectory;
  // Starts as a no-op so that the wrapper in New can call it even when no signer store was opened.
  std::function<void()> release = [] {};

  // Gives the DER bytes of the certificates behind a store reference or a file; parseFlags uses it
  // for the roots and for the client chain. An empty list becomes an error on both paths, so a
  // successful result holds at least one certificate.
  base::Result<std::vector<keys::Bytes>> loadCertificateChain(const base::Context& ctx, const std::string& ref) {
    auto scheme = Scheme(ref);
    if (scheme && *scheme == "kms") {
      KLEV_ASSIGN_OR_RETURN(auto store, platformkms::New(ctx, WithTPMDevice(ref, tpmDevice, tpmStorageDirectory)));
      auto chain = store->LoadCertificateChain({.Name = ref});
      // Closed before the result is checked, so that a failed load closes the store too.
      store->Close();
      if (!chain.ok()) return chain.error();
      // A store that holds no certificate must not look like success.
      if (chain->empty()) return base::Errorf("the credential store holds no certificate for %q", ref);
      std::vector<keys::Bytes> out;
      for (const auto& c : *chain) out.push_back(c.Raw);
      return out;
    }
    // An existing file wins over the scheme, so a file whose name holds a colon can still be read.
    // "pkcs11:x" with no such file ends here.
    if (scheme && !FileExists(ref)) return base::Errorf("the KMS %q is not currently supported for certificates", *scheme);
    KLEV_ASSIGN_OR_RETURN(auto certs, pemutil::ReadCertificateBundle(ref));
    std::vector<keys::Bytes> out;
    for (const auto& c : certs) out.push_back(c.Raw);
    if (out.empty()) return base::Errorf("no certificate found in %q", ref);
    return out;
  }

  // Unlike the chain, a signer from the store is needed later, when the TLS handshake signs. Its
  // store is therefore left open, and closing it is handed to release.
  base::Result<std::shared_ptr<keys::Signer>> loadSigner(const base::Context& ctx, const std::string& ref) {
    auto scheme = Scheme(ref);
    if (scheme && *scheme == "kms") {
      KLEV_ASSIGN_OR_RETURN(auto store, platformkms::New(ctx, WithTPMDevice(ref, tpmDevice, tpmStorageDirectory)));
      // Set before CreateSigner, so that a failure there still gets the store closed when the
      // wrapper calls release. The captured pointer also keeps the store object alive until then.
      release = [store] { store->Close(); };
      return store->CreateSigner({.SigningKey = ref});
    }
    if (scheme && !FileExists(ref)) return base::Errorf("the KMS %q is not currently supported for keys", *scheme);
    KLEV_ASSIGN_OR_RETURN(auto obj, pemutil::Read(ref));
    // The file may hold another kind of object, for which get_if gives null; a null signer inside
    // the variant is refused as well.
    auto* signer = std::get_if<std::shared_ptr<keys::Signer>>(&obj);
    if (signer == nullptr || !*signer) return base::Errorf("the key in %q cannot sign", ref);
    return *signer;
  }

  // Checks the flags first, then asks the agent about a workload, then reads files and stores. A
  // failure returns before next is called, so no tunnel starts with half the credentials loaded.
  base::Error parseFlags(Command& cmd, const std::vector<std::string>& args, const command::Runner& next) {
    auto& f = cmd.Flags();
    flags.relay = f.GetString("relay");
    flags.workloadID = f.GetString("workload-id");
    flags.workloadName = f.GetString("workload-name");
    flags.rootsFile = f.GetString("root");
    flags.certFile = f.GetString("cert");
    flags.keyFile = f.GetString("key");
    flags.sshTarget = f.GetString("ssh");
    flags.bind = f.GetString("bind");
    flags.systemRoots = f.GetBool("system-roots");
    flags.insecure = f.GetBool("insecure");
    tpmDevice = flags::TPMDevice(cmd);
    tpmStorageDirectory = flags::TPMStorageDirectory(cmd);

    if (flags.relay.empty()) return flags::Required("relay");
    // --bind has a default, so this fires only when it was given as empty and --ssh is absent.
    if (flags.sshTarget.empty() && flags.bind.empty()) return flags::Required("bind");
    if (!flags.certFile.empty() && flags.keyFile.empty()) return flags::Required("key");
    if (flags.certFile.empty() && !flags.keyFile.empty()) return flags::Required("cert");
    const std::pair<std::string, bool> set[] = {
        {"cert", !flags.certFile.empty()}, {"key", !flags.keyFile.empty()},
        {"workload-id", !flags.workloadID.empty()}, {"workload-name", !flags.workloadName.empty()},
        {"root", !flags.rootsFile.empty()}, {"system-roots", flags.systemRoots}};
    auto on = [&](const std::string& n) {
      for (const auto& [name, v] : set) if (name == n) return v;
      return false;
    };
    const std::pair<std::string, std::string> conflicts[] = {
        {"cert", "workload-id"}, {"cert", "workload-name"}, {"key", "workload-id"},
        {"key", "workload-name"}, {"workload-id", "workload-name"}, {"root", "system-roots"}};
    // The first matching pair is reported, so the order of the table decides the message. With
    // --workload-id and --workload-name both added to --cert and --key, the error names cert and
    // workload-id.
    for (const auto& [a, b] : conflicts) {
      if (on(a) && on(b)) return base::MakeError<flags::IncompatibleError>(std::vector<std::string>{a, b});
    }
    auto u = x509::URL::Parse(flags.relay);
    if (!u.ok()) return base::Errorf("failed to parse relay URI: %w", u.error());
    relayURL = *u;

    std::string certRef = flags.certFile, keyRef = flags.keyFile, rootRef = flags.rootsFile;
    if (!flags.workloadID.empty() || !flags.workloadName.empty()) {
      KLEV_ASSIGN_OR_RETURN(auto client, flags::RequireIPCClient(cmd));
      ::corvane::GetEndpointRequest req;
      // The conflict table has ruled out both flags being set, so the other branch has a name to
      // send.
      if (!flags.workloadID.empty()) {
        req.set_id(flags.workloadID);
      } else {
        req.set_name(flags.workloadName);
      }
      ::corvane::Endpoint ep;
      command::CallContext call(cmd.Context());
      grpc::Status s = client->GetEndpoint(call.get(), req, &ep);
      if (!s.ok()) return command::FromStatus(s, cmd.Context());
      if (!ep.has_certificate_info()) {
        return base::Errorf("the endpoint %q has no certificate information",
                            flags.workloadID.empty() ? flags.workloadName : flags.workloadID);
      }
      const auto& info = ep.certificate_info();
      certRef = info.crt_file();
      keyRef = info.key_uri().empty() ? info.key_file() : info.key_uri();
      // Either --root or --system-roots keeps the endpoint's own root file out. With
      // --system-roots, rootRef stays empty and rootCAs therefore stays null.
      if (flags.rootsFile.empty() && !flags.systemRoots) rootRef = info.root_file();
    }
    // Roots are read before the client certificate and key, so a missing root file is the error
    // reported even when the key is missing too.
    if (!rootRef.empty()) {
      KLEV_ASSIGN_OR_RETURN(auto roots, loadCertificateChain(cmd.Context(), rootRef));
      rootCAs = std::make_shared<tlsutil::CertPool>();
      for (const auto& der : roots) {
        KLEV_ASSIGN_OR_RETURN(auto x, tlsutil::ParseCertificateDER(der));
        rootCAs->AddCert(x);
      }
    }
    // With no certificate flags and no workload both references are empty, and certs stays empty.
    if (!certRef.empty() && !keyRef.empty()) {
      KLEV_ASSIGN_OR_RETURN(auto chain, loadCertificateChain(cmd.Context(), certRef));
      KLEV_ASSIGN_OR_RETURN(auto signer, loadSigner(cmd.Context(), keyRef));
      KLEV_ASSIGN_OR_RETURN(auto cert, tlsutil::Certificate::New(chain, signer));
      certs.push_back(cert);
    }
    // Called here, not after returning, so that the signer's store is still open while the tunnel
    // runs.
    return next(cmd, args);
  }

  base::Error run(Command& cmd, const std::vector<std::string>&) {
    auto config = std::make_shared<tlsutil::Config>();
    config->certificates = certs;
    config->root_cas = rootCAs;
    config->min_version = tlsutil::kVersionTLS12;
    relaytunnel::Transport transport;
    transport.tls = config;
    transport.insecure = flags.insecure;
    // Tested before bind, which usually holds its default, so --ssh takes precedence over the
    // SOCKS5 service.
    if (!flags.sshTarget.empty()) {
      return relaytunnel::RunSSHProxyCommand(cmd.Context(), SSHTarget(flags.sshTarget), relayURL, transport);
    }
    // Whoever reaches the service uses the tunnel with this certificate.
    auto colon = flags.bind.rfind(':');
    std::string host = colon == std::string::npos ? flags.bind : flags.bind.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (host != "localhost" && host.rfind("127.", 0) != 0 && host != "::1") {
      cmd.ErrOrStderr() << "Warning: the SOCKS5 proxy on " << flags.bind
                        << " has no authentication: other hosts that reach it can use the tunnel\n";
    }
    return relaytunnel::RunSOCKS5(cmd.Context(), flags.bind, relayURL, transport);
  }
};

}  // namespace

std::string SSHTarget(std::string_view value) {
  std::string v(value);
  std::string host = v, port = "22";
  auto colon = v.rfind(':');
  if (colon != std::string::npos) {
    std::string h = v.substr(0, colon), p = v.substr(colon + 1);
    bool bracketed = h.size() >= 2 && h.front() == '[' && h.back() == ']';
    bool digits = !p.empty() && p.size() <= 5 && std::all_of(p.begin(), p.end(), ::isdigit);
    // A port is split off only when it has one to five digits and the host part is bracketed or
    // free of colons. "host:2222" splits, but in "::1" the part before the last colon is ":", so
    // the whole value stays the host and port 22 applies.
    if (digits && (bracketed || h.find(':') == std::string::npos)) {
      host = bracketed ? h.substr(1, h.size() - 2) : h;
      port = p;
    }
  }
  // Covers brackets without a port: "[fe80::1]" loses them here and gets them back on the next
  // line, which gives "[fe80::1]:22".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

std::unique_ptr<Command> New() {
  // Both closures below share this one Anchor, which is how run sees what parseFlags loaded.
  auto a = std::make_shared<Anchor>();
  auto cmd = command::New(
      "proxy", "A SOCKS proxy for MASQUE relays",
      "A SOCKS5 proxy that sends requests via a MASQUE / HTTP CONNECT relay.",
      command::WrapRunner(
          [a](Command& c, const std::vector<std::string>& args) { return a->run(c, args); },
          {[a](command::Runner next) -> command::Runner {
             return [a, next](Command& c, const std::vector<std::string>& args) {
               base::Error err = a->parseFlags(c, args, next);
               // The credential store behind a signer is released after
               // the command, whichever way it ended.
               a->release();
               // Drops the store pointer and keeps a second call from closing the same store
               // again.
               a->release = [] {};
               return err;
             };
           },
           command::Trace}));
  auto& f = cmd->Flags();
  f.String("relay", "", "The URL of the relay server");
  f.String("workload-id", "", "The workload `id` to use instead of --cert and --key");
  f.String("workload-name", "", "The workload `name` to use instead of --cert and --key");
  f.String("root", "", "The root certificates used to verify the peer");
  f.String("cert", "", "The client certificate used");
  f.String("key", "", "The client certificate key used");
  f.Bool("system-roots", false, "Use the system cert pool to verify the peer");
  f.String("ssh", "", "A target to use with OpenSSH ProxyCommand");
  f.String("bind", "127.0.0.1:1080", "The address of the proxy server");
  f.Bool("insecure", false, "Do not verify the peer certificate");
  flags::AddIPC(*cmd);
  flags::AddTPMDevice(*cmd);
  flags::AddTPMStorageDirectory(*cmd);
  return cmd;
}

}  // namespace klev::proxycmd
