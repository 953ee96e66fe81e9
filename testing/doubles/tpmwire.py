"""TPM 2.0 wire structures as a verifier reads them.

Decodes TPMT_PUBLIC, TPMS_ATTEST and TPMT_SIGNATURE (big-endian, as the
TPM marshals them), computes object names, verifies an AK's signature and
makes an activation credential in software (what TPM2_MakeCredential
computes), so that a test TPM can prove that it holds an EK and an AK.
"""
import hashlib
import hmac
import os
import struct

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ALG_RSA = 0x0001
ALG_SHA1 = 0x0004
ALG_HMAC = 0x0005
ALG_AES = 0x0006
ALG_KEYEDHASH = 0x0008
ALG_SHA256 = 0x000B
ALG_SHA384 = 0x000C
ALG_SHA512 = 0x000D
ALG_NULL = 0x0010
ALG_RSASSA = 0x0014
ALG_RSAES = 0x0015
ALG_RSAPSS = 0x0016
ALG_OAEP = 0x0017
ALG_ECDSA = 0x0018
ALG_ECDH = 0x0019
ALG_ECDAA = 0x001A
ALG_ECC = 0x0023
ALG_SYMCIPHER = 0x0025
ALG_CFB = 0x0043

GENERATED_VALUE = 0xFF544347
ST_ATTEST_CERTIFY = 0x8017
ST_ATTEST_QUOTE = 0x8018
ST_ATTEST_CREATION = 0x801A

ATTR_FIXED_TPM = 0x00000002
ATTR_FIXED_PARENT = 0x00000010
ATTR_SENSITIVE_DATA_ORIGIN = 0x00000020
ATTR_RESTRICTED = 0x00010000
ATTR_DECRYPT = 0x00020000
ATTR_SIGN = 0x00040000

HASHES = {
    ALG_SHA1: (hashlib.sha1, hashes.SHA1),
    ALG_SHA256: (hashlib.sha256, hashes.SHA256),
    ALG_SHA384: (hashlib.sha384, hashes.SHA384),
    ALG_SHA512: (hashlib.sha512, hashes.SHA512),
}

CURVES = {0x0003: ec.SECP256R1, 0x0004: ec.SECP384R1, 0x0005: ec.SECP521R1}
CURVE_IDS = {"secp256r1": 0x0003, "secp384r1": 0x0004, "secp521r1": 0x0005}


class WireError(ValueError):
    """A structure that does not decode."""


class Reader:
    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise WireError("structure ends early")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def u64(self):
        return struct.unpack(">Q", self.take(8))[0]

    def tpm2b(self):
        return self.take(self.u16())

    def done(self):
        if self.pos != len(self.data):
            raise WireError("%d bytes left over" % (len(self.data) - self.pos))


def tpm2b(data):
    return struct.pack(">H", len(data)) + bytes(data)


def digest(alg, data):
    if alg not in HASHES:
        raise WireError("unsupported hash algorithm 0x%04x" % alg)
    return HASHES[alg][0](data).digest()


class Public:
    """A decoded TPMT_PUBLIC."""

    def __init__(self, raw):
        self.raw = bytes(raw)
        r = Reader(raw)
        self.type = r.u16()
        self.name_alg = r.u16()
        self.attributes = r.u32()
        self.auth_policy = r.tpm2b()
        self.scheme = ALG_NULL
        self.scheme_hash = ALG_NULL
        if self.type == ALG_RSA:
            self.symmetric = _sym_def(r)
            self.scheme, self.scheme_hash = _scheme(r)
            self.key_bits = r.u16()
            self.exponent = r.u32() or 65537
            self.modulus = r.tpm2b()
        elif self.type == ALG_ECC:
            self.symmetric = _sym_def(r)
            self.scheme, self.scheme_hash = _scheme(r)
            self.curve = r.u16()
            kdf = r.u16()
            if kdf != ALG_NULL:
                r.u16()
            self.x = r.tpm2b()
            self.y = r.tpm2b()
        else:
            raise WireError("public key of alg 0x%x not supported" % self.type)
        r.done()

    def name(self):
        return struct.pack(">H", self.name_alg) + digest(self.name_alg, self.raw)

    def public_key(self):
        if self.type == ALG_RSA:
            return rsa.RSAPublicNumbers(self.exponent,
                                        int.from_bytes(self.modulus, "big")).public_key()
        if self.curve not in CURVES:
            raise WireError("unsupported curve 0x%04x" % self.curve)
        return ec.EllipticCurvePublicNumbers(int.from_bytes(self.x, "big"),
                                             int.from_bytes(self.y, "big"),
                                             CURVES[self.curve]()).public_key()

    def spki(self):
        return self.public_key().public_bytes(serialization.Encoding.DER,
                                              serialization.PublicFormat.SubjectPublicKeyInfo)

    def has(self, attr):
        return self.attributes & attr == attr


