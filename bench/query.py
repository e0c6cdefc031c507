"""Filters, ordered limits and aggregates over JSON documents: quorvel beside sqlite3 and
duckdb, on the same generated documents in one run, every engine through its Python API.

1,000,000 documents {"_collection": "docs", "id": i, "x": int, "y": float, "cat": text,
"name": text}. Cases: a point filter on x, a range of 0.1% of x, a two-field filter on x and y,
ORDER BY x LIMIT 10, and name LIKE '%12345%'; then GROUP BY cat (100 values) and GROUP BY x
(about 630,000) with COUNT, SUM and AVG; COUNT, SUM and AVG over a 10% range of x; two
plain fields of the documents with x < 100000; DISTINCT cat; and GROUP BY cat again, ours
written as a graph select over a pattern of one node (FROM MATCH (a:docs) ... GROUP BY a.cat). Each runs without an index, then with indexes
on x and y (btree indexes for us, expression indexes on json_extract for sqlite3; duckdb reads
the column each time, so its indexed rows repeat its plain ones) and, for us, a GIN trigram
store on name (like_term) or, with the GIN store dropped, the trigram signature index
(like_sig).

What each side does: one SQL text per case, sent through the engine's Python entry
(`DB.query`; `Connection.execute(...).fetchall()` for both peers), every result row turned
into Python objects and the list kept, on one in-memory copy of the documents. Our rows are
Hit objects (a slug and the row's JSON text); the filter cases return whole documents on
every side (sqlite3 also its rowid). Timed: the median of REPEATS runs of the query and its
fetch. Not timed: each case's check value, worked out afterwards from the last run's rows
and compared across engines; the script stops with an error when one differs. The check is
the row count, with the x values in order for ORDER BY x LIMIT 10 and the total of COUNT(*)
for the aggregates. Prints the median milliseconds of each engine and our speed-up over each
peer (above 1: we are faster).

Threads: our scans run in parts on every core; each case is also timed on one thread
(QV_QUERY_THREADS=1, column "ours 1t"). sqlite3 runs on one thread; duckdb on every core and,
as "duckdb 1t", on one. Each ratio sets a peer beside our time at the peer's thread count; for
sqlite3 the ratio against our every-core time is printed too ("sq/all").

    python3 bench/query.py [--docs N] [--repeats N]

With --in-lists, only long IN lists run, over --in-docs documents (100,000) without an
index, on one thread: `i IN (...)` of 1,000 and 8,000 integers beside sqlite3's
`json_extract(body, '$.i') IN (...)`, and 10,000 keys as `_key IN (...)` and as
`_key = ANY($1)` beside 10,000 DB.get calls. Checked: the sorted values of i on both sides.

With --date-groups, only the grouping by day runs: --date-docs (100,000) readings
{"ts": ISO-8601 text ending in Z, 30 seconds apart, "v": float}, `SELECT DATE_TRUNC('day', ts)
AS d, COUNT(*), AVG(v) ... GROUP BY d` beside duckdb parsing the same texts
(`date_trunc('day', ts::TIMESTAMP)` over a VARCHAR column), each on one thread and on every
core. Checked: the same days with the same counts.

With --and-chains, only the long AND chains run: SELECT * FROM docs WHERE x > 1 AND x > 1 AND
... of 10,000, 40,000 and 160,000 conditions (--chain-terms), over --chain-docs documents,
once on a field with a btree index (x) and once on a field without one (y); then on x with a
different bound at each term (x > 0 AND x > 1 AND ... x > 96 AND x > 0 ...), so that the
chain is not one term repeated. Timed: the median
of REPEATS runs of the query text sent whole through DB.query (tokenizing, parsing, planning
and filtering), with the fetch. Checked: the row count against a count in Python. Prints the
time per length and the growth from each length to the next against the growth of the length;
a linear plan grows about as the length does. sqlite3 stops at its own expression depth
(1,000 levels) long before these lengths, so there is no peer column.
"""

import argparse
import json
import os
import random
import sqlite3
import statistics
import sys
import tempfile
import time

from bench_common import our_threads, query_threads

