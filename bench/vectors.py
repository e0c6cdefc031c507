"""Vector search benchmark: quorvel's HNSW beside hnswlib and faiss (IndexHNSWFlat).

Python level (--level python, also part of the default): ingest by put_vector in one bulk
window, CREATE INDEX ... USING hnsw timed apart, then VECTOR_NEAR through query() over a
sweep of set_hnsw_ef_search (after one untimed pass of the queries; it stops once recall passes 0.999),
with the vector bound as a $1 parameter (a list of floats, and a numpy row as hnswlib is
given) and written into the SQL text, beside the
peers on the same unit vectors (hnswlib's knn_query one query per call); live insertion into a declared field one vector at a time is timed on its own beside
hnswlib's add_items of one vector on one thread. A one-query-per-call point, ours or the
peer's, is timed in turns: each side's median of several whole passes over the queries taken
in rounds (QueryTurns). Data: uniform and clustered vectors, and
scikit-learn's bundled digits (1,797 x 64; --kinds digits).

With --filtered, only VECTOR_NEAR(emb, $1, 10) AND tag = 'b' runs (50,000 x 64-d unit vectors,
or --n; a quarter of the documents pass), beside the same query without the filter and
hnswlib's knn_query with a filter function, at the default breadth and at each ef of --ef,
one thread each, the filter first on an unindexed tag and then with a hash index on tag: once
with tags independent of the vectors (and tag IN ('a', 'b'), half passing), once with each of
four clusters its own tag and the queries near another tag's cluster (beside the filter's own
COUNT(*), timed in turns with it: the ratio of the two medians, and the median of the turns'
ratios). Recall and order are measured against the exact filtered nearest and held to a
floor: the run exits non-zero below it.

With --build, only CREATE INDEX ... USING hnsw runs beside hnswlib's add_items (M 16,
ef_construction 200) on uniform unit vectors: 20,000 x 32 and 20,000 x 64 with both sides on
one thread in a child process pinned to one core (--build-core; ours with QV_QUERY_THREADS=1
and a pool of that one core), then 30,000 x 64 on 8 threads each (pinned to 8 cores;
--build-threads for another count). Each figure is the median of fresh builds taken in turns
(--build-reps, default 5 for a one-thread row and 11 for the threaded one, whose builds of under
a second swing most), and beside it the recall@10 of each side's graph at the same ef; the
ratio is the median of the turns' ratios, with their quartiles beside it to show the row's
spread.

Core level:
All three build over the same generated vectors with the same M and ef_construction on every
core, then answer the same queries on one thread at a sweep of ef values. The table gives the
build time and the queries per second at recall@10 of 0.90 and 0.95 (interpolated between the
two ef values around each target), with our figure divided by each peer's.

    python bench/vectors.py            # 100,000 vectors, uniform and clustered
    python bench/vectors.py --large    # adds the 1,000,000-vector runs (several minutes)
    python bench/vectors.py --level python --n 20000 --kinds uniform digits --live 2000
                                       # a quick run

Our side is the vector_bench binary of a build configured with -DQV_BUILD_BENCH=ON; set
QV_VECTOR_BENCH or --bin to its path (default: build/bench/vector_bench).

What each side does: the build inserts every vector (float32, L2, M 16, ef_construction
200) on every core, the index in memory; ours also makes its search index from the graph
within the build time. The queries run on one thread: k=10 for each query, hnswlib and faiss
in one batch call over all queries, ours one query at a time in C++; no side stores
anything on disk. Recall is measured against the same exact neighbours (faiss flat L2).
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

import faiss
import hnswlib
import numpy as np

from bench_common import BuildTurns, hnswlib_build, query_threads, quorvel_hnsw_build

DIM = 128
M = 16
EF_CONSTRUCTION = 200
EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536]
N_QUERIES = 1000
TARGETS = (0.90, 0.95, 0.99)


def make_data(kind, n, rng, dim=DIM):
    if kind == "digits":  # the real set: its own size and dimension; queries are held out
        from sklearn.datasets import load_digits
        data = load_digits().data.astype(np.float32)
        pick = rng.permutation(len(data))
        held = min(200, len(data) // 9)
        return (np.ascontiguousarray(data[pick[held:]]),
                np.ascontiguousarray(data[pick[:held]]))
    if kind == "uniform":
        base = rng.random((n, DIM), dtype=np.float32)
        queries = rng.random((N_QUERIES, DIM), dtype=np.float32)
    else:  # clustered: Gaussian blobs around uniform centres
        centres = rng.random((max(n // 100, 10), DIM), dtype=np.float32)
        def draw(count):
            pick = rng.integers(0, len(centres), count)
            return (centres[pick] + rng.normal(0, 0.08, (count, DIM))).astype(np.float32)
        base, queries = draw(n), draw(N_QUERIES)
    return np.ascontiguousarray(base), np.ascontiguousarray(queries)


def exact_neighbours(base, queries):
    faiss.omp_set_num_threads(os.cpu_count())
    flat = faiss.IndexFlatL2(base.shape[1])
    flat.add(base)
    _, idx = flat.search(queries, 10)
    return idx.astype(np.int32)


def recall(found, gt):
    return float(np.mean([len(set(f) & set(g)) / 10.0 for f, g in zip(found, gt)]))


# A sweep stops past this recall: every target is met, and higher ef values only cost.
SWEEP_DONE = 0.999
# A one-at-a-time point runs whole passes over the queries in rounds, as many rounds as fit in
# about POINT_SECONDS (the first round measures one), within [MIN_ROUNDS, MAX_ROUNDS]: digits'
# few hundred queries take a millisecond or two a pass, so one pass is mostly timer and
# scheduler noise, while a pass of 1,000 queries at a high ef takes a good part of a second.
POINT_SECONDS = 0.6
MIN_ROUNDS = 3
MAX_ROUNDS = 51


class QueryTurns:
    """One-query-per-call points timed in turns: at each point every side runs one whole pass
    over the same queries per round, the sides taking turns (the order turned by one each
    round, so none always follows the same one), and each side's figure is the median of its
    rounds. A shared machine's other work then falls on every side alike, and a burst of it
    moves a median by at most a round. Only the calls are timed; the answers of the point are
    read for recall in a pass of their own, untimed, over the real query set."""

    STAT = "median"

    def __init__(self, queries):
        self.n = len(queries)
        self.used = []  # the rounds each point took

    def point(self, sides):
        """`sides` maps a name to (setup, one_pass, answers): setup() sets the side's breadth
        before each of its passes (untimed), one_pass() makes the calls, answers() gives the
        labels for recall. Returns {name: (answers, qps)}."""
        names = list(sides)
        times = {name: [] for name in names}
        count = MIN_ROUNDS
        r = 0
        while r < count:
            for i in range(len(names)):
                name = names[(i + r) % len(names)]
                setup, one_pass, _ = sides[name]
                setup()
                t0 = time.perf_counter()
                one_pass()
                times[name].append(time.perf_counter() - t0)
            if r == 0:
                first = sum(t[0] for t in times.values())
                count = int(min(MAX_ROUNDS, max(MIN_ROUNDS, POINT_SECONDS / max(first, 1e-9))))
            r += 1
        self.used.append(count)
        out = {}
        for name in names:
            setup, _, answers = sides[name]
            setup()
            seconds = (statistics.median(times[name]) if self.STAT == "median"
                       else min(times[name]))
            out[name] = (answers(), self.n / seconds)
        return out

    def describe(self):
        used = f"{min(self.used)}-{max(self.used)}" if self.used else "no"
        return (f"one-query-per-call points: {used} rounds (about {POINT_SECONDS} s a point) "
                f"of the {self.n} queries per side and point, the sides taking turns within each "
                f"round, the {self.STAT} round per side")


def run_hnswlib(base, queries, gt, efs=EFS):
    """Build time and (recall, qps) per ef of the sweep, all queries in one batch call."""
    build, index = hnswlib_query_index(base)
    points = []
    for ef in efs:
        index.set_ef(max(ef, 10))
        t0 = time.perf_counter()
        labels, _ = index.knn_query(queries, k=10)
        points.append((recall(labels, gt), len(queries) / (time.perf_counter() - t0)))
    return build, points


def hnswlib_query_index(base):
    """Build time and the index, built on every core, then set to answer on one thread."""
    index = hnswlib.Index(space="l2", dim=base.shape[1])
    index.init_index(max_elements=len(base), M=M, ef_construction=EF_CONSTRUCTION)
    index.set_num_threads(os.cpu_count())
    t0 = time.perf_counter()
    index.add_items(base)
    build = time.perf_counter() - t0
    index.set_num_threads(1)
    return build, index


def run_faiss(base, queries, gt, efs=EFS, stop=False):
    index = faiss.IndexHNSWFlat(base.shape[1], M)
    index.hnsw.efConstruction = EF_CONSTRUCTION
    faiss.omp_set_num_threads(os.cpu_count())
    t0 = time.perf_counter()
    index.add(base)
    build = time.perf_counter() - t0
    faiss.omp_set_num_threads(1)
    points = []
    for ef in efs:
        if stop and points and points[-1][0] >= SWEEP_DONE:
            break
        index.hnsw.efSearch = ef
        t0 = time.perf_counter()
        _, labels = index.search(queries, 10)
        dt = time.perf_counter() - t0
        points.append((recall(labels, gt), len(queries) / dt))
    return build, points


def run_ours(binary, base, queries, gt, tmp):
    paths = [os.path.join(tmp, f) for f in ("base.f32", "queries.f32", "gt.i32")]
    for arr, path in zip((base, queries, gt), paths):
        arr.tofile(path)
    out = subprocess.run(
        [binary, *paths, str(DIM), str(M), str(EF_CONSTRUCTION), ",".join(map(str, EFS))],
        check=True, capture_output=True, text=True).stdout
    lines = [json.loads(l) for l in out.splitlines() if l.strip()]
    build = lines[0]["build_s"]
    points = [(l["recall"], l["qps"]) for l in lines[1:]]
    return build, points


def unit_rows(a):
    return np.ascontiguousarray(a / np.linalg.norm(a, axis=1, keepdims=True), dtype=np.float32)


PY_EFS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048, 3072]
NEAR = "SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 10)"


def near_text(q):
    """The query with its vector written into the SQL text (fixed notation: the SQL number
    syntax has no exponent)."""
    return ("SELECT _key FROM v WHERE VECTOR_NEAR(emb, ["
            + ",".join(f"{x:.9f}" for x in q) + "], 10)")


def run_quorvel_python(base):
    """Through the binding: documents, then put_vector in one bulk window (ingest), then
    CREATE INDEX ... USING hnsw (the build: M 16, ef_construction 200, cosine, which ranks unit
    vectors as L2 does). The open DB is returned for the queries (python_query_sweeps)."""
    from quorvel import DB

    db = DB()
    n = len(base)
    db.put_many([(f"v/{i}", '{"_collection":"v"}') for i in range(n)])
    rows = base.tolist()
    db.begin_bulk()
    t0 = time.perf_counter()
    for i, row in enumerate(rows):
        db.put_vector(f"v/{i}", "emb", row)
    db.end_bulk()
    ingest = time.perf_counter() - t0
    t0 = time.perf_counter()
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    build = time.perf_counter() - t0
    return ingest, build, db


def python_query_sweeps(db, peer, queries, gt, turns):
    """The one-query-per-call sweep of set_hnsw_ef_search through query() (a $1 list of
    floats, a $1 numpy row as hnswlib is given, the vector written into the text) beside
    hnswlib's knn_query on `peer` at the same ef, every point timed in turns (QueryTurns).
    Ours stops once all three roads pass SWEEP_DONE, the peer once it does. Then ours at ef 10
    (breadth 20: max(ef, 2k)) beside the peer at ef 20, the same search breadth. Closes db."""
    qs = queries.tolist()
    rows = list(queries)  # numpy rows, as the peer's knn_query is given
    texts = [near_text(q) for q in qs]
    # First queries fault pages in and grow per-thread arrays: a whole untimed pass per side.
    db.set_hnsw_ef_search(PY_EFS[0])
    peer.set_ef(PY_EFS[0])
    for q, t, r in zip(qs, texts, rows):
        db.query(NEAR, [q])
        db.query(t)
        db.query(NEAR, [r])
        peer.knn_query(r, k=10)

    def ours(calls, ef):
        def one_pass():
            for args in calls:
                db.query(*args)

        def answers():
            return [[int(h.slug[2:]) for h in db.query(*args)] for args in calls]

        return (lambda: db.set_hnsw_ef_search(ef)), one_pass, answers

    def hnswlib_side(ef):
        def one_pass():
            for r in rows:
                peer.knn_query(r, k=10)

        def answers():
            return [peer.knn_query(r, k=10)[0][0] for r in rows]

        return (lambda: peer.set_ef(max(ef, 10))), one_pass, answers

    roads = {"$1": [(NEAR, [q]) for q in qs], "text": [(t,) for t in texts],
             "$1 np": [(NEAR, [r]) for r in rows]}
    curves = {name: [] for name in (*roads, "hnswlib")}

    def point(ours_at, peer_at):
        sides = {}
        if ours_at is not None:
            sides.update({name: ours(calls, ours_at) for name, calls in roads.items()})
        if peer_at is not None:
            sides["hnswlib"] = hnswlib_side(peer_at)
        return {name: (recall(found, gt), qps)
                for name, (found, qps) in turns.point(sides).items()}

    def done(names):
        return all(curves[n] and curves[n][-1][0] >= SWEEP_DONE for n in names)

    for ef in PY_EFS:
        ours_on, peer_on = not done(roads), not done(["hnswlib"])
        if not ours_on and not peer_on:
            break
        got = point(ef if ours_on else None, ef if peer_on else None)
        for name, p in got.items():
            curves[name].append(p)
    at_breadth = point(PY_EFS[0], 20)
    db.close()
    return curves["$1"], curves["text"], curves["$1 np"], curves["hnswlib"], at_breadth


def live_insertion(base, count):
    """Seconds per vector inserted one at a time: ours by put_vector into a declared field,
    hnswlib by add_items of one vector on one thread."""
    from quorvel import DB

    rows = base[:count]
    db = DB()
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    t0 = time.perf_counter()
    for i, row in enumerate(rows.tolist()):
        db.put_vector(f"v/{i}", "emb", row)
    ours = (time.perf_counter() - t0) / count
    db.close()
    index = hnswlib.Index(space="l2", dim=base.shape[1])
    index.init_index(max_elements=count, M=M, ef_construction=EF_CONSTRUCTION)
    index.set_num_threads(1)
    t0 = time.perf_counter()
    for i in range(count):
        index.add_items(rows[i:i + 1], [i])
    return ours, (time.perf_counter() - t0) / count


def build_turns(base, repeats):
    """CREATE INDEX ... USING hnsw over `base` beside hnswlib's add_items (M 16,
    ef_construction 200, every core), `repeats` fresh builds per side taken in turns
    (bench_common.BuildTurns): one timing of a build of a few tens of milliseconds swings by
    half, so each side's figure is the median of its builds."""
    return BuildTurns(lambda: quorvel_hnsw_build(base),
                      lambda: hnswlib_build(base, M, EF_CONSTRUCTION), repeats)


