"""Writing graph selects (SELECT … FROM MATCH): what the parser refuses, with the reason the
user reads, rather than answering another question."""
import json

import pytest

from quorvel import DB


@pytest.fixture
def db():
    d = DB()
    yield d
    d.close()


DEEP_SUM = "SELECT SUM(" + " + ".join(["a.x"] * 100_000) + ") FROM MATCH (a)"


@pytest.mark.parametrize(
    "sql, message",
    [
        ("SELECT a FROM MATCH (a) WHERE a.x = 1 OR a.y = 2",
         "invalid value: OR is not supported in a MATCH WHERE; write the alternatives as UNION arms"),
        ("SELECT a FROM MATCH (a) ORDER BY a.x, a.y", "expected end of query, got `Comma`"),
        ("SELECT b FROM MATCH (a)-[:KNOWS OR LIKES]->(b)", "expected ], got `Kw(Or)`"),
        ("SELECT b FROM MATCH (a)-[e:KNOWS WHERE e.w > 1]->(b)", "expected ], got `Kw(Where)`"),
        ("SELECT b FROM MATCH (a)-[:KNOWS*1..100001]->(b)",
         "invalid value: graph hop depth exceeds the maximum (100000)"),
        ("SELECT b FROM MATCH (a)<-[:KNOWS]->(b)",
         "expected -, got `Arrow (expected `-` to close backward `<-[…]-` hop)`"),
        ("SELECT p FROM MATCH p = (a)-[:KNOWS]->(b)",
         "invalid value: path variable 'p' is read only via length(p) / nodes(p) / "
         "relationships(p), not dotted field access"),
        ("SELECT a.name, COUNT(*) FROM MATCH (a:people) GROUP BY a.city",
         'column "a.name" must appear in the GROUP BY clause or be used in an aggregate function'),
        ("SELECT x FROM MATCH (a) WITH SUM(a.v) MATCH (b)",
         "expected AS alias (required for aggregate/complex expressions), got `Kw(Match)`"),
        (DEEP_SUM, "invalid value: expression nesting too deep (> 128 levels)"),
    ],
)
def test_refused_with_reason(db, sql, message):
    with pytest.raises(OSError) as e:
        db.query(sql)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "sql, params, message",
    [
        # A bound node name must be a slug (a string); it is never read as pattern text.
        ("SELECT b FROM MATCH ($1)-->(b)", [7], "parameter $1: expected string"),
        ("SELECT b FROM MATCH (a) WITH a MATCH ($1)", [True], "parameter $1: expected string"),
        ("SELECT SUM(a.x * $1) FROM MATCH (a)", ["2"], "parameter $1: expected number"),
        ("SELECT b FROM MATCH (a)-[*1..$1]->(b)", [-1],
         "invalid value: graph hop range invalid: min 1 > max 0"),
    ],
)
def test_parameters_are_checked_values(db, sql, params, message):
    with pytest.raises(OSError) as e:
        db.query(sql, params)
    assert str(e.value) == message


@pytest.fixture
def scored_graph():
    """p/a1 -> q/b1 and p/a2 -> q/b2, each a ordered against its b by every score kind, so
    scoring the wrong node shows as the reverse order."""
    d = DB()

    def put(slug, doc):
        d.put(slug, json.dumps({"_collection": slug.split("/")[0], **doc}))

    for slug, n, text, lon, vec in [("p/a1", 3, "alpha", 0, [0.0, 0.0]),
                                    ("p/a2", 1, "gamma", 5, [1.0, 1.0]),
                                    ("q/b1", 1, "gamma", 5, [1.0, 1.0]),
                                    ("q/b2", 3, "alpha", 0, [0.0, 0.0])]:
        put(slug, {"n": n, "t": text,
                   "geometry": {"type": "Point", "coordinates": [lon, 0]}})
        d.put_vector(slug, "emb", vec)
    d.link_meta("p/a1", "q/b1", "r", '{"w": 2}')
    d.link_meta("p/a2", "q/b2", "r", '{"w": 1}')
    d.execute("CREATE INDEX ON p USING bm25 (t)")
    d.execute("CREATE INDEX ON q USING bm25 (t)")
    yield d
    d.close()