# Each case once as SQL over a collection's members, {x}, {y}, {cat} and {name} standing for
# the members, so that the three engines run the same statement in their own dialect.
CASES = {
    "point": "SELECT {all} FROM {t} WHERE {x} = 424242",
    "range": "SELECT {all} FROM {t} WHERE {x} BETWEEN 500000 AND 500999",
    "two_field": "SELECT {all} FROM {t} WHERE {x} > 990000 AND {y} < 100.0",
    "order_limit": "SELECT {all} FROM {t} ORDER BY {x} LIMIT 10",
    # A selective containment on text: about 50 of 1,000,000 names. sqlite3 runs it with
    # case_sensitive_like on, as our LIKE is; our indexed pass has a GIN store on name.
    "like_term": "SELECT {all} FROM {t} WHERE {name} LIKE '%12345%'",
    # The same pattern; our indexed pass answers it from the trigram signature index.
    "like_sig": "SELECT {all} FROM {t} WHERE {name} LIKE '%12345%'",
    "plan_group_low": "SELECT {cat}, COUNT(*) AS n, SUM({y}) AS s, AVG({x}) AS a FROM {t} "
                      "GROUP BY {cat}",
    "plan_group_high": "SELECT {x}, COUNT(*) AS n, SUM({y}) AS s, AVG({x}) AS a FROM {t} "
                       "GROUP BY {x}",
    "plan_agg_filter": "SELECT COUNT(*) AS n, SUM({y}) AS s, AVG({x}) AS a FROM {t} "
                       "WHERE {x} BETWEEN 500000 AND 599999",
    "plan_project": "SELECT {name}, {y} FROM {t} WHERE {x} < 100000",
    # The 100 values of cat, each once.
    "distinct_low": "SELECT DISTINCT {cat} FROM {t}",
    # plan_group_low; ours as a graph select over a pattern of one node (OURS_SQL).
    "match_group_low": "SELECT {cat}, COUNT(*) AS n, SUM({y}) AS s, AVG({x}) AS a FROM {t} "
                       "GROUP BY {cat}",
}
COUNTED = ("plan_group_low", "plan_group_high", "plan_agg_filter", "match_group_low")
# Cases that we run in another form of our dialect than the peers' SQL.
OURS_SQL = {
    "match_group_low": "SELECT a.cat AS cat, COUNT(*) AS n, SUM(a.y) AS s, AVG(a.x) AS a "
                       "FROM MATCH (a:docs) GROUP BY a.cat",
}


def make_docs(n, seed=7):
    rng = random.Random(seed)
    for i in range(n):
        yield json.dumps({
            "_collection": "docs", "id": i, "x": 424242 if i == 0 else rng.randrange(1000000),
            "y": round(rng.random() * 1000.0, 3), "cat": "c%d" % (i % 100),
            "name": "name-%d" % rng.randrange(1 << 30),
        }, separators=(",", ":"))


class Dialect:
    """How one engine names the table, a whole document and a member, and how it reads the
    check values back from the rows it returned."""

    def __init__(self, table, whole, member, doc_of, count_of):
        self.table, self.whole, self.member = table, whole, member
        self.doc_of, self.count_of = doc_of, count_of

    def sql(self, case):
        if self.table == "docs" and case in OURS_SQL:
            return OURS_SQL[case]
        names = {m: self.member(m) for m in ("x", "y", "cat", "name")}
        return CASES[case].format(t=self.table, all=self.whole, **names)


def sqlite_member(name):
    return "json_extract(doc, '$.%s')" % name


def duck_member(name):
    kinds = {"x": "BIGINT", "y": "DOUBLE"}
    if name in kinds:
        return "CAST(doc->>'$.%s' AS %s)" % (name, kinds[name])
    return "doc->>'$.%s'" % name


OURS = Dialect("docs", "*", lambda m: m, lambda hit: json.loads(hit.payload),
               lambda hit: json.loads(hit.payload)["n"])
SQLITE = Dialect("t", "rowid, doc", sqlite_member, lambda row: json.loads(row[1]),
                 lambda row: row[-3])
DUCK = Dialect("t", "doc", duck_member, lambda row: json.loads(row[0]), lambda row: row[-3])


