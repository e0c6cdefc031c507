"""Filters and ordered limits over JSON documents: quorvel beside sqlite3 and duckdb, on the
same generated documents in one run.

1,000,000 documents {"_collection": "docs", "id": i, "x": int, "y": float, "cat": text,
"name": text}. Cases: a point filter on x, a range of 0.1% of x, a two-field filter on x and y,
ORDER BY x LIMIT 10, and name LIKE '%12345%'; each without an index, then with indexes on x
and y (sorted indexes for us, expression indexes on json_extract for sqlite3; duckdb reads the
column each time) and, for us, a GIN trigram store on name (like_term) or the trigram
signature index (like_sig).
Every engine returns the matching documents' text. Then the runner's cases, whose rows are
built values: GROUP BY cat (100 values) and GROUP BY x (about 630,000) with COUNT, SUM and
AVG; COUNT, SUM and AVG over a 10% range of x (indexed: from the indexes); and two plain
fields of the documents with x < 100000. Prints the median milliseconds of each engine and
our speed-up over each peer (above 1: we are faster).

Until SQL SELECT lands our side runs the pipelines in the compiled driver bench/query_bench
(built with -DQV_BUILD_BENCH=ON), on the documents this script writes.

    python3 bench/query.py [--docs N] [--repeats N] [--driver PATH]
"""

import argparse
import json
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import bench_common

CASES = {
    "point": ("x = 424242", "x = 424242"),
    "range": ("x BETWEEN 500000 AND 500999", "x BETWEEN 500000 AND 500999"),
    "two_field": ("x > 990000 AND y < 100.0", "x > 990000 AND y < 100.0"),
    "order_limit": ("1 ORDER BY x LIMIT 10", "1 ORDER BY x LIMIT 10"),
    # A selective containment on text: about 50 of 1,000,000 names. sqlite3 runs it with
    # case_sensitive_like on, as our LIKE is; our indexed pass has a GIN store on name.
    "like_term": ("json_extract(doc, '$.name') LIKE '%12345%'", "doc->>'$.name' LIKE '%12345%'"),
    # The same pattern; our indexed pass answers it from the trigram signature index.
    "like_sig": ("json_extract(doc, '$.name') LIKE '%12345%'", "doc->>'$.name' LIKE '%12345%'"),
}

# The runner's cases as SQL over one JSON column, {x}, {y}, {cat} and {name} standing for
# the documents' members; "plan_" marks them in the driver's output.
PLAN_CASES = {
    "plan_group_low": "SELECT {cat}, COUNT(*), SUM({y}), AVG({x}) FROM t GROUP BY {cat}",
    "plan_group_high": "SELECT {x}, COUNT(*), SUM({y}), AVG({x}) FROM t GROUP BY {x}",
    "plan_agg_filter": "SELECT COUNT(*), SUM({y}), AVG({x}) FROM t WHERE {x} BETWEEN 500000 AND 599999",
    "plan_project": "SELECT {name}, {y} FROM t WHERE {x} < 100000",
}


def plan_sql(case, member):
    return PLAN_CASES[case].format(**{m: member(m) for m in ("x", "y", "cat", "name")})


def sqlite_member(name):
    return "json_extract(doc, '$.%s')" % name


def duck_member(name):
    kinds = {"x": "BIGINT", "y": "DOUBLE"}
    if name in kinds:
        return "CAST(doc->>'$.%s' AS %s)" % (name, kinds[name])
    return "doc->>'$.%s'" % name


def make_docs(n, seed=7):
    rng = random.Random(seed)
    for i in range(n):
        yield json.dumps({
            "_collection": "docs", "id": i, "x": 424242 if i == 0 else rng.randrange(1000000),
            "y": round(rng.random() * 1000.0, 3), "cat": "c%d" % (i % 100),
            "name": "name-%d" % rng.randrange(1 << 30),
        }, separators=(",", ":"))


def timed(fn, repeats):
    times, rows = [], 0
    for _ in range(repeats):
        t = time.perf_counter()
        rows = fn()
        times.append((time.perf_counter() - t) * 1000.0)
    return statistics.median(times), rows


def sqlite_where(cond):
    cond = cond.replace("x ", "json_extract(doc, '$.x') ").replace("y ", "json_extract(doc, '$.y') ")
    cond = cond.replace("ORDER BY x", "ORDER BY json_extract(doc, '$.x')")
    return cond


