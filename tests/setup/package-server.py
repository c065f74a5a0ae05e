#!/usr/bin/env python3
"""Serves installer packages to the setup app's tests, on 127.0.0.1 only.

Usage: package-server.py CERTIFICATE KEY FOLDER

Prints "HTTPS_PORT HTTP_PORT" once both servers listen, then one line
"SCHEME PATH" for every request. Ends when its standard input closes.

HTTPS  /files/NAME          the file NAME of FOLDER, status 200
       /status/CODE/NAME    the file with status CODE (no body for 304)
HTTP   /files/NAME          the file over plain HTTP, status 200
       /to-https/NAME       302 to the HTTPS /files/NAME
BOTH   /via/SCHEME/REST     302 to /REST on this host's SCHEME server, so
                            /via/https/via/http/files/NAME takes two hops
"""
import http.server
import os
import ssl
import sys
import threading

certificate, key, folder = sys.argv[1:4]
output_lock = threading.Lock()


def report(line):
    with output_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    scheme = "https"
    ports = {}

    def do_GET(self):
        report(f"{self.scheme} {self.path}")
        parts = self.path.strip("/").split("/")
        if self.scheme == "http" and parts[0] == "to-https" and len(parts) == 2:
            self.redirect("https", f"/files/{parts[1]}")
        elif parts[0] == "via" and len(parts) > 2 and parts[1] in Handler.ports:
            self.redirect(parts[1], "/" + "/".join(parts[2:]))
        elif parts[0] == "files" and len(parts) == 2:
            self.send_file(200, parts[1])
        elif self.scheme == "https" and parts[0] == "status" and len(parts) == 3:
            self.send_file(int(parts[1]), parts[2])
        else:
            self.send_error(404)

    def redirect(self, scheme, path):
        self.send_response(302)
        self.send_header("Location", f"{scheme}://127.0.0.1:{Handler.ports[scheme]}{path}")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def send_file(self, code, name):
        path = os.path.join(folder, os.path.basename(name))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as source:
            body = b"" if code == 304 else source.read()
        self.send_response(code)
        if code != 304:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class PlainHandler(Handler):
    scheme = "http"


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


secure = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certificate, key)
secure.socket = context.wrap_socket(secure.socket, server_side=True)
plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PlainHandler)
Handler.ports = {"https": secure.server_address[1], "http": plain.server_address[1]}
serve(secure)
serve(plain)
report(f"{secure.server_address[1]} {plain.server_address[1]}")
sys.stdin.read()