def check_value(case, rows, dialect):
    """What every engine must agree on for this case, from the rows it returned."""
    if case == "order_limit":
        return [dialect.doc_of(r)["x"] for r in rows]
    if case in COUNTED:
        return (len(rows), sum(dialect.count_of(r) for r in rows))
    return len(rows)


def timed(fn, repeats):
    times, rows = [], None
    for _ in range(repeats):
        t = time.perf_counter()
        rows = fn()
        times.append((time.perf_counter() - t) * 1000.0)
    return statistics.median(times), rows


def run_cases(run, dialect, repeats, out, indexed, before_case=None):
    for case in CASES:
        if before_case:
            before_case(case)
        sql = dialect.sql(case)
        ms, rows = timed(lambda: run(sql), repeats)
        out[(case, indexed)] = (ms, check_value(case, rows, dialect))


def run_ours(path, repeats):
    from quorvel import DB
    db = DB()
    t = time.perf_counter()
    with open(path) as f:
        db.put_many([("docs/%d" % i, line.rstrip("\n")) for i, line in enumerate(f)])
    out = {"load": (time.perf_counter() - t) * 1000.0}
    one = {}
    run_both(db, repeats, out, one, False)
    t = time.perf_counter()
    db.execute("CREATE INDEX ON docs USING btree (x)")
    db.execute("CREATE INDEX ON docs USING btree (y)")
    db.execute("CREATE INDEX ON docs USING gin (name)")
    out["index"] = (time.perf_counter() - t) * 1000.0

    def before_case(case):
        # A GIN store is preferred where there is one: drop it for the signature-index case.
        if case == "like_sig":
            db.execute("DROP INDEX ON docs USING gin (name)")
            db.execute("CREATE INDEX ON docs USING gist (name)")

    run_both(db, repeats, out, one, True, before_case)
    db.close()
    return out, one


def run_both(db, repeats, out, one, indexed, before_case=None):
    """Each case at every core (into out) and then on one thread (into one), as a user caps
    a query's threads with QV_QUERY_THREADS."""
    for case in CASES:
        if before_case:
            before_case(case)
        sql = OURS.sql(case)
        for threads, into in ((None, out), (1, one)):
            with query_threads(threads):
                ms, rows = timed(lambda: db.query(sql), repeats)
            into[(case, indexed)] = (ms, check_value(case, rows, OURS))


def run_sqlite(path, repeats):
    con = sqlite3.connect(":memory:")
    con.execute("PRAGMA case_sensitive_like = ON")
    con.execute("CREATE TABLE t(doc TEXT)")
    t = time.perf_counter()
    with open(path) as f:
        con.executemany("INSERT INTO t VALUES (?)", ((line.rstrip("\n"),) for line in f))
    out = {"load": (time.perf_counter() - t) * 1000.0}

    def run(sql):
        return con.execute(sql).fetchall()

    run_cases(run, SQLITE, repeats, out, False)
    t = time.perf_counter()
    con.execute("CREATE INDEX ix ON t(json_extract(doc, '$.x'))")
    con.execute("CREATE INDEX iy ON t(json_extract(doc, '$.y'))")
    con.execute("ANALYZE")
    out["index"] = (time.perf_counter() - t) * 1000.0
    run_cases(run, SQLITE, repeats, out, True)
    con.close()
    return out


def run_duckdb(path, repeats, threads):
    try:
        import duckdb
    except ImportError:
        return None
    con = duckdb.connect()
    if threads:
        con.execute("SET threads=%d" % threads)
    t = time.perf_counter()
    con.execute("CREATE TABLE t AS SELECT json AS doc FROM read_json_objects(?, "
                "format='newline_delimited')", [path])
    out = {"load": (time.perf_counter() - t) * 1000.0}

    def run(sql):
        return con.execute(sql).fetchall()

    run_cases(run, DUCK, repeats, out, False)
    for case in CASES:
        out[(case, True)] = out[(case, False)]
    con.close()
    return out


