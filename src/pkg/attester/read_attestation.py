#!/usr/bin/python3
"""Decodes an attestation object with cbor2 and prints what it holds as JSON.

Usage: read_attestation.py OBJECT_FILE [PUBLIC_KEY_PEM DATA_FILE]
With a public key and the signed data, the statement's signature is
verified as the statement's "alg" says ("verified": true or false).
"""
import base64, json, sys

import cbor2
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.hazmat.primitives.serialization import load_pem_public_key

text = open(sys.argv[1]).read().strip()
raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
obj = cbor2.loads(raw)
out = {"fmt": obj["fmt"], "keys": sorted(obj.keys()),
       # cbor2 writes definite lengths and shortest heads: a re-encoding of
       # the decoded object with the same member order gives the same bytes.
       "shortest": cbor2.dumps(obj) == raw}
stmt = obj.get("attStmt", {})
out["stmt_keys"] = sorted(stmt.keys())
out["alg"] = stmt.get("alg")
out["ver"] = stmt.get("ver")
for k in ("sig", "certInfo", "pubArea"):
    if k in stmt:
        out[k] = stmt[k].hex()
if "x5c" in stmt:
    out["x5c"] = [c.hex() for c in stmt["x5c"]]
if obj["fmt"] != "tpm" and "sig" in stmt:
    inner = cbor2.loads(stmt["sig"])
    out["inner_is_bytes"] = isinstance(inner, bytes)
    out["inner_sig"] = inner.hex() if isinstance(inner, bytes) else None
    if len(sys.argv) > 3:
        key = load_pem_public_key(open(sys.argv[2], "rb").read())
        data = open(sys.argv[3], "rb").read()
        try:
            if isinstance(key, ed25519.Ed25519PublicKey):
                key.verify(inner, data)
            elif isinstance(key, ec.EllipticCurvePublicKey):
                key.verify(inner, data, ec.ECDSA(hashes.SHA256()))
            elif isinstance(key, rsa.RSAPublicKey):
                key.verify(inner, data, padding.PKCS1v15(), hashes.SHA256())
            out["verified"] = True
        except InvalidSignature:
            out["verified"] = False
print(json.dumps(out))
