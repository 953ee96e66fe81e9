"""The management service double: the Corvane gRPC service behind a TLS
front of our own.

Python's gRPC cannot ask for a client certificate without requiring one,
yet the agent uses one address for the unverified root fetch, token login
and mutual-TLS calls. So gRPC runs without TLS on loopback, and the front
terminates TLS (ALPN "h2", client certificate optional, verified against
the device CA) and relays the bytes. A call finds its client certificate
by its peer text, whose port is the relay's source port.
"""
import asyncio
import concurrent.futures
import datetime
import hashlib
import threading
import time
import uuid

import grpc
from cryptography import x509

import common
import jose
import pki

MIN_DURATION = 180
MAX_DURATION = 30 * 24 * 3600
DEFAULT_DURATION = 24 * 3600
SHORT_DURATION = 120
MAX_TOKENS = 10000


class TLSFront:
    """TLS listener on 127.0.0.1 relaying each connection to a backend port."""

    def __init__(self, backend_port, ssl_context):
        self.backend_port = backend_port
        self.ssl_context = ssl_context
        self.port = 0
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        self._server = None
        self._peers = {}  # relay source port -> client certificate DER or None
        self._peers_mu = threading.Lock()
        self._transports = set()

    def _run(self, coro, timeout=10):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    def start(self):
        async def start():
            if self._server is None:
                self._server = await asyncio.start_server(
                    self._handle, "127.0.0.1", self.port, ssl=self.ssl_context,
                    reuse_address=True, ssl_handshake_timeout=10)
                self.port = self._server.sockets[0].getsockname()[1]
        self._run(start())

    def stop(self):
        async def stop():
            if self._server is not None:
                self._server.close()
                await self._server.wait_closed()
                self._server = None
            self._abort_all()
        self._run(stop())

    @property
    def running(self):
        return self._server is not None

    def close_connections(self):
        self._loop.call_soon_threadsafe(self._abort_all)

    def _abort_all(self):
        for t in list(self._transports):
            t.abort()
        self._transports.clear()

    def client_certificate(self, peer):
        """The certificate that the TLS client behind a gRPC peer text
        ("ipv4:127.0.0.1:PORT") presented, or None."""
        try:
            port = int(peer.rsplit(":", 1)[1])
        except (IndexError, ValueError, AttributeError):
            return None
        with self._peers_mu:
            entry = self._peers.get(port)
        return entry[0] if entry else None

    async def _handle(self, reader, writer):
        ssl_obj = writer.get_extra_info("ssl_object")
        cert = ssl_obj.getpeercert(binary_form=True) if ssl_obj else None
        try:
            back_reader, back_writer = await asyncio.open_connection("127.0.0.1", self.backend_port)
        except OSError:
            writer.transport.abort()
            return
        port = back_writer.get_extra_info("sockname")[1]
        entry = (cert, object())
        with self._peers_mu:
            self._peers[port] = entry
        self._transports.add(writer.transport)
        self._transports.add(back_writer.transport)

        async def pump(src, dst):
            try:
                while True:
                    data = await src.read(65536)
                    if not data:
                        break
                    dst.write(data)
                    await dst.drain()
            except (OSError, ConnectionError, asyncio.IncompleteReadError):
                pass
            finally:
                dst.transport.abort() if dst.transport.is_closing() else dst.close()

        try:
            await asyncio.gather(pump(reader, back_writer), pump(back_reader, writer))
        finally:
            self._transports.discard(writer.transport)
            self._transports.discard(back_writer.transport)
            writer.transport.abort()
            back_writer.transport.abort()
            # gRPC may still be finishing the call: forget the port later.
            self._loop.call_later(30, self._forget, port, entry)

    def _forget(self, port, entry):
        with self._peers_mu:
            # The port may serve a newer connection by now.
            if self._peers.get(port) is entry:
                del self._peers[port]


