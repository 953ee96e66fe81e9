"""ACME device attestation: the "tpm" verifier against tampered statements,
and whole orders over HTTPS with an attestation made on swtpm."""
import datetime
import hashlib
import http.client
import json
import os
import ssl
import sys
import tempfile
import unittest
import urllib.parse

import cbor2
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import Prehashed, decode_dss_signature

import attca_client
import harness
import jose
import pki
import tpmpeer
import tpmverify
import tpmwire as tw

sys.path.insert(0, os.path.join(harness.DOUBLES, "..", "attestation-ca"))

IDENT = "urn:ek:sha256:dGVzdC1pZGVudGlmaWVy"
KEY_AUTH = b"token-1.thumbprint-1"
ATTRS = tw.ATTR_FIXED_TPM | tw.ATTR_FIXED_PARENT | tw.ATTR_SENSITIVE_DATA_ORIGIN | tw.ATTR_SIGN


class SoftAK:
    """A software stand-in for an AK with a certificate from a test root."""

    def __init__(self, directory, key, identifier=IDENT, root=None):
        self.root = root or pki.Authority(directory, "soft-ak-root-%d" % id(self), "Soft AK Root")
        self.key = key
        sans = [x509.UniformResourceIdentifier(identifier)] if identifier else None
        self.cert = pki.issue(pki.name("AK"), key.public_key(), self.root.cert, self.root.key,
                              sans=sans)

    def sign(self, alg, data):
        if alg == -7:
            r, s = decode_dss_signature(self.key.sign(data, ec.ECDSA(hashes.SHA256())))
            return tw.encode_signature(tw.ALG_ECDSA, tw.ALG_SHA256,
                                       (r.to_bytes(32, "big"), s.to_bytes(32, "big")))
        if alg == -37:
            sig = self.key.sign(data, padding.PSS(padding.MGF1(hashes.SHA256()), 32),
                                hashes.SHA256())
            return tw.encode_signature(tw.ALG_RSAPSS, tw.ALG_SHA256, sig)
        h = hashes.SHA1() if alg == -65535 else hashes.SHA256()
        return tw.encode_signature(tw.ALG_RSASSA, tw.ALG_SHA1 if alg == -65535 else tw.ALG_SHA256,
                                   self.key.sign(data, padding.PKCS1v15(), h))


def statement(ak, sig_alg, key_public, key_auth=KEY_AUTH, **override):
    pub = tw.encode_public(key_public, ATTRS)
    info = tw.encode_certify(hashlib.sha256(key_auth).digest(), tw.Public(pub).name())
    st = {"ver": "2.0", "alg": sig_alg, "x5c": [pki.cert_der(ak.cert)],
          "sig": ak.sign(sig_alg, info),
          "certInfo": info, "pubArea": pub}
    st.update(override)
    return {"fmt": "tpm", "attStmt": st}


class VerifierTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="klev-verifier-")
        cls.rsa_ak = SoftAK(cls.dir, rsa.generate_private_key(65537, 2048))
        cls.ec_ak = SoftAK(cls.dir, ec.generate_private_key(ec.SECP256R1()), root=cls.rsa_ak.root)
        cls.key = ec.generate_private_key(ec.SECP256R1()).public_key()

    def verify(self, obj, key_auth=KEY_AUTH, ident=IDENT):
        return tpmverify.verify(cbor2.dumps(obj), key_auth, ident, [self.rsa_ak.root.cert])

    def test_honest_statements_of_every_algorithm(self):
        for alg, ak in ((-65535, self.rsa_ak), (-257, self.rsa_ak), (-37, self.rsa_ak),
                        (-7, self.ec_ak)):
            with self.subTest(alg=alg):
                pub = self.verify(statement(ak, alg, self.key))
                self.assertEqual(pub.spki(), pki.spki(self.key))

    def test_tampered_statements_are_refused_with_their_reason(self):
        ak, key = self.rsa_ak, self.key
        other_key = ec.generate_private_key(ec.SECP256R1()).public_key()
        foreign = SoftAK(self.dir, rsa.generate_private_key(65537, 2048))
        unnamed = SoftAK(self.dir, ak.key, identifier=None, root=ak.root)
        honest = statement(ak, -257, key)["attStmt"]
        bad_magic = tw.encode_certify(hashlib.sha256(KEY_AUTH).digest(),
                                      tw.Public(honest["pubArea"]).name(), magic=0x12345678)
        not_certify = tw.encode_certify(hashlib.sha256(KEY_AUTH).digest(),
                                        tw.Public(honest["pubArea"]).name(), kind=0x801A)
        exportable = tw.encode_public(key, ATTRS & ~tw.ATTR_FIXED_TPM)
        exportable_info = tw.encode_certify(hashlib.sha256(KEY_AUTH).digest(),
                                            tw.Public(exportable).name())
        cases = [
            ("wrong extraData", statement(ak, -257, key, key_auth=b"other.auth"), "extraData"),
            ("another key's pubArea",
             statement(ak, -257, key, pubArea=tw.encode_public(other_key, ATTRS)),
             "names another key"),
            ("AK chain of another root", statement(foreign, -257, key), "not trusted"),
            ("AK certificate without the identifier", statement(unnamed, -257, key),
             "does not name the identifier"),
            ("alg against the signature", statement(ak, -257, key, alg=-65535), "does not agree"),
            ("ECDSA alg over an RSA signature", statement(ak, -257, key, alg=-7),
             "does not agree"),
            ("signature of another key",
             statement(ak, -257, key, sig=foreign.sign(-257, honest["certInfo"])),
             "not the AK's signature"),
            ("certInfo not from a TPM", statement(ak, -257, key, certInfo=bad_magic,
                                                  sig=ak.sign(-257, bad_magic)),
             "not produced by a TPM"),
            ("certInfo not a certification", statement(ak, -257, key, certInfo=not_certify,
                                                       sig=ak.sign(-257, not_certify)),
             "not a certification"),
            ("exportable key", statement(ak, -257, key, pubArea=exportable,
                                         certInfo=exportable_info,
                                         sig=ak.sign(-257, exportable_info)),
             "not bound to the TPM"),
            ("unknown alg", statement(ak, -257, key, alg=-8), "not supported"),
            ("missing x5c", statement(ak, -257, key, x5c=[]), "x5c"),
            ("wrong ver", statement(ak, -257, key, ver="1.2"), "ver"),
            ("other format", {"fmt": "packed", "attStmt": honest}, "format"),
        ]
        for name, obj, reason in cases:
            with self.subTest(name):
                with self.assertRaises(tpmverify.AttestationError) as e:
                    self.verify(obj)
                self.assertIn(reason, str(e.exception))
        with self.assertRaises(tpmverify.AttestationError) as e:
            self.verify(statement(ak, -257, key), ident="urn:ek:sha256:other")
        self.assertIn("does not name the identifier", str(e.exception))
        with self.assertRaises(tpmverify.AttestationError):
            tpmverify.verify(b"\xff\x00garbage", KEY_AUTH, IDENT, [ak.root.cert])


class Client:
    """A small ACME client (RFC 8555) with an ES256 account."""

    def __init__(self, ca_url, root, prov="acme"):
        u = urllib.parse.urlsplit(ca_url)
        self.host, self.port = u.hostname, u.port
        self.ctx = ssl.create_default_context(cafile=root)
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.jwk = jose.public_jwk(self.key.public_key())
        self.thumbprint = jose.thumbprint(self.jwk)
        self.dir = json.loads(self.request("GET", "%s/acme/%s/directory" % (ca_url, prov))[2])
        self.nonce = None
        self.kid = None

    def request(self, method, url, body=None, ctype="application/jose+json"):
        conn = http.client.HTTPSConnection(self.host, self.port, context=self.ctx, timeout=10)
        try:
            conn.request(method, urllib.parse.urlsplit(url).path,
                         json.dumps(body).encode() if body is not None else None,
                         {"Content-Type": ctype} if body is not None else {})
            r = conn.getresponse()
            data = r.read()
            if r.getheader("Replay-Nonce"):
                self.nonce = r.getheader("Replay-Nonce")
            return r.status, r, data
        finally:
            conn.close()

    def post(self, url, payload, nonce=None, sign_url=None, use_jwk=False):
        if self.nonce is None:
            self.request("HEAD", self.dir["newNonce"])
        protected = {"nonce": nonce or self.nonce, "url": sign_url or url}
        if use_jwk or self.kid is None:
            protected["jwk"] = self.jwk
        else:
            protected["kid"] = self.kid
        self.nonce = None
        raw = b"" if payload is None else json.dumps(payload).encode()
        status, r, data = self.request("POST", url, jose.flattened_es256(self.key, protected, raw))
        body = json.loads(data) if r.getheader("Content-Type", "").endswith("json") else data
        return status, r, body

    def new_account(self, contact):
        status, r, body = self.post(self.dir["newAccount"],
                                    {"contact": contact, "termsOfServiceAgreed": True},
                                    use_jwk=True)
        assert status == 201, body
        self.kid = r.getheader("Location")
        return body


