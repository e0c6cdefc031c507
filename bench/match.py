"""MATCH expansion on a layered graph beside networkx.

A graph of NODES nodes in 10 layers and EDGES distinct edges, each edge leading from one
layer to the next, so that walks and paths coincide. Two cases from START_KEYS start nodes
of the first layer: the rows of a two-hop pattern (a)-[:next]->(b)-[:next]->(c) with the
documents of a, b and c, and a *1..3 count from each start (the number of walks of one to
three edges). Both sides run in Python, one start at a time, and both report the best of
REPEATS runs: quorvel through `query_prepared` (one prepared select per case; a two-hop row is
a Hit holding the JSON text of a, b and c, the count one Hit whose COUNT(*) is read back),
networkx by loops over a DiGraph whose nodes carry the same documents as dicts (a row is a
tuple of the three stored dicts). Row counts and walk totals are checked equal; prints times
and speed-ups (networkx time / quorvel time; above 1 means quorvel is faster).

Aggregates through `query` on the same graph, every node carrying a "city" field: the COUNT
of all two-hop paths, and that count grouped by the start node's city and by the end node's
city, beside ladybug (Cypher, over the same nodes and edges) and networkx (loops over the
adjacency). Counts are checked equal; prints the best of three runs and the speed-ups, then
our first query after the load (which builds the graph's query copy) and each case's run just
after a write to the graph (which makes the next query build the copy again), one run each,
beside the warm best. Both
engines scan on several threads: each is timed at its own thread count and at one thread
(QV_QUERY_THREADS=1 for quorvel, set_max_threads_for_exec(1) for ladybug), and each ratio
pairs the same setting on both sides.

The two-hop walk count of each of the START_KEYS starts (repeats drawn once), as one query over
the listed keys (`WHERE a._key IN (…)`, grouped by the start's key) and as one prepared query
per start, beside ladybug's one batch query (`WHERE a.id IN $ids`); counts checked equal.

A WITH chain of two stages through `query`, on the same graph loaded into a DB:
(a)-[:next]->(b) WITH b MATCH (b)-[:next]->(c), the (b, c) keys of every start, prepared once
and run per start; beside networkx (loops over adjacency) and ladybug (the same Cypher chain,
prepared), rows checked equal as sorted lists, best of REPEATS runs on each side.

Aggregates that fold many walks, beside brute force in Python over a networkx graph (both on
one thread; checked equal): SUM over the 465,948 walks (a:p)-[:T*1..3]->(b)-[:T*1..3]->(z) of
a complete graph of 7 documents (the peer counts walks per node pair), and COUNT(DISTINCT
b.txt) over (a:k)-[:e]->(b)-[:e]->(c) with 2,000 documents of 60 KB texts and 60,000 random
edges (the peer collects the texts of nodes with an edge in and an edge out), and the first
sum made by a WITH stage (... WITH SUM(a.w) AS s MATCH ('p/n0'), the same peer). Best of REPEATS
runs, then the first run after the load; a query that ends with the budget error prints it.

Selects that hold a row per walk on a plain reading, each beside the plain road of the same
pattern that folded before (both quorvel, best of REPEATS): COUNT(DISTINCT c.txt) after
`(a:k)-[:e]->(b) WITH b MATCH (b)-[:e]->(c)` over the 60 KB documents above (beside the same
count without the stage); a COUNT-only group and a DISTINCT of a member over the 2,985,984
walks (a:p)-[:T*2]->(b)-[:T*1..2]->(c)-[:T*1..2]->(d) of a complete graph of 9 documents
(beside the group with SUM(d.w) added); SELECT DISTINCT b.w, z.w after a WITH stage over a
complete graph of 7 (beside GROUP BY b.w, z.w with a count); SUM(b.w) over
(a:q)<-[:T*2..3]-(b)<-[*3]-(c)<-[:U*2..3]-(d) on 10 documents (2.7 million partial walks of
the first two segments, 673,920 walks; beside COUNT(*) of the pattern); and SELECT DISTINCT
length(p) over the 465,948 walks of 2 KB documents (beside COUNT(*) of the pattern). Answers
are checked against brute force over walk counts; a mismatch ends the run.

Start-grouped selects and WITH stages that hold a count per node, on the same footing: a
COUNT-only group and a DISTINCT of the start's member over the 2,696,328 walks
(a:p)-[:T*1..6]->(b) of a complete graph of 9 (beside the same group by the end node), the
three starts with the most walks of two ranged segments (beside COUNT(*) of the pattern); and
COUNT(*) and COUNT(DISTINCT z.w) after (a:p)-[:T*2..3]->(b)-[:T*2..3]->(c) WITH c
MATCH (c)-[:T]->(z) on a complete graph of 8, 1,229,312 walks carried (beside the same
aggregate over the pattern without the stage). The rows themselves after that stage: the first
three under LIMIT 3, and without a LIMIT the 153,664 rows of the walks ending on the one node
with an edge of type U (each beside the single pattern walking on from c, which gives the same
rows in the same order).

Usage: python3 bench/match.py [NODES EDGES START_KEYS]   (default: 100000 1000000 1000)
       python3 bench/match.py folds   (the aggregates folding many walks and the cases above)
"""
import collections
import json
import os
import random
import sys
import tempfile
import time

