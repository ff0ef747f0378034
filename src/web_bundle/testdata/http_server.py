#!/usr/bin/env python3
"""Loopback file server for the update check tests.

Serves ROOT over HTTP (or HTTPS with --cert/--key) on 127.0.0.1 and prints the
port on standard output. A file F may have sidecars: F.type (the Content-Type
header; none when the sidecar is empty), F.status (the status code) and
F.location (a Location header, for redirects). Each
request path is appended to ROOT/requests.log. Stops when its standard input
closes, so it never outlives the test that started it."""

import argparse
import http.server
import os
import ssl
import sys
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    root = os.path.abspath(args.root)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            with open(os.path.join(root, "requests.log"), "a") as log:
                log.write(self.path + "\n")
            rel = self.path.split("?", 1)[0].lstrip("/")
            path = os.path.normpath(os.path.join(root, rel))
            if not path.startswith(root + os.sep) or not os.path.isfile(path):
                body = b"not found"
                self.send_response(404)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            with open(path, "rb") as f:
                body = f.read()
            status = 200
            if os.path.exists(path + ".status"):
                status = int(open(path + ".status").read().strip())
            ctype = "application/octet-stream"
            if os.path.exists(path + ".type"):
                ctype = open(path + ".type").read().strip()
            self.send_response(status)
            if os.path.exists(path + ".location"):
                self.send_header("Location", open(path + ".location").read().strip())
            if ctype:
                self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    print(httpd.server_address[1], flush=True)
    sys.stdin.read()
    httpd.shutdown()


if __name__ == "__main__":
    main()
