"""INSERT and UPDATE statements through DB.execute, beside sqlite3 on the same rows.

In memory (sqlite3 ":memory:"): single-row INSERTs (one parameterised text) inside one
transaction, multi-row INSERTs of 1000 rows each inside one transaction, UPDATEs over every
row (one that shortens every row's text, one that lengthens it again within the bytes it held
before, one that lengthens it past them), and per-key UPDATEs of 2000 rows spread over a table
just loaded with every row, each its own statement. The first three are timed twice on our side: into a collection no statement
declared, and into a table declared by CREATE TABLE users (name TEXT, age INTEGER, bio TEXT),
whose rows are checked and coerced against its columns (sqlite3 always has its table).
In a directory (sqlite3 in WAL mode with synchronous=FULL): single-row INSERTs and per-key
UPDATEs, each its own durable statement, and as many single-row INSERTs in one durable
transaction.
Threads: sqlite3 runs every statement on one thread. Our statements run on the calling
thread, except the UPDATE over every row, whose rewrite runs in parts on every core: the first
is timed at every core, the two that lengthen the texts at one thread (QV_QUERY_THREADS=1),
and each row's name says which.
The same build's times swing up to twice from one run to the next on a loaded machine, so
every figure is taken REPEATS times, each repeat on fresh databases (a new one in memory, a
new directory), the two sides taking turns figure by figure (quorvel first in even repeats,
sqlite3 first in odd ones). Prints the median times and the median of the per-repeat
speed-ups (sqlite3 time / quorvel time; above 1 quorvel is faster).
Usage: python3 bench/statement_writes.py [MEM_N] [DURABLE_N] [REPEATS]
(default: 100000 2000 5). Both sides run the same statements on the same rows; after each
figure a check read untimed from both sides (the row count, the rows the UPDATE reported and
the rows it changed, the sum of the ages) is printed, and the script stops with an error when
the two differ in any repeat. Last, for each figure taken on both a declared table and an
undeclared collection, the ratio of the two medians: what the declared table's column checks
cost.
"""
import json
import os
import random
import shutil
import sqlite3
import sys
import tempfile

from quorvel import DB

import bench_common
from bench_common import query_threads, timed_pair

WORDS = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima".split()


def make_rows(n, seed=7):
    rnd = random.Random(seed)
    return [(f"u{i:07d}", f"User {i}", rnd.randint(18, 90), " ".join(rnd.sample(WORDS, 4)))
            for i in range(n)]


def q_scalar(db, sql):
    """The one value of a one-row, one-column SELECT through DB.query."""
    return next(iter(json.loads(db.query(sql)[0].payload).values()))


def s_scalar(con, sql):
    return con.execute(sql).fetchone()[0]


def counts(db, con):
    sql = "SELECT COUNT(*) AS n FROM users"
    return q_scalar(db, sql), s_scalar(con, sql)


def q_literal(row):
    key, name, age, bio = row
    return f"('{key}', '{name}', {age}, '{bio}')"


def one_transaction(db, con, rows):
    """Single-row INSERTs of the rows in one transaction: (quorvel's run, sqlite3's run)."""
    def q():
        db.execute("BEGIN")
        for r in rows:
            db.execute("INSERT INTO users (_key, name, age, bio) VALUES ($1, $2, $3, $4)", list(r))
        db.execute("COMMIT")

    def s():
        con.execute("BEGIN")
        for r in rows:
            con.execute("INSERT OR REPLACE INTO users VALUES (?, ?, ?, ?)", r)
        con.execute("COMMIT")

    return q, s


def new_sides(declared):
    db = DB()
    if declared:
        db.execute("CREATE TABLE users (name TEXT, age INTEGER, bio TEXT)")
    con = sqlite3.connect(":memory:", isolation_level=None)
    con.execute("CREATE TABLE users (_key TEXT PRIMARY KEY, name TEXT, age INTEGER, bio TEXT)")
    return db, con


def bulk_figures(rows, ours_first, declared):
    """Single-row INSERTs, multi-row INSERTs and one UPDATE over every row (at every core and
    at one thread), into a declared table or an undeclared collection."""
    out = []
    into = "declared table" if declared else "undeclared collection"
    db, con = new_sides(declared)

    q_single, s_single = one_transaction(db, con, rows)
    out.append((f"single-row INSERT, one txn, {into}",)
               + timed_pair(q_single, s_single, ours_first) + counts(db, con))

    chunks = [rows[i:i + 1000] for i in range(0, len(rows), 1000)]
    q_texts = ["INSERT INTO users (_key, name, age, bio) VALUES " + ", ".join(map(q_literal, c))
               for c in chunks]
    s_texts = ["INSERT OR REPLACE INTO users VALUES " + ", ".join(map(q_literal, c))
               for c in chunks]

    def q_multi():
        db.execute("BEGIN")
        for t in q_texts:
            db.execute(t)
        db.execute("COMMIT")

    def s_multi():
        con.execute("BEGIN")
        for t in s_texts:
            con.execute(t)
        con.execute("COMMIT")

    out.append((f"multi-row INSERT (1000 rows), one txn, {into}",)
               + timed_pair(q_multi, s_multi, ours_first) + counts(db, con))
    # Each UPDATE writes a value the rows do not hold yet, so both timings change every row.
    # The first shrinks every text; the second grows each back within the bytes it held
    # before; the third grows each past them, so that every text moves to new bytes.
    longer = "changed again, and now longer than any text these rows held before"
    for threads, value in ((None, "changed"), (1, "changed again"), (1, longer)):
        reported = {}

        def q_update():
            reported["q"] = db.execute(f"UPDATE users SET bio = '{value}'")

        def s_update():
            reported["s"] = con.execute(f"UPDATE users SET bio = '{value}'").rowcount

        with query_threads(threads):
            q, s = timed_pair(q_update, s_update, ours_first)
        changed = f"SELECT COUNT(*) AS n FROM users WHERE bio = '{value}'"
        where = "one thread" if threads else "every core"
        if value == longer:
            where += ", texts moved"
        out.append((f"one UPDATE of {len(rows)} rows, {into}, {where}", q, s,
                    (reported["q"], q_scalar(db, changed)),
                    (reported["s"], s_scalar(con, changed))))
    db.close()
    con.close()
    return out


