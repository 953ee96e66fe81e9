"""A gRPC server for the TLS tests: mutual TLS with a required client
certificate; the one method, /klevtest.Peer/Who, answers with the common
name of the client certificate of the calling connection. Connections are
closed after a short age so that clients reconnect (and handshake again).

Usage: grpc_peer.py CERT KEY CA. Prints the bound port, then serves until
standard input closes.
"""
import sys
from concurrent import futures

import grpc


def who(request, context):
    names = context.auth_context().get("x509_common_name", [b""])
    return names[0]


def main():
    cert, key, ca = (open(p, "rb").read() for p in sys.argv[1:4])
    handler = grpc.method_handlers_generic_handler(
        "klevtest.Peer", {"Who": grpc.unary_unary_rpc_method_handler(who)})
    server = grpc.server(
        futures.ThreadPoolExecutor(max_workers=4),
        handlers=[handler],
        options=[("grpc.max_connection_age_ms", 300),
                 ("grpc.max_connection_age_grace_ms", 100)])
    creds = grpc.ssl_server_credentials([(key, cert)], root_certificates=ca,
                                        require_client_auth=True)
    port = server.add_secure_port("127.0.0.1:0", creds)
    server.start()
    print(port, flush=True)
    sys.stdin.read()
    server.stop(0)


if __name__ == "__main__":
    main()
