"""Statements through DB.execute beside sqlite3: DELETE, edge INSERT and the refresh of a
materialized view.

Same generated rows for both (documents of about 300 bytes, loaded untimed), one process run.
The same build's times swing up to twice from one run to the next on a loaded machine, so
every case is taken REPEATS times, each repeat on freshly loaded databases, the two sides
taking turns case by case (quorvel first in even repeats, sqlite3 first in odd ones). Prints
the median times and the median of the per-repeat speed-ups (sqlite3 time / quorvel time;
above 1 quorvel is faster), and each case's check read back untimed from both sides (rows
reported and rows left, edges held, a view's rows), stopping with an error when the two
differ in any repeat. sqlite3 runs every statement on one thread; so do ours, except REFRESH, whose
rows are written in parts on every core: it is timed at every core and at one thread
(QV_QUERY_THREADS=1), and its rows say which. The signature upkeep's put_many runs on the
calling thread.
Usage: python3 bench/statements.py [--refresh-only] [ROWS] [DURABLE_N] [PER_ROW_DELETES] [REPEATS]
(default: 100000 2000 2000 5). --refresh-only times the REFRESH case alone (and skips the
signature upkeep), for a profile or an A/B of that path without the other cases' load.

In memory (quorvel DB(), sqlite3 ":memory:"):
  - one DELETE of every row, in two states: where the table is every document of the
    database, so that both sides empty it at once rather than row by row (sqlite3 for any
    DELETE without WHERE, quorvel only in that state, where nothing is logged), and where the
    database holds one more document in another collection, so that quorvel removes the
    table's documents one by one as users with more than one collection meet it (sqlite3's
    other table is untouched and its DELETE is as fast as in the first state);
  - per-row statements in one transaction: an edge INSERT per row (sqlite3: one INSERT into
    an edges table per row), and DELETE by key of PER_ROW_DELETES rows, each of which takes
    its document's edges with it (sqlite3: the row's DELETE and two DELETEs of its edges, by
    source and by target, each through an index the edges table gets once the edge INSERTs
    are timed).
Directory: DURABLE_N DELETEs by key of documents without edges, each its own durable
statement (quorvel: one log sync per statement; sqlite3: WAL mode, synchronous=FULL,
autocommit); and REFRESH of a view of every row (sqlite3: DELETE plus INSERT … SELECT in one durable transaction).
Then the upkeep cost of the trigram signature index: put_many of every row into an empty
database, without and with CREATE INDEX ON users USING gist (bio) declared beforehand (ratio:
without / with). The declaration keeps the trigram signature index and, as every gist or gin
declaration on a table does, a GIN store on bio: the figure is the upkeep of both. A LIKE on
bio through each database must find the same rows. Taken REPEATS times too, the two in turns.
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
from bench_common import query_threads, timed, timed_pair

WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike "
         "november oscar papa quebec romeo sierra tango uniform victor whiskey xray").split()


def make_rows(n, seed=7):
    rnd = random.Random(seed)
    rows = []
    for i in range(n):
        key = f"u{i:07d}"
        body = {"_collection": "users", "_key": key, "name": f"User {i}",
                "age": rnd.randint(18, 90), "score": round(rnd.random() * 1000, 3),
                "tags": rnd.sample(WORDS, 4),
                "bio": " ".join(rnd.choice(WORDS) for _ in range(26))}
        rows.append((key, json.dumps(body, separators=(",", ":"))))
    return rows


def q_count(db, collection="users"):
    return json.loads(db.query(f"SELECT COUNT(*) AS n FROM {collection}")[0].payload)["n"]


def s_count(con, table="users"):
    return con.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]


def load_quorvel(db, rows):
    db.put_many([("users/" + k, v) for k, v in rows])


def load_sqlite(con, rows):
    con.execute("CREATE TABLE IF NOT EXISTS users (key TEXT PRIMARY KEY, body TEXT)")
    con.execute("CREATE TABLE IF NOT EXISTS edges (src TEXT, dst TEXT, type TEXT)")
    con.execute("BEGIN")
    con.executemany("INSERT INTO users VALUES (?, ?)", rows)
    con.execute("COMMIT")


def delete_all(rows, ours_first, other_collection):
    """One DELETE of every row of users: the database holds users alone, or one more
    document in another collection (checked to survive on both sides)."""
    db = DB()
    load_quorvel(db, rows)
    con = sqlite3.connect(":memory:", isolation_level=None)
    load_sqlite(con, rows)
    if other_collection:
        db.put("teams/red", '{"_collection":"teams","name":"red"}')
        con.execute("CREATE TABLE teams (key TEXT PRIMARY KEY, body TEXT)")
        con.execute("INSERT INTO teams VALUES ('red', '{}')")
    reported = {}

    def q_delete_all():
        reported["q"] = db.execute("DELETE FROM users")

    def s_delete_all():
        reported["s"] = con.execute("DELETE FROM users").rowcount

    q, s = timed_pair(q_delete_all, s_delete_all, ours_first)
    state = "one more document elsewhere" if other_collection else "the only collection"
    q_check, s_check = (reported["q"], q_count(db)), (reported["s"], s_count(con))
    if other_collection:
        q_check += (q_count(db, "teams"),)
        s_check += (s_count(con, "teams"),)
    return (f"memory: one DELETE of all rows, {state}", q, s, q_check, s_check)


def in_memory(rows, per_row_deletes, ours_first):
    results = [delete_all(rows, ours_first, False), delete_all(rows, ours_first, True)]

    db = DB()
    load_quorvel(db, rows)
    con = sqlite3.connect(":memory:", isolation_level=None)
    load_sqlite(con, rows)
    n = len(rows)

    def q_edges():
        db.execute("BEGIN")
        for i in range(n):
            db.execute(f"INSERT ('users/{rows[i][0]}')-[:follows]->('users/{rows[(i + 1) % n][0]}')")
        db.execute("COMMIT")

    def s_edges():
        con.execute("BEGIN")
        for i in range(n):
            con.execute("INSERT INTO edges VALUES (?, ?, 'follows')",
                        ("users/" + rows[i][0], "users/" + rows[(i + 1) % n][0]))
        con.execute("COMMIT")

    results.append((f"memory: {n} edge INSERTs in one transaction",)
                   + timed_pair(q_edges, s_edges, ours_first)
                   + (db.edge_count(), s_count(con, "edges")))

    keys = [k for k, _ in rows[:per_row_deletes]]
    # Removing a document removes its edges too: sqlite3 deletes them in the same
    # transaction, through an index on each end (made untimed, after the edge INSERTs).
    con.execute("CREATE INDEX edges_src ON edges (src)")
    con.execute("CREATE INDEX edges_dst ON edges (dst)")

    def q_deletes():
        db.execute("BEGIN")
        for k in keys:
            db.execute("DELETE FROM users WHERE _key = $1", [k])
        db.execute("COMMIT")

    def s_deletes():
        con.execute("BEGIN")
        for k in keys:
            con.execute("DELETE FROM users WHERE key = ?", (k,))
            slug = "users/" + k
            con.execute("DELETE FROM edges WHERE src = ?", (slug,))
            con.execute("DELETE FROM edges WHERE dst = ?", (slug,))
        con.execute("COMMIT")

    results.append((f"memory: {len(keys)} DELETEs by key, with edges, one transaction",)
                   + timed_pair(q_deletes, s_deletes, ours_first)
                   + ((q_count(db), db.edge_count()), (s_count(con), s_count(con, "edges"))))
    return results


def durable(rows, count, root, ours_first):
    db = DB(os.path.join(root, "q"))
    load_quorvel(db, rows)
    db.compact()
    con = sqlite3.connect(os.path.join(root, "s.db"), isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    load_sqlite(con, rows)
    keys = [k for k, _ in rows[:count]]

    def q():
        for k in keys:
            db.execute("DELETE FROM users WHERE _key = $1", [k])

    def s():
        for k in keys:
            con.execute("DELETE FROM users WHERE key = ?", (k,))

    result = ((f"directory: {count} durable DELETEs, one per statement",)
              + timed_pair(q, s, ours_first) + (q_count(db), s_count(con)))
    db.close()
    con.close()
    return [result]


def refresh(rows, root, ours_first):
    db = DB(os.path.join(root, "qv"))
    load_quorvel(db, rows)
    db.execute("CREATE MATERIALIZED VIEW board AS SELECT * FROM users")
    db.compact()
    con = sqlite3.connect(os.path.join(root, "sv.db"), isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    load_sqlite(con, rows)
    con.execute("CREATE TABLE board (key TEXT PRIMARY KEY, body TEXT)")
    con.execute("INSERT INTO board SELECT key, body FROM users")

    def s():
        con.execute("BEGIN")
        con.execute("DELETE FROM board")
        con.execute("INSERT INTO board SELECT key, body FROM users")
        con.execute("COMMIT")

    results = []
    # Our REFRESH writes the view's rows in parts on every core: timed so, and on one thread.
    for threads in (None, 1):
        count = []
        with query_threads(threads):
            q, s_time = timed_pair(lambda: count.append(db.execute("REFRESH VIEW board")), s,
                                   ours_first)
        where = "one thread" if threads else "every core"
        results.append((f"directory: REFRESH of a {len(rows)}-row view, {where}", q, s_time,
                        (count[0], q_count(db, "board")),
                        (s_count(con, "board"), s_count(con, "board"))))
    db.close()
    con.close()
    return results


LIKE_BIO = "SELECT * FROM users WHERE bio LIKE '%alpha bravo%'"


def signature_upkeep(rows, without_first):
    """put_many of every row without and with a signature index on users.bio, in the order
    asked, then the same LIKE on bio through both: (seconds without, seconds with, slugs each
    found)."""
    pairs = [("users/" + k, v) for k, v in rows]
    plain = DB()
    kept = DB()
    # Built over nothing, and kept from here, with the GIN store on bio the declaration adds.
    kept.execute("CREATE INDEX ON users USING gist (bio)")
    without, with_index = timed_pair(lambda: plain.put_many(pairs), lambda: kept.put_many(pairs),
                                     without_first)
    found = tuple(sorted(h.slug for h in db.query(LIKE_BIO)) for db in (plain, kept))
    return without, with_index, found


def main():
    args = sys.argv[1:]
    refresh_only = "--refresh-only" in args
    args = [a for a in args if a != "--refresh-only"]
    n = int(args[0]) if len(args) > 0 else 100000
    durable_n = int(args[1]) if len(args) > 1 else 2000
    per_row = int(args[2]) if len(args) > 2 else 2000
    repeats = int(args[3]) if len(args) > 3 else 5
    rows = make_rows(n)
    avg = sum(len(v) for _, v in rows) / len(rows)
    print(f"{n} rows of {avg:.0f} bytes on average; {os.cpu_count()} cores; "
          f"{repeats} repeats, medians")
    bench_common.print_threads("1 (REFRESH: as its rows say)", "sqlite3", 1)

    def one_repeat(ours_first):
        root = tempfile.mkdtemp(prefix="qv-bench-stmt-", dir=os.environ.get("TMPDIR"))
        try:
            if refresh_only:
                return refresh(rows, root, ours_first)
            return (in_memory(rows, per_row, ours_first)
                    + durable(rows, durable_n, root, ours_first)
                    + refresh(rows, root, ours_first))
        finally:
            shutil.rmtree(root, ignore_errors=True)

    bench_common.print_checked(bench_common.repeated(one_repeat, repeats), "case", 58, 4)
    if refresh_only:
        return
    runs = [signature_upkeep(rows, i % 2 == 0) for i in range(repeats)]
    without = statistics.median(r[0] for r in runs)
    with_index = statistics.median(r[1] for r in runs)
    ratio = statistics.median(r[0] / r[1] for r in runs)
    plain, kept = runs[0][2]
    print(f"put_many of {n} rows: {without:.4f} s without an index, {with_index:.4f} s with "
          f"gist (bio) declared on users, kept up to date (the signature index and a GIN store "
          f"on bio; ratio {ratio:.2f}); "
          f"bio LIKE '%alpha bravo%' finds {len(plain)} rows without it, {len(kept)} with it")
    if any(r[2] != (plain, plain) for r in runs):
        sys.exit("the LIKE through the signature index differs from the scan")


if __name__ == "__main__":
    main()
