"""A declared VECTOR column read by a graph select or a join: DISTINCT shows the distinct
vectors, grouping by one is refused by name, and an aggregate is refused only where the
variable may bind a document of a table declaring the column; on every road."""
import json

import pytest

from roads import on_every_road

ITEMS = {"i1": [1.0, 0.0], "i2": [0.0, 1.0], "i3": [1.0, 1.0], "i4": [1.0, 0.0]}
ITEM_EDGES = [("i1", "i2"), ("i2", "i3"), ("i3", "i1"), ("i4", "i1")]
# A collection whose `emb` holds plain numbers, and whose edges reach no `items` document.
OTHER = {"o1": 5, "o2": 7}
GROUPED = "the VECTOR column emb cannot be grouped by"
AGGREGATED = "the VECTOR column emb cannot be aggregated or computed on"


def load(db):
    db.execute("CREATE TABLE items (name TEXT, emb VECTOR)")
    for k, v in ITEMS.items():
        db.execute("INSERT INTO items (_key, name, emb) VALUES ($1, $2, $3)", [k, k, v])
    for a, b in ITEM_EDGES:
        db.link(f"items/{a}", f"items/{b}", "rel")
    for k, n in OTHER.items():
        db.put(f"other/{k}", json.dumps({"_collection": "other", "emb": n}))
    db.link("other/o1", "other/o2", "r")
    db.put("one/x", json.dumps({"_collection": "one", "v": 1}))


def rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


def distinct(values):
    out = []
    for v in values:
        if v not in out:
            out.append(v)
    return out


STARTS = [ITEMS[a] for a, _ in ITEM_EDGES]
ENDS = [ITEMS[b] for _, b in ITEM_EDGES]

# (query, the rows it answers), each checked against what the plain select shows.
SHOWN = [
    ("SELECT DISTINCT a.emb FROM MATCH (a:items)-[:rel]->(b:items)",
     [{"a.emb": v} for v in distinct(STARTS)]),
    ("SELECT DISTINCT b.emb AS e FROM MATCH (a:items)-[:rel]->(b)",
     [{"e": v} for v in distinct(ENDS)]),
    ("SELECT DISTINCT a.emb FROM MATCH (a:items)",
     [{"a.emb": v} for v in distinct(ITEMS.values())]),
    ("SELECT DISTINCT a.emb FROM MATCH (a:items)-[:rel]->(b) LIMIT 2",
     [{"a.emb": v} for v in distinct(STARTS)[:2]]),
    ("SELECT DISTINCT b.emb FROM MATCH (a:items) WITH a MATCH (a)-[:rel]->(b)",
     [{"b.emb": v} for v in distinct(ENDS)]),
    # A UNION thins its arms to their distinct rows.
    ("SELECT a.emb AS e FROM MATCH (a:items)-[:rel]->(b) UNION "
     "SELECT b.emb AS e FROM MATCH (a:items)-[:rel]->(b)",
     [{"e": v} for v in distinct(STARTS + ENDS)]),
    # A collection whose `emb` is no vector column still groups by it.
    ("SELECT DISTINCT a.emb FROM MATCH (a:other)-[:r]->(b:other)", [{"a.emb": 5}]),
]

REFUSED = [
    ("SELECT a.emb, COUNT(*) AS c FROM MATCH (a:items)-[:rel]->(b:items) GROUP BY a.emb",
     GROUPED),
    ("SELECT COUNT(*) AS c FROM MATCH (a:items)-[:rel]->(b) GROUP BY b.emb", GROUPED),
    ("SELECT e, c FROM MATCH (a:items)-[:rel]->(b) WITH a.emb AS e, COUNT(*) AS c "
     "MATCH (x:one)", GROUPED),
    ("SELECT COUNT(DISTINCT a.emb) AS c FROM MATCH (a:items)-[:rel]->(b)", AGGREGATED),
    ("SELECT COUNT(DISTINCT a.emb) AS c FROM items AS a, one AS o", AGGREGATED),
    # Without a label, `b` reaches `items` documents by `rel` edges.
    ("SELECT SUM(b.emb) AS s FROM MATCH (a:items)-[:rel]->(b)", AGGREGATED),
    ("SELECT SUM(a.emb) AS s FROM MATCH (a:items)<-[:rel]-(b:items)", AGGREGATED),
]

# The same field name in a collection no declaring table's column reaches: answered.
ANSWERED = [
    ("SELECT SUM(a.emb) AS s FROM MATCH (a:other)-[:r]->(b:other)", [{"s": 5.0}]),
    ("SELECT SUM(b.emb) AS s FROM MATCH (a:other)-[:r]->(b)", [{"s": 7.0}]),
    ("SELECT SUM(b.emb) AS s FROM MATCH (a:other)-[]->(b)", [{"s": 7.0}]),
    ("SELECT COUNT(DISTINCT a.emb) AS c FROM MATCH (a:other)-[:r]->(b)", [{"c": 1}]),
    ("SELECT SUM(a.emb) AS s FROM other AS a, one AS o", [{"s": 12.0}]),
    ("SELECT a.emb AS e, COUNT(*) AS c FROM MATCH (a:other)-[:r]->(b) GROUP BY a.emb",
     [{"e": 5, "c": 1}]),
]


@pytest.mark.parametrize("compact_between", [False, True], ids=["logged", "checkpointed"])
def test_vector_columns_on_graph_and_join_roads(tmp_path, compact_between):
    def check(db, road):
        # The rows the DISTINCT answers are those the plain select shows.
        assert [r["a.emb"] for r in rows(
            db, "SELECT a.emb FROM MATCH (a:items)-[:rel]->(b:items)")] == STARTS, road
        for sql, want in SHOWN:
            assert rows(db, sql) == want, (road, sql)
        for sql, message in REFUSED:
            with pytest.raises(OSError, match=message):
                db.query(sql)
        for sql, want in ANSWERED:
            assert rows(db, sql) == want, (road, sql)
        # The collection road refuses the grouping as the graph roads do.
        with pytest.raises(OSError, match=GROUPED):
            db.query("SELECT emb, COUNT(*) AS c FROM items GROUP BY emb")

    on_every_road(tmp_path, load, lambda db: None, check, compact_between)


def test_an_unlabeled_variable_is_refused_once_a_hop_reaches_a_declaring_table(tmp_path):
    sql = "SELECT SUM(b.emb) AS s FROM MATCH (a:other)-[:r]->(b)"

    def change(db):
        assert rows(db, sql) == [{"s": 7.0}]
        db.link("other/o2", "items/i1", "r")

    def check(db, road):
        with pytest.raises(OSError, match=AGGREGATED):
            db.query(sql)

    on_every_road(tmp_path, load, change, check)
