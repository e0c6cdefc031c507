"""Collection and edge-type names longer than the data files can hold are refused when
written, so that the directory can always be checkpointed."""
import json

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
