"""What the Python benchmark drivers share: finding the compiled side of a benchmark, the
table of figures whose answers both sides must agree on, and repeats of both sides taken in
turns with their medians."""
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
