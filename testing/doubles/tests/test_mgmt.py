"""The management-service double through Debian's Python gRPC client."""
import hashlib
import time
import unittest

import grpc
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

import harness

SUITE = None


def setUpModule():
    global SUITE
    SUITE = harness.Suite(only="mgmt")


def tearDownModule():
    SUITE.close()


def stubs():
    from corvane import corvane_pb2, corvane_pb2_grpc
    return corvane_pb2, corvane_pb2_grpc


def csr_pem(key, cn="device-1"):
    csr = x509.CertificateSigningRequestBuilder().subject_name(
        x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])).sign(key, hashes.SHA256())
    return csr.public_bytes(serialization.Encoding.PEM).decode()


def key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


class Client:
    """A Corvane client over TLS, with or without a client certificate."""

    def __init__(self, key=None, cert_pem=None):
        pb, pb_grpc = stubs()
        with open(SUITE.info["mgmt"]["root"], "rb") as f:
            root = f.read()
        creds = grpc.ssl_channel_credentials(
            root_certificates=root, private_key=key_pem(key) if key else None,
            certificate_chain=cert_pem.encode() if cert_pem else None)
        self.channel = grpc.secure_channel(SUITE.info["mgmt"]["address"], creds,
                                           options=[("grpc.primary_user_agent",
                                                     "klev-agent-plugin/1.2.3")])
        self.stub = pb_grpc.CorvaneStub(self.channel)
        self.pb = pb

    def call(self, method, request, **kw):
        md = [("x-booted-at", "2026-01-02T03:04:05Z"), ("x-host-booted-at", "2026-01-01T00:00:00Z")]
        return getattr(self.stub, method)(request, metadata=md, timeout=kw.get("timeout", 10))

    def close(self):
        self.channel.close()


def login(client, key, token=None, **fields):
    pb = client.pb
    req = pb.LoginRequest(token=token if token is not None else SUITE.control("mint_token")["token"],
                          pem_certificate_request=csr_pem(key, fields.pop("cn", "device-1")),
                          **fields)
    return client.call("Login", req)


