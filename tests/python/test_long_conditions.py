"""Very long AND chains: each condition is one filter, and a chain of a hundred thousand of
them answers what the short chain answers, through every road that reads a WHERE (indexed and
plain fields, a limit, grouping, MATCH and join items, EXPLAIN, UPDATE and DELETE), without
running out of stack or taking time that grows with the square of its length."""
import json

import pytest

from quorvel import DB

# Long enough that work per condition growing with the chain's length shows as a test that
# does not end; short enough that the linear work stays a second or so per case.
TERMS = 100_000
# Above the sizes where the executor reads a set whole without trying to stop early.
DOCS = 150


def chain(term, n=TERMS):
    return " AND ".join([term] * n)


def make_db(indexed):
    db = DB()
    db.put_many([(f"people/{i}", json.dumps({"_collection": "people", "age": i % 90, "w": i}))
                 for i in range(DOCS)])
    if indexed:
        db.execute("CREATE INDEX ON people USING btree (age)")
        db.execute("CREATE INDEX ON people USING btree (w)")
    return db


def slugs(hits):
    return sorted(h.slug for h in hits)


def people(pred):
    return sorted(f"people/{i}" for i in range(DOCS) if pred(i % 90, i))


@pytest.fixture(scope="module", params=[False, True], ids=["plain", "indexed"])
def db(request):
    d = make_db(request.param)
    yield d
    d.close()


@pytest.mark.parametrize(
    "where, want",
    [
        (chain("age > 1"), people(lambda age, w: age > 1)),
        (chain("age = 5"), people(lambda age, w: age == 5)),
        (chain("age != 5"), people(lambda age, w: age != 5)),
        (chain("age IN (5, 6)"), people(lambda age, w: age in (5, 6))),
        (chain("age > 1 AND w < 120", TERMS // 2), people(lambda age, w: age > 1 and w < 120)),
        # The later bounds tighten the range the first one opens.
        ("age >= 3 AND " + chain("age > 1") + " AND age < 40",
         people(lambda age, w: 3 <= age < 40)),
        # Many fields, each its own range: every one but `w` is missing from the documents.
        ("w > 10 AND " + " AND ".join(f"f{i} > 1" for i in range(TERMS)), []),
        ("(" + chain("age > 1") + ")", people(lambda age, w: age > 1)),
        ("age = 3 OR (" + chain("age > 80") + ")", people(lambda age, w: age == 3 or age > 80)),
        # Each field comes back after the other, and every bound narrows the rows: a bound
        # grouped under the field met last instead of its own changes the answer (shown by
        # planting just that: only this case failed, on the indexed fields).
        (chain("age > 1 AND w < 120 AND age < 40 AND w > 20", TERMS // 4),
         people(lambda age, w: 1 < age < 40 and 20 < w < 120)),
    ],
    ids=["range", "eq", "neq", "in", "two_fields", "tightened", "many_fields", "parenthesised",
         "or_branch", "interleaved"],
)
def test_a_long_chain_answers_as_a_short_one(db, where, want):
    assert slugs(db.query(f"SELECT * FROM people WHERE {where}")) == want


def test_long_chains_with_limits_counts_and_order(db):
    older = people(lambda age, w: age > 1)
    hits = db.query(f"SELECT * FROM people WHERE {chain('age > 1')} LIMIT 7")
    assert [h.slug for h in hits] == [f"people/{i}" for i in range(DOCS) if i % 90 > 1][:7]
    hits = db.query(f"SELECT w FROM people WHERE {chain('age > 1')} ORDER BY age DESC, w LIMIT 3")
    assert [json.loads(h.payload)["w"] for h in hits] == [89, 88, 87]
    hits = db.query(f"SELECT COUNT(*) AS n FROM people WHERE {chain('age > 1')}")
    assert json.loads(hits[0].payload) == {"n": len(older)}
    hits = db.query("SELECT age, COUNT(*) AS n FROM people GROUP BY age HAVING "
                    + chain("COUNT(*) > 1"))
    assert sorted(json.loads(h.payload)["age"] for h in hits) == list(range(DOCS - 90))


def test_long_chains_in_match_join_and_explain(db):
    want = sorted(i % 90 for i in range(DOCS) if i % 90 > 1)
    got = db.query(f"SELECT a.age AS x FROM MATCH (a:people) WHERE {chain('a.age > 1')}")
    assert sorted(json.loads(h.payload)["x"] for h in got) == want
    got = db.query("SELECT a.age AS x FROM people AS a, people AS b WHERE "
                   + chain("a.age > 1") + " AND b.w = 0")
    assert sorted(json.loads(h.payload)["x"] for h in got) == want
    plan = [json.loads(h.payload) for h in db.explain(
        f"SELECT * FROM people WHERE {chain('age > 1')}")]
    assert plan and all("step" in row for row in plan)
    plan = [json.loads(h.payload) for h in db.explain(
        f"SELECT a.age FROM MATCH (a:people) WHERE {chain('a.age > 1')}")]
    assert plan and all("step" in row for row in plan)


@pytest.mark.parametrize("indexed", [False, True], ids=["plain", "indexed"])
def test_long_chains_in_update_and_delete(indexed):
    db = make_db(indexed)
    try:
        assert db.execute(f"UPDATE people SET old = true WHERE {chain('age > 80')}") == len(
            people(lambda age, w: age > 80))
        assert slugs(db.query("SELECT * FROM people WHERE old = true")) == people(
            lambda age, w: age > 80)
        assert db.execute(f"DELETE FROM people WHERE {chain('age < 10')}") == len(
            people(lambda age, w: age < 10))
        assert slugs(db.query("SELECT * FROM people")) == people(lambda age, w: age >= 10)
    finally:
        db.close()