import networkx as nx

try:
    import ladybug
except ImportError:  # the peer is optional: `pip install ladybug`
    ladybug = None

LAYERS = 10
CITIES = 37
REPEATS = 3

AGG_QUERIES = {
    "count_2hop": (
        "SELECT COUNT(*) AS n FROM MATCH (a:v)-[:next]->(b)-[:next]->(c)",
        "MATCH (a:V)-[:next]->(b:V)-[:next]->(c:V) RETURN 'all', count(*)"),
    "count_by_start_city": (
        "SELECT a.city, COUNT(*) AS n FROM MATCH (a:v)-[:next]->(b)-[:next]->(c) GROUP BY a.city",
        "MATCH (a:V)-[:next]->(b:V)-[:next]->(c:V) RETURN a.city, count(*)"),
    "count_by_end_city": (
        "SELECT c.city, COUNT(*) AS n FROM MATCH (a:v)-[:next]->(b)-[:next]->(c) GROUP BY c.city",
        "MATCH (a:V)-[:next]->(b:V)-[:next]->(c:V) RETURN c.city, count(*)"),
}


def city(i):
    return f"c{i % CITIES:02d}"


def best_ms(fn):
    """(best time in ms over REPEATS runs, the last run's result)."""
    best, out = float("inf"), None
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, (time.perf_counter() - t0) * 1000)
    return best, out


def once_ms(fn):
    """(the time in ms of one run, its result)."""
    t0 = time.perf_counter()
    out = fn()
    return (time.perf_counter() - t0) * 1000, out


def make_data(n_nodes, n_edges, n_starts, seed=7):
    rnd = random.Random(seed)
    per = n_nodes // LAYERS
    slugs = [f"v/n{i:07d}" for i in range(per * LAYERS)]
    pairs = set()
    while len(pairs) < n_edges:
        layer = rnd.randrange(LAYERS - 1)
        a = layer * per + rnd.randrange(per)
        b = (layer + 1) * per + rnd.randrange(per)
        pairs.add((a, b))
    edges = sorted(pairs)
    starts = [slugs[rnd.randrange(per)] for _ in range(n_starts)]
    return slugs, edges, starts


TWO_HOP = "SELECT a, b, c FROM MATCH (a:v {_key: $1})-[:next]->(b)-[:next]->(c)"
WALK_1_3 = "SELECT COUNT(*) AS n FROM MATCH ($1)-[:next*1..3]->(b)"


def node_doc(i, slug):
    return {"_collection": "v", "_key": slug[2:], "city": city(i)}


def load_quorvel(slugs, edges):
    from quorvel import DB
    db = DB()
    db.put_many([(s, json.dumps(node_doc(i, s))) for i, s in enumerate(slugs)])
    db.link_many([(slugs[a], slugs[b], "next") for a, b in edges])
    return db


def load_networkx(slugs, edges):
    g = nx.DiGraph()
    g.add_nodes_from((s, {"doc": node_doc(i, s)}) for i, s in enumerate(slugs))
    g.add_edges_from((slugs[a], slugs[b]) for a, b in edges)
    return g


def expansion_figures(rows, walks):
    """The best times of one side's two-hop rows and walk count, with their counts."""
    ms, out = best_ms(rows)
    res = {"two_hop_rows": {"ms": ms, "count": len(out)}}
    ms, total = best_ms(walks)
    res["walk_count_1_3"] = {"ms": ms, "count": total}
    return res


def expand_quorvel(db, starts):
    two_hop = db.prepare(TWO_HOP)
    walk = db.prepare(WALK_1_3)

    def rows():
        out = []
        for a in starts:
            out.extend(db.query_prepared(two_hop, [a[2:]]))
        return out

    def walks():
        return sum(json.loads(db.query_prepared(walk, [a])[0].payload)["n"] for a in starts)

    return expansion_figures(rows, walks)


def expand_networkx(g, starts):
    def rows():
        out = []
        for a in starts:
            for b in g.successors(a):
                for c in g.successors(b):
                    out.append((g.nodes[a]["doc"], g.nodes[b]["doc"], g.nodes[c]["doc"]))
        return out

    def walks():
        total = 0
        for a in starts:
            frontier = {a: 1}
            for _ in range(3):
                nxt = {}
                for node, n in frontier.items():
                    for peer in g.successors(node):
                        nxt[peer] = nxt.get(peer, 0) + n
                total += sum(nxt.values())
                frontier = nxt
        return total

    return expansion_figures(rows, walks)


BATCH_ONE = ("SELECT a._key AS k, COUNT(*) AS n FROM MATCH (a:v)-[:next]->(b)-[:next]->(c) "
             "WHERE a._key IN ({}) GROUP BY a._key")