class Management:
    """State and behaviour of the management service."""

    def __init__(self, directory, pb, pb_grpc):
        self.pb = pb
        self.pb_grpc = pb_grpc
        self.dir = directory
        self.root = pki.Authority(directory, "mgmt-root", "Klev Test Management Root")
        self.device_ca = pki.Authority(directory, "mgmt-device-ca", "Klev Test Device CA",
                                       parent=self.root, path_len=0)
        self.foreign = pki.Authority(directory, "mgmt-foreign-root", "Klev Test Foreign Root")
        self.server_cert, self.server_key = self.root.leaf(directory, "mgmt-server",
                                                           "127.0.0.1", ["127.0.0.1", "localhost"])
        self.token_key = pki.new_key()
        pki.write_private(directory + "/mgmt-token.key", pki.key_pem(self.token_key))
        self.fingerprint = pki.fingerprint(self.root.cert)
        self.records = common.Records()
        self.faults = common.Faults()
        self._mu = threading.Lock()
        self._minted = {}   # token digest -> True once used
        self._config = pb.Configuration()
        self._config_version = 0
        self._device_data = pb.DeviceData()
        self._set_etag()

        self._grpc = grpc.server(
            concurrent.futures.ThreadPoolExecutor(max_workers=16),
            options=[("grpc.keepalive_permit_without_calls", 1),
                     ("grpc.http2.min_recv_ping_interval_without_data_ms", 10000),
                     ("grpc.http2.max_ping_strikes", 0)])
        pb_grpc.add_CorvaneServicer_to_server(_Servicer(self), self._grpc)
        self.backend_port = self._grpc.add_insecure_port("127.0.0.1:0")
        self._grpc.start()
        ctx = common.server_tls_context(self.server_cert, self.server_key,
                                        client_ca=self.device_ca.cert_path, alpn=["h2"])
        self.front = TLSFront(self.backend_port, ctx)
        self.front.start()

    @property
    def address(self):
        return "127.0.0.1:%d" % self.front.port

    def close(self):
        self.front.stop()
        self._grpc.stop(0)

    # Tokens.

    def mint_token(self, ttl=3600, audience=None, subject="klev-test-device"):
        t = int(time.time())
        claims = {"aud": [audience or "https://%s/%s" % (self.address, self.fingerprint)],
                  "sub": subject, "iat": t, "nbf": t - 60, "exp": t + int(ttl),
                  "jti": str(uuid.uuid4())}
        token = jose.sign_es256(self.token_key, {"typ": "JWT"}, claims)
        with self._mu:
            if len(self._minted) >= MAX_TOKENS:
                self._minted.pop(next(iter(self._minted)))
            self._minted[hashlib.sha256(token.encode()).hexdigest()] = False
        return token

    def _redeem(self, token):
        """True when the token is one we minted, unexpired, with our
        audience, and not used before; it is then used up."""
        digest = hashlib.sha256(token.encode()).hexdigest()
        try:
            jws = jose.Compact(token)
            jws.verify(self.token_key.public_key())
            claims = jws.claims()
        except jose.JoseError:
            return False
        aud = claims.get("aud")
        first = aud[0] if isinstance(aud, list) and aud else aud
        if first != "https://%s/%s" % (self.address, self.fingerprint):
            return False
        exp, nbf = claims.get("exp"), claims.get("nbf", 0)
        if not isinstance(exp, int) or not isinstance(nbf, int):
            return False
        if not nbf - 60 <= time.time() <= exp:
            return False
        with self._mu:
            if self._minted.get(digest) is not False:
                return False
            self._minted[digest] = True
        return True

    # Configuration and device data.

    def _set_etag(self):
        self._config_version += 1
        body = self._config.SerializeToString(deterministic=True)
        self._config.etag = "%d-%s" % (self._config_version, hashlib.sha256(body).hexdigest()[:12])

    def set_configuration(self, as_dict):
        from google.protobuf import json_format
        c = self.pb.Configuration()
        json_format.ParseDict(as_dict, c)
        with self._mu:
            self._config = c
            self._config.etag = ""
            self._set_etag()
            return self._config.etag

    def configuration(self):
        with self._mu:
            c = self.pb.Configuration()
            c.CopyFrom(self._config)
            return c

    def set_device_data(self, as_dict):
        from google.protobuf import json_format
        d = self.pb.DeviceData()
        json_format.ParseDict(as_dict, d)
        with self._mu:
            self._device_data = d

    def device_data(self):
        with self._mu:
            d = self.pb.DeviceData()
            d.CopyFrom(self._device_data)
            return d

    # Certificates.

    def issue(self, csr, seconds):
        sans = [gn for gn in _csr_sans(csr)]
        cert = pki.issue(csr.subject, csr.public_key(), self.device_ca.cert, self.device_ca.key,
                         lifetime=datetime.timedelta(seconds=seconds), client=True,
                         sans=sans or None, not_before=pki.now() - datetime.timedelta(seconds=30),
                         not_after=pki.now() + datetime.timedelta(seconds=seconds))
        return cert


def _csr_sans(csr):
    try:
        return list(csr.extensions.get_extension_for_class(x509.SubjectAlternativeName).value)
    except x509.ExtensionNotFound:
        return []


