"""Edges with metadata in memory, beside sqlite3: the build with link_meta, the listing of
each node's outgoing edges with their metadata, a MATCH filter and a SUM over a numeric
edge member.

EDGES edges between NODES documents, each edge of one of three types with metadata
{"w": integer, "ok": boolean, "tag": string}; one in MIXED edges of the type "mixed" holds a
"w" of another kind (true, a string, or an integer past 2^53) after numbers, so the members
that cannot live in the type's columns are in the mix. quorvel: link_meta per edge (from
Python), then edges_from for QUERIES random nodes reading meta_json, then `SELECT COUNT(*)
... WHERE e.w > W` and `SELECT SUM(e.w) ...` through query. sqlite3 (one thread, in memory):
an edge table (src, dst, type, w, ok, tag) with an index on src, rows inserted by one
executemany, per node one cached SELECT of the edges and their members, then the same count
and sum (TOTAL) in SQL over the integer w, as ours passes over booleans and strings. Counts
and sums are checked equal; best of REPEATS for the queries, one run for the build. Prints
times and speed-ups (sqlite3 time / quorvel time; above 1 means quorvel is faster).

Both sides run on one thread here: quorvel's query threads are set to 1 (QV_QUERY_THREADS).

Usage: python3 bench/edge_meta.py [NODES EDGES QUERIES]   (default: 20000 200000 5000)
"""
import json
import os
import random
import sqlite3
import sys
import time

os.environ.setdefault("QV_QUERY_THREADS", "1")

from quorvel import DB  # noqa: E402

TYPES = ("follows", "likes", "mixed")
REPEATS = 3
MIXED = 10
W_CUT = 500


def make_data(n_nodes, n_edges, n_queries, seed=5):
    rnd = random.Random(seed)
    keys = [f"u/{i:06d}" for i in range(n_nodes)]
    edges = []
    for i in range(n_edges):
        t = TYPES[i % 3]
        w = rnd.randrange(1000)
        # Every MIXED-th edge of its type, after numbers came first.
        if t == "mixed" and i % (3 * MIXED) == 3 * MIXED - 1:
            w = rnd.choice([True, "x", 2**54 + i])
        edges.append((keys[rnd.randrange(n_nodes)], keys[rnd.randrange(n_nodes)], t,
                      {"w": w, "ok": rnd.random() < 0.5, "tag": f"t{i % 17}"}))
    queries = [keys[rnd.randrange(n_nodes)] for _ in range(n_queries)]
    return keys, edges, queries


def best(fn):
    times = []
    result = None
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


def bench_quorvel(keys, edges, queries):
    db = DB()
    db.put_many([(k, json.dumps({"_collection": "u", "_key": k[2:]})) for k in keys])
    texts = [(a, b, t, json.dumps(m, separators=(",", ":"))) for a, b, t, m in edges]
    t0 = time.perf_counter()
    for a, b, t, m in texts:
        db.link_meta(a, b, t, m)
    build = time.perf_counter() - t0
    edges_from = db.edges_from

    def listing():
        return sum(len(h.meta_json) for q in queries for h in edges_from(q))

    def count():
        (row,) = db.query(f"SELECT COUNT(*) AS n FROM MATCH (a:u)-[e:mixed]->(b:u) "
                          f"WHERE e.w > {W_CUT}")
        return json.loads(row.payload)["n"]

    def total():
        (row,) = db.query("SELECT SUM(e.w) AS s FROM MATCH (a:u)-[e:mixed]->(b:u)")
        return json.loads(row.payload)["s"]

    out = {"build": (build, None)}
    out["listing"] = best(listing)
    out["count"] = best(count)
    out["sum"] = best(total)
    db.close()
    return out


def bench_sqlite(edges, queries):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE e (src TEXT, dst TEXT, type TEXT, w, ok INTEGER, tag TEXT)")
    # A boolean w is kept as text: sqlite would store True as the integer 1.
    rows = [(a, b, t, json.dumps(m["w"]) if isinstance(m["w"], bool) else m["w"], int(m["ok"]),
             m["tag"]) for a, b, t, m in edges]
    t0 = time.perf_counter()
    con.executemany("INSERT INTO e VALUES (?, ?, ?, ?, ?, ?)", rows)
    con.execute("CREATE INDEX e_src ON e (src)")
    build = time.perf_counter() - t0
    q = "SELECT dst, type, w, ok, tag FROM e WHERE src = ?"

    def listing():
        return sum(len(r) for k in queries for r in con.execute(q, (k,)))

    # Integer w only, as quorvel compares and sums numbers and passes over other kinds.
    def count():
        return con.execute("SELECT COUNT(*) FROM e WHERE type = 'mixed' AND typeof(w) = "
                           "'integer' AND w > ?", (W_CUT,)).fetchone()[0]

    def total():
        return con.execute("SELECT TOTAL(w) FROM e WHERE type = 'mixed' AND typeof(w) = "
                           "'integer'").fetchone()[0]

    out = {"build": (build, None)}
    out["listing"] = best(listing)
    out["count"] = best(count)
    out["sum"] = best(total)
    con.close()
    return out


def main():
    args = [int(a) for a in sys.argv[1:4]]
    n_nodes, n_edges, n_queries = (args + [20000, 200000, 5000][len(args):])[:3]
    keys, edges, queries = make_data(n_nodes, n_edges, n_queries)
    ours = bench_quorvel(keys, edges, queries)
    peer = bench_sqlite(edges, queries)
    mixed = [m["w"] for _, _, t, m in edges if t == "mixed"]
    ints = [w for w in mixed if isinstance(w, int) and not isinstance(w, bool)]
    want_count = sum(1 for w in ints if w > W_CUT)
    assert ours["count"][1] == peer["count"][1] == want_count, (ours["count"], want_count)
    # Both sum in f64, perhaps in another order.
    for got in (ours["sum"][1], peer["sum"][1]):
        assert abs(got - sum(ints)) <= sum(ints) * 1e-12, (got, sum(ints))
    print(f"edges {n_edges}, nodes {n_nodes}, listings {n_queries}; both on one thread; "
          f"count {want_count} and sum checked")
    print(f"{'case':10} {'quorvel ms':>12} {'sqlite3 ms':>12} {'speed-up':>9}")
    for case in ("build", "listing", "count", "sum"):
        a = ours[case][0] * 1e3
        b = peer[case][0] * 1e3
        print(f"{case:10} {a:12.1f} {b:12.1f} {b / a:9.2f}")


if __name__ == "__main__":
    main()
