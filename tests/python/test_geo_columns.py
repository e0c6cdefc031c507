"""A declared GEO column: a GeoJSON object passed as JSON text (a parameter stays a string) is
stored as that object, which the spatial functions read; text that holds no object is
refused. On every road a user opens the database by."""
import json

import pytest

from quorvel import DB
from roads import on_every_road

NEAR_OSLO = {"type": "Point", "coordinates": [10.76, 59.92]}
ROME = {"type": "Point", "coordinates": [12.4964, 41.9028]}
AREA = {"type": "Polygon", "coordinates": [[[10.6, 59.8], [10.9, 59.8], [10.9, 60.0],
                                            [10.6, 60.0], [10.6, 59.8]]]}


def keys(db, sql, params=None):
    return sorted(h.slug for h in db.query(sql, params or []))


def load(db):
    db.execute("CREATE TABLE shops (name TEXT, loc GEO)")
    db.execute("INSERT INTO shops (_key, name, loc) VALUES ($1, $2, $3)",
               ["b", "B", json.dumps(NEAR_OSLO)])
    db.execute("INSERT INTO shops (_key, name, loc) VALUES ($1, $2, $3), ($4, $5, $6)",
               ["c", "C", json.dumps(ROME), "d", "D", json.dumps(ROME)])


def change(db):
    assert db.execute("UPDATE shops SET loc = $1 WHERE _key = 'd'", [json.dumps(AREA)]) == 1


@pytest.mark.parametrize("compact_between", [False, True], ids=["logged", "checkpointed"])
def test_a_geojson_text_parameter_is_stored_as_its_object(tmp_path, compact_between):
    def check(db, road):
        docs = {k: json.loads(db.get(f"shops/{k}"))["loc"] for k in "bcd"}
        assert docs == {"b": NEAR_OSLO, "c": ROME, "d": AREA}, road
        assert keys(db, "SELECT * FROM shops WHERE ST_DWITHIN(loc, POINT(10.75 59.91), 5000)") \
            == ["shops/b", "shops/d"], road
        assert keys(db, "SELECT * FROM shops WHERE ST_CONTAINS(loc, POINT(10.75 59.91))") == \
            ["shops/d"], road
        got = json.loads(db.query("SELECT ST_DISTANCE(loc, POINT(10.75 59.91)) AS m FROM shops "
                                  "WHERE _key = 'b'")[0].payload)["m"]
        assert 1000 < got < 1500, road

    on_every_road(tmp_path, load, change, check, compact_between)


def test_a_geo_column_refuses_text_that_holds_no_geometry_object():
    db = DB()
    db.execute("CREATE TABLE shops (loc GEO)")
    db.execute("INSERT INTO shops (_key, loc) VALUES ('x', $1)", [json.dumps(ROME)])
    for bad in ["not json", "[1, 2", '"quoted"', "3", "[10.75, 59.91]"]:
        with pytest.raises(OSError, match="expected Geo"):
            db.execute("INSERT INTO shops (_key, loc) VALUES ('y', $1)", [bad])
        with pytest.raises(OSError, match="expected Geo"):
            db.execute("UPDATE shops SET loc = $1 WHERE _key = 'x'", [bad])
    assert db.get("shops/y") is None
    assert json.loads(db.get("shops/x"))["loc"] == ROME


def test_a_geo_columns_position_is_kept_as_written(tmp_path):
    db = DB(str(tmp_path / "d"))
    db.execute("CREATE TABLE shops (name TEXT, loc GEO)")
    db.execute("INSERT INTO shops (_key, name, loc) VALUES ('a', 'A', [10.75, 59.91])")
    db.execute("INSERT INTO shops (_key, name, loc) VALUES ($1, $2, $3)",
               ["b", "B", [10.123456789, 59.987654321]])
    db.execute("UPDATE shops SET loc = [10.5, 59.25] WHERE _key = 'a'")
    want = {"shops/a": [10.5, 59.25], "shops/b": [10.123456789, 59.987654321]}
    for reopen in (False, True):
        if reopen:
            db.close()
            db = DB(str(tmp_path / "d"))
        assert {s: json.loads(db.get(s))["loc"] for s in want} == want
    db.close()