# The most vectors a field may hold for our VECTOR_NEAR over its whole collection to rank them
# exactly rather than walk the graph (the engine's threshold for the graph copy's rows).
EXACT_ROWS = 4096


def default_build_repeats(n):
    return 9 if n <= 20_000 else 3


def python_level(n, kind, rng, live_count, build_repeats=None):
    base, queries = make_data(kind, n, rng)
    base, queries = unit_rows(base), unit_rows(queries)
    n = len(base)
    gt = exact_neighbours(base, queries)
    ingest, build, db = run_quorvel_python(base)
    hb, peer_index = hnswlib_query_index(base)
    turns = QueryTurns(queries)
    # Our road's lowest breadth is 2k (k = 10): the peer is also timed there.
    ours, ours_text, ours_numpy, hp, at_breadth = python_query_sweeps(db, peer_index, queries,
                                                                      gt, turns)
    fb, fp = run_faiss(base, queries, gt, PY_EFS, stop=True)
    builds = build_turns(base, build_repeats or default_build_repeats(n))
    build, hb = builds.wall, builds.peer_wall
    print(f"\nPython level: {n:,} unit vectors of {base.shape[1]}, {kind}; build on "
          f"{os.cpu_count()} cores, queries one at a time ({len(queries)} queries, k=10): ours "
          f"through query() with a $1 vector (a list of floats, or a numpy row as the peer "
          f"gets) or the vector in the text, hnswlib one knn_query per query, faiss one batch")
    heads = " ".join(f"{'qps@' + format(t, '.2f'):>9}" for t in TARGETS)
    # A field of at most EXACT_ROWS vectors is ranked exactly from its rows on our side (it
    # costs less than a walk there), while the peers search their graphs: say so on each row.
    exact = n <= EXACT_ROWS
    tag = " exact" if exact else ""
    if exact:
        print(f"NOTE: {n:,} vectors: our rows rank the field exactly (fields of at most "
              f"{EXACT_ROWS:,} vectors are not searched through the graph); hnswlib and faiss "
              f"search their graphs. Recall and speed compare an exact ranking with graph "
              f"searches, not two graph searches.")
    print(f"{'engine':<19} {'build s':>8} {heads}   recall/qps by ef")
    for name, b, points in ((f"quorvel $1{tag}", ingest + build, ours),
                            (f"quorvel $1 np{tag}", ingest + build, ours_numpy),
                            (f"quorvel text{tag}", ingest + build, ours_text),
                            ("hnswlib graph", hb, hp), ("faiss graph", fb, fp)):
        curve = " ".join(f"{e}:{r:.3f}/{q:.0f}" for e, (r, q) in zip(PY_EFS, points))
        cols = " ".join(fmt(qps_at(points, t), ">9.0f") for t in TARGETS)
        print(f"{name:<19} {b:>8.2f} {cols}   {curve}")
    print(f"quorvel ingest {ingest:.2f} s + CREATE INDEX {build:.3f} s; the builds (ours and "
          f"hnswlib's) are the medians of {len(builds.walls)} fresh builds per side taken in turns "
          f"(hnswlib {hb:.3f} s; median of the pairs' ratios {builds.ratio:.2f}x), faiss's one "
          f"build")
    print(f"queries/s: {turns.describe()}; faiss's batch one call per ef")
    for peer, pb, pp in (("hnswlib", hb, hp), ("faiss", fb, fp)):
        for road, points in (("$1", ours), ("$1 np", ours_numpy), ("text", ours_text)):
            cols = ", ".join(f"qps@{t:.2f} {ratio(qps_at(points, t), qps_at(pp, t))}"
                             for t in TARGETS)
            print(f"quorvel {road}{tag}/{peer}: CREATE INDEX time {build / pb:.2f}x, {cols}")
    # The FROM collection's road searches at a breadth of max(ef, 2k): below ef 2k it does the
    # work, and has the recall, of ef 2k, so the peer's lowest-ef points face our 2k point.
    # Where both sides search at the same ef, what the road costs beside the search shows.
    # Our first point (ef 10) searches at breadth 20, the peer's point at ef 20 does too.
    h_recall, h_qps = at_breadth["hnswlib"]
    for road in ("$1", "$1 np", "text"):
        r, q = at_breadth[road]
        print(f"quorvel {road} at breadth 20 (ef 10: max(ef, 2k)) {r:.3f}/{q:.0f} beside hnswlib "
              f"at ef 20 {h_recall:.3f}/{h_qps:.0f}: {q / h_qps:.2f}x")
    if min(live_count, n) > 0:  # --live 0 leaves the live case out
        ours_live, peer_live = live_insertion(base, min(live_count, n))
        print(f"live insertion of {min(live_count, n):,} vectors one at a time: quorvel "
              f"{ours_live * 1e6:.0f} us, hnswlib {peer_live * 1e6:.0f} us per vector "
              f"({ours_live / peer_live:.2f}x)")
    sys.stdout.flush()


