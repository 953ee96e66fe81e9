"""A real gRPC client of the agent's IPC service, driven line by line.

  ipc_client.py STUBS SOCKET
      Reads one JSON command per line from standard input and answers each
      with one JSON line:
        {"m": "Ping", "req": {...}, "md": [["k", "v"]], "timeout": 5}
            a unary call; the request in the JSON mapping.
            -> {"code": "OK", "details": "", "resp": {...}}
        {"m": "StreamEvents", "count": N, "timeout": T}
            reads at most N events within T seconds.
            -> {"code": ..., "details": ..., "events": [...]}
        {"m": "ProxyMCP", "frames": [{"open": {...}} | {"data": "text"}],
         "timeout": T, "hold": S}
            sends the frames, closes its side after S seconds (default 0),
            collects the answers. -> {"code", "details", "data": [...]}
        {"waits": N, "req": {...}, "timeout": T}
            opens N Wait calls that stay open for at most T seconds and
            answers after a second with the codes of those already ended.
            -> {"ended": {"CODE": count, ...}}
        {"repeat": N, "channels": K, "calls": [{"m", "req", "md", "only_code"}]}
            makes every call N times on each of K connections of its own, the
            connections at once, and answers with each call's codes and its
            distinct answers (code and details only where "only_code").
            -> {"calls": [{"codes": {"CODE": count}, "answers": [...]}]}
        {"flood": N}
            opens N bare connections and answers after a second with how
            many the server closed (or left unanswered for 3 seconds) and
            how many it greeted with HTTP/2.
            -> {"closed": c, "greeted": g}
        {"drop": true} closes the flood's connections. -> {}
        {"logs": N, "channels": K, "min_level": "DEBUG", "max_level": "ERROR",
         "first": F, "wait": W, "settle": S, "until": U, "levels": true}
            opens N log streams spread over K connections of their own and
            answers after W seconds (2), or as soon as at most S are still
            open (a slow server's refusals take a while; W is then at most
            30), with the codes of those already ended
            and, when F > 0, the first F messages of one still open (waiting
            at most two seconds more, ten with U), or those up to the first
            that begins with U. With "levels" each message reads
            "LEVEL message key,key". The others stay open.
            -> {"ended": {"CODE": count}, "open": n, "messages": [...]}
        {"drop_logs": true} cancels the log streams. -> {}
        {"verify": {"pub": PEM, "sig": b64, "msg": b64, "alg": "..."}}
            -> {"ok": true} or {"ok": false, "error": "..."}
        {"reflect": true} -> {"services": [...]}
        {"reflect": {"file": NAME} | {"symbol": NAME} | {"extensions": TYPE}}
            one request of that kind on a stream of its own.
            -> {"files": [name, ...]} | {"numbers": [...], "base": TYPE}
               | {"error": [code, message]}
        {"reflect_hold": N, "wait": W}
            opens N reflection streams on one connection of its own, each
            sending one list_services request and then staying open, and
            answers once each was answered or ended (or after W seconds, 10)
            with how many were answered and the codes of those that ended.
            The streams stay open.
            -> {"answered": n, "ended": {"CODE": count}}
        {"drop_reflect": true} closes them. -> {}
        {"inflight": N, "m": M, "req": {...}, "timeout": T}
            starts N unary calls at once on one connection of its own and
            answers when all have ended, with their codes.
            -> {"codes": {"CODE": count}}
        {"settings": true}
            the SETTINGS the server sends a new HTTP/2 connection, by
            parameter number. -> {"settings": {"3": n, ...}}
  ipc_client.py STUBS reloader SOCKET
      Serves EndpointReloader on SOCKET (Reload answers OK and counts), prints
      "ready", and stops when standard input closes.

STUBS is a folder with the Python modules generated from the schema files.
"""

import base64
import json
import sys
import threading
import time
from concurrent import futures

stubs = sys.argv[1]
sys.path.insert(0, stubs)

