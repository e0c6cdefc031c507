"""Documents in a directory: durable single puts, bulk puts and reopen, beside sqlite3.

sqlite3 runs in WAL mode with synchronous=FULL: one commit per row for the single writes,
one transaction for the bulk load. Same generated data for both, one process run; prints a
table with the times and the speed-up (sqlite3 time / quorvel time; above 1 quorvel is
faster). Usage: python3 bench/durable.py [SINGLE_N] [BULK_N]   (default: 2000 1000000)

What both sides do, on one thread from Python: store each document's JSON text (about 150
bytes) under its key, quorvel as a document, sqlite3 as a row (slug primary key, body text);
a single put is one durable commit (a log sync), a bulk load one sync for all. The
checkpoint folds the log into the data files (sqlite3: wal_checkpoint(TRUNCATE)). A reopen
is timed up to the first read of one document by key: quorvel's open (plain, or paged over
the mapped files) and get; sqlite3's connect, its two durability pragmas and one SELECT.

The last line sets a reopen that replays the whole bulk load from the log (no checkpoint in
between) beside our own put_many of the same documents into an in-memory DB (ratio: put_many
time / replay time; at 1 a crash costs what loading the data costs).

`python3 bench/durable.py paged [N] [REPEATS] [OTHER_BUILD_DIR]` times paged opens alone: a
checkpointed graph of N documents (default 1000000) with two edges each, opened with
`open_paged` in REPEATS processes (default 7) of three opens each: the open alone, and the
open with a first read of every kind (a document by key, its edges both ways, a collection
count); medians are printed. With OTHER_BUILD_DIR (a build's `python` folder) the same
directory is opened by that build too, the builds taking turns so that machine load falls on
both alike, and the ratio other / this is printed (above 1: this build opens faster).
"""
import json
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from quorvel import DB

WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike "
         "november oscar papa quebec romeo sierra tango uniform victor whiskey xray").split()


def make_pairs(n, seed=11):
    rnd = random.Random(seed)
    out = []
    for i in range(n):
        body = {
            "_collection": "users",
            "name": f"User {i}",
            "age": rnd.randint(18, 90),
            "score": round(rnd.random() * 1000, 3),
            "tags": rnd.sample(WORDS, 3),
            "bio": " ".join(rnd.choice(WORDS) for _ in range(12)),
        }
        out.append((f"users/u{i:07d}", json.dumps(body, separators=(",", ":"))))
    return out


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def sqlite_connect(path):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    return con


def sqlite_open(path):
    con = sqlite_connect(path)
    con.execute("CREATE TABLE IF NOT EXISTS docs (slug TEXT PRIMARY KEY, body TEXT)")
    return con


def single_quorvel(root, pairs):
    db = DB(os.path.join(root, "q_single"))

    def run():
        for k, v in pairs:
            db.put(k, v)

    t, _ = timed(run)
    db.close()
    return t


def single_sqlite(root, pairs):
    con = sqlite_open(os.path.join(root, "s_single.db"))

    def run():
        for k, v in pairs:
            con.execute("BEGIN")
            con.execute("INSERT OR REPLACE INTO docs VALUES (?, ?)", (k, v))
            con.execute("COMMIT")

    t, _ = timed(run)
    con.close()
    return t


