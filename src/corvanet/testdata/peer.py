"""Reads corvanet messages that the C++ encoder wrote, with Python's protobuf.

Usage: peer.py MODULE_DIR CASES_FILE

MODULE_DIR holds the modules that protoc --python_out generated from the
schema files. CASES_FILE has one JSON object per line: {"type": full name,
"wire": base64 of the binary form, "json": the JSON form}. For each case one
line goes to standard output: {"equal": whether both forms read the same
message, "wire": base64 of Python's binary form, "json": Python's JSON form}.
"""
import base64
import importlib
import json
import sys

sys.path.insert(0, sys.argv[1])

from google.protobuf import json_format  # noqa: E402
from google.protobuf import symbol_database  # noqa: E402

for name in ("policy", "provisioners", "acme", "admin", "eab", "config", "quillerod"):
    importlib.import_module("corvanet.%s_pb2" % name)

db = symbol_database.Default()
with open(sys.argv[2]) as cases:
    for line in cases:
        case = json.loads(line)
        cls = db.GetSymbol(case["type"])
        from_wire = cls()
        from_wire.ParseFromString(base64.b64decode(case["wire"]))
        from_json = json_format.Parse(case["json"], cls())
        print(json.dumps({
            "equal": from_wire == from_json,
            "wire": base64.b64encode(from_wire.SerializeToString(deterministic=True)).decode(),
            "json": json_format.MessageToJson(from_wire),
        }), flush=True)