BATCH_EACH = "SELECT COUNT(*) AS n FROM MATCH (a:v)-[:next]->(b)-[:next]->(c) WHERE a._key = $1"
BATCH_LADYBUG = ("MATCH (a:V)-[:next]->(b:V)-[:next]->(c:V) WHERE a.id IN $ids "
                 "RETURN a.id, count(*)")


def agg_quorvel(slugs, edges, starts):
    from quorvel import DB
    db = DB()
    db.put_many([(s, json.dumps({"_collection": "v", "_key": s[2:], "city": city(i)}))
                 for i, s in enumerate(slugs)])
    db.link_many([(slugs[a], slugs[b], "next") for a, b in edges])
    keys = list(dict.fromkeys(s[2:] for s in starts))
    one = BATCH_ONE.format(", ".join(f"'{k}'" for k in keys))
    each = db.prepare(BATCH_EACH)

    def batch_one():
        return {f"v/{r['k']}": r["n"] for r in (json.loads(h.payload) for h in db.query(one))}

    def batch_each():
        out = {}
        for k in keys:
            n = json.loads(db.query_prepared(each, [k])[0].payload)["n"]
            if n:
                out[f"v/{k}"] = n
        return out

    def runner(sql):
        def run():
            out = {}
            for h in db.query(sql):
                row = json.loads(h.payload)
                out[row.get("a.city", row.get("c.city", "all"))] = row["n"]
            return out
        return run

    res = {}
    # The first query after the load builds the graph's query copy, and a write to the graph
    # makes the next query build it again: the best of several runs hides both, so the first
    # run (every core, the first case) and each case's run just after a write (a `next` edge
    # linked and unlinked again, which leaves every answer as it was) are timed too.
    first_case = next(iter(AGG_QUERIES))
    res[("first", first_case)] = once_ms(runner(AGG_QUERIES[first_case][0]))
    saved = os.environ.pop("QV_QUERY_THREADS", None)
    try:
        for threads in (0, 1):  # 0: every core, as ladybug's own count below
            if threads:
                os.environ["QV_QUERY_THREADS"] = str(threads)
            for case, (sql, _) in AGG_QUERIES.items():
                res[(case, threads)] = best_ms(runner(sql))
                db.link(slugs[-1], slugs[0], "next")
                db.unlink(slugs[-1], slugs[0], "next")
                res[("after_write", case, threads)] = once_ms(runner(sql))
            res[("batch_one_query", threads)] = best_ms(batch_one)
            res[("batch_each_start", threads)] = best_ms(batch_each)
    finally:
        os.environ.pop("QV_QUERY_THREADS", None)
        if saved is not None:
            os.environ["QV_QUERY_THREADS"] = saved
    db.close()
    return res


def agg_ladybug(slugs, edges, starts):
    if ladybug is None:
        return None
    with tempfile.TemporaryDirectory() as d:
        nodes_csv = os.path.join(d, "nodes.csv")
        with open(nodes_csv, "w") as f:
            f.writelines(f"{s},{city(i)}\n" for i, s in enumerate(slugs))
        edges_csv = os.path.join(d, "edges.csv")
        with open(edges_csv, "w") as f:
            f.writelines(f"{slugs[a]},{slugs[b]}\n" for a, b in edges)
        db = ladybug.Database(os.path.join(d, "lb"))
        conn = ladybug.Connection(db)
        conn.execute("CREATE NODE TABLE V(id STRING, city STRING, PRIMARY KEY (id))")
        conn.execute("CREATE REL TABLE next(FROM V TO V)")
        conn.execute(f"COPY V FROM '{nodes_csv}'")
        conn.execute(f"COPY next FROM '{edges_csv}'")
        res = {}
        for threads in (0, 1):  # 0: as many as ladybug likes
            if threads:
                conn.set_max_threads_for_exec(threads)
            for case, (_, cypher) in AGG_QUERIES.items():
                def run():
                    out = {}
                    r = conn.execute(cypher)
                    while r.has_next():
                        key, n = r.get_next()
                        out[key] = n
                    return out
                res[(case, threads)] = best_ms(run)
            ids = list(dict.fromkeys(starts))
            batch = conn.prepare(BATCH_LADYBUG)

            def run_batch():
                out = {}
                r = conn.execute(batch, {"ids": ids})
                while r.has_next():
                    key, n = r.get_next()
                    out[key] = n
                return out
            res[("batch", threads)] = best_ms(run_batch)
        conn.close()
        db.close()
    return res


def agg_networkx(slugs, edges):
    g = nx.DiGraph()
    g.add_nodes_from((s, {"city": city(i)}) for i, s in enumerate(slugs))
    g.add_edges_from((slugs[a], slugs[b]) for a, b in edges)

    def count_2hop():
        return {"all": sum(g.out_degree(b) for a in g for b in g.successors(a))}

    def by_start():
        out = collections.Counter()
        for a in g:
            n = sum(g.out_degree(b) for b in g.successors(a))
            if n:
                out[g.nodes[a]["city"]] += n
        return dict(out)

    def by_end():
        out = collections.Counter()
        for c in g:
            n = sum(g.in_degree(b) for b in g.predecessors(c))
            if n:
                out[g.nodes[c]["city"]] += n
        return dict(out)

    return {"count_2hop": best_ms(count_2hop), "count_by_start_city": best_ms(by_start),
            "count_by_end_city": best_ms(by_end)}

