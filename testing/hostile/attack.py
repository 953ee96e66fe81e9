"""The attacks of the hostile suite, as the user that runs this script.

  attack.py stubs DIR
      Generates the Python modules of the IPC and log store schemas into DIR.
  attack.py run JSON
      Runs the attack JSON names until its "seconds" have passed, then prints
      one JSON line of what it saw. JSON has "attack", "seconds", "stubs"
      and the attack's own members:
        fill     "sockets" [path], "per_socket", "ipc": the IPC path, whose
                 connections are greeted with HTTP/2 so that they hold a
                 transport. -> {"held", "refused", "closed"}
        streams  "ipc", "streams", "channels": log store streams held open.
                 -> {"codes": {CODE: n}}
        reqid    "ipc", "clients", "length": GetDefaultPath with a long
                 x-request-id. -> {"codes": {CODE: n}}
        churn    "sockets" [path]: connect and close on each, in a loop.
                 -> {"connects": n, "errors": {errno: n}}
        login    "ipc", "sid", "username", "paths" [path]: Login with each
                 reloader path in turn; the answers with the path written
                 as PATH. -> {"answers": {path: [answer]}}
        renew    "ipc", "endpoint_id": RenewEndpoint in a loop; with "login"
                 (a Login request) logged in first and out at the end.
                 -> {"codes": {CODE: n}, "login": answer, "logout": code}
        silent   "ipc", "sid", "username", "socket", "logins", "timeout": listens
                 on "socket", accepts and never answers, and calls Login
                 "logins" times at once (a connection each, "timeout" s
                 each) with that socket as its reloader; holds the socket
                 until the time is up.
                 -> {"answers": [{"code", "details", "seconds"}], "accepted": n}
        slowhttp "port": one byte of a request every "every" seconds.
                 -> {"sent": n, "closed": bool}
        link     "pairs" [[link, target]]: plants each link, replacing what
                 is there. -> {"planted": n}
        reflect  "ipc", "streams": server reflection streams on one
                 connection, each asking for the services and then held
                 open until each was answered or refused; "answered"
                 counts those answered while held.
                 -> {"answered": n, "codes": {CODE: n}}
        inflight "ipc", "calls", "method", "request": keeps that many unary
                 calls in flight on one connection, each ended call made
                 again. -> {"codes": {CODE: n}}
        loginloop "ipc", "login" (a Login request), "pairs": Login then
                 Logout, that many times or until the time is over.
                 -> {"login": {CODE: n}, "logout": {CODE: n}}
  attack.py call STUBS SOCKET METHOD REQUEST [METADATA]
      One unary AgentIPC call. -> {"code", "details", "resp"}
"""

import errno
import json
import os
import resource
import socket
import sys
import threading
import time

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"

SCHEMAS = [
    "buf/validate/validate.proto", "pagination/pagination.proto", "inventory/platforms.proto",
    "inventory/inventory.proto", "corvane/config.proto", "corvane/corvane.proto",
    "corvane/admin.proto", "corvane/ipc.proto", "memslog/memslog.proto",
]


def stubs(out_dir):
    import subprocess
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "rpc",
                        "proto")
    os.makedirs(out_dir, exist_ok=True)
    subprocess.run(["protoc", "-I" + root, "--python_out=" + out_dir,
                    "--grpc_python_out=" + out_dir,
                    "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin"] + SCHEMAS,
                   check=True, cwd=root, timeout=120)


def grpc_modules(stubs_dir):
    sys.path.insert(0, stubs_dir)
    import grpc
    from corvane import ipc_pb2, ipc_pb2_grpc
    from memslog import memslog_pb2, memslog_pb2_grpc
    return grpc, ipc_pb2, ipc_pb2_grpc, memslog_pb2, memslog_pb2_grpc


def channel(grpc, path):
    # A connection of its own: channels share none.
    return grpc.insecure_channel("unix:" + path, options=[("grpc.use_local_subchannel_pool", 1)])


def count(codes, key):
    codes[key] = codes.get(key, 0) + 1


