"""An attestation-CA client for tests: certifies a swtpm AK by credential
activation and returns its chain."""
import base64
import hashlib
import http.client
import json
import ssl
import urllib.parse

from cryptography.hazmat.primitives import serialization


def _post(info, path, body):
    url = urllib.parse.urlsplit(info["url"])
    ctx = ssl.create_default_context(cafile=info["root"])
    conn = http.client.HTTPSConnection(url.hostname, url.port, context=ctx, timeout=10)
    try:
        conn.request("POST", url.path + path, json.dumps(body).encode())
        r = conn.getresponse()
        data = r.read()
        if r.status != 200:
            raise RuntimeError("POST %s: %d %s" % (path, r.status, data))
        return json.loads(data)
    finally:
        conn.close()


def certify_ak(info, tpm, ek, ek_key, ek_cert, ak, params):
    """(chain as DER list, EK URI)."""
    spki = ek_key.public_bytes(serialization.Encoding.DER,
                               serialization.PublicFormat.SubjectPublicKeyInfo)
    b64 = lambda b: base64.b64encode(b).decode()  # noqa: E731
    resp = _post(info, "/attest", {"tpmInfo": {"version": 2}, "ek": b64(spki),
                                   "ekCerts": [b64(ek_cert)],
                                   "params": {k: b64(v) for k, v in params.items()}})
    secret = tpm.activate(ak, ek, base64.b64decode(resp["credential"]),
                          base64.b64decode(resp["secret"]))
    chain = _post(info, "/secret", {"secret": b64(secret)})["chain"]
    return ([base64.b64decode(c) for c in chain],
            "urn:ek:sha256:" + b64(hashlib.sha256(spki).digest()))