WITH_CHAIN = ("SELECT b._key AS b, c._key AS c FROM MATCH ($1)-[:next]->(b) WITH b "
              "MATCH (b)-[:next]->(c)")


def with_chain_quorvel(slugs, edges, starts):
    from quorvel import DB
    db = DB()
    db.put_many([(s, json.dumps({"_collection": "v", "_key": s[2:]})) for s in slugs])
    db.link_many([(slugs[a], slugs[b], "next") for a, b in edges])
    stmt = db.prepare(WITH_CHAIN)

    def run():
        rows = []
        for a in starts:
            for h in db.query_prepared(stmt, [a]):
                r = json.loads(h.payload)
                rows.append((r["b"], r["c"]))
        return rows
    ms, rows = best_ms(run)
    db.close()
    return ms, sorted(rows)


def with_chain_networkx(slugs, edges, starts):
    g = nx.DiGraph()
    g.add_nodes_from((s, {"doc": {"_collection": "v", "_key": s[2:]}}) for s in slugs)
    g.add_edges_from((slugs[a], slugs[b]) for a, b in edges)
    def run():
        rows = []
        for a in starts:
            for b in g.successors(a):
                bdoc = g.nodes[b]["doc"]
                for c in g.successors(b):
                    rows.append((bdoc["_key"], g.nodes[c]["doc"]["_key"]))
        return rows
    ms, rows = best_ms(run)
    return ms, sorted(rows)


def with_chain_ladybug(slugs, edges, starts):
    try:
        import ladybug
    except ImportError:
        return None, None
    with tempfile.TemporaryDirectory() as d:
        nodes_csv, edges_csv = os.path.join(d, "v.csv"), os.path.join(d, "next.csv")
        with open(nodes_csv, "w") as f:
            f.writelines(f"{s[2:]}\n" for s in slugs)
        with open(edges_csv, "w") as f:
            f.writelines(f"{slugs[a][2:]},{slugs[b][2:]}\n" for a, b in edges)
        db = ladybug.Database(os.path.join(d, "lb"))
        conn = ladybug.Connection(db)
        conn.execute("CREATE NODE TABLE V(key STRING, PRIMARY KEY(key))")
        conn.execute("CREATE REL TABLE NEXT(FROM V TO V)")
        conn.execute(f"COPY V FROM '{nodes_csv}' (header=false)")
        conn.execute(f"COPY NEXT FROM '{edges_csv}' (header=false)")
        stmt = conn.prepare("MATCH (a:V {key: $k})-[:NEXT]->(b) WITH b "
                            "MATCH (b)-[:NEXT]->(c) RETURN b.key, c.key")
        def run():
            rows = []
            for a in starts:
                res = conn.execute(stmt, {"k": a[2:]})
                while res.has_next():
                    b, c = res.get_next()
                    rows.append((b, c))
            return rows
        ms, rows = best_ms(run)
        conn.close()
        db.close()
    return ms, sorted(rows)


def print_with_chain(slugs, edges, starts):
    q_ms, q_rows = with_chain_quorvel(slugs, edges, starts)
    x_ms, x_rows = with_chain_networkx(slugs, edges, starts)
    assert q_rows == x_rows, ("with_chain", len(q_rows), len(x_rows))
    print(f"{'case':<16}{'quorvel ms':>12}{'peer':>10}{'peer ms':>10}{'speed-up':>10}{'rows':>10}")
    print(f"{'with_chain_2':<16}{q_ms:>12.1f}{'networkx':>10}{x_ms:>10.1f}{x_ms / q_ms:>10.2f}"
          f"{len(q_rows):>10}")
    l_ms, l_rows = with_chain_ladybug(slugs, edges, starts)
    if l_ms is None:
        print("ladybug not installed (pip install ladybug): its column is skipped")
        return
    assert q_rows == l_rows, ("with_chain ladybug", len(q_rows), len(l_rows))
    print(f"{'with_chain_2':<16}{q_ms:>12.1f}{'ladybug':>10}{l_ms:>10.1f}{l_ms / q_ms:>10.2f}"
          f"{len(q_rows):>10}")


FOLD_SUM = "SELECT SUM(a.w) AS s FROM MATCH (a:p)-[:T*1..3]->(b)-[:T*1..3]->(z)"
FOLD_DISTINCT = "SELECT COUNT(DISTINCT b.txt) AS n FROM MATCH (a:k)-[:e]->(b)-[:e]->(c)"
# The same sum made by a WITH stage, then carried into a pattern from one node.
FOLD_WITH_SUM = ("SELECT s AS s FROM MATCH (a:p)-[:T*1..3]->(b)-[:T*1..3]->(z) "
                 "WITH SUM(a.w) AS s MATCH ('p/n0')")
TEXT_BYTES = 60_000