import grpc  # noqa: E402
from google.protobuf import json_format, symbol_database  # noqa: E402

from corvane import ipc_pb2, ipc_pb2_grpc  # noqa: E402


def status(err):
    return {"code": err.code().name, "details": err.details() or ""}


def unary(stub, cmd):
    method = ipc_pb2.DESCRIPTOR.services_by_name["AgentIPC"].methods_by_name[cmd["m"]]
    req_type = symbol_database.Default().GetSymbol(method.input_type.full_name)
    req = json_format.ParseDict(cmd.get("req", {}), req_type())
    md = [tuple(kv) for kv in cmd.get("md", [])]
    try:
        resp = getattr(stub, cmd["m"])(req, timeout=cmd.get("timeout", 10), metadata=md)
    except grpc.RpcError as err:
        return status(err)
    return {"code": "OK", "details": "",
            "resp": json_format.MessageToDict(resp, preserving_proto_field_name=True)}


def stream_events(stub, cmd):
    events = []
    call = stub.StreamEvents(ipc_pb2.StreamEventsRequest(),
                             metadata=[tuple(kv) for kv in cmd.get("md", [])])
    timer = threading.Timer(cmd.get("timeout", 5), call.cancel)
    timer.start()
    out = {"code": "OK", "details": ""}
    try:
        for event in call:
            events.append(json_format.MessageToDict(event, preserving_proto_field_name=True))
            if len(events) >= cmd.get("count", 1):
                call.cancel()
                break
    except grpc.RpcError as err:
        out = status(err)
    timer.cancel()
    out["events"] = events
    return out


def proxy_mcp(stub, cmd):
    def frames():
        for f in cmd["frames"]:
            if "open" in f:
                yield ipc_pb2.ProxyMCPRequest(open=ipc_pb2.ProxyMCPOpen(**f["open"]))
            else:
                yield ipc_pb2.ProxyMCPRequest(data=f["data"].encode())
            time.sleep(f.get("pause", 0))
        time.sleep(cmd.get("hold", 0))

    data = []
    out = {"code": "OK", "details": ""}
    try:
        for answer in stub.ProxyMCP(frames(), timeout=cmd.get("timeout", 10)):
            data.append(answer.data.decode())
    except grpc.RpcError as err:
        out = status(err)
    out["data"] = data
    return out


held = []


def hold(stub, cmd):
    req = ipc_pb2.WaitRequest(**cmd.get("req", {}))
    calls = [stub.Wait.future(req, timeout=cmd.get("timeout", 10)) for _ in range(cmd["waits"])]
    held.extend(calls)
    time.sleep(1)
    ended = {}
    for c in calls:
        if c.done():
            code = c.code().name
            ended[code] = ended.get(code, 0) + 1
    return {"ended": ended}


