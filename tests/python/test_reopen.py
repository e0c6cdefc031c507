"""A database directory: closing, reopening, checkpointing, locking and read-only opens."""
import json
import os
import struct
import zlib

import pytest

from quorvel import DB

TIME_KEYS = ("_created_unix", "_updated_unix")

VERSION_MESSAGE = (
    "this database was written by a newer quorvel (snapshot format v{0}; this build supports "
    "up to v3). Your data is intact — this is a version check, not corruption.\n"
    "  → Upgrade quorvel to the version that wrote it, then open normally.\n"
    "  → Or open it with that newer quorvel and run `quorvel migrate <db>` to rewrite it in "
    "a format this build can read."
)


def fill(db):
    for i in range(20):
        db.put(f"users/u{i}", json.dumps({"_collection": "users", "n": i, "tags": ["a", i]}))
    db.put("notes/x", '{"_collection": "notes", "text": "tab\\there", "f": 1.5}')
    db.link("users/u1", "users/u2", "knows")
    db.link_meta("users/u2", "users/u3", "rates", '{"stars": 4, "why": "good"}')
    # Linking checks no document: both ends of this edge have none.
    db.link_meta("ghost/a", "ghost/b", "haunts", '{"w": 1}')
    db.link("users/u4", "ghost/c", "knows")


def state(db, strip_times=False):
    docs = {}
    for slug in db.all_slugs():
        doc = json.loads(db.get(slug))
        if strip_times:
            for k in TIME_KEYS:
                doc.pop(k, None)
        docs[slug] = doc
    edges = {
        key: sorted((h.from_slug, h.to_slug, h.edge_type, h.meta_json) for h in db.edges_from(key))
        for key in ("users/u1", "users/u2", "users/u4", "ghost/a")
    }
    return docs, edges, db.edge_count()