def fold_data(seed=11):
    """(complete graph documents and edges, large-text documents and edges)."""
    rnd = random.Random(seed)
    small = [(f"p/n{i}", {"_collection": "p", "_key": f"n{i}", "w": i + 0.5}) for i in range(7)]
    small_edges = [(a, b) for a, _ in small for b, _ in small if a != b]
    big = [(f"k/n{i}", {"_collection": "k", "_key": f"n{i}",
                        "txt": (f"{i}:" + "x" * TEXT_BYTES)[:TEXT_BYTES]}) for i in range(2000)]
    big_edges = [(big[rnd.randrange(2000)][0], big[rnd.randrange(2000)][0])
                 for _ in range(60_000)]
    return (small, small_edges), (big, big_edges)


def fold_quorvel(data, edge_type, sql):
    """{"first": (ms, value), "best": (ms, value)}: the query's single value, or the error."""
    from quorvel import DB
    docs, edges = data
    db = DB()
    db.put_many([(s, json.dumps(d)) for s, d in docs])
    db.link_many([(a, b, edge_type) for a, b in edges])

    def run():
        try:
            return next(iter(json.loads(db.query(sql)[0].payload).values()))
        except OSError as e:
            return f"error: {e}"
    out = {"first": once_ms(run), "best": best_ms(run)}
    db.close()
    return out


def fold_peer_sum(data):
    docs, edges = data
    g = nx.MultiDiGraph()
    g.add_nodes_from((s, {"doc": d}) for s, d in docs)
    g.add_edges_from(edges)

    def walk_ends(start):
        ends, frontier = collections.Counter(), collections.Counter({start: 1})
        for _ in range(3):
            fresh = collections.Counter()
            for node, c in frontier.items():
                for _, peer in g.out_edges(node):
                    fresh[peer] += c
            ends.update(fresh)
            frontier = fresh
        return ends

    def run():
        per_start = {s: walk_ends(s) for s in g}
        total = 0.0
        for a in g:
            w = g.nodes[a]["doc"]["w"]
            for b, c in per_start[a].items():
                total += w * c * sum(per_start[b].values())
        return total
    return {"first": once_ms(run), "best": best_ms(run)}


def fold_peer_distinct(data):
    docs, edges = data
    g = nx.MultiDiGraph()
    g.add_nodes_from((s, {"doc": d}) for s, d in docs)
    g.add_edges_from(edges)

    def run():
        return len({g.nodes[b]["doc"]["txt"] for b in g
                    if g.in_degree(b) > 0 and g.out_degree(b) > 0})
    return {"first": once_ms(run), "best": best_ms(run)}


def print_fold_cases():
    small, big = fold_data()
    cases = [("sum_7_docs", fold_quorvel(small, "T", FOLD_SUM), fold_peer_sum(small)),
             ("with_sum_7_docs", fold_quorvel(small, "T", FOLD_WITH_SUM), fold_peer_sum(small)),
             ("distinct_60kb", fold_quorvel(big, "e", FOLD_DISTINCT), fold_peer_distinct(big))]
    print(f"aggregates folding many walks: quorvel 1 thread, brute force over networkx 1 thread "
          f"(best of {REPEATS}; first run after the load in brackets)")
    print(f"{'case':<16}{'quorvel ms':>12}{'(first)':>10}{'peer ms':>10}{'speed-up':>10}"
          f"{'quorvel value':>16}{'peer value':>14}")
    wrong = []
    for name, q, x in cases:
        q_ms, q_val = q["best"]
        x_ms, x_val = x["best"]
        ok = q_val == x_val and q["first"][1] == q_val
        print(f"{name:<16}{q_ms:>12.1f}{q['first'][0]:>10.1f}{x_ms:>10.1f}"
              f"{x_ms / q_ms:>10.2f}{str(q_val)[:15]:>16}{str(x_val):>14}"
              + ("" if ok else "   MISMATCH"))
        if not ok:
            wrong.append(name)
    # A time beside a wrong answer measures nothing: the run stops with a failure.
    if wrong:
        sys.exit(f"MISMATCH: quorvel's value differs from the peer's in {', '.join(wrong)}")



def edge_walks(n, edges, lengths):
    """walks[x][y]: the walks from x to y along `edges` (pairs of node numbers below n) whose
    length is in `lengths`."""
    one = [[0] * n for _ in range(n)]
    for x, y in edges:
        one[x][y] += 1
    out, power = [[0] * n for _ in range(n)], one
    for k in range(1, max(lengths) + 1):
        if k in lengths:
            out = [[out[i][j] + power[i][j] for j in range(n)] for i in range(n)]
        power = [[sum(power[i][m] * one[m][j] for m in range(n)) for j in range(n)]
                 for i in range(n)]
    return out


def complete_walks(n, lengths):
    """Per pair of nodes of a complete graph of n, the walks whose length is in `lengths`."""
    return edge_walks(n, [(i, j) for i in range(n) for j in range(n) if i != j], lengths)