@pytest.mark.parametrize(
    "order, keys",
    [
        ("VECTOR_L2(a.emb, [1.0, 1.0]) ASC", ["b2", "b1"]),
        ("VECTOR_L2(b.emb, [1.0, 1.0]) ASC", ["b1", "b2"]),
        ("BM25(a.t, 'gamma') DESC", ["b2", "b1"]),
        ("BM25(b.t, 'gamma') DESC", ["b1", "b2"]),
        ("ST_DISTANCE(a.geometry, POINT(0 0)) ASC", ["b1", "b2"]),
        ("ST_DISTANCE(b.geometry, POINT(0 0)) ASC", ["b2", "b1"]),
        ("VECTOR_L2(a.emb, [1.0, 1.0]) * 10 + a.n ASC", ["b2", "b1"]),
        # An unqualified name reads the node the pattern ends on, as before.
        ("VECTOR_L2(emb, [1.0, 1.0]) ASC", ["b1", "b2"]),
        ("VECTOR_L2(b.emb, [1.0, 1.0]) + n ASC", ["b1", "b2"]),
    ],
)
def test_score_order_reads_the_variable_it_names(scored_graph, order, keys):
    for distinct in ["", "DISTINCT "]:
        rows = scored_graph.query(
            f"SELECT {distinct}b._key AS k FROM MATCH (a:p)-[e:r]->(b:q) ORDER BY {order}")
        assert [json.loads(h.payload)["k"] for h in rows] == keys, (distinct, order)


def test_score_order_through_with_stages(scored_graph):
    base = "SELECT b._key AS k FROM MATCH (a:p) WITH a MATCH (a)-[:r]->(b:q) ORDER BY "
    for order, keys in [("VECTOR_L2(a.emb, [1.0, 1.0])", ["b2", "b1"]),
                        ("VECTOR_L2(b.emb, [1.0, 1.0])", ["b1", "b2"]),
                        # The stage's documents still hold the members the score reads.
                        ("VECTOR_L2(a.emb, [1.0, 1.0]) * 0 + a.n", ["b2", "b1"]),
                        ("ST_DISTANCE(a.geometry, POINT(0 0))", ["b1", "b2"])]:
        rows = scored_graph.query(base + order)
        assert [json.loads(h.payload)["k"] for h in rows] == keys, order


PAIR = "SELECT b._key AS k FROM MATCH (a:p)-[e:r]->(b:q) ORDER BY "


@pytest.mark.parametrize(
    "sql, message",
    [
        (PAIR + "VECTOR_L2(z.emb, [1.0, 1.0])",
         "invalid value: ORDER BY names 'z', which the MATCH pattern does not bind"),
        (PAIR + "VECTOR_L2(a.emb, [1.0, 1.0]) + b.n",
         "invalid value: a score ORDER BY reads one node; it names both 'a' and 'b'"),
        # A bare field reads the node the pattern ends on, here b.
        (PAIR + "VECTOR_L2(a.emb, [1.0, 1.0]) + n",
         "invalid value: a score ORDER BY reads one node; it names both 'a' and 'b'"),
        (PAIR + "VECTOR_L2(e.emb, [1.0, 1.0])",
         "invalid value: ORDER BY VECTOR_L2, BM25, SEARCH_SCORE and ST_DISTANCE read a node, "
         "and 'e' is an edge"),
        ("SELECT b._key AS k, COUNT(*) AS c FROM MATCH (a:p)-[:r]->(b:q) GROUP BY b._key "
         "ORDER BY VECTOR_L2(a.emb, [1.0, 1.0])",
         "invalid value: a grouped MATCH select cannot be ordered by a score of 'a': its rows "
         "stand for many nodes"),
        # The stage carries a's value, not its node.
        ("SELECT b._key AS k FROM MATCH (a:p) WITH a.n AS n MATCH (b:q) "
         "ORDER BY VECTOR_L2(a.emb, [1.0, 1.0])",
         "invalid value: ORDER BY names 'a', which the select's rows do not hold as a node"),
    ],
)
def test_score_order_refuses_what_it_cannot_score(scored_graph, sql, message):
    with pytest.raises(OSError) as e:
        scored_graph.query(sql)
    assert str(e.value) == message
