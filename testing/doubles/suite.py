#!/usr/bin/python3
"""Starts the test doubles: the management service, the CA (REST and ACME),
the attestation CA and the reload service.

    suite.py --dir DIR [--only mgmt,ca,attca,reloader] [--ek-roots FILE]

Makes the test PKI in DIR, binds every server to 127.0.0.1 port 0 (the
reload service to DIR/reloader.sock), prints one JSON line describing them
and writes it to DIR/suite.json. DIR/control.sock takes one JSON request
per line and answers one JSON line (see docs/testing.md). Stops on SIGTERM,
SIGINT, when standard input closes, or on the control request "shutdown".
"""
import argparse
import json
import os
import signal
import socket
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "attestation-ca"))

import common  # noqa: E402
import pki  # noqa: E402

SERVERS = ("mgmt", "ca", "attca", "reloader")
MAX_LINE = 1 << 20


class Suite:
    def __init__(self, directory, only, ek_roots=None):
        self.dir = directory
        self.stopping = threading.Event()
        common.generate_stubs(os.path.join(directory, "py"))
        from corvane import (admin_pb2, config_pb2, corvane_pb2, corvane_pb2_grpc, ipc_pb2,
                             ipc_pb2_grpc)
        self.mgmt = self.ca = self.attca = self.reloader = None
        if "attca" in only:
            import attca
            self.attca = attca.AttestationCA(directory, ek_roots)
            self.attca.start()
        if "ca" in only:
            import ca
            roots = (lambda: [self.attca.root.cert]) if self.attca else (lambda: [])
            self.ca = ca.CA(directory, roots)
            self.ca.start()
        if "mgmt" in only:
            import mgmt
            self.mgmt = mgmt.Management(directory, common.Messages(corvane_pb2, config_pb2),
                                        corvane_pb2_grpc)
            self.token = self.mgmt.mint_token()
        if "reloader" in only:
            import reloader
            self.reloader = reloader.Reloader(directory, ipc_pb2, ipc_pb2_grpc, admin_pb2)
        self.control_path = os.path.join(directory, "control.sock")
        self._control = _ControlServer(self.control_path, self)

    def info(self):
        out = {"dir": self.dir, "control": self.control_path, "pid": os.getpid()}
        if self.mgmt:
            m = self.mgmt
            out["mgmt"] = {"address": m.address, "root": m.root.cert_path,
                           "fingerprint": m.fingerprint, "device_ca": m.device_ca.cert_path,
                           "token": self.token, "running": m.front.running}
        if self.ca:
            c = self.ca
            out["ca"] = {"url": c.url, "root": c.root.cert_path, "fingerprint": c.fingerprint,
                         "intermediate": c.intermediate.cert_path,
                         "jwk_key": os.path.join(self.dir, "ca-jwk-provisioner.key"),
                         "jwk_password": os.path.join(self.dir, "ca-jwk-provisioner.password"),
                         "jwk_kid": c.jwk_kid, "ssh_user_ca": c.ssh_user_ca + ".pub",
                         "ssh_host_ca": c.ssh_host_ca + ".pub",
                         "provisioners": [p["name"] for p in c.provisioners],
                         "running": c.running}
        if self.attca:
            a = self.attca
            out["attca"] = {"url": a.url, "root": a.root.cert_path, "fingerprint": a.fingerprint,
                            "running": a.running}
        if self.reloader:
            out["reloader"] = {"socket": self.reloader.socket_path,
                               "running": self.reloader.running}
        return out

    def server(self, name):
        s = {"mgmt": self.mgmt, "ca": self.ca, "attca": self.attca,
             "reloader": self.reloader}.get(name)
        if s is None:
            raise ValueError("no server %r in this suite" % name)
        return s

    def handle(self, req):
        if not isinstance(req, dict) or not isinstance(req.get("op"), str):
            raise ValueError("a request is an object with an \"op\"")
        op = req["op"]
        if op == "info":
            return self.info()
        if op == "shutdown":
            self.stopping.set()
            return {}
        if op == "set_configuration":
            return {"etag": self.server("mgmt").set_configuration(_obj(req, "configuration"))}
        if op == "set_device_data":
            self.server("mgmt").set_device_data(_obj(req, "device_data"))
            return {}
        if op == "mint_token":
            kw = {}
            if "ttl" in req:
                kw["ttl"] = _int(req, "ttl", -86400, 30 * 86400)
            if "audience" in req:
                kw["audience"] = _text(req, "audience")
            return {"token": self.server("mgmt").mint_token(**kw)}
        if op == "fault":
            s = self.server(_text(req, "server"))
            value = req.get("value", True)
            if isinstance(value, dict):
                if "code" in value:
                    import grpc
                    if not isinstance(value["code"], str) or value["code"] not in \
                            grpc.StatusCode.__members__:
                        raise ValueError("code must name a gRPC status")
                if "delay" in value:
                    common.bounded_delay(value["delay"])
                if "huge" in value and (not isinstance(value["huge"], int)
                                        or not 0 < value["huge"] <= 1 << 30):
                    raise ValueError("huge must be a size of at most 1 GiB")
                if "body" in value and not isinstance(value["body"], str):
                    raise ValueError("body must be a text")
                if "status" in value and (not isinstance(value["status"], int)
                                          or not 400 <= value["status"] <= 599):
                    raise ValueError("status must be an HTTP error status")
            s.faults.set(_text(req, "name"), value, req.get("count", 1))
            return {}
        if op == "clear_faults":
            self.server(_text(req, "server")).faults.clear(req.get("name"))
            return {}
        if op == "records":
            s = self.server(_text(req, "server"))
            return {"records": s.records.get(req.get("kind"))}
        if op == "clear_records":
            self.server(_text(req, "server")).records.clear()
            return {}
        if op in ("stop", "restart", "close_connections"):
            name = _text(req, "server")
            s = self.server(name)
            target = s.front if name == "mgmt" else s
            if op == "close_connections":
                target.close_connections()
            else:
                target.stop()
                if op == "restart":
                    target.start()
            return {"running": target.running}
        if op == "approve":
            self.server("attca").approve(_text(req, "ek_uri"))
            return {}
        if op == "attca_settings":
            self.server("attca").settings(req.get("require_approval"), req.get("ak_lifetime"))
            return {}
        if op == "ca_settings":
            if "page_size" in req:
                self.server("ca").page_size = _int(req, "page_size", 1, 100)
            if "aws_roots" in req:
                self.server("ca").set_aws_roots(req["aws_roots"])
            if "acme_alternates" in req:
                self.server("ca").acme_alternates = _int(req, "acme_alternates", 1, 100)
            if "acme_validity" in req:
                v = req["acme_validity"]
                if v is not None and (not isinstance(v, list) or len(v) != 2 or
                                      not all(isinstance(x, int) for x in v) or v[0] >= v[1]):
                    raise ValueError("acme_validity is null or [not_before, not_after] in s")
                self.server("ca").acme_validity = tuple(v) if v is not None else None
            return {}
        if op == "register_token":
            self.server("ca").register_token(req.get("token"), _text(req, "provisioner"),
                                             req.get("sub"), req.get("sans"))
            return {}
        if op == "describe_endpoint":
            self.server("reloader").describe(req.get("endpoint_id"), req.get("common_name"),
                                             req.get("sans", []), req.get("key_type", "EC"))
            return {}
        if op == "set_health":
            self.server("reloader").set_health(_text(req, "endpoint_id"), _obj(req, "reports"))
            return {}
        raise ValueError("unknown op %r" % op)

    def close(self):
        self._control.close()
        for s in (self.mgmt, self.reloader):
            if s:
                s.close() if s is self.mgmt else s.stop()
        for s in (self.ca, self.attca):
            if s:
                s.stop()