def qps_at(points, target):
    """Queries per second at a recall: the best of the points that reach it and of the
    values interpolated (in log(qps)) between two neighbouring ef values that bracket it;
    None when no ef reaches it. Taking the best rather than the first point that reaches the
    recall keeps one slow timing of a low ef (two breadths that do the same work, a noisy
    pass) from standing for the curve, on both sides alike."""
    found = [q for r, q in points if r >= target]
    for (r0, q0), (r1, q1) in zip(points, points[1:]):
        if r0 < target <= r1:
            t = (target - r0) / (r1 - r0)
            found.append(math.exp(math.log(q0) + t * (math.log(q1) - math.log(q0))))
    return max(found) if found else None


def fmt(x, spec):
    return format(x, spec) if x is not None else "n/a"


def ratio(a, b):
    return f"{a / b:.2f}x" if a is not None and b is not None else "n/a"


# What --filtered holds each of our rows to; it exits non-zero below either. Every answer must
# come nearest first (by the exact distances, ties within TIE_GAP); recall@10 against the
# exact filtered nearest must reach the floor: the tags that follow the clusters keep a region
# the searches do not meet, where the exact ranking answers (0.99); independent tags are
# answered by searches at the breadth set, whose recall on uniform 64-d vectors is what the
# unfiltered search at that breadth has (about 0.7 at the default breadth of 50,000): a
# filtered row may fall at most ALONE_MARGIN below it.
CORRELATED_RECALL_FLOOR = 0.99
ALONE_MARGIN = 0.1
TIE_GAP = 1e-6
# Each timed figure is the median of this many passes over the queries; the filtered road and
# the COUNT(*) beside it take turns, so that a loaded machine's bursts fall on both.
PASSES = 5


