"""DISTINCT, GROUP BY and aggregates of a declared VECTOR column over MATCH patterns and
joins, against a reference written here, on every road (live, log replay, checkpoint
reopen, paged).

Each case draws a small graph: a table `items` declaring `emb VECTOR` (vectors with decimal
components, so that each is shown at the 32-bit precision it is stored at, repeats among
them), a collection `other` whose `emb` holds plain numbers, and random edges of two types
within and between them. Its queries read `emb` through a labeled or unlabeled variable:
DISTINCT must show the distinct vectors (or numbers), and GROUP BY or an aggregate must be
refused by name exactly where the variable may bind an `items` document, and answered
elsewhere as the reference computes it.

Seeded (QV_GRAPHVEC_SEED) with a fixed count of cases (QV_GRAPHVEC_CASES, default 30); a
failing case is shrunk to a few edges and printed as a reproduction."""
import json
import os
import pathlib
import random
import struct
import tempfile
from collections import Counter

from roads import on_every_road
from shrinking import drop_while_failing

GROUPED = "the VECTOR column emb cannot be grouped by"
AGGREGATED = "the VECTOR column emb cannot be aggregated or computed on"
COMPONENTS = [0.1, 3.0, 0.2, 1.0, 0.3, 2.5]
NUMBERS = [1, 2, 5, 7]
TYPES = ["rel", "r"]


class Refused:
    def __init__(self, message):
        self.message = message

    def __eq__(self, other):
        return isinstance(other, Refused) and other.message == self.message

    def __repr__(self):
        return f"refused: {self.message}"


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def draw_case(rnd):
    n_items, n_other = rnd.randint(2, 6), rnd.randint(2, 5)
    palette = [[rnd.choice(COMPONENTS), rnd.choice(COMPONENTS)] for _ in range(3)]
    items = {f"i{k}": rnd.choice(palette) for k in range(n_items)}
    other = {f"o{k}": rnd.choice(NUMBERS) for k in range(n_other)}
    slugs = [f"items/{k}" for k in items] + [f"other/{k}" for k in other]
    edges = sorted({(rnd.choice(slugs), rnd.choice(slugs), rnd.choice(TYPES))
                    for _ in range(rnd.randint(1, 3 * len(slugs)))})
    return {"items": items, "other": other, "edges": edges}


def draw_query(rnd):
    start = rnd.choice(["items", "other"])
    end = rnd.choice([None, "items", "other"])
    kind = rnd.choice(["distinct", "group", "sum", "count_distinct", "join_sum", "join_rows"])
    return {"start": start, "end": end, "var": rnd.choice("ab"), "type": rnd.choice(TYPES),
            "backward": rnd.random() < 0.3, "kind": kind}


def pattern(q):
    target = f"(b:{q['end']})" if q["end"] else "(b)"
    hop = f"<-[:{q['type']}]-" if q["backward"] else f"-[:{q['type']}]->"
    return f"MATCH (a:{q['start']}){hop}{target}"


def sql_of(q):
    v = q["var"]
    if q["kind"] == "distinct":
        return f"SELECT DISTINCT {v}.emb AS e FROM {pattern(q)}"
    if q["kind"] == "group":
        return f"SELECT {v}.emb AS e, COUNT(*) AS c FROM {pattern(q)} GROUP BY {v}.emb"
    if q["kind"] == "sum":
        return f"SELECT SUM({v}.emb) AS s FROM {pattern(q)}"
    if q["kind"] == "count_distinct":
        return f"SELECT COUNT(DISTINCT {v}.emb) AS c FROM {pattern(q)}"
    if q["kind"] == "join_sum":
        return f"SELECT SUM(a.emb) AS s FROM {q['start']} AS a, one AS o"
    return f"SELECT a.emb AS e FROM {q['start']} AS a, one AS o"


def shown(case, slug):
    coll, key = slug.split("/")
    if coll == "items":
        return [f32(x) for x in case["items"][key]]
    return case["other"][key]