def bulk_quorvel(root, pairs):
    path = os.path.join(root, "q_bulk")
    db = DB(path)
    t_put, _ = timed(lambda: db.put_many(pairs))
    t_compact, _ = timed(db.compact)
    db.close()
    probe = pairs[len(pairs) // 2][0]

    def reopen(opener):
        # The first read is inside the clock, as on sqlite3's side.
        d = opener(path)
        body = d.get(probe)
        assert body is not None
        return d, body

    t_open, (db, body) = timed(lambda: reopen(DB))
    assert json.loads(body)["_key"] == probe.split("/")[1]
    assert db.node_count() == len(pairs)
    db.close()
    t_paged, (db, body) = timed(lambda: reopen(DB.open_paged))
    assert json.loads(body)["_key"] == probe.split("/")[1]
    db.close()
    return t_put, t_compact, t_open, t_paged


def replay_quorvel(root, pairs):
    """A reopen that replays the whole bulk load from the log (no checkpoint between), beside
    the same put_many into an in-memory DB: a crash should cost about what loading costs."""
    path = os.path.join(root, "q_replay")
    db = DB(path)
    db.put_many(pairs)
    db.close()
    probe = pairs[len(pairs) // 2][0]

    def reopen():
        d = DB(path)
        assert d.get(probe) is not None
        return d

    t_replay, db = timed(reopen)
    assert db.node_count() == len(pairs)
    db.close()
    shutil.rmtree(path, ignore_errors=True)
    mem = DB()
    t_mem, _ = timed(lambda: mem.put_many(pairs))
    mem.close()
    return t_replay, t_mem


def bulk_sqlite(root, pairs):
    path = os.path.join(root, "s_bulk.db")
    con = sqlite_open(path)

    def run():
        con.execute("BEGIN")
        con.executemany("INSERT OR REPLACE INTO docs VALUES (?, ?)", pairs)
        con.execute("COMMIT")

    t_put, _ = timed(run)
    t_ckpt, _ = timed(lambda: con.execute("PRAGMA wal_checkpoint(TRUNCATE)"))
    con.close()

    def reopen():
        # The connection, its durability settings and the first read: what our reopen does.
        c = sqlite_connect(path)
        probe = pairs[len(pairs) // 2][0]
        assert c.execute("SELECT body FROM docs WHERE slug = ?", (probe,)).fetchone()
        return c

    t_open, c = timed(reopen)
    c.close()
    return t_put, t_ckpt, t_open


def paged_open_times(path, probe, repeats):
    """Median seconds of open_paged alone and with a first read of every kind."""
    def open_only():
        DB.open_paged(path).close()

    def open_and_read():
        db = DB.open_paged(path)
        assert db.get(probe) is not None
        # (Builds from before paged opens read edges from the files answer these empty.)
        db.edges_from(probe)
        db.edges_to(probe)
        assert db.query("SELECT COUNT(*) AS n FROM users")[0]
        db.close()

    alone, read = [], []
    for _ in range(repeats):
        alone.append(timed(open_only)[0])
        read.append(timed(open_and_read)[0])
    return statistics.median(alone), statistics.median(read)


def paged_main(argv):
    n = int(argv[0]) if argv else 1_000_000
    repeats = int(argv[1]) if len(argv) > 1 else 7
    builds = {"this": os.path.dirname(os.path.abspath(sys.modules["quorvel"].__file__))}
    if len(argv) > 2:
        builds["other"] = os.path.abspath(argv[2])
    root = tempfile.mkdtemp(prefix="qv_paged_", dir=os.environ.get("BENCH_DIR"))
    times = {name: [] for name in builds}
    try:
        path = os.path.join(root, "graph")
        pairs = make_pairs(n)
        rnd = random.Random(5)
        edges = [(pairs[i][0], pairs[rnd.randrange(n)][0], ("knows", "likes")[k])
                 for i in range(n) for k in range(2)]
        with DB(path) as db:
            db.put_many(pairs)
            db.link_many(edges)
            db.compact()
        probe = pairs[n // 2][0]
        # Each build opens in a process of its own, the builds taking turns.
        for _ in range(repeats):
            for name, build in builds.items():
                out = subprocess.run(
                    [sys.executable, os.path.abspath(__file__), "paged-child", path, probe],
                    env={**os.environ, "PYTHONPATH": build}, check=True, capture_output=True,
                    text=True).stdout.split()
                times[name].append((float(out[0]), float(out[1])))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"paged open of {n} documents, {2 * n} edges (cores: {os.cpu_count()}); "
          f"median of {repeats} processes, each the median of 3 opens")
    print("threads: 1 per open (each build in a process of its own); checked: the document read "
          "by key is there and the collection count answers")
    print(f"{'case':<34}" + "".join(f"{name + ' s':>10}" for name in builds) +
          ("    ratio" if "other" in builds else ""))
    for k, case in enumerate(("open_paged", "open_paged + first reads")):
        med = {name: statistics.median(t[k] for t in times[name]) for name in builds}
        line = f"{case:<34}" + "".join(f"{med[name]:>10.4f}" for name in builds)
        if "other" in builds:
            line += f"{med['other'] / med['this']:>8.2f}x"
        print(line)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "paged-child":
        alone, read = paged_open_times(sys.argv[2], sys.argv[3], 3)
        print(alone, read)
        return
    if len(sys.argv) > 1 and sys.argv[1] == "paged":
        paged_main(sys.argv[2:])
        return
    single_n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    bulk_n = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    root = tempfile.mkdtemp(prefix="qv_durable_", dir=os.environ.get("BENCH_DIR"))
    try:
        single = make_pairs(single_n, seed=3)
        bulk = make_pairs(bulk_n)
        q_single = single_quorvel(root, single)
        s_single = single_sqlite(root, single)
        q_put, q_ckpt, q_open, q_paged = bulk_quorvel(root, bulk)
        s_put, s_ckpt, s_open = bulk_sqlite(root, bulk)
        q_replay, q_mem = replay_quorvel(root, bulk)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    print(f"durable documents (cores: {os.cpu_count()})")
    print("threads: quorvel 1 (one Python thread; a checkpoint writes its files on the calling "
          "thread), sqlite3 1")
    print("checked on both sides (the run stops otherwise): the document read back by key at "
          "each reopen is the one written; quorvel's reopens and replay hold every document "
          "(node_count)")
    print(f"{'case':<42}{'quorvel s':>12}{'sqlite3 s':>12}{'speed-up':>10}")
    rows = [
        (f"single puts, synced each ({single_n})", q_single, s_single),
        (f"bulk put ({bulk_n}, one sync)", q_put, s_put),
        (f"checkpoint after bulk ({bulk_n})", q_ckpt, s_ckpt),
        (f"reopen + first read ({bulk_n})", q_open, s_open),
        (f"paged reopen + first read ({bulk_n})", q_paged, s_open),
    ]
    for name, q, s in rows:
        print(f"{name:<42}{q:>12.4f}{s:>12.4f}{s / q:>10.2f}x")
    print(f"single puts per second: quorvel {single_n / q_single:.0f}, "
          f"sqlite3 {single_n / s_single:.0f}")
    print(f"{'reopen replaying the log':<42}{'replay s':>12}{'put_many s':>12}{'ratio':>10}")
    print(f"{f'({bulk_n}) vs in-memory put_many':<42}{q_replay:>12.4f}{q_mem:>12.4f}"
          f"{q_mem / q_replay:>10.2f}x")


if __name__ == "__main__":
    main()
