"""Collection and edge-type names longer than the data files can hold are refused when
written, so that the directory can always be checkpointed."""
import json
import os

import pytest

from quorvel import DB

LIMIT = 65535
LONG = "c" * (LIMIT + 1)
LONGEST = "c" * LIMIT

WRITES = {
    "put": lambda db, name: db.put("x/1", json.dumps({"_collection": name})),
    # An escaped name counts by its decoded bytes.
    "put escaped": lambda db, name: db.put("x/1", '{"_collection": "\\u0063%s"}' % name[1:]),
    "put_many": lambda db, name: db.put_many([("x/1", json.dumps({"_collection": name}))]),
    "link": lambda db, name: db.link("x/1", "x/2", name),
    "link_meta": lambda db, name: db.link_meta("x/1", "x/2", name, '{"w": 1}'),
    "link_many": lambda db, name: db.link_many([("x/1", "x/2", name)]),
}


def contents(db):
    return sorted(db.all_slugs()), db.edge_count(), sorted(db.collection_names())


@pytest.mark.parametrize("write", WRITES)
def test_over_long_name_is_refused_before_logging(tmp_path, write):
    path = str(tmp_path / "db")
    with DB(path) as db:
        with pytest.raises(OSError, match=f"longer than the limit of {LIMIT} bytes"):
            WRITES[write](db, LONG)
        assert contents(db) == ([], 0, [])
        # The longest name that fits is stored, and checkpoints.
        WRITES[write](db, LONGEST)
        kept = contents(db)
        db.compact()
    with DB(path) as db:
        assert contents(db) == kept


FIELD = "f" * 200


@pytest.mark.parametrize("how", ["index", "rename"])
def test_index_on_a_field_name_too_long_for_a_file_name_checkpoints(tmp_path, how):
    path = str(tmp_path / "db")
    field = FIELD if how == "index" else "a"
    with DB(path) as db:
        db.execute(f"CREATE TABLE t ({field} INTEGER)")
        db.execute(f"CREATE INDEX ON t USING btree ({field})")
        if how == "rename":
            db.execute(f"ALTER TABLE t RENAME COLUMN a TO {FIELD}")
        for i in range(6):
            db.put(f"t/r{i}", json.dumps({"_collection": "t", FIELD: i}))
        db.compact()
        assert not [n for n in os.listdir(path) if n.endswith(".tmp")]
    want = [f"t/r{i}" for i in range(3, 6)]
    for opener in (DB, DB.open_paged):
        with opener(path) as db:
            assert sorted(h.slug for h in db.query(f"SELECT * FROM t WHERE {FIELD} >= 3")) == want