# A GEO column's bare position is a Point to every ST_ function, on every road. Beside the
# positions: a GeoJSON polygon in the column, a null, a missing column, a position off the
# globe, and an undeclared numeric array (a vector, say) which no ST_ function reads. The
# second table names its GEO column "geometry", which the grid's nearest-first road serves.
HERE = "POINT(10.75 59.91)"
BOX = "POLYGON((10 59, 11.5 59, 11.5 60.5, 10 60.5, 10 59))"
POSITION_CASES = [
    (f"SELECT * FROM shops WHERE ST_DWITHIN(loc, {HERE}, 5000)", ["a", "b", "d"]),
    # D's area holds the point: 0 m away.
    (f"SELECT * FROM shops WHERE ST_DISTANCE(loc, {HERE}, 5000)", ["a", "b", "d"]),
    (f"SELECT * FROM shops WHERE ST_WITHIN(loc, {BOX})", ["a", "b", "d"]),
    (f"SELECT * FROM shops WHERE ST_INTERSECTS(loc, {BOX})", ["a", "b", "d"]),
    (f"SELECT * FROM shops WHERE ST_CONTAINS(loc, {HERE})", ["d"]),
    (f"SELECT * FROM shops WHERE ST_DWITHIN(loc, POINT(12.4964 41.9028), 1)", ["c"]),
    (f"SELECT * FROM shops WHERE ST_DWITHIN(emb, {HERE}, 5000) AND name = 'E'", []),
    # A and D (whose area holds the point) are both 0 m away: ties keep the member order.
    (f"SELECT * FROM shops ORDER BY ST_DISTANCE(loc, {HERE}) ASC LIMIT 4", ["a", "d", "b", "c"]),
    (f"SELECT * FROM shops ORDER BY ST_DISTANCE(loc, {HERE}) DESC LIMIT 4", ["c", "b", "a", "d"]),
    (f"SELECT * FROM spots ORDER BY ST_DISTANCE(geometry, {HERE}) ASC LIMIT 2", ["p", "q"]),
    (f"SELECT * FROM spots WHERE ST_DISTANCE(geometry, {HERE}, 5000)", ["p", "q"]),
    (f"SELECT * FROM spots WHERE ST_DWITHIN(geometry, {HERE}, 5000)", ["p", "q"]),
    (f"SELECT a._key FROM MATCH (a:shops) WHERE ST_DWITHIN(a.loc, {HERE}, 5000)", ["a", "b", "d"]),
    (f"SELECT a._key FROM MATCH (a:shops) ORDER BY ST_DISTANCE(a.loc, {HERE}) LIMIT 3",
     ["a", "d", "b"]),
    ("SELECT * FROM near", ["a", "b", "d"]),
]


def load_positions(db):
    db.execute("CREATE TABLE shops (name TEXT, loc GEO)")
    db.execute("CREATE TABLE spots (name TEXT, geometry GEO)")
    db.execute("INSERT INTO shops (_key, name, loc) VALUES ('a', 'A', [10.75, 59.91]), "
               "('b', 'B', [10.76, 59.92, 12.5]), ('c', 'C', [2.35, 48.85]), ('n', 'N', NULL), "
               "('m', 'M', [200, 10])")
    db.execute("INSERT INTO shops (_key, name, loc) VALUES ('d', 'D', $1)", [json.dumps(AREA)])
    db.execute("INSERT INTO shops (_key, name) VALUES ('x', 'X')")
    db.put("shops/e", json.dumps({"_collection": "shops", "name": "E", "emb": [10.75, 59.91]}))
    db.execute("INSERT INTO spots (_key, name, geometry) VALUES ('p', 'P', [10.75, 59.91]), "
               "('q', 'Q', [10.76, 59.92]), ('r', 'R', [2.35, 48.85])")
    db.execute(f"CREATE MATERIALIZED VIEW near AS SELECT _key, name FROM shops "
               f"WHERE ST_DWITHIN(loc, {HERE}, 5000)")