def repeat(cmd):
    calls = cmd["calls"]
    results = [{"codes": {}, "answers": set()} for _ in calls]
    lock = threading.Lock()

    def run():
        # A connection of its own: channels share none.
        channel = grpc.insecure_channel("unix:" + sys.argv[2],
                                        options=[("grpc.use_local_subchannel_pool", 1)])
        stub = ipc_pb2_grpc.AgentIPCStub(channel)
        for _ in range(cmd["repeat"]):
            for i, call in enumerate(calls):
                out = unary(stub, call)
                if call.get("only_code"):
                    out = {"code": out["code"], "details": out["details"]}
                with lock:
                    codes = results[i]["codes"]
                    codes[out["code"]] = codes.get(out["code"], 0) + 1
                    results[i]["answers"].add(json.dumps(out, sort_keys=True))
        channel.close()

    threads = [threading.Thread(target=run) for _ in range(cmd.get("channels", 1))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return {"calls": [{"codes": r["codes"], "answers": [json.loads(a) for a in sorted(r["answers"])]}
                      for r in results]}


log_streams = []
log_channels = []


def logs(cmd):
    from memslog import memslog_pb2
    req = memslog_pb2.StreamRequest(
        min_level=memslog_pb2.Level.Value(cmd.get("min_level", "INFO")))
    if "max_level" in cmd:
        req.max_level = memslog_pb2.Level.Value(cmd["max_level"])
    for _ in range(cmd.get("channels", 1)):
        log_channels.append(grpc.insecure_channel(
            "unix:" + sys.argv[2], options=[("grpc.use_local_subchannel_pool", 1)]))
    for i in range(cmd["logs"]):
        stream = log_channels[i % len(log_channels)].unary_stream(
            "/memslog.Service/Stream",
            request_serializer=memslog_pb2.StreamRequest.SerializeToString,
            response_deserializer=memslog_pb2.Record.FromString)
        log_streams.append(stream(req))
    if "settle" in cmd:
        deadline = time.time() + cmd.get("wait", 30)
        while (time.time() < deadline and
               sum(not c.done() for c in log_streams) > cmd["settle"]):
            time.sleep(0.1)
    else:
        time.sleep(cmd.get("wait", 2))
    ended, still = {}, []
    for call in log_streams:
        if call.done():
            code = call.code().name
            ended[code] = ended.get(code, 0) + 1
        else:
            still.append(call)
    out = {"ended": ended, "open": len(still), "messages": []}
    if cmd.get("first") and still:
        until = cmd.get("until")
        timer = threading.Timer(10 if until else 2, still[0].cancel)
        timer.start()
        try:
            for record in still[0]:
                shown = record.message
                if cmd.get("levels"):
                    shown = "%s %s %s" % (memslog_pb2.Level.Name(record.level), record.message,
                                          ",".join(a.key for a in record.attributes))
                out["messages"].append(shown)
                if len(out["messages"]) >= cmd["first"]:
                    break
                if until and record.message.startswith(until):
                    break
        except grpc.RpcError:
            pass
        timer.cancel()
    return out


def drop_logs():
    for call in log_streams:
        call.cancel()
    log_streams.clear()
    for channel in log_channels:
        channel.close()
    log_channels.clear()
    return {}


flooded = []


def flood(cmd):
    import socket as sockets
    for _ in range(cmd["flood"]):
        s = sockets.socket(sockets.AF_UNIX, sockets.SOCK_STREAM)
        s.connect(sys.argv[2])
        flooded.append(s)
    time.sleep(1)
    closed = greeted = 0
    deadline = time.time() + 3
    for s in flooded:
        s.settimeout(max(0.01, deadline - time.time()))
        try:
            if s.recv(1):
                greeted += 1
            else:
                closed += 1
        except OSError:
            closed += 1
    return {"closed": closed, "greeted": greeted}


def drop():
    for s in flooded:
        s.close()
    flooded.clear()
    return {}


def verify(v):
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa

    pub = serialization.load_pem_public_key(v["pub"].encode())
    sig = base64.b64decode(v["sig"])
    msg = base64.b64decode(v["msg"])
    hash_of = {"sha256": hashes.SHA256(), "sha384": hashes.SHA384(), "sha512": hashes.SHA512()}
    try:
        if isinstance(pub, ed25519.Ed25519PublicKey):
            pub.verify(sig, msg)
        elif isinstance(pub, ec.EllipticCurvePublicKey):
            pub.verify(sig, msg, ec.ECDSA(hash_of[v["alg"]]))
        elif isinstance(pub, rsa.RSAPublicKey):
            pub.verify(sig, msg, padding.PKCS1v15(), hash_of[v["alg"]])
        else:
            return {"ok": False, "error": "unknown key"}
    except InvalidSignature:
        return {"ok": False, "error": "invalid signature"}
    return {"ok": True}


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def fields(data):
    """The length-delimited fields of a message; varint fields are passed over."""
    i = 0
    while i < len(data):
        key, i = read_varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            _, i = read_varint(data, i)
            continue
        length, i = read_varint(data, i)
        yield number, data[i:i + length]
        i += length


def reflect(channel):
    info = channel.stream_stream(
        "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo")
    request = bytes([7 << 3 | 2]) + varint(0)  # list_services
    response = list(info(iter([request]), timeout=10))[0]
    services = []
    for number, value in fields(response):
        if number == 6:
            services = sorted(dict(fields(s))[1].decode() for n, s in fields(value) if n == 1)
    return {"services": services}


def read_varint(data, i):
    v, shift = 0, 0
    while True:
        b = data[i]
        i += 1
        v |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return v, i


def scalars(data, packed_varints=False):
    """The fields of a message, varints decoded; or the values of a packed
    run of varints."""
    i = 0
    while i < len(data):
        if packed_varints:
            v, i = read_varint(data, i)
            yield 0, v
            continue
        key, i = read_varint(data, i)
        if key & 7 == 0:
            v, i = read_varint(data, i)
            yield key >> 3, v
        else:
            length, i = read_varint(data, i)
            yield key >> 3, data[i:i + length]
            i += length


def reflect_one(channel, what):
    from google.protobuf import descriptor_pb2
    info = channel.stream_stream(
        "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo")
    if "file" in what:
        request = bytes([3 << 3 | 2]) + varint(len(what["file"])) + what["file"].encode()
    elif "symbol" in what:
        request = bytes([4 << 3 | 2]) + varint(len(what["symbol"])) + what["symbol"].encode()
    else:
        request = bytes([6 << 3 | 2]) + varint(len(what["extensions"])) + what["extensions"].encode()
    response = list(info(iter([request]), timeout=10))[0]
    out = {}
    for number, value in fields(response):
        if number == 2:
            out["original"] = value == request
        elif number == 4:
            out["files"] = [descriptor_pb2.FileDescriptorProto.FromString(f).name
                            for n, f in fields(value) if n == 1]
        elif number == 5:
            parts = list(fields(value))
            out["base"] = dict(parts).get(1, b"").decode()
            out["numbers"] = [v for n, packed in parts if n == 2
                              for _, v in scalars(packed, packed_varints=True)]
        elif number == 7:
            parts = dict(scalars(value))
            out["error"] = [parts.get(1, 0), parts.get(2, b"").decode()]
    return out


reflect_calls = []
reflect_channels = []


def reflect_hold(cmd):
    channel = grpc.insecure_channel("unix:" + sys.argv[2],
                                    options=[("grpc.use_local_subchannel_pool", 1)])
    reflect_channels.append(channel)
    info = channel.stream_stream(
        "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo")
    release = threading.Event()
    answered = [0]
    lock = threading.Lock()

    def requests():
        yield bytes([7 << 3 | 2]) + varint(0)
        release.wait()

    def read(call):
        try:
            for _ in call:
                with lock:
                    answered[0] += 1
        except grpc.RpcError:
            pass

    calls = [info(requests()) for _ in range(cmd["reflect_hold"])]
    for c in calls:
        threading.Thread(target=read, args=(c,), daemon=True).start()
    reflect_calls.extend((c, release) for c in calls)
    deadline = time.time() + cmd.get("wait", 10)
    while True:
        ended = {}
        for c in calls:
            if c.done():
                code = c.code().name
                ended[code] = ended.get(code, 0) + 1
        with lock:
            out = {"answered": answered[0], "ended": ended}
        if time.time() > deadline or out["answered"] + sum(ended.values()) >= len(calls):
            return out
        time.sleep(0.1)


def drop_reflect():
    for c, release in reflect_calls:
        release.set()
        c.cancel()
    reflect_calls.clear()
    for channel in reflect_channels:
        channel.close()
    reflect_channels.clear()
    return {}


def inflight(cmd):
    channel = grpc.insecure_channel("unix:" + sys.argv[2],
                                    options=[("grpc.use_local_subchannel_pool", 1)])
    stub = ipc_pb2_grpc.AgentIPCStub(channel)
    method = getattr(stub, cmd["m"])
    desc = ipc_pb2.DESCRIPTOR.services_by_name["AgentIPC"].methods_by_name[cmd["m"]]
    req_type = symbol_database.Default().GetSymbol(desc.input_type.full_name)
    req = json_format.ParseDict(cmd.get("req", {}), req_type())
    calls = [method.future(req, timeout=cmd.get("timeout", 30)) for _ in range(cmd["inflight"])]
    codes = {}
    for c in calls:
        try:
            c.result()
            code = "OK"
        except grpc.RpcError as err:
            code = err.code().name
        codes[code] = codes.get(code, 0) + 1
    channel.close()
    return {"codes": codes}


def settings():
    import socket as sockets
    s = sockets.socket(sockets.AF_UNIX, sockets.SOCK_STREAM)
    s.settimeout(5)
    s.connect(sys.argv[2])
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
    data = b""
    out = {}
    while True:
        while len(data) < 9:
            chunk = s.recv(65536)
            if not chunk:
                return {"settings": out}
            data += chunk
        length = int.from_bytes(data[0:3], "big")
        kind, flags = data[3], data[4]
        while len(data) < 9 + length:
            data += s.recv(65536)
        payload, data = data[9:9 + length], data[9 + length:]
        if kind == 4 and not flags & 1:
            for i in range(0, len(payload), 6):
                out[str(int.from_bytes(payload[i:i + 2], "big"))] = int.from_bytes(
                    payload[i + 2:i + 6], "big")
            s.close()
            return {"settings": out}


class Reloader(ipc_pb2_grpc.EndpointReloaderServicer):
    def Reload(self, request, context):
        return ipc_pb2.ReloadResponse()


def serve_reloader(socket):
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    ipc_pb2_grpc.add_EndpointReloaderServicer_to_server(Reloader(), server)
    server.add_insecure_port("unix:" + socket)
    server.start()
    print("ready", flush=True)
    sys.stdin.read()
    server.stop(0)


# The commands a line may name, by the key that marks them, in the order they
# are looked for (the first key a line has decides); a line with none of them
# is a call of the method named by "m".
COMMANDS = [
    ("verify", lambda channel, stub, cmd: verify(cmd["verify"])),
    ("reflect", lambda channel, stub, cmd: reflect(channel) if cmd["reflect"] is True
        else reflect_one(channel, cmd["reflect"])),
    ("reflect_hold", lambda channel, stub, cmd: reflect_hold(cmd)),
    ("drop_reflect", lambda channel, stub, cmd: drop_reflect()),
    ("inflight", lambda channel, stub, cmd: inflight(cmd)),
    ("settings", lambda channel, stub, cmd: settings()),
    ("waits", lambda channel, stub, cmd: hold(stub, cmd)),
    ("repeat", lambda channel, stub, cmd: repeat(cmd)),
    ("flood", lambda channel, stub, cmd: flood(cmd)),
    ("drop", lambda channel, stub, cmd: drop()),
    ("logs", lambda channel, stub, cmd: logs(cmd)),
    ("drop_logs", lambda channel, stub, cmd: drop_logs()),
]

METHODS = {"StreamEvents": stream_events, "ProxyMCP": proxy_mcp}


def run_command(channel, stub, cmd):
    for key, run in COMMANDS:
        if key in cmd:
            return run(channel, stub, cmd)
    return METHODS.get(cmd["m"], unary)(stub, cmd)


def main():
    if sys.argv[2] == "reloader":
        serve_reloader(sys.argv[3])
        return
    channel = grpc.insecure_channel("unix:" + sys.argv[2])
    stub = ipc_pb2_grpc.AgentIPCStub(channel)
    for line in sys.stdin:
        cmd = json.loads(line)
        print(json.dumps(run_command(channel, stub, cmd)), flush=True)


main()