def run_and_chains(ndocs, terms, repeats):
    """The long AND chains on an indexed and a plain field: (field, terms) -> (ms, rows)."""
    from quorvel import DB
    db = DB()
    rng = random.Random(11)
    docs = [{"_collection": "docs", "x": rng.randrange(100), "y": rng.randrange(100)}
            for _ in range(ndocs)]
    db.put_many([("docs/%d" % i, json.dumps(d)) for i, d in enumerate(docs)])
    db.execute("CREATE INDEX ON docs USING btree (x)")
    out = {}
    for field in ("x", "y", "x_distinct"):
        name = field.split("_")[0]
        for n in terms:
            # The distinct chain bounds x by a different number at each term (x > i % 97),
            # so that no two neighbouring terms are the same text.
            bounds = [i % 97 for i in range(n)] if field == "x_distinct" else [1] * n
            want = sum(1 for d in docs if d[name] > max(bounds))
            sql = "SELECT * FROM docs WHERE " + " AND ".join("%s > %d" % (name, b)
                                                             for b in bounds)
            ms, rows = timed(lambda: db.query(sql), repeats)
            if len(rows) != want:
                sys.exit("AND chain of %d on %s: %d rows, %d expected" % (n, field, len(rows),
                                                                          want))
            out[(field, n)] = (ms, len(rows))
    db.close()
    return out


def main_and_chains(args):
    terms = [int(t) for t in args.chain_terms.split(",")]
    out = run_and_chains(args.chain_docs, terms, args.repeats)
    print("AND chains: %d documents, %d cores, threads %d; median ms of %d runs of DB.query "
          "(text to rows); growth = this length's ms / the previous length's ms"
          % (args.chain_docs, os.cpu_count(), our_threads(), args.repeats))
    print("%-18s %10s %8s %8s %8s" % ("field", "terms", "ms", "growth", "of len"))
    for field, what in (("x", "x (btree index)"), ("y", "y (no index)"),
                        ("x_distinct", "x > i%97 (btree)")):
        prev = None
        for n in terms:
            ms, rows = out[(field, n)]
            growth = "%7.2fx" % (ms / prev[1]) if prev and prev[1] > 0 else "%8s" % "-"
            of_len = "%7.2fx" % (n / prev[0]) if prev else "%8s" % "-"
            print("%-18s %10d %8.2f %s %s  rows %d (checked)" % (what, n, ms, growth, of_len,
                                                                 rows))
            prev = (n, ms)


def run_in_lists(ndocs, repeats):
    """Long IN lists without an index, on one thread: ours beside sqlite3's json_extract IN,
    and lists of keys beside as many DB.get calls. -> rows of (case, ours ms, peer ms,
    our check, peer check)."""
    from quorvel import DB
    rng = random.Random(5)
    docs = [{"_collection": "docs", "i": i, "s": "v%d" % i} for i in range(ndocs)]
    texts = [json.dumps(d) for d in docs]
    db = DB()
    db.put_many([("docs/k%d" % i, t) for i, t in enumerate(texts)])
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE t (body TEXT)")
    conn.executemany("INSERT INTO t VALUES (?)", ((t,) for t in texts))
    rows = []
    with query_threads(1):
        for n in (1000, 8000):
            # Half the values are held by some document.
            values = rng.sample(range(2 * ndocs), n)
            listed = ",".join(map(str, values))
            ours_ms, ours = timed(lambda: db.query("SELECT i FROM docs WHERE i IN (%s)"
                                                   % listed), repeats)
            peer_ms, peer = timed(lambda: conn.execute(
                "SELECT json_extract(body, '$.i') FROM t WHERE json_extract(body, '$.i') "
                "IN (%s)" % listed).fetchall(), repeats)
            rows.append(("i IN (%d ints)" % n, ours_ms, peer_ms,
                         sorted(json.loads(h.payload)["i"] for h in ours),
                         sorted(r[0] for r in peer)))
        keys = ["k%d" % k for k in rng.sample(range(ndocs), 10000)]
        quoted = ",".join("'%s'" % k for k in keys)
        gets_ms, got = timed(lambda: [db.get("docs/" + k) for k in keys], repeats)
        want = sorted(json.loads(d)["i"] for d in got)
        for case, run in (("_key IN (10k)", lambda: db.query(
                              "SELECT i FROM docs WHERE _key IN (%s)" % quoted)),
                          ("_key = ANY($1)", lambda: db.query(
                              "SELECT i FROM docs WHERE _key = ANY($1)", [keys]))):
            ms, hits = timed(run, repeats)
            rows.append((case, ms, gets_ms, sorted(json.loads(h.payload)["i"] for h in hits),
                         want))
    db.close()
    conn.close()
    return rows