def filtered_case(n, dim, correlated, efs, queries=50):
    """VECTOR_NEAR(emb, $1, 10) alone and with AND tag = 'b' (a quarter of the documents) at
    each ef of `efs` (None: the default breadth), the filter first without an index on tag
    ('filtered'), then with a hash index on it ('indexed'; hnswlib's side is the same filter
    function again), ours on one thread beside hnswlib's knn_query with a filter function, on
    unit vectors (cosine ranks them as L2 does). `correlated`: four clusters, each its own tag,
    and queries near the cluster of tag 'a', so the filter keeps another region of the space;
    SELECT COUNT(*) WHERE tag = 'b' is timed beside it ('count'), the cost of reading the
    filter's field once. Independent tags: AND tag IN ('a', 'b') (half passing) too ('half'),
    without and with the index. -> rows of (ef, road, ms per query, recall@10, in order,
    hnswlib ms, hnswlib recall)."""
    from quorvel import DB

    rng = np.random.default_rng(3)
    tag_of = np.arange(n) % 4
    if correlated:
        centers = rng.normal(size=(4, dim)).astype(np.float32)
        base = centers[tag_of] + 0.35 * rng.normal(size=(n, dim)).astype(np.float32)
        qs = centers[0] + 0.35 * rng.normal(size=(queries, dim)).astype(np.float32)
    else:
        base = rng.random((n, dim), dtype=np.float32) - 0.5
        qs = rng.random((queries, dim), dtype=np.float32) - 0.5
    base /= np.linalg.norm(base, axis=1, keepdims=True)
    qs /= np.linalg.norm(qs, axis=1, keepdims=True)
    tags = "abcd"
    db = DB()
    db.put_many([(f"v/{i}", json.dumps({"_collection": "v", "tag": tags[t]}))
                 for i, t in enumerate(tag_of)])
    db.begin_bulk()
    for i, row in enumerate(base.tolist()):
        db.put_vector(f"v/{i}", "emb", row)
    db.end_bulk()
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    peer = hnswlib.Index(space="l2", dim=dim)
    peer.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION)
    peer.add_items(base, np.arange(n))
    near = "SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 10)"
    # (road, SQL, which documents pass; None: the unfiltered query)
    roads = [("alone", near, None), ("filtered", near + " AND tag = 'b'", tag_of == 1)]
    if not correlated:
        roads.append(("half", near + " AND tag IN ('a', 'b')", tag_of <= 1))
    lists = qs.tolist()
    distances = [((base - q) ** 2).sum(1) for q in qs]

    def one_pass(sql, params):
        t = time.perf_counter()
        found = [db.query(sql, p) for p in params]
        return found, (time.perf_counter() - t) * 1000 / len(params)

    def timed(sql, params, beside=None):
        """Median ms per query of PASSES passes (and of `beside`'s SQL, taking turns, with the
        median of the turns' ratios: a burst of other work on the machine falls on both
        halves of a turn, where it may fall on one side's passes more than the other's)."""
        with query_threads(1):
            db.query(sql, params[0])
            times, other = [], []
            for _ in range(PASSES):
                found, ms = one_pass(sql, params)
                times.append(ms)
                if beside is not None:
                    other.append(one_pass(beside, [[]])[1])
            if not other:
                return found, statistics.median(times), None
            turns = statistics.median(t / o for t, o in zip(times, other))
            return found, statistics.median(times), (statistics.median(other), turns)

    def judged(found, passes):
        recalls, in_order = [], 0
        for hits, d in zip(found, distances):
            got = [int(h.slug[2:]) for h in hits]
            want = np.argsort(np.where(passes, d, np.inf) if passes is not None else d)[:10]
            recalls.append(len(set(got) & set(want.tolist())) / 10)
            ds = d[got]
            in_order += all(b >= a - TIE_GAP * max(1.0, a) for a, b in zip(ds, ds[1:]))
        return statistics.mean(recalls), in_order / len(found)

    rows = []
    for indexed in (False, True):
        if indexed:
            db.execute("CREATE INDEX ON v USING hash (tag)")
        for ef in efs:
            db.set_hnsw_ef_search(ef)
            peer.set_ef(ef or 50)
            for road, sql, passes in roads:
                if indexed and passes is None:
                    continue
                count = ("SELECT COUNT(*) FROM v WHERE tag = 'b'"
                         if correlated and road == "filtered" and not indexed else None)
                found, ours_ms, beside = timed(sql, [[q] for q in lists], count)
                count_ms, turns = beside if beside is not None else (None, None)
                ours_recall, ordered = judged(found, passes)
                keep = (lambda i, p=passes: bool(p[i])) if passes is not None else None
                peer_times = []
                for _ in range(PASSES):
                    t = time.perf_counter()
                    theirs = [peer.knn_query(q, k=10, num_threads=1, filter=keep)[0][0]
                              for q in qs]
                    peer_times.append((time.perf_counter() - t) * 1000 / queries)
                peer_ms = statistics.median(peer_times)
                peer_recall = statistics.mean(
                    len(set(r.tolist()) & set(np.argsort(
                        np.where(passes, d, np.inf) if passes is not None else d)[:10].tolist()))
                    / 10 for r, d in zip(theirs, distances))
                name = road if not indexed else ("indexed" if road == "filtered" else
                                                 road + " indexed")
                rows.append((ef, name, ours_ms, ours_recall, ordered, peer_ms, peer_recall))
                if count_ms is not None:
                    rows.append((ef, "count", count_ms, turns, None, None, None))
    db.close()
    return rows


