"""A select list of score columns alone (VECTOR_*, BM25, ST_DISTANCE) answers those columns,
as it does beside other columns, never the whole document with the score added; `*` with a
score still gives the document and the score. Each shape is compared with the same select
that also lists `_key`, on the plain and the indexed roads (hnsw, bm25, spatial), live and
reopened."""
import json

import pytest

from quorvel import DB

SCORES = [
    ("VECTOR_L2(e, [0.0, 0.0]) AS l2", "l2"),
    ("VECTOR_COSINE(e, [1.0, 0.5]) AS c", "c"),
    ("VECTOR_L2(e, [0.0, 0.0]) * 2 + 1 AS a", "a"),
    ("BM25(bio, 'chess') AS s", "s"),
    ("BM25(bio, 'chess')", "_bm25_bio_score"),
    ("ST_DISTANCE(geometry, POINT(10.75 59.91)) AS m", "m"),
]
TAILS = [
    "",
    " WHERE n > 3",
    " ORDER BY VECTOR_L2(e, [0.0, 0.0]) ASC LIMIT 5",
    " ORDER BY ST_DISTANCE(geometry, POINT(10.75 59.91)) ASC LIMIT 4",
    " ORDER BY BM25(bio, 'chess') DESC LIMIT 3",
    " WHERE VECTOR_NEAR(e, [0.5, 0.5], 4)",
    " WHERE ST_DWITHIN(geometry, POINT(10.75 59.91), 50000)",
    " ORDER BY n DESC LIMIT 6 OFFSET 2",
]


def fill(db):
    for i in range(40):
        doc = {"_collection": "d", "n": i % 7,
               "bio": ["plays chess", "paints", "chess and go", "reads"][i % 4]}
        if i % 5:
            doc["geometry"] = {"type": "Point", "coordinates": [10.0 + i * 0.05, 59.5 + i * 0.02]}
        db.put(f"d/k{i:02d}", json.dumps(doc))
        if i % 6:
            db.put_vector(f"d/k{i:02d}", "e", [float(i % 9), float(i % 4) - 1.5])


@pytest.fixture(scope="module", params=[(False, False), (True, False), (False, True),
                                        (True, True)],
                ids=["plain-live", "indexed-live", "plain-reopened", "indexed-reopened"])
def scored(request, tmp_path_factory):
    indexed, reopen = request.param
    path = str(tmp_path_factory.mktemp("scores") / "db")
    db = DB(path)
    db.execute("CREATE INDEX ON d USING bm25 (bio)")
    if indexed:
        db.execute("CREATE INDEX ON d USING hnsw (e)")
        db.execute("CREATE INDEX ON d USING spatial (geometry)")
    fill(db)
    if reopen:
        db.compact()
        db.close()
        db = DB(path)
    yield db
    db.close()


@pytest.mark.parametrize("tail", TAILS)
@pytest.mark.parametrize("item,name", SCORES)
def test_score_columns_alone_answer_only_themselves(scored, item, name, tail):
    beside = [(h.slug, json.loads(h.payload))
              for h in scored.query(f"SELECT _key, {item} FROM d{tail}")]
    alone = [(h.slug, json.loads(h.payload)) for h in scored.query(f"SELECT {item} FROM d{tail}")]
    assert alone == [(slug, {k: v for k, v in row.items() if k != "_key"})
                     for slug, row in beside]
    assert all(set(row) <= {name} for _, row in alone)
    assert beside and any(name in row for _, row in beside)


def test_two_scores_alone_and_star_with_a_score(scored):
    rows = [json.loads(h.payload) for h in scored.query(
        "SELECT VECTOR_L2(e, [0.0, 0.0]) AS l2, BM25(bio, 'chess') AS s FROM d "
        "ORDER BY n LIMIT 5")]
    assert len(rows) == 5 and all(set(r) <= {"l2", "s"} and "s" in r for r in rows)
    whole = [json.loads(h.payload) for h in scored.query(
        "SELECT *, VECTOR_L2(e, [0.0, 0.0]) AS l2 FROM d ORDER BY n LIMIT 5")]
    assert len(whole) == 5 and all({"bio", "n", "_key", "l2"} <= set(r) for r in whole)
    distinct = sorted(json.dumps(json.loads(h.payload)) for h in scored.query(
        "SELECT DISTINCT BM25(bio, 'chess') AS s FROM d"))
    assert len(distinct) >= 2 and all(set(json.loads(r)) == {"s"} for r in distinct)
