#!/usr/bin/env python3
"""Identity provider for the soak run: client credentials over HTTP Basic, short-lived tokens,
and outages on a schedule (every OUTAGE_EVERY seconds it answers 503 for OUTAGE_FOR seconds).
Tokens read "soak-<serial>-<expiry epoch>-" padded to 900 characters, so the upstream can
tell a token from this provider from anything else. Counts go to stdout, one line a request."""
import base64
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT = int(os.environ.get("IDP_PORT", "18181"))
LIFETIME = int(os.environ.get("TOKEN_LIFETIME", "60"))
OUTAGE_EVERY = int(os.environ.get("OUTAGE_EVERY", "180"))
OUTAGE_FOR = int(os.environ.get("OUTAGE_FOR", "25"))
EXPECTED = "Basic " + base64.b64encode(b"soak-client:soak-secret").decode()
START = time.monotonic()
serial = 0
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        global serial
        length = int(self.headers.get("Content-Length", "0"))
        form = self.rfile.read(length).decode()
        elapsed = time.monotonic() - START
        if OUTAGE_EVERY > 0 and elapsed % OUTAGE_EVERY >= OUTAGE_EVERY - OUTAGE_FOR:
            print(f"{time.time():.0f} outage", flush=True)
            self.answer(503, {"error": "temporarily_unavailable"})
            return
        if self.headers.get("Authorization") != EXPECTED or "grant_type=client_credentials" not in form:
            print(f"{time.time():.0f} refused", flush=True)
            self.answer(401, {"error": "invalid_client"})
            return
        with lock:
            serial += 1
            n = serial
        token = f"soak-{n}-{int(time.time()) + LIFETIME}-"
        token += "x" * (900 - len(token))
        print(f"{time.time():.0f} issued {n}", flush=True)
        self.answer(200, {"access_token": token, "token_type": "Bearer", "expires_in": LIFETIME})


ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