class _Abort(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


class _Servicer:
    def __init__(self, m):
        self.m = m
        pb = m.pb

        def wrap(name, fn):
            def call(request, context):
                return self._call(name, fn, request, context)
            return call
        for name in ("Login", "GetRootCertificate", "GetConfiguration", "PushStatus",
                     "PushHealth", "GetDeviceData"):
            setattr(self, name, wrap(name, getattr(self, "_" + name)))
        self.pb = pb

    def _call(self, name, fn, request, context):
        from google.protobuf import json_format
        md = {k: v for k, v in context.invocation_metadata()}
        cert = self.m.front.client_certificate(context.peer())
        entry = {"method": name, "user_agent": md.get("user-agent", ""),
                 "x_booted_at": md.get("x-booted-at"), "x_host_booted_at": md.get("x-host-booted-at"),
                 "peer": context.peer(),
                 "request": json_format.MessageToDict(request, preserving_proto_field_name=True)}
        if cert:
            c = x509.load_der_x509_certificate(cert)
            entry["client_certificate"] = {"subject": c.subject.rfc4514_string(),
                                           "fingerprint": pki.fingerprint(c),
                                           "pem": pki.cert_pem(c).decode()}
        fault = self.m.faults.take("call:" + name)
        if isinstance(fault, dict):
            if fault.get("delay"):
                time.sleep(common.bounded_delay(fault["delay"]))
            code = fault.get("code")
            if code:
                entry["status"] = code
                self.m.records.add("mgmt", entry)
                context.abort(grpc.StatusCode[code], fault.get("message", "injected fault"))
        try:
            reply = fn(request, context, cert)
            entry["status"] = "OK"
            self.m.records.add("mgmt", entry)
            return reply
        except _Abort as e:
            entry["status"] = e.code.name
            entry["message"] = e.message
            self.m.records.add("mgmt", entry)
            context.abort(e.code, e.message)

    def _GetRootCertificate(self, request, context, cert):
        m = self.m
        root = pki.cert_pem(m.root.cert).decode()
        mode = m.faults.peek("root_answer")
        if mode == "headered":
            # A foreign certificate in a block with headers, then the root.
            pem = pki.cert_pem(m.foreign.cert).decode().replace(
                "-----BEGIN CERTIFICATE-----\n",
                "-----BEGIN CERTIFICATE-----\nComment: not the root\n\n", 1)
            return self.pb.GetRootCertificateResponse(pem_certificate=pem + root)
        if mode == "foreign":
            return self.pb.GetRootCertificateResponse(
                pem_certificate=pki.cert_pem(m.foreign.cert).decode() + root)
        if mode == "none":
            return self.pb.GetRootCertificateResponse(pem_certificate="")
        return self.pb.GetRootCertificateResponse(pem_certificate=root)

    def _GetConfiguration(self, request, context, cert):
        if not cert:
            raise _Abort(grpc.StatusCode.UNAUTHENTICATED, "client certificate required")
        return self.m.configuration()

    def _PushStatus(self, request, context, cert):
        return self.pb.PushStatusResponse()

    def _PushHealth(self, request, context, cert):
        return self.pb.PushHealthResponse()

    def _GetDeviceData(self, request, context, cert):
        return self.m.device_data()

    def _Login(self, request, context, cert):
        m = self.m
        try:
            csr = x509.load_pem_x509_csr(request.pem_certificate_request.encode())
        except ValueError:
            raise _Abort(grpc.StatusCode.INVALID_ARGUMENT, "pem_certificate_request is no request")
        if not csr.is_signature_valid:
            raise _Abort(grpc.StatusCode.INVALID_ARGUMENT, "request signature does not verify")
        seconds = DEFAULT_DURATION
        if request.HasField("certificate_duration"):
            d = request.certificate_duration
            seconds = d.seconds + (1 if d.nanos > 0 else 0)
            if not MIN_DURATION <= seconds <= MAX_DURATION:
                raise _Abort(grpc.StatusCode.INVALID_ARGUMENT,
                             "certificate_duration must be from 180 s to 30 days")
        if m.faults.peek("short_certificates"):
            seconds = SHORT_DURATION
        if request.token:
            if not m._redeem(request.token):
                raise _Abort(grpc.StatusCode.NOT_FOUND, "token not found")
        elif request.HasField("registration"):
            raise _Abort(grpc.StatusCode.NOT_FOUND, "token not found")
        else:
            if not cert:
                raise _Abort(grpc.StatusCode.UNAUTHENTICATED,
                             "renewal needs the current client certificate")
            current = x509.load_der_x509_certificate(cert)
            if current.subject != csr.subject:
                raise _Abort(grpc.StatusCode.PERMISSION_DENIED,
                             "renewal must keep the subject of the current certificate")
            if m.faults.peek("refuse_renewal"):
                raise _Abort(grpc.StatusCode.PERMISSION_DENIED, "renewal refused")
        leaf = m.issue(csr, seconds)
        pem = pki.cert_pem(leaf).decode()
        if m.faults.peek("two_certificates"):
            pem += pki.cert_pem(m.issue(csr, seconds)).decode()
        chain = "" if m.faults.peek("empty_chain") else pki.cert_pem(m.device_ca.cert).decode()
        return self.pb.LoginResponse(pem_certificate=pem, pem_certificate_chain=chain)