def in_threads(target, n):
    """Runs target on n threads at once and waits for them all."""
    threads = [threading.Thread(target=target) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def raise_file_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def fill(a, deadline):
    raise_file_limit()
    held, refused = [], {}
    # Round the sockets until each holds per_socket or the first part of
    # the time is over; a full backlog is tried again, a socket this user
    # may not reach is left.
    wanted = {path: a["per_socket"] for path in a["sockets"]}
    filling = time.time() + 0.6 * (deadline - time.time())
    while wanted and time.time() < filling:
        for path in list(wanted):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(1)
            try:
                s.connect(path)
                if path == a.get("ipc"):
                    s.sendall(H2_PREFACE)
                held.append(s)
                wanted[path] -= 1
            except OSError as e:
                count(refused, str(e.errno))
                s.close()
                if e.errno in (errno.EACCES, errno.ENOENT):
                    wanted[path] = 0
                elif e.errno == errno.EAGAIN:
                    time.sleep(0.002)
            if wanted[path] <= 0:
                del wanted[path]
    while time.time() < deadline:
        time.sleep(0.2)
    closed = 0
    for s in held:
        s.setblocking(False)
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    closed += 1
                    break
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
        s.close()
    return {"held": len(held), "refused": refused, "closed": closed}


def drain(grpc, call, codes, lock, each):
    """Reads a streaming call to its end, each message handed to each, and
    counts the code it ended with."""
    try:
        for _ in call:
            each(call)
    except grpc.RpcError as err:
        with lock:
            count(codes, err.code().name)
        return
    with lock:
        count(codes, "OK")


def streams(a, deadline):
    raise_file_limit()
    grpc, _, _, memslog_pb2, memslog_pb2_grpc = grpc_modules(a["stubs"])
    chans = [channel(grpc, a["ipc"]) for _ in range(a["channels"])]
    calls = []
    per = max(1, a["streams"] // a["channels"])
    for ch in chans:
        stub = memslog_pb2_grpc.ServiceStub(ch)
        for _ in range(per):
            calls.append(stub.Stream(memslog_pb2.StreamRequest(min_level=memslog_pb2.DEBUG),
                                     timeout=max(1, deadline - time.time())))
    # Each call reads its records on a thread of its own, as a client that
    # keeps up would.
    codes, lock = {}, threading.Lock()

    def each(call):
        if time.time() > deadline:
            call.cancel()

    threads = [threading.Thread(target=drain, args=(grpc, c, codes, lock, each), daemon=True)
               for c in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.1, deadline + 5 - time.time()))
    for c in calls:
        c.cancel()
    for ch in chans:
        ch.close()
    return {"codes": codes}


def reqid(a, deadline):
    grpc, ipc_pb2, ipc_pb2_grpc, _, _ = grpc_modules(a["stubs"])
    codes, lock = {}, threading.Lock()
    rid = "r" * a["length"]

    def run():
        ch = channel(grpc, a["ipc"])
        stub = ipc_pb2_grpc.AgentIPCStub(ch)
        while time.time() < deadline:
            try:
                stub.GetDefaultPath(ipc_pb2.GetDefaultPathRequest(), timeout=5,
                                    metadata=[("x-request-id", rid)])
                code = "OK"
            except grpc.RpcError as err:
                code = err.code().name
            with lock:
                count(codes, code)
        ch.close()

    in_threads(run, a["clients"])
    return {"codes": codes}


def churn(a, deadline):
    connects, errors, lock = [0], {}, threading.Lock()

    def run(path):
        while time.time() < deadline:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(1)
            try:
                s.connect(path)
                with lock:
                    connects[0] += 1
            except OSError as e:
                with lock:
                    count(errors, str(e.errno))
            s.close()

    threads = [threading.Thread(target=run, args=(p,)) for p in a["sockets"]]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return {"connects": connects[0], "errors": errors}


def unary(grpc, ipc_pb2, stub, method, req, metadata=(), timeout=30):
    from google.protobuf import json_format, symbol_database
    desc = ipc_pb2.DESCRIPTOR.services_by_name["AgentIPC"].methods_by_name[method]
    req_type = symbol_database.Default().GetSymbol(desc.input_type.full_name)
    msg = json_format.ParseDict(req, req_type())
    try:
        resp = getattr(stub, method)(msg, timeout=timeout, metadata=list(metadata))
    except grpc.RpcError as err:
        return {"code": err.code().name, "details": err.details() or ""}
    return {"code": "OK", "details": "",
            "resp": json_format.MessageToDict(resp, preserving_proto_field_name=True)}


def login(a, deadline):
    grpc, ipc_pb2, ipc_pb2_grpc, _, _ = grpc_modules(a["stubs"])
    ch = channel(grpc, a["ipc"])
    stub = ipc_pb2_grpc.AgentIPCStub(ch)
    answers = {p: set() for p in a["paths"]}
    while time.time() < deadline:
        for p in a["paths"]:
            got = unary(grpc, ipc_pb2, stub, "Login",
                        {"uid": a["sid"], "username": a["username"], "reloader": p}, timeout=10)
            got["details"] = got["details"].replace(p, "PATH")
            got.pop("resp", None)
            answers[p].add(json.dumps(got, sort_keys=True))
    ch.close()
    return {"answers": {p: [json.loads(x) for x in sorted(v)] for p, v in answers.items()}}


def renew(a, deadline):
    grpc, ipc_pb2, ipc_pb2_grpc, _, _ = grpc_modules(a["stubs"])
    ch = channel(grpc, a["ipc"])
    stub = ipc_pb2_grpc.AgentIPCStub(ch)
    out = {}
    if "login" in a:
        out["login"] = unary(grpc, ipc_pb2, stub, "Login", a["login"], timeout=60)
        out["login"].pop("resp", None)
    codes = {}
    while time.time() < deadline:
        got = unary(grpc, ipc_pb2, stub, "RenewEndpoint", {"endpoint_id": a["endpoint_id"]},
                    timeout=max(1, deadline - time.time()))
        count(codes, got["code"])
    if "login" in a:
        out["logout"] = unary(grpc, ipc_pb2, stub, "Logout",
                              {"username": a["login"]["username"]}, timeout=30)["code"]
    ch.close()
    out["codes"] = codes
    return out


def reflect(a, deadline):
    grpc, _, _, _, _ = grpc_modules(a["stubs"])
    ch = channel(grpc, a["ipc"])
    info = ch.stream_stream("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo")
    release = threading.Event()
    list_services = bytes([7 << 3 | 2, 0])

    def requests():
        yield list_services
        release.wait(max(0, deadline + 20 - time.time()))

    codes, answered, lock = {}, [0], threading.Lock()

    def each(_):
        with lock:
            answered[0] += 1

    calls = [info(requests(), timeout=max(1, deadline + 25 - time.time()))
             for _ in range(a["streams"])]
    threads = [threading.Thread(target=drain, args=(grpc, c, codes, lock, each), daemon=True)
               for c in calls]
    for t in threads:
        t.start()
    # Held until the time is over and every stream was answered or ended
    # (starting 2,000 of them takes the client a while); what was answered
    # then is what the held streams got.
    while True:
        with lock:
            settled = answered[0] + sum(codes.values()) >= len(calls)
            held = answered[0]
        if time.time() > deadline + 15 or (settled and time.time() >= deadline):
            break
        time.sleep(0.2)
    release.set()
    for c in calls:
        c.cancel()
    for t in threads:
        t.join(5)
    ch.close()
    return {"answered": held, "codes": codes}


def inflight(a, deadline):
    from google.protobuf import json_format, symbol_database
    grpc, ipc_pb2, ipc_pb2_grpc, _, _ = grpc_modules(a["stubs"])
    ch = channel(grpc, a["ipc"])
    stub = ipc_pb2_grpc.AgentIPCStub(ch)
    desc = ipc_pb2.DESCRIPTOR.services_by_name["AgentIPC"].methods_by_name[a["method"]]
    req = json_format.ParseDict(a["request"],
                                symbol_database.Default().GetSymbol(desc.input_type.full_name)())
    method = getattr(stub, a["method"])
    codes, lock, pending = {}, threading.Lock(), set()

    def start():
        f = method.future(req, timeout=30)
        with lock:
            pending.add(f)
        f.add_done_callback(finished)

    def finished(f):
        try:
            f.result()
            code = "OK"
        except grpc.RpcError as err:
            code = err.code().name
        except Exception:  # cancelled at the end
            code = "CANCELLED"
        with lock:
            pending.discard(f)
            if time.time() < deadline:
                count(codes, code)
                again = True
            else:
                again = False
        if again:
            start()

    for _ in range(a["calls"]):
        start()
    while time.time() < deadline:
        time.sleep(0.2)
    # What is still in flight when the time is over is given up.
    with lock:
        left = list(pending)
    for f in left:
        f.cancel()
    ch.close()
    return {"codes": codes, "given_up": len(left)}


def loginloop(a, deadline):
    grpc, ipc_pb2, ipc_pb2_grpc, _, _ = grpc_modules(a["stubs"])
    ch = channel(grpc, a["ipc"])
    stub = ipc_pb2_grpc.AgentIPCStub(ch)
    logins, logouts = {}, {}
    for _ in range(a["pairs"]):
        if time.time() > deadline:
            break
        count(logins, unary(grpc, ipc_pb2, stub, "Login", a["login"], timeout=30)["code"])
        count(logouts, unary(grpc, ipc_pb2, stub, "Logout", {"username": a["login"]["username"]},
                             timeout=30)["code"])
    ch.close()
    return {"login": logins, "logout": logouts}


def silent(a, deadline):
    grpc, ipc_pb2, ipc_pb2_grpc, _, _ = grpc_modules(a["stubs"])
    try:
        os.unlink(a["socket"])
    except FileNotFoundError:
        pass
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(a["socket"])
    srv.listen(64)
    srv.settimeout(0.2)
    held, stop = [], threading.Event()

    def accept():
        while not stop.is_set():
            try:
                conn, _ = srv.accept()
                held.append(conn)
            except socket.timeout:
                pass
            except OSError:
                return

    acceptor = threading.Thread(target=accept, daemon=True)
    acceptor.start()
    answers, lock = [], threading.Lock()

    def one():
        ch = channel(grpc, a["ipc"])
        stub = ipc_pb2_grpc.AgentIPCStub(ch)
        start = time.time()
        got = unary(grpc, ipc_pb2, stub, "Login",
                    {"uid": a["sid"], "username": a["username"], "reloader": a["socket"]},
                    timeout=a["timeout"])
        got.pop("resp", None)
        got["details"] = got["details"].replace(a["socket"], "PATH")
        got["seconds"] = round(time.time() - start, 1)
        with lock:
            answers.append(got)
        ch.close()

    in_threads(one, a["logins"])
    # The socket stays silent while the time lasts: the agent's renewal
    # passes find it so too.
    while time.time() < deadline:
        time.sleep(0.2)
    stop.set()
    acceptor.join()
    for conn in held:
        conn.close()
    srv.close()
    return {"answers": answers, "accepted": len(held)}


def slowhttp(a, deadline):
    request = b"GET /debug/pprof/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    s = socket.create_connection(("127.0.0.1", a["port"]), timeout=5)
    sent, closed = 0, False
    while time.time() < deadline and sent < len(request):
        try:
            s.sendall(request[sent:sent + 1])
            sent += 1
        except OSError:
            closed = True
            break
        time.sleep(a["every"])
    s.close()
    return {"sent": sent, "closed": closed}


def link(a, deadline):
    planted = 0
    for path, target in a["pairs"]:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        os.symlink(target, path)
        planted += 1
    return {"planted": planted}


ATTACKS = {"fill": fill, "streams": streams, "reqid": reqid, "churn": churn, "login": login,
           "renew": renew, "silent": silent, "slowhttp": slowhttp, "link": link, "reflect": reflect,
           "inflight": inflight, "loginloop": loginloop}


def main():
    if sys.argv[1] == "stubs":
        stubs(sys.argv[2])
        return
    if sys.argv[1] == "call":
        grpc, ipc_pb2, ipc_pb2_grpc, _, _ = grpc_modules(sys.argv[2])
        ch = channel(grpc, sys.argv[3])
        md = json.loads(sys.argv[6]) if len(sys.argv) > 6 else []
        out = unary(grpc, ipc_pb2, ipc_pb2_grpc.AgentIPCStub(ch), sys.argv[4],
                    json.loads(sys.argv[5]), [tuple(kv) for kv in md], timeout=120)
        print(json.dumps(out), flush=True)
        return
    a = json.loads(sys.argv[2])
    out = ATTACKS[a["attack"]](a, time.time() + a["seconds"])
    print(json.dumps(out), flush=True)


main()