def main_filtered(n, efs):
    print(f"VECTOR_NEAR with a filter: {n} x 64-d unit vectors, hnsw (M {M}, ef_construction "
          f"{EF_CONSTRUCTION}), k=10, one thread on each side ({os.cpu_count()} cores); ms per "
          "query; 'x alone' = this road's ms / the same side's unfiltered ms at that ef; "
          "'x count' = / COUNT(*) of the filter; ef 'default' is our max(50, 3k) beside "
          "hnswlib's ef 50")
    failures = []
    for correlated in (False, True):
        rows = filtered_case(n, 64, correlated, efs)
        print("tags " + ("correlated with the clusters, queries near another tag's"
                         if correlated else "independent of the vectors"))
        alone = {ef: (o, p) for ef, road, o, _, _, p, _ in rows if road == "alone"}
        alone_recall = {ef: r for ef, road, _, r, *_ in rows if road == "alone"}
        counts = {ef: (o, turns) for ef, road, o, turns, *_ in rows if road == "count"}
        unindexed = {(ef, road): o for ef, road, o, *_ in rows}
        for ef, road, ours_ms, ours_rec, ordered, peer_ms, peer_rec in rows:
            label = "default" if ef is None else str(ef)
            if road == "count":
                print(f"  ef {label:>7} {road:13s} ours {ours_ms:8.3f} ms")
                continue
            base_ours, base_peer = alone.get(ef, (None, None))
            extra = ""
            if ef in counts and road == "filtered":
                extra += (f" x count {ours_ms / counts[ef][0]:5.2f} (turns' median "
                          f"{counts[ef][1]:5.2f})")
            if road.endswith("indexed") and (ef, road.replace(" indexed", "").replace(
                    "indexed", "filtered")) in unindexed:
                plain = unindexed[(ef, road.replace(" indexed", "").replace("indexed",
                                                                            "filtered"))]
                extra += f" x unindexed {ours_ms / plain:5.2f}"
            print(f"  ef {label:>7} {road:13s} ours {ours_ms:8.3f} ms (x alone "
                  f"{ours_ms / base_ours:7.1f}{extra}, recall {ours_rec:.3f}, in order "
                  f"{ordered:.2f})   hnswlib {peer_ms:8.3f} ms (x alone "
                  f"{peer_ms / base_peer:6.1f}, recall {peer_rec:.3f})   ours/hnswlib "
                  f"{ours_ms / peer_ms:6.2f}x")
            floor = (CORRELATED_RECALL_FLOOR if correlated else
                     round(alone_recall[ef] - ALONE_MARGIN, 3)) if road != "alone" else 0.0
            if ordered < 1.0 or ours_rec < floor:
                kind = "correlated" if correlated else "independent"
                failures.append(f"ef {label} {road} ({kind} tags): recall {ours_rec:.3f} "
                                f"(floor {floor}), in order {ordered:.2f} (floor 1.00)")
        sys.stdout.flush()
    if failures:
        sys.exit("vectors.py --filtered: below the floor:\n  " + "\n  ".join(failures))


