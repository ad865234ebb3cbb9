"""Steady load on 127.0.0.1:PORT from clients that never retry, for as long as
a restart test runs: new connections at a fixed rate (one GET /clock each) and
kept-alive connections that send one request after another, opening a new
connection only after a reply that said "Connection: close". Each outcome is
counted:
  ok       a whole 200 reply
  refused  a connect refused (nothing listening, or a full queue)
  lost     a request sent that got no byte of reply (end of stream or reset)
  cut      a reply that ended before its body did
  failed   anything else (a timeout, a connect that failed otherwise)
with the longest wait for a reply. It runs until FILE exists (polled) or
SECONDS have passed, then prints one JSON object per kind of client and exits.

Usage: restart_load.py PORT STOP_FILE SECONDS [NEW_PER_SECOND] [KEPT_ALIVE]
"""

import json
import os
import socket
import sys
import threading
import time

port = int(sys.argv[1])
stopFile = sys.argv[2]
limit = float(sys.argv[3])
newPerSecond = int(sys.argv[4]) if len(sys.argv) > 4 else 500
keptAlive = int(sys.argv[5]) if len(sys.argv) > 5 else 8
newThreads = 8
# Longer than the drain's deadline: a reply that waits that long still counts.
ioTimeout = 15.0
request = b"GET /clock HTTP/1.1\r\nHost: t\r\n\r\n"


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.values = {"ok": 0, "refused": 0, "lost": 0, "cut": 0, "failed": 0}
        self.longestWait = 0.0
        self.examples = []

    def add(self, outcome, waited=0.0, detail=None):
        with self.lock:
            self.values[outcome] += 1
            self.longestWait = max(self.longestWait, waited)
            if detail and len(self.examples) < 5:
                self.examples.append(detail)

    def report(self, kind):
        return {"kind": kind, **self.values, "longest_wait_ms": round(self.longestWait * 1000, 1),
                "examples": self.examples}


stop = threading.Event()


def readReply(conn):
    """Returns (outcome, closeAfter): reads one reply to its end."""
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = conn.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            return ("lost" if not data else "cut"), True
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = lines[0].split(b" ")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        fields[name.strip().lower()] = value.strip().lower()
    length = int(fields.get(b"content-length", b"0"))
    while len(body) < length:
        try:
            chunk = conn.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            return "cut", True
        body += chunk
    outcome = "ok" if len(status) > 1 and status[1] == b"200" else "failed"
    return outcome, fields.get(b"connection") == b"close"


def connect():
    conn = socket.create_connection(("127.0.0.1", port), timeout=ioTimeout)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return conn


def newConnections(counts, perSecond):
    interval = 1.0 / perSecond
    due = time.monotonic()
    while not stop.is_set():
        now = time.monotonic()
        if now < due:
            time.sleep(due - now)
        due += interval
        started = time.monotonic()
        try:
            conn = connect()
        except ConnectionRefusedError:
            counts.add("refused")
            continue
        except OSError as error:
            counts.add("failed", detail=f"connect: {error}")
            continue
        with conn:
            try:
                conn.sendall(request)
                outcome, _ = readReply(conn)
            except OSError as error:
                outcome = "failed"
                counts.add(outcome, time.monotonic() - started, f"request: {error}")
                continue
        counts.add(outcome, time.monotonic() - started)


def keptAliveConnection(counts):
    conn = None
    while not stop.is_set():
        if conn is None:
            try:
                conn = connect()
            except ConnectionRefusedError:
                counts.add("refused")
                time.sleep(0.001)
                continue
            except OSError as error:
                counts.add("failed", detail=f"connect: {error}")
                continue
        started = time.monotonic()
        try:
            conn.sendall(request)
            outcome, closeAfter = readReply(conn)
        except OSError as error:
            outcome, closeAfter = "failed", True
            counts.add(outcome, time.monotonic() - started, f"request: {error}")
        else:
            counts.add(outcome, time.monotonic() - started)
        if closeAfter:
            conn.close()
            conn = None
    if conn is not None:
        conn.close()


def main():
    newCounts, keptCounts = Counts(), Counts()
    threads = [threading.Thread(target=newConnections, args=(newCounts, newPerSecond / newThreads))
               for _ in range(newThreads)]
    threads += [threading.Thread(target=keptAliveConnection, args=(keptCounts,))
                for _ in range(keptAlive)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and not os.path.exists(stopFile):
        time.sleep(0.05)
    stop.set()
    for thread in threads:
        thread.join()
    print(json.dumps(newCounts.report("new")))
    print(json.dumps(keptCounts.report("kept-alive")))


main()
