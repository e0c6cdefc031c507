"""Aggregates over graph matches and joins skip what is not a number, as the collection road
does: SUM, AVG, MIN, MAX and COUNT(x) pass over rows whose value is missing, null or not a
number; COUNT(DISTINCT x) ignores missing and null; COUNT(*) counts every row; over no
counted value SUM is 0.0 and AVG, MIN and MAX are null. An arithmetic argument with a
missing or non-numeric operand is skipped like a null. Every road that folds graph or join
aggregates is checked against the collection road's answer over the same values."""
import json

import pytest

from quorvel import DB

from match_graph import rows

MISSING = object()
# Every kind of value an aggregated member may hold, in link order from the hub.
VALUES = [5, MISSING, None, 3, "7", True, 2.5, 2**63 + 5, -1, [1], {"a": 1}, False, "x", 3]

AGGS = ("MIN({x}) AS lo, MAX({x}) AS hi, SUM({x}) AS s, AVG({x}) AS av, COUNT({x}) AS c, "
        "COUNT(DISTINCT {x}) AS d, COUNT(*) AS n")


def same(got, want):
    """Rows equal, floats up to rounding (roads may add in another order)."""
    assert len(got) == len(want), (got, want)
    for g, w in zip(got, want):
        assert sorted(g) == sorted(w), (g, w)
        for k in w:
            if isinstance(w[k], float):
                assert type(g[k]) is float and g[k] == pytest.approx(w[k], rel=1e-12), (k, g, w)
            else:
                assert g[k] == w[k] and type(g[k]) is type(w[k]), (k, g, w)


def hub_and_values(values):
    """h/hub -HAS-> v/k0, v/k1, ..., the targets' w the values in order (no member for
    MISSING), g their place modulo 3. Each edge carries the same w, except a boolean: edge
    metadata keeps one in a column of numbers as 0 or 1, so those edges carry no w."""
    d = DB()
    d.put("h/hub", json.dumps({"_collection": "h", "_key": "hub"}))
    for i, v in enumerate(values):
        doc = {"_collection": "v", "_key": f"k{i}", "g": i % 3}
        if v is not MISSING:
            doc["w"] = v
        d.put(f"v/k{i}", json.dumps(doc))
        if v is MISSING or isinstance(v, bool):
            d.link("h/hub", f"v/k{i}", "HAS")
        else:
            d.link_meta("h/hub", f"v/k{i}", "HAS", json.dumps({"w": v}))
    return d


@pytest.fixture(scope="module")
def mixed():
    d = hub_and_values(VALUES)
    yield d
    d.close()


def collection_answer(d, extra="", lead=""):
    return rows(d, f"SELECT {lead}{AGGS.format(x='w')} FROM v {extra}")


def test_the_collection_road_is_the_reference(mixed):
    # The reference itself, by hand: the numbers are 5, 3, 2.5, 2**63+5, -1 and 3; every
    # present non-null value is distinct except the second 3.
    # The largest is an integer no double holds: MAX keeps it exactly, SUM and AVG add doubles.
    big = float(2**63 + 5)
    same(collection_answer(mixed), [{"lo": -1.0, "hi": 2**63 + 5, "s": 12.5 + big,
                                     "av": (12.5 + big) / 6, "c": 6, "d": 11, "n": 14}])


@pytest.mark.parametrize("body", [
    # The general fold.
    "FROM MATCH (a:h)-[:HAS]->(b:v)",
    # One node, no hops: grouping over the bound rows.
    "FROM MATCH (b:v)",
    # After a WITH stage the last stage's rows are folded as they are made.
    "FROM MATCH (a:h)-[:HAS]->(b:v) WITH b MATCH (b)<-[:HAS]-(c:h)",
    # Joins: folded as the product turns, with the value's item first or last.
    "FROM h AS a, v AS b",
    "FROM v AS b, h AS a",
    "FROM MATCH (a:h)-[:HAS]->(x:v), v AS b WHERE x._key = 'k0'",
])
def test_node_values_answer_as_the_collection_road(mixed, body):
    same(rows(mixed, f"SELECT {AGGS.format(x='b.w')} {body}"), collection_answer(mixed))