# --build: CREATE INDEX ... USING hnsw beside hnswlib's add_items (M 16, ef_construction 200)
# on uniform unit vectors, as (vectors, dimension, threads): one thread each side, the process
# pinned to one core; then both on 8 threads (None: --build-threads).
BUILD_ROWS = ((20_000, 32, 1), (20_000, 64, 1), (30_000, 64, None))
# Fresh builds per side in a row, by default: a one-thread row's builds take seconds and agree
# within a few percent; a threaded row's, under a second each, swing by a tenth and more with
# whatever else the machine runs.
BUILD_REPS_ONE, BUILD_REPS_THREADED = 5, 11
# Recall@10 of both graphs is read at these ef values, the same on each side (each at least 3k,
# so our breadth rule adds nothing to them).
BUILD_EFS = (32, 64)
BUILD_QUERIES = 500


def peer_build(base, threads):
    """hnswlib's add_items over `base` (L2, M 16, ef_construction 200) on `threads` threads.
    Returns (index, wall s, process CPU s) of the add_items alone."""
    index = hnswlib.Index(space="l2", dim=base.shape[1])
    index.init_index(max_elements=len(base), M=M, ef_construction=EF_CONSTRUCTION)
    index.set_num_threads(threads)
    c0, t0 = time.process_time(), time.perf_counter()
    index.add_items(base)
    return index, time.perf_counter() - t0, time.process_time() - c0


