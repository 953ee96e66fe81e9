"""A recording HTTP CONNECT relay double over TLS with client certificates
required, for the wire details a real relay hides.

  recording_relay.py CERT KEY CLIENT_CA PROTO ANSWER

PROTO is the one ALPN protocol offered: "h2" or "http/1.1".
ANSWER:
  echo   200, then the request body is sent back as the response body
  407    407 Proxy Authentication Required, nothing else
  empty  200 whose response body ends at once

Prints "ready PORT" once it listens on 127.0.0.1. When standard input
closes it prints one JSON list of what each tunnel request carried and
exits: {"proto", "line" (HTTP/1.1 request line), "headers" (in order, the
HTTP/2 pseudo-headers included), "body" (text), "ended" (the request body
was ended: END_STREAM, or the end of the TLS stream), "reset" (the client
reset the stream)}.
"""

import json
import socket
import ssl
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events

cert, key, client_ca, proto, answer = sys.argv[1:6]
records = []
lock = threading.Lock()
MAX_RECORDS = 1000


def new_record(**fields):
    rec = {"proto": proto, "line": "", "headers": [], "body": "", "ended": False, "reset": False}
    rec.update(fields)
    with lock:
        records.append(rec)
        del records[:-MAX_RECORDS]
    return rec


def serve_h2(conn):
    # CONNECT carries no :path or :scheme, which the library would refuse.
    h2conn = h2.connection.H2Connection(h2.config.H2Configuration(
        client_side=False, header_encoding="utf-8", validate_inbound_headers=False))
    h2conn.initiate_connection()
    conn.sendall(h2conn.data_to_send())
    streams = {}
    while True:
        try:
            data = conn.recv(65536)
        except (OSError, ssl.SSLError):
            return
        if not data:
            return
        for ev in h2conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                rec = new_record(headers=[[k, v] for k, v in ev.headers])
                streams[ev.stream_id] = rec
                if answer == "407":
                    h2conn.send_headers(ev.stream_id, [(":status", "407")], end_stream=True)
                elif answer == "empty":
                    h2conn.send_headers(ev.stream_id, [(":status", "200")], end_stream=True)
                else:
                    h2conn.send_headers(ev.stream_id, [(":status", "200")])
            elif isinstance(ev, h2.events.DataReceived):
                rec = streams.get(ev.stream_id)
                if rec is not None:
                    with lock:
                        rec["body"] += ev.data.decode(errors="replace")
                h2conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                if answer == "echo" and ev.data:
                    try:
                        h2conn.send_data(ev.stream_id, ev.data)
                    except Exception:
                        pass
            elif isinstance(ev, h2.events.StreamEnded):
                rec = streams.get(ev.stream_id)
                if rec is not None:
                    with lock:
                        rec["ended"] = True
                if answer == "echo":
                    try:
                        h2conn.end_stream(ev.stream_id)
                    except Exception:
                        pass
            elif isinstance(ev, h2.events.StreamReset):
                rec = streams.get(ev.stream_id)
                if rec is not None:
                    with lock:
                        rec["reset"] = True
            elif isinstance(ev, h2.events.ConnectionTerminated):
                return
        out = h2conn.data_to_send()
        if out:
            conn.sendall(out)


def serve_h1(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        data = conn.recv(4096)
        if not data:
            return
        head += data
        if len(head) > 65536:
            return
    text, rest = head.split(b"\r\n\r\n", 1)
    lines = text.decode(errors="replace").split("\r\n")
    headers = [line.split(": ", 1) for line in lines[1:]]
    rec = new_record(line=lines[0], headers=headers, body=rest.decode(errors="replace"))
    if answer == "407":
        conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n")
        return
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    if answer == "empty":
        return
    if rest:
        conn.sendall(rest)
    while True:
        try:
            data = conn.recv(65536)
        except (OSError, ssl.SSLError):
            return
        if not data:
            with lock:
                rec["ended"] = True
            return
        with lock:
            rec["body"] += data.decode(errors="replace")
        conn.sendall(data)


def handle(raw, ctx):
    try:
        conn = ctx.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError):
        raw.close()
        return
    try:
        if conn.selected_alpn_protocol() == "h2":
            serve_h2(conn)
        else:
            serve_h1(conn)
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.unwrap()
        except (OSError, ssl.SSLError, ValueError):
            pass
        conn.close()


ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
ctx.load_verify_locations(client_ca)
ctx.verify_mode = ssl.CERT_REQUIRED
ctx.set_alpn_protocols([proto])
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(64)


def accept_loop():
    while True:
        try:
            raw, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=handle, args=(raw, ctx), daemon=True).start()


threading.Thread(target=accept_loop, daemon=True).start()
print("ready", listener.getsockname()[1], flush=True)
sys.stdin.read()
time.sleep(0.3)
with lock:
    print(json.dumps(records), flush=True)
