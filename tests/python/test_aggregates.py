"""Grouping and aggregating with SQL: GROUP BY with HAVING, aggregate results and their
types, DISTINCT, LIMIT and OFFSET over groups and distinct rows, and the plan of a grouped
query."""
import json

import pytest

from quorvel import DB


@pytest.fixture
def db():
    d = DB()
    rows = [("a", 1), ("a", 2), ("b", 10), ("c", 5), ("c", 6), ("c", None), ("d", "7")]
    for i, (city, price) in enumerate(rows):
        d.put(f"t/{i}", json.dumps({"_collection": "t", "city": city, "price": price}))
    d.put("t/1f", json.dumps({"_collection": "t", "city": 1.0}))
    d.put("t/1i", json.dumps({"_collection": "t", "city": 1}))
    d.put("t/none", json.dumps({"_collection": "t"}))
    d.put("t/null", json.dumps({"_collection": "t", "city": None}))
    yield d
    d.close()


def rows(db, sql):
    hits = db.query(sql)
    assert all(h.slug == "" for h in hits)
    return [json.loads(h.payload) for h in hits]


def test_groups_come_in_first_seen_order_and_keep_number_kinds(db):
    got = rows(db, "SELECT city, COUNT(*) AS n FROM t GROUP BY city")
    assert got == [{"city": "a", "n": 2}, {"city": "b", "n": 1}, {"city": "c", "n": 3},
                   {"city": "d", "n": 1}, {"city": 1.0, "n": 1}, {"city": 1, "n": 1},
                   {"n": 2}]  # missing and null share a group; its first document lacks city
    assert [type(r["city"]) for r in got[4:6]] == [float, int]


def test_aggregate_results_and_types(db):
    (row,) = rows(db, "SELECT COUNT(*) AS n, COUNT(price) AS np, SUM(price) AS s, "
                      "AVG(price) AS a, MIN(price) AS lo, MAX(price) AS hi, "
                      "COUNT(DISTINCT city) AS d FROM t")
    # "7" is a string: neither counted nor summed; 1 and 1.0 are two distinct values.
    assert row == {"n": 11, "np": 5, "s": 24.0, "a": 4.8, "lo": 1.0, "hi": 10.0, "d": 6}
    assert isinstance(row["n"], int) and isinstance(row["s"], float)
    (empty,) = rows(db, "SELECT COUNT(*) AS n, SUM(price) AS s, AVG(price) AS a FROM t "
                        "WHERE price > 100")
    assert empty == {"n": 0, "s": 0.0, "a": None}


@pytest.mark.parametrize("having, cities", [
    ("total > 5", ["b", "c"]),                     # an alias
    ("COUNT(*) > 1", ["a", "c"]),                  # an aggregate also in the select list
    ("MAX(price) > 5", ["b", "c"]),                # an aggregate only HAVING names
    ("n BETWEEN 2 AND 3", ["a", "c"]),
    ("city IN ('a', 'b')", ["a", "b"]),
    ("city LIKE 'b%'", ["b"]),
    ("NOT NOT n > 1", ["a", "c"]),
    ("total > 5 AND n < 2", ["b"]),
])
def test_having(db, having, cities):
    got = rows(db, "SELECT city, COUNT(*) AS n, SUM(price) AS total FROM t "
                   f"WHERE price > 0 GROUP BY city HAVING {having}")
    assert [r["city"] for r in got] == cities


def test_limit_and_offset_count_groups_and_distinct_rows(db):
    assert rows(db, "SELECT city, COUNT(*) AS n FROM t WHERE price > 0 GROUP BY city LIMIT 1") \
        == [{"city": "a", "n": 2}]
    assert rows(db, "SELECT city, COUNT(*) AS n FROM t WHERE price > 0 GROUP BY city "
                    "ORDER BY n DESC LIMIT 1 OFFSET 1") == [{"city": "c", "n": 2}]
    hits = db.query("SELECT DISTINCT city FROM t WHERE price > 0 LIMIT 2 OFFSET 1")
    assert [json.loads(h.payload) for h in hits] == [{"city": "b"}, {"city": "c"}]
    assert [h.slug for h in hits] == ["t/2", "t/3"]
    assert rows(db, "SELECT COUNT(*) AS n FROM t LIMIT 1") == [{"n": 11}]
    assert rows(db, "SELECT COUNT(*) AS n FROM t LIMIT 0") == []


def test_explain_of_a_grouped_query(db):
    plan = [json.loads(h.payload)
            for h in db.explain("SELECT city, COUNT(*) FROM t GROUP BY city HAVING COUNT(*) > 1")]
    assert [p["step"] for p in plan] == ["Seq Scan", "GroupBy", "Having", "Project"]
    assert [p["seq"] for p in plan] == [0, 1, 2, 3]
    assert plan[0]["detail"] == "collection (11 rows)"
    assert plan[3]["detail"] == "city, __AGG__COUNT__*"


def test_shortest_path_and_groups_on_a_paged_open(tmp_path):
    path = str(tmp_path / "db")
    db = DB(path)
    for key, city in [("ali", "a"), ("bea", "b"), ("cem", "a")]:
        db.put(f"users/{key}", json.dumps({"_collection": "users", "_key": key, "city": city}))
    db.link("users/ali", "users/bea", "knows")
    db.link("users/bea", "users/cem", "knows")
    db.compact()
    db.close()
    paged = DB.open_paged(path)
    try:
        (row,) = paged.query("SELECT length(p) FROM MATCH SHORTEST (a:users)-[p]->(b:users) "
                             "WHERE a._key = 'ali' AND b._key = 'cem'")
        assert json.loads(row.payload) == {"length": 2}
        assert rows(paged, "SELECT city, COUNT(*) AS n FROM users GROUP BY city") == [
            {"city": "a", "n": 2}, {"city": "b", "n": 1}]
    finally:
        paged.close()