def build_child(n, dim, threads, repeats, seed):
    """One --build row, in the process the parent started (pinned to one core for a one-thread
    row): fresh builds of both sides in turns, then recall@10 of the last graph of each at every
    ef of BUILD_EFS. Prints one JSON line."""
    rng = np.random.default_rng(seed)
    base = unit_rows(rng.random((n, dim), dtype=np.float32))
    queries = unit_rows(rng.random((BUILD_QUERIES, dim), dtype=np.float32))
    d = (queries ** 2).sum(1)[:, None] - 2 * queries @ base.T + (base ** 2).sum(1)[None, :]
    gt = np.argsort(d, axis=1)[:, :10]
    with query_threads(threads):
        turns = BuildTurns(lambda: quorvel_hnsw_build(base),
                           lambda: peer_build(base, threads), repeats)
        db, peer = turns.index, turns.peer_index
        qs = queries.tolist()
        ours, theirs = {}, {}
        for ef in BUILD_EFS:
            db.set_hnsw_ef_search(ef)
            found = [[int(h.slug[2:]) for h in db.query(NEAR, [q])] for q in qs]
            ours[ef] = recall(found, gt)
            peer.set_ef(ef)
            theirs[ef] = recall(peer.knn_query(queries, k=10)[0], gt)
        db.close()
    print(json.dumps({"wall": turns.wall, "peer_wall": turns.peer_wall, "ratio": turns.ratio,
                      "ratios": [w / p for w, p in zip(turns.walls, turns.peer_walls)],
                      "cpu": statistics.median(turns.cpus),
                      "peer_cpu": statistics.median(turns.peer_cpus),
                      "recall": ours, "peer_recall": theirs}))


