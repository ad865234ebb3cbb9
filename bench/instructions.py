"""Instructions per request under callgrind: ours on both loops, nginx, h2o and lighttpd.

Each server runs alone under valgrind's callgrind, on one CPU with one worker, and is sent exactly
K requests over one connection, then 2K over one connection in a second run; the difference of
the two runs' totals over K is what a request costs, everything that happens once per run (start,
listening, the connection's accept and close, exit) falling out of it. Deterministic where the
load is not: the figure does not move with the machine's noise. All traffic goes to 127.0.0.1.

Valgrind now and then hangs with a thread blocked in io_uring; a run that does not finish in
time is retried (up to three tries), and the report says how many were.
"""

import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

# The heads of bench/heads.hpp.
TYPICAL = (b"GET /clock HTTP/1.1\r\nHost: localhost:5050\r\n"
           b"User-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n")
BROWSER = (b"GET /clock?utm_source=newsletter&utm_medium=email&utm_campaign=spring HTTP/1.1\r\n"
           b"Host: localhost:5050\r\n"
           b"User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
           b"Chrome/124.0.0.0 Safari/537.36\r\n"
           b"Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,"
           b"image/webp,*/*;q=0.8\r\n"
           b"Accept-Language: en-GB,en;q=0.9\r\n"
           b"Accept-Encoding: gzip, deflate, br\r\n"
           b"Cookie: session=3f2a9c1e8b7d4a6f0e5c2b1a9d8e7f6c; theme=dark; consent=yes; "
           b"id=0123456789abcdef\r\n"
           b"Connection: keep-alive\r\n"
           b"sec-ch-ua: \"Chromium\";v=\"124\", \"Google Chrome\";v=\"124\", "
           b"\"Not-A.Brand\";v=\"99\"\r\n"
           b"sec-ch-ua-mobile: ?0\r\n"
           b"sec-ch-ua-platform: \"Linux\"\r\n"
           b"Sec-Fetch-Site: none\r\n\r\n")

WORKLOADS = [
    ("keepalive", "keep-alive, typical head", TYPICAL, 1),
    ("pipelined", f"pipelined ×16, typical ({len(TYPICAL)} B)", TYPICAL, 16),
    ("browser", f"pipelined ×16, browser head ({len(BROWSER)} B)", BROWSER, 16),
]
SERVERS = ["ours", "ours-epoll", "nginx", "h2o", "lighttpd"]
TRIES = 3

# h2o run as root would serve as nobody, who could not write valgrind's counts: it stays root
# (loopback only, for the length of one run).
H2O_CONF = """\
listen:
  host: 127.0.0.1
  port: {port}
num-threads: 1
user: root
hosts:
  default:
    paths:
      /:
        file.dir: {www}
"""

LIGHTTPD_CONF = """\
server.document-root = "{www}"
server.bind = "127.0.0.1"
server.port = {port}
server.errorlog = "{tmp}/lighttpd-error.log"
server.max-keep-alive-requests = 100000000
server.max-keep-alive-idle = 3600
"""


def read_replies(sock, count, pending=b""):
    """Reads `count` whole replies (each with a Content-Length), returns what is left over."""
    buf = pending
    for _ in range(count):
        while True:
            end = buf.find(b"\r\n\r\n")
            if end >= 0:
                length = re.search(rb"(?im)^content-length:\s*(\d+)", buf[:end])
                size = end + 4 + (int(length.group(1)) if length else 0)
                if len(buf) >= size:
                    if not buf.startswith(b"HTTP/1.1 200"):
                        raise OSError(f"not a 200 reply: {buf[:40]!r}")
                    buf = buf[size:]
                    break
            data = sock.recv(65536)
            if not data:
                raise OSError("the server closed the connection")
            buf += data
    return buf