def run_date_groups(ndocs, repeats):
    """Readings grouped by their day: ours beside duckdb, one thread and every core. -> rows
    of (side, ms, {day: count})."""
    from quorvel import DB
    rng = random.Random(11)
    start = 1704067200  # 2024-01-01T00:00:00Z
    readings = []
    for i in range(ndocs):
        t = time.gmtime(start + i * 30 + rng.randrange(30))
        readings.append((time.strftime("%Y-%m-%dT%H:%M:%SZ", t), rng.random()))
    db = DB()
    db.put_many([("r/%d" % i, json.dumps({"_collection": "r", "ts": ts, "v": v}))
                 for i, (ts, v) in enumerate(readings)])
    ours_sql = "SELECT DATE_TRUNC('day', ts) AS d, COUNT(*) AS n, AVG(v) AS a FROM r GROUP BY d"
    rows = []
    for label, threads in (("ours 1t", 1), ("ours", None)):
        with query_threads(threads):
            ms, hits = timed(lambda: db.query(ours_sql), repeats)
        rows.append((label, ms, {json.loads(h.payload)["d"][:10]: json.loads(h.payload)["n"]
                                 for h in hits}))
    db.close()
    try:
        import duckdb
    except ImportError:
        print("duckdb not installed (scripts/bootstrap --bench installs it): skipped")
        return rows
    with tempfile.TemporaryDirectory() as tmp:
        csv = os.path.join(tmp, "r.csv")
        with open(csv, "w") as f:
            f.write("ts,v\n")
            for ts, v in readings:
                f.write("%s,%r\n" % (ts, v))
        for label, threads in (("duckdb 1t", 1), ("duckdb", os.cpu_count())):
            con = duckdb.connect()
            con.execute("SET threads=%d" % threads)
            con.execute("CREATE TABLE r AS SELECT * FROM read_csv('%s', header=true, "
                        "columns={'ts': 'VARCHAR', 'v': 'DOUBLE'})" % csv)
            ms, got = timed(lambda: con.execute(
                "SELECT date_trunc('day', ts::TIMESTAMP) AS d, COUNT(*) AS n, AVG(v) AS a "
                "FROM r GROUP BY d").fetchall(), repeats)
            rows.append((label, ms, {str(d)[:10]: n for d, n, _ in got}))
            con.close()
    return rows


def main_date_groups(args):
    rows = run_date_groups(args.date_docs, args.repeats)
    print("GROUP BY DATE_TRUNC('day', ts) over %d ISO-8601 texts, %d cores; median ms of %d "
          "runs; ratio = our ms / the peer's at the same thread count (within 2x is the aim)"
          % (args.date_docs, os.cpu_count(), args.repeats))
    ms = {label: m for label, m, _ in rows}
    for label, m, days in rows:
        peer = {"ours 1t": "duckdb 1t", "ours": "duckdb"}.get(label)
        ratio = "  ours/duckdb %.2f" % (m / ms[peer]) if peer in ms else ""
        print("%-10s %9.2f ms  %d days, %d rows checked%s" % (label, m, len(days),
                                                            sum(days.values()), ratio))
    if any(days != rows[0][2] for _, _, days in rows):
        sys.exit("the days or their counts differ")


