"""A first look at quorvel: documents and edges in an in-memory database."""
import json

from quorvel import DB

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

    ali = json.loads(db.get("students/ali"))
    print("ali:", ali["name"], "id", ali["_id"], "key", ali["_key"])
    print("documents:", db.node_count(), "edges:", db.edge_count())
    print("collections:", sorted(db.collection_names()))
    for e in db.edges_from("students/bea"):
        print("bea", e.edge_type, e.to_slug, e.meta_json)

    db.unlink("students/bea", "courses/chem", "takes")
    db.remove("courses/chem")
    print("after removal:", db.contains("courses/chem"), db.edge_count())
print(db)  # DB(closed): leaving the block closed it