def memory_figures(rows, ours_first):
    out = bulk_figures(rows, ours_first, False) + bulk_figures(rows, ours_first, True)
    # One row at a time on a table just loaded (untimed, by the single-row INSERTs): each
    # UPDATE its own statement.
    db = DB()
    con = sqlite3.connect(":memory:", isolation_level=None)
    con.execute("CREATE TABLE users (_key TEXT PRIMARY KEY, name TEXT, age INTEGER, bio TEXT)")
    for load in one_transaction(db, con, rows):
        load()
    some = rows[::max(1, len(rows) // 2000)]
    ages = "SELECT SUM(age) AS s FROM users"
    out.append((f"{len(some)} per-key UPDATEs of {len(rows)} rows",)
               + timed_pair(lambda: [db.execute("UPDATE users SET age = $1 WHERE _key = $2",
                                                [r[2] + 1, r[0]]) for r in some],
                            lambda: [con.execute("UPDATE users SET age = ? WHERE _key = ?",
                                                 (r[2] + 1, r[0])) for r in some], ours_first)
               + (q_scalar(db, ages), s_scalar(con, ages)))
    db.close()
    con.close()
    return out


def durable_figures(root, rows, ours_first):
    db = DB(os.path.join(root, "q"))
    con = sqlite3.connect(os.path.join(root, "s.db"), isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute("CREATE TABLE users (_key TEXT PRIMARY KEY, name TEXT, age INTEGER, bio TEXT)")
    out = [("durable single-row INSERT",)
           + timed_pair(lambda: [db.execute("INSERT INTO users (_key, name, age, bio) "
                                            "VALUES ($1, $2, $3, $4)", list(r)) for r in rows],
                        lambda: [con.execute("INSERT OR REPLACE INTO users VALUES (?, ?, ?, ?)", r)
                                 for r in rows], ours_first) + counts(db, con)]
    q_txn, s_txn = one_transaction(db, con, [(f"v{r[0][1:]}",) + r[1:] for r in rows])
    out.append(("durable single-row INSERTs, one transaction",)
               + timed_pair(q_txn, s_txn, ours_first) + counts(db, con))
    out.append(("durable per-key UPDATE",)
               + timed_pair(lambda: [db.execute("UPDATE users SET age = $1 WHERE _key = $2",
                                                [r[2] + 1, r[0]]) for r in rows],
                            lambda: [con.execute("UPDATE users SET age = ? WHERE _key = ?",
                                                 (r[2] + 1, r[0])) for r in rows], ours_first)
               + (q_scalar(db, "SELECT SUM(age) AS s FROM users"),
                  s_scalar(con, "SELECT SUM(age) AS s FROM users")))
    db.close()
    con.close()
    return out


def main():
    mem_n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    dur_n = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    mem_rows = make_rows(mem_n)
    dur_rows = make_rows(dur_n)

    def one_repeat(ours_first):
        root = tempfile.mkdtemp(prefix="qv_bench_stmt_", dir=os.environ.get("TMPDIR"))
        try:
            return (memory_figures(mem_rows, ours_first)
                    + durable_figures(root, dur_rows, ours_first))
        finally:
            shutil.rmtree(root, ignore_errors=True)

    figures = bench_common.repeated(one_repeat, repeats)
    print(f"cores: {os.cpu_count()}; {repeats} repeats, medians")
    bench_common.print_threads("1 (the UPDATE of every row: as its row says)", "sqlite3", 1)
    bench_common.print_checked(figures, "figure", 76, 3)
    print_declared_cost(figures)


def print_declared_cost(figures):
    """What a declared table's checks and coercion add: for each figure taken on both, the
    declared table's median time over the undeclared collection's (1.00: no cost)."""
    times = {name: q for name, q, *_ in figures}
    print(f"\n{'declared table / undeclared collection':<76} {'ratio':>10}")
    for name, q in times.items():
        if "undeclared collection" in name:
            twin = name.replace("undeclared collection", "declared table")
            if twin in times:
                print(f"{twin.replace(', declared table', ''):<76} {times[twin] / q:>10.2f}")


if __name__ == "__main__":
    main()
