"""Opening a database published to an S3-compatible store (moto on 127.0.0.1) beside a local
read-only open and a paged open of the same directory, in one run.

One database of N documents (default 100,000; a million is heavier than moto holds
comfortably) with a short text field, written locally, compacted and uploaded with a manifest.
For each way of opening, the time of the open, of the first `get`, and of the first point
SELECT, filtered scan and `bm25_search`, each from a fresh open, and the ratio of the remote
time to the local one. The remote open runs with a RAM-only block cache.

The body field carries a BM25 index (CREATE INDEX ... USING bm25). The remote opens talk to
moto through a counting proxy on 127.0.0.1, which records every GET: the requests and bytes
of the open are printed apart from those of the step after it, the payload bytes among them,
and any byte range of "payloads.bin" fetched twice within one open (with a cache budget that
holds the whole file, none should be).

    python3 bench/remote.py [--docs N]
"""

import argparse
import http.client
import http.server
import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time

import boto3

from quorvel import DB

KEY_ID, SECRET, REGION, BUCKET = "bench-key", "bench-secret", "us-east-1", "bench"
WORDS = "fox apple river stone cloud amber violet copper maple harbor lantern meadow".split()
CITIES = ["Paris", "Rome", "Oslo", "Lima", "Kyiv", "Cairo", "Quito", "Perth"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def no_proxy_env():
    return {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}


def start_moto():
    port = free_port()
    env = no_proxy_env()
    proc = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    for _ in range(400):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return proc, f"http://127.0.0.1:{port}"
        except OSError:
            time.sleep(0.05)
    proc.terminate()
    raise SystemExit("moto did not start")


def serve_proxy(upstream, log_path, port_path):
    """The proxy process: forwards every request to moto and appends "key range bytes" to the
    log for each GET. It runs apart because a call into quorvel holds the interpreter lock
    for its whole length, so a proxy thread in the benchmark's own process would never run."""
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
    """The proxy process and the GETs it logged."""

    def __init__(self, upstream, tmp):
        self.log_path = os.path.join(tmp, "gets.log")
        port_path = os.path.join(tmp, "proxy.port")
        open(self.log_path, "w").close()
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--proxy", upstream,
                                      self.log_path, port_path], env=no_proxy_env())
        for _ in range(400):
            if os.path.exists(port_path):
                break
            time.sleep(0.05)
        with open(port_path) as f:
            self.endpoint = f"http://127.0.0.1:{f.read()}"

    def gets(self):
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


def summarize(gets):
    payload = [g for g in gets if g[0].endswith("/payloads.bin")]
    ranges = [g[1] for g in payload]
    twice = len(ranges) - len(set(ranges))
    return (len(gets), sum(g[2] for g in gets), len(payload), sum(g[2] for g in payload), twice)


def build(path, n):
    rng = random.Random(7)
    with DB(path) as db:
        db.begin_bulk()
        batch = []
        for i in range(n):
            doc = {"_collection": "docs", "_key": f"d{i}", "n": i, "city": CITIES[i % len(CITIES)],
                   "body": " ".join(rng.choice(WORDS) for _ in range(12))}
            batch.append((f"docs/d{i}", json.dumps(doc)))
            if len(batch) == 10000:
                db.put_many(batch)
                batch = []
        if batch:
            db.put_many(batch)
        db.end_bulk()
        db.execute("CREATE INDEX ON docs USING bm25 (body)")
        db.compact()


def publish(s3, path, prefix):
    segments = []
    for name in sorted(os.listdir(path)):
        if name in ("db.lock", "wal.log"):
            continue
        full = os.path.join(path, name)
        s3.upload_file(full, BUCKET, f"{prefix}/{name}")
        segments.append({"name": name, "size": os.path.getsize(full), "crc32": 0})
    s3.put_object(Bucket=BUCKET, Key=f"{prefix}/manifest.json",
                  Body=json.dumps({"version": 1, "generation": 1, "created_unix": 0, "segments": segments}))


def timed(f):
    t = time.perf_counter()
    r = f()
    return time.perf_counter() - t, r


def measure(opener, n, proxy=None):
    out, traffic = {}, {}
    mark = proxy.mark() if proxy else 0
    out["open"], db = timed(opener)
    opened = proxy.mark() if proxy else 0
    out["first get"], _ = timed(lambda: db.get(f"docs/d{n // 2}"))
    if proxy:
        traffic["open"] = summarize(proxy.since(mark, opened))
        traffic["first get"] = summarize(proxy.since(opened))
        traffic["whole open"] = summarize(proxy.since(mark))
    db.close()
    work = {
        "point SELECT": lambda db: db.query(f"SELECT * FROM docs WHERE _key = 'd{n // 3}'"),
        "filtered scan": lambda db: db.query("SELECT n FROM docs WHERE city = 'Oslo' AND n < 5000"),
        "bm25_search": lambda db: db.bm25_search("body", "amber lantern", 10),
    }
    for name, f in work.items():
        mark = proxy.mark() if proxy else 0
        db = opener()
        opened = proxy.mark() if proxy else 0
        out[name], _ = timed(lambda: f(db))
        if proxy:
            traffic[name] = summarize(proxy.since(opened))
            traffic["whole open"] = max(traffic["whole open"], summarize(proxy.since(mark)),
                                        key=lambda t: t[4])
        db.close()
    return out, traffic


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=100_000)
    args = ap.parse_args()
    proc, endpoint = start_moto()
    try:
        s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=KEY_ID,
                          aws_secret_access_key=SECRET, region_name=REGION)
        s3.create_bucket(Bucket=BUCKET)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "db")
            t, _ = timed(lambda: build(path, args.docs))
            print(f"built {args.docs} documents in {t:.1f}s; payloads.bin "
                  f"{os.path.getsize(os.path.join(path, 'payloads.bin')) / 1e6:.1f} MB")
            publish(s3, path, "bench/db")
            proxy = CountingProxy(endpoint, tmp)
            openers = {
                "local": lambda: DB.open_read_only(path),
                "paged": lambda: DB.open_paged(path),
                "remote": lambda: DB.open_s3(f"s3://{BUCKET}/bench/db", KEY_ID, SECRET, REGION,
                                             1 << 30, endpoint=proxy.endpoint, allow_http=True),
            }
            results, traffic = {}, {}
            for name, o in openers.items():
                results[name], t = measure(o, args.docs, proxy if name == "remote" else None)
                if t:
                    traffic = t
            proxy.close()
    finally:
        proc.terminate()
        proc.wait()
    steps = list(results["local"])
    print(f"{'step':<16}" + "".join(f"{k:>12}" for k in results) + f"{'remote/local':>14}")
    for step in steps:
        row = "".join(f"{results[k][step] * 1000:>10.2f}ms" for k in results)
        print(f"{step:<16}{row}{results['remote'][step] / max(results['local'][step], 1e-9):>13.1f}x")
    print("remote traffic (GETs through the proxy; payload = ranged GETs of payloads.bin):")
    print(f"{'step':<16}{'GETs':>7}{'bytes':>14}{'payload GETs':>14}{'payload bytes':>15}{'fetched twice':>15}")
    for step, (gets, nbytes, pgets, pbytes, twice) in traffic.items():
        print(f"{step:<16}{gets:>7}{nbytes:>14}{pgets:>14}{pbytes:>15}{twice:>15}")
    print("'open' counts the open alone, each later row the step after a fresh open; 'whole open' "
          "the open with its first step (the worst for ranges fetched twice).")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--proxy":
        serve_proxy(*sys.argv[2:])
    else:
        main()