def _sym_def(r):
    alg = r.u16()
    if alg == ALG_NULL:
        return (alg, 0, 0)
    return (alg, r.u16(), r.u16())


def _scheme(r):
    scheme = r.u16()
    if scheme == ALG_NULL:
        return scheme, ALG_NULL
    h = r.u16()
    if scheme == ALG_ECDAA:
        r.u16()
    return scheme, h


class Attest:
    """A decoded TPMS_ATTEST."""

    def __init__(self, raw):
        self.raw = bytes(raw)
        r = Reader(raw)
        self.magic = r.u32()
        self.type = r.u16()
        self.qualified_signer = r.tpm2b()
        self.extra_data = r.tpm2b()
        self.clock = r.u64()
        self.reset_count = r.u32()
        self.restart_count = r.u32()
        self.safe = r.u8()
        self.firmware = r.u64()
        if self.type == ST_ATTEST_CERTIFY:
            self.name = r.tpm2b()
            self.qualified_name = r.tpm2b()
        elif self.type == ST_ATTEST_CREATION:
            self.name = r.tpm2b()
            self.creation_hash = r.tpm2b()
        elif self.type == ST_ATTEST_QUOTE:
            count = r.u32()
            for _ in range(count):
                r.u16()
                r.take(r.u8())
            self.pcr_digest = r.tpm2b()
        else:
            raise WireError("attestation type 0x%x not supported" % self.type)
        r.done()


class Signature:
    """A decoded TPMT_SIGNATURE."""

    def __init__(self, raw):
        r = Reader(raw)
        self.alg = r.u16()
        if self.alg in (ALG_RSASSA, ALG_RSAPSS):
            self.hash = r.u16()
            self.rsa = r.tpm2b()
        elif self.alg == ALG_ECDSA:
            self.hash = r.u16()
            self.r = r.tpm2b()
            self.s = r.tpm2b()
        else:
            raise WireError("unsupported signature algorithm 0x%04x" % self.alg)
        r.done()

    def verify(self, key, data):
        """Raises cryptography's InvalidSignature or WireError on failure."""
        if self.hash not in HASHES:
            raise WireError("unsupported signature hash 0x%04x" % self.hash)
        h = HASHES[self.hash][1]()
        if self.alg == ALG_RSASSA:
            _need(key, rsa.RSAPublicKey)
            key.verify(self.rsa, data, padding.PKCS1v15(), h)
        elif self.alg == ALG_RSAPSS:
            _need(key, rsa.RSAPublicKey)
            key.verify(self.rsa, data,
                       padding.PSS(mgf=padding.MGF1(h), salt_length=padding.PSS.AUTO), h)
        else:
            _need(key, ec.EllipticCurvePublicKey)
            der = encode_dss_signature(int.from_bytes(self.r, "big"), int.from_bytes(self.s, "big"))
            key.verify(der, data, ec.ECDSA(h))


def _need(key, kind):
    if not isinstance(key, kind):
        raise WireError("signature algorithm does not fit the key")


