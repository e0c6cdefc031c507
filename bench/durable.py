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
"""
import json
import os
import random
import shutil
import sqlite3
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


def main():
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
