"""Opening a directory whose data files were cut or damaged: the open (or, paged, the read)
raises OSError naming the file, or answers correctly; never the fatal error, never the bytes
of another document."""
import json
import os
import shutil
import struct

import pytest

from quorvel import DB

OPENERS = {
    "writable": DB,
    "read_only": DB.open_read_only,
    "paged": DB.open_paged,
}


def doc(i):
    return {"_collection": "users", "i": i, "text": f"document number {i} " + "x" * (i % 7)}


def checkpoint_then_log(path, n=30, logged=3):
    """A checkpoint of n documents, then `logged` puts that only the log holds."""
    expected = {}
    with DB(str(path)) as db:
        for i in range(n):
            db.put(f"users/u{i}", json.dumps(doc(i)))
            expected[f"users/u{i}"] = doc(i)
        db.link("users/u1", "users/u2", "knows")
        db.compact()
        for i in range(n, n + logged):
            db.put(f"users/u{i}", json.dumps(doc(i)))
            expected[f"users/u{i}"] = doc(i)
    return expected


def read_all(db, expected):
    """Every document reads as itself, as no document, or raises OSError, never as another
    document's bytes; returns the slugs that raised."""
    failed = []
    for slug, want in expected.items():
        try:
            text = db.get(slug)
        except OSError:
            failed.append(slug)
            continue
        if text is not None:
            got = json.loads(text)
            assert {k: got.get(k) for k in want} == want, slug
    return failed


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("keep", [0.0, 0.5])
def test_short_payload_file_is_refused(tmp_path, opener, keep):
    path = tmp_path / "db"
    expected = checkpoint_then_log(path)
    payloads = path / "payloads.bin"
    os.truncate(payloads, int(os.path.getsize(payloads) * keep))
    if opener != "paged":
        with pytest.raises(OSError, match="payloads.bin"):
            OPENERS[opener](str(path))
        return
    # Paged: the records are checked as they are read.
    with OPENERS[opener](str(path)) as db:
        failed = read_all(db, expected)
        assert failed
        assert all(s.startswith("users/u") and int(s[7:]) < 30 for s in failed)


GRAPH_FILES = ["dict.bin", "slugs.bin", "nodes.bin", "adj_fwd.bin", "idx.bin"]


def flips(size):
    """Single-bit flips at the header, the counts and offsets, and across the body."""
    spots = sorted({p for p in (0, 8, 12, 16, 17, 20, 24, 28, 32, 36, 40, size // 4, size // 3,
                                size // 2, 2 * size // 3, 3 * size // 4, size - 2, size - 1)
                    if 0 <= p < size})
    return [(p, bit) for p in spots for bit in (0x01, 0x80)]


def flipped(p, bit):
    return lambda b: b[:p] + bytes([b[p] ^ bit]) + b[p + 1:]


def damages(size):
    yield "cut", lambda b: b[: len(b) // 2]
    yield "zero", lambda b: bytes(len(b))
    for p, bit in flips(size):
        yield f"flip {p}^{bit:#x}", flipped(p, bit)


@pytest.fixture(scope="module")
def graph_dir(tmp_path_factory):
    path = tmp_path_factory.mktemp("graph") / "db"
    expected = {}
    with DB(str(path)) as db:
        for i in range(40):
            d = doc(i)
            d["_collection"] = ("users", "teams")[i % 2]
            db.put(f"users/u{i}", json.dumps(d))
            expected[f"users/u{i}"] = d
        for i in range(39):
            db.link_meta(f"users/u{i}", f"users/u{i + 1}", ("knows", "likes")[i % 2],
                         json.dumps({"w": i, "why": "because"}))
        db.compact()
    return path, expected


def read_everything(db, expected):
    failed = read_all(db, expected)
    # Listings, edges and collections: each answers or raises OSError.
    for call in (db.all_slugs, db.collection_names, db.node_count):
        try:
            call()
        except OSError:
            pass
    for slug in expected:
        for call in (db.edges_from, db.edges_to, db.contains):
            try:
                call(slug)
            except OSError:
                pass
    return failed


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("name", GRAPH_FILES)
def test_damaged_graph_file_gives_oserror_or_a_correct_answer(tmp_path, graph_dir, name, opener):
    source, expected = graph_dir
    pristine = (source / name).read_bytes()
    for label, damage in damages(len(pristine)):
        path = tmp_path / label.replace(" ", "_")
        shutil.copytree(source, path)
        (path / name).write_bytes(damage(pristine))
        # A PanicException derives from BaseException and is not caught here: it fails the
        # test, as do the bytes of another document (read_all).
        try:
            db = OPENERS[opener](str(path))
        except OSError as e:
            assert ".bin" in str(e), (label, str(e))  # names the file it found damaged
            continue
        with db:
            read_everything(db, expected)
        shutil.rmtree(path)


def flip_text(path, name, text):
    """Changes one letter of `text` where it stands in the file."""
    data = (path / name).read_bytes()
    at = data.index(text.encode())
    (path / name).write_bytes(data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1:])


# (file, text flipped in it): a renamed slug and a renamed collection would otherwise drop a
# document or move it to another collection without a word.
RENAMES = [("slugs.bin", "users/u17"), ("dict.bin", "teams")]


@pytest.mark.parametrize("name,text", RENAMES)
@pytest.mark.parametrize("opener", ["writable", "read_only"])
def test_renamed_slug_or_collection_fails_a_full_open(tmp_path, graph_dir, name, text, opener):
    source, expected = graph_dir
    path = tmp_path / "db"
    shutil.copytree(source, path)
    flip_text(path, name, text)
    with pytest.raises(OSError, match=name):
        OPENERS[opener](str(path))


def test_document_failing_its_checksum_raises_on_get(tmp_path, graph_dir):
    source, expected = graph_dir
    path = tmp_path / "db"
    shutil.copytree(source, path)
    flip_text(path, "payloads.bin", "document number 5 ")
    for opener in OPENERS:
        with OPENERS[opener](str(path)) as db:
            assert db.contains("users/u5")
            with pytest.raises(OSError, match="users/u5"):
                db.get("users/u5")
            assert read_all(db, expected) == ["users/u5"]


@pytest.mark.parametrize("opener", ["writable", "read_only"])
def test_record_pointing_at_another_documents_payload_fails_a_full_open(tmp_path, graph_dir,
                                                                         opener):
    # Every record passes its checksum, as it is another document's; only sharing gives it
    # away. (u19 and u33 have payloads of one length.)
    source, expected = graph_dir
    path = tmp_path / "db"
    shutil.copytree(source, path)
    nodes = bytearray((path / "nodes.bin").read_bytes())
    slugs = (path / "slugs.bin").read_bytes()
    count = struct.unpack_from("<Q", nodes, 16)[0]
    index = {}
    for i in range(count):
        start, end = struct.unpack_from("<QQ", slugs, 24 + 8 * i)
        index[slugs[start:end].decode()] = 24 + 32 * i
    a, b = index["users/u19"], index["users/u33"]
    assert nodes[a + 16:a + 20] == nodes[b + 16:b + 20]
    nodes[a + 8:a + 16] = nodes[b + 8:b + 16]
    (path / "nodes.bin").write_bytes(bytes(nodes))
    with pytest.raises(OSError, match="nodes.bin"):
        OPENERS[opener](str(path))
