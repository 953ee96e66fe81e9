"""The test PKI: keys, certificates and the checks the doubles make on them."""
import datetime
import hashlib
import ipaddress
import os

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

PERMANENT_IDENTIFIER = x509.ObjectIdentifier("1.3.6.1.5.5.7.8.3")


class PKIError(ValueError):
    pass


def now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def write_private(path, data):
    """Writes a file that only the owner may read (keys, tokens)."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.chmod(path, 0o600)


def write_public(path, data):
    with open(path, "wb") as f:
        f.write(data)


def new_key():
    return ec.generate_private_key(ec.SECP256R1())


def key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def cert_pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def cert_der(cert):
    return cert.public_bytes(serialization.Encoding.DER)


def fingerprint(cert):
    return hashlib.sha256(cert_der(cert)).hexdigest()


def spki(key):
    return key.public_bytes(serialization.Encoding.DER,
                            serialization.PublicFormat.SubjectPublicKeyInfo)


def name(cn, org="Klev Test"):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, org),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _serial():
    return x509.random_serial_number()


def issue(subject, public_key, issuer_cert, issuer_key, *, ca=False, path_len=None,
          not_before=None, not_after=None, lifetime=datetime.timedelta(days=1),
          sans=None, server=False, client=False, extra=()):
    """One certificate; issuer_cert None makes it self-signed."""
    nb = not_before or now() - datetime.timedelta(minutes=5)
    na = not_after or nb + lifetime + datetime.timedelta(minutes=5)
    b = (x509.CertificateBuilder().subject_name(subject)
         .issuer_name(issuer_cert.subject if issuer_cert else subject)
         .public_key(public_key).serial_number(_serial())
         .not_valid_before(nb).not_valid_after(na)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=path_len if ca else None),
                        critical=True)
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False))
    if ca:
        b = b.add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False,
                                          False), critical=True)
    else:
        b = b.add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False,
                                          False), critical=True)
    ekus = ([ExtendedKeyUsageOID.SERVER_AUTH] if server else []) + (
        [ExtendedKeyUsageOID.CLIENT_AUTH] if client else [])
    if ekus:
        b = b.add_extension(x509.ExtendedKeyUsage(ekus), critical=False)
    if issuer_cert is not None:
        b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
            issuer_cert.public_key()), critical=False)
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    for ext, critical in extra:
        b = b.add_extension(ext, critical=critical)
    signer = issuer_key
    algo = None if isinstance(signer, ed25519.Ed25519PrivateKey) else hashes.SHA256()
    return b.sign(signer, algo)


def host_sans(hosts):
    out = []
    for h in hosts:
        try:
            out.append(x509.IPAddress(ipaddress.ip_address(h)))
        except ValueError:
            out.append(x509.DNSName(h))
    return out


class Authority:
    """A CA certificate with its key, written to DIR/<stem>.crt and .key."""

    def __init__(self, directory, stem, cn, parent=None, path_len=None):
        self.key = new_key()
        self.cert = issue(name(cn), self.key.public_key(), parent.cert if parent else None,
                          parent.key if parent else self.key, ca=True, path_len=path_len,
                          lifetime=datetime.timedelta(days=30))
        self.parent = parent
        self.cert_path = os.path.join(directory, stem + ".crt")
        self.key_path = os.path.join(directory, stem + ".key")
        write_public(self.cert_path, cert_pem(self.cert))
        write_private(self.key_path, key_pem(self.key))

    def leaf(self, directory, stem, cn, hosts):
        """A TLS server certificate and key for hosts, with the chain up to
        (not including) the root; returns (cert path, key path)."""
        key = new_key()
        cert = issue(name(cn), key.public_key(), self.cert, self.key, sans=host_sans(hosts),
                     server=True, lifetime=datetime.timedelta(days=30))
        chain = cert_pem(cert)
        a = self
        while a.parent is not None:
            chain += cert_pem(a.cert)
            a = a.parent
        cp, kp = os.path.join(directory, stem + ".crt"), os.path.join(directory, stem + ".key")
        write_public(cp, chain)
        write_private(kp, key_pem(key))
        return cp, kp

    def chain(self):
        """This CA's certificates up to and without the root."""
        out, a = [], self
        while a.parent is not None:
            out.append(a.cert)
            a = a.parent
        return out


def load_pem_certs(data):
    if isinstance(data, str):
        data = data.encode()
    out = []
    marker = b"-----BEGIN CERTIFICATE-----"
    for part in data.split(marker)[1:]:
        out.append(x509.load_pem_x509_certificate(marker + part))
    return out


