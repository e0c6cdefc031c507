"""ALTER TABLE through DB.execute beside sqlite3, on a durable directory.

Same generated rows for both (documents of about 300 bytes, loaded untimed, then written out
by a checkpoint), one process run; prints the median times and speed-ups (sqlite3 time / quorvel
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
Both sides hold a sorted index on "age" throughout. sqlite3 runs on one thread; our rewrites
run in parts on every core: the three rewriting cases are timed at every core and, on fresh
databases, at one thread (QV_QUERY_THREADS=1). Each repeat loads both sides anew, the sides
taking turns (quorvel first in even repeats); the medians are printed. After each case a
check read untimed from both sides must agree (rows holding the renamed member and none the
old; rows left and none holding the dropped column; the renamed table's rows through the
index and none left under the old name; the added columns each side declares).
Usage: python3 bench/alter_table.py [ROWS] [ADD_COLUMNS] [REPEATS] (default: 100000 31 3)
"""
import json
import os
import random
import shutil
import sqlite3
import statistics
import sys
import tempfile

from quorvel import DB

import bench_common
from bench_common import query_threads, timed_pair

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


def q_count(db, sql):
    return json.loads(db.query(sql)[0].payload)["n"]


def s_count(con, sql):
    return con.execute(sql).fetchone()[0]


# What each case leaves, read untimed from both sides: the same numbers or the bench stops.
CHECKS = {
    "RENAME COLUMN bio TO about": (
        lambda db: (q_count(db, "SELECT COUNT(*) AS n FROM users WHERE about IS NOT NULL"),
                    q_count(db, "SELECT COUNT(*) AS n FROM users WHERE bio IS NOT NULL")),
        lambda con: (s_count(con, "SELECT COUNT(*) FROM users WHERE about IS NOT NULL"),
                     s_count(con, "SELECT COUNT(*) FROM pragma_table_info('users') "
                                  "WHERE name = 'bio'"))),
    "DROP COLUMN score": (
        lambda db: (q_count(db, "SELECT COUNT(*) AS n FROM users"),
                    q_count(db, "SELECT COUNT(*) AS n FROM users WHERE score IS NOT NULL")),
        lambda con: (s_count(con, "SELECT COUNT(*) FROM users"),
                     s_count(con, "SELECT COUNT(*) FROM pragma_table_info('users') "
                                  "WHERE name = 'score'"))),
    "RENAME TO people": (
        lambda db: (q_count(db, "SELECT COUNT(*) AS n FROM people WHERE age = 18"),
                    q_count(db, "SELECT COUNT(*) AS n FROM users")),
        lambda con: (s_count(con, "SELECT COUNT(*) FROM people WHERE age = 18"),
                     s_count(con, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'users'"))),
}


def rewrites(root, rows, ours_first, threads):
    """The three rewriting cases in order on freshly loaded databases, each side in turn."""
    tag = "one" if threads else "all"
    db = load_quorvel(os.path.join(root, f"q-{tag}"), rows)
    con = load_sqlite(os.path.join(root, f"s-{tag}.db"), rows)
    out = []
    where = "one thread" if threads else "every core"
    for name, sql in CASES:
        with query_threads(threads):
            q, s = timed_pair(lambda: db.execute(sql), lambda: con.execute(sql), ours_first)
        q_check, s_check = CHECKS[name]
        out.append((f"{name}, {where}", q, s, q_check(db), s_check(con)))
    return db, con, out


def add_columns(db, con, adds):
    """ADD COLUMN statements in turns; the row holds the median of each side, and its check
    is how many of the added columns each side declares."""
    pairs = []
    for i in range(adds):
        sql = add_column_sql(i)
        pairs.append(timed_pair(lambda: db.execute(sql), lambda: con.execute(sql), i % 2 == 0))
    added = [add_column_sql(i).split()[5] for i in range(adds)]
    declared = {c[1] for c in con.execute("PRAGMA table_info(people)")}
    ddl = db.schema_ddl("people")
    return (f"ADD COLUMN, median of {adds}", statistics.median(p[0] for p in pairs),
            statistics.median(p[1] for p in pairs),
            sum(f" {name} TEXT" in ddl for name in added),
            sum(name in declared for name in added))


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    adds = int(sys.argv[2]) if len(sys.argv) > 2 else 31
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    rows = make_rows(n)
    print(f"{n} rows; {os.cpu_count()} cores; sqlite3 {sqlite3.sqlite_version}; "
          f"{repeats} repeats, medians")
    bench_common.print_threads("as each row says (the rewrites run in parts on the cores "
                               "allowed)", "sqlite3", 1)

    def one_repeat(ours_first):
        root = tempfile.mkdtemp(prefix="qv-bench-alter-", dir=os.environ.get("TMPDIR"))
        try:
            out = []
            for threads in (None, 1):
                db, con, rows_out = rewrites(root, rows, ours_first, threads)
                out += rows_out
                if threads is None:
                    out.append(add_columns(db, con, adds))
                db.close()
                con.close()
            return out
        finally:
            shutil.rmtree(root, ignore_errors=True)

    bench_common.print_checked(bench_common.repeated(one_repeat, repeats), "case", 44, 4)


if __name__ == "__main__":
    main()
