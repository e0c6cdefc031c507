"""Graph in memory: build with link_many, then 1-hop and 2-hop neighbour listings, beside
networkx (DiGraph) and a sqlite3 edge table indexed on its source.

Same generated data for all three, one process run. Each engine stores the nodes as
documents (quorvel put_many, networkx node attributes, a sqlite3 node table), then the
edges, then lists for 10,000 random nodes their direct successors (1-hop) and the
successors of those (2-hop). Prints a table of times and speed-ups (peer time / quorvel
time; above 1 means quorvel is faster).

What each side does, on one thread from Python, in memory: the build stores typed edges
(quorvel link_many of (from, to, type); networkx edges with a "type" attribute; sqlite3 rows
of (src, dst, type) and then an index on src). A 1-hop query lists a node's successors:
quorvel returns an EdgeHit per edge (from, to, type and metadata) of which the target key is
read; networkx yields the target keys; sqlite3 runs one cached SELECT dst by src. A 2-hop
query repeats that for every successor. The documents are loaded before the clock starts.

Usage: python3 bench/graph.py [NODES EDGES QUERIES]   (default: 100000 1000000 10000)
"""
import json
import os
import random
import sqlite3
import sys
import time

import networkx as nx

from quorvel import DB

TYPES = ("follows", "likes", "cites")


def make_data(n_nodes, n_edges, n_queries, seed=11):
    rnd = random.Random(seed)
    keys = [f"users/u{i:07d}" for i in range(n_nodes)]
    docs = [(k, json.dumps({"_collection": "users", "n": i}, separators=(",", ":")))
            for i, k in enumerate(keys)]
    # Distinct (source, target) pairs, so a DiGraph holds every edge.
    pairs = set()
    while len(pairs) < n_edges:
        pairs.add((rnd.randrange(n_nodes), rnd.randrange(n_nodes)))
    edges = [(keys[a], keys[b], rnd.choice(TYPES)) for a, b in sorted(pairs)]
    rnd.shuffle(edges)
    queries = [keys[rnd.randrange(n_nodes)] for _ in range(n_queries)]
    return docs, edges, queries


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def bench_quorvel(docs, edges, queries):
    db = DB()
    db.put_many(docs)
    build, _ = timed(lambda: db.link_many(edges))
    edges_from = db.edges_from

    def hop1():
        return sum(len([h.to_slug for h in edges_from(q)]) for q in queries)

    def hop2():
        total = 0
        for q in queries:
            for h in edges_from(q):
                total += len([g.to_slug for g in edges_from(h.to_slug)])
        return total

    t1, n1 = timed(hop1)
    t2, n2 = timed(hop2)
    assert db.edge_count() == len(edges)
    db.close()
    return {"build": build, "hop1": t1, "hop2": t2}, (n1, n2)


def bench_networkx(docs, edges, queries):
    g = nx.DiGraph()
    g.add_nodes_from((k, {"doc": j}) for k, j in docs)

    def build():
        g.add_edges_from((a, b, {"type": t}) for a, b, t in edges)

    tb, _ = timed(build)
    successors = g.successors

    def hop1():
        return sum(len(list(successors(q))) for q in queries)

    def hop2():
        total = 0
        for q in queries:
            for s in successors(q):
                total += len(list(successors(s)))
        return total

    t1, n1 = timed(hop1)
    t2, n2 = timed(hop2)
    return {"build": tb, "hop1": t1, "hop2": t2}, (n1, n2)


def bench_sqlite(docs, edges, queries):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE nodes (slug TEXT PRIMARY KEY, doc TEXT)")
    con.executemany("INSERT INTO nodes VALUES (?, ?)", docs)
    con.commit()

    def build():
        con.execute("CREATE TABLE edges (src TEXT, dst TEXT, type TEXT)")
        con.executemany("INSERT INTO edges VALUES (?, ?, ?)", edges)
        con.execute("CREATE INDEX edges_src ON edges (src)")
        con.commit()

    tb, _ = timed(build)
    cur = con.cursor()
    q1 = "SELECT dst FROM edges WHERE src = ?"

    def hop1():
        return sum(len(cur.execute(q1, (q,)).fetchall()) for q in queries)

    def hop2():
        total = 0
        for q in queries:
            for (d,) in cur.execute(q1, (q,)).fetchall():
                total += len(cur.execute(q1, (d,)).fetchall())
        return total

    t1, n1 = timed(hop1)
    t2, n2 = timed(hop2)
    con.close()
    return {"build": tb, "hop1": t1, "hop2": t2}, (n1, n2)


def main():
    args = [int(a) for a in sys.argv[1:4]]
    n_nodes, n_edges, n_queries = args + [100000, 1000000, 10000][len(args):]
    docs, edges, queries = make_data(n_nodes, n_edges, n_queries)
    print(f"graph: {n_nodes} nodes, {n_edges} edges, {n_queries} queries, "
          f"{os.cpu_count()} cores")
    q, qn = bench_quorvel(docs, edges, queries)
    x, xn = bench_networkx(docs, edges, queries)
    s, sn = bench_sqlite(docs, edges, queries)
    assert qn == xn == sn, (qn, xn, sn)
    print(f"neighbours listed: 1-hop {qn[0]}, 2-hop {qn[1]} (checked equal on every side)")
    print("threads: quorvel 1, networkx 1, sqlite3 1 (one Python thread each)")
    print(f"{'step':<8}{'quorvel s':>11}{'networkx s':>12}{'sqlite3 s':>11}"
          f"{'vs networkx':>13}{'vs sqlite3':>12}")
    for step in ("build", "hop1", "hop2"):
        print(f"{step:<8}{q[step]:>11.3f}{x[step]:>12.3f}{s[step]:>11.3f}"
              f"{x[step] / q[step]:>12.1f}x{s[step] / q[step]:>11.1f}x")


if __name__ == "__main__":
    main()
