#!/usr/bin/env python3
"""A report service on loopback for the transport's tests: HTTPS with the given certificate and key.

Prints "port N" once it listens, then one JSON line per request it reads (method, path, content-type
values, body in hex). A path "/s/<code>/..." is answered with that status (a redirect to "/report" for
3xx), any other with 204. Answers other than 204 carry a short body, which the client must not need.

  report_server.py CERT KEY
"""
import http.server
import json
import ssl
import sys
import threading

lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 10

    def setup(self):
        super().setup()
        self.request.do_handshake()

    def answer(self):
        length = int(self.headers.get("content-length") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        record = {
            "method": self.command,
            "path": self.path,
            "contentType": self.headers.get_all("content-type") or [],
            "body": body.hex(),
        }
        with lock:
            sys.stdout.write(json.dumps(record) + "\n")
            sys.stdout.flush()
        parts = self.path.split("/")
        status = int(parts[2]) if len(parts) > 2 and parts[1] == "s" else 204
        payload = b"" if status == 204 else b"a body the client does not read\n"
        self.send_response(status)
        if 300 <= status < 400:
            self.send_header("Location", "/report")
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            self.wfile.write(payload)
        except OSError:
            pass

    do_POST = answer
    do_GET = answer

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client that refuses our certificate, or leaves early


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    sys.stdout.write("port %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
