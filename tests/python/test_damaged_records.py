"""Damage inside a stored record or a checkpoint's own files is reported as damage, naming
the file, in every open mode: a document kept as JSON text (a very long string, an integer
beyond 64 bits) carries a check as the binary ones do, and a snapshot that is damaged or
belongs to another checkpoint is not taken for a newer format or for another file's fault."""
import json
import os
import shutil
import struct
from pathlib import Path

import pytest

from quorvel import DB

OPENERS = {
    "writable": DB,
    "read_only": DB.open_read_only,
    "paged": DB.open_paged,
}

LONG = "y" * 70_000
BIG = 123456789012345678901234567890


def doc(i):
    d = {"_collection": "users", "i": i, "text": f"document number {i}"}
    if i == 5:
        d["long"] = "start of the long string " + LONG
    if i == 7:
        d["big"] = BIG
    return d


def text_records_dir(path, n=100):
    """n documents folded into the data files; users/u5 holds a string too long for the
    binary form and users/u7 an integer beyond 64 bits, so both are kept as JSON text."""
    with DB(str(path)) as db:
        for i in range(n):
            db.put(f"users/u{i}", json.dumps(doc(i)))
        db.compact()


def read_doc(db, i):
    """The document as put, without the members the database adds."""
    got = json.loads(db.get(f"users/u{i}"))
    return {k: got.get(k) for k in doc(i)}


def rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


def flip_at(path, name, text, offset=0):
    """Changes one bit of the byte `offset` bytes into `text` where it stands in the file."""
    data = bytearray((path / name).read_bytes())
    at = data.index(text.encode()) + offset
    data[at] ^= 0x01
    (path / name).write_bytes(bytes(data))


# Readers of the whole document and of a few of its members, one by one and in bulk.
READERS = [
    "SELECT * FROM users WHERE i >= 0",
    "SELECT COUNT(*) AS n FROM users WHERE i >= 0",
    "SELECT i FROM users WHERE text LIKE 'document%'",
    "SELECT i, text FROM users",
    "SELECT i FROM users ORDER BY i DESC LIMIT 3",
    "SELECT text, COUNT(*) AS n FROM users GROUP BY text",
]

# (slug, text the flip lands in, bytes into it): a letter inside the long string, a digit of
# the big integer, and a member name of each.
FLIPS = [
    ("users/u5", "start of the long string", 30),
    ("users/u5", '"long"', 1),
    ("users/u7", str(BIG), 4),
    ("users/u7", '"big"', 2),
]


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("slug,text,offset", FLIPS)
def test_flipped_byte_in_a_text_record_is_damage(tmp_path, opener, slug, text, offset):
    path = tmp_path / "db"
    text_records_dir(path)
    flip_at(path, "payloads.bin", text, offset)
    with OPENERS[opener](str(path)) as db:
        assert db.contains(slug)
        with pytest.raises(OSError, match=f"document '{slug}' is damaged"):
            db.get(slug)
        # The others read as themselves.
        for i in (4, 6, 8, 99):
            assert read_doc(db, i) == doc(i)
        answered = {}
        for q in READERS:
            try:
                answered[q] = db.query(q)
            except OSError as e:
                assert f"payloads.bin: document '{slug}' is damaged" in str(e), (q, str(e))
        assert not answered, answered


@pytest.mark.parametrize("opener", OPENERS)
def test_intact_text_records_read_back_and_survive_another_checkpoint(tmp_path, opener):
    path = tmp_path / "db"
    text_records_dir(path)
    with DB(str(path)) as db:
        db.compact()  # records rewritten from checked records
    with OPENERS[opener](str(path)) as db:
        for i in (4, 5, 7):
            assert read_doc(db, i) == doc(i)
        assert rows(db, "SELECT i FROM users WHERE big > 0") == [{"i": 7}]
        assert rows(db, "SELECT COUNT(*) AS n FROM users WHERE long LIKE 'start of%'") == [{"n": 1}]


# A directory written before text records carried their check: users/u5 and users/u7 are
# bare JSON text there, read unchecked.
BARE_TEXT_DIR = Path(__file__).parent.parent / "data" / "bare_text_records"


