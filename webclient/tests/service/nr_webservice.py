#!/usr/bin/env python3
"""Local HTTPS stand-in for the maker's web service, for tests and the demo.

See README.md next to this file for the command protocol.
"""

import argparse
import base64
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_DELAY_MS = 60000

NOT_FOUND_PAGE = (b"<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
                  b"<body><h1>Not Found</h1><p>No reply was set for this path.</p></body></html>\n")


def run_openssl(*args):
    subprocess.run(["openssl", *args], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_server_certificate(directory, name, san, ca_pem, ca_key):
    """A server certificate for one name (san: "IP:..." or "DNS:...") signed by the CA."""
    key = os.path.join(directory, name + ".key")
    csr = os.path.join(directory, name + ".csr")
    pem = os.path.join(directory, name + ".pem")
    ext = os.path.join(directory, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    run_openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", key, "-out", csr, "-subj", "/CN=" + san.split(":", 1)[1])
    run_openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
                "-CAcreateserial", "-out", pem, "-days", "2", "-extfile", ext)
    return key, pem


def make_certificates(directory, ca_dir=None):
    """A throw-away CA (or the one in ca_dir) and two server certificates
    signed by it: one for IP:127.0.0.1 and one for DNS:localhost, so that the
    same machine can be reached as two hosts."""
    if ca_dir:
        ca_key = os.path.join(ca_dir, "ca.key")
        ca_pem = os.path.join(ca_dir, "ca.pem")
    else:
        ca_key = os.path.join(directory, "ca.key")
        ca_pem = os.path.join(directory, "ca.pem")
        run_openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", ca_key, "-out", ca_pem, "-days", "2",
                    "-subj", "/CN=Norvane Local Service CA",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    ip_cert = make_server_certificate(directory, "server", "IP:127.0.0.1", ca_pem, ca_key)
    name_cert = make_server_certificate(directory, "localhost", "DNS:localhost", ca_pem, ca_key)
    return ca_pem, ip_cert, name_cert


class Route:
    """One scripted reply: for a method ("*" for any) and an exact path."""

    def __init__(self, fields, base_dir):
        self.method = fields.get("method", "*").upper()
        self.path = fields["path"]
        self.status = int(fields.get("status", 200))
        self.headers = [(str(k), str(v)) for k, v in fields.get("headers", [])]
        self.delay_ms = min(max(int(fields.get("delay_ms", 0)), 0), MAX_DELAY_MS)
        self.fault = fields.get("fault", "")
        if self.fault not in ("", "close"):
            raise ValueError("unknown fault " + self.fault)
        # A body without end, or a Content-Length other than the body's own.
        self.endless = bool(fields.get("endless", False))
        self.content_length = fields.get("content_length")
        if self.content_length is not None:
            self.content_length = int(self.content_length)
        self.times = int(fields.get("times", 0))  # 0: for ever
        self.match = fields.get("match", "").encode()  # text the query or body must hold
        content_type = "text/plain"
        if "json" in fields:
            self.body = json.dumps(fields["json"]).encode()
            content_type = "application/json"
        elif "body_base64" in fields:
            self.body = base64.b64decode(fields["body_base64"])
            content_type = "application/octet-stream"
        elif "body_file" in fields:
            path = fields["body_file"]
            if not os.path.isabs(path):
                path = os.path.join(base_dir, path)
            with open(path, "rb") as f:
                self.body = f.read()
            content_type = "application/octet-stream"
        else:
            self.body = fields.get("body", "").encode()
        self.content_type = fields.get("content_type", content_type)

    def matches(self, method, path, query=b"", body=b""):
        return (self.path == path and self.method in ("*", method)
                and (not self.match or self.match in query or self.match in body))


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.routes = []     # newest first
        self.requests = []

    def add_route(self, route):
        with self.lock:
            self.routes.insert(0, route)

    def take_route(self, method, path, query=b"", body=b""):
        with self.lock:
            for i, route in enumerate(self.routes):
                if route.matches(method, path, query, body):
                    if route.times > 0:
                        route.times -= 1
                        if route.times == 0:
                            del self.routes[i]
                    return route
        return None

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)


