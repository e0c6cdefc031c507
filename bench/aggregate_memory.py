"""What aggregates, groups and DISTINCT hold while they run: the peak memory a query adds to
its process, at N and at 4N documents, for ours beside sqlite3 on the same rows.

N documents {"_collection": "c", "_key": i, "g": i % 10, "u": i, "x": (i % 1000) / 4,
"s": "s" + i % 5} (sqlite3: the same JSON texts in a table c(doc), read with json_extract).
Cases: whole-set aggregates, groups of few keys, COUNT(DISTINCT) and DISTINCT of few values,
counts under ORDER BY, a graph select over a pattern of one node grouped, counted distinct,
DISTINCT and DISTINCT under ORDER BY, and join aggregates: the large item first beside one
node, a count under conditions on both items, the large item last behind three documents
(each engine in its own dialect; sqlite3 answers the graph cases with the same SQL over the
table, the join as a product with a one-row table, and the count under conditions as the
product of two counts), DISTINCT, groups and distinct counts of as many values as documents,
and, with each document linked to the next, DISTINCT over a hop under ORDER BY, a UNION of
two selects and a sum after a WITH stage (sqlite3: an edge table joined to a table of the
documents' members keyed by their number), and a join whose large item is last behind one
document. A road that folds as it reads holds about the same at 4N as at N; one
that holds a row per document holds about four times as much.

Each (engine, size, case) runs in a child process of its own: it loads the documents, runs
the case once over a few documents and once over all of them, so that thread pools and
what a first scan keeps for the next are in place, returns freed memory (malloc_trim), then
notes its resident size, runs the case and reads its peak resident size (VmHWM, reset
before the run through /proc/self/clear_refs). Printed: the peak minus the size before the
run in MiB at N and at 4N, the growth from N to 4N, and the milliseconds of the run at 4N.
Threads: ours scans as it does by default (on every core past a size), sqlite3 on one
thread; the figures that compare across engines are the memory ones, the times are shown
beside them as they come, not as a like-for-like speed ratio.
A durable database maps its files, so only the in-memory databases are measured here. The
answers of the two engines are checked equal (row count and first row's values).

    python3 bench/aggregate_memory.py [--docs N] [--cases a,b]
"""
import argparse
import json
import os
import subprocess
import sys

