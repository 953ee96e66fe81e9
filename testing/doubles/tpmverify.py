"""The "tpm" attestation-statement verifier of the "device-attest-01"
challenge: an attestation object proves that the key of `pubArea` lives in
the TPM whose AK certificate names the order's identifier, and that it was
certified for this challenge's key authorization."""
import hashlib

import cbor2
from cryptography import x509
from cryptography.exceptions import InvalidSignature

import pki
import tpmwire as tw

# COSE algorithm -> the TPM signature scheme and hash that must carry it.
COSE_ALGS = {
    -65535: (tw.ALG_RSASSA, tw.ALG_SHA1),
    -257: (tw.ALG_RSASSA, tw.ALG_SHA256),
    -37: (tw.ALG_RSAPSS, tw.ALG_SHA256),
    -7: (tw.ALG_ECDSA, tw.ALG_SHA256),
}


class AttestationError(ValueError):
    """Why an attestation statement is refused."""


def verify(att_obj, key_authorization, identifier, roots):
    """Checks an attestation object (CBOR bytes); returns the attested key's
    decoded public area. Raises AttestationError with the reason."""
    try:
        obj = cbor2.loads(att_obj)
    except Exception as e:  # cbor2 raises several kinds on malformed input
        raise AttestationError("attestation object is not CBOR: %s" % e)
    if not isinstance(obj, dict) or obj.get("fmt") != "tpm":
        raise AttestationError("attestation format is not tpm")
    st = obj.get("attStmt")
    if not isinstance(st, dict):
        raise AttestationError("attStmt is missing")
    if st.get("ver") != "2.0":
        raise AttestationError("ver is not 2.0")
    for member, kind in (("x5c", list), ("sig", bytes), ("certInfo", bytes), ("pubArea", bytes),
                         ("alg", int)):
        if not isinstance(st.get(member), kind) or isinstance(st.get(member), bool):
            raise AttestationError("%s is missing or of the wrong type" % member)
    if not st["x5c"] or not all(isinstance(c, bytes) for c in st["x5c"]):
        raise AttestationError("x5c holds no certificates")
    try:
        chain = [x509.load_der_x509_certificate(c) for c in st["x5c"]]
    except ValueError as e:
        raise AttestationError("x5c certificate does not parse: %s" % e)
    try:
        pki.verify_chain(chain, roots)
    except pki.PKIError as e:
        raise AttestationError("AK certificate chain is not trusted: %s" % e)
    uris = [v for k, v in pki.sans_of(chain[0]) if k == "uri"]
    if identifier not in uris:
        raise AttestationError("AK certificate does not name the identifier %s" % identifier)

    try:
        pub = tw.Public(st["pubArea"])
    except tw.WireError as e:
        raise AttestationError("pubArea does not decode: %s" % e)
    try:
        info = tw.Attest(st["certInfo"])
    except tw.WireError as e:
        raise AttestationError("certInfo does not decode: %s" % e)
    if info.magic != tw.GENERATED_VALUE:
        raise AttestationError("certInfo was not produced by a TPM")
    if info.type != tw.ST_ATTEST_CERTIFY:
        raise AttestationError("certInfo is not a certification (type 0x%x)" % info.type)
    if info.extra_data != hashlib.sha256(key_authorization).digest():
        raise AttestationError("certInfo extraData is not the digest of the key authorization")
    try:
        name = pub.name()
    except tw.WireError as e:
        raise AttestationError("pubArea name: %s" % e)
    if info.name != name:
        raise AttestationError("certInfo names another key than pubArea")
    if not pub.has(tw.ATTR_FIXED_TPM | tw.ATTR_SENSITIVE_DATA_ORIGIN):
        raise AttestationError("attested key is not bound to the TPM")

    if st["alg"] not in COSE_ALGS:
        raise AttestationError("alg %d is not supported" % st["alg"])
    try:
        sig = tw.Signature(st["sig"])
    except tw.WireError as e:
        raise AttestationError("sig does not decode: %s" % e)
    if (sig.alg, sig.hash) != COSE_ALGS[st["alg"]]:
        raise AttestationError("alg %d does not agree with the signature" % st["alg"])
    try:
        sig.verify(chain[0].public_key(), st["certInfo"])
    except (InvalidSignature, tw.WireError):
        raise AttestationError("sig is not the AK's signature over certInfo")
    return pub
