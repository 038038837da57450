#!/usr/bin/python3
"""Runs the demo site's update service alone, over HTTPS on a free loopback port, for tests.

Prints "PORT <number>" on its first line of output once it listens, then serves until it is
terminated. Every path the update service does not own answers 404.

A test process that cannot read this program's output or signal it (a Windows test under Wine)
passes --port-file: the line is written to that file instead, and the server ends when the file
is removed, or after --lifetime seconds, so a test that crashed leaves no server behind for long.
"""

import argparse
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO_DIR = os.path.join(HERE, "..", "..", "..", "demo")
sys.path.insert(0, DEMO_DIR)

import update_service  # noqa: E402


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002
        pass

    def dispatch(self, method):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        if not update_service.handle(self, method, url.path, query):
            body = b"not found\n"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    def do_GET(self):
        self.dispatch("GET")

    def do_HEAD(self):
        self.dispatch("HEAD")

    def do_POST(self):
        self.dispatch("POST")


class Server(ThreadingHTTPServer):
    daemon_threads = True


def _watch(port_file, lifetime):
    started = time.monotonic()
    while True:
        time.sleep(0.2)
        if port_file and not os.path.exists(port_file):
            os._exit(0)
        if lifetime and time.monotonic() - started > lifetime:
            os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--updates", help="folder with latest.json and the packages")
    parser.add_argument("--cert", default=os.path.join(DEMO_DIR, "certs", "dev-cert.pem"))
    parser.add_argument("--key", default=os.path.join(DEMO_DIR, "certs", "dev-key.pem"))
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host", default="127.0.0.1", help="a loopback address to listen on")
    parser.add_argument("--port-file", help="write the PORT line here; end when it is removed")
    parser.add_argument("--lifetime", type=float, default=0, help="end after this many seconds")
    args = parser.parse_args()

    update_service.configure(args.updates)
    server = Server((args.host, args.port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    line = f"PORT {server.server_address[1]}\n"
    if args.port_file:
        partial = args.port_file + ".partial"
        with open(partial, "w", encoding="ascii") as f:
            f.write(line)
        os.replace(partial, args.port_file)
    else:
        print(line, end="", flush=True)
    if args.port_file or args.lifetime:
        threading.Thread(target=_watch, args=(args.port_file, args.lifetime), daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
