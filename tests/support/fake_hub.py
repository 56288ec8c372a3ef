#!/usr/bin/env python3
"""A local stand-in for the model hub, for tests.

    fake_hub.py ROOT REQUEST_LOG

Serves the files in ROOT on 127.0.0.1 at a free port, printed as the first line of standard
output. Like the hub, GET /<mode>/<owner>/<name>/resolve/main/<file> answers with a redirect to
/<mode>/blobs/<file> that carries X-Linked-Etag (the file's SHA-256) and X-Linked-Size; the blob
honours Range. The mode, chosen by the client's endpoint, fails on purpose:
    ok        behave
    cut-N     send at most N body bytes per response, then drop the connection
    badsum    announce a wrong checksum
    slow      trickle the body in small pieces
    500       answer the file request with a server error
Each request is appended to REQUEST_LOG as "<method> <path> range=<Range> ua=<User-Agent>".
"""
import hashlib
import http.server
import os
import re
import sys
import time

ROOT, LOG = sys.argv[1], sys.argv[2]


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class Hub(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(LOG, "a") as log:
            log.write(f"GET {self.path} range={self.headers.get('Range')} ua={self.headers.get('User-Agent')}\n")
        resolve = re.fullmatch(r"/([\w-]+)/[^/]+/[^/]+/resolve/main/([^/]+)", self.path)
        blob = re.fullmatch(r"/([\w-]+)/blobs/([^/]+)", self.path)
        match = resolve or blob
        if not match:
            return self.answer(404, b"not found")
        mode, name = match.groups()
        path = os.path.join(ROOT, name)
        if not os.path.isfile(path) or name.startswith("."):
            return self.answer(404, b"Entry not found")
        if mode == "500":
            return self.answer(500, b"Internal Error")
        if resolve:
            checksum = "0" * 64 if mode == "badsum" else sha256(path)
            self.send_response(302)
            self.send_header("Location", f"/{mode}/blobs/{name}")
            self.send_header("X-Linked-Etag", f'"{checksum}"')
            self.send_header("X-Linked-Size", str(os.path.getsize(path)))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_blob(mode, path)

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_blob(self, mode, path):
        size = os.path.getsize(path)
        start = 0
        requested = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range") or "")
        if requested:
            start = int(requested.group(1))
            if start >= size:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(size - start))
        self.end_headers()
        limit = size - start
        cut = re.fullmatch(r"cut-(\d+)", mode)
        if cut:
            limit = min(limit, int(cut.group(1)))
        with open(path, "rb") as f:
            f.seek(start)
            sent = 0
            piece = 4096 if mode == "slow" else 1 << 20
            while sent < limit:
                block = f.read(min(piece, limit - sent))
                if not block:
                    break
                self.wfile.write(block)
                self.wfile.flush()
                sent += len(block)
                if mode == "slow":
                    time.sleep(0.002)
        if sent < size - start:
            self.close_connection = True
            self.connection.shutdown(2)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hub)
print(server.server_address[1], flush=True)
server.serve_forever()
