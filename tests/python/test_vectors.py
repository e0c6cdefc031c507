"""Vectors stored under a document's key and a field name: round trips, refusals before the
log, field names as file names, the search-breadth override, and vectors across reopen,
compact, paged and read-only opens."""
import json
import math
import os
import random
import struct

import pytest

from quorvel import DB


@pytest.fixture
def db():
    d = DB()
    yield d
    d.close()


def f32(x):
    import struct

    return struct.unpack("<f", struct.pack("<f", x))[0]


def test_put_get_round_trip_widens_f32(db):
    assert db.get_vector("a", "emb") is None
    db.put_vector("a", "emb", [0.1, -2.5, 3])
    got = db.get_vector("a", "emb")
    assert got == [f32(0.1), -2.5, 3.0]
    assert all(type(x) is float for x in got)
    assert got[0] != 0.1  # the stored value is the 32-bit one
    # Another field, another key: nothing there. A re-put replaces.
    assert db.get_vector("a", "other") is None
    assert db.get_vector("b", "emb") is None
    db.put_vector("a", "emb", [1, 2, 3])
    assert db.get_vector("a", "emb") == [1.0, 2.0, 3.0]
    # A vector needs no document under its key; removing the document drops the vector.
    db.put("a", json.dumps({"_collection": "c", "_key": "a"}))
    db.remove("a")
    assert db.get_vector("a", "emb") is None


REFUSED = [
    ("emb", [], "empty"),
    ("emb", [1.0] * 65536, "65535"),
    ("emb", [1.0, float("nan"), 2.0], "finite"),
    ("emb", [1.0, float("inf"), 2.0], "finite"),
    ("emb", [1.0, 2.0], "components"),  # the field's vectors have 3
    ("", [1.0, 2.0, 3.0], "empty"),
    ("a\0b", [1.0, 2.0, 3.0], "NUL"),
    ("x" * 240, [1.0, 2.0, 3.0], "too long"),
    ("\u00e9" * 120, [1.0, 2.0, 3.0], "too long"),  # short, but long once encoded
]


@pytest.mark.parametrize("field,data,message", REFUSED, ids=range(len(REFUSED)))
def test_refusals_leave_the_log_and_store_unchanged(tmp_path, field, data, message):
    path = str(tmp_path / "d")
    with DB(path) as d:
        d.put_vector("k", "emb", [1.0, 2.0, 3.0])
        log = os.path.getsize(os.path.join(path, "wal.log"))
        with pytest.raises(OSError) as e:
            d.put_vector("k2", field, data)
        assert message in str(e.value)
        assert os.path.getsize(os.path.join(path, "wal.log")) == log
        assert d.get_vector("k2", field) is None
    with DB(path) as d:
        assert d.get_vector("k", "emb") == [1.0, 2.0, 3.0]
        assert d.get_vector("k2", field) is None


@pytest.mark.parametrize(
    "field,file_name",
    [
        ("emb", "vectors_emb.bin"),
        ("A-z_09", "vectors_A-z_09.bin"),
        ("a/b", "vectors_~612f62.bin"),
        ("..", "vectors_~2e2e.bin"),
        ("é", "vectors_~c3a9.bin"),
    ],
)
def test_field_names_become_one_file_in_the_directory(tmp_path, field, file_name):
    path = str(tmp_path / "d")
    with DB(path) as d:
        d.put_vector("k", field, [1.0, 2.0])
        assert os.path.exists(os.path.join(path, file_name))
        d.compact()
        assert os.path.exists(os.path.join(path, file_name))
    assert sorted(n for n in os.listdir(path) if n.startswith("vectors_")) == [file_name]
    with DB(path) as d:
        assert d.get_vector("k", field) == [1.0, 2.0]


def test_read_only_and_closed_refuse(tmp_path):
    path = str(tmp_path / "d")
    with DB(path) as d:
        d.put_vector("k", "emb", [1.0])
    with DB.open_read_only(path) as r:
        with pytest.raises(OSError, match="read-only"):
            r.put_vector("k", "emb", [2.0])
        assert r.get_vector("k", "emb") == [1.0]
    d = DB()
    d.close()
    for call in (
        lambda: d.put_vector("k", "f", [1.0]),
        lambda: d.get_vector("k", "f"),
        lambda: d.set_hnsw_ef_search(5),
    ):
        with pytest.raises(OSError) as e:
            call()
        assert e.value.args == ("DB is closed",)


