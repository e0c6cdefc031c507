"""Opening a database published to an S3-compatible store (moto on 127.0.0.1) beside a local
read-only open and a paged open of the same directory, in one run.

One database of N documents (default 100,000; a million is heavier than moto holds
comfortably) with a short text field, written locally, compacted and uploaded with a manifest.
For each way of opening, the time of the open, of the first `get`, and of the first point
SELECT, filtered scan and `bm25_search`, each from a fresh open, and the ratio of the remote
time to the local one. The remote open runs with a RAM-only block cache.

    python3 bench/remote.py [--docs N]
"""

import argparse
import json
import os
import random
import socket
import subprocess
import sys
import tempfile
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


def start_moto():
    port = free_port()
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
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


def measure(opener, n):
    out = {}
    out["open"], db = timed(opener)
    out["first get"], _ = timed(lambda: db.get(f"docs/d{n // 2}"))
    db.close()
    work = {
        "point SELECT": lambda db: db.query(f"SELECT * FROM docs WHERE _key = 'd{n // 3}'"),
        "filtered scan": lambda db: db.query("SELECT n FROM docs WHERE city = 'Oslo' AND n < 5000"),
        "bm25_search": lambda db: db.bm25_search("body", "amber lantern", 10),
    }
    for name, f in work.items():
        db = opener()
        out[name], _ = timed(lambda: f(db))
        db.close()
    return out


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
            openers = {
                "local": lambda: DB.open_read_only(path),
                "paged": lambda: DB.open_paged(path),
                "remote": lambda: DB.open_s3(f"s3://{BUCKET}/bench/db", KEY_ID, SECRET, REGION,
                                             256 << 20, endpoint=endpoint, allow_http=True),
            }
            results = {name: measure(o, args.docs) for name, o in openers.items()}
    finally:
        proc.terminate()
        proc.wait()
    steps = list(results["local"])
    print(f"{'step':<16}" + "".join(f"{k:>12}" for k in results) + f"{'remote/local':>14}")
    for step in steps:
        row = "".join(f"{results[k][step] * 1000:>10.2f}ms" for k in results)
        print(f"{step:<16}{row}{results['remote'][step] / max(results['local'][step], 1e-9):>13.1f}x")


if __name__ == "__main__":
    main()