def main_build(repeats, core, threaded=8, rows=BUILD_ROWS):
    """The --build rows, each in a child process: a one-thread row pinned to `core` (ours with
    QV_QUERY_THREADS=1, hnswlib with one thread), the others pinned to as many cores as they
    have threads (our build's pool takes the cores the process may run on). `repeats` None
    takes each row's default."""
    reps = "/".join(str(r) for r in sorted({repeats or BUILD_REPS_ONE,
                                           repeats or BUILD_REPS_THREADED}))
    print(f"CREATE INDEX ... USING hnsw beside hnswlib add_items (M {M}, ef_construction "
          f"{EF_CONSTRUCTION}), uniform unit vectors; medians of {reps} fresh builds per side "
          f"in turns; {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; recall@10 of "
          f"{BUILD_QUERIES} queries at ef " + "/".join(map(str, BUILD_EFS)) + " on each graph")
    print(f"{'vectors':>16} {'threads':>7} {'quorvel s':>10} {'hnswlib s':>10} {'ratio':>6} "
          f"{'quartiles':>11}  {'recall quorvel':>16} {'recall hnswlib':>16}")
    for n, dim, threads in rows:
        threads = threads or threaded
        row_reps = repeats or (BUILD_REPS_ONE if threads == 1 else BUILD_REPS_THREADED)
        cores = {core} if threads == 1 else set(sorted(os.sched_getaffinity(0))[:threads])
        if len(cores) < threads:
            sys.exit(f"vectors.py --build: {threads} threads need as many cores, this process "
                     f"may run on {len(cores)}")
        pin = lambda cores=cores: os.sched_setaffinity(0, cores)
        # numpy's BLAS threads, left spinning after the exact neighbours' product, would take
        # cores from whichever side builds next.
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--build-child",
                              str(n), str(dim), str(threads), str(row_reps)],
                             check=True, capture_output=True, text=True, preexec_fn=pin,
                             env=env).stdout
        r = json.loads(out.strip().splitlines()[-1])
        rec = "/".join(f"{r['recall'][str(e)]:.3f}" for e in BUILD_EFS)
        peer_rec = "/".join(f"{r['peer_recall'][str(e)]:.3f}" for e in BUILD_EFS)
        q1, _, q3 = statistics.quantiles(r["ratios"], n=4) if row_reps > 1 else [r["ratio"]] * 3
        print(f"{n:>9,} x {dim:>4} {threads:>7} {r['wall']:>10.3f} {r['peer_wall']:>10.3f} "
              f"{r['ratio']:>5.2f}x {q1:>5.2f}-{q3:<5.2f}  {rec:>16} {peer_rec:>16}")
        sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--filtered", action="store_true",
                    help="only VECTOR_NEAR with a filter beside hnswlib's filter function")
    ap.add_argument("--ef", nargs="*", default=["64", "400"],
                    help="--filtered: ef_search of both sides, each run after the default "
                    "breadth; the word 'default' among them places the default breadth there "
                    "instead (e.g. --ef 64 400 default times it last)")
    ap.add_argument("--large", action="store_true", help="also run 1,000,000 vectors")
    ap.add_argument("--n", type=int, nargs="*", help="vector counts to run (overrides --large)")
    ap.add_argument("--kinds", nargs="*", default=["uniform", "clustered", "digits"],
                    help="uniform, clustered, digits (the Python level only)")
    ap.add_argument("--bin", default=os.environ.get("QV_VECTOR_BENCH", "build/bench/vector_bench"))
    ap.add_argument("--level", choices=["core", "python", "both"], default="both",
                    help="the C++ core (vector_bench), the Python binding, or both")
    ap.add_argument("--live", type=int, default=5000,
                    help="vectors inserted one at a time into a declared field")
    ap.add_argument("--query-stat", choices=["median", "best"], default=QueryTurns.STAT,
                    help="Python level: each side's figure at a point is its median round, or "
                    "its fastest")
    ap.add_argument("--build-reps", type=int,
                    help="Python level: fresh builds per side, taken in turns, whose medians are "
                    "the build times (default 9 up to 20,000 vectors, else 3); --build: per row "
                    "(default 5 on one thread, 11 threaded)")
    ap.add_argument("--build", action="store_true",
                    help="only CREATE INDEX beside hnswlib's add_items: one core pinned "
                    "(20,000 x 32 and x 64) and 8 threads (30,000 x 64), with each graph's recall")
    ap.add_argument("--build-core", type=int,
                    help="--build: the core the one-thread rows are pinned to (default: the "
                    "highest this process may run on)")
    ap.add_argument("--build-threads", type=int, default=8,
                    help="--build: threads of each side in the threaded row (default 8), pinned "
                    "to as many cores")
    ap.add_argument("--build-child", nargs=4, type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.build_child:
        n, dim, threads, repeats = args.build_child
        build_child(n, dim, threads, repeats, seed=n * 1000 + dim)
        return
    if args.build:
        core = args.build_core if args.build_core is not None else max(os.sched_getaffinity(0))
        main_build(args.build_reps, core, args.build_threads)
        return
    if args.filtered:
        efs = [None if e == "default" else int(e) for e in args.ef]
        main_filtered((args.n or [50_000])[0], efs if None in efs else [None, *efs])
        return
    QueryTurns.STAT = args.query_stat
    sizes = args.n or ([100_000, 1_000_000] if args.large else [100_000])
    if args.level in ("python", "both"):
        rng = np.random.default_rng(7)
        for kind in args.kinds:
            # digits has its own size
            for n in sizes[:1] if kind == "digits" else sizes:
                python_level(n, kind, rng, args.live, args.build_reps)
    if args.level == "python":
        return
    if not os.access(args.bin, os.X_OK):
        sys.exit(f"vectors.py: no vector_bench at {args.bin}: build with -DQV_BUILD_BENCH=ON")

    print(f"HNSW, {DIM}-d, L2, M={M}, ef_construction={EF_CONSTRUCTION}; build on "
          f"{os.cpu_count()} threads, queries on 1 thread ({N_QUERIES} queries, k=10)")
    rng = np.random.default_rng(42)
    with tempfile.TemporaryDirectory() as tmp:
        for n in sizes:
            for kind in (k for k in args.kinds if k != "digits"):
                base, queries = make_data(kind, n, rng)
                gt = exact_neighbours(base, queries)
                res = {
                    "quorvel": run_ours(args.bin, base, queries, gt, tmp),
                    "hnswlib": run_hnswlib(base, queries, gt),
                    "faiss": run_faiss(base, queries, gt),
                }
                print(f"\n{n:,} vectors, {kind}")
                print(f"{'engine':<9} {'build s':>8} {'qps@0.90':>9} {'qps@0.95':>9}"
                      f"   recall/qps by ef")
                for name, (build, points) in res.items():
                    curve = " ".join(f"{e}:{r:.3f}/{q:.0f}" for e, (r, q) in zip(EFS, points))
                    print(f"{name:<9} {build:>8.2f} {fmt(qps_at(points, 0.90), '>9.0f')} "
                          f"{fmt(qps_at(points, 0.95), '>9.0f')}   {curve}")
                ours_b, ours_p = res["quorvel"]
                for peer in ("hnswlib", "faiss"):
                    pb, pp = res[peer]
                    print(f"quorvel/{peer}: build time {ours_b / pb:.2f}x, "
                          f"qps@0.90 {ratio(qps_at(ours_p, 0.90), qps_at(pp, 0.90))}, "
                          f"qps@0.95 {ratio(qps_at(ours_p, 0.95), qps_at(pp, 0.95))}")
                sys.stdout.flush()


if __name__ == "__main__":
    main()
