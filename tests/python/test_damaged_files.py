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


def edge_tuples(hits):
    return sorted((h.from_slug or "", h.to_slug or "", h.edge_type, h.meta_json or "") for h in hits)


def graph_answers(db, slugs):
    """What the graph methods answer, one entry per call: the answer, or "OSError"."""
    calls = {
        "all_slugs": lambda: sorted(db.all_slugs()),
        "collection_names": lambda: sorted(db.collection_names()),
        "node_count": db.node_count,
        "edge_count": db.edge_count,
        "edges_between": lambda: edge_tuples(db.edges_between("users", "teams")),
        "edge_types_from_collection": lambda: sorted(db.edge_types_from_collection("users")),
    }
    for slug in slugs:
        calls[("get", slug)] = lambda s=slug: db.get(s)
        calls[("contains", slug)] = lambda s=slug: db.contains(s)
        calls[("edges_from", slug)] = lambda s=slug: edge_tuples(db.edges_from(s))
        calls[("edges_to", slug)] = lambda s=slug: edge_tuples(db.edges_to(s))
    return call_each(calls)


def call_each(calls):
    """Each call's answer, or "OSError" where it raised one."""
    answers = {}
    for key, call in calls.items():
        try:
            answers[key] = call()
        except OSError:
            answers[key] = "OSError"
    return answers


def differing(got, want):
    """The calls whose answer is neither the undamaged directory's nor an OSError."""
    return {k: (got[k], want[k]) for k in want if got[k] != "OSError" and got[k] != want[k]}


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("name", GRAPH_FILES)
def test_damaged_graph_file_gives_oserror_or_a_correct_answer(tmp_path, graph_dir, name, opener):
    source, expected = graph_dir
    with OPENERS[opener](str(source)) as db:
        want = graph_answers(db, expected)
    assert "OSError" not in want.values()
    pristine = (source / name).read_bytes()
    wrong = {}
    for label, damage in damages(len(pristine)):
        path = tmp_path / label.replace(" ", "_")
        shutil.copytree(source, path)
        (path / name).write_bytes(damage(pristine))
        # A PanicException derives from BaseException and is not caught here: it fails the
        # test.
        try:
            db = OPENERS[opener](str(path))
        except OSError as e:
            assert name in str(e), (label, str(e))  # names the file it found damaged
            shutil.rmtree(path)
            continue
        with db:
            diff = differing(graph_answers(db, expected), want)
        if diff:
            wrong[label] = dict(list(diff.items())[:2])
        shutil.rmtree(path)
    assert not wrong, wrong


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


# Readers of a few fields (filters, sorts, groups, spatial checks) read them straight from the
# stored bytes, in bulk from 64 documents on: a document that fails its checksum is refused
# there too, never taken for one without the field.
FIELD_READERS = [
    "SELECT * FROM users WHERE i >= 0",
    "SELECT COUNT(*) AS n FROM users WHERE i >= 0",
    "SELECT i FROM users WHERE text LIKE 'document%'",
    "SELECT * FROM users WHERE i >= 0 AND text LIKE '%number%'",
    "SELECT i FROM users ORDER BY i DESC LIMIT 3",
    "SELECT COUNT(*) AS n, SUM(i) AS s FROM users",
    "SELECT text, COUNT(*) AS n FROM users GROUP BY text",
    "SELECT * FROM users WHERE ST_DWITHIN(g, POINT(2.5 48.0), 100000)",
]


# MATCH reads the fields of its conditions, rows and groups by readers of its own: a document
# that fails its checksum is refused there as the collection readers refuse it, never left out
# of the rows or taken for one without the field.
MATCH_READERS = [
    "SELECT b._key FROM MATCH (a:users)-[:knows]->(b:users) WHERE b.i >= 0",
    "SELECT a._key FROM MATCH (a:users)-[:knows]->(b) WHERE a.i >= 0",
    "SELECT b.text FROM MATCH (a:users)-[:knows]->(b)",
    "SELECT a.i, b.i FROM MATCH (a:users)-[:knows]->(b)",
    "SELECT b.text, COUNT(*) AS n FROM MATCH (a:users)-[:knows]->(b) GROUP BY b.text",
    "SELECT a.text, COUNT(*) AS n FROM MATCH (a:users)-[:knows]->(b) GROUP BY a.text",
    "SELECT COUNT(*) AS n FROM MATCH (a:users)-[:knows]->(b) WHERE b.i >= 0",
    "SELECT SUM(b.i) AS s, MAX(a.i) AS m FROM MATCH (a:users)-[:knows]->(b)",
    "SELECT b.text, COUNT(*) AS n FROM MATCH (a:users)-[:knows*1..2]->(b) GROUP BY b.text",
    "SELECT DISTINCT b.i FROM MATCH (a:users)-[:knows*1..2]->(b)",
    "SELECT c.i FROM MATCH (a:users)-[:knows]->(b) WITH b MATCH (b)-[:knows]->(c)",
    "SELECT a.i FROM MATCH (a:users {i: 5})",
    "SELECT a.i FROM MATCH (a:users) WHERE a.i >= 0",
]


@pytest.mark.parametrize("opener", OPENERS)
def test_document_failing_its_checksum_fails_every_field_reader(tmp_path, opener):
    path = tmp_path / "db"
    with DB(str(path)) as db:
        for i in range(100):
            d = doc(i)
            d["g"] = {"type": "Point", "coordinates": [2.0 + i / 100, 48.0]}
            db.put(f"users/u{i}", json.dumps(d))
        for i in range(100):
            db.link(f"users/u{i}", f"users/u{(i + 1) % 100}", "knows")
        db.compact()
    flip_text(path, "payloads.bin", "document number 5 ")
    answered = {}
    with OPENERS[opener](str(path)) as db:
        for q in FIELD_READERS + MATCH_READERS:
            try:
                answered[q] = len(db.query(q))
            except OSError as e:
                assert "payloads.bin: document 'users/u5' is damaged" in str(e), (q, str(e))
    assert not answered, answered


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


# ---- the damaged-directory matrix ----
#
# One directory holding every kind of data file a checkpoint writes; each file cut, flipped,
# zeroed or deleted, opened each way: the open (or the call) raises OSError naming the file,
# or every answer equals the undamaged directory's (the file was rebuilt from the others).

def shape(kind, i):
    x, y = 2.0 + i / 10, 48.0 + i / 20
    if kind == "point":
        return {"type": "Point", "coordinates": [x, y]}
    if kind == "line":
        return {"type": "LineString", "coordinates": [[x, y], [x + 0.05, y + 0.05]]}
    return {"type": "Polygon",
            "coordinates": [[[x, y], [x + 0.05, y], [x + 0.05, y + 0.05], [x, y + 0.05], [x, y]]]}


