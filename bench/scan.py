"""Collection scans through SQL: quorvel beside sqlite3 (json_extract over a TEXT column) and
duckdb (a JSON column), on the same generated user documents, at one thread and at the
machine's thread count, in one run.

1,000,000 documents of about 300 bytes {"_collection": "users", "id", "name", "email", "age"
(18..90), "city" (one of 60), "score" (0..100), "active", "bio" (a sentence), "tags" (a
short list)}. Cases: WHERE age > 88, ORDER BY age LIMIT 10, GROUP BY city with COUNT and AVG,
COUNT(*) WHERE score > 75, each without an index; then WHERE age > 88 and ORDER BY age
LIMIT 10 with a sorted index on age (sqlite3: an index on json_extract), and point-sized
queries beside it: WHERE age = 30 LIMIT 10, WHERE age > 30 LIMIT 10, and a key lookup run
prepared with its key as a parameter (sqlite3 by rowid). Last, ORDER BY
BM25(body, 'q') DESC LIMIT 10 through SQL on bench/text.py's corpus (100,000 documents),
queries per second beside tantivy's Python package and our own bm25_search.

The first scan after a write: WHERE age > 88 and COUNT(*) WHERE score > 75 again, each run
just after one write on every side (not timed): a put of a document into another collection
(sqlite3: an INSERT into another table), or a re-put of one scanned document with a changed
name (sqlite3: an UPDATE of that row), so that nothing a scan kept from the last one holds
by luck.

Every side runs the query through its Python module (ours DB.query) and lists the rows it
returns; the answers are checked equal on every side (for ORDER BY ... LIMIT the sequence of
sort keys, since rows with equal keys may come in any order; for BM25 the ids, beside
bm25_search's). Our thread count is set with QV_QUERY_THREADS, duckdb's with SET threads.
Prints the median milliseconds of each and the ratio peer / ours (above 1: we are faster);
a query under a millisecond is timed over as many runs as fill 0.2 s, on every side alike.

    python3 bench/scan.py [--docs N] [--repeats N] [--bm25-docs N] [--bm25-queries N]
                          [--after-write-only]

With --paged, only the paged cases run: --paged-docs documents (default 300,000)
{"_collection": "p", "n", "k"} with a btree index on n, compacted into files, then opened
whole (DB) and paged (DB.open_paged), both at once, run by run in turn; on each, ORDER BY
n LIMIT 10, WHERE n = 100 and LIMIT 10, timed as the median of the runs that fill 0.4 s
("warm"), then the first run of each after a put of one document into the collection (the
put not timed; the first write to the paged open also moves its indexes into memory), then
the median of 100 runs of each, every one just after a put of its own ("after puts"). The
answers (slugs in order) are checked equal on both opens; the ratio is paged ms / full ms
(below 2: within twice a full open's time).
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import text as text_bench  # noqa: E402  (the BM25 corpus of bench/text.py)

CITIES = ["city%02d" % i for i in range(60)]
WORDS = ("amber basil cedar delta ember fjord grove harbor island jasper kelp lumen meadow "
         "nectar onyx prairie quartz river summit tundra umber valley willow xenon yonder "
         "zephyr").split()

# name -> (ours, sqlite3, duckdb, how the answer is compared)
CASES = {
    "where age > 88": (
        "SELECT * FROM users WHERE age > 88",
        "SELECT doc FROM t WHERE json_extract(doc, '$.age') > 88",
        "SELECT doc FROM t WHERE CAST(doc->>'$.age' AS BIGINT) > 88",
        "ids"),
    "order by age limit 10": (
        "SELECT * FROM users ORDER BY age LIMIT 10",
        "SELECT doc FROM t ORDER BY json_extract(doc, '$.age') LIMIT 10",
        "SELECT doc FROM t ORDER BY CAST(doc->>'$.age' AS BIGINT) LIMIT 10",
        "ages"),
    "group by city count avg": (
        "SELECT city, COUNT(*) AS n, AVG(score) AS s FROM users GROUP BY city",
        "SELECT json_extract(doc, '$.city'), COUNT(*), AVG(json_extract(doc, '$.score')) "
        "FROM t GROUP BY 1",
        "SELECT doc->>'$.city', COUNT(*), AVG(CAST(doc->>'$.score' AS DOUBLE)) FROM t GROUP BY 1",
        "groups"),
    "count where score > 75": (
        "SELECT COUNT(*) AS n FROM users WHERE score > 75",
        "SELECT COUNT(*) FROM t WHERE json_extract(doc, '$.score') > 75",
        "SELECT COUNT(*) FROM t WHERE CAST(doc->>'$.score' AS DOUBLE) > 75",
        "count"),
}
# Point-sized queries, with a sorted index on age only; the key lookup runs prepared on both
# sides with its key as a parameter (sqlite3 by rowid, its own key). name -> (ours, params,
# sqlite3, params, how the answer is compared)
POINT = {
    "where age = 30 limit 10": (
        "SELECT * FROM users WHERE age = 30 LIMIT 10", None,
        "SELECT doc FROM t WHERE json_extract(doc, '$.age') = 30 LIMIT 10", (),
        "ages"),
    "where age > 30 limit 10": (
        "SELECT * FROM users WHERE age > 30 LIMIT 10", None,
        "SELECT doc FROM t WHERE json_extract(doc, '$.age') > 30 LIMIT 10", (),
        "over 30"),
    "key lookup, prepared": (
        "SELECT * FROM users WHERE _key = $1", ["777"],
        "SELECT doc FROM t WHERE rowid = ?", (778,),
        "ids"),
}
INDEXED = ["where age > 88", "order by age limit 10"] + list(POINT)
# The cases run again after a write, and the writes: write -> (ours, sqlite3), each given the
# run's number and the documents' texts.
AFTER_WRITE = ["where age > 88", "count where score > 75"]
WRITES = {
    "put elsewhere": (
        lambda db, i, lines: db.put("other/%d" % i, '{"_collection":"other","n":%d}' % i),
        lambda con, i, lines: con.execute("INSERT INTO other VALUES (?)",
                                          ('{"_collection":"other","n":%d}' % i,))),
    "re-put scanned": (
        lambda db, i, lines: db.put("users/%d" % (i * 7919 % len(lines)),
                                    renamed(lines, i * 7919 % len(lines), i)),
        lambda con, i, lines: con.execute("UPDATE t SET doc = ? WHERE rowid = ?", (
            renamed(lines, i * 7919 % len(lines), i), i * 7919 % len(lines) + 1))),
}


def renamed(lines, k, i):
    doc = json.loads(lines[k])
    doc["name"] = "user %d renamed %d" % (k, i)
    return json.dumps(doc, separators=(",", ":"))


def make_docs(n, seed=49):
    rng = random.Random(seed)
    for i in range(n):
        doc = {
            "_collection": "users", "id": i, "name": "user %d" % i,
            "email": "user%d@example.com" % i, "age": rng.randint(18, 90),
            "city": rng.choice(CITIES), "score": round(rng.random() * 100.0, 2),
            "active": rng.random() < 0.5,
            "bio": " ".join(rng.choice(WORDS) for _ in range(rng.randint(14, 22))),
            "tags": rng.sample(WORDS, 3),
        }
        yield json.dumps(doc, separators=(",", ":"))


# A query that takes under SHORT_MS is timed over many runs instead of `repeats`: at tens of
# microseconds a median of three is mostly scheduler noise. Each run is still timed alone
# (a perf_counter pair costs well under a microsecond), until the side has spent
# SHORT_BUDGET_S on it, and the median of those runs is reported.
SHORT_MS = 1.0
SHORT_BUDGET_S = 0.2


def timed(fn, repeats):
    times, out = [], None
    for _ in range(repeats):
        t = time.perf_counter()
        out = fn()
        times.append((time.perf_counter() - t) * 1000.0)
    if statistics.median(times) < SHORT_MS:
        times, spent = [], 0.0
        while spent < SHORT_BUDGET_S:
            t = time.perf_counter()
            fn()
            took = time.perf_counter() - t
            spent += took
            times.append(took * 1000.0)
    return statistics.median(times), out


def timed_after_write(write, fn, repeats):
    """The median of `repeats` runs of fn, each just after an untimed write(i)."""
    times, out = [], None
    for i in range(repeats):
        write(i)
        t = time.perf_counter()
        out = fn()
        times.append((time.perf_counter() - t) * 1000.0)
    return statistics.median(times), out


def answer(kind, texts_or_rows):
    """The comparable part of an answer: ids, the ages in order, the groups, or a count."""
    if kind == "ids":
        return sorted(json.loads(t)["id"] for t in texts_or_rows)
    if kind == "ages":
        return [json.loads(t)["age"] for t in texts_or_rows]
    if kind == "over 30":  # which rows a window of a range takes is each side's own order
        return len(texts_or_rows), all(json.loads(t)["age"] > 30 for t in texts_or_rows)
    if kind == "groups":
        return sorted((c, n, round(s, 6)) for c, n, s in texts_or_rows)
    return texts_or_rows


def ours_rows(kind, hits):
    if kind in ("ids", "ages", "over 30"):
        return [h.payload for h in hits]
    if kind == "groups":
        return [(d["city"], d["n"], d["s"]) for d in (json.loads(h.payload) for h in hits)]
    return json.loads(hits[0].payload)["n"]


def peer_rows(kind, rows):
    if kind in ("ids", "ages", "over 30"):
        return [r[0] for r in rows]
    if kind == "groups":
        return [tuple(r) for r in rows]
    return rows[0][0]


def run_ours(lines, repeats, thread_counts, main_cases=True):
    from quorvel import DB
    db = DB()
    t = time.perf_counter()
    db.put_many([("users/%d" % i, line) for i, line in enumerate(lines)])
    load = time.perf_counter() - t
    out = {}
    for indexed in (False, True) if main_cases else ():
        if indexed:
            db.execute("CREATE INDEX ON users USING btree (age)")
        for name in (INDEXED if indexed else CASES):
            if name in POINT:
                sql, params, _, _, kind = POINT[name]
            else:
                (sql, _, _, kind), params = CASES[name], None
            stmt = db.prepare(sql) if params else None
            run = (lambda: db.query_prepared(stmt, params)) if stmt else (lambda: db.query(sql))
            for threads in thread_counts:
                os.environ["QV_QUERY_THREADS"] = str(threads)
                ms, hits = timed(run, repeats)
                out[(name, indexed, threads)] = (ms, answer(kind, ours_rows(kind, hits)))
    if main_cases:
        db.execute("DROP INDEX ON users USING btree (age)")
    out.update(run_ours_after_writes(db, lines, repeats, thread_counts))
    os.environ.pop("QV_QUERY_THREADS", None)
    db.close()
    return load, out


def run_ours_after_writes(db, lines, repeats, thread_counts):
    out = {}
    n = 0
    for wname, (write, _) in WRITES.items():
        for name in AFTER_WRITE:
            sql, _, _, kind = CASES[name]
            for threads in thread_counts:
                os.environ["QV_QUERY_THREADS"] = str(threads)
                db.query(sql)  # the kept state of a warm scan, as a real workload has it
                ms, hits = timed_after_write(lambda i: write(db, n + i, lines),
                                             lambda: db.query(sql), repeats)
                n += repeats
                out[(name, wname, threads)] = (ms, answer(kind, ours_rows(kind, hits)))
    return out


def run_sqlite(lines, repeats, main_cases=True):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t(doc TEXT)")
    with con:
        con.executemany("INSERT INTO t VALUES (?)", ((line,) for line in lines))
    out = {}
    for indexed in (False, True) if main_cases else ():
        if indexed:
            con.execute("CREATE INDEX ix_age ON t(json_extract(doc, '$.age'))")
            con.execute("ANALYZE")
        for name in (INDEXED if indexed else CASES):
            if name in POINT:
                _, _, sql, params, kind = POINT[name]
            else:
                (_, sql, _, kind), params = CASES[name], ()
            ms, rows = timed(lambda: con.execute(sql, params).fetchall(), repeats)
            out[(name, indexed)] = (ms, answer(kind, peer_rows(kind, rows)))
    con.execute("DROP INDEX IF EXISTS ix_age")
    con.execute("CREATE TABLE other(doc TEXT)")
    n = 0
    for wname, (_, write) in WRITES.items():
        for name in AFTER_WRITE:
            _, sql, _, kind = CASES[name]

            def write_one(i):
                with con:
                    write(con, n + i, lines)
            con.execute(sql).fetchall()
            ms, rows = timed_after_write(write_one, lambda: con.execute(sql).fetchall(),
                                         repeats)
            n += repeats
            out[(name, wname)] = (ms, answer(kind, peer_rows(kind, rows)))
    con.close()
    return out


def run_duckdb(path, repeats, thread_counts):
    import duckdb
    con = duckdb.connect()
    con.execute("CREATE TABLE t AS SELECT json AS doc FROM "
                "read_json_objects(?, format='newline_delimited')", [path])
    out = {}
    for name, (_, _, sql, kind) in CASES.items():
        for threads in thread_counts:
            con.execute("SET threads=%d" % threads)
            ms, rows = timed(lambda: con.execute(sql).fetchall(), repeats)
            out[(name, threads)] = (ms, answer(kind, peer_rows(kind, rows)))
    con.close()
    return out


def run_bm25(n_docs, n_queries):
    """Queries per second of ORDER BY BM25 ... LIMIT 10 through SQL, of bm25_search and of
    tantivy, on bench/text.py's corpus; the SQL top 10 is checked against bm25_search's."""
    from quorvel import DB
    docs, queries = text_bench.generate(n_docs, n_queries)
    db = DB()
    db.put_many([("docs/%d" % i, json.dumps({"_collection": "docs", "body": body}))
                 for i, (_, body) in enumerate(docs)])
    db.execute("CREATE INDEX ON docs USING bm25 (body)")
    out = {}
    sql = "SELECT _key FROM docs ORDER BY BM25(body, $1) DESC LIMIT 10"
    stmt = db.prepare(sql)
    t = time.perf_counter()
    got = [db.query_prepared(stmt, [q]) for q in queries]
    out["quorvel SQL"] = n_queries / (time.perf_counter() - t)
    t = time.perf_counter()
    want = [db.bm25_search("body", q, 10) for q in queries]
    out["quorvel bm25_search"] = n_queries / (time.perf_counter() - t)
    # Equal scores come in member order through SQL and by id from bm25_search: the scores
    # of the SQL rows, in order, must be bm25_search's. A query that matches fewer than ten
    # documents still gives ten rows through SQL (every document has a score, 0 where the
    # query matches nothing), so the rows past the matches are documents bm25_search omits.
    for q, g in zip(queries, got):
        wide = dict(db.bm25_search("body", q, 100))
        w_scores = [score for _, score in db.bm25_search("body", q, 10)]
        g_scores = [wide.get(h.slug) for h in g]
        assert g_scores[:len(w_scores)] == w_scores, q
        assert all(s is None for s in g_scores[len(w_scores):]), q
    db.close()
    res = text_bench.run_tantivy(docs, queries)
    if res is not None:
        out["tantivy"] = n_queries / res[1]
    return out


PAGED_ROUNDS = 100
PAGED_CASES = {
    "order_limit": "SELECT * FROM p ORDER BY n LIMIT 10",
    "equality": "SELECT * FROM p WHERE n = 100",
    "limit": "SELECT * FROM p LIMIT 10",
}


def paged_sides(paths, repeats):
    """For the full and the paged open of the same files, each (case -> (median ms, slugs)),
    (case -> (ms of the first run after a put, slugs)) and (case -> (median ms of runs each
    just after a put of its own, slugs)). The two opens run in turn, run by run (the first of
    them alternating), so that a load that comes and goes on the machine falls on both."""
    from quorvel import DB
    dbs = {"full": DB(paths["full"]), "paged": DB.open_paged(paths["paged"])}
    warm = {label: {} for label in dbs}
    after = {label: {} for label in dbs}
    steady = {label: {} for label in dbs}

    def in_turn(r):
        items = list(dbs.items())
        return items if r % 2 == 0 else items[::-1]

    def timed(db, sql):
        t = time.perf_counter()
        hits = db.query(sql)
        return (time.perf_counter() - t) * 1000.0, [h.slug for h in hits]

    try:
        for name, sql in PAGED_CASES.items():
            slugs = {label: [h.slug for h in db.query(sql)]  # the first run builds what is kept
                     for label, db in dbs.items()}
            times = {label: [] for label in dbs}
            end = time.perf_counter() + 2 * SHORT_BUDGET_S
            r = 0
            while r < repeats or time.perf_counter() < end:
                for label, db in in_turn(r):
                    times[label].append(timed(db, sql)[0])
                r += 1
            for label in dbs:
                warm[label][name] = (statistics.median(times[label]), slugs[label])
        for i, (name, sql) in enumerate(PAGED_CASES.items()):
            for label, db in in_turn(i):
                db.put("p/w%d" % i, json.dumps({"_collection": "p", "n": 100, "k": -1}))
                after[label][name] = timed(db, sql)
        # Each run after a put of its own, once the first write's work is behind.
        for i, (name, sql) in enumerate(PAGED_CASES.items()):
            times = {label: [] for label in dbs}
            slugs = {}
            for r in range(PAGED_ROUNDS):
                for label, db in in_turn(r):
                    db.put("p/s%d_%d" % (i, r), json.dumps({"_collection": "p", "n": 100 + r,
                                                             "k": -1}))
                    ms, slugs[label] = timed(db, sql)
                    times[label].append(ms)
            for label in dbs:
                steady[label][name] = (statistics.median(times[label]), slugs[label])
    finally:
        for db in dbs.values():
            db.close()
    return {label: (warm[label], after[label], steady[label]) for label in dbs}


def main_paged(args):
    import shutil
    from quorvel import DB
    n = args.paged_docs
    with tempfile.TemporaryDirectory() as tmp:
        base = os.path.join(tmp, "base")
        rng = random.Random(3)
        with DB(base) as db:
            db.put_many([("p/%d" % i, json.dumps({"_collection": "p", "n": rng.randrange(n),
                                                   "k": i})) for i in range(n)])
            db.execute("CREATE INDEX ON p USING btree (n)")
            db.compact()
        paths = {}
        for label in ("full", "paged"):
            paths[label] = os.path.join(tmp, label)
            shutil.copytree(base, paths[label])
        results = paged_sides(paths, args.repeats)
    print("%d documents, %d cores, query threads %s; median ms of the runs in %.1f s (at least "
          "%d), after puts of %d runs; ratio = paged ms / full ms" % (
              n, os.cpu_count() or 1, os.environ.get("QV_QUERY_THREADS", "all"),
              2 * SHORT_BUDGET_S, args.repeats, PAGED_ROUNDS))
    print("%-14s %-12s %10s %10s %7s  check" % ("case", "when", "full", "paged", "ratio"))
    for i, when in enumerate(("warm", "after a put", "after puts")):
        for name in PAGED_CASES:
            f_ms, f_ans = results["full"][i][name]
            p_ms, p_ans = results["paged"][i][name]
            if f_ans != p_ans:
                sys.exit("%s (%s): paged answer %r differs from full %r" % (name, when, p_ans,
                                                                           f_ans))
            print("%-14s %-12s %10.4f %10.4f %6.2fx  %d rows, same slugs"
                  % (name, when, f_ms, p_ms, p_ms / f_ms if f_ms > 0 else float("inf"),
                     len(f_ans)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--docs", type=int, default=1_000_000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--bm25-docs", type=int, default=100_000)
    ap.add_argument("--bm25-queries", type=int, default=2_000)
    ap.add_argument("--after-write-only", action="store_true",
                    help="only the scans after a write, beside sqlite3")
    ap.add_argument("--paged", action="store_true",
                    help="only the paged cases, beside a full open of the same files")
    ap.add_argument("--paged-docs", type=int, default=300_000)
    args = ap.parse_args()
    if args.paged:
        main_paged(args)
        return
    main_cases = not args.after_write_only
    cores = os.cpu_count() or 1
    thread_counts = [1, cores] if cores > 1 else [1]

    lines = list(make_docs(args.docs))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "users.jsonl")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        load, ours = run_ours(lines, args.repeats, thread_counts, main_cases)
        sq = run_sqlite(lines, args.repeats, main_cases)
        duck = run_duckdb(path, args.repeats, thread_counts) if main_cases else {}

    print("%d documents, %d cores; median ms of %d runs (of the runs in %.1f s under %.0f ms); "
          "ratio = peer ms / our ms (above 1: we are faster); put_many %.1f s" % (
              args.docs, cores, args.repeats, SHORT_BUDGET_S, SHORT_MS, load))
    print("threads: 'thr' is ours and duckdb's thread count on the row; sqlite3 runs on one "
          "thread in every row, so its ratio pairs one thread with one only on the 'thr 1' rows")
    head = "%-26s %-5s %4s %9s %9s %7s %9s %7s" % (
        "case", "index", "thr", "ours", "sqlite3 1t", "ratio", "duckdb", "ratio")
    if main_cases:
        print(head)
    for indexed in (False, True) if main_cases else ():
        for name in (INDEXED if indexed else CASES):
            sq_ms, sq_ans = sq[(name, indexed)]
            for threads in thread_counts:
                ms, ans = ours[(name, indexed, threads)]
                assert ans == sq_ans, ("sqlite3 answer differs", name, indexed, threads)
                line = "%-26s %-5s %4d %9.4g %9.4g %6.2fx" % (
                    name, "yes" if indexed else "no", threads, ms, sq_ms, sq_ms / ms)
                if not indexed:
                    d_ms, d_ans = duck[(name, threads)]
                    assert ans == d_ans, ("duckdb answer differs", name, threads)
                    line += " %9.4g %6.2fx" % (d_ms, d_ms / ms)
                print(line)

    print("the first scan after one write (median of %d runs, each after its own write)"
          % args.repeats)
    print("%-26s %-15s %4s %9s %9s %7s" % ("case", "write", "thr", "ours", "sqlite3 1t",
                                              "ratio"))
    for wname in WRITES:
        for name in AFTER_WRITE:
            sq_ms, sq_ans = sq[(name, wname)]
            for threads in thread_counts:
                ms, ans = ours[(name, wname, threads)]
                assert ans == sq_ans, ("sqlite3 answer differs after a write", name, wname)
                print("%-26s %-15s %4d %9.4g %9.4g %6.2fx" % (
                    name, wname, threads, ms, sq_ms, sq_ms / ms))

    if not main_cases:
        return
    qps = run_bm25(args.bm25_docs, args.bm25_queries)
    print("ORDER BY BM25(body, q) DESC LIMIT 10, %d documents, %d queries, one thread: %s" % (
        args.bm25_docs, args.bm25_queries,
        ", ".join("%s %.0f q/s" % kv for kv in qps.items())))
    if "tantivy" in qps:
        print("SQL top 10 / tantivy: %.2fx" % (qps["quorvel SQL"] / qps["tantivy"]))


if __name__ == "__main__":
    main()