class OrderTest(unittest.TestCase):
    """Orders against the whole suite with an attestation made on swtpm."""

    @classmethod
    def setUpClass(cls):
        cls.tpm = tpmpeer.SoftwareTPM()
        cls.suite = harness.Suite(only="ca,attca", ek_roots=cls.tpm.ek_roots)
        cls.ek, ek_key, ek_cert = cls.tpm.ek()
        cls.ak, params = cls.tpm.ak()
        cls.ak_chain, cls.ident = attca_client.certify_ak(
            cls.suite.info["attca"], cls.tpm, cls.ek, ek_key, ek_cert, cls.ak, params)
        cls.key, cls.pub_area, cls.key_public = cls.tpm.key()

    @classmethod
    def tearDownClass(cls):
        cls.tpm.flush(cls.ek, cls.ak, cls.key)
        cls.suite.close()
        cls.tpm.close()

    def setUp(self):
        self.suite.control("clear_faults", server="ca")
        self.acme = Client(self.suite.info["ca"]["url"], self.suite.info["ca"]["root"])

    def order(self, ident=None):
        status, r, body = self.acme.post(self.acme.dir["newOrder"], {"identifiers": [
            {"type": "permanent-identifier", "value": ident or self.ident}]})
        self.assertEqual(status, 201, body)
        order_url = r.getheader("Location")
        _, _, authz = self.acme.post(body["authorizations"][0], None)
        chall = authz["challenges"][0]
        self.assertEqual(chall["type"], "device-attest-01")
        return order_url, body, chall

    def att_obj(self, token):
        key_auth = (token + "." + self.acme.thumbprint).encode()
        info, sig = self.tpm.certify(self.key, self.ak, hashlib.sha256(key_auth).digest())
        obj = {"fmt": "tpm", "attStmt": {"ver": "2.0", "alg": -257, "x5c": self.ak_chain,
                                         "sig": sig, "certInfo": info, "pubArea": self.pub_area}}
        return jose.b64url(cbor2.dumps(obj))

    def csr(self, sign=None, public=None, extra_sans=()):
        sans = [x509.OtherName(pki.PERMANENT_IDENTIFIER, pki.der_utf8_seq(self.ident))]
        sans += list(extra_sans)
        return tpmpeer.csr_signed_by(sign or (lambda d: self.tpm.sign_ecdsa(self.key, d)),
                                     public or self.key_public, self.ident, sans)

    def test_order_with_swtpm_attestation_completes(self):
        account = self.acme.new_account(["mailto:ops@example.com"])
        self.assertEqual(account["status"], "valid")
        order_url, order, chall = self.order()
        status, _, body = self.acme.post(chall["url"], {"attObj": self.att_obj(chall["token"])})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["status"], "valid")
        status, r, body = self.acme.post(order["finalize"],
                                         {"csr": jose.b64url(self.csr())})
        self.assertEqual((status, body["status"]), (200, "processing"), body)
        self.assertEqual(r.getheader("Retry-After"), "1")
        status, _, body = self.acme.post(order_url, None)
        self.assertEqual(body["status"], "valid")
        status, r, pem = self.acme.post(body["certificate"], None)
        self.assertEqual(status, 200)
        chain = pki.load_pem_certs(pem)
        self.assertEqual(len(chain), 2)
        self.assertEqual(pki.spki(chain[0].public_key()), pki.spki(self.key_public))
        self.assertIn(("permanent-identifier", self.ident), pki.sans_of(chain[0]))
        with open(self.suite.info["ca"]["root"]) as f:
            pki.verify_chain(chain, pki.load_pem_certs(f.read()))
        links = [v for k, v in r.getheaders() if k == "Link" and 'rel="alternate"' in v]
        self.assertEqual(len(links), 1)
        alt_url = links[0].split("<")[1].split(">")[0]
        _, _, alt = self.acme.post(alt_url, None)
        self.assertEqual(len(pki.load_pem_certs(alt)), 3)
        accounts = self.suite.control("records", server="ca", kind="acme_accounts")["records"]
        self.assertEqual(accounts[-1]["contact"], ["mailto:ops@example.com"])

    def test_pending_fault_holds_the_order(self):
        self.suite.control("fault", server="ca", name="acme_pending",
                           value={"expires_in": 30}, count=0)
        self.acme.new_account([])
        order_url, order, chall = self.order()
        expires = datetime.datetime.fromisoformat(order["expires"].replace("Z", "+00:00"))
        left = expires - pki.now()
        self.assertTrue(datetime.timedelta(seconds=20) < left <= datetime.timedelta(seconds=30))
        status, _, body = self.acme.post(chall["url"], {"attObj": self.att_obj(chall["token"])})
        self.assertEqual((status, body["status"]), (200, "processing"), body)
        for _ in range(2):
            _, _, body = self.acme.post(order_url, None)
            self.assertEqual(body["status"], "pending")
            _, _, authz = self.acme.post(order["authorizations"][0], None)
            self.assertEqual(authz["status"], "pending")
        records = self.suite.control("records", server="ca", kind="acme_challenges")["records"]
        self.assertEqual(records[-1]["reason"], "held pending")
        self.suite.control("clear_faults", server="ca")
        order_url, order, chall = self.order()
        status, _, body = self.acme.post(chall["url"], {"attObj": self.att_obj(chall["token"])})
        self.assertEqual(body["status"], "valid")

    def test_acme_validity_setting(self):
        for bad in ([1], [5, 5], ["a", 1], 7):
            with self.assertRaises(RuntimeError):
                self.suite.control("ca_settings", acme_validity=bad)
        self.suite.control("ca_settings", acme_validity=[-7200, -3600])
        try:
            self.acme.new_account([])
            order_url, order, chall = self.order()
            self.acme.post(chall["url"], {"attObj": self.att_obj(chall["token"])})
            status, _, body = self.acme.post(order["finalize"], {"csr": jose.b64url(self.csr())})
            self.assertEqual(status, 200, body)
            _, _, body = self.acme.post(order_url, None)
            _, _, pem = self.acme.post(body["certificate"], None)
            leaf = pki.load_pem_certs(pem)[0]
            left = leaf.not_valid_after - pki.now().replace(tzinfo=None)
            self.assertLess(left.total_seconds(), -3500, "issued already expired")
        finally:
            self.suite.control("ca_settings", acme_validity=None)

    def test_refusals_along_an_order(self):
        self.acme.new_account([])
        # The challenge answered with an attestation for another token.
        _, _, chall = self.order()
        status, _, body = self.acme.post(chall["url"], {"attObj": self.att_obj("other-token")})
        self.assertEqual(status, 400)
        self.assertEqual(body["type"], "urn:ietf:params:acme:error:badAttestationStatement")
        self.assertIn("extraData", body["detail"])
        # An order for another identifier than the AK certificate names.
        _, _, chall = self.order(ident="urn:ek:sha256:b3RoZXI=")
        status, _, body = self.acme.post(chall["url"], {"attObj": self.att_obj(chall["token"])})
        self.assertIn("does not name the identifier", body["detail"])
        # Finalize with another key, or with more identifiers, than attested.
        _, order, chall = self.order()
        self.assertEqual(self.acme.post(chall["url"], {"attObj": self.att_obj(
            chall["token"])})[0], 200)
        other = ec.generate_private_key(ec.SECP256R1())
        wrong_key = self.csr(sign=lambda d: other.sign(d, ec.ECDSA(Prehashed(hashes.SHA256()))),
                             public=other.public_key())
        status, _, body = self.acme.post(order["finalize"], {"csr": jose.b64url(wrong_key)})
        self.assertEqual((status, body["type"]), (400, "urn:ietf:params:acme:error:badCSR"))
        self.assertIn("not the attested key", body["detail"])
        more = self.csr(extra_sans=[x509.DNSName("extra.example")])
        status, _, body = self.acme.post(order["finalize"], {"csr": jose.b64url(more)})
        self.assertIn("identifiers differ", body["detail"])
        # Two identifiers in one order.
        status, _, body = self.acme.post(self.acme.dir["newOrder"], {"identifiers": [
            {"type": "permanent-identifier", "value": "a"}, {"type": "dns", "value": "b"}]})
        self.assertEqual(body["type"], "urn:ietf:params:acme:error:rejectedIdentifier")

    def test_jws_checks_and_faults(self):
        self.acme.new_account([])
        url = self.acme.dir["newOrder"]
        payload = {"identifiers": [{"type": "permanent-identifier", "value": self.ident}]}
        self.acme.request("HEAD", self.acme.dir["newNonce"])
        used = self.acme.nonce
        self.assertEqual(self.acme.post(url, payload, nonce=used)[0], 201)
        status, _, body = self.acme.post(url, payload, nonce=used)
        self.assertEqual(body["type"], "urn:ietf:params:acme:error:badNonce")
        status, _, body = self.acme.post(url, payload, sign_url=url + "x")
        self.assertEqual(status, 401)
        status, _, body = self.acme.post(url, payload, use_jwk=True)
        self.assertEqual(status, 400)
        stranger = Client(self.suite.info["ca"]["url"], self.suite.info["ca"]["root"])
        stranger.kid = self.acme.kid
        status, _, body = stranger.post(url, payload)
        self.assertEqual(status, 401)

        self.suite.control("fault", server="ca", name="acme_bad_nonce")
        status, _, body = self.acme.post(url, payload)
        self.assertEqual(body["type"], "urn:ietf:params:acme:error:badNonce")
        self.assertEqual(self.acme.post(url, payload)[0], 201)

        self.suite.control("fault", server="ca", name="acme_device_not_found")
        status, _, body = self.acme.post(url, payload)
        self.assertEqual(status, 403)
        self.assertEqual(body["subproblems"][0]["type"], "urn:kestrilon:acme:error:device:notFound")


if __name__ == "__main__":
    unittest.main()