# name -> (ours, sqlite3); {c} is the collection or table.
CASES = {
    "sum_avg_min_max": ("SELECT SUM(x) AS s, AVG(x) AS a, MIN(x) AS lo, MAX(x) AS hi FROM {c}",
                        "SELECT SUM(x), AVG(x), MIN(x), MAX(x) FROM {c}"),
    "group_few": ("SELECT g, COUNT(*) AS n, SUM(x) AS s FROM {c} GROUP BY g",
                  "SELECT g, COUNT(*), SUM(x) FROM {c} GROUP BY g"),
    "countd_low": ("SELECT COUNT(DISTINCT s) AS d FROM {c}",
                   "SELECT COUNT(DISTINCT s) FROM {c}"),
    "distinct_low": ("SELECT DISTINCT s FROM {c}", "SELECT DISTINCT s FROM {c}"),
    "distinct_two": ("SELECT DISTINCT g, s FROM {c} WHERE x > 1",
                     "SELECT DISTINCT g, s FROM {c} WHERE x > 1"),
    "count_sorted": ("SELECT COUNT(*) AS n, COUNT(DISTINCT s) AS d FROM {c} ORDER BY s, x LIMIT 3",
                     "SELECT COUNT(*), COUNT(DISTINCT s) FROM {c}"),
    "match_group": ("SELECT a.g AS g, COUNT(*) AS n, SUM(a.x) AS s FROM MATCH (a:{c}) "
                    "GROUP BY a.g",
                    "SELECT g, COUNT(*), SUM(x) FROM {c} GROUP BY g"),
    "match_countd": ("SELECT COUNT(DISTINCT a.s) AS d FROM MATCH (a:{c})",
                     "SELECT COUNT(DISTINCT s) FROM {c}"),
    "match_distinct": ("SELECT DISTINCT a.s AS s FROM MATCH (a:{c})",
                       "SELECT DISTINCT s FROM {c}"),
    "match_distinct_sorted": ("SELECT DISTINCT a.s AS s FROM MATCH (a:{c}) ORDER BY s DESC",
                              "SELECT DISTINCT s FROM {c} ORDER BY s DESC"),
    "join_sum": ("SELECT COUNT(*) AS n, SUM(b.x) AS s FROM {c} AS b, MATCH ('{c}/1')",
                 "SELECT COUNT(*), SUM(x) FROM {c}, one"),
    "join_count_where": ("SELECT COUNT(*) AS n FROM {c} AS a, {c} AS b WHERE a.g = 3 AND b.x = 1",
                         "SELECT (SELECT COUNT(*) FROM {c} WHERE g = 3) * "
                         "(SELECT COUNT(*) FROM {c} WHERE x = 1)"),
    "join_last": ("SELECT COUNT(*) AS n, MAX(b.x) AS hi, SUM(a.x) AS s FROM w AS a, {c} AS b "
                  "WHERE a.x = 0.25",
                  "SELECT COUNT(*), MAX(b.x), SUM(a.x) FROM w AS a, {c} AS b WHERE a.x = 0.25"),
    "join_last_one": ("SELECT SUM(b.x) AS s, AVG(b.g) AS m, MAX(a.x) AS hi FROM w AS a, {c} AS b "
                      "WHERE a._key = '1'",
                      "SELECT SUM(b.x), AVG(b.g), MAX(a.x) FROM w AS a, {c} AS b WHERE a.k = '1'"),
    # Many distinct values: what is held grows with the documents on every engine; ours
    # counts it against the query's memory budget.
    "distinct_many": ("SELECT DISTINCT u FROM {c}", "SELECT DISTINCT u FROM {c}"),
    "group_many": ("SELECT u, COUNT(*) AS n FROM {c} GROUP BY u",
                   "SELECT u, COUNT(*) FROM {c} GROUP BY u"),
    "countd_many": ("SELECT COUNT(DISTINCT u) AS d FROM {c}", "SELECT COUNT(DISTINCT u) FROM {c}"),
    # Over a hop, each document linked to the next (sqlite3: an edge table joined to the
    # documents' members by their number).
    "hop_distinct_sorted": ("SELECT DISTINCT b.s AS s FROM MATCH (a:{c})-[:e]->(b) ORDER BY b.s",
                            "SELECT DISTINCT b.s FROM {c}_e AS e JOIN {c}_n AS b ON b.u = e.dst "
                            "ORDER BY b.s"),
    "union": ("SELECT a.s AS s FROM MATCH (a:{c}) UNION SELECT a.g AS s FROM MATCH (a:{c}) "
              "WHERE a.x > 1 ORDER BY s",
              "SELECT s FROM {c} UNION SELECT g FROM {c} WHERE x > 1 ORDER BY 1"),
    "with_hop_sum": ("SELECT SUM(b.x) AS s, COUNT(*) AS n FROM MATCH (a:{c}) WITH a "
                     "MATCH (a)-[:e]->(b)",
                     "SELECT SUM(b.x), COUNT(*) FROM {c}_e AS e JOIN {c}_n AS b ON b.u = e.dst"),
}

