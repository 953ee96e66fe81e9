"""A real gRPC peer for the schema's services, on UNIX sockets.

  ipc_peer.py client STUBS AGENT_SOCKET RELOADER_SOCKET
      Calls the C++ servers and prints one JSON object with what it saw.
  ipc_peer.py serve STUBS SOCKET [SCRIPT]
      Serves AgentIPC and Corvane, prints "ready", and stops when standard
      input closes. SCRIPT is a JSON file with scripted answers:
        "wait": "ok" or {"code": "FAILED_PRECONDITION", "details": "..."}
        "configuration": a Configuration in the JSON mapping
        "default_path": the GetDefaultPath answer
        "agent_status", "device": the GetAgentStatus and GetDevice answers
        "statuses": the GetManagedEndpointStatuses list, in the JSON mapping
        "calls_log": a file that gets a line for each scripted call
            (its script name: "wait", "get_configuration", ...)
        "renewals": RenewEndpoint answers by endpoint id
        "status_after": GetManagedEndpointStatus answers by id after a
            renewal of that id (before one, or without one, the listed status)
      Any answer may instead be {"code": "...", "details": "..."}.

STUBS is a folder with the Python modules generated from the schema files.
"""

import json
import os
import sys
from concurrent import futures

mode, stubs = sys.argv[1], sys.argv[2]
sys.path.insert(0, stubs)

import grpc  # noqa: E402
from google.protobuf import descriptor_pb2  # noqa: E402

from corvane import config_pb2, corvane_pb2, corvane_pb2_grpc  # noqa: E402
from corvane import ipc_pb2, ipc_pb2_grpc  # noqa: E402
from memslog import memslog_pb2, memslog_pb2_grpc  # noqa: E402

TIMEOUT = 10


def status(err):
    return {"code": err.code().name, "details": err.details()}


def call(fn, *args):
    try:
        fn(*args, timeout=TIMEOUT)
        return "ok"
    except grpc.RpcError as err:
        return status(err)


# Server reflection, spoken in its own wire form.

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


def text_field(number, text):
    data = text.encode()
    return varint(number << 3 | 2) + varint(len(data)) + data


