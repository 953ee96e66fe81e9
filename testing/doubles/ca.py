"""The CA double: the REST API (root, sign, renew, SSH sign, provisioners)
and ACME with "device-attest-01" under /acme/<provisioner>/."""
import base64
import datetime
import hashlib
import hmac
import json
import os
import re
import secrets
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

import common
import jose
import pki
import tpmverify

DEFAULT_LIFETIME = datetime.timedelta(hours=24)
DEFAULT_SSH_LIFETIME = datetime.timedelta(hours=16)
MAX_NONCES = 10000
MAX_ACME_OBJECTS = 2000
PROBLEM = "urn:ietf:params:acme:error:"
DEVICE_NOT_FOUND = "urn:kestrilon:acme:error:device:notFound"
ASSURANCE_NOT_MET = "urn:kestrilon:acme:error:device:assuranceNotMet"

_DURATION_PART = re.compile(r"([0-9]*\.?[0-9]+)(ns|us|µs|ms|s|m|h)")
_UNITS = {"ns": 1e-9, "us": 1e-6, "µs": 1e-6, "ms": 1e-3, "s": 1, "m": 60, "h": 3600}


def parse_time_duration(value, base):
    """An RFC 3339 time, or a duration text relative to base; None when
    empty."""
    if value is None or value == "":
        return None
    if not isinstance(value, str):
        raise ValueError("time must be a text")
    try:
        t = datetime.datetime.fromisoformat(value.replace("Z", "+00:00"))
        if t.tzinfo is None:
            raise ValueError("time without zone")
        return t.astimezone(datetime.timezone.utc)
    except ValueError:
        pass
    text, sign = value, 1
    if text[:1] in "+-":
        sign = -1 if text[0] == "-" else 1
        text = text[1:]
    pos, total = 0, 0.0
    for m in _DURATION_PART.finditer(text):
        if m.start() != pos:
            break
        total += float(m.group(1)) * _UNITS[m.group(2)]
        pos = m.end()
    if pos != len(text) or not text:
        raise ValueError("failed to parse %s" % value)
    if total > 10 * 365 * 24 * 3600:
        raise ValueError("duration %s too long" % value)
    return base + datetime.timedelta(seconds=sign * total)


