"""What the Python benchmark drivers share: finding the compiled side of a benchmark, the
table of figures whose answers both sides must agree on, and repeats of both sides taken in
turns with their medians."""
import contextlib
import os
import statistics
import sys
import time


def find_driver(name, explicit=None):
    """Path of the benchmark binary `name` (built with -DQV_BUILD_BENCH=ON): the explicit
    path when given, else next to a build directory on PYTHONPATH, else build/bench."""
    if explicit:
        return explicit
    here = os.path.dirname(os.path.abspath(__file__))
    candidates = []
    for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep):
        if entry:
            candidates.append(os.path.join(os.path.dirname(entry), "bench", name))
    candidates.append(os.path.join(here, "..", "build", "bench", name))
    for c in candidates:
        if os.path.isfile(c) and os.access(c, os.X_OK):
            return c
    return None


def our_threads():
    """The threads one quorvel query may use now: QV_QUERY_THREADS when set, else every core."""
    v = os.environ.get("QV_QUERY_THREADS", "")
    return int(v) if v.isdigit() and int(v) > 0 else (os.cpu_count() or 1)


@contextlib.contextmanager
def query_threads(n):
    """Caps quorvel's query threads at n for the block (None: every core), as a user would
    with QV_QUERY_THREADS; the engine reads it at each query."""
    old = os.environ.get("QV_QUERY_THREADS")
    if n is None:
        os.environ.pop("QV_QUERY_THREADS", None)
    else:
        os.environ["QV_QUERY_THREADS"] = str(n)
    try:
        yield
    finally:
        if old is None:
            os.environ.pop("QV_QUERY_THREADS", None)
        else:
            os.environ["QV_QUERY_THREADS"] = old


def print_threads(ours, peer, peer_threads, note=""):
    """One line saying on how many threads each side runs its figures."""
    print(f"threads: quorvel {ours}, {peer} {peer_threads}" + (f" ({note})" if note else ""))


def print_checked(figures, first_column, width, digits, peer="sqlite3"):
    """Prints (name, our seconds, peer seconds, our check, peer check[, speed-up]) rows with
    the speed-up (peer time / ours, unless the row gives its own) and both checks, then stops
    with an error naming every row whose checks differ."""
    print(f"{first_column:<{width}} {'quorvel s':>10} {peer + ' s':>10} {'speed-up':>9}  "
          f"check: quorvel / {peer}")
    for name, q, s, q_check, s_check, *given in figures:
        ratio = given[0] if given else s / q
        print(f"{name:<{width}} {q:>10.{digits}f} {s:>10.{digits}f} {ratio:>9.2f}  "
              f"{q_check} / {s_check}")
    wrong = [f[0] for f in figures if f[3] != f[4]]
    if wrong:
        sys.exit("answers differ: " + ", ".join(wrong))


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def timed_pair(ours, peer, ours_first):
    """(our seconds, peer seconds), the two run in the order asked."""
    if ours_first:
        tq = timed(ours)
        return tq, timed(peer)
    ts = timed(peer)
    return timed(ours), ts


def repeated(one_repeat, repeats):
    """Runs one_repeat(ours_first) `repeats` times, ours first in even repeats and the peer
    first in odd ones, so that a slow second of a loaded machine falls on both sides alike.
    Each repeat makes its own fresh state and returns its rows (name, our seconds, peer
    seconds, our check, peer check). Returns the rows for print_checked: the median of each
    side's times and of the per-repeat speed-ups, with the first repeat's checks; stops with
    an error when a repeat's checks differ between the sides or from the first repeat's."""
    runs = [one_repeat(i % 2 == 0) for i in range(repeats)]
    out = []
    for j, (name, _, _, q_check, s_check) in enumerate(runs[0]):
        for run in runs:
            if run[j][0] != name or run[j][3] != run[j][4] or run[j][3:] != (q_check, s_check):
                sys.exit(f"answers differ: {name}: " + "; ".join(
                    f"{r[j][3]} / {r[j][4]}" for r in runs))
        out.append((name, statistics.median(r[j][1] for r in runs),
                    statistics.median(r[j][2] for r in runs), q_check, s_check,
                    statistics.median(r[j][2] / r[j][1] for r in runs)))
    return out


def quorvel_hnsw_build(base):
    """A database holding the rows of `base` as vectors of field emb in collection v (slugs
    v/0, v/1, ...), then CREATE INDEX ... USING hnsw over them (M 16, ef_construction 200,
    cosine). Returns (db, wall s, process CPU s) of the CREATE INDEX alone."""
    from quorvel import DB

    db = DB()
    db.put_many([(f"v/{i}", '{"_collection":"v"}') for i in range(len(base))])
    db.begin_bulk()
    for i, row in enumerate(base.tolist()):
        db.put_vector(f"v/{i}", "emb", row)
    db.end_bulk()
    c0, t0 = time.process_time(), time.perf_counter()
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    return db, time.perf_counter() - t0, time.process_time() - c0


def hnswlib_build(base, m=16, ef_construction=200):
    """hnswlib's index over `base` (L2) with add_items on every core. Returns (index, wall s,
    process CPU s) of the add_items alone."""
    import hnswlib

    index = hnswlib.Index(space="l2", dim=base.shape[1])
    index.init_index(max_elements=len(base), M=m, ef_construction=ef_construction)
    index.set_num_threads(os.cpu_count())
    c0, t0 = time.process_time(), time.perf_counter()
    index.add_items(base)
    return index, time.perf_counter() - t0, time.process_time() - c0


class BuildTurns:
    """Builds of both sides taken in turns: ours first in even repeats and the peer first in
    odd ones, each build making a fresh index, so that a loaded machine's slow moments fall on
    both sides alike. `ours` and `peer` are called with no arguments and return (index, wall s,
    CPU s). A build of a small field is mostly fixed costs and one timing of it swings by half:
    the figures to print are the medians of each side's repeats (and of their ratios)."""

    def __init__(self, ours, peer, repeats):
        self.walls, self.cpus, self.peer_walls, self.peer_cpus = [], [], [], []
        self.index = self.peer_index = None
        for r in range(repeats):
            # The last repeat's indexes are kept; the earlier ones are freed before the next.
            self.index = self.peer_index = None
            if r % 2 == 0:
                self.index, w, c = ours()
                self.peer_index, pw, pc = peer()
            else:
                self.peer_index, pw, pc = peer()
                self.index, w, c = ours()
            self.walls.append(w)
            self.cpus.append(c)
            self.peer_walls.append(pw)
            self.peer_cpus.append(pc)

    @property
    def wall(self):
        return statistics.median(self.walls)

    @property
    def peer_wall(self):
        return statistics.median(self.peer_walls)

    @property
    def ratio(self):
        """The median of the repeats' ratios, our time over the peer's."""
        return statistics.median(w / p for w, p in zip(self.walls, self.peer_walls))
