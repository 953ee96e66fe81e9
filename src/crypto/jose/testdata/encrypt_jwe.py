#!/usr/bin/python3
"""Encrypts texts under passwords with jwcrypto for the JWE tests.

Reads {"items": [{"alg", "enc", "password", "plaintext"}, ...]} from
standard input and writes {"tokens": [compact JWE, ...]}; jwcrypto picks the
salt and 8192 iterations.
"""
import json
import sys

from jwcrypto import jwe, jwk


def main():
    req = json.load(sys.stdin)
    out = []
    for item in req["items"]:
        key = jwk.JWK.from_password(item["password"])
        header = {"alg": item["alg"], "enc": item["enc"], "cty": "jwk+json"}
        token = jwe.JWE(item["plaintext"].encode(), protected=json.dumps(header))
        token.add_recipient(key)
        out.append(token.serialize(compact=True))
    json.dump({"tokens": out}, sys.stdout)


main()