def test_reopen_replays_the_log(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        fill(db)
        before = state(db, strip_times=True)
    # The log holds the caller's text: a replayed put takes the clock of the replay.
    with DB(path) as db:
        assert state(db, strip_times=True) == before


def test_compact_then_reopen_is_identical(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        fill(db)
        db.compact()
        after_compact = state(db)
        wal_size = os.path.getsize(tmp_path / "db" / "wal.log")
    assert wal_size == 53  # its header and the frame that names the new log
    with DB(path) as db:
        assert state(db) == after_compact
        db.put("users/late", '{"_collection": "users"}')
        db.remove("users/u0")
        db.unlink("users/u1", "users/u2", "knows")
        db.compact()
        expected = state(db)
    with DB(path) as db:
        assert state(db) == expected
        assert db.get("users/u0") is None
        assert db.contains("users/late")


def test_compact_writes_the_directory_files(tmp_path):
    path = tmp_path / "db"
    with DB(str(path)) as db:
        assert sorted(os.listdir(path)) == [
            "db.lock", "edge_meta.bin", "gin.bin", "payloads.bin", "wal.log"]
        assert (path / "wal.log").read_bytes() == b"QVWB\x01\x00\x00\x00"
        fill(db)
        db.compact()
        names = set(os.listdir(path))
    assert {"snapshot.json", "payloads.bin", "field_table.bin", "field_table.bin.1",
            "field_table.bin.2", "nodes.bin", "adj_fwd.bin", "collections.bin"} <= names
    assert not [n for n in names if n.endswith(".tmp") or n == "wal.old"]
    raw = (path / "snapshot.json").read_bytes()
    assert raw[:12] == b"QVSNAP\x00\x00\x03\x00\x00\x00"
    assert struct.unpack("<I", raw[12:16])[0] == zlib.crc32(raw[:12])  # the header's check
    snap = json.loads(raw[16:])
    assert snap["version"] == 3 and snap["is_disk_backed"] is True
    copies = [(path / n).read_bytes() for n in ("field_table.bin", "field_table.bin.1",
                                                 "field_table.bin.2")]
    assert copies[0][:4] == b"QVFT" and copies[0] == copies[1] == copies[2]


def test_compact_of_an_in_memory_db_writes_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    db = DB()
    db.put("a", "{}")
    assert db.compact() is None
    assert os.listdir(tmp_path) == []


def test_second_writer_gets_the_lock_error_until_the_first_closes(tmp_path):
    path = str(tmp_path / "db")
    with DB(path):
        for opener in (DB, DB.open_paged):
            with pytest.raises(OSError, match="^database is locked by another process$"):
                opener(path)
    # Leaving the with block released the lock.
    second = DB(path)
    second.close()
    DB(path).close()


@pytest.mark.parametrize("header", [True, False])
def test_future_format_version_is_refused(tmp_path, header):
    path = tmp_path / "db"
    DB(str(path)).close()
    if header:
        head = b"QVSNAP\x00\x00" + struct.pack("<I", 4)
        body = head + struct.pack("<I", zlib.crc32(head)) + b'{"version":3}'
        found = 4
    else:
        body = b'{"version":5,"is_disk_backed":false,"has_vector_files":false,' \
               b'"topology_in_files":false,"nodes":[],"edges":[]}'
        found = 5
    (path / "snapshot.json").write_bytes(body)
    with pytest.raises(OSError) as err:
        DB(str(path))
    assert str(err.value) == VERSION_MESSAGE.format(found)


def test_undecodable_snapshot_fails_the_open(tmp_path):
    path = tmp_path / "db"
    DB(str(path)).close()
    (path / "snapshot.json").write_bytes(b"QVSNAP\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00{nope")
    with pytest.raises(OSError, match="^parsing snapshot: "):
        DB(str(path))


def test_missing_payload_file_of_a_disk_backed_snapshot_fails(tmp_path):
    path = tmp_path / "db"
    with DB(str(path)) as db:
        db.put("a", "{}")
        db.compact()
    os.remove(path / "payloads.bin")
    with pytest.raises(OSError, match="^payloads.bin is missing but snapshot.json points into it$"):
        DB(str(path))


def listing(path):
    return {n: (os.stat(path / n).st_size, os.stat(path / n).st_mtime_ns)
            for n in sorted(os.listdir(path))}


def test_read_only_open_beside_a_writer_changes_nothing(tmp_path):
    path = tmp_path / "db"
    writer = DB(str(path))
    fill(writer)
    writer.compact()
    writer.put("users/after", '{"_collection": "users", "late": true}')
    writer.link("users/after", "users/u1", "knows")
    before = listing(path)

    ro = DB.open_read_only(str(path))
    assert json.loads(ro.get("users/after"))["late"] is True
    assert ro.get("users/u5") == writer.get("users/u5")
    assert sorted(ro.all_slugs()) == sorted(writer.all_slugs())
    for call in (lambda: ro.put("x", "{}"), lambda: ro.remove("users/u1"),
                 lambda: ro.link("a", "b", "t"), lambda: ro.put_many([("x", "{}")]),
                 ro.compact):
        with pytest.raises(OSError, match="^database is read-only$"):
            call()
    assert ro.get("x") is None
    ro.close()
    assert listing(path) == before

    # The writer goes on undisturbed.
    writer.put("users/more", "{}")
    writer.close()
    with DB(str(path)) as db:
        assert db.contains("users/more") and db.contains("users/after")


def test_read_only_open_of_a_missing_directory_is_not_found(tmp_path):
    with pytest.raises(OSError, match=r"^No such file or directory \(os error 2\)$"):
        DB.open_read_only(str(tmp_path / "absent"))
    assert not (tmp_path / "absent").exists()


def test_read_only_open_of_a_log_only_directory_creates_nothing(tmp_path):
    path = tmp_path / "db"
    with DB(str(path)) as db:
        db.put("a", '{"v": 1}')
    os.remove(path / "db.lock")
    before = listing(path)
    with DB.open_read_only(str(path)) as ro:
        assert json.loads(ro.get("a"))["v"] == 1
    assert listing(path) == before


def test_open_paged_holds_the_lock_and_accepts_writes(tmp_path):
    path = str(tmp_path / "db")
    with DB(path) as db:
        fill(db)
        db.compact()
        count = db.node_count()
    with DB.open_paged(path) as db:
        # Served from the mapped topology files, and counted as a full open counts them.
        assert db.node_count() == count
        assert db.contains("users/u7")
        assert json.loads(db.get("users/u7"))["n"] == 7
        db.put("users/new", "{}")
        assert db.node_count() == count + 1
        # The checkpoint moves the new document into the files it maps from then on.
        db.compact()
        assert db.node_count() == count + 1
        assert db.contains("users/new") and db.contains("users/u7")
        with pytest.raises(OSError, match="locked"):
            DB(path)
    with DB(path) as db:
        assert db.contains("users/new")


def test_static_openers_return_plain_db_and_check_path(tmp_path):
    class Sub(DB):
        pass

    path = str(tmp_path / "db")
    DB(path).close()
    for opener in (Sub.open_read_only, Sub.open_paged, DB.open_read_only, DB.open_paged):
        # Static, so a subclass gets no instance of its own from them.
        with opener(path) as db:
            assert type(db) is DB
        with pytest.raises(TypeError, match="^argument 'path': "):
            opener(os)


@pytest.mark.parametrize("opener", [DB, DB.open_read_only, DB.open_paged])
def test_path_with_nul_is_refused_before_anything_is_created(tmp_path, opener):
    with pytest.raises(ValueError, match="^embedded null byte$"):
        opener(str(tmp_path / "db\x00x"))
    assert os.listdir(tmp_path) == []


def frame(payload):
    body = struct.pack("<I", len(payload)) + payload
    return struct.pack("<I", zlib.crc32(body)) + body


@pytest.mark.parametrize("tail, line", [
    (b"\x07\x00garbage", "had a corrupted frame — replayed up to last good entry. "
                         "Run compact() to clean up."),
    (frame(b"\x0b"), "had an incomplete transaction — discarded uncommitted entries."),
])
def test_log_recovery_lines_go_to_stderr(tmp_path, capfd, tail, line):
    path = tmp_path / "db"
    with DB(str(path)) as db:
        db.put("kept", '{"v": 1}')
    with open(path / "wal.log", "ab") as f:
        f.write(tail)
    capfd.readouterr()
    with DB(str(path)) as db:
        assert json.loads(db.get("kept"))["v"] == 1
        db.put("after", "{}")
    err = capfd.readouterr().err
    assert f"quorvel: WAL at `{path / 'wal.log'}` {line}\n" in err
    if "corrupted" in line:
        # A read-only opener cannot compact and is not told to.
        with open(path / "wal.log", "ab") as f:
            f.write(tail)
        with DB.open_read_only(str(path)) as db:
            assert db.contains("after")
        err = capfd.readouterr().err
        assert err == (f"quorvel: WAL at `{path / 'wal.log'}` ends in a corrupted frame — read up "
                       "to last good entry; the file is left as it is.\n")
    # The bad tail is cut at open, so what followed it survives the next open.
    with DB(str(path)) as db:
        assert db.contains("after") and db.contains("kept")


def test_qvbin_documents_keep_their_values_across_compact(tmp_path):
    path = str(tmp_path / "db")
    big = "x" * 70000
    docs = {
        "small": {"a": [1, -2, 3.25, None, True], "nested": {"k": "v"}, "uni": "é\u0001"},
        "big": {"text": big},
        # Integers just outside the 64-bit ranges, which the binary form would hold as
        # doubles: such a document keeps its text.
        "wide": {"lo": -9223372036854775809, "hi": 18446744073709551616, "in": [2 ** 70]},
        "edges": {"min": -9223372036854775808, "max": 18446744073709551615, "f": 1e300},
    }
    with DB(path) as db:
        for slug, doc in docs.items():
            db.put(slug, json.dumps(doc))
        db.compact()
    with DB(path) as db:
        for slug, doc in docs.items():
            got = json.loads(db.get(slug))
            assert {k: got[k] for k in doc} == doc
            assert all(type(got[k]) is type(v) for k, v in doc.items())
        assert '"lo": -9223372036854775809' in db.get("wide")
        # A stored qvbin document comes back compact with keys in byte order.
        text = db.get("small")
        assert text == json.dumps(json.loads(text), separators=(",", ":"), sort_keys=True,
                                  ensure_ascii=False)


WRITER = """
import json, sys
from quorvel import DB
db = DB(sys.argv[1])
for i in range(1, int(sys.argv[2])):
    db.put(f"k/{i}", json.dumps({"n": i, "pad": "p" * (i % 50)}))
    db.link(f"k/{i - 1}", f"k/{i}", "next")
    db.compact()
db.close()
"""


def test_read_only_opens_during_checkpoints_see_one_state(tmp_path):
    # Every read-only open beside a writer that checkpoints after each write sees one
    # committed state: a chain k/0..k/m, each document its own, with its links.
    import subprocess
    import sys
    path = tmp_path / "db"
    with DB(str(path)) as db:
        # A base large enough that an open takes a while, so that checkpoints overtake it.
        db.put_many([(f"base/{i}", json.dumps({"b": i})) for i in range(20000)])
        db.put("k/0", json.dumps({"n": 0, "pad": ""}))
        db.compact()
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(path), "60"],
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                              stderr=subprocess.PIPE, text=True)
    opens = 0
    try:
        while writer.poll() is None or opens == 0:
            with DB.open_read_only(str(path)) as ro:
                slugs = [s for s in ro.all_slugs() if s.startswith("k/")]
                m = len(slugs) - 1
                assert sorted(slugs) == sorted(f"k/{i}" for i in range(m + 1))
                for i in range(m + 1):
                    assert json.loads(ro.get(f"k/{i}"))["n"] == i
                assert ro.edge_count() in (m - 1, m) if m > 0 else ro.edge_count() == 0
                for i in range(1, m):
                    assert [h.to_slug for h in ro.edges_from(f"k/{i - 1}")] == [f"k/{i}"]
                assert ro.node_count() == 20000 + m + 1
                for i in range(0, 20000, 97):
                    assert json.loads(ro.get(f"base/{i}"))["b"] == i
            opens += 1
    finally:
        _, err = writer.communicate(timeout=120)
    assert writer.returncode == 0, err
    assert opens > 0


