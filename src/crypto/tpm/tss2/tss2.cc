// The key file's DER structure: written as the TPM 2.0 key file format
// gives it, read strictly in field order.
#include "crypto/tpm/tss2/tss2.h"

#include "base/format.h"
#include "crypto/tpm/tpm2/marshal.h"
#include "crypto/x509/asn1.h"

namespace klev::tss2 {

namespace asn1 = x509::asn1;

namespace {

constexpr int64_t kOwnerHierarchy = 0x40000001;

// The message names the field that failed; the decoder's own error is not carried along.
base::Error Malformed(std::string_view what) {
  return base::New(base::Sprintf("malformed TSS2 %s", what));
}

// Signer::Sign later strips these two bytes again. 300 bytes get the prefix 01 2c. A length above
// 65535 would lose its high bits, so New refuses it before calling here.
Bytes AddPrefixLength(std::span<const uint8_t> blob) {
  Bytes out;
  out.reserve(blob.size() + 2);
  out.push_back(static_cast<uint8_t>(blob.size() >> 8));
  out.push_back(static_cast<uint8_t>(blob.size()));
  out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

base::Result<Bytes> EncodeOID(const std::string& dotted) {
  std::vector<int64_t> arcs;
  int64_t v = 0;
  bool digit = false;
  // The added dot ends the last arc, so it is stored like the others. For 2.23.133 the loop stores
  // 2, 23 and 133; an empty text or a leading, doubled or trailing dot finds no digit and is
  // refused.
  for (char c : dotted + ".") {
    if (c == '.') {
      if (!digit) return base::Errorf("invalid object identifier %q", dotted);
      arcs.push_back(v);
      v = 0;
      digit = false;
    } else if (c >= '0' && c <= '9' && v <= (INT64_MAX - 9) / 10) {
      // The test above stops at (INT64_MAX - 9) / 10, so multiplying by ten and adding a digit up
      // to 9 cannot overflow.
      v = v * 10 + (c - '0');
      digit = true;
    } else {
      return base::Errorf("invalid object identifier %q", dotted);
    }
  }
  return asn1::ObjectIdentifier(arcs);
}

Bytes EncodePolicies(const std::vector<TPMPolicy>& policies) {
  std::vector<Bytes> items;
  for (const TPMPolicy& p : policies) {
    Bytes code = asn1::Integer(p.CommandCode);
    Bytes policy = asn1::OctetString(p.CommandPolicy);
    // Each entry is a SEQUENCE of the command code under tag [0] and the policy bytes under [1],
    // the order in which readTPMPolicySequence asks for them.
    items.push_back(asn1::Sequence({asn1::Explicit(0, code), asn1::Explicit(1, policy)}));
  }
  return asn1::Sequence(items);
}

// Entries of a SEQUENCE OF TPMPolicy, given the SEQUENCE's contents.
base::Result<std::vector<TPMPolicy>> readTPMPolicySequence(std::span<const uint8_t> contents) {
  std::vector<TPMPolicy> out;
  asn1::Reader r(contents);
  while (!r.Empty()) {
    auto entry = r.Next();
    if (!entry.ok() || !entry->Is(asn1::kUniversal, true, asn1::kTagSequence))
      return Malformed("policy");
    asn1::Reader e(entry->content);
    TPMPolicy policy;
    bool found = false;
    // NextIf reports through found whether the next element carries this tag. Both fields of a
    // policy are required, so a missing one is an error here, unlike the optional fields of the
    // key.
    auto code = e.NextIf(asn1::kContextSpecific, true, 0, &found);
    if (!found || !code.ok()) return Malformed("policy commandCode");
    auto integer = asn1::Reader(code->content).Next();
    if (!integer.ok() || !integer->IsUniversal(asn1::kTagInteger)) return Malformed("policy commandCode");
    auto value = asn1::ParseInt64(integer->content);
    if (!value.ok()) return Malformed("policy commandCode");
    policy.CommandCode = *value;
    auto body = e.NextIf(asn1::kContextSpecific, true, 1, &found);
    if (!found || !body.ok()) return Malformed("policy commandPolicy");
    auto octets = asn1::Reader(body->content).Next();
    if (!octets.ok() || !octets->Is(asn1::kUniversal, false, asn1::kTagOctetString))
      return Malformed("policy commandPolicy");
    policy.CommandPolicy.assign(octets->content.begin(), octets->content.end());
    out.push_back(std::move(policy));
  }
  return out;
}

base::Result<std::vector<TPMAuthPolicy>> readTPMAuthPolicy(std::span<const uint8_t> contents) {
  auto seq = asn1::Reader(contents).Next();
  if (!seq.ok() || !seq->Is(asn1::kUniversal, true, asn1::kTagSequence))
    return Malformed("authPolicy");
  std::vector<TPMAuthPolicy> out;
  asn1::Reader r(seq->content);
  while (!r.Empty()) {
    auto entry = r.Next();
    if (!entry.ok() || !entry->Is(asn1::kUniversal, true, asn1::kTagSequence))
      return Malformed("authPolicy");
    asn1::Reader e(entry->content);
    TPMAuthPolicy auth;
    bool found = false;
    auto name = e.NextIf(asn1::kContextSpecific, true, 0, &found);
    // A missing name leaves Name empty, and MarshalPrivateKey writes no name when it is empty, so
    // the two states are the same after a round trip.
    if (found && name.ok()) {
      auto text = asn1::Reader(name->content).Next();
      if (!text.ok() || !text->Is(asn1::kUniversal, false, asn1::kTagUTF8String))
        return Malformed("authPolicy name");
      auth.Name.assign(text->content.begin(), text->content.end());
    }
    auto policy = e.NextIf(asn1::kContextSpecific, true, 1, &found);
    if (found && policy.ok()) {
      auto inner = asn1::Reader(policy->content).Next();
      if (!inner.ok() || !inner->Is(asn1::kUniversal, true, asn1::kTagSequence))
        return Malformed("authPolicy policy");
      auto policies = readTPMPolicySequence(inner->content);
      if (!policies.ok()) return Malformed("authPolicy policy");
      auth.Policy = std::move(*policies);
    }
    out.push_back(std::move(auth));
  }
  return out;
}

}  // namespace

// The handle is not checked here; validParent is applied when CreateSigner gets the key.
TPMOption WithParent(int64_t handle) {
  return [handle](TPMKey& k) { k.Parent = handle; };
}

base::Result<TPMKey> New(std::span<const uint8_t> publicArea, std::span<const uint8_t> privateBlob,
                         const std::vector<TPMOption>& options) {
  if (publicArea.size() > 0xffff || privateBlob.size() > 0xffff)
    return base::New("tss2: a blob is longer than 65535 bytes");
  TPMKey key{.Type = std::string(kOIDLoadableKey),
             .EmptyAuth = true,
             .Parent = kOwnerHierarchy,
             .PublicKey = AddPrefixLength(publicArea),
             .PrivateKey = AddPrefixLength(privateBlob)};
  // Options run after the defaults are set and in the order given, so they can replace any default
  // and a later one wins; empty ones are skipped.
  for (const TPMOption& option : options)
    if (option) option(key);
  return key;
}

// Fields are appended in the order ParsePrivateKey reads them. Optional ones that are false or
// empty are left out entirely, and the tags [0] to [3] tell a reader which are present.
base::Result<Bytes> MarshalPrivateKey(const TPMKey* key) {
  if (!key) return base::New("tpmKey cannot be nil");
  KLEV_ASSIGN_OR_RETURN(Bytes oid, EncodeOID(key->Type));
  std::vector<Bytes> fields;
  fields.push_back(std::move(oid));
  if (key->EmptyAuth) fields.push_back(asn1::Explicit(0, asn1::Boolean(true)));
  if (!key->Policy.empty()) fields.push_back(asn1::Explicit(1, EncodePolicies(key->Policy)));
  if (!key->Secret.empty()) fields.push_back(asn1::Explicit(2, asn1::OctetString(key->Secret)));
  if (!key->AuthPolicy.empty()) {
    std::vector<Bytes> items;
    for (const TPMAuthPolicy& a : key->AuthPolicy) {
      std::vector<Bytes> parts;
      if (!a.Name.empty())
        parts.push_back(asn1::Explicit(0, asn1::String(asn1::kTagUTF8String, a.Name)));
      // Written even without entries, as an empty SEQUENCE, unlike the name.
      parts.push_back(asn1::Explicit(1, EncodePolicies(a.Policy)));
      items.push_back(asn1::Sequence(parts));
    }
    fields.push_back(asn1::Explicit(3, asn1::Sequence(items)));
  }
  fields.push_back(asn1::Integer(key->Parent));
  fields.push_back(asn1::OctetString(key->PublicKey));
  fields.push_back(asn1::OctetString(key->PrivateKey));
  return asn1::Sequence(fields);
}

// MarshalPrivateKey refuses a null key, so this function and EncodeToMemory need no check of their
// own.
base::Result<pemutil::Block> Encode(const TPMKey* key) {
  KLEV_ASSIGN_OR_RETURN(Bytes der, MarshalPrivateKey(key));
  pemutil::Block block;
  block.type = std::string(kPEMType);
  block.bytes = base::SecretBytes(std::span<const uint8_t>(der));
  return block;
}

base::Result<Bytes> EncodeToMemory(const TPMKey* key) {
  KLEV_ASSIGN_OR_RETURN(pemutil::Block block, Encode(key));
  std::string text = pemutil::Encode(block);
  return Bytes(text.begin(), text.end());
}

// Reads front to back with one reader. Each optional field is asked for once, in rising tag order,
// so a file with [2] before [1] gets past the secret and then fails at the parent, where the
// left-over [1] stands instead of an INTEGER.
base::Result<TPMKey> ParsePrivateKey(std::span<const uint8_t> der) {
  auto outer = asn1::Reader(der).Next();
  if (!outer.ok() || !outer->Is(asn1::kUniversal, true, asn1::kTagSequence))
    return Malformed("key");
  asn1::Reader r(outer->content);
  TPMKey key;

  auto oid = r.Next();
  if (!oid.ok() || !oid->Is(asn1::kUniversal, false, asn1::kTagOID) ||
      asn1::CheckObjectIdentifier(oid->content))
    return Malformed("type");
  // Other types parse as well; CreateSigner is where a type other than the loadable key is
  // refused.
  key.Type = asn1::OIDContentString(oid->content);

  bool found = false;
  auto emptyAuth = r.NextIf(asn1::kContextSpecific, true, 0, &found);
  if (found && emptyAuth.ok()) {
    auto b = asn1::Reader(emptyAuth->content).Next();
    // DER writes true as 0xff; 0x01 is accepted as well, and values other than these and 0x00 are
    // refused.
    if (!b.ok() || !b->Is(asn1::kUniversal, false, asn1::kTagBoolean) || b->content.size() != 1 ||
        (b->content[0] != 0x00 && b->content[0] != 0x01 && b->content[0] != 0xff))
      return Malformed("emptyAuth");
    key.EmptyAuth = b->content[0] != 0x00;
  }

  auto policy = r.NextIf(asn1::kContextSpecific, true, 1, &found);
  if (found && policy.ok()) {
    auto seq = asn1::Reader(policy->content).Next();
    if (!seq.ok() || !seq->Is(asn1::kUniversal, true, asn1::kTagSequence))
      return Malformed("policy");
    KLEV_ASSIGN_OR_RETURN(key.Policy, readTPMPolicySequence(seq->content));
  }

  auto secret = r.NextIf(asn1::kContextSpecific, true, 2, &found);
  if (found && secret.ok()) {
    auto octets = asn1::Reader(secret->content).Next();
    if (!octets.ok() || !octets->Is(asn1::kUniversal, false, asn1::kTagOctetString))
      return Malformed("secret");
    key.Secret.assign(octets->content.begin(), octets->content.end());
  }

  auto auth = r.NextIf(asn1::kContextSpecific, true, 3, &found);
  if (found && auth.ok()) {
    KLEV_ASSIGN_OR_RETURN(key.AuthPolicy, readTPMAuthPolicy(auth->content));
  }

  // From here the fields are mandatory, so Next is used and a wrong or absent element is an error.
  auto parent = r.Next();
  if (!parent.ok() || !parent->Is(asn1::kUniversal, false, asn1::kTagInteger))
    return Malformed("parent");
  auto parentValue = asn1::ParseInt64(parent->content);
  if (!parentValue.ok()) return Malformed("parent");
  key.Parent = *parentValue;

  auto pub = r.Next();
  if (!pub.ok() || !pub->Is(asn1::kUniversal, false, asn1::kTagOctetString))
    return Malformed("pubkey");
  // The blobs keep their two-byte size prefix and are not checked against it here; CreateSigner
  // does that for both.
  key.PublicKey.assign(pub->content.begin(), pub->content.end());

  auto priv = r.Next();
  if (!priv.ok() || !priv->Is(asn1::kUniversal, false, asn1::kTagOctetString))
    return Malformed("privkey");
  key.PrivateKey.assign(priv->content.begin(), priv->content.end());
  return key;
}

base::Result<keys::PublicKey> TPMKey::Public() const {
  if (PublicKey.size() < 2) return base::New("tss2: public key blob has no size field");
  size_t size = (size_t{PublicKey[0]} << 8) | PublicKey[1];
  // A shorter blob is refused: 00 04 followed by three bytes fails, as 3 < 4. Bytes beyond the
  // stated size are left out by the subspan, while CreateSigner demands an exact length.
  if (PublicKey.size() - 2 < size)
    return base::Errorf("tss2: public key blob of %d bytes is shorter than its size field of %d",
                        PublicKey.size() - 2, size);
  KLEV_ASSIGN_OR_RETURN(TPMT_PUBLIC area,
                        tpm2::UnmarshalPublic(std::span(PublicKey).subspan(2, size)));
  return tpm2::PublicKeyOf(area);
}

// Signer::Sign relies on this split: a persistent handle, 0x81000000 to 0x81FFFFFF, is used
// directly, and the four fixed values go to CreatePrimary as hierarchies. A transient handle such
// as 0x80000000 is refused. The accepted values also fit in 32 bits, which the conversion in Sign
// needs.
bool validParent(int64_t handle) {
  if ((handle >> 24) == 0x81 && handle <= 0x81FFFFFF) return true;
  return handle == 0x40000001 || handle == 0x40000007 || handle == 0x4000000B ||
         handle == 0x4000000C;
}

}  // namespace klev::tss2
