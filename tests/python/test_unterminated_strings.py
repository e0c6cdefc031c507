"""A string literal left open is refused in every kind of statement, rather than read as if
closed at the end of the text: nothing is answered, nothing written. Checked with and
without an index on the member, live and reopened."""
import json

import pytest

from quorvel import DB

REFUSAL = "closing the string literal"

QUERIES = [
    "SELECT v FROM ev WHERE w = 'a",
    "SELECT v FROM ev WHERE w = 'a' OR w = 'b",
    "SELECT v FROM ev WHERE w IN ('a', 'b)",
    "SELECT v FROM ev WHERE w = \"a",
    "SELECT v FROM ev WHERE w LIKE 'a%",
    "SELECT v FROM ev WHERE w = 'it''s",
    "SELECT b.v FROM MATCH (a:ev)-[:T]->(b) WHERE a._key = 'x",
    "SELECT COUNT(*) AS n FROM ev AS x, ev2 AS y WHERE x.w = 'a",
    "SELECT v FROM ev WHERE SEARCH('a",
    "SELECT v FROM ev WHERE _key = 'x",
]
STATEMENTS = [
    "INSERT INTO ev (_key, w) VALUES ('n1', 'a)",
    "INSERT INTO ev (_key, w) VALUES ('n1', 'a'), ('n2', 'b)",
    "UPDATE ev SET v = 9 WHERE w = 'a",
    "UPDATE ev SET w = 'z WHERE v = 1",
    "DELETE FROM ev WHERE w = 'a",
    "INSERT ('ev/x')-[:T]->('ev/y)",
    "DELETE ('ev/x')-[:T]->('ev/y)",
    "MATCH (a:ev) WHERE a.v = 1 INSERT (a)-[:T]->('ev/y)",
    "CREATE TABLE t2 (name TEXT DEFAULT 'x)",
    "CREATE MATERIALIZED VIEW vw AS SELECT * FROM ev WHERE w = 'a",
]


@pytest.fixture(params=[(False, False), (True, False), (False, True), (True, True)],
                ids=["plain-live", "btree-live", "plain-reopened", "btree-reopened"])
def events(request, tmp_path):
    indexed, reopen = request.param
    path = str(tmp_path / "db")
    db = DB(path)
    if indexed:
        db.execute("CREATE INDEX ON ev USING btree (w)")
    for key, v, w in [("x", 1, "a"), ("y", 2, "b"), ("z", 3, "a 'b")]:
        db.put(f"ev/{key}", json.dumps({"_collection": "ev", "v": v, "w": w}))
    db.link("ev/x", "ev/y", "T")
    if reopen:
        db.close()
        db = DB(path)
    yield db
    db.close()


def state(db):
    return (sorted((h.slug, h.payload) for h in db.query("SELECT * FROM ev")),
            db.edge_count(), db.collection_names())


@pytest.mark.parametrize("sql", QUERIES)
def test_a_query_with_an_open_literal_is_refused(events, sql):
    with pytest.raises(OSError, match=REFUSAL):
        events.query(sql)
    with pytest.raises(OSError, match=REFUSAL):
        events.explain(sql)
    with pytest.raises(OSError, match=REFUSAL):
        events.prepare(sql)


@pytest.mark.parametrize("sql", STATEMENTS)
def test_a_statement_with_an_open_literal_is_refused_and_writes_nothing(events, sql):
    before = state(events)
    with pytest.raises(OSError, match=REFUSAL):
        events.execute(sql)
    assert state(events) == before
    # In a transaction it is refused when it comes, or (a view's query, read when the view
    # is made) by the COMMIT, which then applies nothing.
    events.execute("BEGIN")
    refused = []
    for step in (sql, "COMMIT"):
        try:
            events.execute(step)
        except OSError as e:
            refused.append(str(e))
    assert len(refused) == 1 and REFUSAL in refused[0]
    assert state(events) == before


def test_show_with_an_open_literal_is_refused(events):
    with pytest.raises(OSError, match=REFUSAL):
        events.show("SHOW EDGES FROM 'ev")
