/*
 * Obtains the agent's certificate chain through an attester and a key store, then prints it or has
 * a CA sign something on the strength of it. run does the work in one pass: it makes the attester,
 * store and agent context, gets the chain, and with --agent stops there. Otherwise it checks the
 * signing flags, derives the token audience from the CA URL, and makes a one-time token that goes
 * to the CA with the SSH key or the certificate request. The anchor holds no data; what passes
 * between the steps lives in run's locals.
 */
#include "internal/cli/internal/command/sign/sign.h"

#include "pkg/agent/context.h"
#include "pkg/agent/identity.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/base64.h"
#include "base/file.h"
#include "crypto/pemutil/pem.h"
#include "crypto/pemutil/pemutil.h"
#include "crypto/sshutil/certificate.h"
#include "crypto/sshutil/wire.h"
#include "crypto/tlsutil/tls.h"
#include "crypto/x509/url.h"
#include "internal/cli/internal/command/toolkit.h"
#include "internal/flags/flags.h"
#include "internal/platform/keymanager.h"
#include "pkg/attester/attester.h"
#include "pkg/klev/klev.h"
#include "pkg/token/x5c/x5c.h"
#include "vistrolix/logware/logware.h"

namespace klev::sign {
namespace {

using command::Command;

constexpr const char* kExamples =
    R"(  # Get the agent attestation certificate
  klev-agent sign urn:ek:sha256:RFOFagjM+cQGmVS4XGZsOyuQsr8TPDYlDu4JMXAtnRs= \
    --config /etc/klev-agent/agent.json --kms 'kms:name=klev-agent-ak;ak=true' --agent

  # Sign a certificate request
  klev-agent sign urn:ek:sha256:RFOFagjM+cQGmVS4XGZsOyuQsr8TPDYlDu4JMXAtnRs= \
    --config /etc/klev-agent/agent.json --kms 'kms:name=klev-agent-ak;ak=true' \
    --csr service.csr --authority ca.example.test --provisioner devices

  # Sign an SSH user certificate
  klev-agent sign urn:ek:sha256:RFOFagjM+cQGmVS4XGZsOyuQsr8TPDYlDu4JMXAtnRs= \
    --config /etc/klev-agent/agent.json --kms 'kms:name=klev-agent-ak;ak=true' \
    --ssh id_ecdsa.pub --authority ca.example.test --provisioner devices \
    --principal jane --sub jane@example.test

  # Sign an SSH host certificate
  klev-agent sign urn:ek:sha256:RFOFagjM+cQGmVS4XGZsOyuQsr8TPDYlDu4JMXAtnRs= \
    --config /etc/klev-agent/agent.json --kms 'kms:name=klev-agent-ak;ak=true' \
    --ssh ssh_host_ecdsa_key.pub --authority ca.example.test --provisioner devices \
    --host --principal host.example.test --principal 192.0.2.10)";

base::Error Incompatible(std::vector<std::string> names) {
  return base::MakeError<flags::IncompatibleError>(std::move(names));
}

pemutil::Block DERBlock(std::string type, std::span<const uint8_t> der) {
  return pemutil::Block{std::move(type), {},
                        base::SecretBytes(der)};
}
pemutil::Block CertificateBlock(std::span<const uint8_t> der) { return DERBlock("CERTIFICATE", der); }

// The type name an SSH certificate's wire form starts with.
base::Result<std::string> SSHCertificateType(const std::vector<uint8_t>& wire) {
  // The wire form starts with a string whose length takes four bytes, so anything shorter cannot
  // even hold the length of the type name.
  if (wire.size() < 4) return base::New("ssh: certificate is too short");
  auto type = sshutil::WireType(wire);
  if (!type || type->empty()) return base::New("ssh: malformed certificate");
  return *type;
}

struct anchor {
  void registerFlags(Command& c) {
    auto& f = c.Flags();
    flags::AddConfig(c);
    flags::AddToken(c);
    flags::AddTokenFile(c);
    flags::AddContact(c);
    f.Bool("agent", false, "Request a certificate for the agent");
    flags::AddKMS(c);
    flags::AddAttester(c);
    f.String("authority", "", "The authority `name` to use");
    f.String("provisioner", "", "The provisioner `name` to use");
    f.String("csr", "", "The CSR `file` to sign");
    f.String("ssh", "", "The SSH public key `file` to sign");
    f.String("sub", "", "The SSH key `subject` to use");
    f.StringSlice("principal", {}, "The SSH `principals` to use");
    f.Bool("host", false, "Request a SSH host certificate");
    c.MarkFlagsMutuallyExclusive({"token", "token-file"});
  }

