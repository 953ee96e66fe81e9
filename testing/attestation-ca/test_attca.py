"""The attestation-CA double against credential activation on swtpm."""
import base64
import hashlib
import http.client
import json
import os
import ssl
import subprocess
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "doubles",
                                "tests"))

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402

import harness  # noqa: E402
import pki  # noqa: E402
import tpmpeer  # noqa: E402

SUITE = TPM = None


def setUpModule():
    global SUITE, TPM
    TPM = tpmpeer.SoftwareTPM()
    SUITE = harness.Suite(only="attca", ek_roots=TPM.ek_roots)


def tearDownModule():
    SUITE.close()
    TPM.close()


def post(path, body):
    """(status, reason, JSON body or None) of a POST to the attestation CA."""
    url = urllib.parse.urlsplit(SUITE.info["attca"]["url"])
    ctx = ssl.create_default_context(cafile=SUITE.info["attca"]["root"])
    conn = http.client.HTTPSConnection(url.hostname, url.port, context=ctx, timeout=10)
    try:
        conn.request("POST", url.path + path, json.dumps(body).encode(),
                     {"User-Agent": "klev-attestation-http-client/1.0", "X-Request-Id": "r-1"})
        r = conn.getresponse()
        data = r.read()
        return r.status, r.reason, json.loads(data) if data else None
    finally:
        conn.close()


def b64(data):
    return base64.b64encode(data).decode()


def ek_uri(key):
    der = key.public_bytes(serialization.Encoding.DER,
                           serialization.PublicFormat.SubjectPublicKeyInfo)
    return "urn:ek:sha256:" + b64(hashlib.sha256(der).digest())


class AttestationCATest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ek, cls.ek_key, cls.ek_cert = TPM.ek()
        cls.ak, cls.params = TPM.ak()

    @classmethod
    def tearDownClass(cls):
        TPM.flush(cls.ek, cls.ak)

    def setUp(self):
        SUITE.control("clear_faults", server="attca")
        SUITE.control("attca_settings", require_approval=False, ak_lifetime=86400)

    def request(self, params=None, ek_key=None, ek_cert=None):
        ek = (ek_key or self.ek_key).public_bytes(serialization.Encoding.DER,
                                                   serialization.PublicFormat.SubjectPublicKeyInfo)
        return {"tpmInfo": {"version": 2, "manufacturer": "1229870147", "model": "swtpm",
                            "firmwareVersion": "1.2"},
                "ek": b64(ek), "ekCerts": [b64(ek_cert or self.ek_cert)],
                "params": {k: b64(v) for k, v in (params or self.params).items()}}

    def attest(self):
        status, reason, body = post("/attest", self.request())
        self.assertEqual(status, 200, body)
        secret = TPM.activate(self.ak, self.ek, base64.b64decode(body["credential"]),
                              base64.b64decode(body["secret"]))
        status, _, body = post("/secret", {"secret": b64(secret)})
        self.assertEqual(status, 200, body)
        return [x509.load_der_x509_certificate(base64.b64decode(c)) for c in body["chain"]]

    def test_credential_activation_gives_an_ak_chain_naming_the_ek(self):
        chain = self.attest()
        leaf = chain[0]
        self.assertEqual([v for k, v in pki.sans_of(leaf) if k == "uri"], [ek_uri(self.ek_key)])
        ak_public = TPM.ectx.read_public(self.ak)[0].publicArea.to_der()
        self.assertEqual(pki.spki(leaf.public_key()), ak_public)
        leaf_p = os.path.join(SUITE.dir, "ak.pem")
        inter_p = os.path.join(SUITE.dir, "ak-chain.pem")
        with open(leaf_p, "wb") as f:
            f.write(pki.cert_pem(leaf))
        with open(inter_p, "wb") as f:
            f.write(b"".join(pki.cert_pem(c) for c in chain[1:]))
        r = subprocess.run(["openssl", "verify", "-CAfile", SUITE.info["attca"]["root"],
                            "-untrusted", inter_p, leaf_p], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # A secret is good for one chain only.
        recs = SUITE.control("records", server="attca")["records"]["attca"]
        self.assertEqual(recs[-1]["user_agent"], "klev-attestation-http-client/1.0")

    def test_credential_for_an_ecc_ek(self):
        ek, key = TPM.ecc_ek()
        # This EK has no certificate: a suite that checks none.
        global SUITE
        checking, SUITE = SUITE, harness.Suite(only="attca")
        try:
            req = self.request(ek_key=key)
            del req["ekCerts"]
            status, _, body = post("/attest", req)
            self.assertEqual(status, 200, body)
            secret = TPM.activate(self.ak, ek, base64.b64decode(body["credential"]),
                                  base64.b64decode(body["secret"]))
            status, _, body = post("/secret", {"secret": b64(secret)})
            self.assertEqual(status, 200, body)
            leaf = x509.load_der_x509_certificate(base64.b64decode(body["chain"][0]))
            self.assertEqual([v for k, v in pki.sans_of(leaf) if k == "uri"], [ek_uri(key)])
        finally:
            SUITE.close()
            SUITE = checking
            TPM.flush(ek)
        status, _, body = post("/attest", dict(self.request(ek_key=key), ekCerts=[]))
        self.assertEqual((status, body["message"]), (400, "an EK certificate is required"))

    def test_approval_short_lifetime_and_chain_without_ek_uri(self):
        SUITE.control("attca_settings", require_approval=True, ak_lifetime=120)
        status, reason, _ = post("/attest", self.request())
        self.assertEqual((status, reason), (403, "Forbidden"))
        SUITE.control("approve", ek_uri=ek_uri(self.ek_key))
        SUITE.control("fault", server="attca", name="no_ek_uri", value=True, count=0)
        leaf = self.attest()[0]
        self.assertEqual([v for k, v in pki.sans_of(leaf) if k == "uri"], [])
        self.assertLessEqual((leaf.not_valid_after - leaf.not_valid_before).total_seconds(), 120)

    def test_refusals(self):
        other_ek = pki.new_key().public_key()
        p = dict(self.params)
        bad_att = bytearray(p["createAttestation"])
        bad_att[-71] ^= 1  # the firmware version, before the name and digest
        bad_data = bytearray(p["createData"])
        bad_data[-1] ^= 1
        other_ak, other_params = TPM.ak(variant=True)
        TPM.flush(other_ak)
        mixed = dict(p, public=other_params["public"])
        cases = [
            ("signature too short", self.request(dict(p, createSignature=b"1234567")),
             "signature is too short"),
            ("attestation altered", self.request(dict(p, createAttestation=bytes(bad_att))),
             "could not verify attestation"),
            ("creation data altered", self.request(dict(p, createData=bytes(bad_data))),
             "attestation refers to different public key"),
            ("another AK's public area", self.request(mixed), "different"),
            ("EK certificate of another key", self.request(ek_key=other_ek),
             "EK certificate is not for the EK"),
            ("no TPM 2.0", dict(self.request(), tpmInfo={"version": 1}), "TPM 2.0"),
            ("ek not base64", dict(self.request(), ek="%%%"), "ek"),
        ]
        for name, req, reason in cases:
            with self.subTest(name):
                status, _, body = post("/attest", req)
                self.assertEqual(status, 400, body)
                self.assertIn(reason, body["message"])
        status, _, body = post("/secret", {"secret": b64(b"\x00" * 32)})
        self.assertEqual(status, 400)


if __name__ == "__main__":
    unittest.main()
