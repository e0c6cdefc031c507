"""The HNSW build of a small field beside hnswlib: CREATE INDEX ... USING hnsw (M 16,
ef_construction 200, cosine over unit rows) against hnswlib's add_items (L2, the same M and
ef_construction, every core), repeated in interleaved pairs so that a shared machine's load falls
on both sides alike. A build this small is mostly fixed costs, so one timing says little: the
medians of the pairs and the median of their ratios are printed, with each side's process CPU
time (every thread's), which a loaded machine changes less than the wall time. Then recall@10 at
each ef, ours through query() and the peer's knn_query, on held-out queries; a field this small
may be ranked exactly rather than searched, so the graph's own recall is hnsw_build_bench's.

    python bench/small_build.py                        # scikit-learn's digits, 1,797 x 64
    python bench/small_build.py --n 3000 --dim 32      # uniform data of that size
    python bench/small_build.py --reps 31 --no-recall
"""
import argparse
import os
import statistics

import numpy as np

from bench_common import BuildTurns, hnswlib_build, quorvel_hnsw_build

M = 16
EF_CONSTRUCTION = 200
EFS = [10, 16, 24, 32, 48, 64, 128]
NEAR = "SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 10)"


def make_data(n, dim, seed):
    rng = np.random.default_rng(seed)
    if n is None:  # digits, with the held-out queries vectors.py takes
        from sklearn.datasets import load_digits
        data = load_digits().data.astype(np.float32)
        pick = rng.permutation(len(data))
        held = min(200, len(data) // 9)
        base, queries = data[pick[held:]], data[pick[:held]]
    else:
        base = rng.random((n, dim), dtype=np.float32)
        queries = rng.random((200, dim), dtype=np.float32)
    unit = lambda a: np.ascontiguousarray(a / np.linalg.norm(a, axis=1, keepdims=True),
                                          dtype=np.float32)
    return unit(base), unit(queries)


def recalls(base, queries, db, index):
    d = ((queries[:, None, :] - base[None, :, :]) ** 2).sum(axis=2)
    gt = np.argsort(d, axis=1)[:, :10]
    mine, theirs = [], []
    index.set_num_threads(1)
    for ef in EFS:
        db.set_hnsw_ef_search(ef)
        hit = 0
        for q, g in zip(queries.tolist(), gt):
            found = {int(h.slug[2:]) for h in db.query(NEAR, [q])}
            hit += len(found & set(g.tolist()))
        mine.append(hit / (10 * len(queries)))
        index.set_ef(max(ef, 10))
        labels, _ = index.knn_query(queries, k=10)
        theirs.append(float(np.mean([len(set(l) & set(g)) / 10 for l, g in zip(labels, gt)])))
    return mine, theirs


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, help="uniform vectors of --dim (default: digits)")
    ap.add_argument("--dim", type=int, default=64)
    ap.add_argument("--reps", type=int, default=15)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--no-recall", action="store_true")
    args = ap.parse_args()
    base, queries = make_data(args.n, args.dim, args.seed)
    quorvel_hnsw_build(base)  # the first build also loads the pool's threads
    hnswlib_build(base, M, EF_CONSTRUCTION)
    turns = BuildTurns(lambda: quorvel_hnsw_build(base),
                       lambda: hnswlib_build(base, M, EF_CONSTRUCTION), args.reps)
    med = statistics.median
    what = "digits" if args.n is None else "uniform"
    print(f"{len(base):,} x {base.shape[1]} {what}, {args.reps} interleaved pairs on "
          f"{os.cpu_count()} cores")
    print(f"threads: both builds on every core ({os.cpu_count()}); recall queries on one thread "
          f"each; checked: recall@10 of both sides by ef (unless --no-recall)")
    print(f"quorvel CREATE INDEX  wall median {turns.wall * 1e3:7.1f} ms  min "
          f"{min(turns.walls) * 1e3:7.1f} ms  cpu median {med(turns.cpus) * 1e3:7.1f} ms")
    print(f"hnswlib add_items     wall median {turns.peer_wall * 1e3:7.1f} ms  min "
          f"{min(turns.peer_walls) * 1e3:7.1f} ms  cpu median {med(turns.peer_cpus) * 1e3:7.1f} ms")
    print(f"ratio: median of pairs {turns.ratio:.2f}x, of medians "
          f"{turns.wall / turns.peer_wall:.2f}x, of minima "
          f"{min(turns.walls) / min(turns.peer_walls):.2f}x")
    db, index = turns.index, turns.peer_index
    if not args.no_recall:
        mine, theirs = recalls(base, queries, db, index)
        print("recall@10 by ef, quorvel / hnswlib: " +
              " ".join(f"{ef}:{a:.4f}/{b:.4f}" for ef, a, b in zip(EFS, mine, theirs)))


if __name__ == "__main__":
    main()