def test_edge_values_answer_as_the_collection_road(mixed):
    # The shortcut over edge metadata (no COUNT DISTINCT) and the general fold (with it).
    # The edges lack the two booleans, which only COUNT(DISTINCT …) counts.
    want = {**collection_answer(mixed)[0]}
    want["d"] -= 2
    shortcut = "MIN(e.w) AS lo, MAX(e.w) AS hi, SUM(e.w) AS s, AVG(e.w) AS av, COUNT(*) AS n"
    same(rows(mixed, f"SELECT {shortcut} FROM MATCH (a:h)-[e:HAS]->(b)"),
         [{k: want[k] for k in ("lo", "hi", "s", "av", "n")}])
    same(rows(mixed, f"SELECT {AGGS.format(x='e.w')} FROM MATCH (a:h)-[e:HAS]->(b)"), [want])


def test_groups_answer_as_the_collection_road(mixed):
    want = collection_answer(mixed, "GROUP BY g", "g, ")
    assert len(want) == 3
    for body in ["FROM MATCH (a:h)-[:HAS]->(b:v) GROUP BY b.g",
                 "FROM MATCH (a:h)-[:HAS]->(b:v) WITH b MATCH (b)<-[:HAS]-(c:h) GROUP BY b.g"]:
        got = rows(mixed, f"SELECT b.g AS g, {AGGS.format(x='b.w')} {body}")
        same(sorted(got, key=lambda r: r["g"]), sorted(want, key=lambda r: r["g"]))


def test_values_without_numbers_answer_nulls():
    # Nothing to count but the rows, and two distinct values.
    d = hub_and_values([MISSING, None, "7", False])
    try:
        want = [{"lo": None, "hi": None, "s": 0.0, "av": None, "c": 0, "d": 2, "n": 4}]
        same(collection_answer(d), want)
        for body in ["FROM MATCH (a:h)-[:HAS]->(b:v)", "FROM h AS a, v AS b", "FROM MATCH (b:v)",
                     "FROM MATCH (a:h)-[:HAS]->(b:v) WITH b MATCH (b)<-[:HAS]-(c:h)"]:
            same(rows(d, f"SELECT {AGGS.format(x='b.w')} {body}"), want)
        # The edges carry only the text.
        same(rows(d, f"SELECT {AGGS.format(x='e.w')} FROM MATCH (a:h)-[e:HAS]->(b)"),
             [{**want[0], "d": 1}])
        same(rows(d, "SELECT SUM(e.w) AS s, AVG(e.w) AS av, MIN(e.w) AS lo, MAX(e.w) AS hi "
                     "FROM MATCH (a:h)-[e:HAS]->(b)"),
             [{"s": 0.0, "av": None, "lo": None, "hi": None}])
    finally:
        d.close()


@pytest.mark.parametrize("arg, want", [
    # Numbers only, each plus one; a non-numeric operand skips the row like a null.
    ("b.w + 1", {"s": 23.5 + 2.0**63, "c": 6, "lo": 0.0}),
    # Division by 0 is 0, as ever; a missing operand still skips the row.
    ("b.w / 0", {"s": 0.0, "c": 6, "lo": 0.0}),
    ("2 / (b.w - 3)", {"s": 1.0 - 2.0 / 4 + 2.0 / (2.0**63 + 2) + 2.0 / -0.5, "c": 6, "lo": -4.0}),
    ("b.nothing + 1", {"s": 0.0, "c": 0, "lo": None}),
])
def test_arithmetic_skips_rows_with_a_missing_operand(mixed, arg, want):
    sql = "SELECT SUM({a}) AS s, MIN({a}) AS lo, AVG({a}) AS av {body}"
    for body in ["FROM MATCH (a:h)-[:HAS]->(b:v)", "FROM h AS a, v AS b",
                 "FROM MATCH (a:h)-[:HAS]->(b:v) WITH b MATCH (b)<-[:HAS]-(c:h)"]:
        got = rows(mixed, sql.format(a=arg, body=body))[0]
        assert got["s"] == pytest.approx(want["s"], rel=1e-12), (body, got)
        assert got["lo"] == want["lo"], (body, got)
        assert got["av"] == (None if want["c"] == 0 else pytest.approx(want["s"] / want["c"])), \
            (body, got)