class CA(common.HTTPSService):
    def __init__(self, directory, attestation_roots=lambda: []):
        super().__init__()
        self.dir = directory
        self.root = pki.Authority(directory, "ca-root", "Klev Test CA Root")
        self.intermediate = pki.Authority(directory, "ca-intermediate",
                                          "Klev Test CA Intermediate", parent=self.root,
                                          path_len=0)
        self.foreign = pki.Authority(directory, "ca-foreign-root", "Klev Test Foreign CA Root")
        self.server_cert, self.server_key = self.intermediate.leaf(
            directory, "ca-server", "127.0.0.1", ["127.0.0.1", "localhost"])
        self.other_cert, self.other_key = self.intermediate.leaf(
            directory, "ca-server-other", "other.invalid", ["other.invalid"])
        client_ca = os.path.join(directory, "ca-client-roots.crt")
        pki.write_public(client_ca, pki.cert_pem(self.root.cert) + pki.cert_pem(self.intermediate.cert))
        self._ctx = common.server_tls_context(self.server_cert, self.server_key, client_ca)
        self._other_ctx = common.server_tls_context(self.other_cert, self.other_key, client_ca)
        self.fingerprint = pki.fingerprint(self.root.cert)
        self.attestation_roots = attestation_roots
        self.records = common.Records()
        self.faults = common.Faults()
        self.page_size = 2
        # The validity of certificates the ACME service issues, as offsets
        # in seconds from the time of issue; None: now for DEFAULT_LIFETIME.
        self.acme_validity = None
        # How many rel="alternate" links a certificate answer carries (all
        # to the same alternate chain).
        self.acme_alternates = 1
        self._mu = threading.Lock()
        self._used_tokens = set()
        self._registered = {}
        # Certificates that sign AWS instance-identity documents; tests set
        # them (ca_settings "aws_roots") to their metadata double's.
        self.aws_roots = []
        self.jwk_key = pki.new_key()
        pki.write_private(os.path.join(directory, "ca-jwk-provisioner.key"),
                          pki.key_pem(self.jwk_key))
        self.jwk_kid = jose.thumbprint(jose.public_jwk(self.jwk_key.public_key()))
        # The provisioner's private key as a password-encrypted JWE, as a
        # bootstrap unlocks it; the password is a file of the suite's.
        self.jwk_password = secrets.token_hex(16)
        pki.write_private(os.path.join(directory, "ca-jwk-provisioner.password"),
                          self.jwk_password.encode())
        self.jwk_encrypted_key = self._encrypt_jwk()
        self.ssh_user_ca = self._ssh_ca("ca-ssh-user")
        self.ssh_host_ca = self._ssh_ca("ca-ssh-host")
        self.provisioners = [
            {"type": "X5C", "name": "x5c", "roots": base64.b64encode(
                pki.cert_pem(self.root.cert)).decode()},
            {"type": "JWK", "name": "jwk", "key": dict(jose.public_jwk(self.jwk_key.public_key()),
                                                       kid=self.jwk_kid, use="sig", alg="ES256"),
             "encryptedKey": self.jwk_encrypted_key},
            {"type": "ACME", "name": "acme", "challenges": ["device-attest-01"],
             "attestationFormats": ["tpm"]},
            {"type": "AWS", "name": "aws"},
            {"type": "GCP", "name": "gcp"},
            {"type": "Azure", "name": "azure"},
        ]
        self.acme = ACME(self)

    def _encrypt_jwk(self):
        from jwcrypto import jwe, jwk
        private = jwk.JWK.from_pyca(self.jwk_key)
        plain = json.loads(private.export_private())
        plain.update(kid=self.jwk_kid, use="sig", alg="ES256")
        token = jwe.JWE(json.dumps(plain).encode(), protected=json.dumps(
            {"alg": "PBES2-HS256+A128KW", "enc": "A256GCM", "cty": "jwk+json"}))
        token.add_recipient(jwk.JWK.from_password(self.jwk_password))
        return token.serialize(compact=True)

    def _ssh_ca(self, stem):
        path = os.path.join(self.dir, stem)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", stem, "-f", path],
                       check=True, capture_output=True, timeout=30)
        os.chmod(path, 0o600)
        return path

    @property
    def url(self):
        return "https://127.0.0.1:%d" % self.port

    def tls_context(self):
        return self._other_ctx if self.faults.peek("wrong_host") else self._ctx

    def provisioner(self, name, kind=None):
        for p in self.provisioners:
            if p["name"] == name and (kind is None or p["type"] == kind):
                return p
        return None

    def register_token(self, token, provisioner, subject=None, sans=None):
        if not isinstance(token, str) or not token:
            raise ValueError("token must be a non-empty text")
        if self.provisioner(provisioner) is None:
            raise ValueError("no provisioner %r" % provisioner)
        with self._mu:
            self._registered[token] = {"provisioner": provisioner, "sub": subject, "sans": sans}

    def _use_token(self, token):
        digest = hashlib.sha256(token.encode()).hexdigest()
        with self._mu:
            if digest in self._used_tokens:
                return False
            if len(self._used_tokens) > 100000:
                self._used_tokens.clear()
            self._used_tokens.add(digest)
            return True

    def check_token(self, ott, path, subject=None, sans=None, ssh=None):
        """Verifies a one-time token for path ("/1.0/sign" or
        "/1.0/ssh/sign"); returns the provisioner's name. Raises
        common.BadRequest(401) on any failure."""
        def deny(msg):
            raise common.BadRequest(401, msg)
        if not isinstance(ott, str) or not ott:
            deny("missing token")
        with self._mu:
            reg = self._registered.pop(ott, None)
        if reg is not None:
            if reg["sub"] is not None and reg["sub"] != subject:
                deny("token subject does not match the request")
            if reg["sans"] is not None and sorted(reg["sans"]) != sorted(sans or []):
                deny("token SANs do not match the request")
            return reg["provisioner"]
        try:
            jws = jose.Compact(ott)
            claims = jws.claims()
        except jose.JoseError as e:
            deny("token does not parse: %s" % e)
        header = jws.header
        base = self.url + path
        also_aud = None
        if "x5c" in header:
            x5c = header["x5c"]
            if not isinstance(x5c, list) or not x5c or not all(isinstance(c, str) for c in x5c):
                deny("x5c header is malformed")
            try:
                chain = [x509.load_der_x509_certificate(base64.b64decode(c, validate=True))
                         for c in x5c]
            except ValueError:
                deny("x5c certificate does not parse")
            try:
                pki.verify_chain(chain, [self.root.cert])
            except pki.PKIError as e:
                deny("x5c chain: %s" % e)
            name = claims.get("iss")
            if not isinstance(name, str) or self.provisioner(name, "X5C") is None:
                deny("iss is no X5C provisioner")
            try:
                jws.verify(chain[0].public_key())
            except jose.JoseError as e:
                deny("token %s" % e)
            expected_aud = base + "#x5c/" + name
            if path == "/1.0/ssh/sign":
                # A CA takes its sign address in SSH tokens too.
                also_aud = self.url + "/1.0/sign#x5c/" + name
        elif header.get("alg") == "HS256" and isinstance(claims.get("amazon"), dict):
            # An AWS identity token: HMAC-SHA256 keyed by the document's
            # signature, the document signed by one of the AWS certificates.
            amazon = claims["amazon"]
            try:
                document = base64.b64decode(amazon.get("document") or "", validate=True)
                signature = base64.b64decode(amazon.get("signature") or "", validate=True)
            except (TypeError, ValueError):
                deny("amazon claims do not decode")
            if not document or not signature:
                deny("amazon claims are empty")
            mac = hmac.new(signature, jws.signing_input, hashlib.sha256).digest()
            if not hmac.compare_digest(mac, jws.signature):
                deny("token signature does not verify")
            if not any(self._aws_verifies(c, document, signature) for c in self.aws_roots):
                deny("identity document signature does not verify")
            aud = claims.get("aud")
            auds = aud if isinstance(aud, list) else [aud]
            prefix = base + "#aws/"
            names = [a[len(prefix):] for a in auds if isinstance(a, str) and a.startswith(prefix)]
            name = next((n for n in names if self.provisioner(n, "AWS") is not None), None)
            if name is None:
                deny("aud names no AWS provisioner")
            expected_aud = prefix + name
        elif "kid" in header:
            jwk = next((p for p in self.provisioners
                        if p["type"] == "JWK" and p["key"].get("kid") == header["kid"]), None)
            if jwk is None:
                deny("kid is no JWK provisioner's")
            try:
                jws.verify(jose.key_from_jwk(jwk["key"]))
            except jose.JoseError as e:
                deny("token %s" % e)
            name = jwk["name"]
            if claims.get("iss") != name:
                deny("iss is not the JWK provisioner")
            expected_aud = base + "#jwk/" + name
            # A CA accepts its sign address itself for its JWK provisioners.
            also_aud = base
        else:
            deny("token names no provisioner")
        aud = claims.get("aud")
        auds = aud if isinstance(aud, list) else [aud]
        if expected_aud not in auds and (also_aud is None or also_aud not in auds):
            deny("aud is not %s" % expected_aud)
        t = time.time()
        nbf, exp = claims.get("nbf"), claims.get("exp")
        if not isinstance(exp, (int, float)) or isinstance(exp, bool) or t > exp + 60:
            deny("token has expired")
        if nbf is not None and (not isinstance(nbf, (int, float)) or t < nbf - 60):
            deny("token is not yet valid")
        if ssh is None:
            if claims.get("sub") != subject:
                deny("sub does not match the request")
            tsans = claims.get("sans")
            if tsans is not None:
                if not isinstance(tsans, list) or sorted(map(str, tsans)) != sorted(sans or []):
                    deny("sans do not match the request")
        else:
            k = claims.get("klev")
            opts = k.get("ssh") if isinstance(k, dict) else None
            if not isinstance(opts, dict):
                deny("token carries no klev.ssh claim")
            for key, want in list(ssh.items()):
                # As a CA does, a request that leaves the key id or the
                # principals out takes the token's.
                if key != "certType" and not want and opts.get(key):
                    ssh[key] = want = opts.get(key)
                if opts.get(key) != want:
                    deny("klev.ssh.%s does not match the request" % key)
        if not self._use_token(ott):
            deny("token was used before")
        return name

    @staticmethod
    def _aws_verifies(cert, document, signature):
        key = cert.public_key()
        if not isinstance(key, rsa.RSAPublicKey):
            return False
        try:
            key.verify(signature, document, padding.PKCS1v15(), hashes.SHA256())
            return True
        except InvalidSignature:
            return False

    def set_aws_roots(self, pem):
        if not isinstance(pem, str):
            raise ValueError("aws_roots must be PEM text")
        blocks = re.findall(r"-----BEGIN CERTIFICATE-----.+?-----END CERTIFICATE-----", pem, re.S)
        roots = [x509.load_pem_x509_certificate(b.encode()) for b in blocks]
        if pem.strip() and not roots:
            raise ValueError("aws_roots holds no certificate")
        with self._mu:
            self.aws_roots = roots

    def sign_csr(self, csr, not_before=None, not_after=None, lifetime=DEFAULT_LIFETIME,
                 san_ext=None):
        nb = not_before or pki.now()
        na = not_after or nb + lifetime
        if na <= nb:
            raise common.BadRequest(400, "notAfter is not after notBefore")
        ext = san_ext
        if ext is None:
            try:
                ext = csr.extensions.get_extension_for_class(x509.SubjectAlternativeName)
            except x509.ExtensionNotFound:
                ext = None
        extra = [(ext.value, ext.critical)] if ext is not None else []
        return pki.issue(csr.subject, csr.public_key(), self.intermediate.cert,
                         self.intermediate.key, not_before=nb, not_after=na, server=True,
                         client=True, extra=extra)

    def sign_response(self, leaf):
        leaf_pem = pki.cert_pem(leaf).decode()
        ca_pem = pki.cert_pem(self.intermediate.cert).decode()
        out = {"crt": leaf_pem, "ca": ca_pem}
        if not self.faults.peek("no_cert_chain"):
            out["certChain"] = [leaf_pem, ca_pem]
        return out

    def ssh_sign(self, public_key_b64, cert_type, key_id, principals, valid_after, valid_before):
        try:
            wire = base64.b64decode(public_key_b64, validate=True)
            n = int.from_bytes(wire[:4], "big")
            key_type = wire[4:4 + n].decode("ascii")
        except (ValueError, UnicodeDecodeError, TypeError):
            raise common.BadRequest(400, "publicKey is not an SSH public key")
        if not re.fullmatch(r"[a-z0-9@.\-]+", key_type):
            raise common.BadRequest(400, "publicKey is not an SSH public key")
        ca = self.ssh_host_ca if cert_type == "host" else self.ssh_user_ca
        now = pki.now()
        start = int((valid_after - now).total_seconds())
        end = int((valid_before - now).total_seconds())
        work = tempfile.mkdtemp(prefix="ssh-", dir=self.dir)
        try:
            path = os.path.join(work, "key.pub")
            with open(path, "w") as f:
                f.write("%s %s\n" % (key_type, base64.b64encode(wire).decode()))
            # A random serial, as a CA gives, so that each certificate is
            # told apart by it.
            argv = ["ssh-keygen", "-q", "-s", ca, "-I", key_id,
                    "-z", str(secrets.randbits(63) or 1),
                    "-V", "%+ds:%+ds" % (start, end)]
            if principals:
                argv += ["-n", ",".join(principals)]
            if cert_type == "host":
                argv.append("-h")
            argv.append(path)
            r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
            if r.returncode != 0:
                raise common.BadRequest(400, "ssh-keygen refused the key: " + r.stderr.strip())
            with open(os.path.join(work, "key-cert.pub")) as f:
                return f.read().split()[1]
        finally:
            for name in os.listdir(work):
                os.unlink(os.path.join(work, name))
            os.rmdir(work)