STATE = State()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        wanted = int(length)
        chunks = []
        got = 0
        try:
            while got < wanted:
                piece = self.rfile.read(min(1 << 20, wanted - got))
                if not piece:
                    break
                chunks.append(piece)
                got += len(piece)
        except (socket.timeout, OSError):
            self.close_connection = True
        return b"".join(chunks)

    def handle_any(self):
        target = self.path
        path, sep, query = target.partition("?")
        body = self.read_body()
        # Recorded before any delay, so a test sees the request while its reply waits.
        STATE.record({
            "method": self.command,
            "target": target,
            "path": path,
            "has_query": bool(sep),
            "query": query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_base64": base64.b64encode(body).decode(),
        })
        route = STATE.take_route(self.command, path, query.encode(), body)
        if route is None:
            self.send_reply(404, NOT_FOUND_PAGE, "text/html", [])
            return
        if route.delay_ms:
            time.sleep(route.delay_ms / 1000.0)
        if route.fault == "close":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if route.endless:
            self.send_endless(route)
        elif route.content_length is not None:
            self.send_announced(route)
        else:
            self.send_reply(route.status, route.body, route.content_type, route.headers)

    def send_endless(self, route):
        """The body again and again, without a length, until the client goes."""
        self.close_connection = True
        self.send_response(route.status)
        self.send_header("Content-Type", route.content_type)
        self.send_header("Connection", "close")
        for name, value in route.headers:
            self.send_header(name, value)
        self.end_headers()
        piece = route.body or b"e"
        piece = piece * max(1, 65536 // len(piece))
        try:
            while True:
                self.wfile.write(piece)
        except (OSError, ssl.SSLError):
            pass

    def send_announced(self, route):
        """The announced length, the body, then silence until the client goes."""
        self.close_connection = True
        self.send_response(route.status)
        self.send_header("Content-Type", route.content_type)
        self.send_header("Content-Length", str(route.content_length))
        for name, value in route.headers:
            self.send_header(name, value)
        self.end_headers()
        try:
            if route.body:
                self.wfile.write(route.body)
            self.wfile.flush()
            self.connection.settimeout(MAX_DELAY_MS / 1000.0)
            self.connection.recv(1)
        except (OSError, ssl.SSLError):
            pass

    def send_reply(self, status, body, content_type, headers):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any
    do_HEAD = handle_any


class TlsServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, context):
        self.context = context
        super().__init__(("127.0.0.1", port), Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that
        # refuses the certificate never blocks the others.
        request.settimeout(30)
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


def command(line, base_dir):
    doc = json.loads(line)
    name = doc.get("cmd")
    if name == "route":
        STATE.add_route(Route(doc, base_dir))
    elif name == "routes":
        for fields in reversed(doc.get("routes", [])):
            STATE.add_route(Route(fields, base_dir))
    elif name == "requests":
        with STATE.lock:
            return {"ok": True, "requests": list(STATE.requests)}
    elif name == "clear":
        with STATE.lock:
            STATE.requests = []
    elif name == "reset":
        with STATE.lock:
            STATE.requests = []
            STATE.routes = []
    elif name == "stop":
        return None
    else:
        raise ValueError("unknown command %r" % name)
    return {"ok": True}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free one)")
    parser.add_argument("--dir", help="folder for the CA and certificate (default: a new temporary one, removed at exit)")
    parser.add_argument("--routes", help="JSON file with a list of routes to serve from the start")
    parser.add_argument("--ca-dir", help="folder of another instance's ca.pem and ca.key to sign with "
                        "(default: a new CA)")
    parser.add_argument("--no-control", action="store_true",
                        help="ignore stdin; run until SIGTERM or SIGINT")
    args = parser.parse_args()

    own_dir = args.dir is None
    directory = tempfile.mkdtemp(prefix="nrwebservice.") if own_dir else args.dir
    os.makedirs(directory, exist_ok=True)
    try:
        ca_pem, (key, pem), (name_key, name_pem) = make_certificates(directory, args.ca_dir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pem, key)
        # A client that asks for "localhost" by name gets that name's
        # certificate; one that connects to the address sends no name.
        name_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        name_context.load_cert_chain(name_pem, name_key)

        def pick_certificate(tls, server_name, _context):
            if server_name and server_name.lower() == "localhost":
                tls.context = name_context
        context.sni_callback = pick_certificate
        base_dir = os.path.dirname(os.path.abspath(args.routes)) if args.routes else os.getcwd()
        if args.routes:
            with open(args.routes) as f:
                for fields in reversed(json.load(f)):
                    STATE.add_route(Route(fields, base_dir))
        server = TlsServer(args.port, context)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        print(json.dumps({"port": server.server_address[1], "ca": ca_pem, "dir": directory}), flush=True)

        if args.no_control:
            stop = threading.Event()
            signal.signal(signal.SIGTERM, lambda *a: stop.set())
            signal.signal(signal.SIGINT, lambda *a: stop.set())
            while not stop.wait(3600):
                pass
        else:
            # Commands until stdin ends: the service never outlives its test.
            for line in sys.stdin:
                if not line.strip():
                    continue
                try:
                    answer = command(line, base_dir)
                except Exception as e:  # a bad command is reported, not fatal
                    answer = {"ok": False, "error": str(e)}
                if answer is None:
                    print(json.dumps({"ok": True}), flush=True)
                    break
                print(json.dumps(answer), flush=True)
    finally:
        if own_dir:
            shutil.rmtree(directory, ignore_errors=True)
    os._exit(0)


if __name__ == "__main__":
    main()
