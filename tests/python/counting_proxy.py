"""A forwarding HTTP proxy on 127.0.0.1 that logs every GET it passes to the object store:
"path range bytes" per line. It runs as a process of its own, because a call into quorvel
holds the interpreter lock for its whole length, so a proxy thread in the caller's own process
would never run while an open waits on it.

    python3 counting_proxy.py UPSTREAM LOG_PATH PORT_PATH
"""
import http.client
import http.server
import os
import subprocess
import sys
import threading
import time


def no_proxy_env():
    return {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}


def serve(upstream, log_path, port_path):
    upstream = upstream.split("//", 1)[1]
    log = open(log_path, "a", buffering=1)
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def forward(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else None
            conn = http.client.HTTPConnection(upstream, timeout=60)
            headers = {k: v for k, v in self.headers.items() if k.lower() != "connection"}
            conn.request(self.command, self.path, body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
            if self.command == "GET":
                with lock:
                    rng = (self.headers.get("Range") or "-").replace(" ", "")
                    log.write(f"{self.path.split('?', 1)[0]} {rng} {len(data)}\n")
            self.send_response(resp.status)
            for k, v in resp.getheaders():
                if k.lower() not in ("transfer-encoding", "connection", "content-length", "server", "date"):
                    self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)
            conn.close()

        do_GET = do_HEAD = do_PUT = do_POST = forward

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(port_path + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_path + ".tmp", port_path)
    server.serve_forever()


class CountingProxy:
    """The proxy process in front of `upstream`, and the GETs it logged. Every answer is read
    whole before it is passed on, so timings through it include that buffering."""

    def __init__(self, upstream, tmp):
        self.log_path = os.path.join(tmp, "gets.log")
        port_path = os.path.join(tmp, "proxy.port")
        open(self.log_path, "w").close()
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), upstream,
                                      self.log_path, port_path], env=no_proxy_env())
        for _ in range(400):
            if os.path.exists(port_path):
                break
            time.sleep(0.05)
        with open(port_path) as f:
            self.endpoint = f"http://127.0.0.1:{f.read()}"

    def gets(self):
        """(path, range, bytes) of every GET so far, in the order they were answered."""
        with open(self.log_path) as f:
            rows = [line.split() for line in f if line.endswith("\n")]
        return [(key, rng, int(n)) for key, rng, n in rows]

    def mark(self):
        return len(self.gets())

    def since(self, start, end=None):
        return self.gets()[start:end]

    def close(self):
        self.proc.terminate()
        self.proc.wait()


if __name__ == "__main__":
    serve(*sys.argv[1:4])
