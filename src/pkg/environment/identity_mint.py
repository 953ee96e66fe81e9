#!/usr/bin/env python3
"""Mints the identity tokens of the cloud-identity tests with PyJWT.

Reads a JSON request (argument 1): {"keys": [names], "published": [[name,
kid], ...], "tokens": [{"key": name, "kid": kid, "claims": {...}}]}. Claims
"exp_offset", "nbf_offset" and "iat_offset" become times relative to now.
Prints {"jwks": key set of the published keys, "tokens": [compact JWS]}.
"""
import json
import sys
import time

import jwt
from cryptography.hazmat.primitives.asymmetric import rsa
from jwt.algorithms import RSAAlgorithm


def main():
    with open(sys.argv[1]) as f:
        req = json.load(f)
    keys = {name: rsa.generate_private_key(public_exponent=65537, key_size=2048)
            for name in req["keys"]}
    jwks = {"keys": []}
    for name, kid in req.get("published", []):
        jwk = json.loads(RSAAlgorithm.to_jwk(keys[name].public_key()))
        jwk.update({"kid": kid, "alg": "RS256", "use": "sig"})
        jwks["keys"].append(jwk)
    now = int(time.time())
    tokens = []
    for t in req["tokens"]:
        claims = dict(t["claims"])
        for k in ("exp", "nbf", "iat"):
            if k + "_offset" in claims:
                claims[k] = now + claims.pop(k + "_offset")
        tokens.append(jwt.encode(claims, keys[t["key"]], algorithm="RS256",
                                 headers={"kid": t["kid"]}))
    print(json.dumps({"jwks": jwks, "tokens": tokens}))


if __name__ == "__main__":
    main()