def read_varint(buf, i):
    value, shift = 0, 0
    while True:
        b = buf[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, i


def fields(buf):
    i = 0
    while i < len(buf):
        key, i = read_varint(buf, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = read_varint(buf, i)
        elif wire == 2:
            length, i = read_varint(buf, i)
            value = buf[i:i + length]
            i += length
        elif wire == 1:
            value = buf[i:i + 8]
            i += 8
        elif wire == 5:
            value = buf[i:i + 4]
            i += 4
        else:
            raise ValueError("wire type %d" % wire)
        yield number, value


def reflect(channel):
    info = channel.stream_stream(
        "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo")
    requests = [
        text_field(7, ""),                            # list_services
        text_field(3, "corvane/ipc.proto"),           # file_by_filename
        text_field(4, "inventory.InventoryService"),  # file_containing_symbol
    ]
    # One stream per request: the runtime's reflection service keeps adding
    # to the file list of its answers within one stream.
    responses = [list(info(iter([r]), timeout=TIMEOUT))[0] for r in requests]
    out = {}
    for number, value in fields(responses[0]):
        if number == 6:
            out["services"] = sorted(
                dict(fields(service))[1].decode()
                for n, service in fields(value) if n == 1)
    files = []
    for number, value in fields(responses[1]):
        if number == 4:
            for n, raw in fields(value):
                if n == 1:
                    files.append(descriptor_pb2.FileDescriptorProto.FromString(raw))
    out["files"] = sorted(f.name for f in files)
    for f in files:
        for s in f.service:
            out["methods:" + s.name] = len(s.method)
    for number, value in fields(responses[2]):
        if number == 4:
            first = next(raw for n, raw in fields(value) if n == 1)
            out["symbol_file"] = descriptor_pb2.FileDescriptorProto.FromString(first).name
    return out


def client(agent_socket, reloader_socket):
    out = {}
    with grpc.insecure_channel("unix:" + agent_socket) as channel:
        ipc = ipc_pb2_grpc.AgentIPCStub(channel)
        pong = ipc.Ping(ipc_pb2.PingRequest(), timeout=TIMEOUT)
        out["ping"] = {"pid": pong.pid, "version": pong.version}
        out["GetDevice"] = call(ipc.GetDevice, ipc_pb2.GetDeviceRequest())
        out["Quit"] = call(ipc.Quit, ipc_pb2.QuitRequest())
        out["events"] = [
            ipc_pb2.Event.Kind.Name(e.kind) if e.kind in ipc_pb2.Event.Kind.values()
            else str(e.kind)
            for e in ipc.StreamEvents(ipc_pb2.StreamEventsRequest(), timeout=TIMEOUT)]

        def frames():
            yield ipc_pb2.ProxyMCPRequest(open=ipc_pb2.ProxyMCPOpen(
                upstream="u", gateway_url="g", endpoint_id="e"))
            yield ipc_pb2.ProxyMCPRequest(data=b'{"jsonrpc":')
            yield ipc_pb2.ProxyMCPRequest(data=b'"2.0"}\n')
        out["proxy"] = [r.data.decode()
                        for r in ipc.ProxyMCP(frames(), timeout=TIMEOUT)]

        logs = memslog_pb2_grpc.ServiceStub(channel)
        out["records"] = [
            {"level": r.level, "message": r.message}
            for r in logs.Stream(memslog_pb2.StreamRequest(
                min_level=memslog_pb2.DEBUG, max_level=memslog_pb2.ERROR),
                timeout=TIMEOUT)]
        out["reflection"] = reflect(channel)

    with grpc.insecure_channel("unix:" + reloader_socket) as channel:
        reloader = ipc_pb2_grpc.EndpointReloaderStub(channel)
        out["Check"] = call(reloader.Check, ipc_pb2.RequestByEndpointID(id="e"))
        try:
            list(memslog_pb2_grpc.ServiceStub(channel).Stream(
                memslog_pb2.StreamRequest(), timeout=TIMEOUT))
            out["Stream"] = "ok"
        except grpc.RpcError as err:
            out["Stream"] = status(err)
        # Every AgentIPC method of a server that implements none of them.
        out["unimplemented"] = {}
        service = ipc_pb2.DESCRIPTOR.services_by_name["AgentIPC"]
        for method in service.methods:
            path = "/%s/%s" % (service.full_name, method.name)
            kind = {(False, False): channel.unary_unary,
                    (False, True): channel.unary_stream,
                    (True, True): channel.stream_stream}[
                        (method.client_streaming, method.server_streaming)]
            fn = kind(path)
            try:
                if method.client_streaming:
                    list(fn(iter([b""]), timeout=TIMEOUT))
                elif method.server_streaming:
                    list(fn(b"", timeout=TIMEOUT))
                else:
                    fn(b"", timeout=TIMEOUT)
                out["unimplemented"][method.name] = "ok"
            except grpc.RpcError as err:
                out["unimplemented"][method.name] = status(err)
    print(json.dumps(out))


SCRIPT = {}


def scripted(context, name):
    if "calls_log" in SCRIPT:
        with open(SCRIPT["calls_log"], "a") as log:
            log.write(name + "\n")
    answer = SCRIPT.get(name, "ok")
    if answer != "ok":
        context.abort(getattr(grpc.StatusCode, answer["code"]), answer["details"])


RENEWED = set()


def answer(context, value, message_type):
    from google.protobuf import json_format
    if isinstance(value, dict) and set(value) == {"code", "details"}:
        context.abort(getattr(grpc.StatusCode, value["code"]), value["details"])
    return json_format.ParseDict(value, message_type())


class AgentIPC(ipc_pb2_grpc.AgentIPCServicer):
    def GetAgentStatus(self, request, context):
        return answer(context, SCRIPT.get("agent_status", {"isRunning": True}),
                      ipc_pb2.AgentStatus)

    def GetDevice(self, request, context):
        if "device" not in SCRIPT:  # the generated default: Unimplemented
            return super().GetDevice(request, context)
        return answer(context, SCRIPT["device"], ipc_pb2.Device)

    def GetManagedEndpointStatuses(self, request, context):
        return answer(context, {"managedEndpointStatuses": SCRIPT.get("statuses", [])},
                      ipc_pb2.ManagedEndpointStatuses)

    def GetManagedEndpointStatus(self, request, context):
        after = SCRIPT.get("status_after", {})
        if request.id in RENEWED and request.id in after:
            return answer(context, after[request.id], ipc_pb2.ManagedEndpointStatus)
        for st in SCRIPT.get("statuses", []):
            if st.get("endpoint", {}).get("id") == request.id:
                return answer(context, st, ipc_pb2.ManagedEndpointStatus)
        context.abort(grpc.StatusCode.NOT_FOUND, "endpoint not found")

    def RenewEndpoint(self, request, context):
        renewals = SCRIPT.get("renewals", {})
        if request.endpoint_id not in renewals:
            context.abort(grpc.StatusCode.NOT_FOUND,
                          "endpoint %r not found" % request.endpoint_id)
        RENEWED.add(request.endpoint_id)
        return answer(context, renewals[request.endpoint_id],
                      ipc_pb2.RenewEndpointResponse)

    def Wait(self, request, context):
        scripted(context, "wait")
        return ipc_pb2.WaitResponse()

    def GetConfiguration(self, request, context):
        scripted(context, "get_configuration")
        from google.protobuf import json_format
        return json_format.ParseDict(SCRIPT.get("configuration", {}),
                                     config_pb2.Configuration())

    def GetDefaultPath(self, request, context):
        scripted(context, "get_default_path")
        return ipc_pb2.GetDefaultPathResponse(path=SCRIPT.get("default_path", ""))

    def Ping(self, request, context):
        return ipc_pb2.PingResponse(pid=os.getpid(), version="python")

    def StreamEvents(self, request, context):
        yield ipc_pb2.Event(
            kind=ipc_pb2.Event.AGENT_BOOTSTRAPPED,
            configuration=config_pb2.Configuration(host_id="h"))
        yield ipc_pb2.Event(
            kind=ipc_pb2.Event.ENDPOINT_RELOADED,
            endpoint_reload=ipc_pb2.EndpointReload(id="e", message="Success"))

    def ProxyMCP(self, request_iterator, context):
        first = next(request_iterator)
        if first.WhichOneof("frame") != "open":
            context.abort(grpc.StatusCode.INVALID_ARGUMENT,
                          "first ProxyMCP frame must set open")
        for frame in request_iterator:
            yield ipc_pb2.ProxyMCPResponse(data=frame.data.upper())


class Corvane(corvane_pb2_grpc.CorvaneServicer):
    def Login(self, request, context):
        has = request.HasField("certificate_duration")
        return corvane_pb2.LoginResponse(
            pem_certificate="duration=%s/%d registration=%s" % (
                has, request.certificate_duration.seconds,
                request.HasField("registration")))


def serve(socket):
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    ipc_pb2_grpc.add_AgentIPCServicer_to_server(AgentIPC(), server)
    corvane_pb2_grpc.add_CorvaneServicer_to_server(Corvane(), server)
    server.add_insecure_port("unix:" + socket)
    server.start()
    print("ready", flush=True)
    sys.stdin.read()
    server.stop(0)


if mode == "client":
    client(sys.argv[3], sys.argv[4])
    # grpcio can hang at interpreter shutdown waiting on a lock of its own
    # threads; the answer is written, so leave without the shutdown.
    sys.stdout.flush()
    os._exit(0)
elif mode == "serve":
    if len(sys.argv) > 4:
        with open(sys.argv[4]) as f:
            SCRIPT.update(json.load(f))
    serve(sys.argv[3])
else:
    sys.exit("unknown mode " + mode)