def canonical(rows):
    return sorted(json.dumps(r, sort_keys=True) for r in rows)


def expected(case, q):
    """The rows the query must answer, or its refusal."""
    if q["kind"].startswith("join"):
        keys = case[q["start"]]
        values = [shown(case, f"{q['start']}/{k}") for k in keys]
        if q["kind"] == "join_rows":
            return canonical({"e": v} for v in values)
        if q["start"] == "items":
            return Refused(AGGREGATED)
        return canonical([{"s": float(sum(values))}])
    bindings = []
    for src, dst, t in case["edges"]:
        if t != q["type"]:
            continue
        a, b = (dst, src) if q["backward"] else (src, dst)
        if a.split("/")[0] != q["start"] or (q["end"] and b.split("/")[0] != q["end"]):
            continue
        bindings.append(a if q["var"] == "a" else b)
    if q["kind"] == "distinct":
        out = []
        for slug in bindings:
            if {"e": shown(case, slug)} not in out:
                out.append({"e": shown(case, slug)})
        return canonical(out)
    # A labeled variable reads the vectors of its label's table; one without a label those
    # of the documents its hop reaches.
    label = q["start"] if q["var"] == "a" else q["end"]
    reaches_items = label == "items" if label else any(s.startswith("items/") for s in bindings)
    if reaches_items:
        return Refused(GROUPED if q["kind"] == "group" else AGGREGATED)
    values = [shown(case, s) for s in bindings]
    if q["kind"] == "group":
        return canonical({"e": v, "c": c} for v, c in Counter(values).items())
    if q["kind"] == "sum":
        return canonical([{"s": float(sum(values))}])
    return canonical([{"c": len(set(values))}])


def answer(db, q):
    try:
        return canonical(json.loads(h.payload) for h in db.query(sql_of(q)))
    except OSError as e:
        for message in (GROUPED, AGGREGATED):
            if str(e).startswith(message):
                return Refused(message)
        return f"unexpected error: {e}"


def load(db, case):
    db.execute("CREATE TABLE items (name TEXT, emb VECTOR)")
    for k, v in case["items"].items():
        db.execute("INSERT INTO items (_key, name, emb) VALUES ($1, $2, $3)", [k, k, v])
    for k, n in case["other"].items():
        db.put(f"other/{k}", json.dumps({"_collection": "other", "emb": n}))
    db.put("one/x", json.dumps({"_collection": "one"}))
    for src, dst, t in case["edges"]:
        db.link(src, dst, t)


def mismatches(case, queries):
    """(road, query, got, want) of every query some road answers unlike the reference."""
    out = []
    def check(db, road):
        for q in queries:
            got, want = answer(db, q), expected(case, q)
            if got != want:
                out.append((road, sql_of(q), got, want))

    with tempfile.TemporaryDirectory() as tmp:
        on_every_road(pathlib.Path(tmp), lambda db: load(db, case), lambda db: None, check)
    return out


def test_vector_columns_over_match_and_joins_answer_as_the_reference():
    seed = int(os.environ.get("QV_GRAPHVEC_SEED", "20261217"))
    cases = int(os.environ.get("QV_GRAPHVEC_CASES", "30"))
    rnd = random.Random(seed)
    outcomes = Counter()
    for n in range(cases):
        case = draw_case(rnd)
        queries = [draw_query(rnd) for _ in range(12)]
        found = mismatches(case, queries)
        if found:
            bad = [q for q in queries if any(f[1] == sql_of(q) for f in found)]

            def fails(edges):
                return bool(mismatches(dict(case, edges=edges), bad))
            small = dict(case, edges=drop_while_failing(case["edges"], fails))
            raise AssertionError(
                f"case {n} of seed {seed}: {found[:3]}\nreproduction: case={small!r}\n"
                f"queries={[sql_of(q) for q in bad]!r}")
        for q in queries:
            outcomes[type(expected(case, q)).__name__] += 1
    # Refusals are a part of what is checked, not most of it.
    assert outcomes["list"] > outcomes["Refused"], outcomes
