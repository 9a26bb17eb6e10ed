"""A stand-in for a proxy core's local controller, and for an HTTP proxy that records who used it.

usage: clash_controller.py MODE SECRET STATE_DIR [UNIX_SOCKET]

MODE "configs" answers GET /configs with the core's ports when the request carries
"Authorization: Bearer SECRET" (no header when SECRET is empty), else 401; it also listens on a
second loopback port, the core's mixed port, that answers nothing. "redirect" answers 302, "large"
a body of 2 MiB, "proxy" 502 to everything. Each request is appended to STATE_DIR/requests.log as
"PATH AUTHORIZATION"; once listening, STATE_DIR/ready.json holds {"controller": PORT, "mixed":
PORT} (0 for the controller on a Unix socket).
"""

import http.server
import json
import os
import socket
import socketserver
import sys

MODE, SECRET, STATE = sys.argv[1], sys.argv[2], sys.argv[3]
UNIX = sys.argv[4] if len(sys.argv) > 4 else ""


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        auth = self.headers.get("Authorization")
        with open(os.path.join(STATE, "requests.log"), "a") as log:
            log.write(f"{self.path} {auth}\n")
        expected = f"Bearer {SECRET}" if SECRET else None
        if MODE == "proxy":
            self.answer(502, b"")
        elif MODE == "redirect":
            self.send_response(302)
            self.send_header("Location", "/configs")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif MODE == "large":
            self.answer(200, b" " * (2 << 20) + b"{}")
        elif auth != expected:
            self.answer(401, b'{"message":"Unauthorized"}')
        else:
            body = {"port": 0, "socks-port": 0, "mixed-port": MIXED, "mode": "rule"}
            self.answer(200, json.dumps(body).encode())

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class UnixServer(socketserver.UnixStreamServer):
    def get_request(self):
        request, _ = super().get_request()
        return request, ("local", 0)


mixed = socket.socket()
mixed.bind(("127.0.0.1", 0))
mixed.listen()
MIXED = mixed.getsockname()[1]
if UNIX:
    server = UnixServer(UNIX, Handler)
    controller = 0
else:
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    controller = server.server_address[1]
ready = os.path.join(STATE, "ready.json")
with open(ready + ".tmp", "w") as out:
    json.dump({"controller": controller, "mixed": MIXED}, out)
os.rename(ready + ".tmp", ready)
server.serve_forever()
