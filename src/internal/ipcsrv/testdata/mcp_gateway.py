"""An MCP gateway double: MCP Streamable HTTP over TLS with client
certificates required.

  mcp_gateway.py CERT KEY CLIENT_CA MODE [SERVER_JSON]

Prints "ready PORT" once it listens on 127.0.0.1, and when standard input
closes prints one JSON list of the requests it saw (method, path, the
headers that matter, the client certificate's common name, the body) and
exits.

MODE:
  normal   initialize answers JSON with the session id "sess-1"; other
           requests answer an event stream; notifications get 202; GET opens
           an event stream with one server notification and stays open.
  consent  every POST after initialize answers 403 with X-MCP-Consent-URI.
  forbid   every POST after initialize answers 403 without it.
  consent-all  every POST, initialize included, answers 403 with it.
  silent   POSTs are never answered.

SERVER_JSON (optional): {"serverInfo": {...}, "tools": [...]}; initialize
answers that serverInfo, and tools/list answers an event stream holding a
ping request of the server first, then the tools.
"""

import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

cert, key, client_ca, mode = sys.argv[1:5]
server_json = json.loads(open(sys.argv[5]).read()) if len(sys.argv) > 5 else None
records = []
lock = threading.Lock()
stop = threading.Event()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        peer = self.connection.getpeercert() or {}
        cn = ""
        for rdn in peer.get("subject", ()):
            for k, v in rdn:
                if k == "commonName":
                    cn = v
        with lock:
            records.append({
                "method": self.command,
                "path": self.path,
                "upstream": self.headers.get("X-MCP-Upstream-URL", ""),
                "session": self.headers.get("Mcp-Session-Id", ""),
                "version": self.headers.get("MCP-Protocol-Version", ""),
                "accept": self.headers.get("Accept", ""),
                "cn": cn,
                "body": body,
            })

    def send(self, status, body=b"", ctype=None, headers=()):
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode()
        self.record(body)
        msg = json.loads(body)
        if mode == "silent":
            stop.wait()
            return
        if mode == "consent-all":
            self.send(403, b"consent needed", "text/plain",
                      [("X-MCP-Consent-URI", "https://consent.example/grant?u=1")])
            return
        if msg.get("method") == "initialize":
            info = {"name": "double", "version": "1"}
            if server_json is not None:
                info = server_json["serverInfo"]
            answer = {"jsonrpc": "2.0", "id": msg["id"],
                      "result": {"protocolVersion": "2025-03-26", "capabilities": {},
                                 "serverInfo": info}}
            self.send(200, json.dumps(answer).encode(), "application/json",
                      [("Mcp-Session-Id", "sess-1")])
            return
        if mode == "consent":
            self.send(403, b"consent needed", "text/plain",
                      [("X-MCP-Consent-URI", "https://consent.example/grant?u=1")])
            return
        if mode == "forbid":
            self.send(403, b"forbidden", "text/plain")
            return
        if "id" not in msg or "method" not in msg:
            self.send(202)
            return
        if server_json is not None and msg.get("method") == "tools/list":
            ping = {"jsonrpc": "2.0", "id": "srv-ping-1", "method": "ping"}
            answer = {"jsonrpc": "2.0", "id": msg["id"], "result": {"tools": server_json["tools"]}}
            event = ("data: " + json.dumps(ping) + "\n\n" +
                     "data: " + json.dumps(answer) + "\n\n").encode()
            self.send(200, event, "text/event-stream")
            return
        answer = {"jsonrpc": "2.0", "id": msg["id"],
                  "result": {"echo": msg.get("method"), "params": msg.get("params")}}
        event = ("event: message\nid: 7\ndata: " + json.dumps(answer) + "\n\n").encode()
        self.send(200, event, "text/event-stream")

    def do_GET(self):
        self.record("")
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        note = {"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}}
        self.wfile.write(("data: " + json.dumps(note) + "\n\n").encode())
        self.wfile.flush()
        # Held open until the client goes away or the double stops.
        while not stop.is_set():
            time.sleep(0.1)
            try:
                self.wfile.write(b": keep-alive\n\n")
                self.wfile.flush()
            except OSError:
                return

    def do_DELETE(self):
        self.record("")
        self.send(200)


ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
ctx.load_verify_locations(client_ca)
ctx.verify_mode = ssl.CERT_REQUIRED
server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
server.socket = ctx.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
print("ready", server.server_address[1], flush=True)
sys.stdin.read()
stop.set()
time.sleep(0.2)
with lock:
    print(json.dumps(records), flush=True)
server.shutdown()