def kdfa(alg, key, label, context_u, context_v, bits):
    out = b""
    i = 1
    while len(out) * 8 < bits:
        msg = struct.pack(">I", i) + label + b"\x00" + context_u + context_v + struct.pack(">I", bits)
        out += hmac.new(key, msg, HASHES[alg][0]).digest()
        i += 1
    return out[:bits // 8]


def kdfe(alg, z, label, party_u, party_v, bits):
    out = b""
    i = 1
    while len(out) * 8 < bits:
        out += digest(alg, struct.pack(">I", i) + z + label + b"\x00" + party_u + party_v)
        i += 1
    return out[:bits // 8]


def ek_template_parameters(ek):
    """(name algorithm, AES key bits) of the standard EK template for an EK
    of this type and size: SHA-256 and AES-128 for RSA 2048 and P-256,
    SHA-384 and AES-256 for RSA 3072 and P-384, SHA-512 and AES-256 for
    P-521."""
    if isinstance(ek, rsa.RSAPublicKey):
        return (ALG_SHA256, 128) if ek.key_size <= 2048 else (ALG_SHA384, 256)
    if isinstance(ek, ec.EllipticCurvePublicKey):
        return {"secp256r1": (ALG_SHA256, 128), "secp384r1": (ALG_SHA384, 256),
                "secp521r1": (ALG_SHA512, 256)}.get(ek.curve.name, (ALG_SHA256, 128))
    raise WireError("EK of type %s not supported" % type(ek).__name__)


def make_credential(ek, name, secret, name_alg=None, sym_bits=None):
    """The credential blob and encrypted seed (both as TPM2B structures) that
    only the TPM holding the EK and the object of this name can activate.

    ek is the EK's public key (RSA or ECC); the EK's name algorithm and
    symmetric key size default to those of its standard template."""
    if name_alg is None or sym_bits is None:
        name_alg, sym_bits = ek_template_parameters(ek)
    size = len(digest(name_alg, b""))
    if isinstance(ek, rsa.RSAPublicKey):
        seed = os.urandom(size)
        h = HASHES[name_alg][1]()
        enc_seed = ek.encrypt(seed, padding.OAEP(mgf=padding.MGF1(h), algorithm=h,
                                                 label=b"IDENTITY\x00"))
    elif isinstance(ek, ec.EllipticCurvePublicKey):
        eph = ec.generate_private_key(ek.curve)
        z = eph.exchange(ec.ECDH(), ek)
        n = (ek.curve.key_size + 7) // 8
        ex = eph.public_key().public_numbers()
        kx = ek.public_numbers().x.to_bytes(n, "big")
        seed = kdfe(name_alg, z, b"IDENTITY", ex.x.to_bytes(n, "big"), kx, size * 8)
        enc_seed = tpm2b(ex.x.to_bytes(n, "big")) + tpm2b(ex.y.to_bytes(n, "big"))
    else:
        raise WireError("EK of type %s not supported" % type(ek).__name__)
    sym_key = kdfa(name_alg, seed, b"STORAGE", name, b"", sym_bits)
    enc = Cipher(algorithms.AES(sym_key), modes.CFB(b"\x00" * 16)).encryptor()
    enc_identity = enc.update(tpm2b(secret)) + enc.finalize()
    hmac_key = kdfa(name_alg, seed, b"INTEGRITY", b"", b"", size * 8)
    integrity = hmac.new(hmac_key, enc_identity + name, HASHES[name_alg][0]).digest()
    return tpm2b(tpm2b(integrity) + enc_identity), tpm2b(enc_seed)


# Builders for tests and for software stand-ins of a TPM.

def encode_public(key, attributes, name_alg=ALG_SHA256, scheme=ALG_NULL, scheme_hash=ALG_NULL,
                  auth_policy=b""):
    out = struct.pack(">HHI", ALG_RSA if isinstance(key, rsa.RSAPublicKey) else ALG_ECC,
                      name_alg, attributes) + tpm2b(auth_policy)
    sym = struct.pack(">H", ALG_NULL)
    sch = struct.pack(">H", scheme) + (struct.pack(">H", scheme_hash) if scheme != ALG_NULL else b"")
    if isinstance(key, rsa.RSAPublicKey):
        n = key.public_numbers()
        out += sym + sch + struct.pack(">HI", key.key_size, 0 if n.e == 65537 else n.e)
        out += tpm2b(n.n.to_bytes((key.key_size + 7) // 8, "big"))
    else:
        n = key.public_numbers()
        size = (key.curve.key_size + 7) // 8
        out += sym + sch + struct.pack(">HH", CURVE_IDS[key.curve.name], ALG_NULL)
        out += tpm2b(n.x.to_bytes(size, "big")) + tpm2b(n.y.to_bytes(size, "big"))
    return out


def encode_certify(extra_data, name, qualified_name=b"", magic=GENERATED_VALUE,
                   kind=ST_ATTEST_CERTIFY, signer=b""):
    return (struct.pack(">IH", magic, kind) + tpm2b(signer) + tpm2b(extra_data) +
            struct.pack(">QIIBQ", 1000, 1, 0, 1, 0x20191023) + tpm2b(name) + tpm2b(qualified_name))


def encode_signature(alg, hash_alg, signature):
    """A TPMT_SIGNATURE of an RSA signature, or of an ECDSA (r, s) pair."""
    if alg == ALG_ECDSA:
        r, s = signature
        return struct.pack(">HH", alg, hash_alg) + tpm2b(r) + tpm2b(s)
    return struct.pack(">HH", alg, hash_alg) + tpm2b(signature)