def duck_where(cond):
    cond = cond.replace("x ", "CAST(doc->>'$.x' AS BIGINT) ").replace("y ", "CAST(doc->>'$.y' AS DOUBLE) ")
    cond = cond.replace("ORDER BY x", "ORDER BY CAST(doc->>'$.x' AS BIGINT)")
    return cond


def run_sqlite(path, repeats):
    con = sqlite3.connect(":memory:")
    con.execute("PRAGMA case_sensitive_like = ON")
    con.execute("CREATE TABLE t(doc TEXT)")
    with open(path) as f:
        con.executemany("INSERT INTO t VALUES (?)", ((line.rstrip("\n"),) for line in f))
    out = {}
    for indexed in (False, True):
        if indexed:
            con.execute("CREATE INDEX ix ON t(json_extract(doc, '$.x'))")
            con.execute("CREATE INDEX iy ON t(json_extract(doc, '$.y'))")
            con.execute("ANALYZE")
        for name, (cond, _) in CASES.items():
            sql = "SELECT rowid, doc FROM t WHERE " + sqlite_where(cond)
            out[(name, indexed)] = timed(lambda: len(con.execute(sql).fetchall()), repeats)
        for name in PLAN_CASES:
            sql = plan_sql(name, sqlite_member)
            out[(name, indexed)] = timed(lambda: len(con.execute(sql).fetchall()), repeats)
    return out


def run_duckdb(path, repeats, threads):
    try:
        import duckdb
    except ImportError:
        return None
    con = duckdb.connect()
    if threads:
        con.execute("SET threads=%d" % threads)
    con.execute("CREATE TABLE t AS SELECT json AS doc FROM read_json_objects(?, format='newline_delimited')",
                [path])
    out = {}
    for name, (_, cond) in CASES.items():
        sql = "SELECT doc FROM t WHERE " + duck_where(cond)
        r = timed(lambda: len(con.execute(sql).fetchall()), repeats)
        out[(name, False)] = r
        out[(name, True)] = r
    for name in PLAN_CASES:
        sql = plan_sql(name, duck_member)
        r = timed(lambda: len(con.execute(sql).fetchall()), repeats)
        out[(name, False)] = r
        out[(name, True)] = r
    return out


def run_ours(driver, path, repeats):
    proc = subprocess.run([driver, path, str(repeats)], capture_output=True, text=True, check=True)
    out = {}
    for line in proc.stdout.splitlines():
        rec = json.loads(line)
        out[(rec["case"], rec["indexed"])] = (rec["ms"], rec["rows"])
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=1000000)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--driver")
    args = ap.parse_args()
    driver = bench_common.find_driver("query_bench", args.driver)
    if driver is None:
        sys.exit("bench/query_bench not found: build with -DQV_BUILD_BENCH=ON")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "docs.jsonl")
        with open(path, "w") as f:
            for line in make_docs(args.docs):
                f.write(line + "\n")
        ours = run_ours(driver, path, args.repeats)
        peers = {"sqlite3": run_sqlite(path, args.repeats)}
        duck = run_duckdb(path, args.repeats, 0)
        if duck is not None:
            peers["duckdb"] = duck
            peers["duckdb 1t"] = run_duckdb(path, args.repeats, 1)
    print("%d documents, %d cores; median ms of %d runs; ratio = peer ms / our ms"
          % (args.docs, os.cpu_count(), args.repeats))
    print("load: ours %.0f ms" % ours[("load", False)][0])
    head = "%-16s %-8s %10s" % ("case", "index", "ours")
    for p in peers:
        head += " %10s %8s" % (p, "ratio")
    print(head)
    for indexed in (False, True):
        for name in list(CASES) + list(PLAN_CASES):
            ms, rows = ours[(name, indexed)]
            line = "%-16s %-8s %10.2f" % (name, "yes" if indexed else "no", ms)
            for p, res in peers.items():
                pms, prows = res[(name, indexed)]
                flag = "" if prows == rows else " (rows %d vs %d)" % (prows, rows)
                line += " %10.2f %7.1fx%s" % (pms, pms / ms if ms > 0 else float("inf"), flag)
            print(line)


if __name__ == "__main__":
    main()
