"""Loading vectors into a field under a declared hnsw index, beside rebuilding the index over the
same vectors in one run: a durable bulk load (put_vector inside begin_bulk/end_bulk) against a
REINDEX of the loaded field, and a reopen after close() without a checkpoint (the log's
PutVector entries replayed) against a CREATE INDEX over the same stored vectors. Targets: the
bulk load within 1.5x the REINDEX, the reopen within 1.5x the CREATE INDEX. Also the in-memory
one-at-a-time put_vector into a live graph, per vector, beside hnswlib's add_items of one vector
at a time on one thread (cosine, M 16, ef_construction 200) into an index holding the same
vectors before, the two sides taking turns 100 vectors at a time: target within 1.2x.

Threads: the bulk load's graph build, REINDEX, the reopen's build and CREATE INDEX run on
every core; the live puts run on the calling thread on both sides (hnswlib set to one thread).
Checks, printed beside the times: after each load the share of a sample of its vectors
(SAMPLE, spread over the field) that a graph search (VECTOR_NEAR, k 1) returns as their own
nearest, on each index the row times; for the live puts, the same share over the vectors put
one at a time, on our side and on hnswlib's (knn_query, k 1, its default ef). A share of ours
below FOUND_FLOOR ends the run with a failure once the table is printed: a fast load of a
graph that cannot find its vectors is no result.

    PYTHONPATH=build/python python3 bench/vector_loads.py [--sizes 50000,100000] [--dims 64,128]
        [--live-only]
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

import hnswlib
import numpy as np

from quorvel import DB


def make_data(kind, n, dim, rng):
    if kind == "uniform":
        return rng.random((n, dim), dtype=np.float32)
    centres = rng.random((max(n // 100, 10), dim), dtype=np.float32)
    pick = rng.integers(0, len(centres), n)
    return (centres[pick] + rng.normal(0, 0.08, (n, dim))).astype(np.float32)


def declare(db, n):
    db.execute("CREATE TABLE v (i INTEGER, emb VECTOR)")
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    db.put_many([(f"v/{i}", json.dumps({"_collection": "v", "i": i})) for i in range(n)])


SAMPLE = 200
# The least share of its own vectors a graph of ours must find (0.995 to 1.0 measured, hnswlib
# 0.96 to 1.0 beside it).
FOUND_FLOOR = 0.95


def self_found(db, base, ids):
    """Share of the vectors at `ids` that a k-1 graph search returns as their own nearest."""
    sql = "SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 1)"
    hits = 0
    for i in ids:
        rows = db.query(sql, [base[i].tolist()])
        hits += len(rows) == 1 and rows[0].slug == f"v/{i}"
    return hits / len(ids)


def sample_ids(n):
    return list(range(0, n, max(1, n // SAMPLE)))


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def bulk_vs_reindex(base, tmp):
    path = os.path.join(tmp, "bulk")
    db = DB(path)
    declare(db, len(base))
    rows = base.tolist()

    def load():
        db.begin_bulk()
        for i, v in enumerate(rows):
            db.put_vector(f"v/{i}", "emb", v)
        db.end_bulk()

    bulk = timed(load)
    ids = sample_ids(len(base))
    bulk_found = self_found(db, base, ids)
    reindex = timed(lambda: db.execute("REINDEX ON v USING hnsw (emb)"))
    reindex_found = self_found(db, base, ids)
    db.close()
    shutil.rmtree(path)
    return bulk, reindex, bulk_found, reindex_found


def reopen_vs_create_index(base, tmp):
    path = os.path.join(tmp, "reopen")
    db = DB(path)
    declare(db, len(base))
    db.begin_bulk()
    for i, v in enumerate(base.tolist()):
        db.put_vector(f"v/{i}", "emb", v)
    db.end_bulk()
    db.close()
    reopened = []
    reopen = timed(lambda: reopened.append(DB(path)))
    ids = sample_ids(len(base))
    reopen_found = self_found(reopened[0], base, ids)
    reopened[0].close()
    db = DB(path)
    db.execute("DROP INDEX ON v USING hnsw (emb)")
    create = timed(lambda: db.execute("CREATE INDEX ON v USING hnsw (emb)"))
    create_found = self_found(db, base, ids)
    db.close()
    shutil.rmtree(path)
    return reopen, create, reopen_found, create_found


def live_in_memory(base, count, step=100):
    db = DB()
    declare(db, len(base))
    rows = base.tolist()
    first = len(base) - count
    # The graph first holds most of the vectors, so the timed puts meet a graph of this size.
    db.begin_bulk()
    for i in range(first):
        db.put_vector(f"v/{i}", "emb", rows[i])
    db.end_bulk()
    peer = hnswlib.Index(space="cosine", dim=base.shape[1])
    peer.init_index(max_elements=len(base), M=16, ef_construction=200)
    peer.add_items(base[:first], np.arange(first))
    peer.set_num_threads(1)
    # The two sides take turns, `step` vectors each, so that a machine whose load changes while
    # they run weighs on both alike.
    ours = theirs = 0.0
    for start in range(first, len(base), step):
        end = min(start + step, len(base))

        def puts():
            for i in range(start, end):
                db.put_vector(f"v/{i}", "emb", rows[i])

        def adds():
            for i in range(start, end):
                peer.add_items(base[i:i + 1], [i])

        ours += timed(puts)
        theirs += timed(adds)
    ids = range(first, len(base))
    found = self_found(db, base, ids)
    labels, _ = peer.knn_query(base[first:], k=1)
    peer_found = float(np.mean(labels[:, 0] == np.arange(first, len(base))))
    db.close()
    return ours / count, theirs / count, found, peer_found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="50000,100000")
    ap.add_argument("--dims", default="64,128")
    ap.add_argument("--kinds", default="uniform,clustered")
    ap.add_argument("--live", type=int, default=2000,
                    help="vectors put one at a time after the rest, on each side")
    ap.add_argument("--live-only", action="store_true",
                    help="time only the one-at-a-time puts beside hnswlib (no bulk, no reopen)")
    args = ap.parse_args()
    rng = np.random.default_rng(1)
    print(f"{os.cpu_count()} cores; threads: builds (bulk, REINDEX, reopen, CREATE INDEX) on "
          f"every core, live puts on one thread on both sides")
    print("check: share of sampled vectors found as their own nearest (bulk/REINDEX, "
          "reopen/CREATE, live ours/hnswlib)")
    print(f"{'case':<26} {'bulk s':>8} {'REINDEX s':>10} {'ratio':>6} {'reopen s':>9} "
          f"{'CREATE s':>9} {'ratio':>6} {'live put us':>12} {'hnswlib us':>11} {'ratio':>6}  "
          f"check")
    below = []
    for n in (int(x) for x in args.sizes.split(",")):
        for dim in (int(x) for x in args.dims.split(",")):
            for kind in args.kinds.split(","):
                base = make_data(kind, n, dim, rng)
                nan = float("nan")
                bulk = reindex = reopen = create = nan
                checks = [nan] * 4
                if not args.live_only:
                    tmp = tempfile.mkdtemp(prefix="qv_vloads_")
                    try:
                        bulk, reindex, *checks[0:2] = bulk_vs_reindex(base, tmp)
                        reopen, create, *checks[2:4] = reopen_vs_create_index(base, tmp)
                    finally:
                        shutil.rmtree(tmp, ignore_errors=True)
                live, peer, found, peer_found = live_in_memory(base, args.live)
                check = (f"{checks[0]:.3f}/{checks[1]:.3f} {checks[2]:.3f}/{checks[3]:.3f} "
                         f"{found:.3f}/{peer_found:.3f}")
                print(f"{f'{kind} {n} x {dim}':<26} {bulk:>8.2f} {reindex:>10.2f} "
                      f"{bulk / reindex:>6.2f} {reopen:>9.2f} {create:>9.2f} "
                      f"{reopen / create:>6.2f} {live * 1e6:>12.0f} {peer * 1e6:>11.0f} "
                      f"{live / peer:>6.2f}  {check}", flush=True)
                # NaN (a part not run) is below nothing.
                if any(share < FOUND_FLOOR for share in checks + [found]):
                    below.append(f"{kind} {n} x {dim}")
    if below:
        sys.exit(f"found share below {FOUND_FLOOR} in: {', '.join(below)}")


if __name__ == "__main__":
    main()