def _csr_from_pem(text):
    if not isinstance(text, str):
        raise common.BadRequest(400, "error decoding csr")
    try:
        csr = x509.load_pem_x509_csr(text.encode())
    except ValueError:
        raise common.BadRequest(400, "error decoding csr")
    if not csr.is_signature_valid:
        raise common.BadRequest(400, "csr signature does not verify")
    return csr


def _san_texts(obj):
    return sorted(v for k, v in pki.sans_of(obj) if k != "permanent-identifier")


class Handler(common.JSONHandler):
    raw_body = b""

    def body(self):
        # Kept so that sign records can hold the body exactly as sent.
        self.raw_body = super().body()
        return self.raw_body

    def tls_facts(self):
        """The connection as this side saw it: version, cipher and the
        fingerprint of the server certificate presented."""
        ca = self.service
        try:
            version, cipher = self.connection.version(), self.connection.cipher()
        except (AttributeError, ssl.SSLError, OSError, ValueError):
            return None
        # The same choice as tls_context made for the handshake; the file
        # holds the leaf first, then its issuers.
        path = ca.other_cert if ca.faults.peek("wrong_host") else ca.server_cert
        with open(path, "rb") as f:
            first = re.search(rb"-----BEGIN CERTIFICATE-----.+?-----END CERTIFICATE-----\n?",
                              f.read(), re.S)
        leaf = x509.load_pem_x509_certificate(first.group(0))
        return {"version": version, "cipher": cipher[0] if cipher else None,
                "server_certificate": pki.fingerprint(leaf)}

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def do_HEAD(self):
        self._dispatch("HEAD")

    def _dispatch(self, method):
        ca = self.service
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        entry = {"method": method, "path": path, "user_agent": self.headers.get("User-Agent"),
                 "request_id": self.headers.get("X-Request-Id"),
                 "client_certificate": None, "remote_address": self.client_address[0]}
        cert = self.peer_certificate()
        if cert:
            entry["client_certificate"] = pki.fingerprint(x509.load_der_x509_certificate(cert))
        recorded = []

        def record():
            if not recorded:
                recorded.append(True)
                ca.records.add("ca", entry)
        if not path.startswith("/acme/"):
            self.before_reply = record
        key = "path:" + (path if not path.startswith("/acme/") else "/acme/")
        fault = ca.faults.take(key) or ca.faults.take("path:*")
        if isinstance(fault, dict):
            entry["fault"] = fault
            record()
            if fault.get("delay"):
                time.sleep(common.bounded_delay(fault["delay"]))
            if fault.get("reset"):
                common.reset_connection(self.connection)
                self.close_connection = True
                return
            if fault.get("huge"):
                self.stream(int(fault["huge"]))
                return
            if "body" in fault:  # this text, a success unless a status is given
                self.reply(int(fault.get("status", 200)), fault["body"])
                return
            if fault.get("html"):
                self.reply(int(fault.get("status", 502)),
                           "<html><body><h1>Bad Gateway</h1></body></html>", ctype="text/html")
                return
            if fault.get("status"):
                self.error(int(fault["status"]), fault.get("message", "injected fault"))
                return
        try:
            if path.startswith("/acme/"):
                ca.records.add("ca", entry)
                ca.acme.handle(self, method, path)
                return
            self._rest(method, path, url.query, cert, entry)
        except common.BadRequest as e:
            entry["error"] = e.message
            self.error(e.status, e.message)
        except Exception as e:  # a fault of the double itself: answer it, keep serving
            entry["error"] = "%s: %s" % (type(e).__name__, e)
            self.error(500, entry["error"])
        finally:
            self.before_reply = None
            if not path.startswith("/acme/"):
                record()

    def _rest(self, method, path, query, cert, entry):
        ca = self.service
        if method in ("GET", "HEAD") and path.startswith("/root/"):
            fp = path[len("/root/"):].replace("-", "").lower()
            if fp != ca.fingerprint:
                raise common.BadRequest(404, "root certificate not found")
            root = ca.foreign.cert if ca.faults.peek("root_other") else ca.root.cert
            self.reply(200, {"ca": pki.cert_pem(root).decode()})
        elif method == "GET" and path == "/provisioners":
            q = urllib.parse.parse_qs(query)
            try:
                start = int(q.get("cursor", ["0"])[0] or 0)
                limit = int(q.get("limit", ["0"])[0] or 0)
            except ValueError:
                raise common.BadRequest(400, "cursor and limit must be numbers")
            size = limit if limit > 0 else ca.page_size
            if start < 0 or start > len(ca.provisioners):
                raise common.BadRequest(400, "cursor out of range")
            page = ca.provisioners[start:start + size]
            nxt = start + len(page)
            self.reply(200, {"provisioners": page,
                             "nextCursor": str(nxt) if nxt < len(ca.provisioners) else ""})
        elif method == "POST" and path == "/sign":
            req = self.json_body()
            entry.update({"body": self.raw_body.decode("utf-8", "replace"),
                          "tls": self.tls_facts()})
            if not isinstance(req, dict):
                raise common.BadRequest(400, "request is not an object")
            csr = _csr_from_pem(req.get("csr"))
            sans = _san_texts(csr)
            prov = ca.check_token(req.get("ott"), "/1.0/sign", pki.common_name(csr), sans)
            base = pki.now()
            try:
                nb = parse_time_duration(req.get("notBefore"), base)
                na = parse_time_duration(req.get("notAfter"), nb or base)
            except ValueError as e:
                raise common.BadRequest(400, str(e))
            td = req.get("templateData")
            entry.update({"provisioner": prov, "templateData": td, "subject": pki.common_name(csr),
                          "sans": sans})
            leaf = ca.sign_csr(csr, nb, na)
            entry["serial"] = leaf.serial_number
            self.reply(201, ca.sign_response(leaf))
        elif method == "POST" and path == "/renew":
            self.body()
            if not cert:
                raise common.BadRequest(401, "missing client certificate")
            old = x509.load_der_x509_certificate(cert)
            lifetime = old.not_valid_after - old.not_valid_before
            try:
                san = old.extensions.get_extension_for_class(x509.SubjectAlternativeName)
                extra = [(san.value, san.critical)]
            except x509.ExtensionNotFound:
                extra = []
            leaf = pki.issue(old.subject, old.public_key(), ca.intermediate.cert,
                             ca.intermediate.key, not_before=pki.now(),
                             not_after=pki.now() + lifetime, server=True, client=True,
                             extra=extra)
            entry.update({"subject": pki.common_name(old), "serial": leaf.serial_number})
            self.reply(201, ca.sign_response(leaf))
        elif method == "POST" and path == "/ssh/sign":
            req = self.json_body()
            entry["body"] = self.raw_body.decode("utf-8", "replace")
            if not isinstance(req, dict):
                raise common.BadRequest(400, "request is not an object")
            cert_type = req.get("certType")
            key_id = req.get("keyID", "")
            principals = req.get("principals") or []
            if cert_type not in ("user", "host"):
                raise common.BadRequest(400, "certType must be user or host")
            if not isinstance(key_id, str) or not isinstance(principals, list) or not all(
                    isinstance(p, str) and p and "," not in p for p in principals):
                raise common.BadRequest(400, "keyID and principals must be texts")
            wanted = {"certType": cert_type, "keyID": key_id, "principals": principals}
            prov = ca.check_token(req.get("ott"), "/1.0/ssh/sign", ssh=wanted)
            key_id, principals = wanted["keyID"], wanted["principals"]
            if not isinstance(key_id, str) or not isinstance(principals, list) or not all(
                    isinstance(p, str) and p and "," not in p for p in principals):
                raise common.BadRequest(400, "keyID and principals must be texts")
            base = pki.now()
            try:
                va = parse_time_duration(req.get("validAfter"), base) or base - datetime.timedelta(
                    minutes=1)
                vb = parse_time_duration(req.get("validBefore"), base) or base + DEFAULT_SSH_LIFETIME
            except ValueError as e:
                raise common.BadRequest(400, str(e))
            if vb <= va:
                raise common.BadRequest(400, "validBefore is not after validAfter")
            crt = ca.ssh_sign(req.get("publicKey"), cert_type, key_id, principals, va, vb)
            entry.update({"provisioner": prov, "templateData": req.get("templateData"),
                          "keyID": key_id, "principals": principals, "certType": cert_type})
            self.reply(201, {"crt": crt})
        else:
            raise common.BadRequest(404, "not found")