@pytest.mark.parametrize("road", ["plain", "indexed", "paged"])
def test_float_zeros_inside_arrays_and_objects_are_one_value(tmp_path, road):
    # -0.0 and 0.0 are one value at any depth; the integer 0 stays apart from both, as 1 from
    # 1.0. The payload texts are compared (to Python, [-0.0] == [0] holds), with the zero a
    # group shows, and the order of groups, left to the documents' order.
    docs = [{"a": [-0.0], "o": {"z": -0.0}}, {"a": [0.0], "o": {"z": 0.0}},
            {"a": [0], "o": {"z": 0}}, {"a": [[1.5, -0.0]], "o": {"z": [0.0]}},
            {"a": [[1.5, 0.0]], "o": {"z": [-0.0]}}]
    path = str(tmp_path / "db")
    d = DB(path)
    if road == "indexed":
        d.execute("CREATE INDEX ON z USING btree (a)")
        d.execute("CREATE INDEX ON z USING hash (o)")
    for i, doc in enumerate(docs):
        d.put(f"z/{i}", json.dumps({"_collection": "z", **doc}))
    if road == "paged":
        d.compact()
        d.close()
        d = DB.open_paged(path)
    answers = {
        "SELECT DISTINCT a FROM z": ['{"a":[-0.0]}', '{"a":[0]}', '{"a":[[1.5,-0.0]]}'],
        "SELECT COUNT(DISTINCT o) AS n FROM z": ['{"n":3}'],
        "SELECT COUNT(DISTINCT a) AS n FROM z": ['{"n":3}'],
        "SELECT a, COUNT(*) AS n FROM z GROUP BY a":
            ['{"a":[-0.0],"n":2}', '{"a":[0],"n":1}', '{"a":[[1.5,-0.0]],"n":2}'],
        "SELECT o, COUNT(*) AS n FROM z GROUP BY o":
            ['{"n":2,"o":{"z":-0.0}}', '{"n":1,"o":{"z":0}}', '{"n":2,"o":{"z":[0.0]}}'],
        "SELECT COUNT(DISTINCT a.o) AS n FROM MATCH (a:z)": ['{"n":3}'],
        "SELECT a.a, COUNT(*) AS n FROM MATCH (a:z) GROUP BY a.a":
            ['{"a.a":[-0.0],"n":2}', '{"a.a":[0],"n":1}', '{"a.a":[[1.5,-0.0]],"n":2}'],
    }
    try:
        for sql, want in answers.items():
            got = [h.payload.replace("-0.0", "0.0") for h in d.query(sql)]
            assert sorted(got) == sorted(w.replace("-0.0", "0.0") for w in want), sql
    finally:
        d.close()


@pytest.fixture
def scored():
    d = DB()
    d.execute("CREATE TABLE p (x INTEGER, y TEXT, body TEXT, emb VECTOR)")
    for key, x, y, body, emb in [("a", 1, "u", "red fox", "[1.0, 0.0]"),
                                 ("b", 1, "v", "blue fox", "[0.0, 1.0]"),
                                 ("c", 2, "w", "red hen", "[1.0, 1.0]")]:
        d.execute(f"INSERT INTO p (_key, x, y, body, emb) VALUES ('{key}', {x}, '{y}', "
                  f"'{body}', {emb})")
    yield d
    d.close()


@pytest.mark.parametrize("sql, column", [
    # Neither grouped nor aggregated: one value per document, none per group.
    ("SELECT x, y FROM p GROUP BY x", "y"),
    ("SELECT x, VECTOR_L2(emb, [1.0, 0.0]) AS d FROM p GROUP BY x", "d"),
    ("SELECT x, VECTOR_COSINE(emb, [1.0, 0.0]) AS d, COUNT(*) AS n FROM p GROUP BY x", "d"),
    ("SELECT x, BM25(body, 'red') AS s FROM p GROUP BY x", "s"),
    ("SELECT x, COUNT(*) AS n, BM25(body, 'red') * 2 + 1 AS s FROM p GROUP BY x", "s"),
    ("SELECT x, BM25(body, 'fox') FROM p GROUP BY x", "_bm25_body_score"),
    # One row for the whole set has no one document to score.
    ("SELECT VECTOR_L2(emb, [1.0, 0.0]) AS d, COUNT(*) AS n FROM p", "d"),
    ("SELECT MAX(x) AS m, BM25(body, 'red') AS s FROM p", "s"),
])
def test_a_column_a_group_cannot_answer_is_refused_by_name(scored, sql, column):
    with pytest.raises(OSError, match=f'column "{column}" must appear in the GROUP BY'):
        scored.query(sql)


def test_grouped_and_computed_columns_are_answered(scored):
    # What a group's row can answer stays: keys, aggregates, CASE over a key, and a function
    # of a member read on the group's first document.
    assert rows(scored, "SELECT x, COUNT(*) AS n, CASE WHEN x > 1 THEN 'hi' ELSE 'lo' END AS c "
                        "FROM p GROUP BY x") == [{"x": 1, "n": 2, "c": "lo"},
                                                 {"x": 2, "n": 1, "c": "hi"}]
    # Scores stay on rows of single documents.
    got = scored.query("SELECT x, VECTOR_L2(emb, [1.0, 0.0]) AS d FROM p ORDER BY d")
    assert [(h.slug, json.loads(h.payload)["d"]) for h in got] == [
        ("p/a", 0.0), ("p/c", 1.0), ("p/b", 2.0)]
