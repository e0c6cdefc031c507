"""Multi-FROM joins through `query` beside sqlite3 on the same rows.

A collection of N documents {"i": i, "g": i % 10}. Cases: the three-way self-join whose
conditions each name one item (x.i = 1 AND y.i = 2 AND z.i = 3), and a two-way join whose
conditions leave G rows on each side (x.g = 0 AND y.g = 1), so that the product itself is
(N / 10)^2 rows. sqlite3 answers the same SQL over a table t(i, g). Row counts are checked
equal; prints the best of three runs and the speed-up (sqlite3 time / quorvel time; above 1
means quorvel is faster).

Usage: python3 bench/joins.py [N]   (default: 216)
"""
import json
import sqlite3
import sys
import timeit

from quorvel import DB

REPEATS = 3

CASES = {
    "three_way_point": (
        "SELECT x.i AS i FROM a AS x, a AS y, a AS z WHERE x.i = 1 AND y.i = 2 AND z.i = 3",
        "SELECT x.i FROM t AS x, t AS y, t AS z WHERE x.i = 1 AND y.i = 2 AND z.i = 3"),
    "two_way_groups": (
        "SELECT x.i AS i, y.i AS j FROM a AS x, a AS y WHERE x.g = 0 AND y.g = 1",
        "SELECT x.i, y.i FROM t AS x, t AS y WHERE x.g = 0 AND y.g = 1"),
}


def best_ms(fn):
    """(best time in ms over REPEATS runs, one run's result)."""
    out = fn()
    return min(timeit.repeat(fn, number=1, repeat=REPEATS)) * 1000, out


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 216
    db = DB()
    db.put_many([(f"a/{i}", json.dumps({"_collection": "a", "i": i, "g": i % 10}))
                 for i in range(n)])
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (i INTEGER, g INTEGER)")
    lite.executemany("INSERT INTO t VALUES (?, ?)", [(i, i % 10) for i in range(n)])
    print(f"{'case':<18}{'quorvel ms':>12}{'sqlite3 ms':>12}{'speed-up':>10}")
    for name, (ours, theirs) in CASES.items():
        t_ours, rows = best_ms(lambda: db.query(ours))
        t_lite, lite_rows = best_ms(lambda: lite.execute(theirs).fetchall())
        assert len(rows) == len(lite_rows), (name, len(rows), len(lite_rows))
        print(f"{name:<18}{t_ours:>12.2f}{t_lite:>12.2f}{t_lite / t_ours:>10.2f}")
    db.close()


if __name__ == "__main__":
    main()
