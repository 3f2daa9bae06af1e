#!/usr/bin/env python3
"""A stand-in for the model hub, for the engine's tests.

Serves ROOT/<repo>/resolve/main/<file> at /<repo>/resolve/main/<file>, over plain HTTP or,
with --tls-dir, over HTTPS with a throw-away self-signed certificate written
to that directory (cert.pem is what a client has to trust). Prints
"PORT <n>" on its first line once it accepts connections.

A first path segment can pick a misbehaviour for everything below it, so a
test points HF_ENDPOINT at http://127.0.0.1:<port>/<mode>:
  no-length  the body without a Content-Length header, ended by closing
  stall      a Content-Length, half the body, then silence
  stall-vocab  as stall for vocab.json; every other file is served whole
  trickle    a Content-Length, then the body at 2 bytes a second
  redirect   a 302 to the same path without the prefix
  empty      a 200 with an empty body and Content-Length 0
Anything that is not there is a 404.
"""
import argparse
import http.server
import os
import ssl
import subprocess
import sys
import time
import urllib.parse

MODES = ("no-length", "stall", "stall-vocab", "trickle", "redirect", "empty")


class HubHandler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.0: one request per connection, so a body without a length ends
    # when the connection closes.
    protocol_version = "HTTP/1.0"
    root = "."

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        parts = [p for p in path.split("/") if p]
        mode = None
        if parts and parts[0] in MODES:
            mode = parts.pop(0)
        if mode == "stall-vocab":
            mode = "stall" if parts and parts[-1] == "vocab.json" else None
        if mode == "redirect":
            self.send_response(302)
            self.send_header("Location", "/" + "/".join(parts))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        target = self.resolve(parts)
        if target is None:
            self.send_error(404)
            return
        size = 0 if mode == "empty" else os.path.getsize(target)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode != "no-length":
            self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(target, "rb") as f:
            if mode == "stall":
                self.wfile.write(f.read(size // 2))
                self.wfile.flush()
                time.sleep(600)
                return
            if mode == "trickle":
                for _ in range(600):
                    self.wfile.write(f.read(2))
                    self.wfile.flush()
                    time.sleep(1)
                return
            left = size
            while left > 0:
                chunk = f.read(min(left, 1 << 20))
                if not chunk:
                    break
                self.wfile.write(chunk)
                left -= len(chunk)

    def resolve(self, parts):
        # <repo...>/resolve/main/<file>; nothing outside the root.
        if len(parts) < 4 or parts[-3:-1] != ["resolve", "main"]:
            return None
        if any(p in (".", "..") for p in parts):
            return None
        target = os.path.join(self.root, *parts)
        return target if os.path.isfile(target) else None


class HubServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that gives up mid-body (a test of an aborted download)
        # is expected, not worth a traceback.
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            super().handle_error(request, client_address)


def make_certificate(directory):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
         "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-dir")
    args = parser.parse_args()

    HubHandler.root = os.path.abspath(args.root)
    server = HubServer(("127.0.0.1", args.port), HubHandler)
    if args.tls_dir:
        cert, key = make_certificate(args.tls_dir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