def complete_db(n, pad=0):
    from quorvel import DB
    db = DB()
    db.put_many([(f"p/n{i}", json.dumps({"_collection": "p", "_key": f"n{i}", "w": i + 0.5,
                                         "v": i % 3, "pad": "x" * pad})) for i in range(n)])
    db.link_many([(f"p/n{i}", f"p/n{j}", "T") for i in range(n) for j in range(n) if i != j])
    return db


def complete_db_with_u():
    """complete_db(8) with one edge of type U, from n1 to n5."""
    db = complete_db(8)
    db.link("p/n1", "p/n5", "U")
    return db


SEGMENTS = "MATCH (a:q)<-[:T*2..3]-(b)<-[*3]-(c)<-[:U*2..3]-(d)"
SEGMENT_T = [(i, j) for i in range(9) for j in range(9) if i != j]
SEGMENT_U = [(9, 8), (8, 9)]


def segments_db():
    """Ten documents: T links the first nine both ways, U links the last two."""
    from quorvel import DB
    db = DB()
    db.put_many([(f"q/n{i}", json.dumps({"_collection": "q", "_key": f"n{i}", "w": i}))
                 for i in range(10)])
    db.link_many([(f"q/n{x}", f"q/n{y}", "T") for x, y in SEGMENT_T]
                 + [(f"q/n{x}", f"q/n{y}", "U") for x, y in SEGMENT_U])
    return db


def segments_sum():
    """SUM(b.w) over the SEGMENTS walks, by walk counts along each segment."""
    n = 10

    seg1 = edge_walks(n, SEGMENT_T, {2, 3})
    seg2 = edge_walks(n, SEGMENT_T + SEGMENT_U, {3})
    seg3 = edge_walks(n, SEGMENT_U, {2, 3})
    return float(sum(b * sum(seg1[b]) * seg2[c][b] * sum(seg3[e][c] for e in range(n))
                     for b in range(n) for c in range(n)))


