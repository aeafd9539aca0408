#!/usr/bin/env python3
"""A small HTTPS file server for the self-update test.

usage: server.py ROOT CERT KEY PORT_FILE

Serves the files under ROOT on 127.0.0.1 (a free port, written to PORT_FILE).
Besides plain files it knows three path prefixes:
  /redirect/X  answers 302 with Location /X
  /hang/X      never answers (until the test ends it)
  /stall/X     serves X when it is version.json, otherwise sends the headers and
               a few bytes of a large body and then nothing more
"""
import http.server
import os
import ssl
import sys
import time

ROOT, CERT, KEY, PORT_FILE = sys.argv[1:5]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=ROOT, **kwargs)

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", self.path[len("/redirect"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path.startswith("/hang/"):
            time.sleep(120)
        elif self.path.startswith("/stall/") and not self.path.endswith("/version.json"):
            self.send_response(200)
            self.send_header("Content-Length", str(10 * 1024 * 1024))
            self.end_headers()
            self.wfile.write(b"\x7fELF")
            self.wfile.flush()
            time.sleep(120)
        else:
            if self.path.startswith("/stall/"):
                self.path = self.path[len("/stall"):]
            super().do_GET()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
