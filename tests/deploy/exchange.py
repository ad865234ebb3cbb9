"""Sends a fixed set of requests to 127.0.0.1:PORT, each on a connection of
its own, and prints every reply as it arrived up to the server's close, with
the two parts that change from one moment to the next (the Date field's value
and the time in /clock's body) replaced by placeholders. Two servers that
print the same text answered those requests alike, byte for byte.

Usage: exchange.py PORT
"""

import re
import socket
import sys

# name, bytes sent; each case ends with a request after which the server closes.
cases = [
    ("clock", b"GET /clock HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
    ("head", b"HEAD /clock HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
    ("http/1.0", b"GET /clock HTTP/1.0\r\n\r\n"),
    ("redirect", b"GET /a/../clock?x=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
    ("not found", b"GET /missing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
    ("pipelined", b"GET /clock HTTP/1.1\r\nHost: a\r\n\r\n"
                  b"GET /nope HTTP/1.1\r\nHost: a\r\n\r\n"
                  b"GET /clock HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
    ("body discarded", b"POST /clock HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
                       b"GET /clock HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
    ("malformed", b"GET /clock HTTP/1.1\r\nHost a\r\n\r\n"),
    ("no host", b"GET /clock HTTP/1.1\r\n\r\n"),
    ("bad version", b"GET /clock HTTP/2.0\r\nHost: a\r\n\r\n"),
    ("not http", b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" + bytes(32)),
    ("head too large", b"GET /clock HTTP/1.1\r\nHost: a\r\nX: " + b"a" * 1100000 + b"\r\n\r\n"),
]

datePattern = re.compile(rb"(\r\nDate: )[^\r]*")
timePattern = re.compile(rb"(\r\n\r\n)-?[0-9]+\.[0-9]{6}(?=HTTP/|$)")


def exchange(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        try:
            s.sendall(data)
        except OSError:
            # A server may close before taking a head it refuses; its reply still counts.
            pass
        received = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return received + b"<no close within 5 s>"
            except ConnectionResetError:
                return received + b"<reset>"
            if not chunk:
                return received + b"<closed>"
            received += chunk


def main():
    port = int(sys.argv[1])
    for name, data in cases:
        reply = exchange(port, data)
        reply = datePattern.sub(rb"\1<date>", reply)
        reply = timePattern.sub(rb"\1<time>", reply.replace(b"<closed>", b""))
        print(f"== {name}")
        print(reply.decode("latin-1"))


if __name__ == "__main__":
    main()