CA.handler_class = Handler


class ACMEProblem(Exception):
    def __init__(self, status, kind, detail, subproblems=None):
        super().__init__(detail)
        self.status = status
        self.kind = kind
        self.detail = detail
        self.subproblems = subproblems


class ACME:
    """ACME for device attestation: one "permanent-identifier" per order,
    one "device-attest-01" challenge per authorization."""

    def __init__(self, ca):
        self.ca = ca
        self._mu = threading.Lock()
        self._nonces = set()
        self.accounts = {}
        self.orders = {}
        self.authzs = {}
        self.challenges = {}
        self.certs = {}

    def base(self, prov):
        return "%s/acme/%s/" % (self.ca.url, prov)

    def new_nonce(self):
        n = jose.b64url(secrets.token_bytes(16))
        with self._mu:
            if len(self._nonces) >= MAX_NONCES:
                self._nonces.pop()
            self._nonces.add(n)
        return n

    def _use_nonce(self, n):
        with self._mu:
            if n in self._nonces:
                self._nonces.remove(n)
                return True
            return False

    def _store(self, table, value):
        ident = secrets.token_hex(8)
        with self._mu:
            if len(table) >= MAX_ACME_OBJECTS:
                table.pop(next(iter(table)))
            table[ident] = value
        return ident

    def handle(self, h, method, path):
        parts = path.split("/")  # "", "acme", prov, rest...
        if len(parts) < 4:
            return self._problem(h, ACMEProblem(404, "malformed", "not found"), None)
        prov, rest = parts[2], "/".join(parts[3:])
        p = self.ca.provisioner(prov, "ACME")
        if p is None:
            return self._problem(h, ACMEProblem(404, "malformed", "no ACME provisioner %s" % prov),
                                 None)
        base = self.base(prov)
        try:
            if rest == "directory" and method == "GET":
                return self._reply(h, 200, {
                    "newNonce": base + "new-nonce", "newAccount": base + "new-account",
                    "newOrder": base + "new-order", "revokeCert": base + "revoke-cert",
                    "keyChange": base + "key-change"}, prov)
            if rest == "new-nonce" and method in ("GET", "HEAD"):
                return self._reply(h, 200 if method == "HEAD" else 204, b"", prov)
            if method != "POST":
                raise ACMEProblem(405, "malformed", "method not allowed")
            payload, account, jwk = self._verify(h, base + rest, rest == "new-account")
            self.ca.records.add("acme", {"path": path, "account": account,
                                         "payload": payload if isinstance(payload, dict) else None})
            if rest == "new-account":
                return self._new_account(h, prov, base, payload, jwk)
            if account is None:
                raise ACMEProblem(400, "accountDoesNotExist", "unknown account")
            kind, _, ident = rest.partition("/")
            if kind == "new-order":
                return self._new_order(h, prov, base, account, payload)
            if kind == "account":
                acc = self.accounts.get(ident)
                if ident != account or acc is None:
                    raise ACMEProblem(403, "unauthorized", "not your account")
                return self._reply(h, 200, self._account_json(acc, base, ident), prov)
            if kind == "authz":
                return self._reply(h, 200, self._authz_json(self._own(self.authzs, ident, account),
                                                            base), prov)
            if kind == "chall":
                return self._challenge(h, prov, base, account, ident, payload)
            if kind == "order":
                oid, _, action = ident.partition("/")
                order = self._own(self.orders, oid, account)
                if action == "finalize":
                    return self._finalize(h, prov, base, oid, order, payload)
                if action:
                    raise ACMEProblem(404, "malformed", "not found")
                return self._order_reply(h, prov, base, oid, order, 200)
            if kind == "certificate":
                cid, _, alt = ident.partition("/")
                c = self._own(self.certs, cid, account)
                alternates = ["alternate"] + ["alternate-%d" % i
                                              for i in range(1, self.ca.acme_alternates)]
                chain = c["alternate"] if alt in alternates else c["chain"]
                if alt and alt not in alternates:
                    raise ACMEProblem(404, "malformed", "not found")
                headers = [] if alt else [("Link", '<%scertificate/%s/%s>;rel="alternate"'
                                           % (base, cid, a)) for a in alternates]
                return self._reply(h, 200, chain, prov, ctype="application/pem-certificate-chain",
                                   headers=headers)
            raise ACMEProblem(404, "malformed", "not found")
        except ACMEProblem as e:
            return self._problem(h, e, prov)
        except common.BadRequest as e:
            return self._problem(h, ACMEProblem(e.status, "malformed", e.message), prov)
        except (jose.JoseError, KeyError, TypeError, ValueError) as e:
            return self._problem(h, ACMEProblem(400, "malformed", str(e)), prov)

    def _own(self, table, ident, account):
        obj = table.get(ident)
        if obj is None or obj["account"] != account:
            raise ACMEProblem(404, "malformed", "not found")
        return obj

    def _reply(self, h, status, body, prov, ctype="application/json", headers=()):
        hdrs = [("Replay-Nonce", self.new_nonce()), ("Cache-Control", "no-store")]
        if prov:
            hdrs.append(("Link", '<%sdirectory>;rel="index"' % self.base(prov)))
        h.reply(status, body, ctype=ctype, headers=hdrs + list(headers))

    def _problem(self, h, e, prov):
        body = {"type": e.kind if e.kind.startswith("urn:") else PROBLEM + e.kind,
                "detail": e.detail, "status": e.status}
        if e.subproblems:
            body["subproblems"] = e.subproblems
        self._reply(h, e.status, body, prov, ctype="application/problem+json")

    def _verify(self, h, url, new_account):
        """Checks the JWS of a POST: alg, nonce, url and jwk or kid; returns
        (payload or None for POST-as-GET, account id, jwk)."""
        body = h.json_body()
        if not isinstance(body, dict) or not all(isinstance(body.get(k), str)
                                                 for k in ("protected", "payload", "signature")):
            raise ACMEProblem(400, "malformed", "request is not a flattened JWS")
        try:
            protected = json.loads(jose.unb64url(body["protected"]))
            sig = jose.unb64url(body["signature"])
        except (ValueError, jose.JoseError):
            raise ACMEProblem(400, "malformed", "protected header does not decode")
        if not isinstance(protected, dict):
            raise ACMEProblem(400, "malformed", "protected header is not an object")
        if protected.get("alg") != "ES256":
            raise ACMEProblem(400, "badSignatureAlgorithm", "only ES256 is accepted")
        if self.ca.faults.take("acme_bad_nonce"):
            self._use_nonce(protected.get("nonce"))
            raise ACMEProblem(400, "badNonce", "injected bad nonce")
        if not isinstance(protected.get("nonce"), str) or not self._use_nonce(protected["nonce"]):
            raise ACMEProblem(400, "badNonce", "nonce unknown or used")
        if protected.get("url") != url:
            raise ACMEProblem(401, "unauthorized", "url does not match the request")
        has_jwk, has_kid = "jwk" in protected, "kid" in protected
        if has_jwk == has_kid:
            raise ACMEProblem(400, "malformed", "exactly one of jwk and kid is needed")
        account, jwk = None, None
        if new_account:
            if not has_jwk:
                raise ACMEProblem(400, "malformed", "new-account needs a jwk")
            jwk = protected["jwk"]
            key = jose.key_from_jwk(jwk)
            account = self._account_by_jwk(jwk)
        else:
            if not has_kid:
                raise ACMEProblem(400, "malformed", "requests need a kid")
            kid = protected["kid"]
            ident = kid.rsplit("/", 1)[-1] if isinstance(kid, str) else None
            acc = self.accounts.get(ident)
            if acc is None or kid != acc["url"]:
                raise ACMEProblem(400, "accountDoesNotExist", "unknown account")
            key, account = jose.key_from_jwk(acc["jwk"]), ident
        signing_input = (body["protected"] + "." + body["payload"]).encode()
        try:
            jose.verify("ES256", key, signing_input, sig)
        except jose.JoseError:
            raise ACMEProblem(401, "unauthorized", "signature does not verify")
        if body["payload"] == "":
            return None, account, jwk
        try:
            payload = json.loads(jose.unb64url(body["payload"]))
        except (ValueError, jose.JoseError):
            raise ACMEProblem(400, "malformed", "payload is not JSON")
        return payload, account, jwk

    def _account_by_jwk(self, jwk):
        tp = jose.thumbprint(jwk)
        for ident, acc in self.accounts.items():
            if acc["thumbprint"] == tp:
                return ident
        return None

    def _account_json(self, acc, base, ident):
        return {"status": "valid", "contact": acc["contact"], "orders": base + "orders/" + ident}

    def _new_account(self, h, prov, base, payload, jwk):
        if not isinstance(payload, dict):
            raise ACMEProblem(400, "malformed", "new-account needs a payload")
        existing = self._account_by_jwk(jwk)
        if existing:
            acc = self.accounts[existing]
            return self._reply(h, 200, self._account_json(acc, base, existing), prov,
                               headers=[("Location", acc["url"])])
        if payload.get("onlyReturnExisting"):
            raise ACMEProblem(400, "accountDoesNotExist", "no account for this key")
        contact = payload.get("contact") or []
        if not isinstance(contact, list) or not all(isinstance(c, str) for c in contact):
            raise ACMEProblem(400, "invalidContact", "contact must be a list of texts")
        acc = {"jwk": jwk, "thumbprint": jose.thumbprint(jwk), "contact": contact,
               "tos": bool(payload.get("termsOfServiceAgreed")), "account": None}
        ident = self._store(self.accounts, acc)
        acc["url"] = base + "account/" + ident
        acc["account"] = ident
        self.ca.records.add("acme_accounts", {"account": ident, "contact": contact,
                                              "thumbprint": acc["thumbprint"]})
        return self._reply(h, 201, self._account_json(acc, base, ident), prov,
                           headers=[("Location", acc["url"])])

    def _new_order(self, h, prov, base, account, payload):
        if not isinstance(payload, dict):
            raise ACMEProblem(400, "malformed", "new-order needs a payload")
        ids = payload.get("identifiers")
        if (not isinstance(ids, list) or len(ids) != 1 or not isinstance(ids[0], dict)
                or ids[0].get("type") != "permanent-identifier"
                or not isinstance(ids[0].get("value"), str) or not ids[0]["value"]):
            raise ACMEProblem(400, "rejectedIdentifier",
                              "an order names exactly one permanent-identifier")
        ident = {"type": "permanent-identifier", "value": ids[0]["value"]}
        if self.ca.faults.take("acme_device_not_found"):
            raise ACMEProblem(403, "unauthorized", "device is not registered", [
                {"type": DEVICE_NOT_FOUND, "detail": "device not found", "identifier": ident}])
        if self.ca.faults.take("acme_assurance_not_met"):
            raise ACMEProblem(403, "unauthorized", "device does not meet the assurance level", [
                {"type": ASSURANCE_NOT_MET, "detail": "assurance not met", "identifier": ident}])
        lifetime = datetime.timedelta(hours=1)
        held = self.ca.faults.peek("acme_pending")
        if isinstance(held, dict) and "expires_in" in held:
            lifetime = datetime.timedelta(seconds=_expires_in(held["expires_in"]))
        expires = (pki.now() + lifetime).isoformat().replace("+00:00", "Z")
        order = {"account": account, "status": "pending", "identifiers": [ident],
                 "expires": expires, "authz": None, "cert": None, "processing": False,
                 "attested": None}
        oid = self._store(self.orders, order)
        chall = {"account": account, "type": "device-attest-01", "status": "pending",
                 "token": jose.b64url(secrets.token_bytes(16)), "order": oid, "error": None}
        cid = self._store(self.challenges, chall)
        authz = {"account": account, "identifier": ident, "status": "pending",
                 "expires": expires, "challenge": cid, "order": oid}
        aid = self._store(self.authzs, authz)
        chall["authz"] = aid
        order["authz"] = aid
        return self._order_reply(h, prov, base, oid, order, 201)

    def _order_json(self, base, oid, order):
        out = {"status": order["status"], "expires": order["expires"],
               "identifiers": order["identifiers"],
               "authorizations": [base + "authz/" + order["authz"]],
               "finalize": base + "order/" + oid + "/finalize"}
        if order["cert"] and order["status"] == "valid":
            out["certificate"] = base + "certificate/" + order["cert"]
        if order.get("error"):
            out["error"] = order["error"]
        return out

    def _order_reply(self, h, prov, base, oid, order, status):
        headers = [("Location", base + "order/" + oid)]
        if order["status"] == "processing":
            if order["processing"]:
                # Answered "processing" once; the certificate is ready now.
                order["status"] = "valid"
            else:
                order["processing"] = True
                headers.append(("Retry-After", "1"))
        return self._reply(h, status, self._order_json(base, oid, order), prov, headers=headers)

    def _authz_json(self, authz, base):
        c = self.challenges[authz["challenge"]]
        return {"identifier": authz["identifier"], "status": authz["status"],
                "expires": authz["expires"],
                "challenges": [self._chall_json(c, base, authz["challenge"])]}

    def _chall_json(self, c, base, cid):
        out = {"type": c["type"], "url": base + "chall/" + cid, "status": c["status"],
               "token": c["token"]}
        if c["error"]:
            out["error"] = c["error"]
        return out

    def _challenge(self, h, prov, base, account, cid, payload):
        c = self._own(self.challenges, cid, account)
        if payload is None or c["status"] != "pending":
            return self._reply(h, 200, self._chall_json(c, base, cid), prov)
        att = payload.get("attObj") if isinstance(payload, dict) else None
        if not isinstance(att, str):
            raise ACMEProblem(400, "malformed", "device-attest-01 needs attObj")
        authz, order = self.authzs[c["authz"]], self.orders[c["order"]]
        if self.ca.faults.peek("acme_pending"):
            # Taken and never decided: the authorization, and so the order,
            # stay pending for as long as the fault stands.
            c["status"] = "processing"
            self.ca.records.add("acme_challenges", {"challenge": cid, "ok": None,
                                                    "reason": "held pending"})
            return self._reply(h, 200, self._chall_json(c, base, cid), prov)
        key_auth = (c["token"] + "." + self.accounts[account]["thumbprint"]).encode()
        try:
            raw = jose.unb64url(att)
            pub = tpmverify.verify(raw, key_auth, authz["identifier"]["value"],
                                   self.ca.attestation_roots())
        except (tpmverify.AttestationError, jose.JoseError) as e:
            err = {"type": PROBLEM + "badAttestationStatement", "detail": str(e), "status": 400}
            c.update(status="invalid", error=err)
            authz["status"] = order["status"] = "invalid"
            order["error"] = err
            self.ca.records.add("acme_challenges", {"challenge": cid, "ok": False,
                                                    "reason": str(e)})
            raise ACMEProblem(400, "badAttestationStatement", str(e))
        order["attested"] = pub.spki()
        c["status"] = authz["status"] = "valid"
        order["status"] = "ready"
        self.ca.records.add("acme_challenges", {"challenge": cid, "ok": True})
        return self._reply(h, 200, self._chall_json(c, base, cid), prov,
                           headers=[("Link", '<%sauthz/%s>;rel="up"' % (base, c["authz"]))])

    def _finalize(self, h, prov, base, oid, order, payload):
        if order["status"] != "ready":
            raise ACMEProblem(403, "orderNotReady", "order is %s" % order["status"])
        csr_b64 = payload.get("csr") if isinstance(payload, dict) else None
        try:
            csr = x509.load_der_x509_csr(jose.unb64url(csr_b64))
        except (ValueError, jose.JoseError):
            raise ACMEProblem(400, "badCSR", "csr does not decode")
        if not csr.is_signature_valid:
            raise ACMEProblem(400, "badCSR", "csr signature does not verify")
        spki = csr.public_key().public_bytes(serialization.Encoding.DER,
                                             serialization.PublicFormat.SubjectPublicKeyInfo)
        if spki != order["attested"]:
            raise ACMEProblem(400, "badCSR", "csr key is not the attested key")
        ids = [(k, v) for k, v in pki.sans_of(csr)]
        want = [(i["type"], i["value"]) for i in order["identifiers"]]
        if sorted(ids) != sorted(want):
            raise ACMEProblem(400, "badCSR", "csr identifiers differ from the order's")
        if self.ca.acme_validity is None:
            leaf = self.ca.sign_csr(csr)
        else:
            now = pki.now()
            nb, na = self.ca.acme_validity
            leaf = self.ca.sign_csr(csr, now + datetime.timedelta(seconds=nb),
                                    now + datetime.timedelta(seconds=na))
        leaf_pem = pki.cert_pem(leaf).decode()
        inter = pki.cert_pem(self.ca.intermediate.cert).decode()
        root = pki.cert_pem(self.ca.root.cert).decode()
        cid = self._store(self.certs, {"account": order["account"], "chain": leaf_pem + inter,
                                       "alternate": leaf_pem + inter + root})
        order["cert"] = cid
        order["status"] = "processing"
        self.ca.records.add("acme_orders", {"order": oid, "identifier": want[0][1],
                                            "serial": leaf.serial_number})
        return self._order_reply(h, prov, base, oid, order, 200)


def _expires_in(value):
    if not isinstance(value, int) or isinstance(value, bool) or not 1 <= value <= 86400:
        raise ValueError("expires_in must be from 1 to 86400 seconds")
    return value
