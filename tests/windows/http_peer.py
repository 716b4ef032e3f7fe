#!/usr/bin/env python3
"""The server the Windows HTTP client is tested against, run on the Linux side of wine.

Prints its address on the first line of standard output, then serves until killed:
  /status/N  answers status N          /size/N   answers N bytes
  /hold/MS   answers after MS ms       /drip     sends a byte every 100 ms, never ends
  /drop      closes without answering  /cookie   sets a cookie
  /redirect  302 to /echo              anything else: the request itself as JSON, with the
                                       client's port (one port, one connection)
"""
import json
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit


class Peer(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Peer", "ja")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        if parts[0] == "status":
            self.answer(int(parts[1]), b"status " + parts[1].encode(), "text/plain")
        elif parts[0] == "size":
            self.answer(200, b"x" * int(parts[1]), "text/plain")
        elif parts[0] == "hold":
            time.sleep(int(parts[1]) / 1000)
            try:
                self.answer(200, b"laat", "text/plain")
            except ConnectionError:
                pass
        elif parts[0] == "drip":
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            try:
                for _ in range(600):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.1)
            except ConnectionError:
                pass  # the client gave up, as it should
        elif parts[0] == "drop":
            self.close_connection = True
            self.connection.shutdown(2)
        elif parts[0] == "cookie":
            self.answer(200, b"{}", extra=[("Set-Cookie", "sessie=geheim; Path=/")])
        elif parts[0] == "redirect":
            self.answer(302, b"", "text/plain", extra=[("Location", "/echo")])
        else:
            seen = {
                "method": self.command,
                "path": url.path,
                "query": url.query,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
                "client_port": self.client_address[1],
            }
            self.answer(200, json.dumps(seen).encode())

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Peer)
    print(f"http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
