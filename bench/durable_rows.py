"""The durable statement rows, repeated: each figure of statement_writes.py's and
statements.py's directory rows, run REPEATS times with the two sides taking turns, medians
printed.

A disk's sync time swings from one second to the next, and more so while other work builds
on the machine: one run of each side says little. Here each repeat builds a fresh directory
for both sides, times quorvel then sqlite3 figure by figure (or the other way round,
alternating, so that a slow second falls on both alike), and the median of each side and of
the per-repeat ratio (sqlite3 time / quorvel time; above 1 quorvel is faster) is printed.

Rows: N single-row INSERTs, each its own durable statement; N single-row INSERTs in one
durable transaction; N per-key UPDATEs, each its own durable statement; N keyed DELETEs,
each its own durable statement. sqlite3 runs in WAL mode with synchronous=FULL, autocommit,
its statements prepared (the module's statement cache), on the same rows.
Usage: python3 bench/durable_rows.py [N] [REPEATS]   (default: 1000 7; every row syncs N times
on each side, so the defaults keep a run near a minute and a half). One thread.
After each figure the row count (or the sum of the ages) is read untimed from both sides and
printed, and the script stops with an error when the two differ in any repeat.
"""
import os
import shutil
import sqlite3
import sys
import tempfile

from quorvel import DB

import bench_common
from statement_writes import make_rows, q_scalar, s_scalar

INSERT_Q = "INSERT INTO users (_key, name, age, bio) VALUES ($1, $2, $3, $4)"
INSERT_S = "INSERT OR REPLACE INTO users VALUES (?, ?, ?, ?)"
COUNT = "SELECT COUNT(*) AS n FROM users"
AGES = "SELECT SUM(age) AS s FROM users"


def one_repeat(root, rows, ours_first):
    """(name, quorvel seconds, sqlite3 seconds, quorvel check, sqlite3 check) for every row
    of one repeat."""
    db = DB(os.path.join(root, "q"))
    con = sqlite3.connect(os.path.join(root, "s.db"), isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute("CREATE TABLE users (_key TEXT PRIMARY KEY, name TEXT, age INTEGER, bio TEXT)")
    txn_rows = [(f"v{r[0][1:]}",) + r[1:] for r in rows]

    def q_single():
        for r in rows:
            db.execute(INSERT_Q, list(r))

    def s_single():
        for r in rows:
            con.execute(INSERT_S, r)

    def q_txn():
        db.execute("BEGIN")
        for r in txn_rows:
            db.execute(INSERT_Q, list(r))
        db.execute("COMMIT")

    def s_txn():
        con.execute("BEGIN")
        for r in txn_rows:
            con.execute(INSERT_S, r)
        con.execute("COMMIT")

    def q_update():
        for r in rows:
            db.execute("UPDATE users SET age = $1 WHERE _key = $2", [r[2] + 1, r[0]])

    def s_update():
        for r in rows:
            con.execute("UPDATE users SET age = ? WHERE _key = ?", (r[2] + 1, r[0]))

    def q_delete():
        for r in rows:
            db.execute("DELETE FROM users WHERE _key = $1", [r[0]])

    def s_delete():
        for r in rows:
            con.execute("DELETE FROM users WHERE _key = ?", (r[0],))

    figures = []
    for name, q, s, check in (("single-row INSERT", q_single, s_single, COUNT),
                              ("single-row INSERTs, one transaction", q_txn, s_txn, COUNT),
                              ("per-key UPDATE", q_update, s_update, AGES),
                              ("keyed DELETE", q_delete, s_delete, COUNT)):
        tq, ts = bench_common.timed_pair(q, s, ours_first)
        figures.append((name, tq, ts, q_scalar(db, check), s_scalar(con, check)))
    db.close()
    con.close()
    return figures


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    rows = make_rows(n)

    def repeat(ours_first):
        root = tempfile.mkdtemp(prefix="qv_bench_durable_rows_", dir=os.environ.get("TMPDIR"))
        try:
            return one_repeat(root, rows, ours_first)
        finally:
            shutil.rmtree(root, ignore_errors=True)

    figures = bench_common.repeated(repeat, repeats)
    print(f"cores: {os.cpu_count()}, {n} rows, {repeats} repeats, medians")
    bench_common.print_threads(1, "sqlite3", 1)
    bench_common.print_checked(figures, "durable row", 40, 3)


if __name__ == "__main__":
    main()