  base::Error run(Command& c, const std::vector<std::string>& args) {
    const std::string& permanentIdentifier = args.at(0);
    slog::Logger logger = logware::Logger(logware::WithName("sign"));
    std::string kms = flags::KMS(c);
    if (kms.empty()) return flags::Required("kms");

    KLEV_ASSIGN_OR_RETURN(auto att, attester::New(flags::Attester(c),
                                                  {attester::WithLogger(logware::Discard())}));
    // The attester may hold a TPM session; it goes with the command.
    struct closer {
      // Close runs on every return below, early errors included. As closeAtt is declared before
      // the store, the context, the manager and the chain, it is destroyed after them.
      std::shared_ptr<attester::Attester> a;
      ~closer() { (void)a->Close(); }
    } closeAtt{att};

    KLEV_ASSIGN_OR_RETURN(auto store, platform::KMS(c.Context(), kms));

    agent::Config cfg;
    cfg.ConfigFile = flags::Config(c);
    cfg.Token = flags::Token(c);
    cfg.TokenFile = flags::TokenFile(c);
    cfg.PermanentIdentifier = permanentIdentifier;
    cfg.Contacts = flags::Contact(c);
    cfg.Attester = att;
    KLEV_ASSIGN_OR_RETURN(base::Context ctx, agent::Context(c.Context(), logger, nullptr, cfg));

    auto manager = agent::IdentityManagerOf(store);
    KLEV_ASSIGN_OR_RETURN(auto chain,
                          agent::Certificate(ctx, att, manager.get(), permanentIdentifier, {}));

    auto& f = c.Flags();
    // --agent wins over the signing flags: they are not even read, so --agent with a --csr file
    // that does not exist still prints the chain.
    if (f.GetBool("agent")) {
      std::vector<pemutil::Block> blocks;
      for (const auto& cert : chain) blocks.push_back(CertificateBlock(cert.Raw));
      return command::PrintPEM(c, blocks);
    }

    std::string csr = f.GetString("csr"), ssh = f.GetString("ssh");
    std::string authority = f.GetString("authority"), provisioner = f.GetString("provisioner");
    std::vector<std::string> principals = f.GetStringSlice("principal");
    bool host = f.GetBool("host");
    // The order of the checks decides which mistake is reported: with both --csr and --ssh and no
    // --authority, the clash is named first. With neither file the error asks for --csr, since an
    // empty --ssh selects the X.509 branch.
    if (!csr.empty() && !ssh.empty()) return Incompatible({"csr", "ssh"});
    if (authority.empty()) return flags::Required("authority");
    if (provisioner.empty()) return flags::Required("provisioner");
    if (ssh.empty()) {
      if (csr.empty()) return flags::Required("csr");
      if (!principals.empty()) return Incompatible({"csr", "principal"});
      if (host) return Incompatible({"csr", "host"});
    } else if (principals.empty()) {
      // The SSH branch below takes principals.front() as its default subject, so an empty list
      // must not get past here.
      return flags::Required("principal");
    }

    KLEV_ASSIGN_OR_RETURN(std::string caURL, klevca::GetCaURL(authority));
    KLEV_ASSIGN_OR_RETURN(std::string audience, TokenAudience(caURL, provisioner));
    x5c::Token tok{.Issuer = provisioner, .Audience = audience};

    if (!ssh.empty()) {
      KLEV_ASSIGN_OR_RETURN(std::string line, base::ReadFile(ssh));
      KLEV_ASSIGN_OR_RETURN(auto key, sshutil::PublicKey::ParseAuthorizedKey(line));
      std::string subject = f.GetString("sub");
      // Without --sub the first principal becomes the subject: --principal jane --principal ops
      // gives "jane". The subject goes into the token and is also the last field of the printed
      // line.
      if (subject.empty()) subject = principals.front();
      // The same certType goes into the token and the request, so the two agree on user or host.
      std::string certType(host ? x5c::kHostCert : x5c::kUserCert);
      tok.Subject = subject;
      KLEV_ASSIGN_OR_RETURN(std::string ott,
                            tok.GenerateSSHToken(certType, subject, principals, chain, att));
      KLEV_ASSIGN_OR_RETURN(
          std::string crt,
          klevca::SSHSign(ctx, authority, std::string(key.wire.begin(), key.wire.end()), certType,
                          ott));
      // Decoded just to read the type name from the certificate itself; the printed line carries
      // the CA's base64 text unchanged. The result has the layout of an OpenSSH public key file:
      // type, base64, comment.
      KLEV_ASSIGN_OR_RETURN(auto wire, base::Base64Decode(crt));
      KLEV_ASSIGN_OR_RETURN(std::string type, SSHCertificateType(wire));
      return command::WriteOut(c, type + " " + crt + " " + subject + "\n");
    }

    KLEV_ASSIGN_OR_RETURN(auto req, pemutil::ReadCertificateRequest(csr));
    // The names are collected by kind, DNS, email, IP, then URI, whatever their order in the
    // request: one that lists an IP address before a DNS name still yields the DNS name first.
    std::vector<std::string> sans;
    for (const auto& n : req.DNSNames) sans.push_back(n);
    for (const auto& e : req.EmailAddresses) sans.push_back(e);
    for (const auto& ip : req.IPAddresses) sans.push_back(ip.String());
    for (const auto& u : req.URIs) sans.push_back(u.String());
    tok.Subject = req.Subject.CommonName;
    KLEV_ASSIGN_OR_RETURN(std::string ott, tok.GenerateX509Token(sans, chain, att));
    std::string pem = pemutil::Encode(DERBlock("CERTIFICATE REQUEST", req.Raw));
    KLEV_ASSIGN_OR_RETURN(auto signedChain, klevca::Sign(ctx, authority, pem, ott));
    // The certificates go to the process's standard output and the empty line after each to the
    // command's output. Flushing before WriteOut keeps the two in order when both end in the same
    // place. A failure part way leaves the certificates printed so far.
    for (const auto& cert : signedChain) {
      auto der = tlsutil::CertificateDER(cert.get());
      if (!der.ok()) return base::Errorf("failed encoding PEM: %w", der.error());
      std::string block = pemutil::Encode(CertificateBlock(*der));
      if (std::fwrite(block.data(), 1, block.size(), stdout) != block.size() ||
          std::fflush(stdout) != 0)
        return base::Errorf("failed encoding PEM: %w", base::ErrnoErr(errno));
      KLEV_TRY(command::WriteOut(c, "\n"));
    }
    return {};
  }
};

}  // namespace

