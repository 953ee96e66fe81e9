"""A real gRPC client of the endpoint-reload service.

  reload_client.py STUBS SOCKET METHOD REQUEST_JSON [TIMEOUT]
      Makes one unary EndpointReloader call and prints one JSON line:
      {"code": "OK", "details": "", "resp": {...}} (bytes in base64), or the
      failure's code and details.

STUBS is a folder with the Python modules generated from the schema files.
"""

import json
import sys

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from google.protobuf import json_format, symbol_database  # noqa: E402

from corvane import ipc_pb2, ipc_pb2_grpc  # noqa: E402


def main():
    socket, name, req_json = sys.argv[2], sys.argv[3], sys.argv[4]
    timeout = float(sys.argv[5]) if len(sys.argv) > 5 else 30
    method = ipc_pb2.DESCRIPTOR.services_by_name["EndpointReloader"].methods_by_name[name]
    req_type = symbol_database.Default().GetSymbol(method.input_type.full_name)
    req = json_format.ParseDict(json.loads(req_json), req_type())
    with grpc.insecure_channel("unix:" + socket) as channel:
        stub = ipc_pb2_grpc.EndpointReloaderStub(channel)
        try:
            resp = getattr(stub, name)(req, timeout=timeout)
        except grpc.RpcError as err:
            print(json.dumps({"code": err.code().name, "details": err.details() or ""}))
            return
    print(json.dumps({"code": "OK", "details": "",
                      "resp": json_format.MessageToDict(resp, preserving_proto_field_name=True)}))


main()
