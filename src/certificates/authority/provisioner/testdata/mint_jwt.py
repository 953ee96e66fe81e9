#!/usr/bin/python3
"""Mints provisioning tokens with PyJWT for the provisioner tests.

Reads a JSON object from standard input:
  {"algs": ["ES256", ...],
   "tokens": [{"alg": "ES256", "claims": {...}, "headers": {...}, "forge": false}, ...]}
and writes {"keys": {alg: public JWK}, "tokens": [compact JWS, ...]}. One key
is made per algorithm; a token with "forge" is signed by another key of the
same algorithm.
"""
import json
import sys

import jwt
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from jwt.algorithms import ECAlgorithm, OKPAlgorithm, RSAAlgorithm


def new_key(alg):
    if alg in ("RS256", "PS256"):
        return rsa.generate_private_key(public_exponent=65537, key_size=2048), RSAAlgorithm
    if alg == "ES256":
        return ec.generate_private_key(ec.SECP256R1()), ECAlgorithm
    if alg == "ES384":
        return ec.generate_private_key(ec.SECP384R1()), ECAlgorithm
    if alg == "EdDSA":
        return ed25519.Ed25519PrivateKey.generate(), OKPAlgorithm
    raise SystemExit("unknown algorithm " + alg)


def main():
    req = json.load(sys.stdin)
    keys, jwks = {}, {}
    for alg in req["algs"]:
        key, family = new_key(alg)
        keys[alg] = key
        jwk = json.loads(family.to_jwk(key.public_key()))
        if family is ECAlgorithm:
            # Coordinates at their full length, as RFC 7518 wants them: this
            # PyJWT drops leading zero bytes (about one key in 120).
            n = key.public_key().public_numbers()
            size = (key.curve.key_size + 7) // 8
            for name, v in (("x", n.x), ("y", n.y)):
                jwk[name] = jwt.utils.base64url_encode(v.to_bytes(size, "big")).decode()
        jwk["kid"] = "kid-" + alg
        jwks[alg] = jwk
    tokens = []
    for t in req["tokens"]:
        alg = t["alg"]
        key = new_key(alg)[0] if t.get("forge") else keys[alg]
        headers = {"kid": jwks[alg]["kid"]}
        headers.update(t.get("headers", {}))
        tokens.append(jwt.encode(t["claims"], key, algorithm=alg, headers=headers))
    json.dump({"keys": jwks, "tokens": tokens}, sys.stdout)


main()
