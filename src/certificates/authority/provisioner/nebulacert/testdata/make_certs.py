#!/usr/bin/python3
"""Makes Nebula certificates for the tests, including the kinds the
installed nebula-cert cannot make: version 2 (DER of the Nebula ASN.1
module, automatic tags) and P-256 certificates of both versions.

Reads {"certs": [spec, ...]} from standard input and writes, in the current
folder and in order, for each spec with "out": NAME:
  NAME.crt  the certificate, PEM "NEBULA CERTIFICATE" or "NEBULA CERTIFICATE V2";
  NAME.key  its private key as nebula-cert writes it (raw bytes in PEM);
  NAME.pem  the private key as PKCS #8 PEM (Ed25519 and P-256 keys only).
A spec holds "version" (1 or 2), "curve" ("25519" or "P256"), "name",
"networks" and "unsafe" (CIDR texts), "groups", "ca" (bool), "signer" (the
NAME of an earlier spec, or {"crt": file, "key": file} of nebula-cert's own
CA; absent: self-signed), "notBefore" and "notAfter" (seconds from now),
and for broken certificates "offCurve" (a P-256 key that is not on the
curve) and "extra" (an unknown field in the version 2 details).
"""
import base64
import hashlib
import ipaddress
import json
import sys
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, x25519


def pem(label, data):
    b = base64.b64encode(data).decode()
    lines = [b[i:i + 64] for i in range(0, len(b), 64)]
    return "-----BEGIN %s-----\n%s\n-----END %s-----\n" % (label, "\n".join(lines), label)


def pem_body(text):
    lines = [l for l in text.strip().splitlines() if not l.startswith("-----")]
    return base64.b64decode("".join(lines))


# --- DER ----------------------------------------------------------------

def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + head + content


def der_uint(v):
    raw = v.to_bytes(max(1, (v.bit_length() + 7) // 8), "big")
    return b"\x00" + raw if raw[0] & 0x80 else raw


def network_v2(cidr):
    iface = ipaddress.ip_interface(cidr)
    return tlv(0x04, iface.ip.packed + bytes([iface.network.prefixlen]))


def details_v2(spec, issuer):
    out = tlv(0x80, spec["name"].encode())
    if spec.get("networks"):
        out += tlv(0xA1, b"".join(network_v2(n) for n in spec["networks"]))
    if spec.get("unsafe"):
        out += tlv(0xA2, b"".join(network_v2(n) for n in spec["unsafe"]))
    if spec.get("groups"):
        out += tlv(0xA3, b"".join(tlv(0x0C, g.encode()) for g in spec["groups"]))
    if spec.get("ca"):
        out += tlv(0x84, b"\xff")
    out += tlv(0x85, der_uint(spec["nb"]))
    out += tlv(0x86, der_uint(spec["na"]))
    if issuer:
        out += tlv(0x87, issuer)
    if spec.get("extra"):
        out += tlv(0x88, b"\x01")
    return tlv(0xA0, out)


# --- protobuf (version 1) ------------------------------------------------

def varint(v):
    out = b""
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(num, wire, payload):
    key = varint(num << 3 | wire)
    if wire == 2:
        return key + varint(len(payload)) + payload
    return key + payload


def packed_v1(cidrs):
    out = b""
    for c in cidrs:
        iface = ipaddress.ip_interface(c)
        out += varint(int(iface.ip)) + varint(int(iface.network.netmask))
    return out


def details_v1(spec, pub, issuer, curve):
    out = field(1, 2, spec["name"].encode())
    if spec.get("networks"):
        out += field(2, 2, packed_v1(spec["networks"]))
    if spec.get("unsafe"):
        out += field(3, 2, packed_v1(spec["unsafe"]))
    for g in spec.get("groups", []):
        out += field(4, 2, g.encode())
    out += field(5, 0, varint(spec["nb"]))
    out += field(6, 0, varint(spec["na"]))
    out += field(7, 2, pub)
    if spec.get("ca"):
        out += field(8, 0, varint(1))
    if issuer:
        out += field(9, 2, issuer)
    if curve:
        out += field(100, 0, varint(curve))
    return out


# --- keys ----------------------------------------------------------------

def new_key(spec):
    """(private key, public bytes, nebula key PEM, PKCS #8 PEM or None)."""
    if spec["curve"] == "P256":
        k = ec.generate_private_key(ec.SECP256R1())
        pub = k.public_key().public_bytes(serialization.Encoding.X962,
                                          serialization.PublicFormat.UncompressedPoint)
        if spec.get("offCurve"):
            pub = pub[:-1] + bytes([pub[-1] ^ 1])
        raw = k.private_numbers().private_value.to_bytes(32, "big")
        label = "NEBULA ECDSA P256 PRIVATE KEY"
    elif spec.get("ca"):
        k = ed25519.Ed25519PrivateKey.generate()
        pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        raw = k.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                              serialization.NoEncryption()) + pub
        label = "NEBULA ED25519 PRIVATE KEY"
    else:
        k = x25519.X25519PrivateKey.generate()
        pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        raw = k.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                              serialization.NoEncryption())
        return k, pub, pem("NEBULA X25519 PRIVATE KEY", raw), None
    pkcs8 = k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption()).decode()
    return k, pub, pem(label, raw), pkcs8


def sign(key, msg):
    if isinstance(key, ec.EllipticCurvePrivateKey):
        return key.sign(msg, ec.ECDSA(hashes.SHA256()))
    return key.sign(msg)


def main():
    now = int(time.time())
    made = {}  # name -> (private key, certificate bytes)
    for spec in json.load(sys.stdin)["certs"]:
        spec["nb"] = now + spec.get("notBefore", -60)
        spec["na"] = now + spec.get("notAfter", 86400)
        key, pub, key_pem, pkcs8 = new_key(spec)
        signer = spec.get("signer")
        if signer is None:
            signer_key, issuer = key, b""
        elif isinstance(signer, dict):
            signer_key = ed25519.Ed25519PrivateKey.from_private_bytes(
                pem_body(open(signer["key"]).read())[:32])
            issuer = hashlib.sha256(pem_body(open(signer["crt"]).read())).digest()
        else:
            signer_key, signer_der = made[signer]
            issuer = hashlib.sha256(signer_der).digest()
        curve = 1 if spec["curve"] == "P256" else 0
        if spec["version"] == 1:
            details = details_v1(spec, pub, issuer, curve)
            der = field(1, 2, details) + field(2, 2, sign(signer_key, details))
            label = "NEBULA CERTIFICATE"
        else:
            details = details_v2(spec, issuer)
            sig = sign(signer_key, details + bytes([curve]) + pub)
            body = details + (tlv(0x81, b"\x01") if curve else b"") + tlv(0x82, pub) + tlv(0x83, sig)
            der = tlv(0x30, body)
            label = "NEBULA CERTIFICATE V2"
        made[spec["out"]] = (key, der)
        open(spec["out"] + ".crt", "w").write(pem(label, der))
        open(spec["out"] + ".key", "w").write(key_pem)
        if pkcs8:
            open(spec["out"] + ".pem", "w").write(pkcs8)


main()
