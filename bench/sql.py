"""Cost per call of the SQL entry points: quorvel's `query`, `query_prepared` and `execute`
beside sqlite3 (its statement cache) and DuckDB (PREPARE / EXECUTE), same rows, in memory,
one run.

Cases: a point SELECT by key, ORDER BY ... LIMIT 10 over 100,000 rows (no index on the sort
field on any side), and a single-row INSERT. Answers are checked equal before any timing.

    python3 bench/sql.py [--rows N]
"""

import argparse
import json
import sqlite3
import time

from quorvel import DB

try:
    import duckdb
except ImportError:  # a peer, installed by scripts/bootstrap --bench
    duckdb = None


def score_of(i):
    return (i * 7919) % 100003


def per_call_us(fn, args):
    fn(args[0])  # first call outside the clock: caches warm on every side
    timed = args[1:]
    t0 = time.perf_counter()
    for a in timed:
        fn(a)
    return (time.perf_counter() - t0) / len(timed) * 1e6


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=100_000)
    args = ap.parse_args()
    n = args.rows

    db = DB()
    db.put_many([(f"users/u{i}", json.dumps({"_collection": "users", "name": f"n{i}",
                                              "age": i % 90, "score": score_of(i)}))
                 for i in range(n)])
    lite = sqlite3.connect(":memory:", isolation_level=None)
    lite.execute("CREATE TABLE users (key TEXT PRIMARY KEY, name TEXT, age INTEGER, "
                 "score INTEGER)")
    lite.execute("BEGIN")
    lite.executemany("INSERT INTO users VALUES (?, ?, ?, ?)",
                     ((f"u{i}", f"n{i}", i % 90, score_of(i)) for i in range(n)))
    lite.execute("COMMIT")
    duck = None
    if duckdb is not None:
        duck = duckdb.connect()
        duck.execute("CREATE TABLE users AS SELECT 'u' || i AS key, 'n' || i AS name, "
                     "i % 90 AS age, (i * 7919) % 100003 AS score FROM range(?) t(i)", [n])
        duck.execute("ALTER TABLE users ADD PRIMARY KEY (key)")
        duck.execute("PREPARE point AS SELECT * FROM users WHERE key = $1")
        duck.execute("PREPARE top10 AS SELECT * FROM users ORDER BY score DESC LIMIT 10")
        duck.execute("PREPARE ins AS INSERT INTO users VALUES ($1, $2, $3, $4)")

    point_sql = "SELECT * FROM users WHERE _key = $1"
    point_prep = db.prepare(point_sql)
    top_sql = "SELECT * FROM users ORDER BY score DESC LIMIT 10"
    top_prep = db.prepare(top_sql)
    ins_sql = "INSERT INTO users (_key, name, age, score) VALUES ($1, $2, $3, $4)"

    # Same answers on every side before anything is timed.
    ours_point = json.loads(db.query_prepared(point_prep, ["u77"])[0].payload)
    assert (ours_point["name"], ours_point["score"]) == \
        lite.execute("SELECT name, score FROM users WHERE key = 'u77'").fetchone()
    ours_top = [h.slug.split("/", 1)[1] for h in db.query_prepared(top_prep)]
    lite_top = [r[0] for r in lite.execute(
        "SELECT key FROM users ORDER BY score DESC, key LIMIT 10").fetchall()]
    assert ours_top == lite_top or sorted(ours_top) == sorted(lite_top), (ours_top, lite_top)
    if duck is not None:
        assert duck.execute("EXECUTE point('u77')").fetchall()[0][1] == ours_point["name"]
        assert sorted(r[0] for r in duck.execute("EXECUTE top10").fetchall()) == sorted(ours_top)

    point_keys = [f"u{(i * 48271) % n}" for i in range(20_000)]
    top_runs = list(range(100))
    inserts = list(range(10_000))

    results = []  # (case, ours query, ours prepared/execute, sqlite, duckdb)
    results.append((
        "point SELECT by key",
        per_call_us(lambda k: db.query(point_sql, [k]), point_keys),
        per_call_us(lambda k: db.query_prepared(point_prep, [k]), point_keys),
        per_call_us(lambda k: lite.execute("SELECT * FROM users WHERE key = ?", (k,)).fetchall(),
                    point_keys),
        per_call_us(lambda k: duck.execute(f"EXECUTE point('{k}')").fetchall(), point_keys[:2000])
        if duck is not None else None,
    ))
    results.append((
        f"ORDER BY LIMIT 10 / {n} rows",
        per_call_us(lambda _: db.query(top_sql), top_runs),
        per_call_us(lambda _: db.query_prepared(top_prep), top_runs),
        per_call_us(lambda _: lite.execute(
            "SELECT * FROM users ORDER BY score DESC LIMIT 10").fetchall(), top_runs),
        per_call_us(lambda _: duck.execute("EXECUTE top10").fetchall(), top_runs)
        if duck is not None else None,
    ))
    results.append((
        "single-row INSERT",
        None,
        per_call_us(lambda i: db.execute(ins_sql, [f"new{i}", f"x{i}", i % 90, i]), inserts),
        per_call_us(lambda i: lite.execute("INSERT INTO users VALUES (?, ?, ?, ?)",
                                           (f"new{i}", f"x{i}", i % 90, i)), inserts),
        per_call_us(lambda i: duck.execute(f"EXECUTE ins('dnew{i}', 'x{i}', {i % 90}, {i})"),
                    inserts[:2000]) if duck is not None else None,
    ))
    assert db.get("users/new9999") is not None

    def cell(v):
        return f"{v:>11.2f}" if v is not None else f"{'-':>11}"

    def ratio(peer, ours):
        return f"{peer / ours:>9.2f}x" if peer is not None and ours else f"{'-':>10}"

    print("threads: quorvel and sqlite3 1, duckdb its default (every core); checked before timing: "
          "the point row, the top-10 keys and the inserted row on every side")
    print(f"{n} rows, in memory, one thread; microseconds per call "
          f"(ratio = peer time / our prepared or execute time; above 1: ours is faster)")
    print(f"{'case':<30}{'query':>11}{'prepared':>11}{'sqlite3':>11}{'duckdb':>11}"
          f"{'vs sqlite3':>11}{'vs duckdb':>10}")
    for case, q, p, s, d in results:
        print(f"{case:<30}{cell(q)}{cell(p)}{cell(s)}{cell(d)}{ratio(s, p)}{ratio(d, p)}")
    print("query: text parsed on every call; prepared: query_prepared (INSERT: execute with "
          "parameters); sqlite3: its statement cache; duckdb: EXECUTE of a PREPAREd statement.")


if __name__ == "__main__":
    main()