def road_cases():
    """(name, build the db, our select, the plain road's select, our rows -> comparable answer,
    the brute-force answer) of each select that folds where it held a row per walk."""
    pat9 = "MATCH (a:p)-[:T*2]->(b)-[:T*1..2]->(c)-[:T*1..2]->(d)"
    two, one_two = complete_walks(9, {2}), complete_walks(9, {1, 2})
    per_v = collections.Counter()
    for b in range(9):
        per_v[b % 3] += (sum(two[a][b] for a in range(9))
                         * sum(one_two[b][c] * sum(one_two[c]) for c in range(9)))
    first, second = complete_walks(7, {1, 2, 3}), complete_walks(7, {1, 2, 3, 4})
    pairs = {(b + 0.5, z + 0.5) for b in range(7) if any(first[a][b] for a in range(7))
             for z in range(7) if second[b][z]}
    ones = [complete_walks(7, {k}) for k in (1, 2, 3)]
    lengths = {i + j for i in (1, 2, 3) for j in (1, 2, 3)
               if any(ones[i - 1][a][b] and ones[j - 1][b][z]
                      for a in range(7) for b in range(7) for z in range(7))}
    _, (big, big_edges) = fold_data()
    has_in = {y for _, y in big_edges}
    reached = {y for x, y in big_edges if x in has_in}

    def big_db():
        from quorvel import DB
        db = DB()
        db.put_many([(s, json.dumps(d)) for s, d in big])
        db.link_many([(a, b, "e") for a, b in big_edges])
        return db
    starts9 = sum(complete_walks(9, set(range(1, 7)))[0])
    seg9 = complete_walks(9, {1, 2, 3})
    starts9_two = sum(seg9[0][b] * sum(seg9[b]) for b in range(9))
    seg8 = complete_walks(8, {2, 3})
    carried8 = sum(seg8[a][b] * seg8[b][c] for a in range(8) for b in range(8) for c in range(8))
    pat8 = "MATCH (a:p)-[:T*2..3]->(b)-[:T*2..3]->(c)"
    return [
        ("start_group_9", lambda: complete_db(9),
         "SELECT a.v AS g, COUNT(*) AS n FROM MATCH (a:p)-[:T*1..6]->(b) GROUP BY a.v",
         "SELECT b.v AS g, COUNT(*) AS n FROM MATCH (a:p)-[:T*1..6]->(b) GROUP BY b.v",
         lambda rs: sorted((r["g"], r["n"]) for r in rs), [(g, 3 * starts9) for g in range(3)]),
        ("start_distinct_9", lambda: complete_db(9),
         "SELECT DISTINCT a.v AS g FROM MATCH (a:p)-[:T*1..6]->(b)",
         "SELECT b.v AS g, COUNT(*) AS n FROM MATCH (a:p)-[:T*1..6]->(b) GROUP BY b.v",
         lambda rs: sorted(r["g"] for r in rs), [0, 1, 2]),
        ("start_top_2seg_9", lambda: complete_db(9),
         "SELECT a._key AS k, COUNT(*) AS n FROM MATCH (a:p)-[:T*1..3]->(b)-[:T*1..3]->(c) "
         "GROUP BY a._key ORDER BY n DESC LIMIT 3",
         "SELECT COUNT(*) AS n FROM MATCH (a:p)-[:T*1..3]->(b)-[:T*1..3]->(c)",
         lambda rs: [(r["k"], r["n"]) for r in rs], [(f"n{a}", starts9_two) for a in range(3)]),
        ("with_carried_8", lambda: complete_db(8),
         f"SELECT COUNT(*) AS n FROM {pat8} WITH c MATCH (c)-[:T]->(z)",
         f"SELECT COUNT(*) AS n FROM {pat8}-[:T]->(z)",
         lambda rs: [r["n"] for r in rs], [7 * carried8]),
        ("with_carried_dist_8", lambda: complete_db(8),
         f"SELECT COUNT(DISTINCT z.w) AS n FROM {pat8} WITH c MATCH (c)-[:T]->(z)",
         f"SELECT COUNT(DISTINCT z.w) AS n FROM {pat8}-[:T]->(z)",
         lambda rs: [r["n"] for r in rs], [8]),
        ("with_rows_limit_8", lambda: complete_db(8),
         f"SELECT z._key AS k FROM {pat8} WITH c MATCH (c)-[:T]->(z) LIMIT 3",
         f"SELECT z._key AS k FROM {pat8}-[:T]->(z) LIMIT 3",
         lambda rs: [r["k"] for r in rs], ["n1", "n2", "n3"]),
        ("with_rows_8", complete_db_with_u,
         f"SELECT z._key AS k, c.w AS w FROM {pat8} WITH c MATCH (c)-[:U]->(z)",
         f"SELECT z._key AS k, c.w AS w FROM {pat8}-[:U]->(z)",
         lambda rs: (len(rs), {(r["k"], r["w"]) for r in rs}),
         (sum(seg8[a][b] * seg8[b][1] for a in range(8) for b in range(8)), {("n5", 1.5)})),
        ("with_distinct_60kb", big_db,
         "SELECT COUNT(DISTINCT c.txt) AS n FROM MATCH (a:k)-[:e]->(b) WITH b "
         "MATCH (b)-[:e]->(c)",
         "SELECT COUNT(DISTINCT c.txt) AS n FROM MATCH (a:k)-[:e]->(b)-[:e]->(c)",
         lambda rs: [r["n"] for r in rs], [len(reached)]),
        ("group_count_9", lambda: complete_db(9),
         f"SELECT b.v, COUNT(*) AS n FROM {pat9} GROUP BY b.v",
         f"SELECT b.v, COUNT(*) AS n, SUM(d.w) AS s FROM {pat9} GROUP BY b.v",
         lambda rs: sorted((r["b.v"], r["n"]) for r in rs), sorted(per_v.items())),
        ("distinct_member_9", lambda: complete_db(9),
         f"SELECT DISTINCT b.v FROM {pat9}",
         f"SELECT b.v, COUNT(*) AS n, SUM(d.w) AS s FROM {pat9} GROUP BY b.v",
         lambda rs: sorted(r["b.v"] for r in rs), sorted(per_v)),
        ("with_distinct_7", lambda: complete_db(7),
         "SELECT DISTINCT b.w, z.w FROM MATCH (a:p)-[:T*1..3]->(b) WITH b "
         "MATCH (b)-[:T*1..4]->(z)",
         "SELECT b.w, z.w, COUNT(*) AS n FROM MATCH (a:p)-[:T*1..3]->(b) WITH b "
         "MATCH (b)-[:T*1..4]->(z) GROUP BY b.w, z.w",
         lambda rs: sorted((r["b.w"], r["z.w"]) for r in rs), sorted(pairs)),
        ("sum_segments_10", segments_db, f"SELECT SUM(b.w) AS s FROM {SEGMENTS}",
         f"SELECT COUNT(*) AS n FROM {SEGMENTS}", lambda rs: [r["s"] for r in rs],
         [segments_sum()]),
        ("path_length_7", lambda: complete_db(7, 2000),
         "SELECT DISTINCT length(p) AS l FROM MATCH p = (a:p)-[:T*1..3]->(b)-[:T*1..3]->(z)",
         "SELECT COUNT(*) AS n FROM MATCH p = (a:p)-[:T*1..3]->(b)-[:T*1..3]->(z)",
         lambda rs: sorted(r["l"] for r in rs), sorted(lengths)),
    ]


def print_road_cases():
    print(f"selects that fold rather than hold a row per walk, beside the plain road that "
          f"folded before (both quorvel in this run, best of {REPEATS}; answers checked against "
          "brute force over walk counts)")
    print(f"{'case':<20}{'ours ms':>10}{'plain ms':>10}{'ours/plain':>12}{'rows':>8}  answer")
    wrong = []
    for name, build, sql, plain, answer, want in road_cases():
        db = build()

        def run(q=sql):
            try:
                return [json.loads(h.payload) for h in db.query(q)]
            except OSError as e:
                return f"error: {e}"
        ms, got = best_ms(run)
        p_ms, _ = best_ms(lambda: run(plain))
        db.close()
        ok = not isinstance(got, str) and answer(got) == want
        print(f"{name:<20}{ms:>10.1f}{p_ms:>10.1f}{ms / p_ms:>12.2f}"
              f"{(len(got) if ok else 0):>8}  " + ("ok" if ok else f"MISMATCH {str(got)[:80]}"))
        if not ok:
            wrong.append(name)
    if wrong:
        sys.exit(f"MISMATCH: quorvel's answer differs from the brute force in {', '.join(wrong)}")


