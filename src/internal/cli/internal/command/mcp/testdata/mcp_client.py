"""A small MCP client over a stdio server: starts the command given after
"--", speaks newline-delimited JSON-RPC on its standard streams, and prints
one JSON object with what it saw and the command's exit code.

  mcp_client.py MODE -- COMMAND...

MODE:
  session  initialize, notifications/initialized, tools/list, then a
           tools/call of about 200 KiB; then closes the command's input
  close    closes the command's input at once
"""

import json
import subprocess
import sys

mode = sys.argv[1]
argv = sys.argv[sys.argv.index("--") + 1:]
proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
result = {"answers": []}


def send(msg):
    proc.stdin.write((json.dumps(msg) + "\n").encode())
    proc.stdin.flush()


def answer_to(want_id):
    # Server notifications may come first; they are skipped.
    while True:
        line = proc.stdout.readline()
        if not line:
            return None
        msg = json.loads(line)
        if msg.get("id") == want_id:
            return msg


if mode == "session":
    send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
          "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                     "clientInfo": {"name": "py", "version": "1"}}})
    result["answers"].append(answer_to(1))
    send({"jsonrpc": "2.0", "method": "notifications/initialized"})
    send({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})
    result["answers"].append(answer_to(2))
    blob = "y" * (200 * 1024)
    send({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "big", "blob": blob}})
    got = answer_to(3)
    result["blob_back"] = len(got["result"]["params"]["blob"]) if got else -1
proc.stdin.close()
try:
    result["code"] = proc.wait(timeout=60)
except subprocess.TimeoutExpired:
    proc.kill()
    result["code"] = "timeout"
print(json.dumps(result), flush=True)
