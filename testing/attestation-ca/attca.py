"""The attestation-CA double: certifies a TPM's attestation key by credential
activation.

POST <base>/attest takes the EK (with its certificate) and the AK's
attestation parameters, checks them and answers a credential that only the
TPM holding both keys can activate; POST <base>/secret takes the activated
secret and answers the AK's certificate chain, whose leaf names the EK URI.
"""
import base64
import datetime
import hashlib
import json
import os
import secrets
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "doubles"))

from cryptography import x509  # noqa: E402
from cryptography.exceptions import InvalidSignature  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402

import common  # noqa: E402
import pki  # noqa: E402
import tpmwire as tw  # noqa: E402

BASE_PATH = "/1.0"
DEFAULT_AK_LIFETIME = 24 * 3600
PENDING_TTL = 300
MAX_PENDING = 1000


def ek_uri(ek):
    der = ek.public_bytes(serialization.Encoding.DER,
                          serialization.PublicFormat.SubjectPublicKeyInfo)
    return "urn:ek:sha256:" + base64.b64encode(hashlib.sha256(der).digest()).decode()


class Refused(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def check_ak(params):
    """The checks on a TPM 2.0 AK's attestation parameters; returns the
    decoded public area. Raises Refused(400) with the reason."""
    def refuse(msg):
        raise Refused(400, msg)
    public, create_data = params["public"], params["createData"]
    create_att, create_sig = params["createAttestation"], params["createSignature"]
    if len(create_sig) < 8:
        refuse("signature is too short to be valid: only %d bytes" % len(create_sig))
    try:
        pub = tw.Public(public)
    except tw.WireError as e:
        refuse("DecodePublic() failed: %s" % e)
    try:
        att = tw.Attest(create_att)
    except tw.WireError as e:
        refuse("DecodeAttestationData() failed: %s" % e)
    if att.type != tw.ST_ATTEST_CREATION:
        refuse("attestation does not apply to creation data, got tag %x" % att.type)
    if pub.type != tw.ALG_RSA:
        refuse("public key of alg 0x%x not supported" % pub.type)
    if len(pub.modulus) * 8 < 2048:
        refuse("attestation key too small: must be at least 2048 bits but was %d bits"
               % (len(pub.modulus) * 8))
    try:
        if tw.digest(pub.name_alg, create_data) != att.creation_hash:
            refuse("attestation refers to different public key")
    except tw.WireError as e:
        refuse("HashConstructor() failed: %s" % e)
    if att.magic != tw.GENERATED_VALUE:
        refuse("creation attestation was not produced by a TPM")
    if not pub.has(tw.ATTR_FIXED_TPM):
        refuse("AK is exportable")
    if not pub.has(tw.ATTR_RESTRICTED | tw.ATTR_FIXED_PARENT | tw.ATTR_SENSITIVE_DATA_ORIGIN):
        refuse("provided key is not limited to attestation")
    if att.name != pub.name():
        refuse("creation attestation refers to a different key")
    if pub.scheme == tw.ALG_NULL or pub.scheme_hash not in tw.HASHES:
        refuse("AK has no signing scheme with a usable hash")
    try:
        sig = tw.Signature(create_sig)
    except tw.WireError as e:
        refuse("DecodeSignature() failed: %s" % e)
    if sig.alg != tw.ALG_RSASSA or sig.hash != pub.scheme_hash:
        refuse("could not verify attestation: signature scheme is not the AK's")
    try:
        sig.verify(pub.public_key(), create_att)
    except (InvalidSignature, tw.WireError) as e:
        refuse("could not verify attestation: %s" % (e or "signature does not verify"))
    return pub


def _b64(value, member, required=True):
    if value is None and not required:
        return b""
    if not isinstance(value, str):
        raise Refused(400, "%s must be a base64 text" % member)
    try:
        return base64.b64decode(value, validate=True)
    except ValueError:
        raise Refused(400, "%s is not base64" % member)


class AttestationCA(common.HTTPSService):
    """Thread-safe: requests and control calls may run at once."""

    def __init__(self, directory, ek_roots_file=None):
        super().__init__()
        self.dir = directory
        self.root = pki.Authority(directory, "attca-root", "Klev Test Attestation CA Root")
        self.intermediate = pki.Authority(directory, "attca-intermediate",
                                          "Klev Test Attestation CA", parent=self.root,
                                          path_len=0)
        self.server_cert, self.server_key = self.root.leaf(
            directory, "attca-server", "127.0.0.1", ["127.0.0.1", "localhost"])
        self._ctx = common.server_tls_context(self.server_cert, self.server_key)
        self.fingerprint = pki.fingerprint(self.root.cert)
        self.ek_roots = []
        if ek_roots_file:
            with open(ek_roots_file, "rb") as f:
                self.ek_roots = pki.load_pem_certs(f.read())
            if not self.ek_roots:
                raise ValueError("no certificates in %s" % ek_roots_file)
        self.records = common.Records()
        self.faults = common.Faults()
        self.require_approval = False
        self.ak_lifetime = DEFAULT_AK_LIFETIME
        self._approved = set()
        self._pending = {}
        self._mu = threading.Lock()

    @property
    def url(self):
        return "https://127.0.0.1:%d%s" % (self.port, BASE_PATH)

    def tls_context(self):
        return self._ctx

    def approve(self, uri):
        with self._mu:
            self._approved.add(uri)

    def settings(self, require_approval=None, ak_lifetime=None):
        if require_approval is not None:
            self.require_approval = bool(require_approval)
        if ak_lifetime is not None:
            if not isinstance(ak_lifetime, int) or not 1 <= ak_lifetime <= 366 * 86400:
                raise ValueError("ak_lifetime must be from 1 second to a year")
            self.ak_lifetime = ak_lifetime

    def attest(self, req):
        if not isinstance(req, dict):
            raise Refused(400, "request is not an object")
        info = req.get("tpmInfo")
        if not isinstance(info, dict) or info.get("version") != 2:
            raise Refused(400, "only TPM 2.0 is supported")
        try:
            ek = serialization.load_der_public_key(_b64(req.get("ek"), "ek"))
        except ValueError:
            raise Refused(400, "ek is not a public key")
        uri = ek_uri(ek)
        certs = req.get("ekCerts") or []
        if not isinstance(certs, list):
            raise Refused(400, "ekCerts must be a list")
        if self.ek_roots:
            if not certs:
                raise Refused(400, "an EK certificate is required")
            try:
                ek_cert = x509.load_der_x509_certificate(_b64(certs[0], "ekCerts"))
            except ValueError:
                raise Refused(400, "EK certificate does not parse")
            if pki.spki(ek_cert.public_key()) != pki.spki(ek):
                raise Refused(400, "EK certificate is not for the EK")
            try:
                pki.verify_chain([ek_cert], self.ek_roots)
            except pki.PKIError as e:
                raise Refused(400, "EK certificate is not trusted: %s" % e)
        if self.require_approval:
            with self._mu:
                if uri not in self._approved:
                    raise Refused(403, "device %s is not approved" % uri)
        p = req.get("params")
        if not isinstance(p, dict):
            raise Refused(400, "params are missing")
        if p.get("useTCSDActivationFormat"):
            raise Refused(400, "TPM 1.2 activation is not supported")
        params = {k: _b64(p.get(k), k) for k in ("public", "createData", "createAttestation",
                                                 "createSignature")}
        ak = check_ak(params)
        secret = secrets.token_bytes(32)
        target = ek
        if self.faults.take("other_ek"):
            # A credential that only another TPM could activate.
            target = rsa.generate_private_key(public_exponent=65537, key_size=2048).public_key()
        credential, enc_secret = tw.make_credential(target, ak.name(), secret)
        with self._mu:
            now = time.time()
            for k in [k for k, v in self._pending.items() if v["expires"] < now]:
                del self._pending[k]
            if len(self._pending) >= MAX_PENDING:
                self._pending.pop(next(iter(self._pending)))
            self._pending[hashlib.sha256(secret).digest()] = {
                "ek_uri": uri, "ak": ak, "expires": now + PENDING_TTL}
        return uri, {"credential": base64.b64encode(credential).decode(),
                     "secret": base64.b64encode(enc_secret).decode()}

    def secret(self, req):
        if not isinstance(req, dict):
            raise Refused(400, "request is not an object")
        secret = _b64(req.get("secret"), "secret")
        with self._mu:
            pending = self._pending.pop(hashlib.sha256(secret).digest(), None)
        if pending is None or pending["expires"] < time.time():
            raise Refused(400, "secret does not match a pending attestation")
        uri = pending["ek_uri"]
        sans = None if self.faults.peek("no_ek_uri") else [
            x509.UniformResourceIdentifier(uri),
            x509.OtherName(pki.PERMANENT_IDENTIFIER, pki.der_utf8_seq(uri))]
        if sans and self.faults.peek("permanent_identifier_only"):
            sans = sans[1:]
        lifetime = datetime.timedelta(seconds=self.ak_lifetime)
        start = pki.now() - datetime.timedelta(seconds=30)
        cert = pki.issue(pki.name("AK " + uri[len("urn:ek:sha256:"):]),
                         pending["ak"].public_key(), self.intermediate.cert,
                         self.intermediate.key, not_before=start, not_after=start + lifetime,
                         sans=sans, client=True)
        chain = [base64.b64encode(pki.cert_der(c)).decode() for c in (cert, self.intermediate.cert)]
        if self.faults.take("empty_chain"):
            chain = []
        if self.faults.take("bad_chain_entry"):
            chain.insert(1, base64.b64encode(b"not a certificate").decode())
        return uri, {"chain": chain}


def _redacted(body):
    """The request as logged: members in the order sent; the activated
    secret is not kept."""
    if isinstance(body, dict) and "secret" in body:
        return dict(body, secret="<redacted>")
    return body


def _members(body):
    """The member names in the order sent: "" for the request, and those of
    each member that is an object."""
    if not isinstance(body, dict):
        return None
    out = {"": list(body)}
    for k, v in body.items():
        if isinstance(v, dict):
            out[k] = list(v)
    return out


class Handler(common.JSONHandler):
    def do_POST(self):
        svc = self.service
        path = urllib.parse.urlsplit(self.path).path
        entry = {"path": path, "user_agent": self.headers.get("User-Agent"),
                 "request_id": self.headers.get("X-Request-Id"),
                 "content_type": self.headers.get("Content-Type"),
                 "content_length": self.headers.get("Content-Length")}
        recorded = []

        def record():
            if not recorded:
                recorded.append(True)
                svc.records.add("attca", entry)
        # Recorded before the answer goes out, so a caller that reads the
        # records right after its answer sees this request.
        self.before_reply = record
        fault = svc.faults.take("path:" + path) or svc.faults.take("path:*")
        try:
            # Read whatever the answer, so that the connection stays usable.
            raw = self.body()
            if isinstance(fault, dict):
                entry["fault"] = fault
                if fault.get("delay"):
                    time.sleep(common.bounded_delay(fault["delay"]))
                if fault.get("reset"):
                    common.reset_connection(self.connection)
                    self.close_connection = True
                    return
                if fault.get("status"):
                    entry["status"] = int(fault["status"])
                    self.error(int(fault["status"]), fault.get("message", "injected fault"))
                    return
            if path in (BASE_PATH + "/attest", BASE_PATH + "/secret"):
                try:
                    body = json.loads(raw or b"null")
                except ValueError:
                    raise common.BadRequest(400, "request body is not JSON")
                entry["request"] = _redacted(body)
                entry["members"] = _members(body)
                serve = svc.attest if path.endswith("/attest") else svc.secret
                entry["ek_uri"], out = serve(body)
            else:
                raise Refused(404, "not found")
            entry["status"] = 200
            self.reply(200, out)
        except (Refused, common.BadRequest) as e:
            entry.update(status=e.status, error=e.message)
            self.error(e.status, e.message)
        except Exception as e:  # a fault of the double itself: answer it, keep serving
            entry.update(status=500, error="%s: %s" % (type(e).__name__, e))
            self.error(500, entry["error"])
        finally:
            record()
            self.before_reply = None

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == BASE_PATH + "/root":
            self.reply(200, pki.cert_pem(self.service.root.cert), ctype="application/x-pem-file")
        else:
            self.error(404, "not found")


AttestationCA.handler_class = Handler
