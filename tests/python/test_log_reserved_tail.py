"""The log's reserved tail: a writer that syncs lays zeros ahead of its last frame, so that a
sync commits data and not a new file length. A process that ends without closing leaves
those zeros behind; every open must read them as the end of the log (nothing lost, nothing
read from them, no warning) and a writable open must go on after the last entry."""
import json
import os
import subprocess
import sys

from quorvel import DB

# Durable statements of each kind, then an end without closing: the zeros stay.
CHILD = """
import os, sys
from quorvel import DB
db = DB(sys.argv[1])
first, count = int(sys.argv[2]), int(sys.argv[3])
for i in range(first, first + count):
    db.execute("INSERT INTO t (_key, a) VALUES ($1, $2)", [f"k{i}", i])
db.execute("UPDATE t SET a = $1 WHERE _key = $2", [-1, f"k{first}"])
db.execute("DELETE FROM t WHERE _key = $1", [f"k{first + 1}"])
os._exit(0)
"""


def run_child(path, first, count, **env):
    full = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **env)
    return subprocess.run([sys.executable, "-c", CHILD, str(path), str(first), str(count)],
                          env=full, capture_output=True, text=True, timeout=60)


def expected(*runs):
    rows = {}
    for first, count in runs:
        rows.update({f"k{i}": i for i in range(first, first + count)})
        rows[f"k{first}"] = -1
        del rows[f"k{first + 1}"]
    return rows


def rows(db):
    return {json.loads(h.payload)["_key"]: json.loads(h.payload)["a"]
            for h in db.query("SELECT _key, a FROM t")}


def log_bytes(path):
    return (path / "wal.log").read_bytes()


def make(path):
    with DB(str(path)) as db:
        db.execute("CREATE TABLE t (a INTEGER)")


def test_an_unclosed_writer_leaves_zeros_that_every_open_reads_as_the_end(tmp_path, capfd):
    path = tmp_path / "db"
    make(path)
    closed = log_bytes(path)
    assert not closed.endswith(b"\0" * 8)  # a closed log ends at its last frame
    done = run_child(path, 0, 40)
    assert done.returncode == 0, done.stderr
    left = log_bytes(path)
    assert len(left.rstrip(b"\0")) + 65536 <= len(left)
    capfd.readouterr()
    with DB.open_read_only(str(path)) as db:
        assert rows(db) == expected((0, 40))
    assert log_bytes(path) == left  # a read-only open leaves the file as it is
    with DB(str(path)) as db:
        assert rows(db) == expected((0, 40))
    assert capfd.readouterr().err == ""
    # The writable open went on after the last entry, not after the zeros.
    assert log_bytes(path) == left.rstrip(b"\0")
    done = run_child(path, 100, 40)
    assert done.returncode == 0, done.stderr
    with DB(str(path)) as db:
        assert rows(db) == expected((0, 40), (100, 40))
        db.execute("INSERT INTO t (_key, a) VALUES ('z', 7)")
    with DB(str(path)) as db:
        assert rows(db) == dict(expected((0, 40), (100, 40)), z=7)
        db.compact()
    # The new log: the header and the frame that names it.
    assert log_bytes(path)[:8] == closed[:8] and len(log_bytes(path)) == 53
    with DB(str(path)) as db:
        assert rows(db) == dict(expected((0, 40), (100, 40)), z=7)
    assert capfd.readouterr().err == ""


def test_bytes_after_the_zeros_are_a_damaged_tail_and_cost_no_entry(tmp_path, capfd):
    path = tmp_path / "db"
    make(path)
    assert run_child(path, 0, 20).returncode == 0
    with open(path / "wal.log", "r+b") as f:
        f.seek(0, os.SEEK_END)
        f.write(b"\x01")
    capfd.readouterr()
    with DB(str(path)) as db:
        assert rows(db) == expected((0, 20))
        db.execute("INSERT INTO t (_key, a) VALUES ('z', 7)")
    assert "had a corrupted frame" in capfd.readouterr().err
    with DB(str(path)) as db:
        assert rows(db) == dict(expected((0, 20)), z=7)


def test_a_write_torn_inside_the_reserved_space(tmp_path, capfd):
    path = tmp_path / "db"
    make(path)
    # The 15th INSERT's frame is torn in half over the zeros the earlier syncs laid.
    done = run_child(path, 0, 20, QV_CRASH_AT="wal.write.torn:15")
    assert done.returncode == 86, done.stderr
    left = log_bytes(path)
    assert left.endswith(b"\0" * 4096)
    capfd.readouterr()
    with DB(str(path)) as db:
        kept = rows(db)
        db.execute("INSERT INTO t (_key, a) VALUES ('z', 7)")
    # Every INSERT before the torn one, nothing of it or after it.
    assert kept == {f"k{i}": i for i in range(len(kept))} and len(kept) >= 10
    assert "had a corrupted frame" in capfd.readouterr().err
    with DB(str(path)) as db:
        assert rows(db) == dict(kept, z=7)
    assert capfd.readouterr().err == ""
