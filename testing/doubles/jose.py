"""Compact JWS: parsing, verification and signing, and JWK thumbprints."""
import base64
import hashlib
import json

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import (decode_dss_signature,
                                                             encode_dss_signature)


class JoseError(ValueError):
    pass


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    if not isinstance(text, str):
        raise JoseError("base64url value is not a text")
    try:
        return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    except (ValueError, TypeError) as e:
        raise JoseError("bad base64url: %s" % e)


def _int(text):
    return int.from_bytes(unb64url(text), "big")


def _coord(n, size):
    return b64url(n.to_bytes(size, "big"))


def public_jwk(key):
    if isinstance(key, ec.EllipticCurvePublicKey):
        size = (key.curve.key_size + 7) // 8
        crv = {"secp256r1": "P-256", "secp384r1": "P-384", "secp521r1": "P-521"}[key.curve.name]
        n = key.public_numbers()
        return {"kty": "EC", "crv": crv, "x": _coord(n.x, size), "y": _coord(n.y, size)}
    if isinstance(key, rsa.RSAPublicKey):
        n = key.public_numbers()
        return {"kty": "RSA", "n": _coord(n.n, (key.key_size + 7) // 8),
                "e": _coord(n.e, (n.e.bit_length() + 7) // 8)}
    if isinstance(key, ed25519.Ed25519PublicKey):
        from cryptography.hazmat.primitives import serialization
        raw = key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        return {"kty": "OKP", "crv": "Ed25519", "x": b64url(raw)}
    raise JoseError("unsupported key type %s" % type(key).__name__)


def key_from_jwk(jwk):
    if not isinstance(jwk, dict):
        raise JoseError("jwk is not an object")
    kty = jwk.get("kty")
    try:
        if kty == "EC":
            curve = {"P-256": ec.SECP256R1, "P-384": ec.SECP384R1, "P-521": ec.SECP521R1}[jwk["crv"]]
            return ec.EllipticCurvePublicNumbers(_int(jwk["x"]), _int(jwk["y"]), curve()).public_key()
        if kty == "RSA":
            return rsa.RSAPublicNumbers(_int(jwk["e"]), _int(jwk["n"])).public_key()
        if kty == "OKP" and jwk.get("crv") == "Ed25519":
            return ed25519.Ed25519PublicKey.from_public_bytes(unb64url(jwk["x"]))
    except (KeyError, TypeError, ValueError) as e:
        raise JoseError("bad jwk: %s" % e)
    raise JoseError("unsupported jwk kty %r" % kty)


def thumbprint(jwk):
    """RFC 7638 thumbprint with SHA-256, base64url."""
    members = {"EC": ("crv", "kty", "x", "y"), "RSA": ("e", "kty", "n"),
               "OKP": ("crv", "kty", "x")}.get(jwk.get("kty"))
    if not members:
        raise JoseError("unsupported jwk kty")
    canon = json.dumps({k: jwk[k] for k in members}, separators=(",", ":"), sort_keys=True)
    return b64url(hashlib.sha256(canon.encode()).digest())


_ALGS = {
    "ES256": ("ec", hashes.SHA256, 32), "ES384": ("ec", hashes.SHA384, 48),
    "ES512": ("ec", hashes.SHA512, 66),
    "RS256": ("rsa", hashes.SHA256, 0), "RS384": ("rsa", hashes.SHA384, 0),
    "RS512": ("rsa", hashes.SHA512, 0),
    "PS256": ("pss", hashes.SHA256, 0), "PS384": ("pss", hashes.SHA384, 0),
    "PS512": ("pss", hashes.SHA512, 0),
    "EdDSA": ("ed", None, 0),
}


def verify(alg, key, signing_input, sig):
    if alg not in _ALGS:
        raise JoseError("unsupported alg %r" % alg)
    kind, h, size = _ALGS[alg]
    try:
        if kind == "ec":
            if not isinstance(key, ec.EllipticCurvePublicKey) or len(sig) != 2 * size:
                raise JoseError("signature does not fit the key")
            r = int.from_bytes(sig[:size], "big")
            s = int.from_bytes(sig[size:], "big")
            key.verify(encode_dss_signature(r, s), signing_input, ec.ECDSA(h()))
        elif kind in ("rsa", "pss"):
            if not isinstance(key, rsa.RSAPublicKey):
                raise JoseError("signature does not fit the key")
            pad = padding.PKCS1v15() if kind == "rsa" else padding.PSS(
                mgf=padding.MGF1(h()), salt_length=h().digest_size)
            key.verify(sig, signing_input, pad, h())
        else:
            if not isinstance(key, ed25519.Ed25519PublicKey):
                raise JoseError("signature does not fit the key")
            key.verify(sig, signing_input)
    except InvalidSignature:
        raise JoseError("signature does not verify")


class Compact:
    """A parsed compact JWS; nothing is verified by parsing."""

    def __init__(self, text):
        if not isinstance(text, str):
            raise JoseError("token is not a text")
        parts = text.split(".")
        if len(parts) != 3:
            raise JoseError("token is not a compact JWS")
        self.text = text
        self.signing_input = (parts[0] + "." + parts[1]).encode()
        try:
            self.header = json.loads(unb64url(parts[0]))
            self.payload = unb64url(parts[1])
        except ValueError as e:
            raise JoseError("bad token: %s" % e)
        if not isinstance(self.header, dict):
            raise JoseError("header is not an object")
        self.signature = unb64url(parts[2])

    def claims(self):
        try:
            c = json.loads(self.payload)
        except ValueError as e:
            raise JoseError("claims are not JSON: %s" % e)
        if not isinstance(c, dict):
            raise JoseError("claims are not an object")
        return c

    def verify(self, key):
        verify(self.header.get("alg"), key, self.signing_input, self.signature)


def sign_es256(key, header, payload):
    """Compact JWS signed with an EC P-256 private key."""
    h = b64url(json.dumps(dict(header, alg="ES256"), separators=(",", ":")).encode())
    p = b64url(payload if isinstance(payload, bytes) else json.dumps(payload).encode())
    der = key.sign((h + "." + p).encode(), ec.ECDSA(hashes.SHA256()))
    r, s = decode_dss_signature(der)
    return h + "." + p + "." + b64url(r.to_bytes(32, "big") + s.to_bytes(32, "big"))


def flattened_es256(key, protected, payload):
    """Flattened JSON JWS, as an ACME client sends it."""
    compact = sign_es256(key, protected, payload)
    h, p, s = compact.split(".")
    return {"protected": h, "payload": p, "signature": s}