def body(i):
    d = {"_collection": ("people", "teams")[i % 4 == 3], "name": f"n{i}", "age": 20 + i,
         "bio": ("river stone", "mountain lake", "river delta")[i % 3]}
    if i % 2 == 0:
        # Points, lines and polygons: the open caches the shapes that are not points.
        d["geometry"] = shape(("point", "line", "polygon")[i // 2 % 3], i)
    return d


@pytest.fixture(scope="module")
def full_dir(tmp_path_factory):
    path = tmp_path_factory.mktemp("matrix") / "db"
    with DB(str(path)) as db:
        db.execute("CREATE TABLE people (name TEXT, age INTEGER, bio TEXT)")
        db.execute("CREATE INDEX ON people USING btree (age)")
        db.execute("CREATE INDEX ON people USING bm25 (bio)")
        db.execute("CREATE INDEX ON people USING spatial (geometry)")
        for i in range(24):
            db.put(f"people/p{i}", json.dumps(body(i)))
        for i in range(10):
            db.put_vector(f"people/p{i}", "nv", [float(i), float(i % 3), 1.0 / (i + 1)])
        for i in range(20):
            db.link_meta(f"people/p{i}", f"people/p{(i * 7 + 3) % 24}", ("knows", "likes")[i % 2],
                         json.dumps({"w": i}))
        db.compact()
    return path


SLUGS = [f"people/p{i}" for i in range(24)]
MATRIX_QUERIES = [
    "SELECT * FROM people WHERE age >= 30",
    "SELECT * FROM people WHERE BM25(bio, 'river') > 0",
    "SELECT * FROM people WHERE ST_DWITHIN(geometry, POINT(2.5 48.3), 60000)",
    "SELECT * FROM people WHERE ST_CONTAINS(geometry, POINT(2.42 48.22))",
    "SELECT * FROM people WHERE VECTOR_NEAR(nv, [4.0, 1.0, 0.2], 3)",
    "SELECT * FROM teams",
]


def matrix_answers(db):
    answers = graph_answers(db, SLUGS)
    calls = {("query", q): (lambda q=q: sorted(h.slug for h in db.query(q)))
             for q in MATRIX_QUERIES}
    for slug in SLUGS:
        calls[("get_vector", slug)] = lambda s=slug: db.get_vector(s, "nv")
    answers.update(call_each(calls))
    return answers


MATRIX_DAMAGES = {
    "cut": lambda b: b[: len(b) // 2],
    "flip": lambda b: b[: len(b) // 2] + bytes([b[len(b) // 2] ^ 0x04]) + b[len(b) // 2 + 1:]
    if b else b,
    "zero": lambda b: bytes(len(b)),
    "delete": None,
}


def matrix_files(path):
    return sorted(f for f in os.listdir(path) if f not in ("db.lock", "wal.log"))


def names_file(message, name):
    # The version refusal of a damaged snapshot header is the format's own message.
    return name in message or (name == "snapshot.json" and "snapshot" in message)


def derived(name):
    """Files built again from the documents when they fail their check: never a refusal."""
    return (name in ("bm25.bin", "gin.bin", "search.bin", "spatial.bin", "spatialgrid.bin",
                     "edge_meta.bin")
            or name.startswith(("fieldidx_", "field_table.bin", "bm25_")))


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("damage", MATRIX_DAMAGES)
def test_damaged_directory_matrix(tmp_path, full_dir, damage, opener):
    with OPENERS[opener](str(full_dir)) as db:
        want = matrix_answers(db)
    assert "OSError" not in want.values()
    assert all(want[("query", q)] for q in MATRIX_QUERIES[1:5])
    wrong = {}
    for name in matrix_files(full_dir):
        path = tmp_path / name
        shutil.copytree(full_dir, path)
        if MATRIX_DAMAGES[damage] is None:
            os.remove(path / name)
        else:
            (path / name).write_bytes(MATRIX_DAMAGES[damage]((path / name).read_bytes()))
        try:
            db = OPENERS[opener](str(path))
        except OSError as e:
            if derived(name):
                wrong[name] = f"refused though it is built again: {e}"
            elif not names_file(str(e), name):
                wrong[name] = f"refused without naming it: {e}"
            shutil.rmtree(path)
            continue
        with db:
            diff = differing(matrix_answers(db), want)
        if diff:
            wrong[name] = dict(list(diff.items())[:2])
        shutil.rmtree(path)
    assert not wrong, wrong


def open_with_record_number(path, full_dir, opener, i, field_at, number, prepare=None):
    """Opens a copy of `full_dir` whose node record i holds `number` at `field_at`; None when
    the open refused it, naming nodes.bin."""
    shutil.copytree(full_dir, path)
    if prepare is not None:
        prepare(path)
    changed = bytearray((full_dir / "nodes.bin").read_bytes())
    struct.pack_into("<I", changed, 24 + 32 * i + field_at, number)
    (path / "nodes.bin").write_bytes(bytes(changed))
    try:
        return OPENERS[opener](str(path))
    except OSError as e:
        assert "nodes.bin" in str(e)
        return None


# A record's collection and spatial numbers changed to others that exist would move the
# document to another collection (MATCH labels) or give it another document's box.
NUMBER_READERS = [
    "SELECT a._key, b._key FROM MATCH (a:people)-[:knows]->(b:teams)",
    MATRIX_QUERIES[2],
]


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("field_at", [20, 24], ids=["collection", "spatial"])
def test_changed_record_number_is_refused(tmp_path, full_dir, opener, field_at):
    nodes = (full_dir / "nodes.bin").read_bytes()
    count = struct.unpack_from("<Q", nodes, 16)[0]
    numbers = [struct.unpack_from("<I", nodes, 24 + 32 * i + field_at)[0] for i in range(count)]
    used = sorted(set(numbers) - {0xFFFFFFFF})
    for i in range(0, count, 3):
        other = used[(used.index(numbers[i]) + 1) % len(used)] if numbers[i] in used else used[0]
        db = open_with_record_number(tmp_path / f"n{i}", full_dir, opener, i, field_at, other)
        if db is None:
            continue
        with db:
            for q in NUMBER_READERS:
                with pytest.raises(OSError, match="nodes.bin"):
                    db.query(q)


def vector_dir(path):
    with DB(str(path)) as db:
        for i in range(10):
            db.put(f"v/d{i}", json.dumps({"_collection": "v", "i": i}))
            db.put_vector(f"v/d{i}", "nv", [float(i), 1.0, float(i % 4)])
        db.compact()


VECTOR_DAMAGES = {
    "flip in the middle": lambda b: b[: len(b) // 2] + bytes([b[len(b) // 2] ^ 0x10]) + b[len(b) // 2 + 1:],
    "cut": lambda b: b[: len(b) - 7],
    "zeroed": lambda b: bytes(len(b)),
    "emptied": lambda b: b"",
}


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("damage", [*VECTOR_DAMAGES, "deleted"])
def test_damaged_vector_file_fails_the_open(tmp_path, opener, damage):
    # Vectors exist nowhere else: a file that lost some is refused, not answered from.
    vector_dir(tmp_path / "db")
    f = tmp_path / "db" / "vectors_nv.bin"
    if damage == "deleted":
        f.unlink()
    else:
        f.write_bytes(VECTOR_DAMAGES[damage](f.read_bytes()))
    with pytest.raises(OSError, match="vectors_nv.bin"):
        OPENERS[opener](str(tmp_path / "db"))


def test_vectors_appended_after_the_checkpoint_pass_the_check(tmp_path):
    path = tmp_path / "db"
    vector_dir(path)
    with DB(str(path)) as db:
        db.put_vector("v/d3", "nv", [9.0, 9.0, 9.0])
        db.put_vector("v/d11", "nv", [1.0, 1.0, 1.0])
    # A torn record behind them is cut at the next writable open; the log still has both.
    with open(path / "vectors_nv.bin", "ab") as f:
        f.write(b"\x01\x02\x03")
    for opener in ("read_only", "paged", "writable"):
        with OPENERS[opener](str(path)) as db:
            assert db.get_vector("v/d3", "nv") == [9.0, 9.0, 9.0], opener
            assert db.get_vector("v/d11", "nv") == [1.0, 1.0, 1.0], opener
            assert db.get_vector("v/d4", "nv") == [4.0, 1.0, 0.0], opener


@pytest.mark.parametrize("opener", OPENERS)
def test_missing_snapshot_beside_checkpoint_files_fails_the_open(tmp_path, opener):
    # Opening without it would drop the tables, indexes and vector columns without a word.
    path = tmp_path / "db"
    with DB(str(path)) as db:
        db.execute("CREATE TABLE t (a INTEGER)")
        db.execute("CREATE INDEX ON t USING btree (a)")
        db.put("t/x", '{"a": 1}')
        db.compact()
    os.remove(path / "snapshot.json")
    with pytest.raises(OSError, match="snapshot.json"):
        OPENERS[opener](str(path))


@pytest.mark.parametrize("damage", ["flip", "delete"])
@pytest.mark.parametrize("opener", ["writable", "paged"])
def test_checkpoint_after_spatial_file_set_aside_keeps_every_summary(tmp_path, full_dir, damage,
                                                                     opener):
    # The summaries the damaged file held are derived from the documents again; a checkpoint
    # must write them, not the empty place of the file set aside.
    query = MATRIX_QUERIES[2]
    with DB.open_read_only(str(full_dir)) as db:
        want = sorted(h.slug for h in db.query(query))
    assert want
    path = tmp_path / "db"
    shutil.copytree(full_dir, path)
    if damage == "delete":
        os.remove(path / "spatial.bin")
    else:
        (path / "spatial.bin").write_bytes(MATRIX_DAMAGES["flip"]((path / "spatial.bin").read_bytes()))
    with OPENERS[opener](str(path)) as db:
        db.put("people/extra", json.dumps({**body(0), "name": "extra"}))
        db.compact()
    for name, open_again in OPENERS.items():
        with open_again(str(path)) as db:
            assert sorted(h.slug for h in db.query(query)) == sorted(want + ["people/extra"]), name


# Statements that read every document of a table: an index build, ALTER TABLE's rewrite. A
# damaged document is refused there as its own read refuses it, and the statement changes
# nothing; an index left without it would answer without the document.
TABLE_READING_STATEMENTS = [
    "CREATE INDEX ON users USING btree (i)",
    "CREATE INDEX ON users USING hash (text)",
    "ALTER TABLE users DROP COLUMN text",
    "ALTER TABLE users RENAME COLUMN i TO j",
    "ALTER TABLE users RENAME TO people",
    "ALTER TABLE users ALTER COLUMN n TYPE REAL",
]


def table_with_damaged_document(path):
    with DB(str(path)) as db:
        db.execute("CREATE TABLE users (i INTEGER, text TEXT, n INTEGER)")
        db.execute("CREATE INDEX ON users USING btree (n)")
        for i in range(40):
            db.put(f"users/u{i}", json.dumps({**doc(i), "n": i % 4}))
        db.compact()
    flip_text(path, "payloads.bin", "document number 5 ")


def table_state(db):
    """What the statements above change: the table's declaration, its members, whether an
    index serves `i`."""
    ddl = [json.loads(h.payload)["ddl"] for h in db.show("SHOW CREATE TABLE users")]
    members = sorted(db.all_slugs())
    plan = db.explain("SELECT * FROM users WHERE i = 3")
    return ddl, members, "btree" in str(plan)


@pytest.mark.parametrize("opener", ["writable", "paged"])
@pytest.mark.parametrize("statement", TABLE_READING_STATEMENTS)
def test_statement_reading_a_damaged_document_is_refused(tmp_path, opener, statement):
    path = tmp_path / "db"
    table_with_damaged_document(path)
    with OPENERS[opener](str(path)) as db:
        before = table_state(db)
        with pytest.raises(OSError, match="payloads.bin: document 'users/u5' is damaged"):
            db.execute(statement)
        assert table_state(db) == before
    with DB(str(path)) as db:
        assert table_state(db) == before


@pytest.mark.parametrize("opener", ["writable", "paged"])
def test_failed_commit_over_a_damaged_document_is_undone_whole(tmp_path, opener):
    # The undo builds the table's sorted indexes again from the documents: the damaged one
    # must neither stop it half way nor be left out of an index that then answers without it.
    path = tmp_path / "db"
    table_with_damaged_document(path)
    with OPENERS[opener](str(path)) as db:
        before = table_state(db)
        db.execute("BEGIN")
        db.execute("ALTER TABLE users ADD COLUMN z INTEGER")
        db.execute("INSERT INTO users (_key, i, n) VALUES ('new', 50, 1)")
        db.execute("UPDATE users SET n = 3 WHERE _key = 'u1'")
        db.execute("CREATE INDEX ON users USING btree (i)")
        with pytest.raises(OSError, match="payloads.bin: document 'users/u5' is damaged"):
            db.execute("COMMIT")
        assert table_state(db) == before
        assert db.get("users/new") is None
        assert json.loads(db.get("users/u1"))["n"] == 1
        # The index of n could not be built again without u5: its queries read the
        # documents, and refuse u5 there.
        with pytest.raises(OSError, match="users/u5"):
            db.query("SELECT * FROM users WHERE n = 1")
        db.compact()
    with DB.open_read_only(str(path)) as db:
        assert table_state(db) == before
        with pytest.raises(OSError, match="users/u5"):
            db.query("SELECT * FROM users WHERE n = 1")


@pytest.mark.parametrize("opener", OPENERS)
def test_spatial_summaries_derived_again_refuse_a_damaged_document(tmp_path, opener):
    # Without spatial.bin the summaries come from the documents; a damaged one must not be
    # taken for a document without a geometry, nor refuse the open.
    path = tmp_path / "db"
    with DB(str(path)) as db:
        db.execute("CREATE INDEX ON users USING spatial (g)")
        for i in range(40):
            d = doc(i)
            d["g"] = {"type": "Point", "coordinates": [2.0 + i / 100, 48.0]}
            db.put(f"users/u{i}", json.dumps(d))
        db.compact()
    flip_text(path, "payloads.bin", "document number 6 ")
    os.remove(path / "spatial.bin")
    query = "SELECT * FROM users WHERE ST_DWITHIN(g, POINT(2.05 48.0), 100000)"
    with OPENERS[opener](str(path)) as db:
        assert len(db.all_slugs()) == 40  # a listing reads no document
        with pytest.raises(OSError, match="payloads.bin: document 'users/u6' is damaged"):
            db.query(query)
        if opener == "read_only":
            return
        # The undo of a write over it shows the stored version again: without a summary it
        # would be missing from the grid.
        db.execute("BEGIN")
        db.execute("INSERT INTO users (_key, i) VALUES ('u6', 6)")
        db.execute("ALTER TABLE missing ADD COLUMN x INTEGER")
        with pytest.raises(Exception, match="missing"):
            db.execute("COMMIT")
        assert db.contains("users/u6")
        with pytest.raises(OSError, match="payloads.bin: document 'users/u6' is damaged"):
            db.query(query)


def without_file_checks(path):
    """The snapshot as a checkpoint wrote it before it recorded its files' checksums: only
    the records' own checks then stand between a damaged file and the answers."""
    data = (path / "snapshot.json").read_bytes()
    header, text = data[:16], data[16:].decode()
    (path / "snapshot.json").write_bytes(header + (text[:text.index(',"file_checks":')] + "}").encode())


RECORD_READERS = ["SELECT * FROM people", "SELECT * FROM teams", MATRIX_QUERIES[2]]


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("field_at", [20, 24], ids=["collection", "spatial"])
def test_record_number_out_of_range_is_refused(tmp_path, full_dir, opener, field_at):
    # A collection number past the dictionary's names, or a spatial number past the
    # summaries, would drop the document from its collection or its geometry from the grid.
    nodes = (full_dir / "nodes.bin").read_bytes()
    count = struct.unpack_from("<Q", nodes, 16)[0]
    with OPENERS[opener](str(full_dir)) as db:
        want = {q: sorted(h.slug for h in db.query(q)) for q in RECORD_READERS}
    for i in range(0, count, 5):
        if struct.unpack_from("<I", nodes, 24 + 32 * i + 24)[0] == 0xFFFFFFFF:
            continue  # no summary: the spatial number of a record with a geometry is changed
        db = open_with_record_number(tmp_path / f"n{i}", full_dir, opener, i, field_at, 4000,
                                     prepare=without_file_checks)
        if db is None:
            continue
        refused = 0
        with db:
            for q in RECORD_READERS:
                try:
                    assert sorted(h.slug for h in db.query(q)) == want[q], (i, q)
                except OSError as e:
                    assert "nodes.bin" in str(e), str(e)
                    refused += 1
        assert refused, i


# ---- one damaged document beside text indexes ----
#
# A document failing its check never makes the directory unopenable: an index the open cannot
# build over it is left unbuilt (its queries raise naming the document, never answer without
# it), a statement that would have to build one is refused and changes nothing, and a put of
# another document is kept whole or not at all.

TEXT_INDEX_KINDS = ["search", "bm25", "gin"]
TEXT_KEYS = [f"k{i}" for i in range(10)]
DAMAGED_TEXT = "payloads.bin: document 't/k5' is damaged"
# (query, the index kind without which it matches nothing by definition)
TEXT_READERS = [
    ("SELECT _key FROM t WHERE body LIKE '%common%'", None),
    ("SELECT _key FROM t WHERE body ILIKE '%COMMON%'", None),
    ("SELECT _key FROM t WHERE BM25(body, 'common') > 0", "bm25"),
    ("SELECT _key FROM t WHERE SEARCH('common')", "search"),
    ("SELECT _key, BM25(body, 'common') AS s FROM t ORDER BY BM25(body, 'common') DESC LIMIT 20",
     "bm25"),
]


def text_dir(path, indexes=TEXT_INDEX_KINDS):
    """Ten documents of t under the given text indexes, checkpointed, then t/k5 damaged."""
    with DB(str(path)) as db:
        for kind in indexes:
            db.execute(f"CREATE INDEX ON t USING {kind} (body)")
        for i in range(10):
            db.put(f"t/k{i}", json.dumps({"_collection": "t", "i": i,
                                          "body": f"word{i} common text"}))
        db.compact()
    flip_text(path, "payloads.bin", "word5 ")


def assert_no_silent_answer(db, label="", declared=TEXT_INDEX_KINDS):
    """Every text reader over t raises naming the damaged document or answers with all ten:
    none answers without it. (BM25 and SEARCH match nothing where no such index is declared.)"""
    for q, needs in TEXT_READERS:
        if needs is not None and needs not in declared:
            continue
        try:
            keys = sorted(json.loads(h.payload)["_key"] for h in db.query(q))
        except OSError as e:
            assert DAMAGED_TEXT in str(e), (label, q, str(e))
            continue
        assert keys == TEXT_KEYS, (label, q, keys)
    if "bm25" not in declared:
        return
    try:
        slugs = sorted(s for s, _ in db.bm25_search("body", "common", 50))
    except OSError as e:
        assert DAMAGED_TEXT in str(e), (label, str(e))
    else:
        assert slugs == [f"t/{k}" for k in TEXT_KEYS], (label, slugs)


def assert_intact_documents_read(db, label=""):
    assert {f"t/{k}" for k in TEXT_KEYS} <= set(db.all_slugs()), label
    for k in TEXT_KEYS:
        if k == "k5":
            with pytest.raises(OSError, match="t/k5"):
                db.get("t/k5")
        else:
            assert json.loads(db.get(f"t/{k}"))["body"].startswith(f"word{k[1:]} "), label


def catalog_state(path, db):
    """What a refused statement must leave as it was: the declarations, the log's bytes."""
    return db.schema_ddl("t"), (path / "wal.log").read_bytes()


# Each road leaves a directory with t/k5 damaged and returns the text indexes declared.
def road_write_elsewhere(path):
    text_dir(path)
    with DB(str(path)) as db:
        db.put("o/x", json.dumps({"_collection": "o", "a": 1}))
    return TEXT_INDEX_KINDS


def road_put_into_collection(path):
    text_dir(path)
    with DB(str(path)) as db:
        before = catalog_state(path, db)
        try:
            db.put("t/k11", json.dumps({"_collection": "t", "i": 11, "body": "word11 new text"}))
        except OSError as e:
            assert DAMAGED_TEXT in str(e)
            assert db.get("t/k11") is None
            assert catalog_state(path, db) == before
            return TEXT_INDEX_KINDS
        assert json.loads(db.get("t/k11"))["i"] == 11
    with DB.open_read_only(str(path)) as db:
        assert json.loads(db.get("t/k11"))["i"] == 11
    return TEXT_INDEX_KINDS


def road_refused_search_index(path):
    text_dir(path, indexes=[])
    with DB(str(path)) as db:
        db.put("o/x", json.dumps({"_collection": "o", "a": 1}))
        before = catalog_state(path, db)
        with pytest.raises(OSError, match=DAMAGED_TEXT):
            db.execute("CREATE INDEX ON t USING search (body)")
        assert catalog_state(path, db) == before
    return []


ROADS = {
    "logged write elsewhere": road_write_elsewhere,
    "put into the collection": road_put_into_collection,
    "refused search index": road_refused_search_index,
}


@pytest.mark.parametrize("road", ROADS)
def test_one_damaged_document_never_refuses_the_open(tmp_path, road):
    path = tmp_path / "db"
    declared = ROADS[road](path)
    for opener in OPENERS:
        with OPENERS[opener](str(path)) as db:
            assert_intact_documents_read(db, opener)
            assert_no_silent_answer(db, opener, declared)


# Every kind of index build reads the damaged document: each statement is refused and leaves
# the catalog, the log and the indexes as they were, in memory and for the next open.
INDEX_BUILDING_STATEMENTS = [
    *((f"CREATE INDEX ON t USING {kind} (body)", [])
      for kind in ("btree", "hash", "gist", "search", "gin", "bm25")),
    ("REINDEX ON t USING bm25 (body)", ["bm25"]),
    ("REINDEX ON t USING gin (body)", ["gin"]),
    ("REINDEX ON t USING search (body)", ["search"]),
]


@pytest.mark.parametrize("opener", ["writable", "paged"])
@pytest.mark.parametrize("statement,declared", INDEX_BUILDING_STATEMENTS,
                         ids=[s for s, _ in INDEX_BUILDING_STATEMENTS])
def test_index_build_over_a_damaged_document_is_refused(tmp_path, opener, statement, declared):
    path = tmp_path / "db"
    text_dir(path, indexes=declared)
    with DB(str(path)) as db:
        db.put("o/x", json.dumps({"_collection": "o", "a": 1}))
    with OPENERS[opener](str(path)) as db:
        before = catalog_state(path, db)
        with pytest.raises(OSError, match=DAMAGED_TEXT):
            db.execute(statement)
        assert catalog_state(path, db) == before
        assert_no_silent_answer(db, "after the refusal", declared)
    for name, open_again in OPENERS.items():
        with open_again(str(path)) as db:
            assert db.schema_ddl("t") == before[0], name
            assert_no_silent_answer(db, name, declared)


# A key filter reads the documents it names, as `get` does: t/k5 damaged stops no lookup of
# another key, on the first query after the open, and raises where the filter names it.
KEY_READS = [
    ("SELECT i FROM t WHERE _key = 'k1'", [1]),
    ("SELECT i FROM t WHERE _key IN ('k1', 'k2')", [1, 2]),
    ("SELECT i FROM t WHERE _key IN ('k3', 'nope') AND i >= 0", [3]),
    ("SELECT i FROM t WHERE _key = 'k5'", DAMAGED_TEXT),
    ("SELECT i FROM t WHERE _key IN ('k1', 'k5')", DAMAGED_TEXT),
]
# (statements, rows each affects, the intact documents' i afterwards)
KEY_WRITES = {
    "update": (["UPDATE t SET i = 100 WHERE _key = 'k1'"], [1], {"k1": 100}),
    "delete": (["DELETE FROM t WHERE _key = 'k2'"], [1], {"k2": None}),
    "in a transaction": (["BEGIN", "DELETE FROM t WHERE _key = 'k3'",
                          "DELETE FROM t WHERE _key = 'k4'",
                          "UPDATE t SET i = 60 WHERE _key = 'k6'", "COMMIT"],
                         None, {"k3": None, "k4": None, "k6": 60}),
    "update of the damaged one": (["UPDATE t SET i = 100 WHERE _key = 'k5'"], DAMAGED_TEXT, {}),
}


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("first", range(len(KEY_READS)))
def test_one_damaged_document_does_not_stop_key_lookups_of_intact_ones(tmp_path, opener, first):
    path = tmp_path / "db"
    text_dir(path, indexes=[])
    # Each reader in turn is the open's first key filter.
    order = KEY_READS[first:] + KEY_READS[:first]
    with OPENERS[opener](str(path)) as db:
        for q, want in order:
            if want == DAMAGED_TEXT:
                with pytest.raises(OSError, match=DAMAGED_TEXT):
                    db.query(q)
            else:
                assert sorted(json.loads(h.payload)["i"] for h in db.query(q)) == want, q


@pytest.mark.parametrize("opener", ["writable", "paged"])
@pytest.mark.parametrize("write", KEY_WRITES)
def test_one_damaged_document_does_not_stop_writes_by_key(tmp_path, opener, write):
    path = tmp_path / "db"
    text_dir(path, indexes=[])
    statements, counts, after = KEY_WRITES[write]
    with OPENERS[opener](str(path)) as db:
        if counts == DAMAGED_TEXT:
            with pytest.raises(OSError, match=DAMAGED_TEXT):
                db.execute(statements[0])
        else:
            got = [db.execute(s) for s in statements]
            if counts is not None:
                assert got == counts, got
        for key, i in after.items():
            text = db.get(f"t/{key}")
            assert (None if text is None else json.loads(text)["i"]) == i, key
        assert json.loads(db.get("t/k7"))["i"] == 7
    with DB.open_read_only(str(path)) as db:
        for key, i in after.items():
            text = db.get(f"t/{key}")
            assert (None if text is None else json.loads(text)["i"]) == i, key
        with pytest.raises(OSError, match="t/k5"):
            db.get("t/k5")


# What a write of the damaged document leaves: the keys, and the body of t/k5 if any.
MENDS = {
    "removed": (lambda db: db.remove("t/k5"), None),
    "put again": (lambda db: db.put("t/k5", json.dumps({"_collection": "t", "i": 5,
                                                         "body": "word5 common again"})),
                  "word5 common again"),
}


@pytest.mark.parametrize("mend", MENDS)
@pytest.mark.parametrize("opener", ["writable", "paged"])
def test_text_indexes_left_unbuilt_refuse_until_the_document_is_written(tmp_path, opener, mend):
    # After a logged write every text index is built again at the open; none may answer
    # without the damaged document. Once it is removed or put again they answer without an
    # error, at once and after a reopen.
    path = tmp_path / "db"
    road_write_elsewhere(path)
    write, body = MENDS[mend]
    keys = sorted(k for k in TEXT_KEYS if k != "k5" or body is not None)
    with OPENERS[opener](str(path)) as db:
        for q, _ in TEXT_READERS:
            with pytest.raises(OSError, match=DAMAGED_TEXT):
                db.query(q)
        with pytest.raises(OSError, match=DAMAGED_TEXT):
            db.bm25_search("body", "common", 50)
        write(db)
        for q, _ in TEXT_READERS:
            assert sorted(json.loads(h.payload)["_key"] for h in db.query(q)) == keys, q
        assert len(db.bm25_search("body", "common", 50)) == len(keys)
    for name, open_again in OPENERS.items():
        with open_again(str(path)) as db:
            for q, _ in TEXT_READERS:
                assert sorted(json.loads(h.payload)["_key"] for h in db.query(q)) == keys, (name, q)
            if body is not None:
                assert json.loads(db.get("t/k5"))["body"] == body, name


@pytest.mark.parametrize("opener", ["writable", "paged"])
def test_failed_commit_over_a_damaged_document_leaves_no_text_index_without_it(tmp_path,
                                                                               opener):
    # The undo shows the damaged stored version again and builds the text indexes anew: none
    # may come out of it without that document.
    path = tmp_path / "db"
    text_dir(path)
    with OPENERS[opener](str(path)) as db:
        ddl = db.schema_ddl("t")
        db.execute("BEGIN")
        db.execute("INSERT INTO t (_key, i, body) VALUES ('k5', 5, 'word5 other')")
        db.execute("INSERT INTO t (_key, i, body) VALUES ('k12', 12, 'word12 common')")
        db.execute("ALTER TABLE missing ADD COLUMN x INTEGER")
        with pytest.raises(Exception, match="missing"):
            db.execute("COMMIT")
        assert db.schema_ddl("t") == ddl and db.get("t/k12") is None
        assert_intact_documents_read(db, "after the undo")
        assert_no_silent_answer(db, "after the undo")
    for name, open_again in OPENERS.items():
        with open_again(str(path)) as db:
            assert db.get("t/k12") is None, name
            assert_no_silent_answer(db, name)


# ---- the damaged-document matrix over text indexes ----
#
# A directory with a SEARCH, a BM25 and a GIN index over documents of every stored kind (a
# string of 65,535 bytes or more and an integer beyond 64 bits are kept as JSON text), one
# document damaged, then a logged write: no open is refused whole, every answer equals the
# undamaged directory's or raises naming that document, and every statement refused over it
# leaves the catalog and the log as they were.

LONG_BODY = "long river " + "y" * 70000 + " tail"
BIG_NUMBER = 123456789012345678901234567890


def notes_docs():
    docs = {f"notes/n{i}": {"_collection": "notes", "i": i,
                            "body": f"note{i} river {('lake', 'delta')[i % 2]}"}
            for i in range(10)}
    docs["notes/long"] = {"_collection": "notes", "i": 10, "body": LONG_BODY}
    docs["notes/big"] = {"_collection": "notes", "i": 11, "body": "big river number",
                         "n": BIG_NUMBER}
    return docs


NOTES_READERS = [
    "SELECT _key FROM notes WHERE body LIKE '%river%'",
    "SELECT _key FROM notes WHERE body ILIKE '%RIVER%'",
    "SELECT _key FROM notes WHERE BM25(body, 'river') > 0",
    "SELECT _key FROM notes WHERE SEARCH('river')",
    "SELECT _key FROM notes WHERE i >= 0",
    "SELECT _key FROM notes WHERE n > 5",
]


def notes_answers(db, slugs):
    calls = {("get", s): (lambda s=s: db.get(s)) for s in slugs}
    for q in NOTES_READERS:
        calls[("query", q)] = lambda q=q: sorted(json.loads(h.payload)["_key"] for h in db.query(q))
    calls["bm25_search"] = lambda: sorted(s for s, _ in db.bm25_search("body", "river", 50))
    calls["all_slugs"] = lambda: sorted(db.all_slugs())
    answers = {}
    for key, call in calls.items():
        try:
            answers[key] = call()
        except OSError as e:
            answers[key] = ("OSError", str(e))
    return answers


@pytest.fixture(scope="module")
def notes_dir(tmp_path_factory):
    """The checkpointed directory, and the answers of its copy with one more logged write."""
    path = tmp_path_factory.mktemp("notes") / "db"
    with DB(str(path)) as db:
        for kind in TEXT_INDEX_KINDS:
            db.execute(f"CREATE INDEX ON notes USING {kind} (body)")
        for slug, d in notes_docs().items():
            db.put(slug, json.dumps(d))
        db.compact()
    reference = path.parent / "reference"
    shutil.copytree(path, reference)
    logged_write(reference)
    want = {}
    for name, opener in OPENERS.items():
        with opener(str(reference)) as db:
            want[name] = notes_answers(db, notes_docs())
            assert not [k for k, a in want[name].items() if a and a[0] == "OSError"], name
    return path, want


def logged_write(path):
    with DB(str(path)) as db:
        db.put("o/x", json.dumps({"_collection": "o", "a": 1}))


def flip_inside(path, text, at):
    """Flips one bit of the byte `at` bytes into the first place `text` stands in payloads.bin."""
    data = (path / "payloads.bin").read_bytes()
    p = data.index(text.encode()) + at
    (path / "payloads.bin").write_bytes(data[:p] + bytes([data[p] ^ 0x01]) + data[p + 1:])


# (damaged document, text found in its stored bytes, offset of the flipped byte in it)
NOTES_DAMAGES = [
    pytest.param("notes/n3", "note3 ", 4, id="binary record"),
    pytest.param("notes/long", "y" * 100, 50, id="long string"),
    pytest.param("notes/big", str(BIG_NUMBER), 7, id="big integer"),
]
NOTES_STATEMENTS = [
    *(f"CREATE INDEX ON notes USING {kind} (body)"
      for kind in ("btree", "hash", "gist", "search", "gin", "bm25")),
    "REINDEX ON notes USING bm25 (body)",
    "REINDEX ON notes USING gin (body)",
]


@pytest.mark.parametrize("slug,text,at", NOTES_DAMAGES)
def test_damaged_document_matrix_over_text_indexes(tmp_path, notes_dir, slug, text, at):
    source, want = notes_dir
    path = tmp_path / "db"
    shutil.copytree(source, path)
    flip_inside(path, text, at)
    logged_write(path)  # the open before it must not be refused either
    wrong = {}
    for name, opener in OPENERS.items():
        with opener(str(path)) as db:
            got = notes_answers(db, notes_docs())
        for key, answer in got.items():
            refused = answer and answer[0] == "OSError" and f"'{slug}' is damaged" in answer[1]
            if answer != want[name][key] and not refused:
                wrong[(name, key)] = str(answer)[:120]
    refused_statements = 0
    for statement in NOTES_STATEMENTS:
        copy = tmp_path / f"s{refused_statements}-{len(wrong)}-{NOTES_STATEMENTS.index(statement)}"
        shutil.copytree(path, copy)
        with DB(str(copy)) as db:
            before = db.schema_ddl("notes"), (copy / "wal.log").read_bytes()
            try:
                db.execute(statement)
            except OSError as e:
                refused_statements += 1
                assert f"'{slug}' is damaged" in str(e), (statement, str(e))
                assert (db.schema_ddl("notes"), (copy / "wal.log").read_bytes()) == before, statement
                refused = True
            else:
                refused = False
        if refused:
            with DB.open_read_only(str(copy)) as db:
                assert db.schema_ddl("notes") == before[0], statement
        shutil.rmtree(copy)
    assert not wrong, wrong
    # Every one of them reads the damaged document's field.
    assert refused_statements == len(NOTES_STATEMENTS)


# ---- one damaged document on the spatial road ----
#
# Points, lines and polygons of t, checkpointed, then t/k5 damaged, beside a spatial.bin that
# is intact, deleted, emptied or flipped (each alone is derived again from the documents). The
# open never fails for the one document: its summary, or its cached shape, is left unbuilt,
# and a spatial query whose undamaged answer holds it raises naming it.

AROUND_K5 = "POLYGON((2.47 48.22, 2.58 48.22, 2.58 48.33, 2.47 48.33))"
# Around t/k5: each may have to read it. The undamaged answer of the first holds it.
NEAR_K5 = [
    "SELECT _key FROM t WHERE ST_DWITHIN(geometry, POINT(2.52 48.27), 3000)",
    f"SELECT _key FROM t WHERE ST_INTERSECTS(geometry, {AROUND_K5})",
    f"SELECT _key FROM t WHERE ST_WITHIN(geometry, {AROUND_K5})",
    "SELECT _key FROM t WHERE ST_CONTAINS(geometry, POINT(2.51 48.255))",
    "SELECT _key FROM t ORDER BY ST_DISTANCE(geometry, POINT(2.52 48.27)) ASC LIMIT 2",
]
# Far from it: these answer wherever its summary is known, and the one over o always.
FAR_FROM_K5 = [
    "SELECT _key FROM t WHERE ST_DWITHIN(geometry, POINT(2.0 48.0), 6000)",
    "SELECT _key FROM o WHERE ST_DWITHIN(geometry, POINT(10.0 52.0), 3000)",
]
SPATIAL_READERS = NEAR_K5 + FAR_FROM_K5
SPATIAL_FILE_DAMAGES = {
    "intact": lambda path: None,
    "deleted": lambda path: os.remove(path / "spatial.bin"),
    "emptied": lambda path: (path / "spatial.bin").write_bytes(b""),
    "flipped": lambda path: (path / "spatial.bin").write_bytes(
        MATRIX_DAMAGES["flip"]((path / "spatial.bin").read_bytes())),
}
# (spatial index declared, a write logged after the checkpoint)
SPATIAL_ROADS = {"bare": (False, False), "declared and logged": (True, True)}


def spatial_answers(db):
    answers = {}
    for q in SPATIAL_READERS:
        try:
            keys = [json.loads(h.payload)["_key"] for h in db.query(q)]
            answers[q] = keys if "ORDER BY" in q else sorted(keys)
        except OSError as e:
            answers[q] = ("OSError", str(e))
    return answers


def spatial_dir(path, kind, road):
    """The directory before the damage, and its answers on each open."""
    declared, logged = SPATIAL_ROADS[road]
    with DB(str(path)) as db:
        if declared:
            db.execute("CREATE INDEX ON t USING spatial (geometry)")
        for i in range(10):
            db.put(f"t/k{i}", json.dumps({"_collection": "t", "i": i, "body": f"word{i} here",
                                          "geometry": shape(kind, i)}))
        db.put("o/a", json.dumps({"_collection": "o", "geometry": shape("point", 80)}))
        db.compact()
        if logged:
            db.put("o/b", json.dumps({"_collection": "o", "geometry": shape(kind, 80)}))
    want = {}
    for name, opener in OPENERS.items():
        with opener(str(path)) as db:
            want[name] = spatial_answers(db)
    assert "k5" in want["writable"][NEAR_K5[0]]
    assert all(want["writable"][q] for q in FAR_FROM_K5)
    return want


def assert_spatial_answers(db, want, summary_known, label):
    for q, keys in spatial_answers(db).items():
        if isinstance(keys, tuple):
            assert "payloads.bin: document 't/k5' is damaged" in keys[1], (label, q, keys)
            # Without its summary t/k5 may lie anywhere: any spatial query over t needs it.
            assert q in NEAR_K5 or (not summary_known and " FROM t " in q), (label, q)
        else:
            assert keys == want[q] and "k5" not in keys, (label, q, keys)
    assert json.loads(db.get("t/k4"))["i"] == 4, label
    with pytest.raises(OSError, match="t/k5"):
        db.get("t/k5")


@pytest.mark.parametrize("kind", ["point", "line", "polygon"])
@pytest.mark.parametrize("spatial_file", SPATIAL_FILE_DAMAGES)
@pytest.mark.parametrize("road", SPATIAL_ROADS)
def test_one_damaged_document_never_refuses_the_open_on_the_spatial_road(tmp_path, kind,
                                                                         spatial_file, road):
    path = tmp_path / "db"
    want = spatial_dir(path, kind, road)
    flip_text(path, "payloads.bin", "word5 ")
    SPATIAL_FILE_DAMAGES[spatial_file](path)
    summary_known = spatial_file == "intact"
    for name, opener in OPENERS.items():
        with opener(str(path)) as db:
            assert_spatial_answers(db, want[name], summary_known, name)
    # A checkpoint over the unknown summary must not write it down as "no geometry".
    with DB(str(path)) as db:
        db.compact()
    for name, opener in OPENERS.items():
        with opener(str(path)) as db:
            assert_spatial_answers(db, want[name], summary_known, f"after compact, {name}")


# ---- the log: a damaged frame with committed frames after it ----

LOG_HEADER = 8


def log_frames(data):
    """(start, end) of each frame of a log with a header."""
    frames, at = [], LOG_HEADER
    while at + 8 <= len(data):
        (n,) = struct.unpack_from("<I", data, at + 4)
        frames.append((at, at + 8 + n))
        at += 8 + n
    assert at == len(data)
    return frames


def logged_users(path, count=10):
    """A directory whose log alone holds `count` puts, closed cleanly; its log bytes."""
    with DB(str(path)) as db:
        for i in range(count):
            db.put(f"users/u{i}", json.dumps(doc(i)))
    return (path / "wal.log").read_bytes()


def put_frame(data, slug):
    """The start of the frame that puts `slug`, and how many frames follow it."""
    frames = log_frames(data)
    (k,) = [k for k, (a, b) in enumerate(frames) if slug.encode() in data[a:b]]
    return frames[k][0], len(frames) - k - 1


def flip_frame_at(path, data, start):
    """Flips a payload byte of the frame starting at `start` and writes the log."""
    (end,) = [b for a, b in log_frames(data) if a == start]
    damaged = bytearray(data)
    damaged[(start + 8 + end) // 2] ^= 0x20
    (path / "wal.log").write_bytes(bytes(damaged))
    return bytes(damaged)


def side_files(path):
    return sorted(p.name for p in path.iterdir() if p.name.startswith("wal.log."))


def present(db, count):
    return [i for i in range(count) if db.get(f"users/u{i}") is not None]


def test_damaged_log_frame_keeps_the_later_frames_in_a_side_file(tmp_path, capfd):
    path = tmp_path / "db"
    data = logged_users(path)
    cut, after = put_frame(data, "users/u3")
    damaged = flip_frame_at(path, data, cut)
    capfd.readouterr()
    with DB(str(path)) as db:
        assert present(db, 10) == [0, 1, 2]
        db.put("users/new", json.dumps(doc(99)))
    err = capfd.readouterr().err
    side = f"wal.log.cut-{cut}"
    assert side_files(path) == [side]
    # Nothing is lost: the log as it was is the kept part followed by the side file.
    assert (path / side).read_bytes() == damaged[cut:]
    assert (path / "wal.log").read_bytes()[:cut] == damaged[:cut]
    assert b"users/u9" in (path / side).read_bytes()
    assert "corrupted frame" in err
    assert side in err and f"{after} good frames" in err and f"{len(damaged) - cut} bytes" in err
    with DB(str(path)) as db:
        assert present(db, 10) == [0, 1, 2]
        assert json.loads(db.get("users/new"))["i"] == 99
    assert capfd.readouterr().err == ""
    assert side_files(path) == [side]


def test_second_cut_at_the_same_offset_keeps_the_first_side_file(tmp_path):
    path = tmp_path / "db"
    data = logged_users(path, 6)
    cut, _ = put_frame(data, "users/u2")
    flip_frame_at(path, data, cut)
    with DB(str(path)) as db:
        for i in range(2, 6):
            db.put(f"users/u{i}", json.dumps(doc(i)))
    first = (path / f"wal.log.cut-{cut}").read_bytes()
    # The frame that now starts where the first cut was is damaged in its turn.
    damaged = flip_frame_at(path, (path / "wal.log").read_bytes(), cut)
    with DB(str(path)) as db:
        assert present(db, 6) == [0, 1]
    names = side_files(path)
    assert len(names) == 2 and f"wal.log.cut-{cut}" in names
    assert (path / f"wal.log.cut-{cut}").read_bytes() == first
    (second,) = [n for n in names if n != f"wal.log.cut-{cut}"]
    assert (path / second).read_bytes() == damaged[cut:]


def torn_last_frame(data):
    return data[: log_frames(data)[-1][0] + 11]


def flipped_last_frame(data):
    start, end = log_frames(data)[-1]
    return data[: end - 3] + bytes([data[end - 3] ^ 1]) + data[end - 2:]


@pytest.mark.parametrize("tear", [
    pytest.param(torn_last_frame, id="cut mid-frame"),
    pytest.param(lambda d: torn_last_frame(d) + b"\0" * 4096, id="cut mid-frame, zeros after"),
    pytest.param(lambda d: d[: log_frames(d)[-1][0] + 5], id="cut inside the frame header"),
    pytest.param(flipped_last_frame, id="last frame damaged"),
])
def test_damaged_or_torn_last_frame_is_cut_without_a_side_file(tmp_path, capfd, tear):
    path = tmp_path / "db"
    data = logged_users(path, 5)
    (path / "wal.log").write_bytes(tear(data))
    with DB(str(path)) as db:
        assert present(db, 5) == [0, 1, 2, 3]
        db.put("users/u4", json.dumps(doc(4)))
    assert side_files(path) == []
    assert "cut-" not in capfd.readouterr().err
    with DB(str(path)) as db:
        assert present(db, 5) == [0, 1, 2, 3, 4]


def test_read_only_open_says_whether_good_frames_follow_the_damage(tmp_path, capfd):
    path = tmp_path / "db"
    data = logged_users(path, 5)
    cut, after = put_frame(data, "users/u1")
    damaged = flip_frame_at(path, data, cut)
    capfd.readouterr()
    with DB.open_read_only(str(path)) as db:
        assert present(db, 5) == [0]
    err = capfd.readouterr().err
    assert "corrupted frame" in err and f"{after} good frames follow" in err
    assert "unfinished" not in err
    assert (path / "wal.log").read_bytes() == damaged and side_files(path) == []
    # A length that runs past the file's end is damage too when good frames follow it.
    long = bytearray(data)
    struct.pack_into("<I", long, cut + 4, len(data))
    (path / "wal.log").write_bytes(bytes(long))
    with DB.open_read_only(str(path)) as db:
        assert present(db, 5) == [0]
    assert f"{after} good frames follow" in capfd.readouterr().err

    # A frame cut short at the end of the file was never complete (beside a live writer it is
    # the frame being written): a read-only open stops there quietly. A last frame that was
    # whole and fails its check is damage.
    (path / "wal.log").write_bytes(torn_last_frame(data))
    with DB.open_read_only(str(path)) as db:
        assert present(db, 5) == [0, 1, 2, 3]
    assert capfd.readouterr().err == ""
    (path / "wal.log").write_bytes(flipped_last_frame(data))
    with DB.open_read_only(str(path)) as db:
        assert present(db, 5) == [0, 1, 2, 3]
    err = capfd.readouterr().err
    assert "ends in a corrupted frame" in err and "follow" not in err


def test_damage_inside_a_committed_transaction_keeps_it_whole_in_the_side_file(tmp_path):
    path = tmp_path / "db"
    with DB(str(path)) as db:
        db.put("users/u0", json.dumps(doc(0)))
        db.execute("BEGIN")
        for i in (1, 2, 3):
            db.execute("INSERT INTO users (_key, i) VALUES ($1, $2)", [f"u{i}", i])
        db.execute("COMMIT")
        db.put("users/u4", json.dumps(doc(4)))
    data = (path / "wal.log").read_bytes()
    # The transaction's first frame (its begin mark) comes right after the first put's.
    u0 = put_frame(data, "users/u0")[0]
    (begin,) = [b for a, b in log_frames(data) if a == u0]
    assert data[begin + 8:begin + 9] == b"\x0b"
    start, _ = put_frame(data, "users/u2")
    damaged = flip_frame_at(path, data, start)
    with DB(str(path)) as db:
        assert present(db, 5) == [0]
    # The cut falls where the transaction began, before the damaged frame: the side file
    # starts there, with the whole transaction.
    assert side_files(path) == [f"wal.log.cut-{begin}"]
    assert (path / f"wal.log.cut-{begin}").read_bytes() == damaged[begin:]