def test_set_hnsw_ef_search_conversions(db):
    assert db.set_hnsw_ef_search(0) is None
    assert db.set_hnsw_ef_search(2**64 - 1) is None
    assert db.set_hnsw_ef_search(None) is None
    assert db.set_hnsw_ef_search() is None
    assert db.set_hnsw_ef_search(ef=40) is None
    with pytest.raises(OverflowError):
        db.set_hnsw_ef_search(-1)
    with pytest.raises(TypeError) as e:
        db.set_hnsw_ef_search(1.5)
    assert "ef" in str(e.value)


class _Float(float):
    pass


# Each a road of the conversion: a list of floats is read in place, anything else item by item.
VECTOR_FORMS = [
    [0.1, 2.5, -3.0],
    [0.1, 2.5, -3],  # an int after floats: the in-place read gives way to the general one
    [_Float(0.1), 2.5, -3.0],
    (0.1, 2.5, -3.0),
]


def test_put_vector_reads_every_sequence_of_numbers_alike(db):
    as_f32 = list(struct.unpack("3f", struct.pack("3f", 0.1, 2.5, -3.0)))
    for i, data in enumerate(VECTOR_FORMS):
        db.put_vector(f"k{i}", "f", data)
        assert db.get_vector(f"k{i}", "f") == as_f32, data


def test_put_vector_argument_conversions(db):
    for data in (["x"], [1.0, 2.0, "x"]):
        with pytest.raises(TypeError) as e:
            db.put_vector("k", "f", data)
        assert "data" in str(e.value)
    with pytest.raises(TypeError):
        db.put_vector("k", 3, [1.0])
    assert db.get_vector("k", "f") is None


def make_state(d):
    """Puts, re-puts and removals over two fields; returns the expected vectors."""
    expect = {}
    for i in range(50):
        v = [float(i), float(i) / 2, -float(i)]
        d.put_vector(f"n/{i}", "emb", v)
        expect[(f"n/{i}", "emb")] = v
        d.put_vector(f"n/{i}", "tag", [float(i)])
        expect[(f"n/{i}", "tag")] = [float(i)]
    for i in range(0, 50, 5):  # re-puts
        v = [1.0, 2.0, float(i)]
        d.put_vector(f"n/{i}", "emb", v)
        expect[(f"n/{i}", "emb")] = v
    for i in range(1, 50, 7):  # removals of documents carrying vectors
        d.put(f"n/{i}", json.dumps({"_collection": "n", "_key": str(i)}))
        d.remove(f"n/{i}")
        expect[(f"n/{i}", "emb")] = None
        expect[(f"n/{i}", "tag")] = None
    return expect


def check_state(d, expect):
    for (slug, field), v in expect.items():
        assert d.get_vector(slug, field) == v, (slug, field)


def test_vectors_survive_reopen_compact_paged_and_read_only(tmp_path):
    path = str(tmp_path / "d")
    with DB(path) as d:
        expect = make_state(d)
    with DB(path) as d:  # replayed from the log
        check_state(d, expect)
        size_before = os.path.getsize(os.path.join(path, "vectors_emb.bin"))
        d.compact()
        check_state(d, expect)
        # Superseded and removed records are gone from the file.
        live = sum(1 for (s, f), v in expect.items() if f == "emb" and v is not None)
        size = os.path.getsize(os.path.join(path, "vectors_emb.bin"))
        assert size == live * (12 + 3 * 4) < size_before
        d.put_vector("late", "emb", [9.0, 9.0, 9.0])  # after the checkpoint, in its log
        expect[("late", "emb")] = [9.0, 9.0, 9.0]
    for opener in (DB, DB.open_paged, DB.open_read_only):
        with opener(path) as d:
            check_state(d, expect)
    # A reopen does not append the replayed records a second time.
    size = os.path.getsize(os.path.join(path, "vectors_emb.bin"))
    with DB(path) as d:
        pass
    assert os.path.getsize(os.path.join(path, "vectors_emb.bin")) == size


def test_read_only_open_creates_and_appends_no_vector_file(tmp_path):
    path = str(tmp_path / "d")
    with DB(path) as d:
        d.put("x", json.dumps({"_collection": "c", "_key": "x"}))
        d.compact()
        d.put_vector("k", "emb", [1.0, 2.0])  # only in the log and its file
    os.remove(os.path.join(path, "vectors_emb.bin"))
    listing = sorted(os.listdir(path))
    with DB.open_read_only(path) as r:
        assert r.get_vector("k", "emb") == [1.0, 2.0]
    assert sorted(os.listdir(path)) == listing


