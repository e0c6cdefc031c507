"""ALTER TABLE through DB.execute beside sqlite3, on a durable directory.

Same generated rows for both (documents of about 300 bytes, loaded untimed, then written out
by a checkpoint), one process run; prints the times and the speed-up (sqlite3 time / quorvel
time; above 1 quorvel is faster). Each statement is durable on its own: quorvel logs one
entry and syncs it; sqlite3 runs in WAL mode with synchronous=FULL, autocommit.

The cases, in order on the same table:
  - RENAME COLUMN bio TO about: quorvel rewrites every document holding the key; sqlite3
    changes only its schema;
  - DROP COLUMN score: both rewrite every row;
  - RENAME TO people: quorvel rewrites every document's "_collection"; sqlite3 changes only
    its schema;
  - ADD COLUMN: both change only the declaration, and each statement costs about one sync
    of the log on either side, a few hundred microseconds that swing from one sync to the
    next: one statement's time says little. ADD_COLUMNS statements (city TEXT, then c1 TEXT,
    c2 TEXT, ...) are taken in turns, quorvel first for the even ones and sqlite3 first for
    the odd ones, and the row prints the median of each side and of the per-statement
    speed-ups.
Both sides hold a sorted index on "age" throughout.
Usage: python3 bench/alter_table.py [ROWS] [ADD_COLUMNS] (default: 100000 31)
"""
import json
import os
import random
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

from quorvel import DB

WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike "
         "november oscar papa quebec romeo sierra tango uniform victor whiskey xray").split()

CASES = [
    ("RENAME COLUMN bio TO about", "ALTER TABLE users RENAME COLUMN bio TO about"),
    ("DROP COLUMN score", "ALTER TABLE users DROP COLUMN score"),
    ("RENAME TO people", "ALTER TABLE users RENAME TO people"),
]


def add_column_sql(i):
    return f"ALTER TABLE people ADD COLUMN {'city' if i == 0 else f'c{i}'} TEXT"


def make_rows(n, seed=7):
    rnd = random.Random(seed)
    rows = []
    for i in range(n):
        rows.append({"_key": f"u{i:07d}", "name": f"User {i}", "age": rnd.randint(18, 90),
                     "score": round(rnd.random() * 1000, 3),
                     "bio": " ".join(rnd.choice(WORDS) for _ in range(30))})
    return rows


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def load_quorvel(path, rows):
    db = DB(path)
    db.execute("CREATE TABLE users (name TEXT, age INTEGER, score REAL, bio TEXT)")
    db.put_many([("users/" + r["_key"], json.dumps(dict(r, _collection="users"),
                                                   separators=(",", ":"))) for r in rows])
    db.execute("CREATE INDEX ON users USING btree (age)")
    db.compact()
    return db


def load_sqlite(path, rows):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute("CREATE TABLE users (key TEXT PRIMARY KEY, name TEXT, age INTEGER, score REAL, "
                "bio TEXT)")
    con.execute("BEGIN")
    con.executemany("INSERT INTO users VALUES (?, ?, ?, ?, ?)",
                    [(r["_key"], r["name"], r["age"], r["score"], r["bio"]) for r in rows])
    con.execute("COMMIT")
    con.execute("CREATE INDEX users_age ON users (age)")
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    return con


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    adds = int(sys.argv[2]) if len(sys.argv) > 2 else 31
    rows = make_rows(n)
    print(f"{n} rows; {os.cpu_count()} cores; sqlite3 {sqlite3.sqlite_version}")
    root = tempfile.mkdtemp(prefix="qv-bench-alter-")
    try:
        db = load_quorvel(os.path.join(root, "q"), rows)
        con = load_sqlite(os.path.join(root, "s.db"), rows)
        results = []
        for name, sql in CASES:
            results.append((name, timed(lambda: db.execute(sql)), timed(lambda: con.execute(sql)),
                            None))
        pairs = []
        for i in range(adds):
            sql = add_column_sql(i)
            q_run, s_run = (lambda: db.execute(sql)), (lambda: con.execute(sql))
            if i % 2 == 0:
                tq = timed(q_run)
                ts = timed(s_run)
            else:
                ts = timed(s_run)
                tq = timed(q_run)
            pairs.append((tq, ts))
        results.append((f"ADD COLUMN, median of {adds}", statistics.median(p[0] for p in pairs),
                        statistics.median(p[1] for p in pairs),
                        statistics.median(p[1] / p[0] for p in pairs)))
        # Every added column is declared on both sides.
        added = [add_column_sql(i).split()[5] for i in range(adds)]
        assert set(added) <= {c[1] for c in con.execute("PRAGMA table_info(people)")}
        ddl = db.schema_ddl("people")
        assert all(f" {name} TEXT" in ddl for name in added), ddl
        # Both still answer alike through the index after the renames.
        assert len(db.query("SELECT * FROM people WHERE age = 18")) == \
            con.execute("SELECT COUNT(*) FROM people WHERE age = 18").fetchone()[0]
        db.close()
        con.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"{'case':<32} {'quorvel s':>10} {'sqlite3 s':>10} {'speed-up':>9}")
    for name, q, s, ratio in results:
        print(f"{name:<32} {q:>10.4f} {s:>10.4f} {s / q if ratio is None else ratio:>9.2f}")


if __name__ == "__main__":
    main()