def send_requests(port, head, depth, total, timeout):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        batch = head * depth
        left = b""
        for _ in range(total // depth):
            sock.sendall(batch)
            left = read_replies(sock, depth, left)


def total_instructions(out_file):
    text = Path(out_file).read_text(errors="replace")
    found = re.search(r"^(?:summary|totals):\s*(\d+)", text, re.M)
    if not found:
        raise OSError(f"no totals in {out_file}")
    return int(found.group(1))


class Counter:
    def __init__(self, bench, tmp, log, cpu, requests):
        self.bench = bench
        self.tmp = Path(tmp)
        self.log = log
        self.cpu = cpu
        self.requests = requests
        self.retries = 0
        self.www = self.tmp / "www"
        self.www.mkdir(exist_ok=True)
        # A 16-byte body, the size of ours.
        (self.www / "clock").write_text("179838017.123456")

    def command(self, server, port):
        # valgrind itself, not Debian's wrapper script, so that the signal that ends a run
        # reaches it, and found by path, for refuse-ring's exec.
        valgrind = [self.bench.find_tool("valgrind.bin"), "--tool=callgrind",
                    "--trace-children=no",
                    f"--callgrind-out-file={self.tmp}/callgrind.{server}.{port}"]
        pin = ["taskset", "-c", str(self.cpu)]
        if server in ("ours", "ours-epoll"):
            wrap = [str(self.bench.refuse_ring())] if server == "ours-epoll" else []
            return pin + wrap + valgrind + [str(self.bench.backend)]
        if server == "nginx":
            conf = self.tmp / f"nginx-{port}.conf"
            text = self.bench.nginx_conf(port).replace("master_process on;",
                                                       "master_process off;")
            conf.write_text(text)
            return pin + valgrind + [self.bench.find_tool("nginx"), "-p", str(self.tmp),
                                     "-c", str(conf), "-e", str(self.tmp / "nginx-error.log")]
        if server == "h2o":
            conf = self.tmp / f"h2o-{port}.conf"
            conf.write_text(H2O_CONF.format(port=port, www=self.www))
            return pin + valgrind + [self.bench.find_tool("h2o"), "-c", str(conf)]
        conf = self.tmp / f"lighttpd-{port}.conf"
        conf.write_text(LIGHTTPD_CONF.format(port=port, www=self.www, tmp=self.tmp))
        return pin + valgrind + [self.bench.find_tool("lighttpd"), "-D", "-f", str(conf)]

    def one_run(self, server, head, depth, total):
        """The server's user-space instructions over a run that serves `total` requests."""
        port = self.bench.free_port()
        log_path = self.tmp / f"{server}-{port}.log"
        env = dict(os.environ, BACKEND_PORT=str(port))
        proc = self.bench.procs.start(self.command(server, port), log_path, env)
        try:
            self.bench.wait_ready(proc, port, log_path, timeout=60)
            send_requests(port, head, depth, total, timeout=120)
        finally:
            # valgrind writes its counts as the server exits on SIGTERM. A thread blocked in a
            # system call under valgrind may not see the signal until something wakes it: a
            # connection does.
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGTERM)
            try:
                for _ in range(60):
                    try:
                        with socket.create_connection(("127.0.0.1", port), timeout=1):
                            pass
                    except OSError:
                        pass
                    try:
                        proc.wait(timeout=1)
                        break
                    except subprocess.TimeoutExpired:
                        continue
                else:
                    raise OSError("the server did not exit on SIGTERM")
            finally:
                self.bench.procs.stop(proc)
        return total_instructions(f"{self.tmp}/callgrind.{server}.{port}")

    def per_request(self, server, head, depth):
        runs = []
        for total in (self.requests, 2 * self.requests):
            for attempt in range(TRIES):
                try:
                    runs.append(self.one_run(server, head, depth, total))
                    break
                except (OSError, subprocess.TimeoutExpired, self.bench.error) as e:
                    self.retries += 1
                    self.log(f"  {server}: try {attempt + 1} failed ({e}); retrying")
            else:
                return None
        return (runs[1] - runs[0]) / self.requests


def report(bench, tmp, log, cpu, requests, servers):
    counter = Counter(bench, tmp, log, cpu, requests)
    table = {}
    for server in servers:
        for name, label, head, depth in WORKLOADS:
            log(f"callgrind: {server}, {label}")
            table[(server, name)] = counter.per_request(server, head, depth)
    lines = [
        "## Instructions per request (callgrind)",
        "",
        f"User-space instructions per request under callgrind, one worker on CPU {cpu}, "
        f"{requests:,} and {2 * requests:,} requests over one connection, the difference over "
        f"{requests:,}. Deterministic: this machine's noise does not move it. Runs retried "
        f"after valgrind hung or failed: {counter.retries}.",
        "",
        "| | " + " | ".join(label for _, label, _, _ in WORKLOADS) + " |",
        "|---|" + "--:|" * len(WORKLOADS),
    ]
    names = {"ours": "ours, io_uring loop", "ours-epoll": "ours, epoll loop",
             "nginx": "nginx (`return 200`)", "h2o": "h2o (16-byte file)",
             "lighttpd": "lighttpd (16-byte file)"}
    for server in servers:
        cells = []
        for name, _, _, _ in WORKLOADS:
            value = table[(server, name)]
            cells.append("failed" if value is None else f"{value:,.0f}")
        lines.append(f"| {names[server]} | " + " | ".join(cells) + " |")
    return lines
