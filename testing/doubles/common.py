"""What every double shares: bounded records, injectable faults, an HTTPS
server that can stop and start again on its port, and the schema stubs."""
import collections
import http.server
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

MAX_RECORDS = 1000
MAX_BODY = 1 << 20
MAX_DELAY = 30.0
MAX_FAULT_COUNT = 1000


class Records:
    """The last MAX_RECORDS entries of each kind."""

    def __init__(self):
        self._mu = threading.Lock()
        self._by_kind = collections.defaultdict(lambda: collections.deque(maxlen=MAX_RECORDS))

    def add(self, kind, entry):
        with self._mu:
            self._by_kind[kind].append(dict(entry, at=time.time()))

    def get(self, kind=None):
        with self._mu:
            if kind is None:
                return {k: list(v) for k, v in self._by_kind.items()}
            return list(self._by_kind.get(kind, ()))

    def clear(self):
        with self._mu:
            self._by_kind.clear()


class Faults:
    """Faults by key, each for the next `count` uses (or until cleared when
    count is 0)."""

    def __init__(self):
        self._mu = threading.Lock()
        self._faults = {}

    def set(self, key, value, count=1):
        if not isinstance(count, int) or count < 0 or count > MAX_FAULT_COUNT:
            raise ValueError("count must be an integer from 0 to %d" % MAX_FAULT_COUNT)
        with self._mu:
            self._faults[key] = [value, count]

    def clear(self, key=None):
        with self._mu:
            if key is None:
                self._faults.clear()
            else:
                self._faults.pop(key, None)

    def take(self, key):
        """The fault for key, used once; None when there is none."""
        with self._mu:
            f = self._faults.get(key)
            if f is None:
                return None
            if f[1] > 0:
                f[1] -= 1
                if f[1] == 0:
                    del self._faults[key]
            return f[0]

    def peek(self, key):
        with self._mu:
            f = self._faults.get(key)
            return None if f is None else f[0]

    def list(self):
        with self._mu:
            return {k: {"value": v[0], "count": v[1]} for k, v in self._faults.items()}


def bounded_delay(seconds):
    try:
        s = float(seconds)
    except (TypeError, ValueError):
        raise ValueError("delay must be a number of seconds")
    if not 0 <= s <= MAX_DELAY:
        raise ValueError("delay must be from 0 to %d seconds" % MAX_DELAY)
    return s


def reset_connection(sock):
    """Closes a connection with a TCP reset instead of an orderly close."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


class _TLSServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, port, handler, service):
        self.service = service
        super().__init__(("127.0.0.1", port), handler)

    def finish_request(self, request, client_address):
        request.settimeout(10)
        try:
            tls = self.service.tls_context().wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            request.close()
            return
        self.service.track(tls, True)
        try:
            tls.settimeout(60)
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            self.service.track(tls, False)
            try:
                tls.close()
            except OSError:
                pass


class HTTPSService:
    """An HTTPS server on 127.0.0.1 that a test can stop and restart on the
    same port. Subclasses give tls_context() and handler_class."""

    handler_class = None

    def __init__(self):
        self._server = None
        self._thread = None
        self._conns = set()
        self._conn_mu = threading.Lock()
        self.port = 0

    def tls_context(self):
        raise NotImplementedError

    def track(self, conn, add):
        with self._conn_mu:
            (self._conns.add if add else self._conns.discard)(conn)

    def close_connections(self):
        with self._conn_mu:
            conns = list(self._conns)
        for c in conns:
            reset_connection(c)

    @property
    def running(self):
        return self._server is not None

    def start(self):
        if self._server is not None:
            return
        self._server = _TLSServer(self.port, self.handler_class, self)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()

    def stop(self):
        if self._server is None:
            return
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)
        self._server = None
        self.close_connections()


class JSONHandler(http.server.BaseHTTPRequestHandler):
    """Request handler with JSON helpers; errors echo "X-Request-Id"."""

    protocol_version = "HTTP/1.1"
    server_version = "klev-test-double"

    def log_message(self, fmt, *args):
        pass

    @property
    def service(self):
        return self.server.service

    def body(self):
        try:
            n = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            n = -1
        if n < 0 or n > MAX_BODY:
            raise BadRequest(413, "request body too large or its length unreadable")
        return self.rfile.read(n) if n else b""

    def json_body(self):
        raw = self.body()
        try:
            return json.loads(raw or b"null")
        except ValueError:
            raise BadRequest(400, "request body is not JSON")

    def reply(self, status, body=b"", ctype="application/json", headers=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        # A caller may ask for the records the moment it has its answer.
        before = getattr(self, "before_reply", None)
        if before is not None:
            before()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        rid = self.headers.get("X-Request-Id")
        if rid is not None:
            self.send_header("X-Request-Id", rid)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def stream(self, size, chunk=64 << 10):
        """A 200 answer of size bytes, made as it is sent (never held whole);
        ends quietly when the client hangs up."""
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        block = b" " * chunk
        try:
            while size > 0:
                n = min(size, chunk)
                self.wfile.write(block[:n])
                size -= n
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass
        self.close_connection = True

    def error(self, status, message):
        self.reply(status, {"status": status, "message": message})

    def peer_certificate(self):
        """The client's certificate (DER), or None."""
        try:
            return self.connection.getpeercert(binary_form=True)
        except (ssl.SSLError, OSError, ValueError):
            return None


class BadRequest(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def server_tls_context(cert, key, client_ca=None, alpn=None):
    """TLS 1.2 or later; a client certificate is asked for but optional."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    if client_ca:
        # The issuing CA alone is trusted: partial chains end at it.
        ctx.verify_mode = ssl.CERT_OPTIONAL
        ctx.load_verify_locations(cafile=client_ca)
        ctx.verify_flags |= ssl.VERIFY_X509_PARTIAL_CHAIN
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


class Messages:
    """The message types of several generated modules under one name."""

    def __init__(self, *modules):
        self._modules = modules

    def __getattr__(self, name):
        for m in self._modules:
            if hasattr(m, name):
                return getattr(m, name)
        raise AttributeError(name)


PROTO_FILES = [
    "buf/validate/validate.proto",
    "pagination/pagination.proto",
    "inventory/platforms.proto",
    "inventory/inventory.proto",
    "corvane/config.proto",
    "corvane/corvane.proto",
    "corvane/admin.proto",
    "corvane/ipc.proto",
]


def repo_root():
    return os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def generate_stubs(out_dir):
    """Generates the Python messages and gRPC stubs of the schema into
    out_dir with protoc and grpc_python_plugin, and puts it on sys.path."""
    os.makedirs(out_dir, exist_ok=True)
    proto_root = os.path.join(repo_root(), "src", "rpc", "proto")
    argv = ["protoc", "-I" + proto_root, "--python_out=" + out_dir,
            "--grpc_python_out=" + out_dir,
            "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin"] + PROTO_FILES
    r = subprocess.run(argv, capture_output=True, text=True, cwd=proto_root, timeout=120)
    if r.returncode != 0:
        raise RuntimeError("protoc failed: " + r.stderr)
    for pkg in ("buf", "buf/validate", "pagination", "inventory", "corvane"):
        p = os.path.join(out_dir, pkg, "__init__.py")
        if not os.path.exists(p):
            open(p, "w").close()
    if out_dir not in sys.path:
        sys.path.insert(0, out_dir)
