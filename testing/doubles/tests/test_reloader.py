"""The reload-service double through a Python gRPC client on its socket."""
import unittest

import grpc
from cryptography import x509

import harness
import pki

SUITE = None


def setUpModule():
    global SUITE
    SUITE = harness.Suite(only="reloader")


def tearDownModule():
    SUITE.close()


class ReloaderTest(unittest.TestCase):
    def setUp(self):
        from corvane import ipc_pb2, ipc_pb2_grpc
        self.pb = ipc_pb2
        self.channel = grpc.insecure_channel("unix:" + SUITE.info["reloader"]["socket"])
        self.stub = ipc_pb2_grpc.EndpointReloaderStub(self.channel)
        SUITE.control("clear_faults", server="reloader")
        SUITE.control("clear_records", server="reloader")

    def tearDown(self):
        self.channel.close()

    def test_request_store_and_reload_are_recorded(self):
        SUITE.control("describe_endpoint", endpoint_id="ep-1", common_name="svc.example",
                      sans=["svc.example", "10.1.2.3"], key_type="RSA")
        resp = self.stub.CreateCertificateRequest(
            self.pb.CreateCertificateRequestRequest(kms_uri="softkms:", endpoint_id="ep-1"),
            timeout=30)
        csr = x509.load_der_x509_csr(resp.csr)
        self.assertTrue(csr.is_signature_valid)
        self.assertEqual(pki.common_name(csr), "svc.example")
        self.assertEqual(sorted(v for _, v in pki.sans_of(csr)), ["10.1.2.3", "svc.example"])
        self.assertEqual(csr.public_key().key_size, 2048)

        ca = pki.Authority(SUITE.dir, "reloader-test-ca", "Reloader Test CA")
        leaf = pki.issue(csr.subject, csr.public_key(), ca.cert, ca.key)
        other = pki.issue(csr.subject, pki.new_key().public_key(), ca.cert, ca.key)
        for cert in (leaf, other):
            self.stub.StoreCertificate(self.pb.StoreCertificateRequest(
                endpoint_id="ep-1", certificate_chain=[pki.cert_der(cert)],
                root=pki.cert_der(ca.cert), keyName="k1"), timeout=10)
        self.stub.Reload(self.pb.RequestByEndpointID(id="ep-1"), timeout=10)
        SUITE.control("set_health", endpoint_id="ep-1",
                      reports={"healths": [{"endpoint": {"id": "ep-1", "status": "OK"}}]})
        health = self.stub.Check(self.pb.RequestByEndpointID(id="ep-1"), timeout=10)
        self.assertEqual(health.healths[0].endpoint.id, "ep-1")

        recs = SUITE.control("records", server="reloader")["records"]["reloader"]
        self.assertEqual([r["method"] for r in recs],
                         ["CreateCertificateRequest", "StoreCertificate", "StoreCertificate",
                          "Reload", "Check"])
        self.assertEqual([r["key_matches"] for r in recs if r["method"] == "StoreCertificate"],
                         [True, False])
        self.assertEqual(recs[1]["request"]["keyName"], "k1")

    def test_unknown_endpoint_and_status_faults(self):
        with self.assertRaises(grpc.RpcError) as e:
            self.stub.CreateCertificateRequest(
                self.pb.CreateCertificateRequestRequest(endpoint_id="nope"), timeout=10)
        self.assertEqual(e.exception.code(), grpc.StatusCode.NOT_FOUND)
        SUITE.control("fault", server="reloader", name="call:Reload",
                      value={"code": "UNAVAILABLE"}, count=1)
        with self.assertRaises(grpc.RpcError) as e:
            self.stub.Reload(self.pb.RequestByEndpointID(id="ep-1"), timeout=10)
        self.assertEqual(e.exception.code(), grpc.StatusCode.UNAVAILABLE)
        self.stub.Reload(self.pb.RequestByEndpointID(id="ep-1"), timeout=10)


if __name__ == "__main__":
    unittest.main()
