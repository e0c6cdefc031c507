"""A wal.log that went missing after a checkpoint is reported, never passed over: the
checkpoint records what the log after it begins with, so an open tells a log with no write
since the checkpoint from one that is gone (deleted, emptied, zeroed, or an older copy put
back). A full open refuses naming wal.log; a read-only or paged open says so and answers from
the checkpoint, and a paged one refuses writes until compact() accepts the loss."""
import json
import shutil

import pytest

from quorvel import DB


def written(path):
    """Documents a and b in the checkpoint, c in the log after it; and a copy of the log from
    before the checkpoint."""
    with DB(str(path)) as db:
        db.put("t/a", json.dumps({"_collection": "t", "v": 1}))
        shutil.copy(path / "wal.log", path.parent / "older.log")
        db.put("t/b", json.dumps({"_collection": "t", "v": 2}))
        db.compact()
        db.put("t/c", json.dumps({"_collection": "t", "v": 3}))


LOSSES = {
    "deleted": lambda path: (path / "wal.log").unlink(),
    "emptied": lambda path: (path / "wal.log").write_bytes(b""),
    "zeroed": lambda path: (path / "wal.log").write_bytes(bytes((path / "wal.log").stat().st_size)),
    "older copy": lambda path: shutil.copy(path.parent / "older.log", path / "wal.log"),
}


@pytest.mark.parametrize("loss", LOSSES)
def test_a_lost_log_is_refused_by_a_full_open_and_reported_by_the_others(tmp_path, capfd, loss):
    path = tmp_path / "db"
    written(path)
    LOSSES[loss](path)
    before = sorted(p.name for p in path.iterdir())
    capfd.readouterr()
    with pytest.raises(OSError, match=r"^wal\.log (is missing|is empty|does not begin as the log "
                                      r"the last checkpoint started).*Put the log back"):
        DB(str(path))

    with DB.open_read_only(str(path)) as db:
        assert sorted(db.all_slugs()) == ["t/a", "t/b"]
    err = capfd.readouterr().err
    assert f"quorvel: WAL at `{path / 'wal.log'}`" in err and "answering from the checkpoint" in err
    assert sorted(p.name for p in path.iterdir()) == before  # a read-only open changes nothing

    # A paged open answers from the checkpoint too, and writes nothing: the loss stays
    # reported until the user accepts it.
    with DB.open_paged(str(path)) as db:
        assert sorted(db.all_slugs()) == ["t/a", "t/b"]
        with pytest.raises(OSError, match=r"^wal\.log .*Writes are refused until compact\(\) "
                                          r"accepts the loss$"):
            db.put("t/d", json.dumps({"_collection": "t", "v": 4}))
        for sql in ["INSERT INTO t (_key, v) VALUES ('e', 5)", "UPDATE t SET v = 9",
                    "DELETE FROM t WHERE v = 1", "CREATE INDEX ON t USING btree (v)", "BEGIN"]:
            with pytest.raises(OSError, match=r"Writes are refused"):
                db.execute(sql)
        assert [json.loads(db.get(s))["v"] for s in ("t/a", "t/b")] == [1, 2]
        assert sorted(db.all_slugs()) == ["t/a", "t/b"]
    assert "answering from the checkpoint" in capfd.readouterr().err
    assert sorted(p.name for p in path.iterdir()) == before
    with pytest.raises(OSError, match=r"^wal\.log .*Put the log back"):
        DB(str(path))

    # compact() on a paged open accepts the loss: the checkpoint's state with a new log.
    with DB.open_paged(str(path)) as db:
        db.compact()
        db.put("t/d", json.dumps({"_collection": "t", "v": 4}))
    err = capfd.readouterr().err
    if loss in ("zeroed", "older copy"):
        # The bytes that stood in the log's place are set aside, not replayed or destroyed.
        (side,) = [p for p in path.iterdir() if p.name.startswith("wal.log.cut-")]
        assert side.name in err
    with DB(str(path)) as db:
        assert sorted(db.all_slugs()) == ["t/a", "t/b", "t/d"]
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("opener", [DB, DB.open_read_only, DB.open_paged])
def test_a_log_with_no_write_since_the_checkpoint_or_with_writes_opens_quietly(tmp_path, capfd,
                                                                             opener):
    path = tmp_path / "db"
    with DB(str(path)) as db:
        db.put("t/a", json.dumps({"_collection": "t"}))
        db.compact()
    capfd.readouterr()
    with opener(str(path)) as db:
        assert db.all_slugs() == ["t/a"]
    with DB(str(path)) as db:
        db.put("t/b", json.dumps({"_collection": "t"}))
        db.compact()  # a second checkpoint names a new log
        db.put("t/c", json.dumps({"_collection": "t"}))
    with opener(str(path)) as db:
        assert sorted(db.all_slugs()) == ["t/a", "t/b", "t/c"]
    assert capfd.readouterr().err == ""
