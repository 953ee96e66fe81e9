"""The CA double's REST API through curl, openssl and ssh-keygen."""
import base64
import hashlib
import hmac
import json
import os
import subprocess
import tempfile
import time
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.x509.oid import NameOID

import harness
import jose
import pki

SUITE = None
WORK = None


def setUpModule():
    global SUITE, WORK
    SUITE = harness.Suite(only="ca")
    WORK = tempfile.mkdtemp(prefix="klev-ca-test-", dir=SUITE.dir)


def tearDownModule():
    SUITE.close()


def ca():
    return SUITE.info["ca"]


def curl(method, path, body=None, cert=None, key=None, headers=(), insecure=False):
    """(status, headers text, body bytes) of one request made by curl."""
    out = os.path.join(WORK, "body")
    argv = ["curl", "-sS", "-X", method, "-o", out, "-D", "-", "--max-time", "10"]
    argv += ["-k"] if insecure else ["--cacert", ca()["root"]]
    if cert:
        argv += ["--cert", cert, "--key", key]
    for h in headers:
        argv += ["-H", h]
    if body is not None:
        argv += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
    r = subprocess.run(argv + [ca()["url"] + path], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        return None, r.stderr, b""
    with open(out, "rb") as f:
        data = f.read()
    status = int(r.stdout.split("\r\n")[0].split()[1])
    return status, r.stdout, data


def make_csr(key, cn, sans=()):
    b = x509.CertificateSigningRequestBuilder().subject_name(
        x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName(pki.host_sans(sans)), critical=False)
    return b.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM).decode()


def jwk_key():
    with open(ca()["jwk_key"], "rb") as f:
        return serialization.load_pem_private_key(f.read(), None)


def jwk_token(sub, sans, aud=None, **over):
    t = int(time.time())
    claims = {"iss": "jwk", "sub": sub, "sans": sans, "iat": t, "nbf": t, "exp": t + 300,
              "aud": aud or ca()["url"] + "/1.0/sign#jwk/jwk"}
    claims.update(over)
    return jose.sign_es256(jwk_key(), {"typ": "JWT", "kid": ca()["jwk_kid"]}, claims)


def x5c_token(chain, key, sub, aud_path="/1.0/sign", claims=None, iss="x5c"):
    t = int(time.time())
    c = {"iss": iss, "sub": sub, "iat": t, "nbf": t, "exp": t + 300,
         "aud": ca()["url"] + aud_path + "#x5c/" + iss}
    c.update(claims or {})
    x5c = [base64.b64encode(pki.cert_der(x)).decode() for x in chain]
    return jose.sign_es256(key, {"typ": "JWT", "kid": "k", "x5c": x5c}, c)