CHILD = r'''
import json, sys, time
engine, n, ours_sql, peer_sql = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) / 1024.0

def docs(coll, count):
    for i in range(count):
        yield json.dumps({"_collection": coll, "_key": str(i), "g": i % 10, "u": i,
                          "x": (i % 1000) / 4, "s": "s%d" % (i % 5)}, separators=(",", ":"))

edges = "-[:e]->" in ours_sql
if engine == "ours":
    from quorvel import DB
    db = DB()
    for coll, count in (("c", n), ("w", 3000)):
        batch = []
        for i, text in enumerate(docs(coll, count)):
            batch.append(("%s/%d" % (coll, i), text))
            if len(batch) == 50000:
                db.put_many(batch)
                batch = []
        if batch:
            db.put_many(batch)
        for start in range(0, count, 50000) if edges else ():
            db.link_many([("%s/%d" % (coll, i), "%s/%d" % (coll, (i + 1) % count), "e")
                          for i in range(start, min(count, start + 50000))])
    run = lambda c: [json.loads(h.payload) for h in db.query(ours_sql.format(c=c))]
    values = lambda rows: [list(r.values()) for r in rows]
else:
    import sqlite3
    con = sqlite3.connect(":memory:")
    for table, count in (("c", n), ("w", 3000)):
        con.execute("CREATE TABLE %s_docs(doc TEXT)" % table)
        con.executemany("INSERT INTO %s_docs VALUES (?)" % table, ((t,) for t in docs(table, count)))
        con.execute("CREATE VIEW %s AS SELECT json_extract(doc, '$.g') AS g, "
                    "json_extract(doc, '$.x') AS x, json_extract(doc, '$.s') AS s, "
                    "json_extract(doc, '$.u') AS u, json_extract(doc, '$._key') AS k FROM %s_docs"
                    % (table, table))
        if edges:
            con.execute("CREATE TABLE %s_n(u INTEGER PRIMARY KEY, g, x, s)" % table)
            con.execute("INSERT INTO %s_n SELECT u, g, x, s FROM %s" % (table, table))
            con.execute("CREATE TABLE %s_e(src INTEGER, dst INTEGER)" % table)
            con.executemany("INSERT INTO %s_e VALUES (?, ?)" % table,
                            ((i, (i + 1) % count) for i in range(count)))
    con.execute("CREATE TABLE one(k)")
    con.execute("INSERT INTO one VALUES (1)")
    run = lambda c: con.execute(peer_sql.format(c=c)).fetchall()
    values = lambda rows: [list(r) for r in rows]
run("w")
# Once over the documents themselves too: what a first scan keeps for the next (the member
# list's payload locations) is not the query's to hold. What it freed goes back first.
run("c")
import ctypes
ctypes.CDLL("libc.so.6").malloc_trim(0)
before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
t = time.perf_counter()
rows = run("c")
ms = (time.perf_counter() - t) * 1000.0
first = values(rows[:1])
# The first row's values as texts in order, so that the engines' column orders compare.
print(json.dumps({"mib": status("VmHWM") - before, "ms": ms, "rows": len(rows),
                  "first": [sorted(repr(float(v)) if isinstance(v, (int, float)) else v
                                   for v in r) for r in first]}))
'''


def measure(engine, n, case):
    ours, peer = CASES[case]
    proc = subprocess.run([sys.executable, "-c", CHILD, engine, str(n), ours, peer],
                          capture_output=True, text=True, timeout=1200,
                          env=dict(os.environ, MALLOC_ARENA_MAX="2"))
    if proc.returncode != 0:
        return {"error": (proc.stderr.strip().splitlines() or ["?"])[-1][:80]}
    return json.loads(proc.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=200000)
    ap.add_argument("--cases", default="", help="comma-separated case names (default: all)")
    args = ap.parse_args()
    n = args.docs
    print("%d and %d documents, %d cores; MiB = peak resident size added by the query; "
          "growth = MiB at 4N / MiB at N" % (n, 4 * n, os.cpu_count()))
    print("threads: ours its default (every core on large collections), sqlite3 1; "
          "times are not a like-for-like speed ratio")
    print("%-16s %9s %9s %7s %9s   %9s %9s %7s %9s  check" % (
        "case", "ours N", "ours 4N", "growth", "ours ms", "sq N", "sq 4N", "growth", "sq ms"))
    for case in args.cases.split(",") if args.cases else CASES:
        got = {(e, k): measure(e, k, case) for e in ("ours", "sqlite3") for k in (n, 4 * n)}
        line = "%-16s" % case
        for e in ("ours", "sqlite3"):
            small, large = got[(e, n)], got[(e, 4 * n)]
            if "error" in small or "error" in large:
                line += " %40s" % (small.get("error") or large.get("error"))[:40]
                continue
            growth = large["mib"] / small["mib"] if small["mib"] > 0.5 else float("nan")
            line += " %9.1f %9.1f %6.1fx %9.1f  " % (small["mib"], large["mib"], growth,
                                                      large["ms"])
        ours, peer = got[("ours", 4 * n)], got[("sqlite3", 4 * n)]
        same = ("error" not in ours and "error" not in peer and ours["rows"] == peer["rows"]
                and ours["first"] == peer["first"])
        print(line + " %s" % ("=" if same else "DIFFERS %r / %r" % (ours, peer)))


if __name__ == "__main__":
    main()