def test_an_operand_from_another_join_item_skips_the_combined_row(mixed):
    # v x v: a combined row counts when both of its w are numbers (6 x 6 of 14 x 14).
    got = rows(mixed, "SELECT SUM(a.w + b.w) AS s, COUNT(*) AS n, MAX(a.w - b.w) AS hi, "
                      "MIN(a.w * b.w) AS lo FROM v AS a, v AS b")
    nums = [v for v in VALUES if type(v) in (int, float)]
    same(got, [{"s": float(sum(x + y for x in nums for y in nums)), "n": 14 * 14,
                "hi": float(max(x - y for x in nums for y in nums)),
                "lo": float(min(x * y for x in nums for y in nums))}])


@pytest.fixture
def ring():
    # Four documents of p, one lacking w and one holding null: a -> b -> c -> d -> a.
    d = DB()
    for key, doc in [("a", {"w": 5}), ("b", {"x": 1}), ("c", {"w": None}), ("d", {"w": 3})]:
        d.put(f"p/{key}", json.dumps({"_collection": "p", "_key": key, **doc}))
    for a, b in ["ab", "bc", "cd", "da"]:
        d.link(f"p/{a}", f"p/{b}", "T")
    yield d
    d.close()


def test_a_ring_with_a_missing_and_a_null_value(ring):
    five = "MIN({x}) AS m, SUM({x}) AS s, AVG({x}) AS a, COUNT({x}) AS c, MAX({x}) AS x"
    assert rows(ring, f"SELECT {five.format(x='w')} FROM p") == [
        {"m": 3.0, "s": 8.0, "a": 4.0, "c": 2, "x": 5.0}]
    assert rows(ring, f"SELECT {five.format(x='b.w')} FROM MATCH (a:p)-[:T]->(b:p)") == [
        {"m": 3.0, "s": 8.0, "a": 4.0, "c": 2, "x": 5.0}]
    assert rows(ring, "SELECT COUNT(DISTINCT b.w) AS d FROM MATCH (a:p)-[:T]->(b:p)") == [
        {"d": 2}]
    got = rows(ring, "SELECT b.w AS bw, MIN(a.w) AS m, AVG(a.w) AS av, COUNT(a.w) AS c "
                     "FROM MATCH (a:p)-[:T]->(b:p) GROUP BY b.w")
    # b's w is missing (a = a) or null (a = b) in the first group, 3 (a = c, null) in the
    # second, 5 (a = d) in the third.
    assert got == [{"bw": None, "m": 5.0, "av": 5.0, "c": 1},
                   {"bw": 3, "m": None, "av": None, "c": 0},
                   {"bw": 5, "m": 3.0, "av": 3.0, "c": 1}]
    assert rows(ring, f"SELECT {five.format(x='b.w')} FROM p AS a, p AS b") == [
        {"m": 3.0, "s": 32.0, "a": 4.0, "c": 8, "x": 5.0}]


def test_with_stage_aggregates_skip_missing_values(ring):
    # The stage folded from the first pattern, and a stage fed by an earlier one's rows.
    got = rows(ring, "SELECT s, av, lo, hi, n FROM MATCH (a:p)-[:T]->(b:p) WITH SUM(b.w) AS s, "
                     "AVG(b.w) AS av, MIN(b.w) AS lo, MAX(b.w) AS hi, COUNT(*) AS n MATCH ('p/a')")
    assert got == [{"s": 8.0, "av": 4.0, "lo": 3.0, "hi": 5.0, "n": 4}]
    got = rows(ring, "SELECT x, s, av, lo FROM MATCH (a:p)-[:T]->(b:p) WITH b MATCH (b)-[:T]->(c) "
                     "WITH c.w AS x, SUM(b.w) AS s, AVG(b.w) AS av, MIN(b.w) AS lo MATCH ('p/a')")
    # (b, c) rows: (b, c) and (a, b) group under null (c's w null, then missing) with b's w
    # missing and 5; (c, d) under 3 with b's w null; (d, a) under 5 with 3.
    assert sorted(got, key=lambda r: json.dumps(r, sort_keys=True)) == sorted([
        {"x": None, "s": 5.0, "av": 5.0, "lo": 5.0},
        {"x": 3, "s": 0.0, "av": None, "lo": None},
        {"x": 5, "s": 3.0, "av": 3.0, "lo": 3.0}], key=lambda r: json.dumps(r, sort_keys=True))