base::Result<std::string> TokenAudience(std::string_view caURL, std::string_view provisioner) {
  KLEV_ASSIGN_OR_RETURN(x509::URL base, x509::URL::Parse(caURL));
  // A reference with an absolute path replaces the path and query of the base and keeps its
  // scheme, host and port. A base with path /prefix/ca, query x=1 and fragment f, with provisioner
  // devices, ends up with path /1.0/sign, no query and fragment x5c/devices.
  x509::URL ref;
  ref.Path = "/1.0/sign";
  ref.Fragment = x509::URL{.Path = "x5c/" + std::string(provisioner)}.String();
  ref.HasFragment = true;
  return base.ResolveReference(ref).String();
}

std::unique_ptr<Command> New() {
  auto a = std::make_shared<anchor>();
  auto cmd = command::New(
      "sign <permanent-identifier>", "Sign a certificate", "Sign an X.509 or an SSH certificate.",
      command::WrapRunner(
          [a](Command& c, const std::vector<std::string>& args) { return a->run(c, args); },
          {command::Trace}));
  // run reads args.at(0) without a check of its own and relies on this one.
  cmd->args = command::ExactArgs(1);
  cmd->example = kExamples;
  a->registerFlags(*cmd);
  return cmd;
}

}  // namespace klev::sign
