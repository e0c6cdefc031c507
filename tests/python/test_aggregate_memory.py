"""Aggregates, groups and DISTINCT whose answers are a handful of rows answer within a small
amount of memory however many documents they read: they fold each document into its
group's accumulators, or its value into the set of values met, instead of holding a row per
document first. Run in a child process whose address space is capped a little above what
the database and a first round of queries take, so that a road that holds a row per
document runs out of memory there while a folding one answers."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

DOCS = 400_000
HEADROOM_MIB = 48

CHILD = textwrap.dedent(r'''
    import json, os, resource, sys
    from quorvel import DB

    n, headroom, sql = int(sys.argv[1]), int(sys.argv[2]) << 20, sys.argv[3]
    d = DB()
    def docs(coll, n):
        for start in range(0, n, 50_000):
            d.put_many([(f"{coll}/{i}", json.dumps({"_collection": coll, "_key": str(i),
                                                    "g": i % 10, "x": i % 1000 / 4,
                                                    "s": f"s{i % 5}"}))
                        for i in range(start, min(n, start + 50_000))])
    docs("c", n)
    docs("w", 3_000)
    if "-[:e]->" in sql:
        # Each document links to the next, the last to the first.
        for coll, count in (("c", n), ("w", 3_000)):
            for start in range(0, count, 50_000):
                d.link_many([(f"{coll}/{i}", f"{coll}/{(i + 1) % count}", "e")
                             for i in range(start, min(count, start + 50_000))])
    # The query once over a few documents before the cap, cut into morsels as a large set
    # is, so that the pool's threads, their heaps and the query's reserve are in place: what
    # the cap then meets is what the query holds.
    os.environ["QV_FORCE_PARALLEL_SCAN"] = "1"
    d.query(sql.format(c="w"))
    del os.environ["QV_FORCE_PARALLEL_SCAN"]
    size = next(int(line.split()[1]) << 10 for line in open("/proc/self/status")
                if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + headroom, size + headroom))
    try:
        out = [json.loads(h.payload) for h in d.query(sql.format(c="c"))]
    except (OSError, MemoryError) as e:
        out = "error: " + str(e)
    print(json.dumps(out), flush=True)
''')


def expected(sql, n):
    """The answer worked out from the generated documents."""
    g = [i % 10 for i in range(n)]
    x = [i % 1000 / 4 for i in range(n)]
    return {**CASES, **LAST_ITEM_CASES}[sql](list(range(n)), g, x)


def sums_by_group(ids, g, x):
    out = {}
    for i in ids:
        out.setdefault(g[i], [0, 0.0])
        out[g[i]][0] += 1
        out[g[i]][1] += x[i]
    return out


def first_seen(pairs):
    """Each key with the value of its first pair, in the order keys are first met."""
    out = {}
    for k, v in pairs:
        out.setdefault(k, v)
    return out


def first_seen_counts(keys):
    """Each key with how often it comes, in the order keys are first met."""
    out = {}
    for k in keys:
        out[k] = out.get(k, 0) + 1
    return out.items()


CASES = {
    # A pattern of one node binds each start once: its groups and sets are the answer.
    "SELECT a.g AS g, COUNT(*) AS n FROM MATCH (a:{c}) GROUP BY a.g":
        lambda ids, g, x: [{"g": k, "n": v[0]} for k, v in sums_by_group(ids, g, x).items()],
    "SELECT COUNT(DISTINCT a.s) AS d, MAX(a.x) AS m FROM MATCH (a:{c})":
        lambda ids, g, x: [{"d": 5, "m": max(x)}],
    "SELECT k AS k, n AS n FROM MATCH (a:{c}) WITH a.g AS k, COUNT(*) AS n MATCH ('{c}/0')":
        lambda ids, g, x: [{"k": k, "n": v[0]} for k, v in sums_by_group(ids, g, x).items()],
    "SELECT DISTINCT a.s AS s FROM MATCH (a:{c})":
        lambda ids, g, x: [{"s": f"s{i}"} for i in range(5)],
    # Collection groups over several windows of documents: every document counted once.
    "SELECT g, COUNT(*) AS n, SUM(x) AS s, MIN(x) AS lo FROM {c} GROUP BY g HAVING COUNT(*) > 1":
        lambda ids, g, x: [{"g": k, "n": v[0], "s": v[1], "lo": min(x[i] for i in ids if g[i] == k)}
                           for k, v in sums_by_group(ids, g, x).items()],
    # Counts are the same in any order: the documents are not sorted first.
    "SELECT COUNT(*) AS n, COUNT(DISTINCT s) AS d FROM {c} ORDER BY s, x LIMIT 3":
        lambda ids, g, x: [{"n": len(ids), "d": 5}],
    # DISTINCT of few values holds those values.
    "SELECT DISTINCT s FROM {c}":
        lambda ids, g, x: [{"s": f"s{i}"} for i in range(5)],
    "SELECT DISTINCT g, s FROM {c} WHERE x > 1":
        lambda ids, g, x: list({(g[i], i % 5): {"g": g[i], "s": f"s{i % 5}"}
                                for i in ids if x[i] > 1}.values()),
    # DISTINCT under ORDER BY holds the distinct rows, each its first binding's, then sorts
    # them (the key hidden when it is no column).
    "SELECT DISTINCT a.s AS s FROM MATCH (a:{c}) ORDER BY s DESC":
        lambda ids, g, x: [{"s": f"s{i}"} for i in range(4, -1, -1)],
    "SELECT DISTINCT a.g AS g FROM MATCH (a:{c}) WHERE a.x > 200 ORDER BY a.s LIMIT 3":
        lambda ids, g, x: [{"g": k} for k, _ in sorted(
            first_seen(((g[i], f"s{i % 5}") for i in ids if x[i] > 200)).items(),
            key=lambda kv: kv[1])][:3],
    # The same over a hop, each document linked to the next: the first binding of a row ends
    # on the document after its start.
    "SELECT DISTINCT b.s AS s FROM MATCH (a:{c})-[:e]->(b) ORDER BY b.s":
        lambda ids, g, x: [{"s": f"s{i}"} for i in range(5)],
    "SELECT DISTINCT b.g AS g FROM MATCH (a:{c})-[:e]->(b) WHERE b.x > 200 ORDER BY b.s DESC "
    "LIMIT 4":
        lambda ids, g, x: [{"g": k} for k, _ in sorted(
            first_seen(((g[j], f"s{j % 5}") for j in ids[1:] + ids[:1] if x[j] > 200)).items(),
            key=lambda kv: kv[1], reverse=True)][:4],
    # A WITH stage after a pattern of one node takes its rows a part at a time when what
    # follows folds them: the select's aggregates, or the next stage's.
    "SELECT SUM(b.x) AS s, COUNT(*) AS n, MAX(a.g) AS hi FROM MATCH (a:{c}) WITH a "
    "MATCH (a)-[:e]->(b)":
        lambda ids, g, x: [{"s": sum(x), "n": len(ids), "hi": max(g)}],
    "SELECT k AS k, n AS n FROM MATCH (a:{c}) WHERE a.x > 1 WITH a MATCH (a)-[:e]->(b) "
    "WITH b.g AS k, COUNT(*) AS n MATCH ('{c}/0')":
        lambda ids, g, x: [{"k": k, "n": n} for k, n in first_seen_counts(
            g[(i + 1) % len(ids)] for i in ids if x[i] > 1)],
    # A UNION keeps each arm's distinct rows as the arm reads them, then the union's.
    "SELECT a.s AS s FROM MATCH (a:{c}) UNION SELECT a.g AS s FROM MATCH (a:{c}) WHERE a.x > 1":
        lambda ids, g, x: [{"s": f"s{i}"} for i in range(5)] + [{"s": k} for k in first_seen(
            (g[i], 0) for i in ids if x[i] > 1)],
    # An arm over a hop folds its distinct rows as groups, testing each start once as the
    # walk leaves it rather than keeping what it read of every start.
    "SELECT a.s AS s FROM MATCH (a:{c}) UNION SELECT b.x AS s FROM MATCH (a:{c})-[:e]->(b) "
    "WHERE a.g = 3":
        lambda ids, g, x: [{"s": f"s{i}"} for i in range(5)] + [{"s": k} for k in first_seen(
            (x[(i + 1) % len(ids)], 0) for i in ids if g[i] == 3)],
    "SELECT a.x AS v FROM MATCH (a:{c}) WHERE a.g = 3 UNION SELECT a.s AS v FROM MATCH (a:{c}) "
    "ORDER BY v DESC LIMIT 2":
        lambda ids, g, x: [{"v": "s4"}, {"v": "s3"}],
    # Join aggregates keep a few numbers per item row, never the row: the large item first,
    # counted under conditions, and last behind a narrowed one (3 x every document).
    "SELECT COUNT(*) AS n, SUM(b.x) AS s, MAX(b.g) AS hi, COUNT(DISTINCT b.s) AS d "
    "FROM {c} AS b, MATCH ('{c}/1')":
        lambda ids, g, x: [{"n": len(ids), "s": sum(x), "hi": max(g), "d": 5}],
    "SELECT COUNT(*) AS n FROM {c} AS a, {c} AS z WHERE a.g = 3 AND z.x = 0.25":
        lambda ids, g, x: [{"n": g.count(3) * x.count(0.25)}],
    "SELECT COUNT(*) AS n, MAX(b.x) AS hi, AVG(a.x) AS m, COUNT(DISTINCT b.g) AS d "
    "FROM w AS a, {c} AS b WHERE a.x = 0.25":
        lambda ids, g, x: [{"n": 3 * len(ids), "hi": max(x), "m": 0.25, "d": len(set(g))}],
}


# A large item last is read once when what its rows feed needs them once: the items before
# it make one combination, or its outputs are bounds and counts. Its numbers held per row
# (some 9 bytes per output and document, 1,600,000 documents: over 100 MB) are more than the
# heap the setup left free and a small headroom. The headroom is the room a scan's first
# buffers take on a loaded machine, where the warm-up's morsels may not reach every thread
# of the pool (4 MiB failed there, 8 MiB held); 24 MiB is still a fifth of those numbers.
LAST_ITEM_CASES = {
    "SELECT SUM(b.x) AS s, SUM(b.g) AS sg, AVG(b.x) AS m, AVG(b.g * 3) AS mg, "
    "SUM(b.x + b.g) AS t, SUM(b.x * 2) AS d, MAX(a.x) AS hi FROM w AS a, {c} AS b "
    "WHERE a._key = '1'":
        lambda ids, g, x: [{"s": sum(x), "sg": float(sum(g)), "m": sum(x) / len(x),
                            "mg": 3 * sum(g) / len(g), "t": sum(x) + sum(g), "d": 2 * sum(x),
                            "hi": 0.25}],
    "SELECT COUNT(*) AS n, MIN(b.x) AS lo, MAX(b.x) AS hi, MIN(b.g) AS glo, MAX(b.g) AS ghi, "
    "COUNT(b.x) AS c, MIN(b.x + b.g) AS lo2, MAX(b.x * 2) AS hi2, MIN(b.g - b.x) AS lo3, "
    "SUM(a.x) AS s FROM w AS a, {c} AS b WHERE a.x = 0.25":
        lambda ids, g, x: [{"n": 3 * len(ids), "lo": min(x), "hi": max(x), "glo": min(g),
                            "ghi": max(g), "c": 3 * len(ids),
                            "lo2": min(a + b for a, b in zip(x, g)), "hi2": 2 * max(x),
                            "lo3": min(b - a for a, b in zip(x, g)), "s": 0.25 * 3 * len(ids)}],
}
LAST_ITEM_DOCS = 1_600_000
LAST_ITEM_HEADROOM_MIB = 24


def run_child(sql, n=DOCS, headroom_mib=HEADROOM_MIB):
    """The answer of one query in a child of its own, so that what an earlier query left in
    the heap cannot make room for the next."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MALLOC_ARENA_MAX="2")
    proc = subprocess.run([sys.executable, "-c", CHILD, str(n), str(headroom_mib), sql],
                          env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, (proc.returncode, proc.stdout[-3000:], proc.stderr[-3000:])
    return json.loads(proc.stdout)


@pytest.mark.parametrize("sql", list(CASES))
def test_aggregates_of_many_documents_answer_within_a_small_cap(sql):
    assert run_child(sql) == expected(sql, DOCS)


@pytest.mark.parametrize("sql", list(LAST_ITEM_CASES))
def test_a_large_last_join_item_is_read_without_holding_its_numbers(sql):
    assert run_child(sql, LAST_ITEM_DOCS, LAST_ITEM_HEADROOM_MIB) == expected(sql, LAST_ITEM_DOCS)


VALUES = ["1", "1.0", "2.5", "-3", "0.1", "null", '"x"', '"y"', "true", "[1]", None]


def test_join_aggregates_answer_alike_from_members_and_whole_documents():
    """A join whose outputs aggregate holds only the members its outputs and conditions read
    of each collection document; COUNT(DISTINCT v) of a bare variable reads the documents
    whole. The same outputs beside such a count must answer alike, over random documents."""
    import random
    from quorvel import DB

    rng = random.Random(20261216)
    outputs = ["COUNT(*) AS n", "SUM(a.v) AS s", "AVG(b.v) AS m", "MIN(a.v * b.v) AS lo",
               "MAX(b.v - a.w) AS hi", "COUNT(a.w) AS c", "COUNT(DISTINCT b.g) AS d",
               "SUM(a.v + b.w) AS t"]
    conditions = ["", " WHERE a.g = 'x'", " WHERE b.v > 0", " WHERE a.w <= 1 AND b.g = 'y'"]
    answered = 0
    for round_ in range(25):
        db = DB()
        for coll in ("p", "q"):
            docs = []
            for i in range(rng.randint(1, 25)):
                members = {"pad": "z" * rng.randint(0, 40)}
                for name in ("g", "v", "w"):
                    v = rng.choice(VALUES)
                    if v is not None:
                        members[name] = json.loads(v)
                docs.append((f"{coll}/{i}", json.dumps(dict(members, _collection=coll))))
            db.put_many(docs)
        for _ in range(8):
            cols = ", ".join(rng.sample(outputs, rng.randint(1, 4)))
            sql = f"SELECT {cols} FROM p AS a, q AS b{rng.choice(conditions)}"
            whole_sql = sql.replace("SELECT ", "SELECT COUNT(DISTINCT a) AS wa, "
                                               "COUNT(DISTINCT b) AS wb, ", 1)
            members = [json.loads(h.payload) for h in db.query(sql)]
            whole = [json.loads(h.payload) for h in db.query(whole_sql)]
            for row in whole:
                row.pop("wa")
                row.pop("wb")
            assert members == whole, sql
            answered += any(v not in (0, None) for row in members for v in row.values())
    assert answered > 100


def put_join_items(rng, db, keyed):
    """Puts 1 to 30 documents into each of p, q and r: a group number "g" and mostly a float
    "v" that does not add exactly, else a value that is no number or none; with `keyed`, a
    "_key" of its own ("k0", …). Returns each collection's group numbers in put order."""
    groups = {}
    for coll in ("p", "q", "r"):
        docs = []
        for i in range(rng.randint(1, 30)):
            doc = {"_collection": coll, "_key": f"k{i}"} if keyed else {"_collection": coll}
            doc["g"] = rng.randrange(3)
            roll = rng.random()
            if roll < 0.8:
                doc["v"] = rng.uniform(-1e6, 1e6)
            elif roll < 0.9:
                doc["v"] = rng.choice(["7", None, True, 3])
            docs.append((f"{coll}/{i}", json.dumps(doc)))
        db.put_many(docs)
        groups[coll] = [json.loads(d)["g"] for _, d in docs]
    return groups


def test_join_aggregates_add_in_the_order_of_the_combined_rows():
    """The fold reads collection items as it goes (the first one row by row under the turning
    others), yet its sums must be the sums of the combined rows in the order the row road
    gives them, to the last bit: floats that do not add exactly, over random items in random
    order, some read through a pattern, with values that are no numbers."""
    import random
    from quorvel import DB

    rng = random.Random(7341)
    items = {"a": "p AS a", "b": "q AS b", "c": "MATCH (c:r)"}
    item_collection = {"a": "p", "b": "q", "c": "r"}
    checked = 0
    for round_ in range(30):
        db = DB()
        groups = put_join_items(rng, db, keyed=False)
        names = rng.sample(list(items), rng.choice([2, 2, 3]))
        body = "FROM " + ", ".join(items[n] for n in names)
        # A last pattern item takes the WHERE as its own, which tests only its variables and
        # only for equality.
        wanted = {n: rng.randrange(3) for n in names
                  if rng.random() < 0.4 and (names[-1] != "c" or n == "c")}
        conds = [f"{n}.g = {g}" for n, g in wanted.items()]
        if conds:
            body += " WHERE " + " AND ".join(conds)
        x, y = names[0], names[-1]
        sql = (f"SELECT COUNT(*) AS n, SUM({x}.v) AS s1, SUM({y}.v) AS s2, AVG({y}.v) AS m, "
               f"MIN({x}.v) AS lo, MAX({y}.v) AS hi, SUM({x}.v + {y}.v) AS s3 {body}")
        got = [json.loads(h.payload) for h in db.query(sql)]
        combined = [json.loads(h.payload) for h in
                    db.query(f"SELECT {x}.v AS x, {y}.v AS y {body}")]
        # The combined rows are the fold's reference, so their number is checked on its own:
        # a product that lost or repeated rows on both roads would agree with itself.
        product = 1
        for n in names:
            product *= sum(1 for g in groups[item_collection[n]] if wanted.get(n, g) == g)
        assert len(combined) == product, sql

        def num(v):
            return float(v) if type(v) in (int, float) else None

        def fold(values):
            total, count = -0.0, 0
            for v in values:
                if v is not None:
                    total += v
                    count += 1
            return total, count

        xs = [num(r.get("x")) for r in combined]
        ys = [num(r.get("y")) for r in combined]
        s1, _ = fold(xs)
        s2, c2 = fold(ys)
        s3, _ = fold(a + b if a is not None and b is not None else None for a, b in zip(xs, ys))
        present_x = [v for v in xs if v is not None]
        present_y = [v for v in ys if v is not None]
        want = {"n": len(combined), "s1": s1, "s2": s2, "m": s2 / c2 if c2 else None,
                "lo": min(present_x, default=None), "hi": max(present_y, default=None), "s3": s3}
        assert got == [want], sql
        checked += len(combined) > 1
    assert checked > 20


def test_a_streamed_last_item_folds_as_the_combined_rows_do():
    """A last collection item is read once, its numbers folded as they come, when the items
    before it make one combination or its outputs are bounds and counts: the answers must be
    those of the combined rows (sums to the last bit, counts once per combined row), over
    random items, some narrowed to one row, some with a pattern item between."""
    import random
    from quorvel import DB

    rng = random.Random(5150)
    checked = 0
    for round_ in range(40):
        db = DB()
        put_join_items(rng, db, keyed=True)
        body = rng.choice(["FROM p AS a, q AS b", "FROM p AS a, MATCH (c:r), q AS b"])
        one = rng.random() < 0.5
        conds = ["a._key = 'k0'"] if one else ([f"a.g = {rng.randrange(3)}"]
                                              if rng.random() < 0.5 else [])
        if "c:r" in body and one:
            conds.append("c._key = 'k0'")
        if rng.random() < 0.4:
            conds.append(f"b.g = {rng.randrange(3)}")
        if conds:
            body += " WHERE " + " AND ".join(conds)
        outputs = ("COUNT(*) AS n, MIN(b.v) AS lo, MAX(b.v * 2) AS hi, COUNT(b.v) AS c, "
                   "SUM(a.v) AS t, COUNT(DISTINCT b.g) AS d")
        if one:
            outputs += ", SUM(b.v) AS s, AVG(b.v) AS m"
        # An output reading the last item with another keeps its numbers per row.
        spans = rng.random() < 0.3
        if spans:
            outputs += ", MIN(a.v * b.v) AS sp"
        got = [json.loads(h.payload) for h in db.query(f"SELECT {outputs} {body}")]
        combined = [json.loads(h.payload) for h in
                    db.query(f"SELECT a.v AS x, b.v AS y, b.g AS g {body}")]

        def num(v):
            return float(v) if type(v) in (int, float) else None

        xs = [num(r.get("x")) for r in combined]
        ys = [num(r.get("y")) for r in combined]
        present_y = [v for v in ys if v is not None]

        def total(values):
            out = -0.0
            for v in values:
                if v is not None:
                    out += v
            return out

        want = {"n": len(combined), "lo": min(present_y, default=None),
                "hi": max((2 * v for v in present_y), default=None), "c": len(present_y),
                "t": total(xs), "d": len({r.get("g") for r in combined} - {None})}
        if spans:
            want["sp"] = min((a * b for a, b in zip(xs, ys) if a is not None and b is not None),
                             default=None)
        if one:
            want["s"] = total(ys)
            want["m"] = total(ys) / len(present_y) if present_y else None
        assert got == [want], f"SELECT {outputs} {body}"
        checked += len(combined) > 1
    assert checked > 15