def verify_signed_by(cert, issuer_key):
    """Raises PKIError unless cert carries a valid signature of issuer_key."""
    try:
        if isinstance(issuer_key, rsa.RSAPublicKey):
            if cert.signature_algorithm_oid == x509.ObjectIdentifier("1.2.840.113549.1.1.10"):
                h = cert.signature_hash_algorithm
                pad = padding.PSS(mgf=padding.MGF1(h), salt_length=padding.PSS.AUTO)
            else:
                pad = padding.PKCS1v15()
            issuer_key.verify(cert.signature, cert.tbs_certificate_bytes, pad,
                              cert.signature_hash_algorithm)
        elif isinstance(issuer_key, ec.EllipticCurvePublicKey):
            issuer_key.verify(cert.signature, cert.tbs_certificate_bytes,
                              ec.ECDSA(cert.signature_hash_algorithm))
        elif isinstance(issuer_key, ed25519.Ed25519PublicKey):
            issuer_key.verify(cert.signature, cert.tbs_certificate_bytes)
        else:
            raise PKIError("unsupported issuer key")
    except InvalidSignature:
        raise PKIError("certificate signature does not verify")


def _is_ca(cert):
    try:
        return cert.extensions.get_extension_for_class(x509.BasicConstraints).value.ca
    except x509.ExtensionNotFound:
        return False


def verify_chain(chain, roots, at=None):
    """Checks that chain (leaf first, intermediates after) leads to one of
    roots: signatures, validity at `at` and CA flags of the issuers."""
    if not chain:
        raise PKIError("empty certificate chain")
    at = at or now()
    pool = list(chain[1:])
    cert = chain[0]
    for _ in range(8):
        if not (cert.not_valid_before.replace(tzinfo=datetime.timezone.utc) <= at <=
                cert.not_valid_after.replace(tzinfo=datetime.timezone.utc)):
            raise PKIError("certificate %s is not valid now" % cert.subject.rfc4514_string())
        for root in roots:
            if cert_der(root) == cert_der(cert):
                return
        for root in roots:
            if root.subject == cert.issuer:
                try:
                    verify_signed_by(cert, root.public_key())
                    return
                except PKIError:
                    continue
        issuers = [c for c in pool if c.subject == cert.issuer and _is_ca(c)]
        if not issuers:
            raise PKIError("certificate %s does not chain to a trusted root" %
                           cert.subject.rfc4514_string())
        verify_signed_by(cert, issuers[0].public_key())
        pool.remove(issuers[0])
        cert = issuers[0]
    raise PKIError("certificate chain too long")


def der_utf8_seq(text):
    """DER of PermanentIdentifier ::= SEQUENCE { identifierValue UTF8String }."""
    v = text.encode()
    inner = b"\x0c" + _der_len(len(v)) + v
    return b"\x30" + _der_len(len(inner)) + inner


def _der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def parse_permanent_identifier(value):
    """identifierValue of a PermanentIdentifier SEQUENCE, or None."""
    try:
        if value[0] != 0x30:
            return None
        pos, _ = _read_len(value, 1)
        if pos >= len(value) or value[pos] != 0x0C:
            return None
        start, n = _read_len(value, pos + 1)
        return value[start:start + n].decode()
    except (IndexError, UnicodeDecodeError):
        return None


def _read_len(buf, pos):
    first = buf[pos]
    if first < 0x80:
        return pos + 1, first
    k = first & 0x7F
    return pos + 1 + k, int.from_bytes(buf[pos + 1:pos + 1 + k], "big")


def sans_of(obj):
    """The SANs of a certificate or request as (kind, value) pairs, kinds
    "dns", "ip", "email", "uri", "permanent-identifier"."""
    try:
        ext = obj.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    except x509.ExtensionNotFound:
        return []
    out = []
    for gn in ext:
        if isinstance(gn, x509.DNSName):
            out.append(("dns", gn.value))
        elif isinstance(gn, x509.IPAddress):
            out.append(("ip", str(gn.value)))
        elif isinstance(gn, x509.RFC822Name):
            out.append(("email", gn.value))
        elif isinstance(gn, x509.UniformResourceIdentifier):
            out.append(("uri", gn.value))
        elif isinstance(gn, x509.OtherName) and gn.type_id == PERMANENT_IDENTIFIER:
            out.append(("permanent-identifier", parse_permanent_identifier(gn.value)))
        else:
            out.append(("other", repr(gn)))
    return out


def common_name(obj):
    attrs = obj.subject.get_attributes_for_oid(NameOID.COMMON_NAME)
    return attrs[0].value if attrs else ""