def main():
    if sys.argv[1:] == ["folds"]:
        print_fold_cases()
        print()
        print_road_cases()
        return
    n_nodes, n_edges, n_starts = (int(x) for x in (sys.argv[1:] or [100000, 1000000, 1000]))
    slugs, edges, starts = make_data(n_nodes, n_edges, n_starts)
    db = load_quorvel(slugs, edges)
    q = expand_quorvel(db, starts)
    db.close()
    x = expand_networkx(load_networkx(slugs, edges), starts)
    print(f"expansion, {len(starts)} starts, best of {REPEATS} runs each side")
    print(f"{'case':<16}{'quorvel ms':>12}{'networkx ms':>13}{'speed-up':>10}"
          f"{'quorvel count':>15}{'networkx count':>16}")
    for case in ("two_hop_rows", "walk_count_1_3"):
        ratio = x[case]["ms"] / q[case]["ms"] if q[case]["ms"] > 0 else float("inf")
        print(f"{case:<16}{q[case]['ms']:>12.1f}{x[case]['ms']:>13.1f}{ratio:>10.2f}"
              f"{q[case]['count']:>15}{x[case]['count']:>16}")
    for case in ("two_hop_rows", "walk_count_1_3"):
        if q[case]["count"] != x[case]["count"]:
            sys.exit(f"{case}: quorvel counted {q[case]['count']}, networkx {x[case]['count']}")

    print(f"\naggregates through query ({os.cpu_count()} cores)")
    q = agg_quorvel(slugs, edges, starts)
    lb = agg_ladybug(slugs, edges, starts)
    x = agg_networkx(slugs, edges)
    if lb is None:
        print("ladybug not installed (pip install ladybug): its column is empty")
    # Each side at its own thread count, then each on one thread; networkx runs on one thread
    # and stands beside quorvel's one-thread time.
    def peer_cols(case, lb_case):
        cols = ""
        for threads in (0, 1):
            q_ms, q_out = q[(case, threads)]
            if lb is None:
                cols += f"{q_ms:>10.1f}{'-':>10}{'-':>8}"
                continue
            lb_ms, lb_out = lb[(lb_case, threads)]
            assert q_out == lb_out, (case, threads, "ladybug", len(q_out), len(lb_out))
            cols += f"{q_ms:>10.1f}{lb_ms:>10.1f}{lb_ms / q_ms:>8.2f}"
        return cols

    head = (f"{'case':<22}{'all thr:':>10}{'ladybug':>10}{'ratio':>8}"
            f"{'1 thr:':>10}{'ladybug':>10}{'ratio':>8}")
    print("times in ms; ratio = peer ms / quorvel ms at the same thread setting (networkx: one)")
    print(f"{head}{'networkx':>10}{'ratio':>8}{'paths':>12}")
    for case in AGG_QUERIES:
        q_ms, q_out = q[(case, 1)]
        x_ms, x_out = x[case]
        assert q_out == x_out, (case, "networkx", q_out, x_out)
        assert q[(case, 0)][1] == q_out, (case, "quorvel threads")
        print(f"{case:<22}{peer_cols(case, case)}{x_ms:>10.1f}{x_ms / q_ms:>8.2f}"
              f"{sum(q_out.values()):>12}")
    first_case = next(iter(AGG_QUERIES))
    f_ms, f_out = q[("first", first_case)]
    assert f_out == q[(first_case, 0)][1], (first_case, "first run")
    print(f"quorvel, one run each (not the best of {REPEATS}): the first query after the load "
          f"({first_case}, every core) {f_ms:.1f} ms; each case just after a write "
          "(a next edge linked and unlinked), all thr / 1 thr, beside its warm best:")
    for case in AGG_QUERIES:
        cols = []
        for threads in (0, 1):
            w_ms, w_out = q[("after_write", case, threads)]
            assert w_out == q[(case, threads)][1], (case, "after a write")
            cols.append(f"{w_ms:.1f} (warm {q[(case, threads)][0]:.1f})")
        print(f"  {case:<22} after a write: " + " / ".join(cols))

    print(f"\n{len(set(starts))} starts' two-hop walk counts; quorvel as one query and as one "
          "query per start, ladybug as one batch query")
    print(f"{head}{'walks':>12}")
    for case in ("batch_one_query", "batch_each_start"):
        q_out = q[(case, 0)][1]
        assert q[(case, 1)][1] == q_out, (case, "quorvel threads")
        print(f"{case:<22}{peer_cols(case, 'batch')}{sum(q_out.values()):>12}")

    print()
    print_with_chain(slugs, edges, starts)
    print()
    print_fold_cases()
    print()
    print_road_cases()


if __name__ == "__main__":
    main()