def write(name, data):
    p = os.path.join(WORK, name)
    with open(p, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    return p


def sign_with_jwk(cn="svc.example", sans=("svc.example", "10.0.0.1")):
    key = ec.generate_private_key(ec.SECP256R1())
    status, _, body = curl("POST", "/sign", {"csr": make_csr(key, cn, sans),
                                             "ott": jwk_token(cn, list(sans))})
    assert status == 201, body
    return key, json.loads(body)


class CATest(unittest.TestCase):
    def setUp(self):
        SUITE.control("clear_faults", server="ca")

    def test_root_by_fingerprint_without_verification(self):
        fp = ca()["fingerprint"]
        status, _, body = curl("GET", "/root/" + fp.upper(), insecure=True)
        self.assertEqual(status, 200)
        root = x509.load_pem_x509_certificate(json.loads(body)["ca"].encode())
        self.assertEqual(pki.fingerprint(root), fp)
        status, headers, body = curl("GET", "/root/" + "0" * 64, headers=["X-Request-Id: r-42"])
        self.assertEqual(status, 404)
        self.assertEqual(json.loads(body)["status"], 404)
        self.assertIn("X-Request-Id: r-42", headers)

    def test_sign_with_jwk_token_verifies_with_openssl(self):
        key, resp = sign_with_jwk()
        self.assertEqual(len(resp["certChain"]), 2)
        self.assertEqual(resp["crt"], resp["certChain"][0])
        leaf = write("leaf.pem", resp["crt"])
        inter = write("inter.pem", resp["ca"])
        r = subprocess.run(["openssl", "verify", "-CAfile", ca()["root"], "-untrusted", inter,
                            leaf], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        cert = x509.load_pem_x509_certificate(resp["crt"].encode())
        self.assertEqual(sorted(v for _, v in pki.sans_of(cert)), ["10.0.0.1", "svc.example"])

    def test_sign_with_x5c_token_honours_times_and_records_template_data(self):
        key, first = sign_with_jwk("agent-1", ["agent-1"])
        chain = [x509.load_pem_x509_certificate(c.encode()) for c in first["certChain"]]
        new = ec.generate_private_key(ec.SECP256R1())
        na = "2030-01-02T03:04:05Z"
        body = {"csr": make_csr(new, "ep-1", ["ep-1.example"]),
                "ott": x5c_token(chain, key, "ep-1", claims={"sans": ["ep-1.example"]}),
                "notBefore": "-5m", "notAfter": na,
                "templateData": {"endpointId": "e1", "kind": 1}}
        status, _, data = curl("POST", "/sign", body)
        self.assertEqual(status, 201, data)
        cert = x509.load_pem_x509_certificate(json.loads(data)["crt"].encode())
        self.assertEqual(cert.not_valid_after.isoformat(), "2030-01-02T03:04:05")
        self.assertAlmostEqual(time.time() - cert.not_valid_before.replace(
            tzinfo=__import__("datetime").timezone.utc).timestamp(), 300, delta=30)
        recs = [r for r in SUITE.control("records", server="ca", kind="ca")["records"]
                if r["path"] == "/sign" and r.get("provisioner") == "x5c"]
        self.assertEqual(recs[-1]["templateData"], {"endpointId": "e1", "kind": 1})
        # The body as sent, and the connection as the double saw it.
        self.assertEqual(recs[-1]["body"], json.dumps(body))
        tls = recs[-1]["tls"]
        self.assertIn(tls["version"], ("TLSv1.2", "TLSv1.3"))
        self.assertTrue(tls["cipher"])
        with open(ca()["root"]) as f:
            self.assertNotEqual(tls["server_certificate"], pki.fingerprint(
                x509.load_pem_x509_certificate(f.read().encode())))
        self.assertRegex(tls["server_certificate"], "^[0-9a-f]{64}$")

    def test_refused_tokens(self):
        key, first = sign_with_jwk("agent-2", ["agent-2"])
        chain = [x509.load_pem_x509_certificate(c.encode()) for c in first["certChain"]]
        foreign = ec.generate_private_key(ec.SECP256R1())
        foreign_cert = pki.issue(pki.name("x"), foreign.public_key(), None, foreign)
        new = ec.generate_private_key(ec.SECP256R1())
        csr = make_csr(new, "ep-2", ["ep-2.example"])
        used = jwk_token("ep-2", ["ep-2.example"])
        self.assertEqual(curl("POST", "/sign", {"csr": csr, "ott": used})[0], 201)
        cases = [
            ("reused token", used),
            ("subject differs", jwk_token("ep-3", ["ep-2.example"])),
            ("sans differ", jwk_token("ep-2", ["other.example"])),
            ("audience differs", jwk_token("ep-2", ["ep-2.example"], aud="https://x/1.0/sign")),
            ("expired", jwk_token("ep-2", ["ep-2.example"], exp=int(time.time()) - 600)),
            ("x5c of another root", x5c_token([foreign_cert], foreign, "ep-2",
                                              claims={"sans": ["ep-2.example"]})),
            ("x5c signed by another key", x5c_token(chain, foreign, "ep-2",
                                                    claims={"sans": ["ep-2.example"]})),
            ("iss no X5C provisioner", x5c_token(chain, key, "ep-2", iss="jwk",
                                                 claims={"sans": ["ep-2.example"]})),
            ("x5c audience of SSH", x5c_token(chain, key, "ep-2", aud_path="/1.0/ssh/sign",
                                              claims={"sans": ["ep-2.example"]})),
            ("no token", ""),
        ]
        for name, ott in cases:
            with self.subTest(name):
                status, _, body = curl("POST", "/sign", {"csr": csr, "ott": ott})
                self.assertEqual(status, 401, body)
        status, _, body = curl("POST", "/sign", {"csr": "not a pem", "ott": used})
        self.assertEqual((status, json.loads(body)["message"]), (400, "error decoding csr"))

    def test_registered_token(self):
        new = ec.generate_private_key(ec.SECP256R1())
        SUITE.control("register_token", token="aws-identity-doc", provisioner="aws",
                      sub="i-123", sans=["i-123.internal"])
        body = {"csr": make_csr(new, "i-123", ["i-123.internal"]), "ott": "aws-identity-doc"}
        self.assertEqual(curl("POST", "/sign", body)[0], 201)
        self.assertEqual(curl("POST", "/sign", body)[0], 401)

    def test_aws_identity_token(self):
        aws_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        aws_cert = pki.issue(pki.name("aws-test"), aws_key.public_key(), None, aws_key)
        SUITE.control("ca_settings", aws_roots=pki.cert_pem(aws_cert).decode())
        self.addCleanup(SUITE.control, "ca_settings", aws_roots="")
        doc = json.dumps({"instanceId": "i-0aws", "accountId": "1"}).encode()
        doc_sig = aws_key.sign(doc, padding.PKCS1v15(), hashes.SHA256())

        def token(sub="i-0aws", name="aws", sig=doc_sig, hmac_key=None, document=doc):
            t = int(time.time())
            claims = {"iss": "ec2.amazonaws.com", "sub": sub, "iat": t, "nbf": t, "exp": t + 300,
                      "aud": [ca()["url"] + "/1.0/sign#aws/" + name],
                      "amazon": {"document": base64.b64encode(document).decode(),
                                 "signature": base64.b64encode(sig).decode()}}
            h = jose.b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
            p = jose.b64url(json.dumps(claims).encode())
            mac = hmac.new(hmac_key or sig, (h + "." + p).encode(), hashlib.sha256).digest()
            return h + "." + p + "." + jose.b64url(mac)

        new = ec.generate_private_key(ec.SECP256R1())
        csr = make_csr(new, "i-0aws")
        self.assertEqual(curl("POST", "/sign", {"csr": csr, "ott": token()})[0], 201)
        other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        cases = [
            ("document signed by another key",
             token(sig=other.sign(doc, padding.PKCS1v15(), hashes.SHA256()))),
            ("HMAC with another key", token(hmac_key=b"x" * 32)),
            ("altered document", token(document=doc + b" ")),
            ("no AWS provisioner in the audience", token(name="gcp")),
            ("subject differs", token(sub="i-other")),
        ]
        for name, ott in cases:
            with self.subTest(name):
                status, _, body = curl("POST", "/sign", {"csr": csr, "ott": ott})
                self.assertEqual(status, 401, body)

    def test_renew_needs_client_certificate(self):
        key, resp = sign_with_jwk("renew.example", ["renew.example"])
        crt = write("renew.crt", resp["crt"] + resp["ca"])
        kp = write("renew.key", key.private_bytes(serialization.Encoding.PEM,
                                                   serialization.PrivateFormat.PKCS8,
                                                   serialization.NoEncryption()))
        status, _, body = curl("POST", "/renew", cert=crt, key=kp)
        self.assertEqual(status, 201, body)
        new = x509.load_pem_x509_certificate(json.loads(body)["crt"].encode())
        old = x509.load_pem_x509_certificate(resp["crt"].encode())
        self.assertEqual(new.subject, old.subject)
        self.assertEqual(pki.sans_of(new), pki.sans_of(old))
        self.assertEqual(pki.spki(new.public_key()), pki.spki(key.public_key()))
        self.assertNotEqual(new.serial_number, old.serial_number)
        status, _, body = curl("POST", "/renew")
        self.assertEqual((status, json.loads(body)["status"]), (401, 401))

    def test_ssh_sign(self):
        _, first = sign_with_jwk("agent-ssh", ["agent-ssh"])
        key = ec.generate_private_key(ec.SECP256R1())
        _, first = self._sign_own(key, "agent-ssh")
        chain = [x509.load_pem_x509_certificate(c.encode()) for c in first["certChain"]]
        user = ed25519.Ed25519PrivateKey.generate().public_key()
        wire = user.public_bytes(serialization.Encoding.OpenSSH,
                                 serialization.PublicFormat.OpenSSH).split()[1].decode()
        for cert_type, principals in (("user", ["alice", "ops"]), ("host", ["h1.example"])):
            with self.subTest(cert_type):
                opts = {"certType": cert_type, "keyID": "kid-1", "principals": principals}
                ott = x5c_token(chain, key, "kid-1", aud_path="/1.0/ssh/sign",
                                claims={"klev": {"ssh": opts}})
                status, _, body = curl("POST", "/ssh/sign", dict(opts, publicKey=wire, ott=ott,
                                                                 validBefore="1h"))
                self.assertEqual(status, 201, body)
                p = write("c-cert.pub", "ssh-ed25519-cert-v01@openssh.com " +
                          json.loads(body)["crt"] + "\n")
                r = subprocess.run(["ssh-keygen", "-L", "-f", p], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("Type: ssh-ed25519-cert-v01@openssh.com %s certificate" % cert_type,
                              r.stdout)
                self.assertIn('Key ID: "kid-1"', r.stdout)
                for p_ in principals:
                    self.assertIn(p_, r.stdout)
                ott2 = x5c_token(chain, key, "kid-1", aud_path="/1.0/ssh/sign",
                                 claims={"klev": {"ssh": dict(opts, keyID="other")}})
                status, _, _ = curl("POST", "/ssh/sign", dict(opts, publicKey=wire, ott=ott2))
                self.assertEqual(status, 401)
                ott3 = x5c_token(chain, key, "kid-1", aud_path="/1.0/sign",
                                 claims={"klev": {"ssh": opts}})
                status, _, body = curl("POST", "/ssh/sign", dict(opts, publicKey=wire, ott=ott3))
                self.assertEqual(status, 201, body)
                # Key id and principals left out of the request: the token's.
                ott4 = x5c_token(chain, key, "kid-1", claims={"klev": {"ssh": opts}})
                status, _, body = curl("POST", "/ssh/sign", {"certType": cert_type,
                                                             "publicKey": wire, "ott": ott4})
                self.assertEqual(status, 201, body)
                p = write("c4-cert.pub", "ssh-ed25519-cert-v01@openssh.com " +
                          json.loads(body)["crt"] + "\n")
                r = subprocess.run(["ssh-keygen", "-L", "-f", p], capture_output=True, text=True)
                self.assertIn('Key ID: "kid-1"', r.stdout)
                for p_ in principals:
                    self.assertIn(p_, r.stdout)

    def _sign_own(self, key, cn):
        status, _, body = curl("POST", "/sign", {"csr": make_csr(key, cn, [cn]),
                                                 "ott": jwk_token(cn, [cn])})
        self.assertEqual(status, 201, body)
        return key, json.loads(body)

    def test_provisioners_by_cursor(self):
        names, cursor, pages = [], "", 0
        while True:
            status, _, body = curl("GET", "/provisioners" + ("?cursor=" + cursor if cursor else ""))
            self.assertEqual(status, 200)
            page = json.loads(body)
            self.assertLessEqual(len(page["provisioners"]), 2)
            names += [(p["type"], p["name"]) for p in page["provisioners"]]
            pages += 1
            cursor = page["nextCursor"]
            if not cursor:
                break
        self.assertEqual(pages, 3)
        self.assertEqual([t for t, _ in names], ["X5C", "JWK", "ACME", "AWS", "GCP", "Azure"])

    def test_faults(self):
        fp = ca()["fingerprint"]
        SUITE.control("fault", server="ca", name="path:/root/" + fp, value={"status": 503}, count=2)
        self.assertEqual(curl("GET", "/root/" + fp)[0], 503)
        self.assertEqual(curl("GET", "/root/" + fp)[0], 503)
        self.assertEqual(curl("GET", "/root/" + fp)[0], 200)

        SUITE.control("fault", server="ca", name="path:/sign", value={"html": True, "status": 502})
        status, headers, body = curl("POST", "/sign", {})
        self.assertEqual(status, 502)
        self.assertIn(b"<html>", body)

        SUITE.control("fault", server="ca", name="path:/sign", value={"huge": 3 << 20})
        status, headers, body = curl("POST", "/sign", {})
        self.assertEqual((status, len(body)), (200, 3 << 20))
        SUITE.control("fault", server="ca", name="path:/sign", value={"body": "not json"})
        self.assertEqual(curl("POST", "/sign", {})[::2], (200, b"not json"))
        SUITE.control("fault", server="ca", name="path:/sign",
                      value={"body": '{"status":400}', "status": 400})
        self.assertEqual(curl("POST", "/sign", {})[::2], (400, b'{"status":400}'))
        with self.assertRaises(RuntimeError):
            SUITE.control("fault", server="ca", name="path:/sign", value={"huge": 2 << 30})

        SUITE.control("fault", server="ca", name="no_cert_chain", value=True, count=0)
        self.assertNotIn("certChain", sign_with_jwk()[1])
        SUITE.control("clear_faults", server="ca", name="no_cert_chain")

        SUITE.control("fault", server="ca", name="root_other", value=True, count=0)
        _, _, body = curl("GET", "/root/" + fp)
        got = x509.load_pem_x509_certificate(json.loads(body)["ca"].encode())
        self.assertNotEqual(pki.fingerprint(got), fp)
        SUITE.control("clear_faults", server="ca", name="root_other")

        SUITE.control("fault", server="ca", name="wrong_host", value=True, count=0)
        status, err, _ = curl("GET", "/root/" + fp)
        self.assertIsNone(status)
        self.assertIn("127.0.0.1", err)
        SUITE.control("clear_faults", server="ca", name="wrong_host")

        SUITE.control("fault", server="ca", name="path:/provisioners", value={"reset": True})
        status, err, _ = curl("GET", "/provisioners")
        self.assertIsNone(status)

        SUITE.control("fault", server="ca", name="path:/provisioners", value={"delay": 1})
        start = time.monotonic()
        self.assertEqual(curl("GET", "/provisioners")[0], 200)
        self.assertGreaterEqual(time.monotonic() - start, 1)

        SUITE.control("stop", server="ca")
        self.assertIsNone(curl("GET", "/provisioners")[0])
        SUITE.control("restart", server="ca")
        self.assertEqual(curl("GET", "/provisioners")[0], 200)


if __name__ == "__main__":
    unittest.main()
