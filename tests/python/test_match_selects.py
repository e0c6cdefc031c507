"""Writing graph selects (SELECT … FROM MATCH): what the parser refuses, with the reason the
user reads, rather than answering another question."""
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
