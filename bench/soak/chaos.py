#!/usr/bin/env python3
"""Misbehaving callers for the soak run, one of each kind per round until stopped: a smuggling
framing, a caller that leaves mid-answer, one that stops mid-body, headers over the limit, a
slow header. Prints how each round was answered when it is stopped (SIGTERM)."""
import collections
import os
import signal
import socket
import sys
import time

PORT = int(os.environ.get("RELAY_PORT", "18190"))
seen = collections.Counter()


def status_of(data):
    line = data.split(b"\r\n", 1)[0].split()
    return line[1].decode() if len(line) > 1 and line[0].startswith(b"HTTP/") else "none"


def exchange(name, payload, read=True, hold=0.0, read_limit=None):
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
            s.sendall(payload)
            if hold:
                time.sleep(hold)
            if not read:
                seen[f"{name} left"] += 1
                return
            data = s.recv(read_limit or 65536)
            seen[f"{name} {status_of(data)}"] += 1
    except OSError as e:
        seen[f"{name} {type(e).__name__}"] += 1


def stop(*_):
    for k in sorted(seen):
        print(f"chaos {k}: {seen[k]}")
    sys.exit(0)


signal.signal(signal.SIGTERM, stop)
while True:
    exchange("smuggle", b"POST /post HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
    exchange("mid-answer", b"GET /big HTTP/1.1\r\nHost: a\r\n\r\n", read_limit=100)
    exchange("mid-body", b"POST /post HTTP/1.1\r\nHost: a\r\nContent-Length: 4096\r\n\r\n" + b"x" * 100, read=False,
             hold=0.05)
    exchange("big-header", b"GET /small HTTP/1.1\r\nHost: a\r\nX-Big: " + b"y" * (2 << 20) + b"\r\n\r\n")
    exchange("slow-header", b"GET /small HTTP/1.1\r\nHost: a\r\n", read=False, hold=1.0)
    exchange("bad-line", b"GET /small HTTP/1.1 extra\r\nHost: a\r\n\r\n")
    time.sleep(0.5)
