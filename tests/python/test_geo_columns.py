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


@pytest.mark.xfail(strict=True, reason="seam: a GEO column's [lon, lat] is not yet read as a "
                   "point by the ST_ functions")
def test_a_geo_columns_position_is_read_as_a_point():
    db = DB()
    db.execute("CREATE TABLE shops (name TEXT, loc GEO)")
    db.execute("INSERT INTO shops (_key, name, loc) VALUES ('a', 'A', [10.75, 59.91])")
    assert keys(db, "SELECT * FROM shops WHERE ST_DWITHIN(loc, POINT(10.75 59.91), 5000)") == \
        ["shops/a"]
