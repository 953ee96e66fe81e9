"""Follows the log stream of a running store as a local client would.

Usage: stream_client.py STUB_DIR SOCKET HELD LIVE [MIN MAX]
Prints one line per record ("LEVEL message"), "READY" after HELD records,
and ends after LIVE more.
"""
import sys

sys.path.insert(0, sys.argv[1])
import grpc  # noqa: E402
from memslog import memslog_pb2  # noqa: E402

sock, held, live = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
req = memslog_pb2.StreamRequest()
if len(sys.argv) > 6:
    req.min_level = memslog_pb2.Level.Value(sys.argv[5])
    req.max_level = memslog_pb2.Level.Value(sys.argv[6])
channel = grpc.insecure_channel("unix:" + sock)
stream = channel.unary_stream(
    "/memslog.Service/Stream",
    request_serializer=memslog_pb2.StreamRequest.SerializeToString,
    response_deserializer=memslog_pb2.Record.FromString)
n = 0
if held == 0:
    print("READY", flush=True)
for rec in stream(req, timeout=20):
    attrs = ",".join(a.key for a in rec.attributes)
    print(memslog_pb2.Level.Name(rec.level), rec.message, attrs, flush=True)
    n += 1
    if n == held:
        print("READY", flush=True)
    if n == held + live:
        break
channel.close()