def main_in_lists(args):
    rows = run_in_lists(args.in_docs, args.repeats)
    print("IN lists: %d documents without an index, %d cores; ours and sqlite3 on one thread "
          "(QV_QUERY_THREADS=1); median ms of %d runs; ratio = peer ms / our ms. The key "
          "lists' peer is 10,000 DB.get calls (within 3x is the aim: ratio >= 0.33)"
          % (args.in_docs, os.cpu_count(), args.repeats))
    print("%-18s %10s %12s %8s" % ("case", "ours", "peer", "ratio"))
    wrong = []
    for case, ours_ms, peer_ms, ours, peer in rows:
        peer_name = "sqlite3" if "ints" in case else "get calls"
        print("%-18s %10.2f %12.2f %8.2f  (%s; %d rows checked)"
              % (case, ours_ms, peer_ms, peer_ms / ours_ms if ours_ms else float("inf"),
                 peer_name, len(ours)))
        if ours != peer:
            wrong.append(case)
    if wrong:
        sys.exit("answers differ: " + ", ".join(wrong))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=1000000)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--and-chains", action="store_true",
                    help="run only the long AND chains")
    ap.add_argument("--chain-docs", type=int, default=300)
    ap.add_argument("--chain-terms", default="10000,40000,160000")
    ap.add_argument("--in-lists", action="store_true",
                    help="run only the long IN lists and lists of keys")
    ap.add_argument("--in-docs", type=int, default=100000)
    ap.add_argument("--date-groups", action="store_true",
                    help="only the grouping of readings by day, beside duckdb")
    ap.add_argument("--date-docs", type=int, default=100000)
    args = ap.parse_args()
    if args.date_groups:
        main_date_groups(args)
        return
    if args.in_lists:
        main_in_lists(args)
        return
    if args.and_chains:
        main_and_chains(args)
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "docs.jsonl")
        with open(path, "w") as f:
            for line in make_docs(args.docs):
                f.write(line + "\n")
        ours, ours_one = run_ours(path, args.repeats)
        peers = {"sqlite3": run_sqlite(path, args.repeats)}
        duck = run_duckdb(path, args.repeats, 0)
        if duck is not None:
            peers["duckdb"] = duck
            peers["duckdb 1t"] = run_duckdb(path, args.repeats, 1)
        else:
            print("duckdb not installed (scripts/bootstrap --bench installs it): skipped")
    print("%d documents, %d cores; median ms of %d runs through each engine's Python API; "
          "ratio = peer ms / our ms at the peer's thread count" % (args.docs, os.cpu_count(),
                                                                  args.repeats))
    threads = {"sqlite3": 1, "duckdb": os.cpu_count(), "duckdb 1t": 1}
    print("threads: ours %d ('ours') and 1 ('ours 1t'); " % our_threads() + ", ".join(
        "%s %d" % (p, threads[p]) for p in peers) + "; sqlite3 is also set beside our "
          "every-core time ('sq/all')")
    print("load ms: ours %.0f (put_many)" % ours["load"] + "".join(
        ", %s %.0f" % (p, res["load"]) for p, res in peers.items()))
    print("index ms: ours %.0f (btree x, y; gin name), sqlite3 %.0f (x, y)"
          % (ours["index"], peers["sqlite3"]["index"]))
    head = "%-16s %-6s %10s %10s" % ("case", "index", "ours", "ours 1t")
    for p in peers:
        head += " %10s %8s" % (p, "ratio")
        if p == "sqlite3":
            head += " %8s" % "sq/all"
    print(head + "  check (ours; '=' where every peer and our one-thread run returned the same)")
    wrong = []
    for indexed in (False, True):
        for case in CASES:
            ms, check = ours[(case, indexed)]
            ms_one, check_one = ours_one[(case, indexed)]
            line = "%-16s %-6s %10.2f %10.2f" % (case, "yes" if indexed else "no", ms, ms_one)
            if check_one != check:
                wrong.append("%s (%s index): ours on one thread gave %r, on every core %r"
                             % (case, "with" if indexed else "no", check_one, check))
            for p, res in peers.items():
                pms, pcheck = res[(case, indexed)]
                mine = ms_one if threads[p] == 1 else ms
                line += " %10.2f %7.1fx" % (pms, pms / mine if mine > 0 else float("inf"))
                if p == "sqlite3":
                    line += " %7.1fx" % (pms / ms if ms > 0 else float("inf"))
                if pcheck != check:
                    wrong.append("%s (%s index): %s gave %r, ours %r"
                                 % (case, "with" if indexed else "no", p, pcheck, check))
            same = check_one == check and all(res[(case, indexed)][1] == check
                                              for res in peers.values())
            print(line + "  %s %s" % (check, "=" if same else "DIFFERS"))
    if wrong:
        sys.exit("answers differ:\n  " + "\n  ".join(wrong))


if __name__ == "__main__":
    main()