class ManagementTest(unittest.TestCase):
    def setUp(self):
        SUITE.control("clear_faults", server="mgmt")
        SUITE.control("clear_records", server="mgmt")

    def test_token_login_then_mutual_tls_configuration_with_etags(self):
        key = ec.generate_private_key(ec.SECP256R1())
        anon = Client()
        pb = anon.pb
        root = anon.call("GetRootCertificate",
                         pb.GetRootCertificateRequest(fingerprint=SUITE.info["mgmt"]["fingerprint"]))
        der = x509.load_pem_x509_certificate(root.pem_certificate.encode()).public_bytes(
            serialization.Encoding.DER)
        self.assertEqual(hashlib.sha256(der).hexdigest(), SUITE.info["mgmt"]["fingerprint"])

        reg = pb.Registration(permanent_identifier="urn:ek:sha256:abc")
        resp = login(anon, key, token=SUITE.info["mgmt"]["token"], registration=reg)
        leaf = x509.load_pem_x509_certificate(resp.pem_certificate.encode())
        self.assertEqual(leaf.public_key().public_numbers(), key.public_key().public_numbers())
        self.assertGreater(leaf.not_valid_after.timestamp() - time.time(), 60)
        chain = x509.load_pem_x509_certificate(resp.pem_certificate_chain.encode())
        self.assertEqual(leaf.issuer, chain.subject)
        with self.assertRaises(grpc.RpcError) as e:
            anon.call("GetConfiguration", pb.GetConfigurationRequest())
        self.assertEqual(e.exception.code(), grpc.StatusCode.UNAUTHENTICATED)
        anon.close()

        etag1 = SUITE.control("set_configuration", configuration={
            "hostId": "host-1", "agent": {"id": "agent-1", "provisioner": "acme"}})["etag"]
        mtls = Client(key, resp.pem_certificate + resp.pem_certificate_chain)
        cfg = mtls.call("GetConfiguration", pb.GetConfigurationRequest())
        self.assertEqual((cfg.host_id, cfg.agent.id, cfg.etag), ("host-1", "agent-1", etag1))
        etag2 = SUITE.control("set_configuration", configuration={"hostId": "host-1"})["etag"]
        self.assertNotEqual(etag1, etag2)
        self.assertEqual(mtls.call("GetConfiguration", pb.GetConfigurationRequest()).etag, etag2)
        mtls.call("PushStatus", pb.PushStatusRequest(host_id="host-1"))
        SUITE.control("set_device_data", device_data={"attestedAt": "2026-01-01T00:00:00Z"})
        self.assertEqual(mtls.call("GetDeviceData", pb.GetDeviceDataRequest()).attested_at.seconds,
                         1767225600)

        # Renewal: an empty token over mutual TLS, same subject.
        renewed = login(mtls, key, token="")
        self.assertNotEqual(renewed.pem_certificate, resp.pem_certificate)
        with self.assertRaises(grpc.RpcError) as e:
            login(mtls, key, token="", cn="another-device")
        self.assertEqual(e.exception.code(), grpc.StatusCode.PERMISSION_DENIED)
        SUITE.control("fault", server="mgmt", name="refuse_renewal", value=True, count=0)
        with self.assertRaises(grpc.RpcError) as e:
            login(mtls, key, token="")
        self.assertEqual(e.exception.code(), grpc.StatusCode.PERMISSION_DENIED)
        mtls.close()

        recs = SUITE.control("records", server="mgmt")["records"]["mgmt"]
        self.assertEqual(recs[0]["method"], "GetRootCertificate")
        self.assertIn("klev-agent-plugin/1.2.3", recs[0]["user_agent"])
        self.assertEqual(recs[0]["x_booted_at"], "2026-01-02T03:04:05Z")
        self.assertEqual(recs[0]["x_host_booted_at"], "2026-01-01T00:00:00Z")
        self.assertNotIn("client_certificate", recs[0])
        cfg_rec = [r for r in recs if r["method"] == "GetConfiguration" and r["status"] == "OK"]
        self.assertEqual(cfg_rec[0]["client_certificate"]["fingerprint"],
                         hashlib.sha256(leaf.public_bytes(serialization.Encoding.DER)).hexdigest())
        login_rec = [r for r in recs if r["method"] == "Login"][0]
        self.assertEqual(login_rec["request"]["registration"]["permanent_identifier"],
                         "urn:ek:sha256:abc")

    def test_refused_logins(self):
        key = ec.generate_private_key(ec.SECP256R1())
        c = Client()
        pb = c.pb
        token = SUITE.control("mint_token")["token"]
        login(c, key, token=token)
        expired = SUITE.control("mint_token", ttl=-120)["token"]
        other = SUITE.control("mint_token", audience="https://127.0.0.1:1/abc")["token"]
        forged = token[:-4] + ("AAAA" if not token.endswith("AAAA") else "BBBB")
        cases = [("reused", token, None, grpc.StatusCode.NOT_FOUND),
                 ("expired", expired, None, grpc.StatusCode.NOT_FOUND),
                 ("other audience", other, None, grpc.StatusCode.NOT_FOUND),
                 ("bad signature", forged, None, grpc.StatusCode.NOT_FOUND),
                 ("not a token", "garbage", None, grpc.StatusCode.NOT_FOUND),
                 ("registration without token", "", pb.Registration(permanent_identifier="x"),
                  grpc.StatusCode.NOT_FOUND),
                 ("renewal without client certificate", "", None,
                  grpc.StatusCode.UNAUTHENTICATED)]
        for name, tok, reg, code in cases:
            with self.subTest(name):
                with self.assertRaises(grpc.RpcError) as e:
                    kw = {"registration": reg} if reg else {}
                    login(c, key, token=tok, **kw)
                self.assertEqual(e.exception.code(), code)
        with self.assertRaises(grpc.RpcError) as e:
            login(c, key, certificate_duration={"seconds": 60})
        self.assertEqual(e.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
        resp = login(c, key, certificate_duration={"seconds": 3600})
        leaf = x509.load_pem_x509_certificate(resp.pem_certificate.encode())
        self.assertAlmostEqual((leaf.not_valid_after - leaf.not_valid_before).total_seconds(),
                               3630, delta=5)
        c.close()

    def test_faults(self):
        key = ec.generate_private_key(ec.SECP256R1())
        c = Client()
        pb = c.pb
        fp = SUITE.info["mgmt"]["fingerprint"]

        SUITE.control("fault", server="mgmt", name="call:GetRootCertificate",
                      value={"code": "UNAVAILABLE"}, count=2)
        for _ in range(2):
            with self.assertRaises(grpc.RpcError) as e:
                c.call("GetRootCertificate", pb.GetRootCertificateRequest(fingerprint=fp))
            self.assertEqual(e.exception.code(), grpc.StatusCode.UNAVAILABLE)
        c.call("GetRootCertificate", pb.GetRootCertificateRequest(fingerprint=fp))

        def blocks(mode):
            SUITE.control("fault", server="mgmt", name="root_answer", value=mode, count=0)
            pem = c.call("GetRootCertificate", pb.GetRootCertificateRequest(fingerprint=fp))
            return pem.pem_certificate.count("BEGIN CERTIFICATE"), pem.pem_certificate
        n, text = blocks("headered")
        self.assertEqual(n, 2)
        self.assertIn("Comment:", text.split("END CERTIFICATE")[0])
        n, text = blocks("foreign")
        first = x509.load_pem_x509_certificate(text.split("-----END CERTIFICATE-----")[0].encode()
                                               + b"-----END CERTIFICATE-----\n")
        self.assertNotEqual(hashlib.sha256(first.public_bytes(serialization.Encoding.DER))
                            .hexdigest(), fp)
        self.assertEqual(blocks("none")[0], 0)
        SUITE.control("clear_faults", server="mgmt", name="root_answer")

        for name, check in [
                ("two_certificates", lambda r: r.pem_certificate.count("BEGIN CERTIFICATE") == 2),
                ("empty_chain", lambda r: r.pem_certificate_chain == ""),
                ("short_certificates", lambda r: (lambda l: 110 < (
                    l.not_valid_after.timestamp() - time.time()) < 130)(
                    x509.load_pem_x509_certificate(r.pem_certificate.encode())))]:
            with self.subTest(name):
                SUITE.control("fault", server="mgmt", name=name, value=True, count=0)
                self.assertTrue(check(login(c, key)))
                SUITE.control("clear_faults", server="mgmt", name=name)

        SUITE.control("fault", server="mgmt", name="call:PushHealth",
                      value={"delay": 1.5, "code": "DEADLINE_EXCEEDED"})
        start = time.monotonic()
        with self.assertRaises(grpc.RpcError) as e:
            c.call("PushHealth", pb.PushHealthRequest(host_id="h"), timeout=1)
        self.assertEqual(e.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
        self.assertLess(time.monotonic() - start, 1.4)
        # The server still finishes the delayed call and records it; wait for
        # that here so the record does not land in the next test's records.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not any(
                r["method"] == "PushHealth" for r in
                SUITE.control("records", server="mgmt")["records"]["mgmt"]):
            time.sleep(0.05)
        c.close()

    def test_stop_restart_and_closed_connections(self):
        c = Client()
        pb = c.pb
        req = pb.GetRootCertificateRequest(fingerprint=SUITE.info["mgmt"]["fingerprint"])
        c.call("GetRootCertificate", req)
        SUITE.control("close_connections", server="mgmt")
        time.sleep(0.2)
        # The channel reconnects after its connection was closed.
        for _ in range(20):
            try:
                c.call("GetRootCertificate", req, timeout=2)
                break
            except grpc.RpcError:
                time.sleep(0.1)
        else:
            self.fail("no reconnection after the connections were closed")
        self.assertFalse(SUITE.control("stop", server="mgmt")["running"])
        with self.assertRaises(grpc.RpcError) as e:
            c.call("GetRootCertificate", req, timeout=1)
        self.assertIn(e.exception.code(), (grpc.StatusCode.UNAVAILABLE,
                                           grpc.StatusCode.DEADLINE_EXCEEDED))
        self.assertTrue(SUITE.control("restart", server="mgmt")["running"])
        self.assertEqual(SUITE.control("info")["mgmt"]["address"], SUITE.info["mgmt"]["address"])
        c.close()
        c = Client()
        c.call("GetRootCertificate", req)
        c.close()


if __name__ == "__main__":
    unittest.main()
