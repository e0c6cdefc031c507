"""An order taken by walking a sorted index is the exact order of the values: the index files
integers past 2^53 under their doubles (2^53 and 2^53 + 1 under one key), and the documents
then decide among what one key holds, equal values keeping member order as every sort does.
Every query must answer as the road without an index, whose values are Python's exact sort;
with 64 and more documents, so that the roads walking the index for their order fire."""
import json

import pytest

from quorvel import DB

P53 = 2**53
WIDE = [P53 + 1, P53, P53 + 3, P53 + 2, -P53 - 1, -P53, float(P53), P53 + 1, 2**63 + 1, 2**63,
        2**64 - 1, 2**64 - 2, -(2**63) + 1, -(2**63)]
VALUES = [(i * 37) % 50 - 25 for i in range(60)] + WIDE  # member order: small ones first
QUERIES = [
    "SELECT a FROM c ORDER BY a",
    "SELECT a FROM c ORDER BY a DESC",
    "SELECT DISTINCT a FROM c ORDER BY a",
    "SELECT DISTINCT a FROM c ORDER BY a DESC",
    "SELECT a FROM c WHERE NOT (_id = 'c/zz') ORDER BY a DESC",
    "SELECT a FROM c WHERE NOT (_id = 'c/zz') ORDER BY a",
    "SELECT a FROM c ORDER BY a DESC LIMIT 9",
    "SELECT a FROM c ORDER BY a LIMIT 7 OFFSET 2",
    "SELECT DISTINCT a FROM c ORDER BY a DESC LIMIT 6",
    "SELECT a FROM c WHERE a > 5 ORDER BY a",
    "SELECT a FROM c WHERE a < -5 ORDER BY a DESC",
    "SELECT a FROM c WHERE a <> 3 ORDER BY a DESC LIMIT 12",
]


def fill(db):
    db.put_many([(f"c/k{i:03d}", json.dumps({"_collection": "c", "a": v}))
                 for i, v in enumerate(VALUES)])


def answer(db, sql):
    return [(h.slug, json.loads(h.payload).get("a")) for h in db.query(sql)]


@pytest.fixture(scope="module")
def plain():
    db = DB()
    fill(db)
    yield db
    db.close()


@pytest.fixture(scope="module", params=["btree-live", "hash-live", "btree-reopened",
                                        "btree-paged"])
def indexed(request, tmp_path_factory):
    kind, road = request.param.split("-")
    path = str(tmp_path_factory.mktemp("order") / "db")
    db = DB(path)
    db.execute(f"CREATE INDEX ON c USING {kind} (a)")
    fill(db)
    if road != "live":
        db.compact()
        db.close()
        db = DB.open_paged(path) if road == "paged" else DB(path)
    yield db
    db.close()


def test_the_plain_road_is_the_exact_order(plain):
    up = sorted(VALUES)
    assert [a for _, a in answer(plain, "SELECT a FROM c ORDER BY a")] == up
    assert [a for _, a in answer(plain, "SELECT a FROM c ORDER BY a DESC")] == up[::-1]
    # DISTINCT tells 2^53 from 2^53 as a float; P53 + 1, written twice, is one row.
    distinct = [a for _, a in answer(plain, "SELECT DISTINCT a FROM c ORDER BY a")]
    assert distinct == sorted({json.dumps(v): v for v in VALUES}.values())


@pytest.mark.parametrize("sql", QUERIES)
def test_an_index_walk_orders_as_the_documents_do(plain, indexed, sql):
    assert answer(indexed, sql) == answer(plain, sql)