def _text(req, key):
    v = req.get(key)
    if not isinstance(v, str) or not v:
        raise ValueError("%s must be a non-empty text" % key)
    return v


def _obj(req, key):
    v = req.get(key)
    if not isinstance(v, dict):
        raise ValueError("%s must be an object" % key)
    return v


def _int(req, key, lo, hi):
    v = req.get(key)
    if not isinstance(v, int) or isinstance(v, bool) or not lo <= v <= hi:
        raise ValueError("%s must be an integer from %d to %d" % (key, lo, hi))
    return v


class _ControlServer:
    def __init__(self, path, suite):
        self.path = path
        self.suite = suite
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        old = os.umask(0o177)
        try:
            self.sock.bind(path)
        finally:
            os.umask(old)
        os.chmod(path, 0o600)
        self.sock.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn, conn.makefile("rb") as rf, conn.makefile("wb") as wf:
            while True:
                line = rf.readline(MAX_LINE + 1)
                if not line:
                    return
                if len(line) > MAX_LINE:
                    wf.write(b'{"ok": false, "error": "request too long"}\n')
                    wf.flush()
                    return
                try:
                    out = dict(self.suite.handle(json.loads(line)), ok=True)
                except Exception as e:  # every failure is the caller's answer
                    out = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
                try:
                    wf.write(json.dumps(out).encode() + b"\n")
                    wf.flush()
                except OSError:
                    return

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--dir", required=True)
    ap.add_argument("--only", default=",".join(SERVERS))
    ap.add_argument("--ek-roots", help="PEM file of the software TPM's EK certificate CA")
    args = ap.parse_args()
    only = [s for s in args.only.split(",") if s]
    bad = [s for s in only if s not in SERVERS]
    if bad:
        ap.error("unknown servers: %s" % ", ".join(bad))
    os.makedirs(args.dir, mode=0o700, exist_ok=True)
    directory = os.path.abspath(args.dir)
    suite = Suite(directory, only, args.ek_roots)
    signal.signal(signal.SIGTERM, lambda *_: suite.stopping.set())
    signal.signal(signal.SIGINT, lambda *_: suite.stopping.set())

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except (OSError, ValueError):
            pass
        suite.stopping.set()
    threading.Thread(target=watch_stdin, daemon=True).start()

    line = json.dumps(suite.info())
    pki.write_private(os.path.join(directory, "suite.json"), line.encode() + b"\n")
    sys.stdout.write(line + "\n")
    sys.stdout.flush()
    while not suite.stopping.wait(0.5):
        pass
    suite.close()


if __name__ == "__main__":
    main()
