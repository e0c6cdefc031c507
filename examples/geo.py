"""Geo: documents carry GeoJSON in a member (here `geometry`); ST_DWITHIN finds what lies
within a radius, ORDER BY ST_DISTANCE(...) ASC finds the nearest, and areas answer
ST_CONTAINS, ST_WITHIN and ST_AREA. Points are written POINT(lon lat), distances are in
metres on the WGS84 ellipsoid. Checks its own answers."""
import json
from typing import Any

from quorvel import DB, Hit

print(__doc__)


def doc(text: str | None) -> Any:
    """A row's or document's JSON text as a value; the examples only read texts that exist."""
    assert text is not None
    return json.loads(text)


def point(lon: float, lat: float) -> dict[str, Any]:
    return {"type": "Point", "coordinates": [lon, lat]}


def keys(hits: list[Hit]) -> list[str]:
    return sorted(h.slug.split("/")[1] for h in hits)


with DB() as db:
    cafes = {"louvre": (2.3376, 48.8606), "bastille": (2.3690, 48.8532),
             "montmartre": (2.3431, 48.8867), "versailles": (2.1204, 48.8049)}
    for key, (lon, lat) in cafes.items():
        db.put(f"cafes/{key}", json.dumps({"_collection": "cafes", "name": key,
                                          "geometry": point(lon, lat)}))
    # A park as a polygon: one ring of lon lat corners, closed on its first corner.
    ring = [[2.30, 48.85], [2.35, 48.85], [2.35, 48.87], [2.30, 48.87], [2.30, 48.85]]
    db.put("parks/centre", json.dumps({"_collection": "parks", "name": "centre",
                                       "geometry": {"type": "Polygon", "coordinates": [ring]}}))
    db.execute("CREATE INDEX ON cafes USING spatial (geometry)")

    # Within 3 km of Notre-Dame.
    near = db.query("SELECT name FROM cafes "
                    "WHERE ST_DWITHIN(geometry, POINT(2.3499 48.8530), 3000)")
    print("within 3 km:", keys(near))
    assert keys(near) == ["bastille", "louvre"]

    # The nearest two, with their distances in metres.
    nearest = [doc(h.payload) for h in db.query(
        "SELECT name, ST_DISTANCE(geometry, POINT(2.3499 48.8530)) AS metres FROM cafes "
        "ORDER BY ST_DISTANCE(geometry, POINT(2.3499 48.8530)) ASC LIMIT 2")]
    print("nearest two:", [(r["name"], round(r["metres"])) for r in nearest])
    assert [r["name"] for r in nearest] == ["louvre", "bastille"]
    assert 1200 < nearest[0]["metres"] < 1300 < nearest[1]["metres"] < 1500

    # Areas: which cafes lie in the park's rectangle, which park holds a point, and parks
    # of at least one square kilometre.
    inside = db.query("SELECT name FROM cafes WHERE "
                      "ST_WITHIN(geometry, POLYGON((2.30 48.85, 2.35 48.85, 2.35 48.87, "
                      "2.30 48.87, 2.30 48.85)))")
    assert keys(inside) == ["louvre"]
    holder = db.query("SELECT name FROM parks WHERE ST_CONTAINS(geometry, POINT(2.3376 48.8606))")
    assert keys(holder) == ["centre"]
    big = db.query("SELECT name FROM parks WHERE ST_AREA(geometry, 1000000)")
    print("parks of at least 1 km2:", keys(big))
    assert keys(big) == ["centre"]
print("geo: ok")
