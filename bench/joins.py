"""Multi-FROM joins through `query` beside sqlite3 on the same rows.

A collection of N documents {"i": i, "g": i % 10}. Cases: the three-way self-join whose
conditions each name one item (x.i = 1 AND y.i = 2 AND z.i = 3), and a two-way join whose
conditions leave G rows on each side (x.g = 0 AND y.g = 1), so that the product itself is
(N / 10)^2 rows. sqlite3 answers the same SQL over a table t(i, g). The rows themselves are
checked equal (every row's values, as a sorted list; the check printed is the row count and
the sum of the values); prints the best of three runs and the speed-up (sqlite3 time /
quorvel time; above 1 means quorvel is faster). sqlite3 runs on one thread; ours is timed at
every core it may use and on one thread (QV_QUERY_THREADS=1), each ratio pairing the same
sqlite3 time.

Then COUNT(*) of products over a second collection of P documents {"i": i, "g": i % 10}
(sqlite3: table u): the whole P x P product, and the product with a condition on each item
(x.g = 0 AND y.g < 5). The check is the count itself.

Then aggregates folded over the whole P x P product: SUM(x.i), and MAX(y.i) beside
COUNT(*). The check is the row of values itself (our floats equal to sqlite3's integers).

Usage: python3 bench/joins.py [N] [P]   (defaults: 216, 3000)
"""
import json
import sqlite3
import sys
import timeit

from quorvel import DB

from bench_common import our_threads, print_threads, query_threads

REPEATS = 3

# name -> (ours, sqlite3, the output keys of our rows in sqlite3's column order)
CASES = {
    "three_way_point": (
        "SELECT x.i AS i FROM a AS x, a AS y, a AS z WHERE x.i = 1 AND y.i = 2 AND z.i = 3",
        "SELECT x.i FROM t AS x, t AS y, t AS z WHERE x.i = 1 AND y.i = 2 AND z.i = 3",
        ("i",)),
    "two_way_groups": (
        "SELECT x.i AS i, y.i AS j FROM a AS x, a AS y WHERE x.g = 0 AND y.g = 1",
        "SELECT x.i, y.i FROM t AS x, t AS y WHERE x.g = 0 AND y.g = 1",
        ("i", "j")),
}

# COUNT(*) of products over the P documents of b (sqlite3: u).
COUNT_CASES = {
    "product_count": (
        "SELECT COUNT(*) AS n FROM b AS x, b AS y",
        "SELECT COUNT(*) AS n FROM u AS x, u AS y",
        ("n",)),
    "product_count_narrowed": (
        "SELECT COUNT(*) AS n FROM b AS x, b AS y WHERE x.g = 0 AND y.g < 5",
        "SELECT COUNT(*) AS n FROM u AS x, u AS y WHERE x.g = 0 AND y.g < 5",
        ("n",)),
}

# Aggregates over the same product, folded without holding a combined row.
AGGREGATE_CASES = {
    "product_sum": (
        "SELECT SUM(x.i) AS s FROM b AS x, b AS y",
        "SELECT SUM(x.i) AS s FROM u AS x, u AS y",
        ("s",)),
    "product_max_count": (
        "SELECT MAX(y.i) AS m, COUNT(*) AS n FROM b AS x, b AS y",
        "SELECT MAX(y.i) AS m, COUNT(*) AS n FROM u AS x, u AS y",
        ("m", "n")),
}


def our_rows(hits, keys):
    return sorted(tuple(json.loads(h.payload)[k] for k in keys) for h in hits)


def check(rows):
    return (len(rows), sum(sum(r) for r in rows))


def best_ms(fn):
    """(best time in ms over REPEATS runs, one run's result)."""
    out = fn()
    return min(timeit.repeat(fn, number=1, repeat=REPEATS)) * 1000, out


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 216
    p = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    db = DB()
    db.put_many([(f"a/{i}", json.dumps({"_collection": "a", "i": i, "g": i % 10}))
                 for i in range(n)])
    db.put_many([(f"b/{i}", json.dumps({"_collection": "b", "i": i, "g": i % 10}))
                 for i in range(p)])
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (i INTEGER, g INTEGER)")
    lite.executemany("INSERT INTO t VALUES (?, ?)", [(i, i % 10) for i in range(n)])
    lite.execute("CREATE TABLE u (i INTEGER, g INTEGER)")
    lite.executemany("INSERT INTO u VALUES (?, ?)", [(i, i % 10) for i in range(p)])
    print(f"{n} documents in a (t), {p} in b (u)")
    print_threads(f"{our_threads()} and 1 (as each row says)", "sqlite3", 1)
    print(f"{'case':<36}{'quorvel ms':>12}{'sqlite3 ms':>12}{'speed-up':>10}  "
          f"check (rows, sum): quorvel / sqlite3")
    for name, (ours, theirs, keys) in {**CASES, **COUNT_CASES, **AGGREGATE_CASES}.items():
        t_lite, lite_rows = best_ms(lambda: lite.execute(theirs).fetchall())
        lite_rows = sorted(lite_rows)
        for threads in (None, 1):
            with query_threads(threads):
                t_ours, hits = best_ms(lambda: db.query(ours))
            rows = our_rows(hits, keys)
            if rows != lite_rows:
                sys.exit(f"{name}: rows differ: quorvel {check(rows)}, sqlite3 {check(lite_rows)}")
            label = f"{name}, {'one thread' if threads else 'every core'}"
            print(f"{label:<36}{t_ours:>12.2f}{t_lite:>12.2f}{t_lite / t_ours:>10.2f}  "
                  f"{check(rows)} / {check(lite_rows)}")
    db.close()


if __name__ == "__main__":
    main()
