"""Opening a database published to an S3-compatible store (moto on 127.0.0.1) beside a local
read-only open and a paged open of the same directory, in one run.

For each size (default 100,000 documents; `--docs 100000 1000000` runs both) one database is
written locally with BM25 (body), GIN (name), search (body), HNSW (emb, a 16-number vector on
every tenth document) and spatial (geometry, a point on every document) indexes declared,
compacted and uploaded twice: once with a manifest that lists every file ("listed": the
derived index files are loaded) and once with the derived index files left out of the
manifest ("rebuilt": the open rebuilds them from every document). For each way of opening:
the time of the open, of a first point SELECT and of a full-scan query (an unindexed filter
over every document), each on a fresh open, the GETs and bytes each step fetched, and the
ratio of the remote time to the local open's. The answers of every opener are compared and
the run stops when they differ.

The remote opens talk to moto through a counting proxy (tests/python/counting_proxy.py) in a
process of its own, which reads each answer whole before passing it on: remote times include
that buffering and the proxy's own Python, on top of moto's. The remote block cache is
RAM-only with a budget of 1 GiB.

    python3 bench/remote.py [--docs N [N ...]]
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from counting_proxy import CountingProxy, no_proxy_env  # noqa: E402

from quorvel import DB  # noqa: E402

KEY_ID, SECRET, REGION, BUCKET = "bench-key", "bench-secret", "us-east-1", "bench"
WORDS = "fox apple river stone cloud amber violet copper maple harbor lantern meadow".split()
CITIES = ["Paris", "Rome", "Oslo", "Lima", "Kyiv", "Cairo", "Quito", "Perth"]
DERIVED = ("bm25.bin", "gin.bin", "search.bin", "spatialgrid.bin", "vecidx.bin")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_moto():
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=no_proxy_env())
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
        db.execute("CREATE TABLE docs (n INTEGER, name TEXT, city TEXT, body TEXT, emb VECTOR)")
        db.begin_bulk()
        batch = []
        for i in range(n):
            doc = {"_collection": "docs", "_key": f"d{i}", "n": i, "name": f"name{i:07d}",
                   "city": CITIES[i % len(CITIES)], "body": " ".join(rng.choice(WORDS) for _ in range(12)),
                   "geometry": {"type": "Point", "coordinates": [rng.uniform(-20, 40), rng.uniform(30, 60)]}}
            batch.append((f"docs/d{i}", json.dumps(doc)))
            if len(batch) == 10000:
                db.put_many(batch)
                batch = []
        if batch:
            db.put_many(batch)
        for i in range(0, n, 10):
            db.put_vector(f"docs/d{i}", "emb", [rng.random() for _ in range(16)])
        db.end_bulk()
        for kind, field in (("bm25", "body"), ("gin", "name"), ("search", "body"), ("hnsw", "emb"),
                            ("spatial", "geometry")):
            db.execute(f"CREATE INDEX ON docs USING {kind} ({field})")
        db.compact()


def publish(s3, path, prefix, unlisted=()):
    segments = []
    for name in sorted(os.listdir(path)):
        if name in ("db.lock", "wal.log"):
            continue
        full = os.path.join(path, name)
        s3.upload_file(full, BUCKET, f"{prefix}/{name}")
        if name in unlisted or (unlisted and name.endswith(".postings")):
            continue
        segments.append({"name": name, "size": os.path.getsize(full), "crc32": 0})
    s3.put_object(Bucket=BUCKET, Key=f"{prefix}/manifest.json",
                  Body=json.dumps({"version": 1, "generation": 1, "created_unix": 0, "segments": segments}))


def timed(f):
    t = time.perf_counter()
    r = f()
    return time.perf_counter() - t, r


def traffic(gets):
    return len(gets), sum(g[2] for g in gets)


def measure(opener, n, proxy):
    """Times and traffic of the open and of each query on a fresh open, and their answers."""
    steps = {
        "point SELECT": lambda db: [h.payload for h in db.query(f"SELECT * FROM docs WHERE _key = 'd{n // 3}'")],
        "full scan": lambda db: [h.payload for h in db.query("SELECT COUNT(*) AS c FROM docs WHERE city = 'Oslo'")],
        "BM25 top 10": lambda db: db.bm25_search("body", "amber lantern", 10),
    }
    times, gets, answers = {}, {}, {}
    mark = proxy.mark()
    times["open"], db = timed(opener)
    gets["open"] = traffic(proxy.since(mark))
    db.close()
    for name, f in steps.items():
        db = opener()
        mark = proxy.mark()
        times[name], answers[name] = timed(lambda: f(db))
        gets[name] = traffic(proxy.since(mark))
        db.close()
    return times, gets, answers


def run(s3, endpoint, tmp, n):
    path = os.path.join(tmp, f"db{n}")
    t, _ = timed(lambda: build(path, n))
    print(f"\n== {n:,} documents, built in {t:.1f}s; payloads.bin "
          f"{os.path.getsize(os.path.join(path, 'payloads.bin')) / 1e6:.1f} MB")
    publish(s3, path, f"listed{n}")
    publish(s3, path, f"rebuilt{n}", unlisted=DERIVED)
    proxy = CountingProxy(endpoint, tempfile.mkdtemp(dir=tmp))
    try:
        def remote(prefix):
            return lambda: DB.open_s3(f"s3://{BUCKET}/{prefix}", KEY_ID, SECRET, REGION, 1 << 30,
                                      endpoint=proxy.endpoint, allow_http=True)
        openers = {"local": lambda: DB.open_read_only(path), "paged": lambda: DB.open_paged(path),
                   "remote listed": remote(f"listed{n}"), "remote rebuilt": remote(f"rebuilt{n}")}
        results = {name: measure(o, n, proxy) for name, o in openers.items()}
    finally:
        proxy.close()
    for name, (_, _, answers) in results.items():
        if answers != results["local"][2]:
            raise SystemExit(f"{name} answers differ from the local open's: {answers} != {results['local'][2]}")
    print("threads: every opener on one Python thread (an open's index rebuilds run on the "
          "pool's threads on every side alike)")
    print("check values (equal on every opener):",
          {k: (v if k != "BM25 top 10" else len(v)) for k, v in results["local"][2].items()})
    names = list(results)
    print(f"{'step':<14}" + "".join(f"{k:>16}" for k in names) + f"{'listed/local':>14}{'rebuilt/local':>15}")
    for step in results["local"][0]:
        local = max(results["local"][0][step], 1e-9)
        row = "".join(f"{results[k][0][step] * 1000:>14.1f}ms" for k in names)
        print(f"{step:<14}{row}{results['remote listed'][0][step] / local:>13.1f}x"
              f"{results['remote rebuilt'][0][step] / local:>14.1f}x")
    print("remote GETs / MB fetched per step:")
    for name in ("remote listed", "remote rebuilt"):
        cells = "  ".join(f"{step} {g} / {b / 1e6:.1f} MB" for step, (g, b) in results[name][1].items())
        print(f"  {name:<15} {cells}")
    print("targets: remote open <= 5x local (listed), <= 10x (rebuilt); full scan <= 3x local")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, nargs="+", default=[100_000])
    args = ap.parse_args()
    proc, endpoint = start_moto()
    try:
        s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=KEY_ID,
                          aws_secret_access_key=SECRET, region_name=REGION)
        s3.create_bucket(Bucket=BUCKET)
        with tempfile.TemporaryDirectory() as tmp:
            for n in args.docs:
                run(s3, endpoint, tmp, n)
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