@pytest.mark.parametrize("opener", OPENERS)
def test_directory_with_bare_text_records_keeps_opening(tmp_path, opener):
    path = tmp_path / "db"
    shutil.copytree(BARE_TEXT_DIR, path)
    with OPENERS[opener](str(path)) as db:
        for i in range(10):
            assert read_doc(db, i) == doc(i)
        assert rows(db, "SELECT COUNT(*) AS n FROM users WHERE i >= 0") == [{"n": 10}]
    # A checkpoint rewrites them with their check, and a flip inside is then caught.
    with DB(str(path)) as db:
        db.compact()
    flip_at(path, "payloads.bin", "start of the long string", 30)
    with OPENERS[opener](str(path)) as db:
        with pytest.raises(OSError, match="document 'users/u5' is damaged"):
            db.get("users/u5")
        assert read_doc(db, 7) == doc(7)



def record_start(path, text):
    """Where the stored record holding `text` begins in payloads.bin, from the node records
    (the payload offset and length stand 8 bytes into each 32-byte record)."""
    nodes = (path / "nodes.bin").read_bytes()
    data = (path / "payloads.bin").read_bytes()
    for i in range(struct.unpack_from("<Q", nodes, 16)[0]):
        offset, length = struct.unpack_from("<QI", nodes, 24 + 32 * i + 8)
        if text.encode() in data[offset:offset + length]:
            return offset
    raise AssertionError(text)


# (slug, text inside its record, the record's form byte): a JSON text behind its check, a
# binary document.
FORM_RECORDS = [
    ("users/u5", "start of the long string", 3),
    ("users/u4", "document number 4", 2),
]


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("slug,text,form", FORM_RECORDS)
def test_changed_form_byte_is_damage_on_every_road(tmp_path, opener, slug, text, form):
    # Each one-bit flip of the form byte, and the "no value" byte itself: a record longer than
    # that one byte is damage, never "no document". A "{" makes the record read as bare JSON
    # text of an older build, which a record of any other form is not.
    source = tmp_path / "source"
    text_records_dir(source, n=10)
    at = record_start(source, text)
    pristine = (source / "payloads.bin").read_bytes()
    assert pristine[at] == form
    for changed in sorted({form ^ (1 << bit) for bit in range(8)} | {1, ord("{")}):
        path = tmp_path / f"form{changed}"
        shutil.copytree(source, path)
        (path / "payloads.bin").write_bytes(pristine[:at] + bytes([changed]) + pristine[at + 1:])
        with OPENERS[opener](str(path)) as db:
            assert db.contains(slug), changed
            with pytest.raises(OSError, match=f"document '{slug}' is damaged"):
                db.get(slug)
            for q in READERS:
                with pytest.raises(OSError, match=f"payloads.bin: document '{slug}' is damaged"):
                    db.query(q)
            assert read_doc(db, 6) == doc(6)
        shutil.rmtree(path)

# ---- the checkpoint's own files


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("bit", [0, 2, 7])
def test_flipped_version_in_the_snapshot_header_is_damage(tmp_path, opener, bit):
    path = tmp_path / "db"
    text_records_dir(path, n=10)
    data = bytearray((path / "snapshot.json").read_bytes())
    data[8] ^= 1 << bit  # the format version: 3 becomes 2, 7 or 131
    (path / "snapshot.json").write_bytes(bytes(data))
    if data[8] <= 3:
        # An older version reads the same text.
        with OPENERS[opener](str(path)) as db:
            assert read_doc(db, 5) == doc(5)
        return
    with pytest.raises(OSError) as err:
        OPENERS[opener](str(path))
    assert str(err.value).startswith("snapshot.json is damaged"), str(err.value)
    assert "newer" not in str(err.value)


@pytest.mark.parametrize("opener", OPENERS)
def test_snapshot_of_the_previous_checkpoint_put_back_is_named(tmp_path, opener):
    path = tmp_path / "db"
    text_records_dir(path, n=10)
    earlier = (path / "snapshot.json").read_bytes()
    with DB(str(path)) as db:
        for i in range(10, 30):
            db.put(f"users/u{i}", json.dumps(doc(i)))
            db.link(f"users/u{i}", "users/u1", "knows")
        db.compact()
    (path / "snapshot.json").write_bytes(earlier)
    try:
        with OPENERS[opener](str(path)) as db:
            # Paged, the topology files are checked as they are read.
            db.get("users/u25")
            db.query("SELECT * FROM users WHERE i >= 0")
    except OSError as e:
        message = str(e)
    else:
        pytest.fail("the open took a snapshot that does not belong to its files")
    assert message.startswith("snapshot.json does not belong to the files beside it"), message