def test_snapshot_says_whether_vectors_live_in_files(tmp_path):
    path = tmp_path / "db"

    def flag():
        return json.loads((path / "snapshot.json").read_bytes()[16:])["has_vector_files"]

    with DB(str(path)) as db:
        db.put("a/1", "{}")
        db.compact()
        assert flag() is False
        db.put_vector("a/1", "v", [1.0, 2.0])
        db.compact()
        assert flag() is True
    with DB(str(path)) as db:
        assert db.get_vector("a/1", "v") == [1.0, 2.0]


def test_checkpoint_keeps_the_digits_of_long_integers_and_converts_floats(tmp_path):
    path = tmp_path / "db"
    with DB(str(path)) as db:
        db.put("a/float", '{"x": 1e21, "tag": "fff"}')
        db.put("a/int", '{"x": 123456789012345678901234, "tag": "iii"}')
        db.compact()
    payloads = (path / "payloads.bin").read_bytes()
    assert b"1e21" not in payloads  # the float is stored in the binary form
    assert b"123456789012345678901234" in payloads  # the integer keeps its text
    with DB(str(path)) as db:
        assert json.loads(db.get("a/float"))["x"] == 1e21
        assert '"x":123456789012345678901234' in db.get("a/int").replace(" ", "")


def test_a_reopen_lists_members_as_the_running_database_did(tmp_path):
    # Rows without ORDER BY come in member order: put order, a put of a known slug moving it
    # to the end, a move into another collection too. A checkpoint and a reopen keep it, so
    # LIMIT keeps its rows and a float sum its last digits.
    import random
    rng = random.Random(7)
    path = str(tmp_path / "db")
    queries = ["SELECT _key FROM t", "SELECT _key FROM u", "SELECT _key FROM t LIMIT 3",
               "SELECT SUM(x) AS s FROM t", "SELECT _key FROM t WHERE x > 1.0"]

    def answers(db):
        return [[h.payload for h in db.query(q)] for q in queries]

    def writes(db, n):
        for _ in range(n):
            k = rng.randrange(60)
            coll = "t" if rng.random() < 0.8 else "u"
            x = rng.random() * 10 ** rng.randrange(-3, 9)
            db.put(f"{rng.choice(['t', 'u'])}/k{k}", json.dumps({"_collection": coll, "x": x}))
            if rng.random() < 0.1:
                db.remove(f"t/k{rng.randrange(60)}")

    db = DB(path)
    writes(db, 300)
    for step in range(3):
        db.compact()
        writes(db, 40 * step)  # after the checkpoint: the log's tail, replayed on open
        want = answers(db)
        db.close()
        db = DB(path)
        assert answers(db) == want, step
    db.compact()
    want = answers(db)
    db.close()
    # A paged open of the checkpointed files lists them the same way.
    db = DB.open_paged(path)
    assert answers(db) == want
    db.close()
