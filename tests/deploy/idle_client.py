"""A kept-alive client that goes idle: one GET /clock on a connection to
127.0.0.1:PORT, then "idle" on standard output, then it waits (at most 20 s)
for the server to end the connection and prints how: "closed" for a clean
end of stream with no bytes, "reset", "data" or "timeout" otherwise.

Usage: idle_client.py PORT
"""

import socket
import sys

port = int(sys.argv[1])
with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
    conn.sendall(b"GET /clock HTTP/1.1\r\nHost: t\r\n\r\n")
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = conn.recv(4096)
        if not chunk:
            sys.exit("FAIL: the connection closed before the reply's head")
        reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    while len(body) < length:
        chunk = conn.recv(4096)
        if not chunk:
            sys.exit("FAIL: the connection closed within the reply's body")
        body += chunk
    print("idle", flush=True)
    conn.settimeout(20)
    try:
        print("data" if conn.recv(4096) else "closed", flush=True)
    except ConnectionResetError:
        print("reset", flush=True)
    except socket.timeout:
        print("timeout", flush=True)
