"""Documents in memory: put one by one, put_many and get, beside sqlite3 in memory.

Same generated data for both engines, one process run; prints a table with ratios
(quorvel time / sqlite3 time below 1 means quorvel is faster; the speed-up column is the
inverse). Usage: python3 bench/documents.py [N ...] [--repeats R]   (default: 100000 1000000,
3 repeats)

The same build's times swing up to twice from one run to the next on a loaded machine, so each
size is taken R times, each repeat on fresh databases of both sides, the two sides taking
turns (quorvel first in even repeats, sqlite3 first in odd ones); the table gives each side's
median rate and the median of the per-repeat speed-ups.

What both sides do, on one thread from Python, in memory with no log: store each
document's JSON text (about 250 bytes) under its key, quorvel as a document (it also reads
the text to check it and to note its collection), sqlite3 as a row (slug primary key, body
text). put is one call per document (sqlite3: one INSERT, its own transaction); put_many one
call for all (sqlite3: executemany in one transaction), quorvel's with the texts checked
on pool threads ahead of the calling thread, and again on the calling thread alone ("put_many
1t", beside the same executemany times); get fetches one document's text by key, in random
order (sqlite3: a cached SELECT by primary key and fetchone).
"""
import json
import os
import random
import sqlite3
import statistics
import sys
import time

from quorvel import DB

WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike "
         "november oscar papa quebec romeo sierra tango uniform victor whiskey xray").split()
CITIES = ["Lisbon", "Oslo", "Quito", "Nairobi", "Hanoi", "Perth", "Lima", "Riga"]


def make_pairs(n, seed=7):
    rnd = random.Random(seed)
    pairs = []
    for i in range(n):
        key = f"users/u{i:07d}"
        body = {
            "_collection": "users",
            "name": f"User {i}",
            "email": f"user{i}@example.com",
            "age": rnd.randint(18, 90),
            "score": round(rnd.random() * 1000, 3),
            "city": rnd.choice(CITIES),
            "active": rnd.random() < 0.5,
            "tags": rnd.sample(WORDS, 3),
            "bio": " ".join(rnd.choice(WORDS) for _ in range(19)),
        }
        pairs.append((key, json.dumps(body, separators=(",", ":"))))
    return pairs


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def bench_quorvel(pairs, lookup):
    out = {}
    db = DB()
    put = db.put

    def one_by_one():
        for k, j in pairs:
            put(k, j)

    out["put"] = timed(one_by_one)
    db.close()

    # One thread: the batch's texts are checked by the calling thread itself.
    os.environ["QV_QUERY_THREADS"] = "1"
    try:
        db = DB()
        out["put_many 1t"] = timed(lambda: db.put_many(pairs))
        assert db.node_count() == len(pairs)
        db.close()
    finally:
        del os.environ["QV_QUERY_THREADS"]

    db = DB()
    out["put_many"] = timed(lambda: db.put_many(pairs))
    get = db.get

    def gets():
        for k in lookup:
            get(k)

    out["get"] = timed(gets)
    assert db.node_count() == len(pairs)
    assert json.loads(db.get(lookup[0]))["_collection"] == "users"
    db.close()
    return out


def bench_sqlite(pairs, lookup):
    out = {}
    schema = "CREATE TABLE docs (slug TEXT PRIMARY KEY, body TEXT)"
    conn = sqlite3.connect(":memory:", isolation_level=None)  # each INSERT its own transaction
    conn.execute(schema)
    cur = conn.cursor()
    ins = "INSERT INTO docs (slug, body) VALUES (?, ?)"

    def one_by_one():
        for k, j in pairs:
            cur.execute(ins, (k, j))

    out["put"] = timed(one_by_one)
    conn.close()

    conn = sqlite3.connect(":memory:", isolation_level=None)
    conn.execute(schema)

    def many():
        conn.execute("BEGIN")
        conn.executemany(ins, pairs)
        conn.execute("COMMIT")

    out["put_many"] = timed(many)
    cur = conn.cursor()
    sel = "SELECT body FROM docs WHERE slug = ?"

    def gets():
        for k in lookup:
            cur.execute(sel, (k,)).fetchone()

    out["get"] = timed(gets)
    assert conn.execute("SELECT count(*) FROM docs").fetchone()[0] == len(pairs)
    conn.close()
    return out


def main():
    args = sys.argv[1:]
    repeats = 3
    if "--repeats" in args:
        at = args.index("--repeats")
        repeats = int(args[at + 1])
        del args[at:at + 2]
    sizes = [int(a) for a in args] or [100_000, 1_000_000]
    print(f"documents in memory, quorvel vs sqlite3 {sqlite3.sqlite_version} "
          f"(cores: {os.cpu_count()}); medians of {repeats} repeats")
    print("threads: sqlite3 1; quorvel: put and get 1, put_many 1 + 2 (every call from one "
          "Python thread; a put_many of 4 MiB or more (1,024 documents or more) has its texts "
          "checked on up to 2 pool threads a few chunks ahead of the calling thread, which "
          "stores them in order, and one of 8 MiB or more its fresh pages faulted in on helper "
          "threads); "
          "'put_many 1t' is the same batch on the calling thread alone (QV_QUERY_THREADS=1) "
          "beside the same executemany; checked: each side holds every document after its "
          "load, and quorvel's get returns the stored text")
    print(f"{'N':>9} {'operation':<11} {'quorvel/s':>12} {'sqlite3/s':>12} {'speed-up':>9}")
    for n in sizes:
        pairs = make_pairs(n)
        lookup = [k for k, _ in pairs]
        random.Random(11).shuffle(lookup)
        avg = sum(len(j) for _, j in pairs) / n
        runs = []
        for r in range(repeats):
            if r % 2 == 0:
                q = bench_quorvel(pairs, lookup)
                s = bench_sqlite(pairs, lookup)
            else:
                s = bench_sqlite(pairs, lookup)
                q = bench_quorvel(pairs, lookup)
            runs.append((q, s))
        for op in ("put", "put_many", "put_many 1t", "get"):
            peer = "put_many" if op == "put_many 1t" else op
            tq = statistics.median(q[op] for q, _ in runs)
            ts = statistics.median(s[peer] for _, s in runs)
            up = statistics.median(s[peer] / q[op] for q, s in runs)
            print(f"{n:>9} {op:<11} {n / tq:>12,.0f} {n / ts:>12,.0f} {up:>8.2f}x")
        print(f"{'':>9} (average document: {avg:.0f} bytes)")


if __name__ == "__main__":
    main()