def change_positions(db):
    # Rome's shop moves to Paris, a position write through UPDATE, and the view follows.
    assert db.execute("UPDATE shops SET loc = [12.4964, 41.9028] WHERE _key = 'c'") == 1
    assert db.execute("REFRESH VIEW near") >= 0


def position_answers(db):
    got = {}
    for sql, _ in POSITION_CASES:
        rows = db.query(sql)
        got[sql] = [json.loads(h.payload).get("a._key") or h.slug.split("/")[1] for h in rows]
    got["measured"] = {json.loads(h.payload)["_key"]: json.loads(h.payload)["m"] for h in db.query(
        f"SELECT _key, ST_DISTANCE(loc, {HERE}) AS m FROM shops")}
    # An unaliased ST_CENTROID column keeps its marker as its name.
    got["centroids"] = {json.loads(h.payload)["_key"]: json.loads(h.payload).get(
        "__ST_Centroid__loc") for h in db.query("SELECT _key, ST_CENTROID(loc) FROM shops")}
    return got


def check_positions(db, road):
    got = position_answers(db)
    for sql, want in POSITION_CASES:
        ordered = "ORDER BY" in sql
        assert (got[sql] if ordered else sorted(got[sql])) == want, (road, sql)
    m = got["measured"]
    assert m["a"] == 0 and 1000 < m["b"] < 1500 and 1_000_000 < m["c"], (road, m)
    assert all(m[k] is None for k in "nmxe"), (road, m)
    c = got["centroids"]
    assert c["a"] == {"type": "Point", "coordinates": [10.75, 59.91]}, (road, c)
    assert c["b"] == {"type": "Point", "coordinates": [10.76, 59.92]}, (road, c)
    assert all(c[k] is None for k in "nmxe"), (road, c)


def test_a_geo_columns_position_is_read_as_a_point(tmp_path):
    # In memory, without a grid and with one made after the first writes, then every road a
    # durable database is opened by, and a read-only open beside the writer.
    for indexed in (False, True):
        db = DB()
        load_positions(db)
        if indexed:
            db.execute("CREATE INDEX ON shops USING spatial (loc)")
        change_positions(db)
        check_positions(db, f"memory, grid={indexed}")
    on_every_road(tmp_path, load_positions, change_positions, check_positions)
    with DB(str(tmp_path / "db")) as writer:
        with DB.open_read_only(str(tmp_path / "db")) as reader:
            check_positions(reader, "read-only")
        check_positions(writer, "beside a reader")


# ALTER TABLE changes which members are GEO columns, and so what unchanged documents hold as
# their geometry: each step's answers, with a grid and without, then after a log replay and
# a checkpoint reopen. "f" holds a position under "spot" before that column is declared.
ALTER_STEPS = [
    # (statement, table, column, within 5 km, nearest by ST_DISTANCE of the column)
    (None, "shops", "loc", ["a", "b", "d"], "a"),
    ("ALTER TABLE shops RENAME COLUMN loc TO place", "shops", "place", ["a", "b", "d"], "a"),
    ("ALTER TABLE shops RENAME TO stores", "stores", "place", ["a", "b", "d"], "a"),
    ("ALTER TABLE stores ALTER COLUMN place TYPE JSON", "stores", "place", ["d"], "d"),
    ("ALTER TABLE stores ALTER COLUMN place TYPE GEO", "stores", "place", ["a", "b", "d"], "a"),
    ("ALTER TABLE stores ADD COLUMN spot GEO", "stores", "place", ["a", "b", "d", "f"], "a"),
    ("ALTER TABLE stores DROP COLUMN place", "stores", "spot", ["f"], "f"),
]


def alter_answers(db, table, column):
    near = keys(db, f"SELECT * FROM {table} WHERE ST_DWITHIN({column}, {HERE}, 5000)")
    # A renamed table's documents keep their slugs: keys are compared.
    nearest = [h.slug.split("/")[1] for h in db.query(
        f"SELECT * FROM {table} ORDER BY ST_DISTANCE({column}, {HERE}) ASC LIMIT 1")]
    return [s.split("/")[1] for s in near], nearest


