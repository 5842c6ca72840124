#!/usr/bin/env python3
"""HTTPS test server on 127.0.0.1 for the C++ fixture HttpsServer.

    https_server.py --cert PEM --key KEY --state DIR

Prints the chosen port on stdout once it listens. On every request it reads
DIR/routes.json (so routes may change while it runs) and appends the request
as one JSON line to DIR/requests.jsonl before answering. Exits when its
standard input reaches end of file, that is when the test process is gone.

routes.json maps a request target to an object with the optional fields
status, headers, raw_head_latin1, body_latin1 (the body, one character per
byte), elf_size, drop_after, cut, stall_after, trickle_seconds, delay_seconds
and basic_auth; see Route in https_server.h.
"""

import argparse
import base64
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

ELF_SIGNATURE = b"\x7fELF"
# A TLS record (content type 21, alert) carrying a fatal internal_error alert,
# written in the clear past the TLS layer.
FATAL_ALERT_RECORD = b"\x15\x03\x03\x00\x02\x02\x50"
PATTERN_PERIOD = 251
CHUNK = 64 * 1024
# Offsets past the signature carry (offset % 251); one slice of this block
# serves any chunk.
PATTERN_BLOCK = bytes(i % PATTERN_PERIOD for i in range(CHUNK + PATTERN_PERIOD))


def generated_body(offset, length):
    """Bytes [offset, offset + length) of a generated ELF body."""
    start = offset % PATTERN_PERIOD
    chunk = bytearray(PATTERN_BLOCK[start:start + length])
    for i in range(offset, min(offset + length, len(ELF_SIGNATURE))):
        chunk[i - offset] = ELF_SIGNATURE[i]
    return bytes(chunk)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # no access log
        pass

    def do_GET(self):
        self.answer(send_body=True)

    def do_HEAD(self):
        self.answer(send_body=False)

    def do_POST(self):
        self.discard_request_body()
        self.answer(send_body=True)

    do_PUT = do_POST
    do_DELETE = do_GET

    def discard_request_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        while length > 0:
            data = self.rfile.read(min(length, CHUNK))
            if not data:
                break
            length -= len(data)

    def answer(self, send_body):
        self.server.record(self)
        route = self.server.route(self.path)
        if route is None:
            route = {"status": 404, "body_latin1": "no route for this path\n",
                     "headers": {"Content-Type": "text/plain"}}

        credentials = route.get("basic_auth")
        if credentials is not None:
            expected = "Basic " + base64.b64encode(credentials.encode("utf-8")).decode("ascii")
            if self.headers.get("Authorization") != expected:
                route = {"status": 401, "body_latin1": "credentials required\n",
                         "headers": {"WWW-Authenticate": 'Basic realm="firmware"'}}

        delay = float(route.get("delay_seconds") or 0)
        if delay > 0:
            time.sleep(delay)

        status = int(route.get("status", 200))
        headers = route.get("headers") or {}
        elf_size = route.get("elf_size")
        body = None if elf_size is not None else route.get("body_latin1", "").encode("latin-1")
        size = elf_size if elf_size is not None else len(body)
        without_body = status < 200 or status in (204, 304)

        raw_head = route.get("raw_head_latin1")
        if raw_head is not None:
            # Status line and headers exactly as given, however malformed.
            self.close_connection = True
            self.wfile.write(raw_head.encode("latin-1"))
        else:
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            if not without_body and not any(n.lower() == "content-length" for n in headers):
                self.send_header("Content-Length", str(size))
            self.end_headers()
            if without_body:
                return
        if not send_body:
            return

        drop_after = route.get("drop_after")
        stall_after = route.get("stall_after")
        limit = size
        for cut in (drop_after, stall_after):
            if cut is not None:
                limit = min(limit, int(cut))
        trickle = float(route.get("trickle_seconds") or 0)
        sent = 0
        while sent < limit:
            if trickle > 0:  # the signature at once, then one byte at a time
                length = min(4, limit) if sent == 0 else 1
            else:
                length = min(CHUNK, limit - sent)
            chunk = body[sent:sent + length] if body is not None else generated_body(sent, length)
            self.wfile.write(chunk)
            sent += length
            if trickle > 0:
                time.sleep(trickle)
        if stall_after is not None:
            # Hang half-way: wait (bounded by the socket time-out) until the
            # client closes the connection, then cut it.
            self.wfile.flush()
            try:
                self.connection.recv(1)
            except (OSError, ValueError):
                pass
            self.close_connection = True
            return
        if drop_after is not None:
            self.cut_connection(route.get("cut", "tcp"))

    def cut_connection(self, how):
        """Ends the connection early: "tcp" without a TLS close, "tls_close"
        with a TLS close_notify alert, "tls_alert" with a fatal alert record."""
        self.close_connection = True
        if how == "tls_close":
            self.connection.settimeout(2)
            try:
                self.connection.unwrap()
            except (OSError, ValueError):
                pass
        elif how == "tls_alert":
            os.write(self.connection.fileno(), FATAL_ALERT_RECORD)
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except (OSError, ValueError):
            pass


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, context, state_dir):
        self.context = context
        self.routes_path = os.path.join(state_dir, "routes.json")
        self.log_path = os.path.join(state_dir, "requests.jsonl")
        self.log_lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread.
        request.settimeout(60)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (OSError, ValueError):
            return  # e.g. the client rejected our certificate
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (OSError, ValueError):
            pass  # the client went away
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass  # quiet

    def route(self, path):
        try:
            with open(self.routes_path, encoding="utf-8") as f:
                routes = json.load(f)
        except FileNotFoundError:
            return None
        return routes.get(path)

    def record(self, handler):
        headers = {}
        for name, value in handler.headers.items():
            name = name.lower()
            headers[name] = headers[name] + ", " + value if name in headers else value
        line = json.dumps({"method": handler.command, "path": handler.path, "headers": headers})
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as log:
            log.write(line + "\n")
            log.flush()


def exit_when_parent_is_gone():
    while sys.stdin.buffer.read(4096):
        pass
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--state", required=True)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server(context, args.state)
    threading.Thread(target=exit_when_parent_is_gone, daemon=True).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
