"""A first look at quorvel: documents and edges in an in-memory database. Checks its own
answers."""
import json
from typing import Any

from quorvel import DB

print(__doc__)


def doc(text: str | None) -> Any:
    """A row's or document's JSON text as a value; the examples only read texts that exist."""
    assert text is not None
    return json.loads(text)


with DB() as db:  # no path: everything lives in memory, no files are written
    db.put("students/ali", '{"_collection":"students","name":"Ali","year":2}')
    db.put("students/bea", '{"_collection":"students","name":"Bea","year":3}')
    db.put("courses/math", '{"_collection":"courses","title":"Mathematics"}')
    db.put_many([
        ("courses/art", '{"_collection":"courses","title":"Art"}'),
        ("courses/chem", '{"_collection":"courses","title":"Chemistry"}'),
    ])

    db.link("students/ali", "courses/math", "takes")
    db.link_meta("students/bea", "courses/art", "takes", '{"grade":"A"}')
    db.link_many([("students/bea", "courses/chem", "takes")])

    ali = doc(db.get("students/ali"))
    print("ali:", ali["name"], "id", ali["_id"], "key", ali["_key"])
    assert (ali["name"], ali["_id"], ali["_key"]) == ("Ali", "students/ali", "ali")
    print("documents:", db.node_count(), "edges:", db.edge_count())
    assert (db.node_count(), db.edge_count()) == (5, 3)
    print("collections:", sorted(db.collection_names()))
    assert sorted(db.collection_names()) == ["courses", "students"]

    bea = sorted((e.edge_type, e.to_slug, e.meta_json) for e in db.edges_from("students/bea"))
    for edge in bea:
        print("bea", *edge)
    assert bea == [("takes", "courses/art", '{"grade":"A"}'), ("takes", "courses/chem", None)]
    assert [e.from_slug for e in db.edges_to("courses/math")] == ["students/ali"]

    db.unlink("students/bea", "courses/chem", "takes")
    db.remove("courses/chem")
    print("after removal:", db.contains("courses/chem"), db.edge_count())
    assert not db.contains("courses/chem") and db.get("courses/chem") is None
    assert db.edge_count() == 2
print(db)  # DB(closed): leaving the block closed it
assert repr(db) == "DB(closed)"
print("quickstart: ok")
