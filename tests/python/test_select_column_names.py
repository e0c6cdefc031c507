"""How the names in a SELECT resolve: a GROUP BY name that is an alias groups by what its
column shows, two columns never land under one key, and a graph select names only the
variables its patterns bind. Each wrong form is refused with an error naming it."""
import json

import pytest

from quorvel import DB


def rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


@pytest.fixture(params=["plain", "indexed", "paged"])
def ev(request, tmp_path):
    """ev: three events over two years, linked e0 -> e1 -> e2 by "next"."""
    path = str(tmp_path / "db")
    d = DB(path)
    if request.param == "indexed":
        d.execute("CREATE INDEX ON ev USING btree (c)")
        d.execute("CREATE INDEX ON ev USING hash (v)")
    for i, (at, c, v) in enumerate([("2015-03-01T00:00:00Z", "x", 1),
                                    ("2015-06-01T00:00:00Z", "y", 2),
                                    ("2016-01-01T00:00:00Z", "x", 3)]):
        d.put(f"ev/e{i}", json.dumps({"_collection": "ev", "at": at, "c": c, "v": v}))
    d.link("ev/e0", "ev/e1", "next")
    d.link("ev/e1", "ev/e2", "next")
    if request.param == "paged":
        d.compact()
        d.close()
        d = DB.open_paged(path)
    yield d
    d.close()


# ---- GROUP BY an alias

@pytest.mark.parametrize("sql, want", [
    # An alias of a computed column groups by the computed value.
    ("SELECT YEAR(at) AS y, COUNT(*) AS n FROM ev GROUP BY y ORDER BY y",
     [{"y": 2015, "n": 2}, {"y": 2016, "n": 1}]),
    ("SELECT YEAR(at) AS y, SUM(v) AS s FROM ev GROUP BY y ORDER BY y DESC",
     [{"y": 2016, "s": 3.0}, {"y": 2015, "s": 3.0}]),
    ("SELECT CASE WHEN v > 1 THEN 'big' ELSE 'small' END AS size, COUNT(*) AS n FROM ev "
     "GROUP BY size ORDER BY size", [{"size": "big", "n": 2}, {"size": "small", "n": 1}]),
    ("SELECT YEAR(at) AS y, c, COUNT(*) AS n FROM ev GROUP BY y, c ORDER BY y, c",
     [{"y": 2015, "c": "x", "n": 1}, {"y": 2015, "c": "y", "n": 1},
      {"y": 2016, "c": "x", "n": 1}]),
    ("SELECT YEAR(at) AS y, COUNT(DISTINCT c) AS d FROM ev GROUP BY y ORDER BY y",
     [{"y": 2015, "d": 2}, {"y": 2016, "d": 1}]),
    # HAVING reads the alias of a group key as the row shows it.
    ("SELECT YEAR(at) AS y, COUNT(*) AS n FROM ev GROUP BY y HAVING y > 2015", [{"y": 2016, "n": 1}]),
    # An alias of a plain field groups by that field, even where a field has the alias's name.
    ("SELECT c AS k, COUNT(*) AS n FROM ev GROUP BY k ORDER BY k",
     [{"k": "x", "n": 2}, {"k": "y", "n": 1}]),
    ("SELECT c AS v, COUNT(*) AS n FROM ev GROUP BY v ORDER BY v",
     [{"v": "x", "n": 2}, {"v": "y", "n": 1}]),
    ("SELECT DISTINCT YEAR(at) AS y FROM ev GROUP BY y ORDER BY y", [{"y": 2015}, {"y": 2016}]),
    # Any other name is a field, as before.
    ("SELECT c, COUNT(*) AS n FROM ev GROUP BY c ORDER BY c", [{"c": "x", "n": 2}, {"c": "y", "n": 1}]),
    ("SELECT COUNT(*) AS n FROM ev GROUP BY nothing", [{"n": 3}]),
    # Graph selects: an alias of a node's field groups by that field.
    ("SELECT a.c AS k, COUNT(*) AS n FROM MATCH (a:ev) GROUP BY k ORDER BY k",
     [{"k": "x", "n": 2}, {"k": "y", "n": 1}]),
    ("SELECT b.c AS k, COUNT(*) AS n FROM MATCH (a:ev)-[:next]->(b) GROUP BY k",
     [{"k": "y", "n": 1}, {"k": "x", "n": 1}]),
])
def test_group_by_an_alias_groups_by_its_column(ev, sql, want):
    assert rows(ev, sql) == want


@pytest.mark.parametrize("sql, named", [
    ("SELECT COUNT(*) AS n FROM ev GROUP BY n", "n"),
    ("SELECT c, SUM(v) AS total FROM ev GROUP BY c, total", "total"),
    ("SELECT c, BM25(c, 'x') AS s FROM ev GROUP BY s", "s"),
    ("SELECT COUNT(*) AS n FROM MATCH (a:ev) GROUP BY n", "n"),
    ("SELECT a.c, SUM(a.v) AS s FROM MATCH (a:ev) GROUP BY s", "s"),
])
def test_group_by_an_aggregate_or_score_alias_is_refused(ev, sql, named):
    with pytest.raises(OSError, match=f"GROUP BY {named} names an? (aggregate|score)"):
        ev.query(sql)