def run_alter_steps(db, road):
    db.execute("CREATE TABLE shops (name TEXT, loc GEO)")
    db.execute("INSERT INTO shops (_key, name, loc) VALUES ('a', 'A', [10.75, 59.91]), "
               "('b', 'B', [10.76, 59.92]), ('c', 'C', [2.35, 48.85])")
    db.execute("INSERT INTO shops (_key, name, loc) VALUES ('d', 'D', $1)", [json.dumps(AREA)])
    db.put("shops/f", json.dumps({"_collection": "shops", "name": "F", "spot": [10.75, 59.91]}))
    if road == "grid":
        db.execute("CREATE INDEX ON shops USING spatial (loc)")
    for statement, table, column, want, closest in ALTER_STEPS:
        if statement:
            db.execute(statement)
        assert alter_answers(db, table, column) == (want, [closest]), (road, statement)


def test_alter_table_changes_what_a_geo_column_holds_as_a_point(tmp_path):
    for road in ("no grid", "grid"):
        run_alter_steps(DB(), road)
    path = str(tmp_path / "d")
    with DB(path) as db:
        run_alter_steps(db, "durable")
    _, table, column, want, closest = ALTER_STEPS[-1]
    for road in ("log replay", "checkpoint reopen"):
        with DB(path) as db:
            assert alter_answers(db, table, column) == (want, [closest]), road
            db.compact()
    with DB.open_paged(path) as db:
        assert alter_answers(db, table, column) == (want, [closest]), "paged"


def test_a_table_declared_over_stored_documents_reads_their_positions(tmp_path):
    # Documents put before CREATE TABLE declares their member GEO: its positions are points
    # from then on, with the grid as without it, and through a replay and a checkpoint.
    def answers(db):
        return (keys(db, f"SELECT * FROM shops WHERE ST_DWITHIN(loc, {HERE}, 5000)"),
                [h.slug for h in db.query(
                    f"SELECT * FROM shops ORDER BY ST_DISTANCE(loc, {HERE}) ASC LIMIT 1")])

    def run(db, grid):
        db.put("shops/a", json.dumps({"_collection": "shops", "loc": [10.75, 59.91]}))
        db.put("shops/b", json.dumps({"_collection": "shops", "loc": [2.35, 48.85]}))
        if grid:
            db.execute("CREATE INDEX ON shops USING spatial (loc)")
        assert answers(db) == ([], ["shops/a"]), grid  # ST_DISTANCE: the first of two nulls
        db.execute("CREATE TABLE shops (name TEXT, loc GEO)")
        assert answers(db) == (["shops/a"], ["shops/a"]), grid

    for grid in (False, True):
        run(DB(), grid)
    path = str(tmp_path / "d")
    with DB(path) as db:
        run(db, True)
    for road in ("log replay", "checkpoint reopen"):
        with DB(path) as db:
            assert answers(db) == (["shops/a"], ["shops/a"]), road
            db.compact()


def test_a_failed_commit_takes_back_what_its_alter_made_of_the_positions():
    for grid in (False, True):
        db = DB()
        db.execute("CREATE TABLE shops (name TEXT, loc GEO)")
        db.execute("INSERT INTO shops (_key, name, loc) VALUES ('a', 'A', [10.75, 59.91])")
        if grid:
            db.execute("CREATE INDEX ON shops USING spatial (loc)")
        db.execute("BEGIN")
        db.execute("ALTER TABLE shops ALTER COLUMN loc TYPE JSON")
        db.execute("UPDATE shops SET name = [1, 2] WHERE _key = 'a'")  # TEXT refuses it
        with pytest.raises(OSError, match="expected Text"):
            db.execute("COMMIT")
        assert keys(db, f"SELECT * FROM shops WHERE ST_DWITHIN(loc, {HERE}, 10)") == \
            ["shops/a"], grid