def test_vector_near_in_sql_scans_the_stored_vectors():
    db = DB()
    for i in range(6):
        db.put(f"v/{i}", f'{{"_collection":"v","n":{i}}}')
        db.put_vector(f"v/{i}", "emb", [float(i), 1.0])
    hits = db.query("SELECT n FROM v WHERE VECTOR_NEAR(emb, [3.1, 1.0], 2)")
    assert sorted(h.slug for h in hits) == ["v/3", "v/4"]
    # The nearest k of the documents that pass the other conditions.
    hits = db.query("SELECT n FROM v WHERE n < 3 AND VECTOR_NEAR(emb, [2.0, 1.0], 1)")
    assert [h.slug for h in hits] == ["v/2"]
    hits = db.query("SELECT n FROM v WHERE n < 3 AND VECTOR_NEAR(emb, [4.0, 1.0], 2)")
    assert [h.slug for h in hits] == ["v/2", "v/1"]
    assert db.query("SELECT n FROM v WHERE n > 9 AND VECTOR_NEAR(emb, [4.0, 1.0], 2)") == []


def test_memory_report_counts_vector_stores_and_graphs(tmp_path):
    n, dim = 300, 8
    rng = random.Random(4)

    def fill(d):
        d.put_many([(f"v/{i}", json.dumps({"_collection": "v", "n": i})) for i in range(n)])
        for i in range(n):
            d.put_vector(f"v/{i}", "emb", [rng.random() for _ in range(dim)])

    db = DB()
    rep = db.memory_report()
    assert rep["vector_store (id index + mmap)"] == rep["hnsw_graph (fat)"] == 0
    fill(db)
    rep = db.memory_report()
    # 32 bytes a slot of the id map (what it holds and can still take), 4 a component.
    slots = rep["vector_store (id index + mmap)"] - 4 * dim * n
    assert slots % 32 == 0 and n <= slots // 32 <= 4 * n
    assert rep["hnsw_graph (fat)"] == 0  # no index declared yet
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    graph = db.memory_report()["hnsw_graph (fat)"]
    # 40 a node slot, 24 a level slot, 8 a neighbour slot: each node has a level and neighbours.
    assert graph % 8 == 0 and (40 + 24 + 8) * n <= graph <= (40 * 4 + 24 * 4 + 8 * 64 * 4) * n
    db.execute("DROP INDEX ON v USING hnsw (emb)")
    assert db.memory_report()["hnsw_graph (fat)"] == 0

    path = str(tmp_path / "d")
    with DB(path) as d:
        fill(d)
        d.execute("CREATE INDEX ON v USING hnsw (emb)")
        d.compact()
    size = os.path.getsize(os.path.join(path, "vectors_emb.bin"))
    assert size == n * (12 + 4 * dim)
    for opener in (DB, DB.open_paged):
        with opener(path) as d:
            rep = d.memory_report()
            # The file's mapping, then 24 bytes a slot of the id-to-offset index.
            index = rep["vector_store (id index + mmap)"] - size
            assert index % 24 == 0 and n <= index // 24 <= 4 * n, opener


def compact_index_file(field, dim, ids, upper):
    """A "vecidx.bin" of one field: zero codes, a level-0 ring and the given upper-level lists
    (node number -> lists of levels 1..K)."""
    n = len(ids)
    blob = struct.pack("<IffIIQ", dim, -1.0, 0.01, 0, 1, n) + bytes(n * dim)
    blob += b"".join(struct.pack("<Q", i) for i in ids)
    blob += b"".join(struct.pack("<I", i) for i in range(n + 1))
    blob += struct.pack("<Q", n) + b"".join(struct.pack("<I", (i + 1) % n) for i in range(n))
    blob += struct.pack("<I", len(upper))
    for node, levels in upper.items():
        blob += struct.pack("<IB", node, len(levels))
        for lst in levels:
            blob += struct.pack("<I", len(lst)) + b"".join(struct.pack("<I", x) for x in lst)
    name = field.encode()
    return b"QVVEC001" + struct.pack("<I", 1) + struct.pack("<H", len(name)) + name + blob


def test_memory_report_counts_the_decoded_lists_of_a_compact_index(tmp_path):
    path = str(tmp_path / "d")
    with DB(path) as d:
        for i in range(4):
            d.put(f"v/{i}", '{"_collection":"v"}')
        d.compact()
    with DB.open_paged(path) as d:
        assert d.memory_report()["compact_index (disk-first CSR)"] == 0
    upper = {0: [[1, 2], [3]], 1: [[0]], 2: [[0, 1, 3]]}
    with open(os.path.join(path, "vecidx.bin"), "wb") as f:
        f.write(compact_index_file("emb", 2, [11, 12, 13, 14], upper))
    with DB.open_paged(path) as d:
        value = d.memory_report()["compact_index (disk-first CSR)"]
    # Codes, ids and level-0 lists are read in place and count nothing; 28 bytes a slot of the
    # map of upper-level lists (3 nodes), 4 a neighbour id in them (7).
    ids = 4 * 7
    assert (value - ids) % 28 == 0 and 3 <= (value - ids) // 28 <= 8, value


