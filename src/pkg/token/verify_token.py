#!/usr/bin/python3
"""Verifies a compact JWT with PyJWT and prints {"header", "claims", "thumbprint"}.

Usage: verify_token.py TOKEN_FILE PUBLIC_KEY_PEM ALG AUDIENCE
The thumbprint is the RFC 7638 SHA-256 thumbprint of the public key,
computed here from the key alone.
"""
import base64, hashlib, json, sys

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.serialization import load_pem_public_key

token = open(sys.argv[1]).read().strip()
pem = open(sys.argv[2], "rb").read()
alg, audience = sys.argv[3], sys.argv[4]
key = load_pem_public_key(pem)

claims = jwt.decode(token, key, algorithms=[alg], audience=audience,
                    options={"verify_exp": False, "verify_nbf": False, "verify_iat": False,
                             "require": ["exp", "nbf", "iat"]})
header = jwt.get_unverified_header(token)

# The members of RFC 7518 and RFC 8037, from the key itself: EC coordinates
# at the curve's full width, RSA integers without leading zeros.
def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()

def uint(n, width=None):
    width = width or max(1, (n.bit_length() + 7) // 8)
    return b64(n.to_bytes(width, "big"))

if isinstance(key, ec.EllipticCurvePublicKey):
    nums = key.public_numbers()
    width = (key.curve.key_size + 7) // 8
    crv = {"secp256r1": "P-256", "secp384r1": "P-384", "secp521r1": "P-521"}[key.curve.name]
    jwk = {"kty": "EC", "crv": crv, "x": uint(nums.x, width), "y": uint(nums.y, width)}
elif isinstance(key, rsa.RSAPublicKey):
    nums = key.public_numbers()
    jwk = {"kty": "RSA", "n": uint(nums.n), "e": uint(nums.e)}
else:
    raw = key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    jwk = {"kty": "OKP", "crv": "Ed25519", "x": b64(raw)}
required = {"EC": ["crv", "kty", "x", "y"], "RSA": ["e", "kty", "n"], "OKP": ["crv", "kty", "x"]}
members = {k: jwk[k] for k in required[jwk["kty"]]}
canonical = json.dumps(members, separators=(",", ":"), sort_keys=True).encode()
thumb = base64.urlsafe_b64encode(hashlib.sha256(canonical).digest()).rstrip(b"=").decode()

# The raw payload, to see how "aud" was written.
payload = token.split(".")[1]
raw = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
x5c_der = [base64.b64decode(e, validate=True).hex() for e in header.get("x5c", [])]
print(json.dumps({"header": header, "claims": claims, "raw": raw, "thumbprint": thumb,
                  "x5c_der": x5c_der}))