# ---- one key per output column

@pytest.mark.parametrize("sql, key", [
    ("SELECT MIN(v), MIN(c) FROM ev", "min"),
    ("SELECT COUNT(*), COUNT(v) FROM ev", "count"),
    ("SELECT c, MAX(v), MAX(at) FROM ev GROUP BY c", "max"),
    ("SELECT v, v FROM ev", "v"),
    ("SELECT c AS k, k FROM ev", "k"),
    ("SELECT v AS n, COUNT(*) AS n FROM ev GROUP BY v", "n"),
    ("SELECT LOWER(c), LOWER(c) FROM ev", "__FUNC__LOWER__c"),
    ("SELECT a->>'z', b->>'z' FROM ev", "z"),
    ("SELECT c, BM25(c, 'x') AS c FROM ev", "c"),
    ("SELECT MIN(a.v), MIN(b.v) FROM MATCH (a:ev)-[:next]->(b)", "min"),
    ("SELECT COUNT(*), COUNT(DISTINCT b) FROM MATCH (a:ev)-[:next]->(b)", "count"),
    ("SELECT a.v, a.v FROM MATCH (a:ev)", "a.v"),
    ("SELECT a.v AS q, b.c AS q FROM MATCH (a:ev)-[:next]->(b)", "q"),
    ("SELECT a.v AS x FROM MATCH (a:ev) UNION SELECT a.v AS y, a.c AS y FROM MATCH (a:ev)", "y"),
    ("SELECT a.v AS x, b.v AS x FROM MATCH (a:ev), MATCH (b:ev)", "x"),
])
def test_two_columns_under_one_key_are_refused(ev, sql, key):
    with pytest.raises(OSError, match=f'two output columns have the key "{key}".*aliases'):
        ev.query(sql)


@pytest.mark.parametrize("sql, want", [
    ("SELECT MIN(v) AS lo, MIN(c) AS first FROM ev", [{"lo": 1.0, "first": None}]),
    ("SELECT COUNT(*) AS rows_, COUNT(v) AS count FROM ev", [{"rows_": 3, "count": 3}]),
    ("SELECT a.v, b.v FROM MATCH (a:ev)-[:next]->(b) ORDER BY a.v",
     [{"a.v": 1, "b.v": 2}, {"a.v": 2, "b.v": 3}]),
    ("SELECT a.v, b.v FROM MATCH (a:ev {_key: 'e0'}), MATCH (b:ev {_key: 'e2'})",
     [{"a.v": 1, "b.v": 3}]),
])
def test_columns_with_their_own_keys_answer(ev, sql, want):
    assert rows(ev, sql) == want


# ---- variables a graph select names

@pytest.mark.parametrize("sql, var", [
    ("SELECT c.v AS x FROM MATCH (a:ev)-[:next]->(b)", "c"),
    ("SELECT a.v AS x FROM MATCH (a:ev)-[:next]->(b) WHERE z.v = 1", "z"),
    ("SELECT COUNT(*) AS n FROM MATCH (a:ev)-[:next]->(b) WHERE z.v BETWEEN 1 AND 2", "z"),
    ("SELECT SUM(z.v) AS s FROM MATCH (a:ev)-[:next]->(b)", "z"),
    ("SELECT COUNT(DISTINCT z) AS n FROM MATCH (a:ev)-[:next]->(b)", "z"),
    ("SELECT z.c || 'x' AS t FROM MATCH (a:ev)", "z"),
    ("SELECT CASE WHEN z.v > 1 THEN 1 ELSE 0 END AS k FROM MATCH (a:ev)", "z"),
    ("SELECT a.c, COUNT(*) AS n FROM MATCH (a:ev) GROUP BY a.c, z.c", "z"),
    ("SELECT a.v AS x FROM MATCH (a:ev)-[:next]->(b) ORDER BY z.v", "z"),
    # After WITH, only the stage's names and variables are bound.
    ("SELECT a.v AS x FROM MATCH (a:ev)-[:next]->(b) WITH b MATCH (b)-[:next]->(w)", "a"),
    ("SELECT w.v AS x FROM MATCH (a:ev)-[:next]->(b) WITH z MATCH (b)-[:next]->(w)", "z"),
])
def test_a_variable_no_pattern_binds_is_refused(ev, sql, var):
    with pytest.raises(OSError, match=f'variable "{var}" is not bound'):
        ev.query(sql)


@pytest.mark.parametrize("sql, want", [
    ("SELECT b.v AS x FROM MATCH (a:ev)-[e:next]->(b) WHERE a.v = 1 ORDER BY e.since", [{"x": 2}]),
    ("SELECT w.v AS x, b.v AS y FROM MATCH (a:ev)-[:next]->(b) WITH b MATCH (b)-[:next]->(w)",
     [{"x": 3, "y": 2}]),
    ("SELECT t AS x FROM MATCH (a:ev)-[:next]->(b) WITH SUM(b.v) AS t MATCH (a:ev)", [{"x": 5.0}] * 3),
    ("SELECT a.v AS x FROM MATCH (a:ev) ORDER BY x DESC", [{"x": 3}, {"x": 2}, {"x": 1}]),
])
def test_variables_the_patterns_bind_answer(ev, sql, want):
    assert rows(ev, sql) == want
