#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz corpus: fuzz/corpus/<target>/seed-<name>.

Every input is one count byte, that many control bytes, then the payload (see checks.hpp).
Findings are stored beside the seeds under their own names and are not touched here.
"""

import pathlib
import struct

root = pathlib.Path(__file__).resolve().parent / "corpus"


def write(target, name, control, payload):
    assert len(control) < 32, name
    directory = root / target
    directory.mkdir(parents=True, exist_ok=True)
    data = bytes([len(control)]) + bytes(control) + payload
    (directory / f"seed-{name}").write_bytes(data)


def offsets(*values):
    return b"".join(struct.pack("<H", v) for v in values)


def get(target=b"/clock", version=b"1.1", fields=b"Host: h\r\n", method=b"GET"):
    return method + b" " + target + b" HTTP/" + version + b"\r\n" + fields + b"\r\n"


# Connection control bytes: low six bits a size, top two bits: 0 take all, 1 size*64 take all,
# 2 the socket takes nothing, 3 the socket takes half.
def all_(n):
    return (n - 1) & 63


def none(n):
    return 0x80 | ((n - 1) & 63)


def half(n):
    return 0xC0 | ((n - 1) & 63)


chunked_post = (get(method=b"POST", fields=b"Host: h\r\nTransfer-Encoding: chunked\r\n")
                + b"5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\nTrailer: t\r\n\r\n")

connection = {
    "get": ([], get()),
    "get-split": ([all_(3), all_(10), all_(1)], get()),
    "head": ([all_(7)], get(method=b"HEAD")),
    "pipelined": ([all_(20), none(30), all_(5)], get() + get(b"/big") + get(b"/edge") + get()),
    "pipelined-backpressure": ([none(64)] * 3 + [half(40), all_(1)],
                               get(b"/big") * 8 + get()),
    "chunked": ([all_(40), all_(9), all_(2), all_(6)], chunked_post + get()),
    "chunked-bytewise": ([all_(1)] * 31, chunked_post),
    "chunked-bad": ([all_(45)], get(method=b"POST", fields=b"Host: h\r\nTransfer-Encoding: chunked\r\n")
                    + b"5\r\nhelloX\r\n" + get()),
    "chunked-unfinished": ([], get(method=b"POST", fields=b"Host: h\r\nTransfer-Encoding: chunked\r\n")
                           + b"10\r\nabc"),
    "length-body": ([all_(50), all_(3)],
                    get(method=b"POST", fields=b"Host: h\r\nContent-Length: 5\r\n") + b"hello" + get()),
    "length-too-big": ([], get(method=b"POST", fields=b"Host: h\r\nContent-Length: 300000\r\n") + b"x"),
    "length-leading-zeros": ([all_(50), all_(10)],
                             get(method=b"POST", fields=b"Host: h\r\nContent-Length: 0000000000000000005\r\n")
                             + b"hello" + get()),
    "length-10-to-18": ([], get(method=b"POST", fields=b"Host: h\r\nContent-Length: 1000000000000000000\r\n") + b"x"),
    "bad-request-line": ([], b"GET /\r\n\r\n" + get()),
    "bad-version": ([], get(version=b"2.0")),
    "unknown-coding": ([], get(method=b"POST", fields=b"Host: h\r\nTransfer-Encoding: gzip\r\n")),
    "bad-expectation": ([], get(fields=b"Host: h\r\nExpect: nothing\r\n")),
    "continue-with-body": ([all_(60)], get(method=b"POST",
                                            fields=b"Host: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n")
                           + b"hi" + get()),
    "continue-no-body": ([], get(method=b"POST",
                                 fields=b"Host: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n")),
    "redirects": ([all_(30)], get(b"/a/../clock") + get(b"//big?x=1") + get(b"/./edge/", method=b"HEAD")
                  + get(b"/a/%2e%2e/b", method=b"POST")),
    "not-found": ([], get(b"/nothing") + get(b"/nothing", method=b"HEAD")),
    "percent": ([], get(b"/%63lock") + get(b"/%7a%7a") + get(b"/%zz")),
    "head-bad-escape": ([], get(b"/%zz", method=b"HEAD")),
    "http10": ([], get(version=b"1.0", fields=b"") + get()),
    "http10-keepalive": ([all_(30)], get(version=b"1.0", fields=b"Connection: keep-alive\r\n")
                         + get(b"/edge", version=b"1.0", fields=b"Connection: keep-alive\r\n")
                         + get(b"/big", version=b"1.0", fields=b"Connection: keep-alive\r\n") + get()),
    "http10-head-big": ([], get(b"/big", version=b"1.0", method=b"HEAD",
                                fields=b"Connection: keep-alive\r\n") + get()),
    "big-header": ([0x40 | 3, all_(50)], get(fields=b"Host: h\r\nX-Filler: " + b"f" * 4000 + b"\r\n")
                   + get()),
    "asterisk": ([], get(b"*", method=b"OPTIONS") + get()),
    "asterisk-http10": ([], get(b"*", version=b"1.0", method=b"OPTIONS",
                                fields=b"Connection: keep-alive\r\n") + get()),
    "close": ([all_(16)], get(fields=b"Host: h\r\nConnection: close\r\n") + get()),
    "empty-lines": ([all_(1), all_(1), all_(1)], b"\r\n\n\r\n" + get() + b"\r\n" + get()),
    "bare-lf": ([], b"GET /clock HTTP/1.1\nHost: h\n\nHEAD /big HTTP/1.1\nHost: h\n\n"),
    "absolute-form": ([], get(b"http://example.test/clock?x") + get(b"http://e/")),
    "connect": ([], get(b"example.test:443", method=b"CONNECT") + get(b"/a/../clock", method=b"CONNECT")),
    "no-content": ([], get(b"/empty") + get(b"/empty", method=b"HEAD")),
    "missing-host": ([], b"GET /clock HTTP/1.1\r\n\r\n"),
    "split-cr": ([all_(16), all_(1), all_(1)], get() + b"\r\n" + get()),
    "partial-tail": ([], b"\r\n" + get() + b"GET /clock HTT"),
    "bytewise-head": ([all_(1)] * 31, get(b"/a") + get()),
    "split-before-last-lf": ([all_(len(get()) - 1), all_(1), half(len(get()) - 1)], get() + get()),
}

parser = {
    "get": (offsets(5, 0), get()),
    "fields": (offsets(30, 0), get(fields=b"Host: h\r\nA:  b \r\nConnection: close, keep-alive\r\n")),
    "bare-lf": (offsets(17, 0), b"GET / HTTP/1.0\nA: b\n\n"),
    "chunked": (offsets(40, 7), get(method=b"POST", fields=b"Host: h\r\nTransfer-Encoding: chunked\r\n")
                + b"5\r\nhello\r\n3;a=b\r\nabc\r\n0\r\nT: x\r\n\r\n"),
    "chunk-body-only": (offsets(0, 4), b"a\r\n0123456789\r\n0\r\n\r\n"),
    "chunk-bad": (offsets(0, 3), b"5\nhello\r\n0\r\n\r\n"),
    "chunk-trailer-space": (offsets(0, 6), b"1\r\na\r\n0\r\nX : a\r\n\r\n"),
    "length": (offsets(20, 0), get(method=b"PUT", fields=b"Host: h\r\nContent-Length: 10, 10\r\n")),
    "length-conflict": (offsets(20, 0), get(fields=b"Host: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n")),
    "length-and-coding": (offsets(20, 0), get(fields=b"Host: h\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n")),
    "length-leading-zeros": (offsets(40, 0), get(method=b"PUT", fields=b"Host: h\r\nContent-Length: 0000000000000000005\r\n")),
    "length-64-bits": (offsets(40, 0), get(method=b"PUT", fields=b"Host: h\r\nContent-Length: 18446744073709551615\r\n")),
    "length-past-64-bits": (offsets(40, 0), get(method=b"PUT", fields=b"Host: h\r\nContent-Length: 18446744073709551616\r\n")),
    "bad-version": (offsets(9, 0), get(version=b"3.0")),
    "minor-9": (offsets(9, 0), get(version=b"1.9")),
    "bad-line": (offsets(3, 0), b"GET  / HTTP/1.1\r\n\r\n"),
    "folding": (offsets(25, 0), b"GET / HTTP/1.1\r\nHost: h\r\n continued\r\n\r\n"),
    "bare-cr": (offsets(10, 0), b"GET / HTTP/1.1\rHost: h\r\n\r\n"),
    "bare-cr-in-value": (offsets(31, 0), b"GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n"),
    "expect": (offsets(30, 0), get(fields=b"Host: h\r\nExpect: 100-continue\r\n")),
    "expect-10": (offsets(30, 0), get(version=b"1.0", fields=b"Expect: 100-continue\r\n")),
    "two-hosts": (offsets(30, 0), get(fields=b"Host: a\r\nHost: b\r\n")),
    "absolute": (offsets(12, 0), get(b"http://a.test:80/x?y")),
    "partial": (offsets(8, 0), b"GET /clock HTTP/1.1\r\nHost: h\r\n"),
    "big-header": (offsets(2000, 0), get(fields=b"Host: h\r\nX: " + b"v" * 5000 + b"\r\n")),
    # Heads that fail before their blank line, with other bytes to put after the fault.
    "tls-hello": (offsets(3, 0) + b"GET / HTTP/1.1\r\n",
                  b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" + bytes(range(32))),
    "no-version": (offsets(6, 0) + b"\r\n\r\n", b"GET /clock\r\n"),
    "control-in-method": (offsets(2, 0) + b" / HTTP/1.1", b"GE\x01T / HTTP/1.1\r\n"),
    "control-in-value": (offsets(30, 0) + b"\r\n\r\n", b"GET / HTTP/1.1\r\nHost: h\r\nX: a\x7f"),
    "folded-partial": (offsets(26, 0) + b"b\r\n", b"GET / HTTP/1.1\r\nHost: h\r\n "),
    "bad-version-token": (offsets(12, 0) + b"1\r\n\r\n", b"GET / HTTP/1,"),
    "two-hosts-partial": (offsets(20, 0) + b"\r\n", b"GET / HTTP/1.1\r\nHost: a\r\nX: y\r\nHost: b\r\n"),
    "length-conflict-partial": (offsets(40, 0) + b"\r\n",
                                b"PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n"),
    "host-bad-port": (offsets(20, 0), get(fields=b"Host: h:8o\r\n")),
    "host-ip-literal": (offsets(20, 0), get(fields=b"Host: [::ffff:192.0.2.1]:80\r\n")),
    "absolute-userinfo": (offsets(12, 0), get(b"http://u@a.test/x")),
    "absolute-empty-host": (offsets(12, 0), get(b"HTTPS://:443/")),
    "no-form": (offsets(5, 0), get(b"clock")),
    "long-target-split": (offsets(300, 0), get(b"/" + b"t" * 600)),
}

path = {
    "clock": ([0], b"/clock"),
    "dotdot": ([0], b"/a/../clock"),
    "slashes": ([1], b"//x//y/"),
    "dot": ([2], b"/./"),
    "relative": ([0], b"a/b/../c"),
    "up-past-root": ([0], b"/../../x/.."),
    "escaped-dots": ([0], b"/%2e%2e/clock"),
    "escaped-slash": ([3], b"/a%2fb/"),
    "query": ([0], b"/a/./b?c=d&e"),
    "asterisk": ([0], b"*"),
    "bad-escape": ([1], b"/%zz/../x"),
    "nul": ([0], b"/a%00b"),
    "empty": ([], b""),
    "trailing-dot": ([0], b"/a/b/."),
    "html": ([0], b"//<a href='x'>&\"?q=<>"),
    "high-bytes": ([2], b"/\xc3\xa9/../%C3%A9"),
    "connect": ([3], b"/x/../clock"),
    "short-segment": ([0], b"/a/./"),
}

for target, seeds in (("connection", connection), ("parser", parser), ("path", path)):
    for name, (control, payload) in seeds.items():
        write(target, name, control, payload)
