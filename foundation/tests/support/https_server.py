#!/usr/bin/env python3
"""HTTPS test server for the foundation's HTTP request tests.

Usage: https_server.py DIR

Makes a test CA, a server certificate for IP:127.0.0.1 and one for another
name (both signed by that CA) and an unrelated CA, all in DIR with the openssl
command, then serves on two ephemeral ports of 127.0.0.1 and prints
"<port> <wrong-name port>" on one line of stdout. It exits when stdin closes,
so it never outlives the test that started it.

Paths:
  /echo            JSON of the method, path, header list and body (latin-1)
  /empty           200 with no body
  /status/N        status N with a short text body
  /redirect?code=N&to=PATH   redirect with status N (302 by default) to PATH
  /stall?seconds=S 100-byte reply that stops after 10 bytes for S seconds
  /hang?seconds=S  answers nothing for S seconds, then closes
  /drip?chunks=N&gap=S       N 16-byte pieces, S seconds apart
  /lie             announces an enormous Content-Length, sends 10 bytes, closes
  /big?size=N      N bytes of a repeating pattern
  /setcookie       sets the cookie "nrtest=42"
  anything else    404 with an HTML body
"""

import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


def run_openssl(*args):
    subprocess.run(["openssl", *args], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(directory, name, subject):
    key = os.path.join(directory, name + ".key")
    pem = os.path.join(directory, name + ".pem")
    run_openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", key, "-out", pem, "-days", "2", "-subj", subject,
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, pem


def make_leaf(directory, name, alt_name, ca_key, ca_pem):
    key = os.path.join(directory, name + ".key")
    csr = os.path.join(directory, name + ".csr")
    pem = os.path.join(directory, name + ".pem")
    ext = os.path.join(directory, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n" % alt_name)
    run_openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", key, "-out", csr, "-subj", "/CN=" + name)
    run_openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
                "-CAcreateserial", "-out", pem, "-days", "2", "-extfile", ext)
    return key, pem


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="text/plain", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        wanted = int(length)
        data = b""
        try:
            while len(data) < wanted:
                piece = self.rfile.read(min(65536, wanted - len(data)))
                if not piece:
                    break
                data += piece
        except (socket.timeout, OSError):
            # A client that announces more than it sends gets what arrived.
            self.close_connection = True
        return data

    def handle_any(self):
        url = urlsplit(self.path)
        query = {k: v[-1] for k, v in parse_qs(url.query).items()}
        body = self.read_body()
        path = url.path
        if path == "/echo":
            doc = {"method": self.command, "path": self.path,
                   "headers": [[k, v] for k, v in self.headers.items()],
                   "body": body.decode("latin-1")}
            self.reply(200, json.dumps(doc).encode(), "application/json")
        elif path == "/empty":
            self.reply(200, b"")
        elif path.startswith("/status/"):
            self.reply(int(path[len("/status/"):]), b"status page")
        elif path == "/redirect":
            self.reply(int(query.get("code", "302")), b"",
                       extra=[("Location", query.get("to", "/echo"))])
        elif path == "/setcookie":
            self.reply(200, b"cookie set", extra=[("Set-Cookie", "nrtest=42; Path=/")])
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(float(query.get("seconds", "3")))
            self.close_connection = True
        elif path == "/hang":
            time.sleep(float(query.get("seconds", "3")))
            self.close_connection = True
        elif path == "/drip":
            chunks = int(query.get("chunks", "8"))
            gap = float(query.get("gap", "0.3"))
            self.send_response(200)
            self.send_header("Content-Length", str(16 * chunks))
            self.end_headers()
            for i in range(chunks):
                self.wfile.write(b"%016d" % i)
                self.wfile.flush()
                time.sleep(gap)
        elif path == "/lie":
            self.send_response(200)
            self.send_header("Content-Length", "1000000000000000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
        elif path == "/endless":
            # No length, no end: bytes until the client goes away.
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"e" * 65536
            self.close_connection = True
            try:
                while True:
                    self.wfile.write(chunk)
            except (OSError, ssl.SSLError):
                pass
        elif path == "/announce":
            # A length in the headers, then silence: a client that waits for
            # the body meets its idle time-out.
            self.send_response(200)
            self.send_header("Content-Length", query.get("length", "1099511627776"))
            self.end_headers()
            self.wfile.flush()
            time.sleep(float(query.get("seconds", "4")))
            self.close_connection = True
        elif path == "/big":
            size = int(query.get("size", "1048576"))
            pattern = bytes(range(256))
            data = (pattern * (size // 256 + 1))[:size]
            self.reply(200, data, "application/octet-stream")
        else:
            self.reply(404, b"<html><body><h1>404 Not Found</h1></body></html>", "text/html")

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any


class TlsServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context):
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that
        # refuses the certificate never blocks the others.
        request.settimeout(10)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


def serve(context):
    server = TlsServer(context)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    directory = sys.argv[1]
    ca_key, ca_pem = make_ca(directory, "ca", "/CN=Norvane Test CA")
    make_ca(directory, "other-ca", "/CN=Norvane Other CA")
    good = make_leaf(directory, "server", "IP:127.0.0.1", ca_key, ca_pem)
    wrong = make_leaf(directory, "wrongname", "DNS:wrong.invalid", ca_key, ca_pem)

    ports = []
    for key, pem in (good, wrong):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pem, key)
        ports.append(serve(context))
    print("%d %d" % tuple(ports), flush=True)

    # Stop with the parent: stdin reaches EOF when the test goes away.
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
