"""A database opened with open_paged: documents served from the mapped topology files, and
removals of such documents taking effect."""
import json

from quorvel import DB


def checkpointed(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        for i in range(5):
            db.put(f"p/{i}", json.dumps({"_collection": "p", "n": i}))
        db.link("p/0", "p/1", "knows")
        db.compact()
    return path


def test_removing_a_document_of_the_topology_files_takes_effect(tmp_path):
    path = checkpointed(tmp_path)
    with DB.open_paged(path) as db:
        assert db.contains("p/3") and db.node_count() == 0
        db.remove("p/3")
        assert not db.contains("p/3")
        assert db.get("p/3") is None
        assert json.loads(db.get("p/4"))["n"] == 4
        # Put since the open, then removed: the files' copy does not show through.
        db.put("p/1", '{"n": 10}')
        assert json.loads(db.get("p/1"))["n"] == 10
        db.remove("p/1")
        assert db.get("p/1") is None
    # The log replays the removal over the same files.
    with DB.open_paged(path) as db:
        assert not db.contains("p/3") and not db.contains("p/1")
        assert db.contains("p/2")
