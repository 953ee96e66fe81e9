"""Starts suite.py in a temporary folder, as the agent's tests do, and
talks to its control socket."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile

TESTS = os.path.dirname(os.path.abspath(__file__))
DOUBLES = os.path.dirname(TESTS)
sys.path.insert(0, DOUBLES)
sys.path.insert(0, os.path.join(DOUBLES, "..", "attestation-ca"))


class Suite:
    def __init__(self, only=None, ek_roots=None):
        self.dir = tempfile.mkdtemp(prefix="klev-doubles-")
        argv = ["/usr/bin/python3", "-B", os.path.join(DOUBLES, "suite.py"), "--dir", self.dir]
        if only:
            argv += ["--only", only]
        if ek_roots:
            argv += ["--ek-roots", ek_roots]
        self._log = open(os.path.join(self.dir, "suite.log"), "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._log)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(10)
            with open(os.path.join(self.dir, "suite.log")) as f:
                err = f.read()
            self._log.close()
            shutil.rmtree(self.dir, ignore_errors=True)
            raise RuntimeError("suite.py did not start: " + err)
        self.info = json.loads(line)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.connect(self.info["control"])
        self._rf = self._sock.makefile("rb")
        sys.path.insert(0, os.path.join(self.dir, "py"))

    def control(self, op, **kw):
        self._sock.sendall(json.dumps(dict(kw, op=op)).encode() + b"\n")
        out = json.loads(self._rf.readline())
        if not out.get("ok"):
            raise RuntimeError(out.get("error"))
        return out

    def close(self):
        try:
            self._rf.close()
            self._sock.close()
            self.proc.stdin.close()
            self.proc.wait(15)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait(5)
            self.proc.stdout.close()
            self._log.close()
            shutil.rmtree(self.dir, ignore_errors=True)
