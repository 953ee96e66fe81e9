"""The reload-service double (EndpointReloader) on a UNIX socket: it makes
software keys and requests for the endpoints a test described, and records
what the agent stores and reloads."""
import concurrent.futures
import os
import threading

import grpc
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from google.protobuf import json_format

import common
import pki


class Reloader:
    def __init__(self, directory, ipc_pb, ipc_grpc, admin_pb):
        self.ipc_pb, self.admin_pb = ipc_pb, admin_pb
        self.socket_path = os.path.join(directory, "reloader.sock")
        self.records = common.Records()
        self.faults = common.Faults()
        self._mu = threading.Lock()
        self._endpoints = {}
        self._keys = {}
        self._health = {}
        self._ipc_grpc = ipc_grpc
        self._server = None
        self.start()

    def start(self):
        if self._server is not None:
            return
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)
        self._server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=8))
        self._ipc_grpc.add_EndpointReloaderServicer_to_server(_Servicer(self), self._server)
        self._server.add_insecure_port("unix:" + self.socket_path)
        self._server.start()
        os.chmod(self.socket_path, 0o600)

    def stop(self):
        if self._server is not None:
            self._server.stop(0).wait(5)
            self._server = None

    @property
    def running(self):
        return self._server is not None

    def describe(self, endpoint_id, common_name, sans=(), key_type="EC"):
        if not isinstance(endpoint_id, str) or not endpoint_id:
            raise ValueError("endpoint_id must be a non-empty text")
        if not isinstance(common_name, str) or not common_name:
            raise ValueError("common_name must be a non-empty text")
        if not isinstance(sans, (list, tuple)) or not all(isinstance(s, str) for s in sans):
            raise ValueError("sans must be a list of texts")
        if key_type not in ("EC", "RSA"):
            raise ValueError("key_type must be EC or RSA")
        with self._mu:
            self._endpoints[endpoint_id] = {"common_name": common_name, "sans": list(sans),
                                            "key_type": key_type}

    def set_health(self, endpoint_id, reports):
        r = self.admin_pb.EndpointHealthReportsResponse()
        json_format.ParseDict(reports, r)
        with self._mu:
            self._health[endpoint_id] = r

    def make_request(self, endpoint_id):
        with self._mu:
            ep = self._endpoints.get(endpoint_id)
        if ep is None:
            return None
        key = (rsa.generate_private_key(65537, 2048) if ep["key_type"] == "RSA"
               else pki.new_key())
        b = x509.CertificateSigningRequestBuilder().subject_name(
            x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, ep["common_name"])]))
        if ep["sans"]:
            b = b.add_extension(x509.SubjectAlternativeName(pki.host_sans(ep["sans"])),
                                critical=False)
        from cryptography.hazmat.primitives import hashes
        csr = b.sign(key, hashes.SHA256())
        with self._mu:
            self._keys[endpoint_id] = key
        return csr.public_bytes(serialization.Encoding.DER)

    def key_matches(self, endpoint_id, leaf_der):
        with self._mu:
            key = self._keys.get(endpoint_id)
        if key is None:
            return False
        try:
            leaf = x509.load_der_x509_certificate(leaf_der)
        except ValueError:
            return False
        return pki.spki(leaf.public_key()) == pki.spki(key.public_key())

    def health(self, endpoint_id):
        with self._mu:
            r = self._health.get(endpoint_id)
        out = self.admin_pb.EndpointHealthReportsResponse()
        if r is not None:
            out.CopyFrom(r)
        return out


class _Servicer:
    def __init__(self, r):
        self.r = r

    def _begin(self, name, request, context):
        entry = {"method": name,
                 "request": json_format.MessageToDict(request, preserving_proto_field_name=True)}
        fault = self.r.faults.take("call:" + name)
        if isinstance(fault, dict) and fault.get("code"):
            entry["status"] = fault["code"]
            self.r.records.add("reloader", entry)
            context.abort(grpc.StatusCode[fault["code"]], fault.get("message", "injected fault"))
        return entry

    def Reload(self, request, context):
        self.r.records.add("reloader", self._begin("Reload", request, context))
        return self.r.ipc_pb.ReloadResponse()

    def Check(self, request, context):
        self.r.records.add("reloader", self._begin("Check", request, context))
        return self.r.health(request.id)

    def CreateCertificateRequest(self, request, context):
        entry = self._begin("CreateCertificateRequest", request, context)
        csr = self.r.make_request(request.endpoint_id)
        entry["status"] = "OK" if csr else "NOT_FOUND"
        self.r.records.add("reloader", entry)
        if csr is None:
            context.abort(grpc.StatusCode.NOT_FOUND, "endpoint %s not described" %
                          request.endpoint_id)
        return self.r.ipc_pb.CreateCertificateRequestResponse(csr=csr)

    def StoreCertificate(self, request, context):
        entry = self._begin("StoreCertificate", request, context)
        entry["key_matches"] = bool(request.certificate_chain) and self.r.key_matches(
            request.endpoint_id, request.certificate_chain[0])
        self.r.records.add("reloader", entry)
        return self.r.ipc_pb.StoreCertificateResponse()

    def ReloadWorkload(self, request, context):
        self.r.records.add("reloader", self._begin("ReloadWorkload", request, context))
        return self.r.ipc_pb.ReloadWorkloadResponse()
