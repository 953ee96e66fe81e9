#!/usr/bin/python3
"""Signs provisioning tokens with PyJWT using private keys from files.

Reads a JSON object from standard input:
  {"tokens": [{"key": "leaf.key", "alg": "ES256", "claims": {...},
               "headers": {...}, "x5c": ["leaf.crt", "int.crt"]}, ...]}
Keys are PEM (PKCS #8, SEC 1 or PKCS #1) or OpenSSH private keys. "x5c"
names PEM certificate files whose DER, in standard base64, becomes the
token's "x5c" header. Writes {"tokens": [compact JWS, ...]}.
"""
import base64
import json
import sys

import jwt
from cryptography import x509
from cryptography.hazmat.primitives import serialization


def load_key(path):
    data = open(path, "rb").read()
    if b"OPENSSH PRIVATE KEY" in data:
        return serialization.load_ssh_private_key(data, None)
    return serialization.load_pem_private_key(data, None)


def der_b64(path):
    cert = x509.load_pem_x509_certificate(open(path, "rb").read())
    return base64.b64encode(cert.public_bytes(serialization.Encoding.DER)).decode()


def main():
    req = json.load(sys.stdin)
    tokens = []
    for t in req["tokens"]:
        headers = dict(t.get("headers", {}))
        if "x5c" in t:
            headers["x5c"] = [der_b64(p) for p in t["x5c"]]
        tokens.append(jwt.encode(t["claims"], load_key(t["key"]), algorithm=t["alg"],
                                 headers=headers))
    json.dump({"tokens": tokens}, sys.stdout)


main()
