"""MATCH expansion on a layered graph beside networkx.

A graph of NODES nodes in 10 layers and EDGES distinct edges, each edge leading from one
layer to the next, so that walks and paths coincide. Two cases from START_KEYS start nodes
of the first layer: the rows of a two-hop pattern (a)-[:next]->(b)-[:next]->(c) with the
documents of a, b and c, and a *1..3 count from each start (the number of walks of one to
three edges). The quorvel side is the compiled match_bench over built patterns; networkx
walks a DiGraph whose nodes carry the same documents. Counts are checked equal; prints
times and speed-ups (networkx time / quorvel time; above 1 means quorvel is faster).

Usage: python3 bench/match.py [NODES EDGES START_KEYS]   (default: 100000 1000000 1000)
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import time

import networkx as nx

from bench_common import find_driver

LAYERS = 10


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


def run_quorvel(slugs, edges, starts):
    exe = find_driver("match_bench")
    if exe is None:
        sys.exit("match_bench not built: configure with -DQV_BUILD_BENCH=ON")
    with tempfile.TemporaryDirectory() as d:
        graph = os.path.join(d, "graph.tsv")
        with open(graph, "w") as f:
            for s in slugs:
                f.write(f"n {s}\n")
            for a, b in edges:
                f.write(f"e {slugs[a]} {slugs[b]}\n")
        start_file = os.path.join(d, "starts.txt")
        with open(start_file, "w") as f:
            f.write("\n".join(starts))
        out = subprocess.run([exe, graph, start_file, "3"], check=True, capture_output=True,
                             text=True).stdout
    return {c["case"]: c for c in map(json.loads, out.splitlines())}


def run_networkx(slugs, edges, starts):
    g = nx.DiGraph()
    g.add_nodes_from((s, {"doc": {"_collection": "v"}}) for s in slugs)
    g.add_edges_from((slugs[a], slugs[b]) for a, b in edges)
    res = {}
    t0 = time.perf_counter()
    rows = []
    for a in starts:
        for b in g.successors(a):
            for c in g.successors(b):
                rows.append((g.nodes[a]["doc"], g.nodes[b]["doc"], g.nodes[c]["doc"]))
    res["two_hop_rows"] = {"ms": (time.perf_counter() - t0) * 1000, "count": len(rows)}
    t0 = time.perf_counter()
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
    res["walk_count_1_3"] = {"ms": (time.perf_counter() - t0) * 1000, "count": total}
    return res


def main():
    n_nodes, n_edges, n_starts = (int(x) for x in (sys.argv[1:] or [100000, 1000000, 1000]))
    slugs, edges, starts = make_data(n_nodes, n_edges, n_starts)
    q = run_quorvel(slugs, edges, starts)
    x = run_networkx(slugs, edges, starts)
    print(f"{'case':<16}{'quorvel ms':>12}{'networkx ms':>13}{'speed-up':>10}{'count':>12}")
    for case in ("two_hop_rows", "walk_count_1_3"):
        assert q[case]["count"] == x[case]["count"], (case, q[case]["count"], x[case]["count"])
        ratio = x[case]["ms"] / q[case]["ms"] if q[case]["ms"] > 0 else float("inf")
        print(f"{case:<16}{q[case]['ms']:>12.1f}{x[case]['ms']:>13.1f}{ratio:>10.2f}"
              f"{q[case]['count']:>12}")


if __name__ == "__main__":
    main()