def _cosine_top(vectors, q, k):
    def dist(v):
        dot = sum(a * b for a, b in zip(v, q))
        return 1.0 - dot / math.sqrt(sum(a * a for a in v) * sum(b * b for b in q))
    return sorted(vectors, key=lambda s: dist(vectors[s]))[:k]


@pytest.mark.parametrize("durable", [False, True])
def test_indexed_nearest_follows_every_change(tmp_path, durable):
    # Repeated searches of an unchanged graph go to a dense copy of it; each change below must
    # reach the very next search, as must a compaction and a reopen.
    n, dim, k = 1200, 8, 5
    rng = random.Random(11)
    path = str(tmp_path / "d")
    db = DB(path) if durable else DB()
    db.put_many([(f"v/{i}", '{"_collection":"v"}') for i in range(n)])
    vectors = {f"v/{i}": [rng.uniform(-1, 1) for _ in range(dim)] for i in range(n)}
    for slug, v in vectors.items():
        db.put_vector(slug, "emb", v)
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    db.set_hnsw_ef_search(n)  # a search this wide finds the exact nearest
    q = [rng.uniform(-1, 1) for _ in range(dim)]
    near = "SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 5)"

    def check(d):
        for _ in range(8):
            assert [h.slug for h in d.query(near, [q])] == _cosine_top(vectors, q, k)

    check(db)
    db.put("v/new", '{"_collection":"v"}')
    for v in (q, [-x for x in q], [2 * x for x in q]):  # a put, then re-puts
        db.put_vector("v/new", "emb", v)
        vectors["v/new"] = [f32(x) for x in v]
        check(db)
    db.remove("v/new")
    del vectors["v/new"]
    check(db)
    first = _cosine_top(vectors, q, 1)[0]
    db.remove(first)
    del vectors[first]
    check(db)
    if durable:
        db.compact()
        check(db)
        db.close()
        for opener in (DB, DB.open_paged):
            with opener(path) as d:
                d.set_hnsw_ef_search(n)
                check(d)


@pytest.mark.parametrize("durable", [False, True])
@pytest.mark.parametrize("indexed", [False, True])
def test_a_field_emptied_of_vectors_takes_another_length(tmp_path, durable, indexed):
    """The length belongs to the field's stored vectors: once the last is removed, the session
    takes any length, as a reopen (replayed, or after a checkpoint) always did. An hnsw index
    on the field holds no vector then and fixes no length."""
    path = str(tmp_path / "d")
    d = DB(path) if durable else DB()
    d.put("docs/a", json.dumps({"_collection": "docs"}))
    d.put("docs/b", json.dumps({"_collection": "docs"}))
    d.put_vector("docs/a", "emb", [1.0, 2.0])
    if indexed:
        d.execute("CREATE INDEX ON docs USING hnsw (emb)")
    d.put_vector("docs/b", "emb", [1.0, 2.0])
    d.remove("docs/a")
    # One vector left still holds the field to its length.
    with pytest.raises(OSError, match="vector has 3 components; this field's vectors have 2"):
        d.put_vector("docs/c", "emb", [1.0, 2.0, 3.0])
    d.remove("docs/b")
    d.put("docs/c", json.dumps({"_collection": "docs"}))
    d.put_vector("docs/c", "emb", [1.0, 2.0, 3.0])
    assert d.get_vector("docs/c", "emb") == [1.0, 2.0, 3.0]
    near = "SELECT _key FROM docs ORDER BY VECTOR_L2(emb, [1.0, 2.0, 3.5]) LIMIT 1"
    assert [json.loads(h.payload)["_key"] for h in d.query(near)] == ["c"]
    # The new length now holds in turn.
    with pytest.raises(OSError, match="vector has 2 components; this field's vectors have 3"):
        d.put_vector("docs/d", "emb", [1.0, 2.0])
    if not durable:
        d.close()
        return
    d.close()
    for step in ("replay", "checkpoint"):
        for opener in (DB, DB.open_paged, DB.open_read_only):
            with opener(path) as r:
                assert r.get_vector("docs/c", "emb") == [1.0, 2.0, 3.0], (step, opener)
                assert r.get_vector("docs/a", "emb") is None
                assert [json.loads(h.payload)["_key"] for h in r.query(near)] == ["c"]
        with DB(path) as w:
            with pytest.raises(OSError, match="this field's vectors have 3"):
                w.put_vector("docs/d", "emb", [1.0, 2.0])
            if step == "replay":
                w.compact()
